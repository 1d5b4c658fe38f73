// The message dispatcher with real chat windows (offscreen): one window per user and club and at
// most one multi-party window, the club pop-up modes, the unread counters, the automatic reply,
// the pop-up text, and unread rows of a sender the user list lacks.
#include <gtest/gtest.h>

#include <QApplication>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "client/conversation/chat/message_dispatcher.h"
#include "client/conversation/chat/shots/chat_world.h"
#include "client/foundation/autoreply.h"
#include "client/platform/services.h"
#include "client/platform/tests/test_app.h"
#include "platform/paths.h"
#include "testkit/temp_dir.h"

namespace kv {
namespace {

class RecordingHost : public IDispatcherHost {
 public:
  HWND main_handle() override { return 0; }
  QWidget* main_form() override { return nullptr; }
  void blink_tray(uint32_t sender, int32_t type) override { blinks.push_back({sender, type}); }
  QWidget* foreground_window() override { return nullptr; }
  void show_popup(uint32_t uid, uint32_t kind, const QString& text, uint32_t cid) override { popups.push_back(text); }
  void play_wave(const std::u16string&) override { ++sounds; }
  void open_join_dialog(const tag_db_message&) override { ++joins; }
  void open_history(const tag_db_message*, int view) override { history.push_back(view); }

  std::vector<std::pair<uint32_t, int32_t>> blinks;
  std::vector<QString> popups;
  std::vector<int> history;
  int sounds = 0, joins = 0;
};

class Dispatcher : public ::testing::Test {
 protected:
  void SetUp() override {
    kv_test::core_app();
    set_services_for_test(SystemServices{&screen_, nullptr, &clipboard_, &dialogs_, &shell_});
    world_ = std::make_unique<ChatWorld>(build_program_folder(), dir_.file("appdata"));
    d_ = std::make_unique<Tfun_message_dispatcher>(&host_);
    d_->send_record = [this](const tag_db_message& r) {
      sent_.push_back(r);
      return true;
    };
    d_->now_text = [] { return std::string("2026-12-14 10:00:00"); };
  }
  void TearDown() override {
    d_.reset();
    world_.reset();
    restore_real_services();
  }
  static tag_db_message record(uint32_t sender, uint32_t recv, int32_t type, const char* text) {
    tag_db_message r;
    std::memset(&r, 0, sizeof r);
    r.sendid = sender;
    r.recvid = recv;
    r.sendcid = type == kMsgClub ? recv : 0;
    r.type = type;
    std::strncpy(r.time, "2026-12-14 09:00:00", sizeof r.time - 1);
    std::strncpy(r.message, text, sizeof r.message - 1);
    return r;
  }
  // A stored unread row; its id.
  uint32_t store_row(uint32_t sender, uint32_t recv, int32_t type, const char* text) {
    tag_db_message r = record(sender, recv, type, text);
    world_->store.insert(&r, kPartMessages);
    return r.id;
  }
  int unread_rows() {
    Tdb_message_list rows;
    return world_->store.select_messages_by_showed(rows, -1, false);
  }

