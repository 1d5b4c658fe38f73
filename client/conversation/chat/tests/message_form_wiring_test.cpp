// The chat window's controls reached as a user reaches them: every action here starts with a
// click, right click or key of the test control on a real control, never with a handler's name.
// The edit menu of the view and the editor, the club window's name links, the file buttons of the
// club and multi-party windows and the member menu, the voice clips of several windows, the virus
// check of received files, the peer's hover card and the file history.
#include <gtest/gtest.h>

#include <QApplication>
#include <QBuffer>
#include <QFile>
#include <QJsonArray>
#include <QJsonObject>
#include <QMenu>
#include <QPointer>
#include <QScopeGuard>
#include <QTreeWidgetItemIterator>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "client/conversation/chat/chat_file_list.h"
#include "client/conversation/chat/emotions_form.h"
#include "client/conversation/chat/message_dispatcher.h"
#include "client/conversation/chat/pickers.h"
#include "client/conversation/chat/select_color_form.h"
#include "client/conversation/chat/shots/chat_world.h"
#include "client/conversation/chat/skin_painter.h"
#include "client/conversation/chat/tests/chat_window_fixture.h"
#include "client/conversation/chat/toolbars.h"
#include "client/conversation/voice/audio_device.h"
#include "client/conversation/voice/dll_kvvoice.h"
#include "client/conversation/voice/record_object.h"
#include "client/conversation/voice/tests/voice_clip.h"
#include "client/foundation/langres.h"
#include "client/foundation/optiondata.h"
#include "client/foundation/run_base.h"
#include "client/platform/message_numbers.h"
#include "client/platform/services.h"
#include "client/platform/test_control.h"
#include "client/platform/tests/test_app.h"
#include "client/session/directory_messages.h"
#include "client/skin/drawing_board.h"
#include "client/skin/edit_menu.h"
#include "client/skin/menus.h"
#include "client/skin/skinres.h"
#include "client/skin/tests/recording_main_host.h"
#include "client/store/db_message.h"
#include "client/store/sqlite_tables.h"
#include "client/store/temp_custom.h"
#include "client/transfer/core/file_stores.h"
#include "platform/codepage.h"
#include "platform/paths.h"
#include "testkit/temp_dir.h"

namespace kv {
namespace {

// The main window as far as the dispatcher needs it: it opens chat windows and nothing more.
class QuietHost : public IDispatcherHost {
 public:
  HWND main_handle() override { return 0; }
  QWidget* main_form() override { return nullptr; }
  void blink_tray(uint32_t, int32_t) override {}
  QWidget* foreground_window() override { return nullptr; }
  void show_popup(uint32_t, uint32_t, const QString&, uint32_t) override {}
  void play_wave(const std::u16string&) override {}
  void open_join_dialog(const tag_db_message&) override {}
  void open_history(const tag_db_message*, int) override {}
};

tag_db_message message_from(uint32_t id, uint32_t sender, uint32_t to, int32_t type, const char* text) {
  auto r = std::make_unique<tag_db_message>();
  std::memset(r.get(), 0, sizeof *r);
  r->id = id;
  r->sendid = sender;
  r->recvid = to;
  r->sendcid = type == 1 ? to : 0;
  r->type = type;
  std::snprintf(r->time, sizeof r->time, "2026-12-15 09:30:00");
  std::snprintf(r->message, sizeof r->message, "%s", text);
  return *r;
}

// The main window's relay of a clip's start (KVM_VOICE_PLAYING from the window whose clip starts):
// sent on to every chat window, as its hub does.
class RelayWindow : public TMsgWindow {
 protected:
  void WndProc(TMessage& m) override {
    if (m.Msg != KVM_VOICE_PLAYING) return;
    for (Tfrm_messageform* f : open_chat_windows()) forward(f->Handle(), m, TForward::kSend);
  }
};

// A transfer list holding one receiving node, whose row is `row`.
class RowList : public IChatFileList {
 public:
  tag_file_data row{};
  bool has_unfinished() const override { return false; }
  void cancel_all() override {}
  void set_visible(bool) override {}
  bool visible() const override { return true; }
  void set_bounds(int, int, int, int) override {}
  void update_scroll() override {}
  bool find_node_by_record(const void* record, TChatFileNode*) const override { return record == &row; }
};

class ChatWiring : public ChatFixture {
 protected:
  void SetUp() override {
    ChatFixture::SetUp();
    sign_in_with_all_rights();
    main_ = std::make_unique<QWidget>();
    edit_menu_ = std::make_unique<Tgui_editmenu>(main_.get());
    g_editmenu = edit_menu_.get();
    dispatcher_ = std::make_unique<Tfun_message_dispatcher>(&host_);
    g_message_dispatcher = dispatcher_.get();
  }
  void TearDown() override {
    // What a test may have set and not reset when it stopped early.
    g_broadcast_filelist = nullptr;
    kv_test::main_hooks().virus_check_ = nullptr;
    set_audio_devices_for_test(nullptr);
    g_skinres = nullptr;
    g_message_dispatcher = nullptr;
    dispatcher_.reset();
    g_editmenu = nullptr;
    edit_menu_.reset();
    main_.reset();
    ChatFixture::TearDown();
  }
  // The windows of these tests are shown, as a user sees them.
  void fill_seams(Tfrm_messageform* f) override {
    f->send_record = [](const tag_db_message&, std::string_view, const std::vector<uint32_t>*) { return true; };
    f->show();
  }
  // One request to the test control; true when it was taken. Its action runs once the events are
  // processed (settle()).
  bool key(QWidget* window, const char* control, const char* name) {
    const bool taken = ask({{QStringLiteral("cmd"), QStringLiteral("key")},
                            {QStringLiteral("window"), window->objectName()},
                            {QStringLiteral("control"), QString::fromUtf8(control)},
                            {QStringLiteral("key"), QString::fromUtf8(name)}});
    settle();
    return taken;
  }
  bool ask(QJsonObject request) { return control_.handle(request).value(QStringLiteral("ok")).toBool(); }
  bool click(QWidget* window, const char* control, const char* button = nullptr) {
    QJsonObject r{{QStringLiteral("cmd"), QStringLiteral("click")},
                  {QStringLiteral("window"), window->objectName()},
                  {QStringLiteral("control"), QString::fromUtf8(control)}};
    if (button != nullptr) r[QStringLiteral("button")] = QString::fromUtf8(button);
    const bool taken = ask(r);
    settle();
    return taken;
  }
  // A click on a control of the window of that class or name.
  bool click_in(const char* window, const QString& control) {
    const bool taken = ask({{QStringLiteral("cmd"), QStringLiteral("click")},
                            {QStringLiteral("window"), QString::fromUtf8(window)},
                            {QStringLiteral("control"), control}});
    settle();
    return taken;
  }
  // A click on an item of the shown edit menu.
  bool menu_item(const char* item) { return click(edit_menu_->ppm_editmenu, item); }
  static void settle() {
    for (int i = 0; i < 5; ++i) QCoreApplication::processEvents();
  }
  static QString plain(Tgui_richedit* e) { return e->toPlainText().trimmed(); }

