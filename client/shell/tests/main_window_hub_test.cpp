// The main window's message hub, row by row: each row sends one message as its sender would and
// checks what the window did to its fakes (tray, dialogs, clipboard, shell, recorder windows
// standing in for chat windows and dialogs). Records handed over by pointer are allocated here and
// must be freed by the window on every path; ASan reports any that leak or are freed twice.
#include <gtest/gtest.h>

#include <unistd.h>
#include <QApplication>
#include <QDialog>
#include <QFile>

#include <cstring>
#include <functional>
#include <future>
#include <memory>
#include <string>
#include <vector>

#include "client/foundation/langres.h"
#include "client/foundation/run_base.h"
#include "client/foundation/vcl/vclcommon.h"
#include "client/people/sysmsg_form.h"
#include "client/platform/local_channel.h"
#include "client/platform/tests/test_app.h"
#include "client/session/directory.h"
#include "client/session/directory_messages.h"
#include "client/session/msg_transceiver.h"
#include "client/session/ptl_protocol.h"
#include "client/session/run_net.h"
#include "client/session/session_messages.h"
#include "client/shell/system_ui.h"
#include "client/shell/tests/main_window_fixture.h"
#include "client/store/db_message.h"
#include "client/store/imdb.h"
#include "client/store/sqlite_tables.h"
#include "client/transfer/core/file_stores.h"
#include "client/transfer/core/http_download.h"
#include "client/transfer/core/http_task.h"
#include "client/transfer/core/rendezvous.h"
#include "client/transfer/core/transfer_records.h"
#include "client/transfer/file_list.h"
#include "client/transfer/http_upload_queue.h"
#include "client/transfer/simpledownloadform.h"
#include "framework/packet.h"
#include "platform/codepage.h"
#include "platform/paths.h"
#include "testkit/temp_dir.h"