  kvtest::TempDir dir_;
  FakeScreen screen_;
  FakeClipboard clipboard_;
  FakeDialogs dialogs_;
  FakeShell shell_;
  std::unique_ptr<ChatWorld> world_;
  RecordingHost host_;
  std::unique_ptr<Tfun_message_dispatcher> d_;
  std::vector<tag_db_message> sent_;
};

TEST_F(Dispatcher, OpeningTwiceBringsTheSameWindow) {
  struct Row {
    const char* what;
    uint32_t id;
    int32_t kind;
  } rows[] = {
      {"a user", 2, 0}, {"a user by an automatic reply", 2, 3}, {"a club", 50, 1}, {"the multi-party window", 0, 2}};
  for (const Row& r : rows) {
    SCOPED_TRACE(r.what);
    Tfrm_messageform* first = d_->open_chat_window(r.id, r.kind, true);
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(d_->open_chat_window(r.id, r.kind, true), first);
    EXPECT_EQ(d_->find_chat_window(r.id, r.kind), first);
  }
  EXPECT_EQ(open_chat_windows().size(), 3u) << "user, club and one multi-party window";
  EXPECT_EQ(d_->open_chat_window(99, 0, true), nullptr) << "unknown user";
  EXPECT_EQ(d_->open_chat_window(99, 1, true), nullptr) << "unknown club";
}

TEST_F(Dispatcher, ClubPopupModes) {
  struct Row {
    uint32_t mode;
    bool auto_open;
    bool opens;
  } rows[] = {{0, false, false}, {0, true, true}, {1, false, false}, {1, true, false},
              {2, false, true},  {2, true, true}, {3, false, false}, {3, true, false}};
  for (const Row& r : rows) {
    SCOPED_TRACE(std::to_string(r.mode) + (r.auto_open ? " auto" : ""));
    world_->dir.clubs.find_club(50)->msgmode = r.mode;
    d_->auto_open = r.auto_open;
    tag_db_message m = record(2, 50, kMsgClub, "hello");
    d_->deliver(m, false, false);
    Tfrm_messageform* w = d_->find_chat_window(50, 1);
    EXPECT_EQ(w != nullptr, r.opens);
    if (w != nullptr) {
      EXPECT_EQ(w->received_records().size(), 1u) << "the message went into the window";
      delete w;
    }
  }
}

TEST_F(Dispatcher, UnreadCountersNeverGoBelowZero) {
  tag_db_message m = record(2, ChatWorld::kMe, kMsgPersonal, "hi");
  d_->count_unread(m, false, false);
  EXPECT_EQ(world_->dir.users.find_user(2)->unread, 0u);
  d_->count_unread(m, true, false);
  d_->count_unread(m, true, false);
  d_->count_unread(m, false, false);
  EXPECT_EQ(world_->dir.users.find_user(2)->unread, 1u);
  tag_db_message c = record(2, 50, kMsgClub, "hi");
  d_->count_unread(c, false, false);
  EXPECT_EQ(world_->dir.clubs.find_club(50)->unread, 0u);
  tag_db_message unknown = record(99, ChatWorld::kMe, kMsgPersonal, "hi");
  d_->count_unread(unknown, true, false);  // nothing to count, nothing breaks
}

TEST_F(Dispatcher, AutomaticReplyOnlyForOneToOneWhileAway) {
  const std::string folder = g_run_base->get_user_dir(true) + "autoreply/";
  make_dirs(folder);
  ASSERT_TRUE(write_file_atomic(folder + "reply01.txt", "Out for lunch"));
  Tfun_autoreply replies(g_run_base->get_user_dir(false));
  g_autoreply = &replies;
  struct Row {
    const char* what;
    uint32_t status;
    uint32_t chosen;
    int32_t type;
    bool suppressed;
    bool replies;
  } rows[] = {
      {"away with a reply", 1, 0, kMsgPersonal, false, true},
      {"online", 0, 0, kMsgPersonal, false, false},
      {"busy", 2, 0, kMsgPersonal, false, false},
      {"away without a reply chosen", 1, 3, kMsgPersonal, false, false},
      {"a club message", 1, 0, kMsgClub, false, false},
      {"a multi-party message", 1, 0, kMsgMultiParty, false, false},
      {"suppressed", 1, 0, kMsgPersonal, true, false},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.what);
    sent_.clear();
    g_run_base->my_status = r.status;
    replies.selected_reply = r.chosen;
    tag_db_message m = record(2, r.type == kMsgClub ? 50 : ChatWorld::kMe, r.type, "are you there?");
    d_->deliver(m, false, r.suppressed);
    ASSERT_EQ(sent_.size(), r.replies ? 1u : 0u);
    if (r.replies) {
      EXPECT_EQ(sent_[0].type, kMsgAutoReply);
      EXPECT_EQ(sent_[0].recvid, 2u);
      EXPECT_EQ(sent_[0].sendid, ChatWorld::kMe);
      EXPECT_EQ(sent_[0].showed, 1);
      EXPECT_STREQ(sent_[0].time, "2026-12-14 10:00:00");
      EXPECT_NE(std::string(sent_[0].message).find("Out for lunch"), std::string::npos);
    }
  }
  g_autoreply = nullptr;
}

TEST_F(Dispatcher, PopupTextAfterTheFontPrefixCutTo30) {
  struct Row {
    const char* text;
    QString popup;
  } rows[] = {
      {"Arial^-12^0^0^0^0^0^0^|Hello", QStringLiteral("Hello")},
      {"no prefix at all", QStringLiteral("no prefix at all")},
      {"0123456789012345678901234567890123456789", QStringLiteral("012345678901234567890123456789")},
      {"F^|a^|b", QStringLiteral("a^|b")},
  };
  d_->message_popups = true;
  for (const Row& r : rows) {
    SCOPED_TRACE(r.text);
    host_.popups.clear();
    tag_db_message m = record(3, ChatWorld::kMe, kMsgPersonal, r.text);
    d_->notify_unread(m, false);
    ASSERT_EQ(host_.popups.size(), 1u);
    EXPECT_EQ(host_.popups[0], r.popup);
  }
  d_->message_popups = false;
  host_.popups.clear();
  tag_db_message m = record(3, ChatWorld::kMe, kMsgPersonal, "x");
  d_->notify_unread(m, false);
  EXPECT_TRUE(host_.popups.empty()) << "message pop-ups off";
}

TEST_F(Dispatcher, UnknownSenderRowsAreKeptAndTheNextIsShown) {
  const uint32_t ghost = store_row(77, ChatWorld::kMe, kMsgPersonal, "from the system");
  const uint32_t ann = store_row(2, ChatWorld::kMe, kMsgPersonal, "hello from Ann");
  ASSERT_NE(ghost, 0u);
  d_->show_next_unread(0, 0, true);
  Tfrm_messageform* w = d_->find_chat_window(2, 0);
  ASSERT_NE(w, nullptr) << "Ann's window opened past the unknown sender's row";
  ASSERT_EQ(w->received_records().size(), 1u);
  EXPECT_EQ(w->received_records()[0], ann);
  Tdb_message_list left;
  ASSERT_EQ(world_->store.select_messages_by_showed(left, -1, false), 1) << "the unknown sender's row stays unread";
  EXPECT_EQ(left[0]->id, ghost);
}

TEST_F(Dispatcher, ADeliveredMessageGoesIntoTheOpenWindowAndFollowsWithTheNextUnread) {
  store_row(2, ChatWorld::kMe, kMsgPersonal, "older");
  Tfrm_messageform* w = d_->open_chat_window(2, 0, false);
  tag_db_message m = record(2, ChatWorld::kMe, kMsgPersonal, "newer");
  world_->store.insert(&m, kPartMessages);
  d_->deliver(m, false, false);
  EXPECT_EQ(w->received_records().size(), 2u);
  EXPECT_EQ(unread_rows(), 0);
  EXPECT_TRUE(host_.popups.empty());
}

TEST_F(Dispatcher, WithoutAWindowTheMessageWaitsUnread) {
  d_->message_popups = true;
  d_->sound_on = false;
  tag_db_message m = record(3, ChatWorld::kMe, kMsgPersonal, "ping");
  world_->store.insert(&m, kPartMessages);
  d_->deliver(m, false, false);
  EXPECT_EQ(world_->dir.users.find_user(3)->unread, 1u);
  ASSERT_FALSE(host_.blinks.empty());
  EXPECT_EQ(host_.blinks.back().first, 3u);
  EXPECT_EQ(host_.popups.size(), 1u);
  EXPECT_TRUE(open_chat_windows().empty());
  // The tray click opens it and pours it in.
  d_->open_unread(3, 0);
  Tfrm_messageform* w = d_->find_chat_window(3, 0);
  ASSERT_NE(w, nullptr);
  EXPECT_EQ(w->received_records().size(), 1u);
  EXPECT_EQ(world_->dir.users.find_user(3)->unread, 0u);
}

// A join request has no chat window: it waits with the tray blinking for its sender and kind, and
// opening it hands the record to the join dialog once, marked shown.
TEST_F(Dispatcher, AJoinRequestBlinksTheTrayAndOpensTheJoinDialog) {
  tag_db_message m = record(3, ChatWorld::kMe, kMsgJoinRequest, "Let me in");
  std::strncpy(m.customobj, "70", sizeof m.customobj - 1);
  world_->store.insert(&m, kPartMessages);
  d_->deliver(m, false, false);
  ASSERT_FALSE(host_.blinks.empty());
  EXPECT_EQ(host_.blinks.back(), (std::pair<uint32_t, int32_t>{3u, kMsgJoinRequest}));
  EXPECT_EQ(host_.joins, 0);
  d_->open_unread(3, kMsgJoinRequest);
  EXPECT_EQ(host_.joins, 1);
  EXPECT_EQ(unread_rows(), 0);
  EXPECT_TRUE(open_chat_windows().empty());
}

}  // namespace
}  // namespace kv