  std::unique_ptr<QWidget> main_;
  std::unique_ptr<Tgui_editmenu> edit_menu_;
  QuietHost host_;
  std::unique_ptr<Tfun_message_dispatcher> dispatcher_;
  TestControl control_;
};

// ---- the edit menu ----------------------------------------------------------------------------

// A right click on the view or the editor opens the client's edit menu for that control, adapted
// to it: a view copies and selects but never pastes or cuts; Undo, Cut, Copy and Delete are
// enabled only where they can act (a selection, a typed step to undo), so an empty editor offers
// none of them.
TEST_F(ChatWiring, RightClickOpensTheEditMenuForTheViewAndTheEditor) {
  const struct {
    const char* what;
    const char* control;
    bool editor, filled;
    bool copy, cut_delete, undo;
  } rows[] = {
      {"the view, a line selected", "rhv_view", false, true, true, false, false},
      {"the editor, a typed line selected", "rhv_edit", true, true, true, true, true},
      {"an empty view", "rhv_view", false, false, false, false, false},
      {"an empty editor", "rhv_edit", true, false, false, false, false},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.what);
    Tfrm_messageform* f = make(0, 2);
    f->setObjectName(QStringLiteral("chat_ann"));
    IRichTextControl* expected = r.editor ? static_cast<IRichTextControl*>(f->rhv_edit) : f->rhv_view;
    if (r.filled) {
      if (r.editor)
        ASSERT_TRUE(ask({{QStringLiteral("cmd"), QStringLiteral("type")},
                         {QStringLiteral("window"), f->objectName()},
                         {QStringLiteral("control"), QStringLiteral("rhv_edit")},
                         {QStringLiteral("text"), QStringLiteral("draft")}}));
      else
        f->show_in_view_notice(QStringLiteral("Proofs due Friday"));
      settle();
      ASSERT_TRUE(click(f, r.control, "right"));
      ASSERT_TRUE(menu_item("mmu_selectall"));
    }
    const int before = edit_menu_->ppm_editmenu->popup_count();
    ASSERT_TRUE(click(f, r.control, "right"));
    EXPECT_EQ(edit_menu_->ppm_editmenu->popup_count(), before + 1);
    EXPECT_EQ(edit_menu_->popup_component(), expected);
    EXPECT_EQ(edit_menu_->mmu_copy->isEnabled(), r.copy);
    EXPECT_EQ(edit_menu_->mmu_cut->isEnabled(), r.cut_delete);
    EXPECT_EQ(edit_menu_->mmu_delete->isEnabled(), r.cut_delete);
    EXPECT_EQ(edit_menu_->mmu_undo->isEnabled(), r.undo);
    edit_menu_->ppm_editmenu->hide();
    delete f;
  }
}

// A line of the conversation copied through the view's menu is pasted by the editor's menu.
TEST_F(ChatWiring, ALineCopiedFromTheViewMenuIsPastedByTheEditorMenu) {
  Tfrm_messageform* f = make(0, 2);
  f->setObjectName(QStringLiteral("chat_ann"));
  f->show_in_view_notice(QStringLiteral("Proofs due Friday"));
  ASSERT_TRUE(click(f, "rhv_view", "right"));
  ASSERT_TRUE(menu_item("mmu_selectall"));
  ASSERT_TRUE(click(f, "rhv_view", "right"));
  ASSERT_TRUE(menu_item("mmu_copy"));
  EXPECT_TRUE(clipboard_.text_value.contains(QStringLiteral("Proofs due Friday")))
      << clipboard_.text_value.toStdString();
  ASSERT_TRUE(click(f, "rhv_edit", "right"));
  EXPECT_TRUE(edit_menu_->mmu_pase->isEnabled());
  ASSERT_TRUE(menu_item("mmu_pase"));
  EXPECT_TRUE(plain(f->rhv_edit).contains(QStringLiteral("Proofs due Friday"))) << plain(f->rhv_edit).toStdString();
  EXPECT_TRUE(f->but_sendmsg->isEnabled()) << "the pasted text can be sent";
}

// ---- the club window's name links ---------------------------------------------------------------

// The sender's name of a club message is a link: followed from the keyboard (Tab to it, Return) it
// opens that member's conversation; a one-to-one window's names are no links.
TEST_F(ChatWiring, AClubMembersNameOpensTheirConversation) {
  struct Row {
    int kind;
    uint32_t id;
    bool opens;
  };
  for (const Row& r : {Row{1, 50, true}, Row{0, 2, false}}) {
    SCOPED_TRACE(r.kind);
    Tfrm_messageform* f = make(r.kind, r.id);
    f->setObjectName(QStringLiteral("chat_under_test"));
    f->show_incoming_message(message_from(900 + r.kind, 2, r.kind == 1 ? 50 : ChatWorld::kMe, r.kind, "hello"));
    ASSERT_EQ(dispatcher_->find_chat_window(2, 0) != nullptr, r.kind == 0 && f->target_id == 2);
    ASSERT_TRUE(key(f, "rhv_view", "Tab"));
    ASSERT_TRUE(key(f, "rhv_view", "Return"));
    Tfrm_messageform* ann = dispatcher_->find_chat_window(2, 0);
    if (r.opens) {
      ASSERT_NE(ann, nullptr) << "Ann's conversation opened";
      EXPECT_NE(ann, f);
      EXPECT_EQ(ann->peer_user_id(), 2u);
    } else {
      EXPECT_EQ(ann, f) << "no second window";
    }
    for (Tfrm_messageform* w : open_chat_windows()) delete w;
  }
}

// ---- group files ---------------------------------------------------------------------------------

// The multi-party window's file button shows its file page; the group-file button takes a file
// from the file dialog and queues it; Send on the file page starts every queued upload, and the
// started upload's GUID joins the broadcast list, so the sender is not offered its own file back.
// Send with nothing queued asks for a file first.
TEST_F(ChatWiring, AMultiPartyWindowQueuesGroupFilesAndSendStartsThem) {
  g_make_chat_file_list = make_chat_transfer_list;
  Trun_broadcast_filelist broadcast(dir_.file("appdata/me"));
  g_broadcast_filelist = &broadcast;
  g_run_base->groupmaxsize = 10;
  g_run_base->offlinemaxsize = 10;
  Tfrm_messageform* multi = make(2, 0);
  multi->setObjectName(QStringLiteral("multi"));
  multi->show_club_members(50);
  ASSERT_TRUE(click(multi, "tbt_sendfile"));
  EXPECT_EQ(multi->page, Tfrm_messageform::kPageFile);
  ASSERT_TRUE(click(multi, "but_sendmsg"));
  ASSERT_EQ(dialogs_.boxes.size(), 1u) << "nothing queued yet";
  EXPECT_EQ(dialogs_.boxes[0].text, QString::fromStdU16String(get_text_or_empty("transfile_ts_selectgf")));

  dialogs_.next_path = QString::fromStdString(dir_.write("plan.pdf", std::string(2000, 'p')));
  ASSERT_TRUE(click(multi, "but_sendgroupfile"));
  ASSERT_TRUE(multi->file_list);
  QJsonArray nodes = multi->file_list->test_nodes();
  ASSERT_EQ(nodes.size(), 1);
  EXPECT_FALSE(nodes[0].toObject().value(QStringLiteral("started")).toBool()) << "it waits for Send";

  ASSERT_TRUE(click(multi, "but_sendmsg"));
  nodes = multi->file_list->test_nodes();
  TChatFileNode node;
  ASSERT_TRUE(multi->file_list->find_node(
      static_cast<uint32_t>(nodes[0].toObject().value(QStringLiteral("key")).toInt()), &node));
  EXPECT_FALSE(node.guid.empty()) << "the upload began (its record has a GUID)";
  ASSERT_TRUE(kv_test::pump_until([&] { return !broadcast.items().empty(); })) << "8037 reached the window";
  EXPECT_TRUE(broadcast.contains(node.guid)) << node.guid;
  EXPECT_EQ(dialogs_.boxes.size(), 1u);
  g_broadcast_filelist = nullptr;
  g_make_chat_file_list = nullptr;
  delete multi;
}

// A club window's file button opens the multi-party window on its file page with the club's
// members; the member menu's "Send files" opens that member's conversation with its file dialog.
TEST_F(ChatWiring, AClubsFileButtonAndItsMemberMenuReachTheFileDialogs) {
  g_make_chat_file_list = make_chat_transfer_list;
  Tfrm_messageform* club = make(1, 50);
  club->setObjectName(QStringLiteral("club"));
  ASSERT_TRUE(click(club, "tbt_sendfile"));
  Tfrm_messageform* multi = dispatcher_->find_multi_window();
  ASSERT_NE(multi, nullptr);
  EXPECT_EQ(multi->page, Tfrm_messageform::kPageFile);
  // Every member but the sender, each ticked: he is never among his own recipients.
  EXPECT_EQ(multi->member_count(), 3);
  for (QTreeWidgetItemIterator it(multi->tvw_msgformlist); *it != nullptr; ++it)
    EXPECT_NE((*it)->text(0), QStringLiteral("Me"));
  std::vector<uint32_t> recipients;
  EXPECT_EQ(multi->collect_multi_recipients(false, recipients), 3);

  const std::string file = dir_.write("notes.txt", "notes");
  dialogs_.next_path = QString::fromStdString(file);
  const QJsonArray rows = control_
                              .handle({{QStringLiteral("cmd"), QStringLiteral("rows")},
                                       {QStringLiteral("window"), QStringLiteral("club")},
                                       {QStringLiteral("control"), QStringLiteral("tvw_msgformlist")}})
                              .value(QStringLiteral("rows"))
                              .toArray();
  int ann = -1;
  for (int i = 0; i < rows.size(); ++i)
    if (rows[i].toObject().value(QStringLiteral("text")).toString().startsWith(QStringLiteral("Ann"))) ann = i;
  ASSERT_GE(ann, 0);
  ASSERT_TRUE(ask({{QStringLiteral("cmd"), QStringLiteral("row")},
                   {QStringLiteral("window"), QStringLiteral("club")},
                   {QStringLiteral("control"), QStringLiteral("tvw_msgformlist")},
                   {QStringLiteral("row"), ann},
                   {QStringLiteral("button"), QStringLiteral("right")}}));
  settle();
  ASSERT_TRUE(click(club->ppm_clubuser, "mmu_sendfilesx"));
  Tfrm_messageform* chat = dispatcher_->find_chat_window(2, 0);
  ASSERT_NE(chat, nullptr) << "Ann's conversation opened";
  ASSERT_TRUE(chat->file_list) << "its file dialog gave a file to send";
  bool offered = false;
  for (const QJsonValue n : chat->file_list->test_nodes())
    offered = offered || n.toObject().value(QStringLiteral("name")).toString() == QStringLiteral("notes.txt");
  EXPECT_TRUE(offered);
  for (Tfrm_messageform* w : open_chat_windows()) delete w;
  g_make_chat_file_list = nullptr;
}

// ---- voice clips ---------------------------------------------------------------------------------

// A clip that starts stops every other clip: in its own window, in every other chat window (the
// main window passes the start on) and in the history window. Clicks that all reach the windows
// before the first is handled (a busy user interface thread) keep their order: the last one plays.
TEST_F(ChatWiring, OneClipPlaysAtATime) {
  Tdll_kvvoice dll;
  std::string why;
  ASSERT_TRUE(kvtest::bind_build_codec(dll, &why)) << why;
  std::vector<int16_t> tone(160 * 1500);
  for (size_t i = 0; i < tone.size(); ++i) tone[i] = static_cast<int16_t>(6000 * ((i / 20) % 2 ? 1 : -1));
  const std::string clip = dir_.write("tone.snd", kvtest::encode_clip(dll, tone));
  // The device's own pace: a clip lasts 30 s, so none ends by itself while a step is waited for.
  FakeAudioConfig config;
  config.output_wait_ms = 20;
  FakeAudioDevices devices(config);
  set_audio_devices_for_test(&devices);
  // The main window's relay: a clip's start to every chat window.
  RelayWindow relay;
  Tfrm_messageform* a = make(0, 2);
  Tfrm_messageform* b = make(0, 3);
  // However the test ends, the clips and their players go before the relay, the devices and the
  // codec they use (the windows themselves go later, at the fixture's tear-down).
  const auto release = qScopeGuard([&] {
    for (Tfrm_messageform* f : {a, b}) {
      f->rhv_view->content.clear();
      f->owner_window = 0;
    }
    set_audio_devices_for_test(nullptr);
    g_dll_kvvoice = nullptr;
  });
  a->setObjectName(QStringLiteral("chat_a"));
  b->setObjectName(QStringLiteral("chat_b"));
  for (Tfrm_messageform* f : {a, b}) {
    f->owner_window = relay.Handle();
    f->temp_objects = std::make_unique<Tfun_temp_custom>(f->Handle());
    for (uint32_t n : {11u, 12u}) {
      f->temp_objects->add(utf8_to_utf16(clip), static_cast<int32_t>(n), false, 0, 0);
      f->show_own_object(f->rhv_view, n);
    }
  }
  const auto playing = [&](Tfrm_messageform* f) {
    std::vector<bool> out;
    for (const QJsonValue r : f->rhv_view->test_rows())
      out.push_back(r.toObject().value(QStringLiteral("active")).toBool());
    return out;
  };
  ASSERT_EQ(playing(a).size(), 2u);
  struct Click {
    Tfrm_messageform* window;
    int row;
  };
  struct Step {
    const char* what;
    std::vector<Click> clicks;  // asked together: each click's action waits behind the one before
    std::vector<bool> a, b;
  };
  const Step steps[] = {
      {"a's first clip", {{a, 0}}, {true, false}, {false, false}},
      {"a's second clip stops its first", {{a, 1}}, {false, true}, {false, false}},
      {"b's first clip stops a's", {{b, 0}}, {false, false}, {true, false}},
      {"a's first clip stops b's", {{a, 0}}, {true, false}, {false, false}},
      {"b's second clip and a's second at once", {{b, 1}, {a, 1}}, {false, true}, {false, false}},
      {"b's first clip and its second at once", {{b, 0}, {b, 1}}, {false, false}, {false, true}},
  };
  for (const Step& s : steps) {
    SCOPED_TRACE(s.what);
    for (const Click& c : s.clicks)
      ASSERT_TRUE(ask({{QStringLiteral("cmd"), QStringLiteral("row")},
                       {QStringLiteral("window"), c.window->objectName()},
                       {QStringLiteral("control"), QStringLiteral("rhv_view")},
                       {QStringLiteral("row"), c.row},
                       {QStringLiteral("button"), QStringLiteral("left")}}));
    settle();
    ASSERT_TRUE(kv_test::pump_until([&] { return playing(a) == s.a && playing(b) == s.b; }));
  }
}

// A clip recorded and not sent goes with its window: closing it while recording, or after the
// recording stopped, leaves no clip file in the temporary folder.
TEST_F(ChatWiring, ClosingTheWindowLeavesNoUnsentClipBehind) {
  Tdll_kvvoice dll;
  std::string why;
  ASSERT_TRUE(kvtest::bind_build_codec(dll, &why)) << why;
  FakeAudioConfig config;
  config.input_pcm.assign(160 * 50, 3000);
  config.input_loops = true;
  FakeAudioDevices devices(config);
  set_audio_devices_for_test(&devices);
  const std::string temp = g_run_base->get_temp_dir(true);
  auto clips_in_temp = [&] {
    int n = 0;
    std::error_code ec;
    for (const auto& e : std::filesystem::directory_iterator(temp, ec)) n += e.path().extension() == ".snd" ? 1 : 0;
    return n;
  };
  struct Row {
    const char* what;
    bool stop_first;
  };
  const Row rows[] = {{"closed while recording", false}, {"closed after the recording stopped", true}};
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    QPointer<Tfrm_messageform> f = make(0, 2);
    f->setObjectName(QStringLiteral("chat_voice"));
    ASSERT_TRUE(click(f, "pbx_subbut_record"));
    ASSERT_EQ(f->page, Tfrm_messageform::kPageVoice);
    ASSERT_TRUE(click(f, "spb_record"));
    ASSERT_TRUE(f->recording);
    ASSERT_TRUE(kv_test::pump_until([&] { return f->recorder && f->recorder->frames() > 10; }));
    if (row.stop_first) {
      ASSERT_TRUE(click(f, "spb_record"));
      ASSERT_FALSE(f->recording);
      EXPECT_EQ(clips_in_temp(), 1) << "a stopped clip waits in the temporary folder";
    }
    ASSERT_TRUE(ask({{QStringLiteral("cmd"), QStringLiteral("close")}, {QStringLiteral("window"), f->objectName()}}));
    ASSERT_TRUE(kv_test::pump_until([&] { return f.isNull(); }));
    EXPECT_EQ(clips_in_temp(), 0);
  }
  set_audio_devices_for_test(nullptr);
  g_dll_kvvoice = nullptr;
}

