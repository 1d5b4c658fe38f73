// The message dispatcher with real chat windows (offscreen): one window per user and club and at
// most one multi-party window, the club pop-up modes, the unread counters, the automatic reply,
// the pop-up text, and unread rows of a sender the user list lacks.
#include <gtest/gtest.h>

#include <QApplication>

#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <tuple>
#include <vector>

#include "client/conversation/chat/message_dispatcher.h"
#include "client/conversation/chat/shots/chat_world.h"
#include "client/conversation/chat/tests/chat_window_fixture.h"
#include "client/foundation/autoreply.h"
#include "client/foundation/optiondata.h"
#include "client/platform/services.h"
#include "client/platform/tests/test_app.h"
#include "platform/paths.h"
#include "testkit/temp_dir.h"

namespace kv {
namespace {

// A recorder in place of the program's main window and tray. The dispatcher is handed its address
// and every call it makes through it, apart from the three window getters, leaves a value the
// tests read back. Those getters return nothing, so no chat window counts as the one in front; the
// sound tests rely on that.
class RecordingHost : public IDispatcherHost {
 public:
  HWND main_handle() override { return 0; }
  QWidget* main_form() override { return nullptr; }
  // The calls are kept in order, so back() is what the tray shows at the end. A pair of zeros is
  // how the dispatcher asks for the blinking to stop.
  void blink_tray(uint32_t sender, int32_t type) override { blinks.push_back({sender, type}); }
  QWidget* foreground_window() override { return nullptr; }
  // Only the text is kept. A test that has to check the uid, the kind or the cid of a pop-up needs
  // another field here first.
  void show_popup(uint32_t uid, uint32_t kind, const QString& text, uint32_t cid) override { popups.push_back(text); }
  void play_wave(const std::u16string& path) override {
    ++sounds;
    waves.push_back(path);
  }
  void open_join_dialog(const tag_db_message&) override { ++joins; }
  void open_history(const tag_db_message*, int view) override { history.push_back(view); }

