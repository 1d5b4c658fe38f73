// The main window's club dialogs: the handles its rows forward the kernel's answers to (the club
// details and the member editor only for the club they show, so the editor of one club does not
// close on another club's member list), and the verify dialog it opens for a waiting join request.
#include <gtest/gtest.h>

#include <QApplication>

#include "client/foundation/run_base.h"
#include "client/people/club_search_form.h"
#include "client/people/clubinfo_form.h"
#include "client/people/clubuser_form.h"
#include "client/platform/tests/test_app.h"
#include "client/session/directory.h"
#include "client/session/ptl_protocol.h"
#include "client/shell/shots/contact_directory.h"
#include "client/shell/tests/main_window_fixture.h"
#include "client/store/db_message.h"

namespace kv {
namespace {

using kv_test::MainWindowFixture;
using kv_test::TestMainWindow;

void settle() {
  QCoreApplication::processEvents();
  QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
}

void world() {
  if (g_directory == nullptr) g_directory = new Tdirectory();
  kv_test::fill_directory(*g_directory, {{10, 0, 0, 1, u"Company"}},
                          {{1, u"Own", 0, 1, 0, {10}}, {2, u"Anna", 0, 1, 0, {10}}, {3, u"Bert", 0, 1, 0, {10}}});
  g_run_base->my_uid = 1;
  kv_test::add_three_clubs(g_directory->clubs);
}

TEST(MainWindowClubDialogs, AnswersReachTheDialogOfTheirOwnClubOnly) {
  kv_test::core_app();
  MainWindowFixture fx;
  TestMainWindow* w = fx.create();
  world();
  using F = Tfrm_korvu_mainform;
  EXPECT_EQ(w->F::club_dialog_for(MainDialog::kClubMembers, 50), 0u);
  Tfrm_clubuserform* members = show_clubuser_form(w, 50);
  Tfrm_clubinfoform* info = show_clubinfo_form(w, 50);
  Tfrm_findclubform* search = show_findclub_form(w);
  EXPECT_EQ(w->F::club_dialog_for(MainDialog::kClubMembers, 50), members->Handle());
  EXPECT_EQ(w->F::club_dialog_for(MainDialog::kClubMembers, 51), 0u);
  EXPECT_EQ(w->F::club_dialog_for(MainDialog::kClubInformation, 50), info->Handle());
  EXPECT_EQ(w->F::club_dialog_for(MainDialog::kClubInformation, 52), 0u);
  EXPECT_EQ(w->F::account_dialog(MainDialog::kClubSearch), search->Handle());
  EXPECT_EQ(w->F::account_dialog(MainDialog::kClubMembers), members->Handle());
  search->Close();
  members->Close();
  info->Close();
  settle();
  EXPECT_EQ(w->F::account_dialog(MainDialog::kClubSearch), 0u);
  EXPECT_EQ(w->F::club_dialog_for(MainDialog::kClubMembers, 50), 0u);
  EXPECT_EQ(w->F::club_dialog_for(MainDialog::kClubInformation, 50), 0u);
}

TEST(MainWindowClubDialogs, AWaitingJoinRequestOpensTheVerifyDialog) {
  kv_test::core_app();
  MainWindowFixture fx;
  TestMainWindow* w = fx.create();
  world();
  tag_db_message rec{};
  rec.type = kMsgJoinRequest;
  rec.sendid = 2;
  rec.recvid = 1;
  std::strncpy(rec.customobj, "50", sizeof rec.customobj - 1);
  std::strncpy(rec.message, "May I?", sizeof rec.message - 1);
  w->show_join_dialog(rec);
  Tfrm_joinclubverifyform* shown = nullptr;
  for (QWidget* top : QApplication::topLevelWidgets())
    if (auto* f = dynamic_cast<Tfrm_joinclubverifyform*>(top); f != nullptr && f->isVisible()) shown = f;
  ASSERT_NE(shown, nullptr);
  EXPECT_EQ(shown->club_id(), 50u);
  EXPECT_EQ(shown->requester(), 2u);
  EXPECT_EQ(shown->mem_verifymsg->toPlainText(), QStringLiteral("May I?"));
  shown->Close();
  settle();
}

}  // namespace
}  // namespace kv