// The voice page's record button stands whole inside the page, with its picture and caption, at
// the window's first size and at its smallest with the side panel open, before and while recording
// (the caption changes): the bar beside it gives up width where the page is narrow.
TEST_F(ChatWiring, TheRecordButtonStandsWholeInsideTheVoicePage) {
  Tres_langres lang;
  lang.set_lang_dir(build_program_folder() + "/i18n/1033/");
  ASSERT_TRUE(lang.load_language_file());
  g_langres = &lang;
  Tdll_kvvoice dll;
  std::string why;
  ASSERT_TRUE(kvtest::bind_build_codec(dll, &why)) << why;
  FakeAudioConfig config;
  config.input_pcm.assign(160 * 50, 3000);
  config.input_loops = true;
  FakeAudioDevices devices(config);
  set_audio_devices_for_test(&devices);
  Tres_skinres skin;
  skin.set_folder(join_path(build_program_folder(), "themes/default/"));
  ASSERT_TRUE(skin.load_skin());
  g_skinres = &skin;
  const struct {
    const char* what;
    int width;
    bool side;
  } rows[] = {
      {"the first size", Tfrm_messageform::kDefaultWidth[0], false},
      {"the smallest size with the side panel", Tfrm_messageform::kMinWidth, true},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.what);
    QPointer<Tfrm_messageform> f = make(0, 2);
    f->setObjectName(QStringLiteral("chat_voice_room"));
    f->resize(r.width, f->height());
    if (r.side) {
      f->pbx_rightbg->Show();
      f->spl_right->Show();
    }
    f->layout();
    ASSERT_TRUE(click(f, "pbx_subbut_record"));
    ASSERT_EQ(f->page, Tfrm_messageform::kPageVoice);
    for (const bool recording : {false, true}) {
      SCOPED_TRACE(recording ? "recording" : "before recording");
      if (recording) {
        ASSERT_TRUE(click(f, "spb_record"));
        ASSERT_TRUE(f->recording);
      }
      TSpeedButton* b = f->spb_record;
      ASSERT_FALSE(b->icon().isNull()) << "the skin's picture";
      const int text = b->fontMetrics().horizontalAdvance(b->text());
      EXPECT_GE(b->width(), b->sizeHint().width());
      EXPECT_GE(b->width(), b->iconSize().width() + text) << "picture and caption";
      EXPECT_GE(b->x(), 0);
      EXPECT_LE(b->x() + b->width(), f->pnl_record->width()) << "inside the page";
      EXPECT_LE(f->pbx_recordprogress->x() + f->pbx_recordprogress->width(), b->x()) << "the bar left of it";
      EXPECT_GE(f->img_mic->x(), 0);
    }
    ASSERT_TRUE(click(f, "spb_record"));
    ASSERT_TRUE(ask({{QStringLiteral("cmd"), QStringLiteral("close")}, {QStringLiteral("window"), f->objectName()}}));
    ASSERT_TRUE(kv_test::pump_until([&] { return f.isNull(); }));
  }
  g_skinres = nullptr;
  g_langres = nullptr;
  set_audio_devices_for_test(nullptr);
  g_dll_kvvoice = nullptr;
}