namespace kv {
namespace {

using kv_test::MainWindowFixture;
using kv_test::RecorderWindow;
using kv_test::TestMainWindow;

// A registered chat window (registry id 1) that records its messages.
class RecorderForm : public TForm {
 public:
  // Kept in order of arrival. A stored copy may outlive the record its wParam points to, so a
  // check made later can rely on the message number but not on what the pointer led to.
  std::vector<TMessage> got;
  bool has(UINT msg) const {
    for (const TMessage& m : got)
      if (m.Msg == msg) return true;
    return false;
  }
  void WndProc(TMessage& m) override {
    // The copy is taken before the base class handles the message, since m is passed by reference
    // and may change there. Numbers below 1038, the lowest one a row uses, are passed on without
    // being recorded.
    if (m.Msg >= 1038) got.push_back(m);
    TForm::WndProc(m);
  }
};

QString text_of(const char* key) { return QString::fromStdU16String(get_text_or_empty(key)); }

// One row's working state, built anew for each row. Setup fills wp, lp and perhaps payload, the
// test delivers them to the window, and check reads the window and the fakes afterwards. Ctx
// outlives the delivery, so a row may pass the address of a member such as task.
struct Ctx {
  MainWindowFixture& fx;
  TestMainWindow* w;
  RecorderWindow& recorder;
  RecorderForm& chat_form;
  RecorderForm& history_form;
  WPARAM wp = 0;
  LPARAM lp = 0;
  tag_http_task task = {};  // a task the queue would own
  TPayload payload = {};    // the record a row hands over: the message owns it
  uint32_t copied_id = 0;   // the id of the copy a failed upload's caller read
};

// The row's message carries `record` as its payload, its address in wParam (or lParam).
template <class T>
void hand(Ctx& c, T* record, bool in_lparam = false) {
  // The address is taken as a number before the unique_ptr takes the record over. From then on the
  // payload owns it and wp or lp only names it. The other parameter stays free: the 2075 rows put
  // the user's id in wp and the name record in lp.
  const auto at = reinterpret_cast<uintptr_t>(record);
  if (in_lparam) {
    c.lp = static_cast<LPARAM>(at);
  } else {
    c.wp = at;
  }
  c.payload = TPayload(std::unique_ptr<T>(record));
}

// Setup may be null when a message needs no preparation, but check is called for each row. A
// failed ASSERT inside either lambda returns from that lambda only: after a failed setup the
// message is still delivered and check still runs.
struct Row {
  const char* what;
  UINT msg;
  std::function<void(Ctx&)> setup;
  std::function<void(Ctx&)> check;
};

tag_db_message* message_record(uint32_t id, int32_t type, uint32_t sender) {
  auto* r = new tag_db_message;
  // The fields not set below are zero, so what the window does depends on the id, type and sender
  // alone.
  std::memset(r, 0, sizeof *r);
  r->id = id;
  r->type = type;
  r->sendid = sender;
  return r;
}

// A signed-in user 1 in department 10 with the given colleagues, the contact tree filled.
void colleagues(Ctx& c, std::initializer_list<uint32_t> uids) {
  g_run_base->my_uid = 1;
  // An existing directory is kept and added to. Rows that touch g_directory without creating one
  // themselves call this function first.
  if (g_directory == nullptr) g_directory = new Tdirectory();
  auto* d = new tag_dept_data();
  d->did = 10;
  g_directory->depts.update_dept(d);
  // The counter runs on through both loops: the own user gets position 0 and the colleagues
  // follow. With {6, 7}, user 6 is at 1 and user 7 at 2.
  uint32_t position = 0;
  for (uint32_t uid : {1u}) {
    auto* u = new tag_user_data();
    u->uid = uid;
    u->status = 0;
    g_directory->users.add_or_update(u);
    g_directory->depts.add_membership(10, uid, position++);
  }
  for (uint32_t uid : uids) {
    auto* u = new tag_user_data();
    u->uid = uid;
    // Status 4 is offline and 0 online, so colleagues start offline while the own user is online.
    u->status = 4;
    g_directory->users.add_or_update(u);
    g_directory->depts.add_membership(10, uid, position++);
  }
  // The tree is filled last, from the finished directory. A status changed after this call shows
  // in the tree's order only once something sorts it, which the 2070 row relies on.
  c.w->fill_dept_tree(c.w->tvw_mainlist, 0);
}

void in_phase(Ctx& c, uint32_t phase, const char* remark = nullptr) {
  // The phase is shown first and the remark written afterwards, so that switching the view cannot
  // replace the text. With no remark given, the caption stays as show_phase left it.
  c.w->show_phase(phase, false);
  if (remark != nullptr) c.w->pbx_loginremark->Caption = QString::fromUtf8(remark);
}

// The table is built on the first call and then shared. Its lambdas capture nothing from here and
// reach the window through Ctx or the globals, which is why each row can run against a fixture of
// its own.
const std::vector<Row>& rows() {
  static const std::vector<Row> table = {
      // ---- records freed here ----
      {"1038 presence change: the record freed, the tray icon changed in the presence pass that follows",
       KVM_USER_STATE,
       [](Ctx& c) {
         hand(c, new tag_state_change{7, 1, 1});
       },
       [](Ctx& c) {
         // The icon changes in a later pass and not while the message is handled, so the test runs
         // the event loop until a NIM_MODIFY call turns up.
         ASSERT_TRUE(kv_test::pump_until([&] {
           for (const auto& call : c.fx.tray.calls)
             if (call.op == NIM_MODIFY) return true;
           return false;
         })) << "the tray icon was not changed";
         EXPECT_EQ(c.w->state_changes_relayed, 1u);
       }},
      {"2069 live message: dispatched, sender recent and refreshed, record freed", KVM_MESSAGE_LIVE,
       [](Ctx& c) {
         colleagues(c, {5});
         // Filling the department may have left the flag set. It is cleared here so that the 1
         // found by the check can only come from the message.
         g_directory->depts.find_dept(10)->members_dirty = 0;
         hand(c, message_record(11, kMsgPersonal, 5));
       },
       [](Ctx& c) {
         EXPECT_EQ(c.w->dispatched, std::vector<uint32_t>{11});
         EXPECT_NE(c.w->find_recent_node(5), nullptr) << "the sender is a recent contact";
         EXPECT_EQ(g_directory->depts.find_dept(10)->members_dirty, 1) << "the sender's department is re-sorted";
       }},
      {"2069 club message: no recent contact", KVM_MESSAGE_LIVE,
       [](Ctx& c) { hand(c, message_record(12, kMsgClub, 5)); },
       [](Ctx& c) {
         EXPECT_EQ(c.w->dispatched, std::vector<uint32_t>{12});
         // The message is dispatched like a personal one; the type decides only whether the sender
         // enters the recent list.
         EXPECT_EQ(c.w->tvw_lastuser->Items()->Count(), 0);
       }},
      {"2070 last stored message: dispatched and the tree sorted", KVM_MESSAGE_STORED,
       [](Ctx& c) {
         colleagues(c, {6, 7});
         // User 7 comes online after the fill: only a sort puts the row first.
         g_directory->users.find_user(7)->status = 0;
         hand(c, message_record(13, kMsgPersonal, 6));
         // An lParam of 1 marks the last stored message, the point at which the tree is sorted.
         c.lp = 1;
       },
       [](Ctx& c) {
         EXPECT_EQ(c.w->dispatched, std::vector<uint32_t>{13});
         TTreeNode* dept = c.w->find_dept_node(10);
         ASSERT_NE(dept, nullptr);
         ASSERT_EQ(dept->Count(), 3);
         // The own user keeps index 0. User 7, now with status 0, moves ahead of user 6, who still
         // has status 4 and so ends at index 2.
         EXPECT_EQ(c.w->find_user_node(7)->Index(), 1) << "the tree was sorted (online after the own user)";
       }},
      {"2060 a file to the clipboard, its path freed", KVM_CLIPBOARD_FILE,
       [](Ctx& c) { hand(c, new std::u16string(u"/tmp/picture.png")); },
       [](Ctx& c) { EXPECT_EQ(c.fx.clipboard.file_list, QStringList{QStringLiteral("/tmp/picture.png")}); }},
      {"2075 a peer's object package without a name: only the name copy freed", KVM_OBJECT_OF_USER,
       [](Ctx& c) {
         c.wp = 5;
         // The name record travels in lParam because wParam holds the user's id. Its text is left
         // zeroed, which is the case without a name.
         hand(c, new tag_package_name{}, true);
       },
       [](Ctx& c) { EXPECT_TRUE(c.w->downloads.empty()); }},
      {"2075 a peer's object package: downloaded into the object folder", KVM_OBJECT_OF_USER,
       [](Ctx& c) {
         c.wp = 5;
         ASSERT_NE(g_run_base, nullptr);
         // The user's folders are made first, because the download needs the object folder as its
         // target.
         g_run_base->make_user_folders(1);
         auto* n = new tag_package_name{};
         set_fixed_text(n->text, sizeof n->text, "0a1b2c3d-4e5f-6071-8293-a4b5c6d7e8f9");
         hand(c, n, true);
       },
       [](Ctx& c) {
         ASSERT_EQ(c.w->downloads.size(), 1u);
         EXPECT_EQ(c.w->downloads[0].kind, kHttpObjectPackage);
         EXPECT_EQ(c.w->downloads[0].sub_kind, 0u);
         EXPECT_EQ(c.w->downloads[0].id, 5u);
         // The record carries the bare name; the window adds the folder and the extension. Only
         // this part of the URL is compared, so the server's own address does not matter to the
         // row.
         EXPECT_NE(c.w->downloads[0].url.find(u"object/0a1b2c3d-4e5f-6071-8293-a4b5c6d7e8f9.velz"),
                   std::u16string::npos);
       }},
      {"2076 a club's object package named as a path: refused, the name copy freed", KVM_OBJECT_OF_CLUB,
       [](Ctx& c) {
         c.wp = 4;
         auto* n = new tag_package_name{};
         // Used in a file path, this name would lead out of the object folder, so the window must
         // drop it before any download starts.
         set_fixed_text(n->text, sizeof n->text, "../x");
         hand(c, n, true);
       },
       [](Ctx& c) { EXPECT_TRUE(c.w->downloads.empty()); }},
      {"2237 file notice, chat window open: it gets a copy of its own", KVM_FILE_NOTICE,
       [](Ctx& c) {
         // The key is the peer's id with a second number, 0 in these rows, and the value is a
         // window handle. This entry makes the window take the recorder for the open conversation
         // with user 5.
         c.w->chats[{5, 0}] = c.recorder.Handle();
         auto* r = new tag_file_data{};
         r->user_id = 5;
         hand(c, r);
         c.lp = 3;
       },
       [](Ctx& c) {
         // The notice is posted on to the chat window, so it may arrive only after the event loop
         // has run. The lParam must come through unchanged, here as 3.
         ASSERT_TRUE(kv_test::pump_until([&] { return c.recorder.has(KVM_FILE_NOTICE); }));
         EXPECT_EQ(c.recorder.first(KVM_FILE_NOTICE)->lparam, 3);
       }},
      {"2237 file notice without a chat window: freed", KVM_FILE_NOTICE, [](Ctx& c) { hand(c, new tag_file_data{}); },
       [](Ctx&) {}},
      {"2237 notice of a file the user sent to a multi-party conversation: not shown", KVM_FILE_NOTICE,
       [](Ctx& c) {
         // The chat window is registered on purpose: without it the notice would be dropped
         // anyway, and the row could not tell that the sent list was the reason.
         c.w->chats[{5, 0}] = c.recorder.Handle();
         // Static, because the list is given this folder's path and is still in use after setup
         // has returned.
         static kvtest::TempDir dir;
         g_broadcast_filelist = new Trun_broadcast_filelist(dir.path());
         ASSERT_TRUE(g_broadcast_filelist->add("SENT-BY-ME"));
         auto* r = new tag_file_data{};
         r->user_id = 5;
         // The notice is matched by verify_guid, which has to equal the entry added to the list
         // above.
         set_fixed_text(r->verify_guid, sizeof r->verify_guid, "SENT-BY-ME");
         hand(c, r);
       },
       [](Ctx& c) {
         EXPECT_FALSE(c.recorder.has(KVM_FILE_NOTICE));
         // The list exists for this row alone. The pointer is cleared along with it, so that a
         // later row's file notice does not look into a deleted list.
         delete g_broadcast_filelist;
         g_broadcast_filelist = nullptr;
       }},
      {"2256 relay refusal: to the receiver's chat window", KVM_LANE_REFUSAL,
       [](Ctx& c) {
         c.w->chats[{8, 0}] = c.recorder.Handle();
         auto* r = new tag_lane_refusal;
         r->receiver_uid = 8;
         r->text = "blocked";
         hand(c, r);
       },
       [](Ctx& c) { ASSERT_TRUE(kv_test::pump_until([&] { return c.recorder.has(KVM_LANE_REFUSAL); })); }},
      {"2251 direct request without a chat window: freed", KVM_DIRECT_REQUEST,
       [](Ctx& c) {
         auto* r = new tag_direct_request;
         // No entry in chats names user 8 here, so nobody can take the record over and the window
         // has to free it.
         r->peer_uid = 8;
         hand(c, r);
       },
       [](Ctx& c) { EXPECT_FALSE(c.recorder.has(KVM_DIRECT_REQUEST)); }},
      {"2251 direct request with the peer's chat window: the window takes it", KVM_DIRECT_REQUEST,
       [](Ctx& c) {
         c.w->chats[{8, 0}] = c.recorder.Handle();
         auto* r = new tag_direct_request;
         r->peer_uid = 8;
         r->key = 31;
         hand(c, r);
       },
       [](Ctx& c) { ASSERT_TRUE(kv_test::pump_until([&] { return c.recorder.has(KVM_DIRECT_REQUEST); })); }},
      {"2238 file offer from a stranger: ignored and freed", KVM_FILE_OFFER,
       [](Ctx& c) {
         colleagues(c, {9});
         auto* offer = new tag_file_offer;
         // User 77 is not among the colleagues set up above, who are only user 9, and that makes
         // the sender a stranger.
         offer->sender_uid = 77;
         hand(c, offer);
       },
       [](Ctx& c) { EXPECT_FALSE(c.w->pending("open_user_chat 77")); }},
      {"2238 file offer: the sender's chat window opens and takes the offer", KVM_FILE_OFFER,
       [](Ctx& c) {
         colleagues(c, {9});
         c.w->chats[{9, 0}] = c.recorder.Handle();
         auto* offer = new tag_file_offer;
         offer->sender_uid = 9;
         offer->key = 4242;
         std::strcpy(offer->name, "report.pdf");
         hand(c, offer);
       },
       [](Ctx& c) {
         // The opening is checked as a call the window has queued, found by its text. The offer
         // can still arrive because chats already names the recorder for user 9.
         EXPECT_TRUE(c.w->pending("open_user_chat 9"));
         ASSERT_TRUE(kv_test::pump_until([&] { return c.recorder.has(KVM_FILE_OFFER); }));
       }},
      {"2240 system notice: shown and freed", KVM_NOTICE,
       [](Ctx& c) {
         auto* n = new tag_notice_record{};
         n->kind = 1;
         std::strcpy(n->title, "Notice");
         std::strcpy(n->body, "Hello");
         hand(c, n);
       },
       [](Ctx& c) {
         // No fake stands in for the notice window: the real form opens, and it is looked up among
         // the top-level widgets by its type.
         Tfrm_showsystemmsgform* shown = nullptr;
         for (QWidget* w : QApplication::topLevelWidgets())
           if (auto* f = dynamic_cast<Tfrm_showsystemmsgform*>(w)) shown = f;
         ASSERT_NE(shown, nullptr) << "the notice window opens";
         EXPECT_EQ(shown->lbl_title->Caption.get(), QStringLiteral("Notice"));
         // Closed by the row itself, so that no open notice window is left on screen for the rows
         // that follow.
         shown->Close();
       }},
      {"2064 offline file offered: handed on, the peer recent", KVM_DOCUMENT_NEW,
       [](Ctx& c) {
         colleagues(c, {9});
         auto* r = new tag_file_data{};
         r->user_id = 9;
         hand(c, r);
       },
       [](Ctx& c) {
         EXPECT_TRUE(c.w->pending("open_user_chat 9")) << "the peer's conversation opens";
         EXPECT_NE(c.w->find_recent_node(9), nullptr) << "the peer is a recent contact";
       }},
      // ---- sign-in and session ----
      {"2132 code 5 in phase 3: nothing shown, yet the session closes and the refusal is set", KVM_LOGIN_REFUSED,
       [](Ctx& c) {
         // The text "before" is a marker. If the handler wrote any remark, the comparison in the
         // check would show it.
         in_phase(c, 3, "before");
         c.wp = 5;
       },
       [](Ctx& c) {
         EXPECT_EQ(c.w->login_refused, 1);
         EXPECT_EQ(c.w->pbx_loginremark->Caption.get(), QStringLiteral("before"));
         EXPECT_EQ(c.w->phase(), 3u);
         EXPECT_EQ(g_net->state(), kNetIdle);
       }},
      {"2132 code 1 is always shown", KVM_LOGIN_REFUSED,
       [](Ctx& c) {
         in_phase(c, 3, "before");
         // The phase and the marker are the same as in the code 5 row, so the code alone makes the
         // difference: this one replaces the text.
         c.wp = 1;
       },
       [](Ctx& c) {
         EXPECT_EQ(c.w->pbx_loginremark->Caption.get(), text_of("mainform_userrelogon"));
         EXPECT_EQ(c.w->login_refused, 1);
       }},
      {"2132 code 3 while signing in: its reason in phase 3", KVM_LOGIN_REFUSED,
       [](Ctx& c) {
         in_phase(c, 2);
         // A password is typed in first, as an empty field could not show that the refusal clears
         // it.
         c.w->edt_password->setText(QStringLiteral("not-it"));
         c.wp = 3;
       },
       [](Ctx& c) {
         EXPECT_EQ(c.w->pbx_loginremark->Caption.get(), text_of("message_error_idpswd"));
         EXPECT_EQ(c.w->phase(), 3u);
         EXPECT_TRUE(c.w->edt_password->text().isEmpty()) << "the wrong password is not kept";
       }},
      {"8050 after a refusal keeps the refusal's text", KVM_CONNECTION_CLOSED,
       [](Ctx& c) {
         in_phase(c, 3, "refused");
         // With the refusal already recorded, the close that follows must not replace its text
         // with the connection error, as happens in the 8053 row.
         c.w->login_refused = 1;
         // Any value other than 0 would do: the check expects 0, which then proves that the
         // session was cleared.
         c.w->signin_ticks = 5;
       },
       [](Ctx& c) {
         EXPECT_EQ(c.w->pbx_loginremark->Caption.get(), QStringLiteral("refused"));
         EXPECT_EQ(g_run_base->get_my_status(), 4u);
         EXPECT_EQ(c.w->signin_ticks, 0u) << "the session was cleared";
       }},
      {"8053 while signing in, without a refusal: the connection error", KVM_CONNECTION_FAILED,
       [](Ctx& c) { in_phase(c, 2); },
       [](Ctx& c) {
         EXPECT_EQ(c.w->pbx_loginremark->Caption.get(), text_of("message_error_connect"));
         EXPECT_EQ(c.w->phase(), 3u);
         // The row never sets was_online. In the 8050 row below it is 1, and there the timer is
         // armed.
         EXPECT_FALSE(c.w->tmr_relogon->Enabled.get()) << "never online: no automatic re-sign-in";
       }},
      {"8050 in the contact view after being online: offline, re-sign-in armed", KVM_CONNECTION_CLOSED,
       [](Ctx& c) {
         // Only the phase number is set; the view is not switched through show_phase as in_phase
         // does it.
         g_run_base->main_phase = 5;
         c.w->was_online = 1;
         // A count left from earlier attempts. A fresh loss of the connection must start again
         // from 0.
         c.w->relogon_count = 7;
       },
       [](Ctx& c) {
         EXPECT_EQ(g_net->signed_out.load(), 1) << "the session went offline";
         EXPECT_EQ(c.w->phase(), 5u);
         EXPECT_EQ(c.w->relogon_count, 0u);
         EXPECT_TRUE(c.w->tmr_relogon->Enabled.get());
         // The timer is stopped at once, so that it cannot fire and start a sign-in while the
         // row's remaining events are processed.
         c.w->tmr_relogon->Enabled = false;
       }},
      {"2128 login accepted: the local store opens", KVM_LOGIN_ACCEPTED,
       [](Ctx& c) {
         // The message carries the user's id, 3, and the store is opened inside that user's
         // folder, which therefore has to exist beforehand.
         g_run_base->make_user_folders(3);
         c.wp = 3;
       },
       [](Ctx&) {
         ASSERT_NE(g_dbx_imdb, nullptr);
         EXPECT_TRUE(g_dbx_imdb->is_open());
       }},
      {"2128 with a damaged msg.db: the user is told, the session goes on without history", KVM_LOGIN_ACCEPTED,
       [](Ctx& c) {
         g_run_base->make_user_folders(3);
         QFile f(QString::fromStdString(g_run_base->get_database_dir(false) + "/msg.db"));
         ASSERT_TRUE(f.open(QIODevice::WriteOnly));
         // These bytes do not begin with the header of an SQLite database, so the file exists but
         // cannot be used as one. The QFile closes when setup returns, before the message is sent,
         // so the store finds all of them on disk.
         f.write(QByteArray(4096, 'x'));
         c.wp = 3;
       },
       [](Ctx& c) {
         // Going on without history means that the global is null, not that a closed store
         // remains. Code that uses the store has to expect this.
         EXPECT_EQ(g_dbx_imdb, nullptr);
         ASSERT_EQ(c.fx.dialogs.boxes.size(), 1u);
         EXPECT_EQ(c.fx.dialogs.boxes[0].text, text_of("mainform_storefailed"));
         // Two empty texts would compare equal above, so the row also requires that there is
         // something to read.
         EXPECT_FALSE(c.fx.dialogs.boxes[0].text.isEmpty());
       }},
      {"2145 club list: the club tree rebuilt", KVM_CLUBS_CHANGED,
       [](Ctx& c) {
         colleagues(c, {9});
         g_directory->clubs.add_or_update_club(5, 9, "Chess", "", 0, 0);
       },
       [](Ctx& c) {
         ASSERT_EQ(c.w->tvw_clublist->Items()->roots().size(), 2u) << "two roots";
         // The club was added with user 9, not with the own user 1, and so comes under the second
         // root.
         EXPECT_EQ(c.w->tvw_clublist->Items()->roots()[1]->Count(), 1) << "the club under the other clubs";
       }},
      {"2144 group list: the group tree rebuilt", KVM_GROUPS_LOADED,
       [](Ctx& c) {
         colleagues(c, {9});
         g_directory->groups.add_group(22, 0, "Team", 3);
         c.wp = 22;
       },
       [](Ctx& c) { EXPECT_EQ(c.w->tvw_commonlist->Items()->Count(), 1); }},
      {"2172 the own user is the target: to the peer's chat window", KVM_PEER_NOTICE,
       [](Ctx& c) {
         g_run_base->my_uid = 9;
         c.w->chats[{5, 0}] = c.recorder.Handle();
         c.wp = 5;
         c.lp = 9;
       },
       [](Ctx& c) {
         ASSERT_TRUE(kv_test::pump_until([&] { return c.recorder.has(KVM_PEER_NOTICE); }));
         // The peer's id, 5, has served its purpose by choosing the chat window. The message
         // passed on carries 0 in its place.
         EXPECT_EQ(c.recorder.first(KVM_PEER_NOTICE)->wparam, 0u);
       }},
      {"2172 another target: nothing", KVM_PEER_NOTICE,
       [](Ctx& c) {
         g_run_base->my_uid = 9;
         c.w->chats[{5, 0}] = c.recorder.Handle();
         c.wp = 5;
         c.lp = 10;
       },
       [](Ctx& c) {
         // A forwarded message could still be waiting in the queue, so the events are run before
         // its absence counts.
         QCoreApplication::processEvents();
         EXPECT_FALSE(c.recorder.has(KVM_PEER_NOTICE));
       }},
      {"2207 leaving a club failed: a message with the club's name", KVM_CLUB_LEFT,
       [](Ctx& c) {
         g_directory = new Tdirectory();
         // The name holds printf conversions. It has to go into the message as plain text: used as
         // a format it would consume arguments that were never passed.
         g_directory->clubs.add_or_update_club(4, 1, "Tea %s %n %d", "", 0, 0);
         c.wp = 0;
         c.lp = 4;
       },
       [](Ctx& c) { EXPECT_EQ(c.fx.dialogs.boxes.size(), 1u); }},
      // ---- chat windows ----
      {"2242 advert settings: posted to every chat window", KVM_AD_SETTINGS, nullptr,
       [](Ctx& c) { ASSERT_TRUE(kv_test::pump_until([&] { return c.chat_form.has(KVM_AD_SETTINGS); })); }},
      {"8882 voice clip: sent to every chat window and the history window", KVM_VOICE_PLAYING,
       [](Ctx& c) { c.wp = 77; },
       [](Ctx& c) {
         // These messages are sent, not posted, so they have arrived by the time the window's
         // handler returns and nothing needs pumping.
         EXPECT_TRUE(c.chat_form.has(KVM_VOICE_PLAYING));
         EXPECT_TRUE(c.history_form.has(KVM_VOICE_PLAYING));
       }},
      {"8883 recording: sent to every chat window only", KVM_VOICE_RECORDING, [](Ctx& c) { c.wp = 77; },
       [](Ctx& c) {
         EXPECT_TRUE(c.chat_form.has(KVM_VOICE_RECORDING));
         // The history form is registered in this row too, so its silence is the window's choice
         // and not a missing receiver.
         EXPECT_FALSE(c.history_form.has(KVM_VOICE_RECORDING));
       }},
      // ---- uploads, downloads, update ----
      {"9026 a failed picture upload: its caller gets a copy it owns, the job leaves the queue", KVM_UPLOAD_FAILED,
       [](Ctx& c) {
         // A job of the queue for a file that is not there fails at once; the recorder, its owner
         // here, hands its report on as the window would get it.
         auto* task = new tag_http_task();
         task->kind = kHttpObjectPackage;
         task->id = 321;
         task->caller = c.recorder.Handle();
         ASSERT_NE(g_http_upload_queue, nullptr);
         // The queue holds the task from here on. The recorder is named as the window to report
         // to, so the failure reaches the test first and can be passed to the main window under
         // the test's control.
         g_http_upload_queue->add(kHttpObjectPackage, utf8_to_utf16(c.fx.program() + "/never.pkg"), u"", task,
                                  c.recorder.Handle());
         ASSERT_TRUE(kv_test::pump_until([&] { return c.recorder.has(KVM_UPLOAD_FAILED); }));
         // The two values still refer to the queue's own record. No payload is set, so the message
         // is sent and the record stays in the queue's hands until the main window removes the
         // job.
         c.wp = c.recorder.first(KVM_UPLOAD_FAILED)->wparam;
         c.lp = c.recorder.first(KVM_UPLOAD_FAILED)->lparam;
         // Both parameters were read before this clears the list. Afterwards whatever the recorder
         // holds comes from the main window.
         c.recorder.got.clear();
         // The caller reads its copy when it arrives, after the queue freed the job's own record.
         c.recorder.free_payload = [&c](const RecorderWindow::Got& g) {
           if (g.msg == KVM_CHAT_UPLOAD_FAILED) c.copied_id = reinterpret_cast<const tag_http_task*>(g.wparam)->id;
         };
       },
       [](Ctx& c) {
         EXPECT_EQ(g_http_upload_queue->count(), 0u) << "the failed job leaves the queue";
         ASSERT_TRUE(kv_test::pump_until([&] { return c.recorder.has(KVM_CHAT_UPLOAD_FAILED); }));
         // Only the addresses are compared, since the job's record may no longer be read. The copy
         // was made while that record still existed, so the two cannot share an address.
         EXPECT_NE(c.recorder.first(KVM_CHAT_UPLOAD_FAILED)->wparam, c.wp) << "a copy, not the job's record";
         EXPECT_EQ(c.copied_id, 321u);
       }},
      {"9028 a listed download that failed goes back to its queue", KVM_DOWNLOAD_FAILED,
       [](Ctx& c) {
         ASSERT_NE(g_http_download_queue, nullptr);
         // The URL points at the local machine, so the failure does not depend on any outside
         // network.
         g_http_download_queue->add(u"http://127.0.0.1:1/never", utf8_to_utf16(c.fx.program() + "/never.bin"),
                                    new tag_http_task(), c.recorder.Handle(), false);
         ASSERT_TRUE(kv_test::pump_until([&] { return c.recorder.has(KVM_DOWNLOAD_FAILED); }));
         c.wp = c.recorder.first(KVM_DOWNLOAD_FAILED)->wparam;
         c.lp = c.recorder.first(KVM_DOWNLOAD_FAILED)->lparam;
       },
       [](Ctx& c) { EXPECT_EQ(g_http_download_queue->count(), 0u); }},
      {"9026 another kind: no copy", KVM_UPLOAD_FAILED,
       [](Ctx& c) {
         // This task lives in Ctx and was never given to the queue. Its address goes out without a
         // payload, so the window must not treat it as a record to free.
         c.task.kind = kHttpUserPhoto;
         c.task.caller = c.recorder.Handle();
         c.wp = reinterpret_cast<WPARAM>(&c.task);
       },
       [](Ctx& c) {
         QCoreApplication::processEvents();
         EXPECT_FALSE(c.recorder.has(KVM_UPLOAD_FAILED));
       }},
      {"9028 text adverts failed: their list file goes, chat windows are told", KVM_DOWNLOAD_FAILED,
       [](Ctx& c) {
         make_dirs(c.fx.appdata() + "/misc/ad/txt");
         // The file has to be there first, or its absence afterwards would prove nothing.
         ASSERT_TRUE(write_file_atomic(c.fx.appdata() + "/misc/ad/txt/txt.ini", "[x]\n"));
         c.task.kind = kHttpTextAdverts;
         c.wp = reinterpret_cast<WPARAM>(&c.task);
       },
       [](Ctx& c) {
         EXPECT_FALSE(file_exists(c.fx.appdata() + "/misc/ad/txt/txt.ini"));
         ASSERT_TRUE(kv_test::pump_until([&] { return c.chat_form.has(KVM_ADS_FAILED); }));
       }},
      {"2123 update downloaded: the user is told where it is, the program runs on", KVM_UPDATE_DOWNLOADED, nullptr,
       [](Ctx& c) {
         ASSERT_EQ(c.fx.dialogs.boxes.size(), 1u);
         const QString path = QString::fromStdString(Tfrm_korvu_mainform::update_file_path());
         EXPECT_TRUE(c.fx.dialogs.boxes[0].text.contains(path)) << c.fx.dialogs.boxes[0].text.toStdString();
         ASSERT_EQ(c.fx.shell.started.size(), 1u);
         // The shell is asked to open the folder that holds the update, not the update itself.
         EXPECT_EQ(c.fx.shell.started[0].second, QStringList{QString::fromStdString(dir_name(path.toStdString()))});
         EXPECT_FALSE(ui_quitting());
         EXPECT_NE(g_run_base, nullptr);
       }},
      {"2123 update failed: the main window comes back, nothing is opened", KVM_UPDATE_DOWNLOADED,
       [](Ctx& c) {
         // The window is hidden beforehand, as it is while an update downloads, so that its return
         // can be seen.
         c.w->hide();
         c.wp = kUpdateFailed;
       },
       [](Ctx& c) {
         EXPECT_TRUE(c.w->isVisible());
         EXPECT_TRUE(c.fx.dialogs.boxes.empty());
         EXPECT_TRUE(c.fx.shell.started.empty());
       }},
      // ---- other programs ----
      {"7824 naming a window that is no reply handle: no answer", local_channel_message(KVM_SIGNED_IN_QUERY),
       [](Ctx& c) {
         // The contact view is the phase in which this query is answered, so only the kind of
         // handle can be the reason for the silence.
         g_run_base->main_phase = 5;
         c.wp = c.recorder.Handle();
       },
       [](Ctx& c) { EXPECT_FALSE(c.recorder.has(KVM_SIGNED_IN_ANSWER)); }},
      {"7824 before sign-in: no answer", local_channel_message(KVM_SIGNED_IN_QUERY),
       [](Ctx& c) { c.wp = c.recorder.Handle(); }, [](Ctx& c) { EXPECT_FALSE(c.recorder.has(KVM_SIGNED_IN_ANSWER)); }},
      // ---- system and shell messages ----
      {"tray: a left click outside the contact view only shows the window", WM_TRAYICON,
       [](Ctx& c) {
         c.w->Hide();
         c.w->pending_sender = 7;
         c.w->pending_opened = true;  // an ask would open the conversation in place of the window
         c.lp = WM_LBUTTONDOWN;
       },
       [](Ctx& c) {
         EXPECT_TRUE(c.w->isVisible());
         EXPECT_TRUE(c.w->pending_asks.empty()) << "no conversation is asked for before sign-in";
       }},
      {"tray: a left click in the contact view asks for the flashing conversation first", WM_TRAYICON,
       [](Ctx& c) {
         g_run_base->main_phase = 5;
         c.w->Hide();
         c.w->pending_sender = 7;
         c.lp = WM_LBUTTONDOWN;
       },
       [](Ctx& c) {
         // The ask names the sender and a second number, 0, the same pair that keys chats.
         // pending_opened was left false, so the ask reports that nothing opened and the window
         // shows itself.
         EXPECT_EQ(c.w->pending_asks, (std::vector<std::pair<uint32_t, uint16_t>>{{7, 0}}));
         EXPECT_TRUE(c.w->isVisible()) << "nothing was opened, so the window shows";
       }},
      {"tray: a left click in the contact view that opens the conversation leaves the window hidden", WM_TRAYICON,
       [](Ctx& c) {
         g_run_base->main_phase = 5;
         c.w->Hide();
         c.w->pending_sender = 7;
         // This makes the test window report the conversation as opened, the one difference from
         // the row above.
         c.w->pending_opened = true;
         c.lp = WM_LBUTTONDOWN;
       },
       [](Ctx& c) {
         EXPECT_EQ(c.w->pending_asks.size(), 1u);
         EXPECT_FALSE(c.w->isVisible());
       }},
      {"tray: a right click pops up the tray menu", WM_TRAYICON, [](Ctx& c) { c.lp = WM_RBUTTONDOWN; },
       [](Ctx& c) { EXPECT_EQ(c.w->ppm_tray->popup_count(), 1); }},
  };
  return table;
}

TEST(MainWindowHub, RowsActOnTheirFakesAndFreeTheirRecords) {
  for (const Row& row : rows()) {
    SCOPED_TRACE(row.what);
    // The fixture is made and destroyed inside the loop, because rows change globals such as the
    // phase, the directory and the user id.
    MainWindowFixture fx;
    TestMainWindow* w = fx.create();
    RecorderWindow recorder;
    // The copy a failed upload's caller gets (KVM_CHAT_UPLOAD_FAILED) is the message's payload, freed with it.
    RecorderForm chat_form, history_form;
    g_vclcommon->register_form(kFormKindChat, &chat_form, false);
    g_vclcommon->register_form(kFormKindHistory, &history_form, false);
    Ctx c{fx, w, recorder, chat_form, history_form};
    // Creating the window may already have queued calls or shown boxes. Both lists are emptied so
    // that checks such as "exactly one box" count only what the row caused.
    w->clear_pending_calls();
    fx.dialogs.boxes.clear();
    if (row.setup) row.setup(c);
    if (!c.payload.empty()) {
      // A record travels only with a post; the posted events are delivered here, in order.
      ASSERT_TRUE(PostMessage(w->Handle(), row.msg, c.wp, c.lp, std::move(c.payload)));
      // Only the posted window messages are delivered here, whoever their receiver is. Timers and
      // other events wait until the check or the call after it runs the event loop.
      QCoreApplication::sendPostedEvents(nullptr, message_event_type());
    } else {
      // The handler has finished when this call returns, so the check can read the window's state
      // directly.
      SendMessage(w->Handle(), row.msg, c.wp, c.lp);
    }
    row.check(c);
    // Whatever is still queued is delivered while the recorder and the two forms exist.
    QCoreApplication::processEvents();
    // The two forms are local to this pass of the loop, so the registry must let go of them before
    // they are destroyed. A null registry means the client has already been torn down.
    if (g_vclcommon != nullptr) {
      g_vclcommon->unregister_form(kFormKindChat, &chat_form);
      g_vclcommon->unregister_form(kFormKindHistory, &history_form);
    }
    fx.destroy();
  }
}

// While a modal dialog runs its loop (a file dialog, a question), the program's other windows take
// no click, the tray's menu and the main window among them: each click on the tray icon brings
// that dialog to the front instead of opening what nobody could use.
TEST(MainWindowHub, TrayClicksWhileAModalDialogIsOpenBringTheDialogToTheFront) {
  const struct {
    const char* what;
    uint32_t mouse;
  } rows[] = {
      {"a left click", WM_LBUTTONDOWN},
      {"a right click", WM_RBUTTONDOWN},
      {"a double click", WM_LBUTTONDBLCLK},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.what);
    MainWindowFixture fx;
    TestMainWindow* w = fx.create();
    g_run_base->main_phase = 5;
    w->Hide();
    QDialog dialog;
    dialog.setWindowModality(Qt::ApplicationModal);
    // Starting minimized makes the result visible: a dialog brought to the front has to be
    // restored, which the wait after the click looks for.
    dialog.showMinimized();
    // The click must come only once Qt counts the dialog as the active modal window; sent earlier,
    // it would be handled as an ordinary one.
    ASSERT_TRUE(kv_test::pump_until([&] { return QApplication::activeModalWidget() == &dialog; }));
    const int popups = w->ppm_tray->popup_count();
    SendMessage(w->Handle(), WM_TRAYICON, 1000, static_cast<LPARAM>(r.mouse));
    EXPECT_TRUE(kv_test::pump_until([&] { return dialog.isVisible() && !dialog.isMinimized(); }));
    EXPECT_EQ(w->ppm_tray->popup_count(), popups) << "no menu where no click reaches it";
    EXPECT_FALSE(w->isVisible()) << "the blocked main window stays where it was";
    // In this phase a left click would otherwise ask for a pending conversation, so the empty list
    // shows that the dialog stopped the click before that step.
    EXPECT_TRUE(w->pending_asks.empty());
    dialog.reject();
    // Once the dialog is gone the tray acts as before.
    SendMessage(w->Handle(), WM_TRAYICON, 1000, static_cast<LPARAM>(WM_RBUTTONDOWN));
    // Exactly one more than the count taken at the start: the click during the dialog added no
    // menu, and this one did.
    EXPECT_EQ(w->ppm_tray->popup_count(), popups + 1);
    fx.destroy();
  }
}

// An announced update: at the 20th tick of the update timer the main window hides and the update
// window downloads into the user's folder. With no web service the download fails: the update
// window says so and the main window comes back.
TEST(MainWindowHub, TheUpdateTimerHandsOverToTheUpdateWindowAndAFailureBringsTheWindowBack) {
  MainWindowFixture fx;
  TestMainWindow* w = fx.create();
  auto update_window = [] {
    for (QWidget* top : QApplication::topLevelWidgets()) {
      if (auto* f = dynamic_cast<Tfrm_simpledownloadform*>(top)) return f;
    }
    // The cast gives both return statements the same type, which the lambda's deduced return type
    // requires.
    return static_cast<Tfrm_simpledownloadform*>(nullptr);
  };
  // Firing by hand replaces the wait: ticks 1 to 19 happen here, and the single call further down
  // is the 20th.
  for (int tick = 1; tick < 20; ++tick) w->tmr_updatetimer->fire();
  EXPECT_TRUE(w->isVisible());
  EXPECT_EQ(update_window(), nullptr) << "nothing before the 20th tick";
  w->tmr_updatetimer->fire();
  // The timer has to stop at the hand-over, or later ticks could start it a second time.
  EXPECT_FALSE(w->tmr_updatetimer->Enabled);
  Tfrm_simpledownloadform* f = update_window();
  ASSERT_NE(f, nullptr);
  EXPECT_EQ(f->target_path, utf8_to_utf16(Tfrm_korvu_mainform::update_file_path()));
  // Both conditions are awaited, since the update window ends its download and the main window
  // comes back in separate steps.
  ASSERT_TRUE(kv_test::pump_until([&] { return f->finished && w->isVisible(); }));
  EXPECT_TRUE(f->lbl_result->isVisible());
  EXPECT_EQ(g_http_download_queue->count(), 0u);
  // The failure is told by the label in the update window alone; a message box would repeat it.
  EXPECT_TRUE(fx.dialogs.boxes.empty());
  delete f;
  fx.destroy();
}

// The window keeps the minimum size of its view: 225 x 555 before sign-in, 214 x 300 after.
TEST(MainWindowHub, MinimumSizeFollowsThePhase) {
  MainWindowFixture fx;
  TestMainWindow* w = fx.create();
  for (uint32_t phase : {1u, 3u, 5u}) {
    SCOPED_TRACE(phase);
    // The limit follows the phase number itself, so no view needs to be shown: phases 1 and 3
    // expect 225 x 555, and phase 5 expects 214 x 300.
    g_run_base->main_phase = phase;
    // The structure starts zeroed, so the sizes compared below can only have been written by the
    // handler.
    MINMAXINFO mmi{};
    WM_GETMINMAXINFO.perform(w, TNoArg{}, &mmi);
    EXPECT_EQ(mmi.ptMinTrackSize.x, phase == 5 ? 214 : 225);
    EXPECT_EQ(mmi.ptMinTrackSize.y, phase == 5 ? 300 : 555);
  }
}

// The desktop's notification area started again: the window hears "TaskbarCreated" and adds its
// icon anew.
TEST(MainWindowHub, TheTrayIconComesBackWhenTheTrayRestarts) {
  MainWindowFixture fx;
  fx.create();
  ASSERT_TRUE(fx.tray.shown);
  const size_t calls = fx.tray.calls.size();
  ASSERT_TRUE(fx.tray.restart());
  ASSERT_TRUE(kv_test::pump_until([&] { return fx.tray.shown; }));
  // The first start may have ended with an add as well, so the list must have grown before its
  // last entry says anything about the restart.
  ASSERT_GT(fx.tray.calls.size(), calls);
  EXPECT_EQ(fx.tray.calls.back().op, NIM_ADD);
}

// 7824 from another program in the contact view is answered through the channel with 92847 and
// the window's handle.
TEST(MainWindowHub, SignedInQueryIsAnsweredThroughTheChannel) {
  const kvtest::TempDir runtime("kvhubchan");
  ASSERT_TRUE(runtime.ok());
  // Set before the fixture and the server are created, so that both see the test's own runtime
  // folder and not the one of the desktop session.
  qputenv("XDG_RUNTIME_DIR", runtime.path().c_str());
  MainWindowFixture fx;
  TestMainWindow* w = fx.create();
  g_run_base->main_phase = 5;
  LocalChannelServer server;
  ASSERT_TRUE(server.start("hubtest", w->Handle(), {KVM_SIGNED_IN_QUERY}));
  // Declared before the future below. The destructor of a std::async future waits for its thread,
  // so the reply is still alive whenever that thread writes to it, even if an ASSERT leaves the
  // test early.
  LocalFrame reply;
  // The call blocks until the answer comes, while the answer needs this thread's event loop. Made
  // here directly, it would hold up the very window it waits for, so it runs on a thread of its
  // own.
  auto asked = std::async(std::launch::async, [&] {
    // kLocalReplyHandle asks for the answer to come back over the channel. An ordinary window
    // handle in its place gets none, as the 7824 row above shows.
    return send_local_message("hubtest", LocalFrame{KVM_SIGNED_IN_QUERY, kLocalReplyHandle, 0}, true, 10000, &reply);
  });
  // A wait of zero seconds only asks whether the future is ready, so the event loop keeps turning
  // between the questions.
  ASSERT_TRUE(kv_test::pump_until([&] { return asked.wait_for(std::chrono::seconds(0)) == std::future_status::ready; }));
  ASSERT_TRUE(asked.get());
  EXPECT_EQ(reply.msg, static_cast<UINT>(KVM_SIGNED_IN_ANSWER));
  EXPECT_EQ(reply.wparam, static_cast<int64_t>(w->Handle()));
  server.stop();
}

// 9912 from another program quits the client as its exit command does.
TEST(MainWindowHub, QuitMessageRunsTheExitCommand) {
  MainWindowFixture fx;
  TestMainWindow* w = fx.create();
  PostMessage(w->Handle(), local_channel_message(KVM_QUIT), 0, 0);
  // The quit is complete when the client's global state is gone. The window object itself is still
  // there, hidden, and can be read below.
  ASSERT_TRUE(kv_test::pump_until([&] { return g_run_base == nullptr; }));
  EXPECT_EQ(w->quit_requested, 1);
  EXPECT_FALSE(w->isVisible());
  // The flag belongs to the whole process, so it is reset here; tests that follow would otherwise
  // run as if the client were quitting.
  set_ui_quitting(false);
}

}  // namespace
}  // namespace kv
