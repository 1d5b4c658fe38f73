// The main window's part in the rich-text controls: it makes the edit menu (g_editmenu while the
// window lives) and the default emoticon set, keeps the one registry of received pictures that
// sign-out and closing clear, follows a language change with the menu's texts and flips the
// no-emoticon switch (kept in the signed-in user's settings).
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "client/conversation/rich/emotions.h"
#include "client/conversation/rich/rhv_edit.h"
#include "client/conversation/rich/rhv_view.h"
#include "client/foundation/langres.h"
#include "client/foundation/optiondata.h"
#include "client/foundation/run_base.h"
#include "client/platform/local_channel.h"
#include "client/platform/message_numbers.h"
#include "client/platform/tests/test_app.h"
#include "client/shell/system_ui.h"
#include "client/shell/tests/main_window_fixture.h"
#include "client/skin/edit_menu.h"
#include "client/transfer/core/dll_kvweb.h"
#include "client/transfer/core/file_stores.h"
#include "client/transfer/core/http_download.h"
#include "client/transfer/simpledownloadform.h"

namespace kv {
namespace {

using kv_test::MainWindowFixture;
using kv_test::TestMainWindow;

std::unique_ptr<tag_recv_object_node> node(uint32_t number, std::u16string_view path) {
  auto n = std::make_unique<tag_recv_object_node>();
  n->number = number;
  n->set_path(path);
  return n;
}

TEST(MainWindowEdit, TheWindowOwnsTheEditMenuAndTheEmoticonSet) {
  MainWindowFixture fx;
  TestMainWindow* w = fx.create();
  ASSERT_NE(g_editmenu, nullptr);
  EXPECT_EQ(g_editmenu, w->edit_menu.get());
  // The window's menu and items are the edit menu's own.
  EXPECT_EQ(w->ppm_editmenu, g_editmenu->ppm_editmenu);
  EXPECT_EQ(w->mmu_undo, g_editmenu->mmu_undo);
  EXPECT_EQ(w->mmu_noemotion, g_editmenu->mmu_noemotion);
  EXPECT_EQ(w->mmu_openasurl->Tag, Tgui_editmenu::kOpenAsUrl);
  // The shipped emoticon set is read from the program folder.
  ASSERT_NE(g_emotions, nullptr);
  EXPECT_EQ(g_emotions->count(), 98);
  EXPECT_EQ(g_emotions->find_code(u"/tt:5:"), Tres_emotions::kObjectMarker);
  fx.destroy();
  EXPECT_EQ(g_editmenu, nullptr);
  EXPECT_EQ(g_emotions, nullptr);
}

TEST(MainWindowEdit, ReceivedPicturesHaveOneRegistryThatSignOutAndCloseClear) {
  MainWindowFixture fx;
  TestMainWindow* w = fx.create();
  const uint32_t first = w->next_recv_number();
  EXPECT_EQ(first, 1u);
  EXPECT_TRUE(w->add_recv_object(node(first, u"/tmp/a.png")));
  EXPECT_FALSE(w->add_recv_object(node(first, u"/tmp/b.png"))) << "a taken number keeps its entry";
  EXPECT_FALSE(w->add_recv_object(nullptr));
  const tag_recv_object_node* found = w->find_recv_object(10000 + first);
  ASSERT_NE(found, nullptr);
  EXPECT_EQ(std::u16string(found->path), u"/tmp/a.png");
  EXPECT_EQ(w->find_recv_object(first), nullptr) << "tags are numbers + 10000";
  EXPECT_EQ(w->find_recv_object(10002), nullptr);

  // Sign-out forgets them and numbers start again from 1.
  w->mmu_logoutClick(nullptr);
  EXPECT_EQ(w->find_recv_object(10001), nullptr);
  EXPECT_EQ(w->next_recv_number(), 1u);

  // Closing forgets them too.
  EXPECT_TRUE(w->add_recv_object(node(1, u"/tmp/c.png")));
  PostMessage(w->Handle(), local_channel_message(KVM_QUIT), 0, 0);
  ASSERT_TRUE(kv_test::pump_until([&] { return g_run_base == nullptr; }));
  EXPECT_EQ(w->recv_objects.size(), 0u);
  EXPECT_EQ(w->recv_objects.counter(), 0u);
  set_ui_quitting(false);
}

TEST(MainWindowEdit, ALanguageChangeRenamesTheEditMenu) {
  MainWindowFixture fx;
  TestMainWindow* w = fx.create();
  std::u16string language;
  ASSERT_TRUE(g_run_base->read_language_name(language));
  const QString undo = w->mmu_undo->Caption;
  EXPECT_FALSE(undo.isEmpty());
  w->mmu_undo->Caption = QStringLiteral("stale");
  g_editmenu->mmu_openasurl->Caption = QStringLiteral("stale");
  KVM_LANGUAGE_CHANGED.send(w->Handle(), language.c_str());
  EXPECT_EQ(w->mmu_undo->Caption.get(), undo);
  EXPECT_NE(g_editmenu->mmu_openasurl->Caption.get(), QStringLiteral("stale"));
}

// The update window's labels are the transfer texts of the language in use: after a change of
// language they read the new language's texts (and never the table that was unloaded).
TEST(MainWindowEdit, TheUpdateWindowsLabelsFollowALanguageChange) {
  MainWindowFixture fx;
  TestMainWindow* w = fx.create();
  ASSERT_NE(g_transferfiles_res, nullptr);
  auto measuring = [&] {
    Tdll_kvweb unbound;
    Thttp_download_queue queue(&unbound);
    auto* form = create_form<Tfrm_simpledownloadform>(w->Handle(), &queue);
    form->Perform(kNotifyProgress, 0, 10u << 20);
    const QString shown = form->lbl_realinfo->text();
    delete form;
    return shown;
  };
  std::u16string first;
  ASSERT_TRUE(g_run_base->read_language_name(first));
  const QString before = measuring();
  EXPECT_FALSE(before.isEmpty());
  // To the other language and back.
  const std::u16string other = first == u"1033" ? u"2052" : u"1033";
  for (const std::u16string& language : {other, first}) {
    SCOPED_TRACE(QString::fromStdU16String(language).toStdString());
    KVM_LANGUAGE_CHANGED.send(w->Handle(), language.c_str());
    const QString now = QString::fromStdU16String(get_text_or_empty("transferfileform_lbl_calcst"));
    EXPECT_FALSE(now.isEmpty());
    EXPECT_EQ(measuring(), now);
    EXPECT_EQ(now == before, language == first);
  }
}

TEST(MainWindowEdit, TheNoEmoticonItemFlipsTheSwitch) {
  MainWindowFixture fx;
  TestMainWindow* w = fx.create();
  ASSERT_FALSE(g_run_base->no_emotion);
  w->mmu_noemotion->Click();
  EXPECT_TRUE(g_run_base->no_emotion);
  EXPECT_FALSE(w->mmu_noemotion->Checked);
  w->mmu_noemotion->Click();
  EXPECT_FALSE(g_run_base->no_emotion);
  EXPECT_TRUE(w->mmu_noemotion->Checked);
}

}  // namespace
}  // namespace kv