// While the session is offline the talk area's foot says so; the notice ends before the page
// buttons on every page the buttons choose, and at the window's first size, and with the transfer
// list beside it or at the smallest size with the side panel, it stands whole (on two lines where
// one is too short). With the side panel as wide as it goes it is shortened, still never under the
// buttons.
TEST_F(ChatWiring, TheOfflineNoticeEndsBeforeThePageButtons) {
  Tres_langres lang;
  lang.set_lang_dir(build_program_folder() + "/i18n/1033/");
  ASSERT_TRUE(lang.load_language_file());
  g_langres = &lang;
  Tres_skinres skin;
  skin.set_folder(join_path(build_program_folder(), "themes/default/"));
  ASSERT_TRUE(skin.load_skin());
  g_skinres = &skin;
  Tgui_draw_messageform painter;
  painter.set_skin_dc(skin.get_image_dc(std::string_view("image_messageform")));
  g_draw_messageform = &painter;
  const QString notice = QString::fromStdU16String(get_text_or_empty("messageform_offlinetips"));
  ASSERT_FALSE(notice.isEmpty());
  const struct {
    const char* what;
    int kind;
    int width;
    int side;    // the side panel's width; 0: no side panel
    bool files;  // the transfer list beside the conversation
    bool whole;
  } rows[] = {
      {"a chat at its first size", 0, Tfrm_messageform::kDefaultWidth[0], 0, false, true},
      {"a club at its first size", 1, Tfrm_messageform::kDefaultWidth[1], 0, false, true},
      {"the multi-party window at its first size", 2, Tfrm_messageform::kDefaultWidth[2], 0, false, true},
      {"a chat with its transfer list", 0, Tfrm_messageform::kDefaultWidth[0], 0, true, true},
      {"a chat at its smallest with the side panel", 0, Tfrm_messageform::kMinWidth, 120, false, true},
      {"a chat at its smallest with the widest side panel", 0, Tfrm_messageform::kMinWidth, 1000, false, false},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.what);
    g_run_base->main_phase = 5;
    QPointer<Tfrm_messageform> f = make(r.kind, r.kind == 0 ? 2 : r.kind == 1 ? 50 : 0);
    f->setObjectName(QStringLiteral("chat_offline"));
    f->resize(r.width, f->height());
    if (r.side != 0) {
      f->pbx_rightbg->Width = r.side;
      f->pbx_rightbg->Show();
      f->spl_right->Show();
    }
    if (r.files) f->show_file_list();
    f->layout();
    TkvPaintBox* talk = f->pbx_drawtalkbg;
    const QImage online = talk->paint_now().copy();
    g_run_base->main_phase = 1;
    f->Perform(KVM_OFFLINE_NOTICE, 0, 0);
    ASSERT_TRUE(f->offline);
    for (const char* page : {"pbx_subbut_record", "pbx_subbut_paint", "pbx_subbut_message"}) {
      SCOPED_TRACE(page);
      ASSERT_TRUE(click(f, page));
      const QImage shown = talk->paint_now();
      ASSERT_EQ(shown.size(), online.size());
      int first_button = talk->width();
      for (QWidget* b : {static_cast<QWidget*>(f->pbx_subbut_record), static_cast<QWidget*>(f->pbx_subbut_file),
                         static_cast<QWidget*>(f->pbx_subbut_paint), static_cast<QWidget*>(f->pbx_subbut_message)})
        if (b->isVisibleTo(f)) first_button = std::min(first_button, b->x());
      // The notice's pixels: where the offline foot differs from the online one.
      int left = shown.width(), right = -1;
      for (int y = shown.height() - 30; y < shown.height(); ++y)
        for (int x = 0; x < shown.width(); ++x)
          if (shown.pixel(x, y) != online.pixel(x, y)) {
            left = std::min(left, x);
            right = std::max(right, x);
          }
      ASSERT_GE(right, 0) << "the notice is drawn";
      EXPECT_LT(right, first_button) << "it ends before the page buttons";
      EXPECT_GE(left, 8);
      if (r.whole) {
        EXPECT_EQ(painter.drawn_notice(), notice) << "the notice is drawn whole";
      } else {
        EXPECT_TRUE(painter.drawn_notice().endsWith(QChar(0x2026))) << "a shortened notice ends with an ellipsis";
      }
    }
    ASSERT_TRUE(ask({{QStringLiteral("cmd"), QStringLiteral("close")}, {QStringLiteral("window"), f->objectName()}}));
    ASSERT_TRUE(kv_test::pump_until([&] { return f.isNull(); }));
  }
  g_run_base->main_phase = 5;
  g_draw_messageform = nullptr;
  g_skinres = nullptr;
  g_langres = nullptr;
}