  std::vector<std::pair<uint32_t, int32_t>> blinks;
  std::vector<QString> popups;
  std::vector<int> history;
  std::vector<std::u16string> waves;
  int sounds = 0, joins = 0;
};

class Dispatcher : public ChatFixture {
 protected:
  void SetUp() override {
    ChatFixture::SetUp();
    // The dispatcher works with the address of host_, which is declared before d_ and therefore
    // outlives it even without the reset in TearDown.
    d_ = std::make_unique<Tfun_message_dispatcher>(&host_);
    // Returning true tells the dispatcher that the record went out. The record is copied, so the
    // tests can look at it after deliver has returned.
    d_->send_record = [this](const tag_db_message& r) {
      sent_.push_back(r);
      return true;
    };
    // A fixed clock lets the reply's time be compared exactly. It is an hour later than the time
    // record() writes, so a reply that merely copied the incoming time would be noticed.
    d_->now_text = [] { return std::string("2026-12-14 10:00:00"); };
  }
  void TearDown() override {
    // The reverse of SetUp: the dispatcher goes first, while the world and services of the base
    // fixture are still in place.
    d_.reset();
    ChatFixture::TearDown();
  }
  static tag_db_message record(uint32_t sender, uint32_t recv, int32_t type, const char* text) {
    tag_db_message r;
    // The zeroed record also terminates the texts: strncpy below copies at most one byte less than
    // each array holds, so the last byte stays zero however long the text is.
    std::memset(&r, 0, sizeof r);
    r.sendid = sender;
    r.recvid = recv;
    // A club message names its club twice, in recvid and in sendcid. For the club 50 both are 50;
    // for the other kinds sendcid is 0.
    r.sendcid = type == kMsgClub ? recv : 0;
    r.type = type;
    std::strncpy(r.time, "2026-12-14 09:00:00", sizeof r.time - 1);
    std::strncpy(r.message, text, sizeof r.message - 1);
    return r;
  }
  // A stored unread row; its id.
  uint32_t store_row(uint32_t sender, uint32_t recv, int32_t type, const char* text) {
    tag_db_message r = record(sender, recv, type, text);
    // The insert writes the new row's id into r, which is how the caller gets an id to compare
    // with a window's received_records().
    world_->store.insert(&r, kPartMessages);
    return r.id;
  }
  int unread_rows() {
    Tdb_message_list rows;
    // Only the count is returned; the list is filled because the call needs one. The rows
    // themselves stay as they were, so this may be called between two steps of a test.
    return world_->store.select_messages_by_showed(rows, -1, false);
  }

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
  // The second row asks for user 2 again with kind 3 and has to end in the window the first row
  // made. Four rows therefore leave three windows, and the count after the loop is what shows the
  // sharing.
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
  // Mode 0 follows auto_open, mode 2 opens a window whatever auto_open says, and modes 1 and 3
  // open none. Both values of auto_open are tried for each mode, since only mode 0 may depend on
  // it.
  for (const Row& r : rows) {
    SCOPED_TRACE(std::to_string(r.mode) + (r.auto_open ? " auto" : ""));
    world_->dir.clubs.find_club(50)->msgmode = r.mode;
    d_->auto_open = r.auto_open;
    tag_db_message m = record(2, 50, kMsgClub, "hello");
    d_->deliver(m, false, false);
    // Looking a window up does not create one, so a null result here means that deliver itself
    // opened nothing.
    Tfrm_messageform* w = d_->find_chat_window(50, 1);
    EXPECT_EQ(w != nullptr, r.opens);
    if (w != nullptr) {
      EXPECT_EQ(w->received_records().size(), 1u) << "the message went into the window";
      // The next row must start without a window. If the one opened by mode 0 with auto_open
      // stayed, the row for mode 1 would find it and seem to have opened it.
      delete w;
    }
  }
}

TEST_F(Dispatcher, UnreadCountersNeverGoBelowZero) {
  tag_db_message m = record(2, ChatWorld::kMe, kMsgPersonal, "hi");
  // With the second argument false the message is taken off the count. The counter is unsigned and
  // stands at 0 here, so a plain decrement would wrap to 4294967295 instead of staying at 0.
  d_->count_unread(m, false, false);
  EXPECT_EQ(world_->dir.users.find_user(2)->unread, 0u);
  d_->count_unread(m, true, false);
  d_->count_unread(m, true, false);
  d_->count_unread(m, false, false);
  // Two counted and one taken off leave 1, so the floor at zero does not swallow ordinary
  // decrements.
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
    // Emptied for each row, so the size below counts this delivery's replies and not those of an
    // earlier row.
    sent_.clear();
    g_run_base->my_status = r.status;
    // The choice counts from zero: 0 picks reply01.txt, the only text in the folder. 3 has no text
    // behind it, so nothing is sent although the status is away.
    replies.selected_reply = r.chosen;
    tag_db_message m = record(2, r.type == kMsgClub ? 50 : ChatWorld::kMe, r.type, "are you there?");
    d_->deliver(m, false, r.suppressed);
    // An ASSERT, because sent_[0] is read right below and would be out of range if no reply had
    // been sent.
    ASSERT_EQ(sent_.size(), r.replies ? 1u : 0u);
    if (r.replies) {
      EXPECT_EQ(sent_[0].type, kMsgAutoReply);
      EXPECT_EQ(sent_[0].recvid, 2u);
      EXPECT_EQ(sent_[0].sendid, ChatWorld::kMe);
      EXPECT_EQ(sent_[0].showed, 1);
      EXPECT_STREQ(sent_[0].time, "2026-12-14 10:00:00");
      // Only a part of the message is compared, so the reply may carry other text around the
      // chosen one.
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
  // The text is cut after the first "^|" only, so "F^|a^|b" gives "a^|b". Without that mark the
  // whole text counts, and the 40 digits come out as their first 30.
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
  // The same call as in the loop with the switch off, so the missing pop-up is due to the switch
  // alone.
  d_->notify_unread(m, false);
  EXPECT_TRUE(host_.popups.empty()) << "message pop-ups off";
}

TEST_F(Dispatcher, UnknownSenderRowsAreKeptAndTheNextIsShown) {
  // Stored before Ann's row and from a uid the user list lacks. The dispatcher has to step over
  // it: stopping there would hold back everything behind it.
  const uint32_t ghost = store_row(77, ChatWorld::kMe, kMsgPersonal, "from the system");
  const uint32_t ann = store_row(2, ChatWorld::kMe, kMsgPersonal, "hello from Ann");
  ASSERT_NE(ghost, 0u);
  d_->show_next_unread(0, 0, true);
  Tfrm_messageform* w = d_->find_chat_window(2, 0);
  ASSERT_NE(w, nullptr) << "Ann's window opened past the unknown sender's row";
  ASSERT_EQ(w->received_records().size(), 1u);
  EXPECT_EQ(w->received_records()[0], ann);
  Tdb_message_list left;
  // The ASSERT guards left[0] below. The id then shows that the one remaining row is the unknown
  // sender's, and that Ann's was marked shown.
  ASSERT_EQ(world_->store.select_messages_by_showed(left, -1, false), 1) << "the unknown sender's row stays unread";
  EXPECT_EQ(left[0]->id, ghost);
}

TEST_F(Dispatcher, ADeliveredMessageGoesIntoTheOpenWindowAndFollowsWithTheNextUnread) {
  store_row(2, ChatWorld::kMe, kMsgPersonal, "older");
  Tfrm_messageform* w = d_->open_chat_window(2, 0, false);
  tag_db_message m = record(2, ChatWorld::kMe, kMsgPersonal, "newer");
  // The row has to be stored before the delivery, because the insert gives m its id and the
  // dispatcher marks the stored row as shown. Otherwise the unread count below could not tell
  // anything.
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
  // The counter, the tray and the pop-up are three separate signs of one waiting message, and each
  // is checked before the window opens. The counter has to be back at 0 afterwards.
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

// The tray blinks while a message waits unshown, whichever way its window opens: opening one
// party's conversation (a double click on the contact row, the club tree) leaves it blinking for
// the next party still waiting, and the last one read stops it.
TEST_F(Dispatcher, TheTrayStopsBlinkingOnceEveryWaitingMessageIsShown) {
  for (const auto& [sender, type, text] :
       {std::tuple{2u, kMsgPersonal, "from Ann"}, std::tuple{3u, kMsgPersonal, "from Bob"},
        std::tuple{4u, kMsgClub, "in Layout"}}) {
    // The club message has club 50 as its recipient and user 4 as its sender, so opening it goes
    // by the club and not by the sender.
    tag_db_message m = record(sender, type == kMsgClub ? 50 : ChatWorld::kMe, type, text);
    world_->store.insert(&m, kPartMessages);
    d_->deliver(m, false, false);
  }
  ASSERT_EQ(unread_rows(), 3);
  using Blink = std::pair<uint32_t, int32_t>;
  struct Row {
    const char* what;
    std::function<Tfrm_messageform*()> open;
    Blink blink;
    int left;
  };
  // The rows build on each other and must stay in this order: three messages wait at first, then
  // two, one and none. After Ann's are read both Bob and the club wait, and the tray names Bob.
  const Row rows[] = {
      {"Ann's conversation: Bob still waits", [&] { return d_->open_user_unread(2, kMsgPersonal); },
       Blink{3u, kMsgPersonal}, 2},
      {"the club's: Bob still waits", [&] { return d_->open_club_unread(50, kMsgClub); }, Blink{3u, kMsgPersonal}, 1},
      {"Bob's: nothing waits, the blinking stops", [&] { return d_->open_user_unread(3, kMsgPersonal); }, Blink{0u, 0},
       0},
      {"Ann's again, nothing waiting: it stays off", [&] { return d_->open_user_unread(2, kMsgPersonal); },
       Blink{0u, 0}, 0},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    // With the record emptied first, the check for an entry below shows that each opening reports
    // the tray's state anew, even the last one, where nothing was waiting any more.
    host_.blinks.clear();
    ASSERT_NE(row.open(), nullptr);
    ASSERT_FALSE(host_.blinks.empty());
    EXPECT_EQ(host_.blinks.back(), row.blink);
    EXPECT_EQ(unread_rows(), row.left);
  }
}

// A join request has no chat window: it waits with the tray blinking for its sender and kind, and
// opening it hands the record to the join dialog once, marked shown.
TEST_F(Dispatcher, AJoinRequestBlinksTheTrayAndOpensTheJoinDialog) {
  tag_db_message m = record(3, ChatWorld::kMe, kMsgJoinRequest, "Let me in");
  std::strncpy(m.customobj, "70", sizeof m.customobj - 1);
  // open_unread below is given only a sender and a kind, so the request has to be in the store for
  // the dispatcher to find it.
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

// The sounds: the file of the event (the one the options dialog chose, else the program's own),
// only while sound is on and only when the file is there.
class DispatcherSounds : public Dispatcher {
 protected:
  void SetUp() override {
    Dispatcher::SetUp();
    program_ = dir_.file("program");
    for (const char* f : {"msg.wav", "online.wav", "file.wav", "broadcast.wav"}) touch(program_ + "/misc/sound/" + f);
    touch(dir_.file("mine.wav"));
    // The user's folder is made before open_user_config is called for that user.
    make_dirs(dir_.file("options") + "/users/" + std::to_string(ChatWorld::kMe));
    options_ = std::make_unique<Tfun_optiondata>(program_, dir_.file("options"));
    options_->open_user_config(ChatWorld::kMe);
    g_optiondata = options_.get();
  }
  void TearDown() override {
    // The global is cleared before the base teardown, while options_ is still alive; the object
    // itself goes later, with the fixture.
    g_optiondata = nullptr;
    Dispatcher::TearDown();
  }
  static void touch(const std::string& path) {
    make_dirs(dir_name(path));
    // The content does not matter. The host only records paths and plays nothing, so it is enough
    // that the file exists.
    EXPECT_TRUE(write_file_atomic(path, "RIFF"));
  }
  std::u16string program_file(const char* name) const { return utf8_to_utf16(program_ + "/misc/sound/" + name); }
  std::string program_;
  std::unique_ptr<Tfun_optiondata> options_;
};

TEST_F(DispatcherSounds, EachEventPlaysItsFileWhileSoundIsOn) {
  const std::string mine = dir_.file("mine.wav");
  struct Row {
    const char* what;
    bool sound_on;
    int event;
    const char* chosen;     // the options' file for the event; null: none chosen
    std::u16string played;  // empty: nothing plays
  } rows[] = {
      {"sound off plays nothing", false, 0, nullptr, u""},
      {"a message: the program's message sound", true, 0, nullptr, program_file("msg.wav")},
      {"a colleague online", true, 1, nullptr, program_file("online.wav")},
      {"a file", true, 2, nullptr, program_file("file.wav")},
      {"a multi-party message", true, 3, nullptr, program_file("broadcast.wav")},
      {"the file the user chose", true, 0, mine.c_str(), utf8_to_utf16(mine)},
      {"an event set to no sound", true, 1, "NULL", u""},
      {"a chosen file that is gone", true, 2, "/nonexistent/gone.wav", u""},
      {"an event without a file of its own", true, 7, nullptr, u""},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.what);
    const std::string key = "sound_wave" + std::to_string(r.event);
    // An empty value means that no file was chosen and the program's own is used, while the text
    // "NULL" silences the event. A chosen file that is missing is silent too and does not fall
    // back to the program's.
    options_->write_string("sound", key.c_str(), r.chosen != nullptr ? utf8_to_utf16(r.chosen) : std::u16string());
    options_->write_bool("sound", "ckb_soundswitch", r.sound_on);
    // The dispatcher takes over the sound switch when it loads the options, so this follows the
    // writes.
    d_->load_options();
    host_.waves.clear();
    d_->play_sound(r.event);
    EXPECT_EQ(host_.waves, r.played.empty() ? std::vector<std::u16string>{} : std::vector<std::u16string>{r.played});
  }
}

TEST_F(DispatcherSounds, ArrivingMessagesFollowTheSoundSettings) {
  options_->write_bool("sound", "ckb_soundswitch", true);
  struct Row {
    const char* what;
    bool window_open, offline_batch, offline_sound, inactive_sound;
    int32_t type;
    std::vector<std::u16string> played;
  } rows[] = {
      // Windows first: a window takes the party's other unread rows with it.
      {"into a window not in front, switch off: nothing", true, false, false, false, kMsgPersonal, {}},
      {"into a window not in front, switch on", true, false, false, true, kMsgPersonal, {program_file("msg.wav")}},
      {"unread one-to-one: the message sound", false, false, false, false, kMsgPersonal, {program_file("msg.wav")}},
      {"unread multi-party: the multi-party sound",
       false,
       false,
       false,
       false,
       kMsgMultiParty,
       {program_file("broadcast.wav")}},
      {"from the offline batch without its switch: nothing", false, true, false, false, kMsgPersonal, {}},
      {"from the offline batch with its switch", false, true, true, false, kMsgPersonal, {program_file("msg.wav")}},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.what);
    options_->write_bool("sound", "ckb_playleavewordsnd", r.offline_sound);
    options_->write_bool("sound", "ckb_playnoactivesnd", r.inactive_sound);
    d_->load_options();
    if (r.window_open) {
      ASSERT_NE(d_->open_chat_window(3, 0, false), nullptr);
    }
    // Emptied after the window was opened, so only the delivery's sound is compared.
    host_.waves.clear();
    tag_db_message m = record(3, ChatWorld::kMe, r.type, "ping");
    world_->store.insert(&m, kPartMessages);
    // The last argument suppresses the automatic reply, which keeps this test to the sounds.
    d_->deliver(m, r.offline_batch, true);
    EXPECT_EQ(host_.waves, r.played);
    // A window left open would receive the next row's message, and that row would then test the
    // case of an open window instead of an unread message.
    for (Tfrm_messageform* w : open_chat_windows()) delete w;
  }
}

}  // namespace
}  // namespace kv