// No sound device: Record says so and does not pretend to record (the button keeps "Record", no
// clip is made).
TEST_F(ChatWiring, RecordWithoutASoundDeviceSaysSo) {
  Tdll_kvvoice dll;
  std::string why;
  ASSERT_TRUE(kvtest::bind_build_codec(dll, &why)) << why;
  FakeAudioConfig config;
  config.input_open_result = kWaveNoDriver;
  FakeAudioDevices devices(config);
  set_audio_devices_for_test(&devices);
  QPointer<Tfrm_messageform> f = make(0, 2);
  f->setObjectName(QStringLiteral("chat_mute"));
  ASSERT_TRUE(click(f, "pbx_subbut_record"));
  ASSERT_EQ(f->page, Tfrm_messageform::kPageVoice);
  dialogs_.boxes.clear();
  ASSERT_TRUE(click(f, "spb_record"));
  EXPECT_FALSE(f->recording);
  EXPECT_FALSE(f->recorder) << "no recorder is left running";
  ASSERT_EQ(dialogs_.boxes.size(), 1u);
  EXPECT_EQ(dialogs_.boxes[0].text, QString::fromStdU16String(get_text_or_empty("messageform_recordnodevice")));
  set_audio_devices_for_test(nullptr);
  g_dll_kvvoice = nullptr;
}

// "Delete all" in the view's menu frees the view's clip controls, among them a received clip that
// still waits for its file. The file that arrives afterwards (2068 from the package unpacker)
// finds no control to hand it to, and never a freed one.
TEST_F(ChatWiring, AClipsFileAfterDeleteAllReachesNoFreedControl) {
  Tfrm_messageform* f = make(0, 2);
  f->setObjectName(QStringLiteral("chat_ann"));
  f->show_incoming_message(message_from(901, 2, ChatWorld::kMe, 0, "/au:205:"));
  const auto clips = [&] { return f->rhv_view->test_rows().size(); };
  ASSERT_EQ(clips(), 1) << "the clip waits for its file";
  ASSERT_TRUE(click(f, "rhv_view", "right"));
  ASSERT_TRUE(edit_menu_->mmu_deleteall->Visible.get());
  ASSERT_TRUE(menu_item("mmu_deleteall"));
  ASSERT_EQ(clips(), 0);
  const std::string sound = dir_.write("205.snd", std::string(2800, 'x'));
  KVM_OBJECT_UNPACKED.send(f->Handle(), &sound, 205);
  settle();
  EXPECT_EQ(clips(), 0) << "nothing placed in the cleared view";
  // The next voice message waits for and takes its own file as before.
  f->show_incoming_message(message_from(902, 2, ChatWorld::kMe, 0, "/au:206:"));
  ASSERT_EQ(clips(), 1);
  const std::string next = dir_.write("206.snd", std::string(2800, 'x'));
  KVM_OBJECT_UNPACKED.send(f->Handle(), &next, 206);
  settle();
  const QJsonArray rows = f->rhv_view->test_rows();
  ASSERT_FALSE(rows.isEmpty());
  EXPECT_NE(rows.last().toObject().value(QStringLiteral("text")).toString(),
            QString::fromStdU16String(get_text_or_empty("messageform_recordwaitrecv")))
      << "the clip has its file";
}

// ---- received files, the hover card, the file history ----------------------------------------------

// A received offline file goes to the virus checker of the options with its path; a row no node
// of the window holds is not read.
TEST_F(ChatWiring, AReceivedFileGoesToTheVirusCheck) {
  std::vector<std::u16string> checked;
  kv_test::main_hooks().virus_check_ = [&](const std::u16string& path) { checked.push_back(path); };
  g_make_chat_file_list = [](QWidget*, const std::string&, HWND, bool) { return std::make_unique<RowList>(); };
  Tfrm_messageform* f = make(0, 2);
  f->show_file_list();
  auto* list = static_cast<RowList*>(f->file_list.get());
  const std::u16string path = u"/home/me/recvfiles/report.pdf";
  std::memcpy(list->row.local_filename, path.data(), path.size() * sizeof(char16_t));
  tag_file_data stranger{};
  KVM_CHAT_VIRUS_CHECK.perform(f, &stranger);
  KVM_CHAT_VIRUS_CHECK.perform(f, nullptr);
  EXPECT_TRUE(checked.empty());
  KVM_CHAT_VIRUS_CHECK.perform(f, &list->row);
  ASSERT_EQ(checked.size(), 1u);
  EXPECT_EQ(checked[0], path);
  kv_test::main_hooks().virus_check_ = nullptr;
  g_make_chat_file_list = nullptr;
}

// Resting the pointer on the peer's photo opens the peer's hover card beside it; leaving it closes
// the card. File history opens the history window's log on this party.
TEST_F(ChatWiring, ThePhotosHoverCardAndTheFileHistory) {
  std::vector<std::string> calls;
  kv_test::TRecordingMainHost& main = kv_test::main_hooks();
  main.show_peer_card_ = [&](uint32_t uid, QRect photo) {
    calls.push_back("card " + std::to_string(uid) + (photo.width() > 0 ? " beside the photo" : ""));
  };
  main.hide_peer_card_ = [&] { calls.push_back("card closes"); };
  main.open_file_history_ = [&](uint32_t uid, uint32_t cid) {
    calls.push_back("file history " + std::to_string(uid) + "/" + std::to_string(cid));
  };
  Tfrm_messageform* f = make(0, 2);
  f->setObjectName(QStringLiteral("chat_ann"));
  ASSERT_TRUE(click(f, "photo", "hover"));
  ASSERT_TRUE(click(f, "photo", "leave"));
  ASSERT_TRUE(click(f, "mmu_filehistory"));
  Tfrm_messageform* club = make(1, 50);
  club->setObjectName(QStringLiteral("club"));
  ASSERT_TRUE(click(club, "mmu_filehistory"));
  EXPECT_EQ(calls, (std::vector<std::string>{"card 2 beside the photo", "card closes", "file history 2/0",
                                             "file history 0/50"}));
  kv_test::reset_main_hooks();
}

// ---- drawing, nudges, fonts, a deleted peer -----------------------------------------------------------

// The shape picker's items give the board its tools: ellipse, filled ellipse, rectangle, filled
// rectangle.
TEST_F(ChatWiring, TheShapePickersItemsGiveTheirTools) {
  Tfrm_messageform* f = make(0, 2);
  f->setObjectName(QStringLiteral("chat_ann"));
  ASSERT_TRUE(click(f, "pbx_subbut_paint"));
  ASSERT_TRUE(f->velpaint);
  const int tools[4] = {Tgui_velpaint::kEllipse, Tgui_velpaint::kFilledEllipse, Tgui_velpaint::kRectangle,
                        Tgui_velpaint::kFilledRectangle};
  for (int item = 0; item < 4; ++item) {
    SCOPED_TRACE(item);
    f->velpaint->set_tool(Tgui_velpaint::kPen);
    ASSERT_TRUE(click(f, "but_shape"));
    const QString item_name = QStringLiteral("item%1").arg(item);
    ASSERT_TRUE(click_in("Tfrm_selectshapeform", item_name));
    ASSERT_TRUE(kv_test::pump_until([&] { return f->velpaint->tool() != Tgui_velpaint::kPen; }));
    EXPECT_EQ(f->velpaint->tool(), tools[item]);
  }
}

// The first shown top-level window of that kind (null when none shows).
template <class T>
T* shown_window() {
  for (QWidget* w : QApplication::topLevelWidgets())
    if (auto* t = dynamic_cast<T*>(w); t != nullptr && t->isVisible()) return t;
  return nullptr;
}

// The drawing tool bar's pickers open above their buttons, 8 pixels left of the button's left
// edge, their bottom one pixel above its top; the pen-size picker starts at the pen in use.
TEST_F(ChatWiring, PickersOpenAboveTheirButtons) {
  Tfrm_messageform* f = make(0, 2);
  f->setObjectName(QStringLiteral("chat_ann"));
  f->move(300, 500);
  ASSERT_TRUE(click(f, "pbx_subbut_paint"));
  ASSERT_TRUE(f->velpaint);
  f->velpaint->set_pen(9, RGB(0, 0, 0));
  auto check = [&](const char* button, QWidget* picker) {
    ASSERT_NE(picker, nullptr) << button;
    QWidget* b = f->findChild<QWidget*>(QString::fromLatin1(button));
    ASSERT_NE(b, nullptr) << button;
    const QPoint top_left = b->mapToGlobal(QPoint(0, 0));
    EXPECT_EQ(picker->x(), top_left.x() - 8) << button;
    EXPECT_EQ(picker->y() + picker->height() + 1, top_left.y()) << button;
  };
  ASSERT_TRUE(click(f, "but_pensize"));
  auto* pen = shown_window<Tfrm_selectpensizeform>();
  check("but_pensize", pen);
  ASSERT_NE(pen, nullptr);
  EXPECT_EQ(pen->tbr_pensize->value(), 9) << "the pen in use";
  pen->close_menu();
  settle();
  ASSERT_TRUE(click(f, "but_shape"));
  auto* shape = shown_window<Tfrm_selectshapeform>();
  check("but_shape", shape);
  if (shape != nullptr) shape->close_menu();
  settle();
  ASSERT_TRUE(click(f, "but_color"));
  auto* colour = shown_window<Tfrm_selectcolorform>();
  check("but_color", colour);
  if (colour != nullptr) colour->close();
  settle();
}

// The emoticon picker of a sign-in limited to the default set is the compact one.
TEST_F(ChatWiring, TheEmoticonPickerFollowsTheSignInsLimit) {
  for (const bool limited : {false, true}) {
    SCOPED_TRACE(limited ? "limited" : "free");
    g_run_base->disableemoji = limited;
    Tfrm_messageform* f = make(0, 2);
    f->setObjectName(QStringLiteral("chat_ann"));
    f->move(300, 500);
    ASSERT_TRUE(click(f, "but_emotion"));
    auto* picker = shown_window<Tfrm_emotionsform>();
    ASSERT_NE(picker, nullptr);
    EXPECT_EQ(picker->compact, limited);
    picker->close();
    settle();
    delete f;
  }
  g_run_base->disableemoji = false;
}

// A received nudge writes "You were nudged. [ time ]" and moves the window 30 ms apart, back to
// where it was.
TEST_F(ChatWiring, AReceivedNudgeSaysSoAndShakesTheWindow) {
  Tres_langres lang;
  lang.set_lang_dir(build_program_folder() + "/i18n/1033/");
  ASSERT_TRUE(lang.load_language_file());
  g_langres = &lang;
  Tfrm_messageform* f = make(0, 2);
  f->move(300, 200);
  const QPoint origin = f->pos();
  f->Perform(KVM_CHAT_NUDGE, 0, 0);
  ASSERT_EQ(f->notices().size(), 1u);
  const QString notice = f->notices()[0];
  EXPECT_TRUE(
      notice.startsWith(QString::fromStdU16String(get_text_or_empty("messageform_recvuserfc")) + QStringLiteral(" [ ")))
      << notice.toStdString();
  EXPECT_FALSE(get_text_or_empty("messageform_recvuserfc").empty());
  bool moved = false;
  ASSERT_TRUE(kv_test::pump_until([&] {
    moved = moved || f->pos() != origin;
    return f->shake_steps() == 16;
  }));
  EXPECT_TRUE(moved);
  EXPECT_EQ(f->pos(), origin);
  g_langres = nullptr;
}

// The view's styles take the form font's face and size, links two points larger, messages the
// input font's size.
TEST_F(ChatWiring, TheViewStylesFollowTheFonts) {
  Tfrm_messageform* f = make(0, 2);
  tag_font_info input{};
  g_optiondata->load_font(input);
  const QFont form = f->font();
  const double points = form.pointSizeF() > 0 ? form.pointSizeF() : form.pixelSize() * 72.0 / 96.0;
  ASSERT_GT(points, 0);
  const double input_points = input.size > 0 ? input.size : -input.size * 72.0 / 96.0;
  const std::vector<tag_text_style>& styles = f->rhv_view->content.styles.text;
  ASSERT_GE(styles.size(), 8u);
  for (size_t i = 0; i < styles.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(styles[i].format.fontFamilies().toStringList().value(0), f->font().family());
    const double expected = i == 5 ? points + 2 : i == 3 && input_points > 0 ? input_points : points;
    EXPECT_DOUBLE_EQ(styles[i].format.fontPointSize(), expected);
  }
}

// A message store that refuses the history's query (its table gone) is told in the window, which
// opens and goes on: when a conversation opens again and on the history button.
TEST_F(ChatWiring, AHistoryTheStoreRefusesIsToldAndTheWindowGoesOn) {
  ASSERT_TRUE(world_->store.db()->exec_ok("DROP TABLE immsg"));
  auto failures = [&](Tfrm_messageform* f) {
    int n = 0;
    // The notice gives the store's reason ("NAME[code]: detail").
    for (const QString& line : f->notices()) n += line.contains(QStringLiteral("SQLITE_ERROR[")) ? 1 : 0;
    return n;
  };
  Tfrm_messageform* f = dispatcher_->open_chat_window(2, 0, true);
  ASSERT_NE(f, nullptr);
  f->setObjectName(QStringLiteral("chat_ann"));
  EXPECT_EQ(failures(f), 1) << "on opening";
  ASSERT_TRUE(f->edit_toolbar);
  ASSERT_TRUE(
      click(f, f->edit_toolbar->button(Tgui_messagefrm_toolbar_for_edit::kHistory)->objectName().toUtf8().constData()));
  EXPECT_TRUE(kv_test::pump_until([&] { return failures(f) == 2; })) << "told again on the history button";
  EXPECT_TRUE(f->isVisible());
  delete f;
}

// A deleted peer's window greys its edit tool bar with its input.
// The Picture button's dialog starts in the installation's sample pictures, and in the home
// folder when the installation has none (never in the folder the program was started from).
TEST_F(ChatWiring, ThePictureButtonsDialogStartsAtHomeWithoutSamplePictures) {
  Tfun_optiondata options(dir_.file("program"), dir_.file("options"));
  make_dirs(dir_.file("options") + "/users/" + std::to_string(ChatWorld::kMe));
  options.open_user_config(ChatWorld::kMe);
  g_optiondata = &options;
  const char* was = std::getenv("HOME");
  const std::string old_home = was != nullptr ? was : "";
  make_dirs(dir_.file("home"));
  ::setenv("HOME", dir_.file("home").c_str(), 1);
  Tfrm_messageform* f = make(0, 2);
  f->setObjectName(QStringLiteral("chat_picture"));
  dialogs_.next_path.clear();
  dialogs_.last_folder.clear();
  ASSERT_TRUE(click(f, "but_photo"));
  EXPECT_EQ(dialogs_.last_folder.toStdString(), dir_.file("home"));
  make_dirs(dir_.file("program") + "/misc/sample");
  dialogs_.last_folder.clear();
  ASSERT_TRUE(click(f, "but_photo"));
  EXPECT_EQ(dialogs_.last_folder.toStdString(), dir_.file("program") + "/misc/sample/");
  delete f;
  g_optiondata = nullptr;
  if (was != nullptr)
    ::setenv("HOME", old_home.c_str(), 1);
  else
    ::unsetenv("HOME");
}

TEST_F(ChatWiring, ADeletedPeersToolBarIsGreyed) {
  Tfrm_messageform* f = make(0, 2);
  KVM_USER_REMOVED.perform(f, 2);
  ASSERT_TRUE(f->edit_toolbar);
  for (int i = 0; i < Tgui_messagefrm_toolbar_for_edit::kCount; ++i) {
    Tgui_toolbar_button* b = f->edit_toolbar->button(i);
    if (!b->separator()) {
      EXPECT_FALSE(b->isEnabled()) << b->objectName().toStdString();
    }
  }
}

}  // namespace
}  // namespace kv

namespace kv {
namespace {

// ---- the top buttons' skin faces --------------------------------------------------------------

// The colour of a widget's pixel as it shows on screen.
QRgb shown_pixel(QWidget* w, int x, int y) { return w->grab().toImage().pixel(x, y) & 0xFFFFFF; }

// In the default skin a club window's top buttons carry the skin's glyphs on the caption bar (a
// one-to-one window's file button the one with the menu's arrow); the pointer resting on one gives
// it the skin's hover face, and leaving takes the face away again.
TEST_F(ChatWiring, TheTopButtonsShowTheSkinsFacesAndGlyphs) {
  Tres_skinres skin;
  skin.set_folder(join_path(build_program_folder(), "themes/default/"));
  ASSERT_TRUE(skin.load_skin());
  g_skinres = &skin;
  Tfrm_messageform* club = make(1, 50);
  club->setObjectName(QStringLiteral("club"));
  club->layout();
  settle();
  for (TkvFlatButton* b : {club->tbt_club, club->tbt_messagegroup, club->tbt_sendfile}) {
    SCOPED_TRACE(b->objectName().toStdString());
    EXPECT_EQ(b->BKBmp().Height(), 4 * b->height()) << "four faces of the button's height";
    EXPECT_EQ(b->GetGlyph().Width(), 20) << "the skin's glyph";
  }
  // The hover face's edge: its left column, in the middle of the button.
  TkvFlatButton* b = club->tbt_club;
  const int mid = b->height() / 2;
  const QRgb edge = qRgb(120, 170, 230) & 0xFFFFFF;
  EXPECT_NE(shown_pixel(b, 0, mid), edge) << "an idle button shows no face";
  ASSERT_TRUE(click(club, "tbt_club", "hover"));
  EXPECT_TRUE(kv_test::pump_until([&] { return shown_pixel(b, 0, mid) == edge; })) << "the hover face";
  EXPECT_NE(shown_pixel(club->tbt_messagegroup, 0, mid), edge) << "only the hovered one";
  ASSERT_TRUE(click(club, "tbt_club", "leave"));
  EXPECT_TRUE(kv_test::pump_until([&] { return shown_pixel(b, 0, mid) != edge; })) << "the face goes";
  delete club;
  Tfrm_messageform* user = make(0, 2);
  EXPECT_EQ(user->tbt_sendfile->GetGlyph().Width(), 28) << "the file button's menu arrow";
  delete user;
  g_skinres = nullptr;
}

}  // namespace
}  // namespace kv

namespace kv {
namespace {

// ---- the input across the session, pictures that do not decode, followed links -----------------

class ChatDesk : public ChatWiring {
 protected:
  // Keys typed into the named control (a click into it first), or, with no control, where the
  // keyboard has its focus now.
  bool type_in(QWidget* window, const char* control, const char* text) {
    QJsonObject r{{QStringLiteral("cmd"), QStringLiteral("type")},
                  {QStringLiteral("window"), window->objectName()},
                  {QStringLiteral("text"), QString::fromUtf8(text)}};
    if (control != nullptr) r[QStringLiteral("control")] = QString::fromUtf8(control);
    const bool taken = ask(r);
    settle();
    return taken;
  }
  // The main window's word to its chat windows that the session went or came back.
  static void session(Tfrm_messageform* f, bool online) {
    g_run_base->main_phase = online ? 5 : 1;
    PostMessage(f->Handle(), KVM_OFFLINE_NOTICE, 0, 0);
    settle();
  }
  static bool editor_empty(Tfrm_messageform* f) { return Trhv_edit().is_empty(f->rhv_edit); }
};

// The editor that had the keyboard focus when the connection went has it again when it returns:
// what the user types next lands in it, in a one-to-one and in a club window.
TEST_F(ChatDesk, TheEditorHasTheKeyboardAgainWhenTheConnectionReturns) {
  const struct {
    const char* what;
    int kind;
    uint32_t id;
  } rows[] = {{"one-to-one", 0, 2}, {"club", 1, 50}};
  for (const auto& r : rows) {
    SCOPED_TRACE(r.what);
    Tfrm_messageform* f = make(r.kind, r.id);
    f->setObjectName(QStringLiteral("chat_focus"));
    f->activateWindow();
    ASSERT_TRUE(kv_test::pump_until([&] { return f->isActiveWindow(); }));
    ASSERT_TRUE(type_in(f, "rhv_edit", "before"));
    ASSERT_TRUE(kv_test::pump_until([&] { return plain(f->rhv_edit) == QStringLiteral("before"); }));
    session(f, false);
    EXPECT_FALSE(f->rhv_edit->isEnabled());
    EXPECT_FALSE(f->rhv_edit->hasFocus()) << "greying took the focus away";
    session(f, true);
    ASSERT_TRUE(f->rhv_edit->isEnabled());
    ASSERT_TRUE(type_in(f, nullptr, " after")) << "something in the window has the keyboard";
    EXPECT_TRUE(kv_test::pump_until([&] { return plain(f->rhv_edit) == QStringLiteral("before after"); }))
        << plain(f->rhv_edit).toStdString();
    EXPECT_TRUE(f->rhv_edit->hasFocus());
    delete f;
  }
}

// Offline, Send is greyed in every kind of window with a line in the editor, and a press sends
// nothing; back online it is enabled and sends the line.
TEST_F(ChatDesk, SendIsGreyedWhileOfflineAndSendsOnceBack) {
  const struct {
    const char* what;
    int kind;
    uint32_t id;
  } rows[] = {{"one-to-one", 0, 2}, {"club", 1, 50}};
  for (const auto& r : rows) {
    SCOPED_TRACE(r.what);
    Tfrm_messageform* f = make(r.kind, r.id);
    f->setObjectName(QStringLiteral("chat_send"));
    int sent = 0;
    f->send_record = [&](const tag_db_message&, std::string_view, const std::vector<uint32_t>*) { return ++sent > 0; };
    ASSERT_TRUE(type_in(f, "rhv_edit", "draft"));
    ASSERT_TRUE(kv_test::pump_until([&] { return f->but_sendmsg->isEnabled(); })) << "a line to send";
    session(f, false);
    EXPECT_FALSE(f->but_sendmsg->isEnabled()) << "greyed offline";
    ASSERT_TRUE(click(f, "but_sendmsg"));
    EXPECT_EQ(sent, 0);
    session(f, true);
    EXPECT_TRUE(f->but_sendmsg->isEnabled()) << "enabled again online";
    ASSERT_TRUE(click(f, "but_sendmsg"));
    EXPECT_TRUE(kv_test::pump_until([&] { return sent == 1; }));
    delete f;
  }
}

// PNG bytes of a picture of w x h pixels (one row of zeros each, not compressed right: only the
// header counts for the rows that read it).
QByteArray png_header_stating(uint32_t w, uint32_t h) {
  auto crc = [](const QByteArray& bytes) {
    uint32_t c = 0xFFFFFFFFu;
    for (const char ch : bytes) {
      c ^= static_cast<uint8_t>(ch);
      for (int k = 0; k < 8; ++k) c = (c >> 1) ^ (0xEDB88320u & (0u - (c & 1u)));
    }
    return c ^ 0xFFFFFFFFu;
  };
  auto be = [](uint32_t v) {
    QByteArray b(4, '\0');
    for (int i = 0; i < 4; ++i) b[i] = static_cast<char>((v >> (24 - 8 * i)) & 0xFF);
    return b;
  };
  QByteArray ihdr = QByteArray("IHDR") + be(w) + be(h) + QByteArray("\x08\x02\x00\x00\x00", 5);
  return QByteArray("\x89PNG\r\n\x1a\n", 8) + be(13) + ihdr + be(crc(ihdr)) + be(0) + QByteArray("IEND") +
         be(crc(QByteArray("IEND")));
}

// A picture that does not decode, chosen with the Picture button or pasted as picture data, is
// told in the window's own notice style and nothing goes into the editor; a whole picture (chosen,
// or a file pasted) goes in without a word.
TEST_F(ChatDesk, APictureThatDoesNotDecodeIsTold) {
  Tres_langres lang;
  lang.set_lang_dir(build_program_folder() + "/i18n/1033/");
  ASSERT_TRUE(lang.load_language_file());
  g_langres = &lang;
  const auto guard = qScopeGuard([] { g_langres = nullptr; });
  QImage whole(40, 30, QImage::Format_RGB32);
  whole.fill(Qt::darkCyan);
  QByteArray whole_png;
  {
    QBuffer buffer(&whole_png);
    buffer.open(QIODevice::WriteOnly);
    ASSERT_TRUE(whole.save(&buffer, "PNG"));
  }
  auto file = [&](const char* name, const QByteArray& bytes) {
    const std::string path = dir_.file(name);
    QFile out(QString::fromStdString(path));
    EXPECT_TRUE(out.open(QIODevice::WriteOnly));
    out.write(bytes);
    return QString::fromStdString(path);
  };
  const QString cut = file("cut.png", whole_png.left(whole_png.size() / 2));
  const QString empty = file("empty.png", QByteArray());
  const QString huge = file("huge.png", png_header_stating(10000, 5000));
  const QString good = file("good.png", whole_png);
  enum Way { kButton, kPasteData, kPasteFile };
  const struct {
    const char* what;
    Way way;
    QString path;
    bool readable;
  } rows[] = {
      {"a cut-short PNG from the Picture button", kButton, cut, false},
      {"an empty file from the Picture button", kButton, empty, false},
      {"a PNG stating 50 megapixels from the Picture button", kButton, huge, false},
      {"picture data on the clipboard that does not decode", kPasteData, QString(), false},
      {"a whole picture from the Picture button", kButton, good, true},
      {"a whole picture file pasted", kPasteFile, good, true},
  };
  const QString told = QStringLiteral("This picture cannot be read.");
  for (const auto& r : rows) {
    SCOPED_TRACE(r.what);
    Tfrm_messageform* f = make(0, 2);
    f->setObjectName(QStringLiteral("chat_picture"));
    clipboard_ = FakeClipboard();
    const size_t packets_before = packets_.packets().size();
    if (r.way == kButton) {
      dialogs_.next_path = r.path;
      ASSERT_TRUE(click(f, "but_photo"));
    } else {
      if (r.way == kPasteData) clipboard_.image = true;
      if (r.way == kPasteFile) clipboard_.file_list = {r.path};
      ASSERT_TRUE(click(f, "rhv_edit", "right"));
      ASSERT_TRUE(edit_menu_->mmu_pase->isEnabled());
      ASSERT_TRUE(menu_item("mmu_pase"));
    }
    if (r.readable) {
      EXPECT_TRUE(kv_test::pump_until([&] { return !editor_empty(f); })) << "the picture went in";
      EXPECT_TRUE(f->notices().empty() || f->notices().back() != told);
    } else {
      ASSERT_TRUE(kv_test::pump_until([&] { return !f->notices().empty(); })) << "told";
      EXPECT_EQ(f->notices().back(), told);
      EXPECT_TRUE(editor_empty(f));
      EXPECT_EQ(packets_.packets().size(), packets_before) << "nothing sent in its place";
    }
    delete f;
  }
}

// The connection goes (and comes back) while the Picture button's file dialog is open: the window
// reads its state again once the dialog returns. Offline, nothing goes in and nothing is told; back
// online, the unreadable picture is told and the whole one goes in.
TEST_F(ChatDesk, APictureChosenWhileTheConnectionGoesAndComes) {
  Tres_langres lang;
  lang.set_lang_dir(build_program_folder() + "/i18n/1033/");
  ASSERT_TRUE(lang.load_language_file());
  g_langres = &lang;
  const auto guard = qScopeGuard([this] {
    g_langres = nullptr;
    dialogs_.while_open = nullptr;
  });
  QImage whole(40, 30, QImage::Format_RGB32);
  whole.fill(Qt::darkCyan);
  const std::string good = dir_.file("good.png");
  ASSERT_TRUE(whole.save(QString::fromStdString(good), "PNG"));
  const std::string cut = dir_.file("cut.png");
  {
    QFile in(QString::fromStdString(good)), out(QString::fromStdString(cut));
    ASSERT_TRUE(in.open(QIODevice::ReadOnly) && out.open(QIODevice::WriteOnly));
    const QByteArray bytes = in.readAll();
    out.write(bytes.left(bytes.size() / 2));
  }
  const struct {
    const char* what;
    std::string path;
    bool back_online;  // the connection returns before the dialog does
    bool told, inserted;
  } rows[] = {
      {"offline when the dialog returns a cut-short picture", cut, false, false, false},
      {"offline when the dialog returns a whole picture", good, false, false, false},
      {"online again: the cut-short picture is told", cut, true, true, false},
      {"online again: the whole picture goes in", good, true, false, true},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.what);
    Tfrm_messageform* f = make(0, 2);
    f->setObjectName(QStringLiteral("chat_dialog"));
    dialogs_.next_path = QString::fromStdString(r.path);
    dialogs_.while_open = [&] {
      session(f, false);
      if (r.back_online) session(f, true);
    };
    ASSERT_TRUE(click(f, "but_photo"));
    ASSERT_TRUE(kv_test::pump_until([&] { return g_run_base->main_phase == (r.back_online ? 5u : 1u); }));
    settle();
    const bool told = !f->notices().empty() && f->notices().back() == QStringLiteral("This picture cannot be read.");
    EXPECT_EQ(told, r.told);
    EXPECT_EQ(!editor_empty(f), r.inserted);
    dialogs_.while_open = nullptr;
    session(f, true);
    delete f;
  }
}

// A followed link leaves no focus mark behind that later lines would grow into: the notices
// after it are drawn plain, and the keyboard still follows the next link.
TEST_F(ChatDesk, AFollowedLinkLeavesNoFrameOverLaterNotices) {
  Tfrm_messageform* club = make(1, 50);
  club->setObjectName(QStringLiteral("club_links"));
  // A notice that ends in its link, as a transfer's "Open the containing folder" does.
  club->show_in_view_notice(QStringLiteral("Ann is in the design room."));
  Trhv_view().append_link(club->rhv_view, u"Talk to Ann", false, Tfrm_messageform::kSenderTagBase + 2);
  ASSERT_TRUE(key(club, "rhv_view", "Tab"));
  ASSERT_TRUE(club->rhv_view->textCursor().hasSelection()) << "the link has the keyboard's mark";
  ASSERT_TRUE(key(club, "rhv_view", "Return"));
  ASSERT_NE(dispatcher_->find_chat_window(2, 0), nullptr) << "the link was followed";
  club->show_in_view_notice(QStringLiteral("A later notice"));
  club->show_in_view_notice(QStringLiteral("And one more"));
  EXPECT_FALSE(club->rhv_view->textCursor().selectedText().contains(QStringLiteral("later")))
      << "no mark over the later notices";
  club->show_incoming_message(message_from(951, 2, 50, 1, "again"));
  ASSERT_TRUE(key(club, "rhv_view", "Tab"));
  EXPECT_TRUE(club->rhv_view->textCursor().hasSelection()) << "Tab still reaches the next link";
  for (Tfrm_messageform* w : open_chat_windows()) delete w;
}

}  // namespace
}  // namespace kv
