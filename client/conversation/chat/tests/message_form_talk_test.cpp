// The chat window's conversation: records shown once and in their font's style, the recent
// history of a user and of a club, each kind's record stored and sent, the send delay, the
// refusals, push texts, the typing notice both ways, the nudge and the send keys.
#include <gtest/gtest.h>

#include <QApplication>
#include <QKeyEvent>

#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "client/conversation/chat/fast_reply_form.h"
#include "client/conversation/chat/shots/chat_world.h"
#include "client/conversation/chat/tests/chat_window_fixture.h"
#include "client/foundation/config_file.h"
#include "client/foundation/dll_zlib.h"
#include "client/foundation/fmt_velz.h"
#include "client/foundation/langres.h"
#include "client/foundation/optiondata.h"
#include "client/platform/message_numbers.h"
#include "client/platform/services.h"
#include "client/platform/tests/test_app.h"
#include "client/session/custom_objects.h"
#include "client/skin/tests/recording_main_host.h"
#include "client/store/db_message.h"
#include "framework/commands.h"
#include "platform/codepage.h"
#include "platform/paths.h"
#include "testkit/temp_dir.h"

namespace kv {
namespace {

// One captured call of the form's send_record. The push text and the list are copied, because the
// callback gets them as a view and a pointer. A null list and an empty one both end up as an empty
// vector here.
struct Sent {
  tag_db_message record;
  std::string push;
  std::vector<uint32_t> list;
};

// Builds a record the way a test needs it. The memset zeroes every field first, so strncpy with
// one byte less than the array leaves a longer text cut but still terminated. sendcid repeats the
// receiver for a club record and is 0 for other types: from 2 to club 50 gives recvid 50 and
// sendcid 50.
tag_db_message make_record(uint32_t id, uint32_t from, uint32_t to, int32_t type, const std::string& text) {
  tag_db_message r;
  std::memset(&r, 0, sizeof r);
  r.id = id;
  r.sendid = from;
  r.recvid = to;
  r.sendcid = type == kMsgClub ? to : 0;
  r.type = type;
  std::strcpy(r.time, "2026-12-14 09:30:00");
  std::strncpy(r.message, text.c_str(), sizeof r.message - 1);
  return r;
}

// strnlen stops at the end of the array, so a message that fills its field without a terminator is
// still read within bounds.
std::string message_of(const tag_db_message& r) { return std::string(r.message, strnlen(r.message, sizeof r.message)); }

// Adds to the chat window fixture a user with all rights and a recorder in place of the network. A
// test that opens several windows shares one sent_ and one store among them, so it clears sent_
// between its rows or counts what the earlier rows left behind.
class ChatTalk : public ChatFixture {
 protected:
  // Every test starts with all rights, so a test about a missing right sets its own permission
  // text afterwards and before it sends.
  void SetUp() override {
    ChatFixture::SetUp();
    sign_in_with_all_rights();
  }
  // The form calls send_record for each message it sends; returning true tells it that the sending
  // worked. The lambda keeps this, so a form must not send after its fixture is gone.
  void fill_seams(Tfrm_messageform* f) override {
    f->send_record = [this](const tag_db_message& r, std::string_view push, const std::vector<uint32_t>* list) {
      sent_.push_back(Sent{r, std::string(push), list != nullptr ? *list : std::vector<uint32_t>{}});
      return true;
    };
  }
  // Text typed as one key stroke: the change, then the key's release.
  static void type_text(Tfrm_messageform* f, const std::u16string& text) {
    // Inserting the text is not enough to imitate typing: the release event is what a key stroke
    // would deliver last, and sendEvent hands it over before it returns, so callers can check the
    // effects at once.
    Trhv_edit().insert_text_with_emoticons(f->rhv_edit, text, true);
    QKeyEvent release(QEvent::KeyRelease, Qt::Key_A, Qt::NoModifier);
    QApplication::sendEvent(f->rhv_edit, &release);
  }
  // Reads back what is stored for one party and one type. The returned list owns its rows, so they
  // stay valid after the query and can simply be counted.
  std::vector<std::unique_ptr<tag_db_message>> stored(uint32_t party, int32_t type) {
    Tdb_message_list rows;
    world_->store.select_party_messages(rows, party, type);
    return rows;
  }

  std::vector<Sent> sent_;
};

// ---- showing ----------------------------------------------------------------------------------------

TEST_F(ChatTalk, TheSameStoredMessageDeliveredTwiceShowsOnce) {
  // make takes the kind of conversation and then its id: 0 with a user's id for one-to-one, 1 with
  // a club's id, 2 with 0 for multi-party. User 2 is Ann.
  Tfrm_messageform* f = make(0, 2);
  const tag_db_message r = make_record(41, 2, ChatWorld::kMe, kMsgPersonal, "proofs are in");
  f->show_incoming_message(r);
  f->show_incoming_message(r);
  const QString text = f->rhv_view->toPlainText();
  EXPECT_EQ(text.count(QStringLiteral("proofs are in")), 1);
  EXPECT_TRUE(text.contains(QStringLiteral("Ann"))) << "the sender line names the sender";
  // The repeated delivery must leave no second entry in the list of received records either, not
  // only no second text.
  EXPECT_EQ(f->received_records(), std::vector<uint32_t>{41});
}

TEST_F(ChatTalk, FontPrefixCountsOnlyBelow128AndEqualSpecsShareAStyle) {
  const std::string spec = "Arial^-13^0^0^0^0^0^0^|";
  // The limit concerns the position where "^|" begins. "Arial^-" has 7 characters, so after 120
  // x's the mark begins at 120 + 7 = 127 and still ends a spec, while after 121 x's it begins at
  // 128 and the message is shown with the whole prefix as plain text.
  struct Row {
    const char* what;
    std::vector<std::string> messages;
    int new_styles;
    const char* shown;  // text the view holds
    bool spec_shown;
  } rows[] = {
      {"a spec makes one style", {spec + "hello"}, 1, "hello", false},
      {"two messages with the same spec make one style", {spec + "one", spec + "two"}, 1, "two", false},
      {"a changed spec makes a second style", {spec + "one", "Courier^-13^0^0^0^0^0^0^|two"}, 2, "two", false},
      {"\"^|\" at 127 still ends a spec", {std::string(120, 'x') + "Arial^-^|tail"}, 1, "tail", false},
      {"\"^|\" at 128 is no prefix: the text is shown whole",
       {std::string(121, 'x') + "Arial^-^|tail"},
       0,
       "Arial^-^|tail",
       true},
      {"no prefix: plain style", {"plain words"}, 0, "plain words", false},
  };
  // Each message gets a fresh id, starting at 101. With a repeated id the second message of a row
  // would be dropped as already shown, and the style count would prove nothing.
  uint32_t id = 100;
  for (const Row& r : rows) {
    SCOPED_TRACE(r.what);
    Tfrm_messageform* f = make(0, 2);
    // Styles are counted as a difference, so those a new window already holds do not matter.
    const size_t before = f->rhv_view->content.styles.text.size();
    for (const std::string& m : r.messages) f->show_incoming_message(make_record(++id, 2, ChatWorld::kMe, 0, m));
    EXPECT_EQ(f->rhv_view->content.styles.text.size() - before, static_cast<size_t>(r.new_styles));
    const QString text = f->rhv_view->toPlainText();
    EXPECT_TRUE(text.contains(QString::fromUtf8(r.shown))) << text.toStdString();
    // "^|" in the view means that a prefix was shown as text instead of being taken as a font;
    // only the row with the mark at 128 expects that.
    EXPECT_EQ(text.contains(QStringLiteral("^|")), r.spec_shown);
    delete f;
  }
}

TEST_F(ChatTalk, AnUnknownSenderShowsAsNobody) {
  Tfrm_messageform* f = make(1, 50);
  f->show_incoming_message(make_record(7, 999, 50, kMsgClub, "who am I"));
  EXPECT_TRUE(f->rhv_view->toPlainText().contains(QStringLiteral("nobody")));
}

TEST_F(ChatTalk, RecentHistoryShowsTheLastRowsOfTheParty) {
  // Odd rows go from Ann to the user and even rows the other way, so the history has to gather
  // both directions of the talk. With 20 rows and a limit of 15, rows 0 to 4 are left out and rows
  // 5 to 19 are shown.
  for (int i = 0; i < 20; ++i) {
    tag_db_message r = make_record(0, i % 2 ? 2 : ChatWorld::kMe, i % 2 ? ChatWorld::kMe : 2, kMsgPersonal,
                                   "row " + std::to_string(i));
    world_->store.insert(&r, kPartMessages);
  }
  // Bob's row is the newest in the store. If the limit were applied before choosing the party, it
  // would use up one of the 15 places and the count below would be 14.
  tag_db_message other = make_record(0, 3, ChatWorld::kMe, kMsgPersonal, "from Bob");
  world_->store.insert(&other, kPartMessages);
  Tfrm_messageform* f = make(0, 2);
  EXPECT_EQ(f->show_recent_history(15), 15);
  const QString text = f->rhv_view->toPlainText();
  SCOPED_TRACE(text.toStdString());
  EXPECT_FALSE(text.contains(QStringLiteral("row 4\n"))) << "older rows stay out";
  EXPECT_TRUE(text.contains(QStringLiteral("row 5")));
  EXPECT_TRUE(text.contains(QStringLiteral("row 19")));
  EXPECT_FALSE(text.contains(QStringLiteral("from Bob")));
  EXPECT_TRUE(f->shown_ids.empty()) << "history rows are not marked shown";
}

TEST_F(ChatTalk, AClubsHistoryReadsOnlyRowsAddressedToTheClub) {
  // A user whose id equals the club's id: a one-to-one row from that user, and a club row of
  // another type but the same sender, must not show in the club's history.
  world_->add_user(50, u"Fifty", 0, u"", u"");
  tag_db_message personal = make_record(0, 50, ChatWorld::kMe, kMsgPersonal, "personal from user 50");
  world_->store.insert(&personal, kPartMessages);
  tag_db_message club_row = make_record(0, 50, 51, kMsgClub, "user 50 in the Lunch club");
  world_->store.insert(&club_row, kPartMessages);
  // This is the only one of the three rows whose recvid is 50. A query that also matched sendid
  // would take all three, and one that then kept only club rows would still take the row written
  // to club 51.
  tag_db_message in_club = make_record(0, 2, 50, kMsgClub, "Ann in Layout");
  world_->store.insert(&in_club, kPartMessages);
  Tfrm_messageform* f = make(1, 50);
  EXPECT_EQ(f->show_recent_history(15), 1);
  const QString text = f->rhv_view->toPlainText();
  EXPECT_TRUE(text.contains(QStringLiteral("Ann in Layout")));
  EXPECT_FALSE(text.contains(QStringLiteral("Lunch club")));
}

TEST_F(ChatTalk, EmptyHistoryAndCustomCountAnswers) {
  Tfrm_messageform* f = make(0, 4);
  EXPECT_EQ(f->show_recent_history(15), 0);
  // An empty history is reported as a notice in the window, besides the returned 0.
  EXPECT_EQ(f->notices().back(), QString::fromStdU16String(get_text_or_empty("message_error_nohis")));
  tag_db_message r = make_record(0, 4, ChatWorld::kMe, kMsgPersonal, "Cai's row");
  world_->store.insert(&r, kPartMessages);
  // ok tells whether the question was confirmed. The two rows with "5" differ only in that, so a
  // cancelled question must show nothing although its answer holds a usable count. Empty, zero and
  // negative answers show nothing even when confirmed.
  struct Row {
    const char* answer;
    bool ok;
    bool shows;
  } rows[] = {{"", true, false}, {"0", true, false}, {"-3", true, false}, {"5", false, false}, {"5", true, true}};
  for (const Row& row : rows) {
    SCOPED_TRACE(row.answer);
    // The rows share one window, so text left by an earlier row has to go before the next check.
    f->rhv_view->clear_all();
    f->ask_text = [&](const QString&, const QString&, QString* answer) {
      *answer = QString::fromUtf8(row.answer);
      return row.ok;
    };
    // Entry 3 is the one that asks for a count through ask_text; the lambda above answers in place
    // of the dialog.
    f->history_menu_click(3);
    EXPECT_EQ(f->rhv_view->toPlainText().contains(QStringLiteral("Cai's row")), row.shows);
  }
}

// ---- sending ----------------------------------------------------------------------------------------

TEST_F(ChatTalk, EachKindsRecordIsStoredAndSent) {
  world_->dir.depts.add_membership(11, 2, 2);  // Ann under a second department
  // The rows share one store and their order matters: the one-to-one row leaves a personal record
  // with Ann, which the multi-party row counts again later.
  struct Row {
    const char* what;
    int kind;
    uint32_t id;
  } rows[] = {{"one-to-one", 0, 2}, {"club", 1, 50}, {"multi-party", 2, 0}};
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    sent_.clear();
    Tfrm_messageform* f = make(row.kind, row.id);
    if (row.kind == 2) {
      // Ann is listed twice and the user once, to show that the recipients are reduced to 2 and 4.
      // A node counts as a recipient through its three roles: the user's id, the kind of node and
      // the check state, where 2 means checked.
      for (uint32_t uid : {2u, 4u, 2u, ChatWorld::kMe}) {
        QTreeWidgetItem* node = f->tvw_msgformlist->ItemsAdd(nullptr, QStringLiteral("x"));
        node->setData(0, Qt::UserRole, uid);
        node->setData(0, Tfrm_messageform::kNodeKindRole, Tfrm_messageform::kNodeUser);
        node->setData(0, Tfrm_messageform::kCheckRole, 2);
      }
    }
    type_text(f, u"it's \"done\"");
    f->send_from_editor();
    // The checks below read sent_[0], so the test has to stop here if nothing was sent.
    ASSERT_EQ(sent_.size(), 1u);
    const tag_db_message& r = sent_[0].record;
    EXPECT_EQ(r.sendid, ChatWorld::kMe);
    EXPECT_EQ(r.showed, 1);
    EXPECT_EQ(std::strlen(r.time), 19u);
    const std::string text = message_of(r);
    switch (row.kind) {
      case 0:
        EXPECT_EQ(r.type, kMsgPersonal);
        EXPECT_EQ(r.recvid, 2u);
        EXPECT_EQ(r.sendcid, 0u);
        EXPECT_NE(r.id, 0u) << "stored before it is sent";
        // In the stored form an apostrophe becomes \x16 and a double quote \x17. The literal is
        // split after \x17 because a hex escape takes every hex digit that follows, and the d of
        // "done" is one; \x16 needs no split, since s is not a hex digit.
        EXPECT_NE(text.find("it\x16s \x17"
                            "done\x17"),
                  std::string::npos)
            << "sent in its stored form";
        EXPECT_EQ(sent_[0].push, "Me : it's \"done\"") << "the push text keeps its quotes";
        EXPECT_EQ(stored(2, kMsgPersonal).size(), 1u);
        break;
      case 1:
        EXPECT_EQ(r.type, kMsgClub);
        EXPECT_EQ(r.recvid, 50u);
        EXPECT_EQ(r.sendcid, 50u);
        EXPECT_TRUE(sent_[0].push.empty());
        EXPECT_NE(text.find("^|"), std::string::npos) << "a club message always carries its font";
        EXPECT_NE(text.find("it\x16s"), std::string::npos);
        break;
      default:
        // The record sent has no single receiver: recvid is 0 and the recipients travel in the
        // list. The local copies are stored as personal records instead, one per recipient, so
        // each appears in that user's own conversation.
        EXPECT_EQ(r.type, kMsgMultiParty);
        EXPECT_EQ(r.recvid, 0u);
        EXPECT_NE(text.find("it's \"done\""), std::string::npos) << "sent with plain quotes";
        EXPECT_EQ(sent_[0].list, (std::vector<uint32_t>{2, 4})) << "each user once, never oneself";
        EXPECT_EQ(stored(2, kMsgPersonal).size(), 2u) << "a local copy per recipient (one from the first row)";
        EXPECT_EQ(stored(4, kMsgPersonal).size(), 1u);
        break;
    }
    EXPECT_TRUE(Trhv_edit().is_empty(f->rhv_edit)) << "the editor is cleared";
    delete f;
  }
}

TEST_F(ChatTalk, ASecondSendWithinTheDelayIsRefused) {
  Tfrm_messageform* f = make(0, 2);
  type_text(f, u"first");
  f->send_from_editor();
  type_text(f, u"second");
  f->send_from_editor();
  EXPECT_EQ(sent_.size(), 1u);
  EXPECT_EQ(f->notices().back(), QString::fromStdU16String(get_text_or_empty("messageform_senddaleystr")));
  EXPECT_FALSE(Trhv_edit().is_empty(f->rhv_edit)) << "the refused text stays";
  // The ticks are called by hand, so the test need not wait for the clock. After the third one the
  // timer has switched itself off and sending is possible again.
  for (int tick = 0; tick < 3; ++tick) f->tmr_delay_send->OnTimer(nullptr);  // 3 x 80 ms
  EXPECT_FALSE(f->tmr_delay_send->Enabled);
  // Nothing is typed again: what goes out now is the refused text that stayed in the editor.
  f->send_from_editor();
  EXPECT_EQ(sent_.size(), 2u);
}

TEST_F(ChatTalk, RefusalsComeInOrder) {
  // Each of the first three rows clears one flag of the permission text, counted from zero: 6 for
  // one-to-one, 7 for a club and 11 for multi-party. The last two rows have all flags set, so they
  // get past the rights and are refused for their recipients.
  struct Row {
    const char* what;
    int kind;
    uint32_t id;
    const char* rights;
    bool only_online;
    const char* box;  // empty: nothing is asked
  } rows[] = {
      {"one-to-one without the right to chat with anyone", 0, 2, "111111011111111111111111", false,
       "purviewinfo_pur_box5"},
      {"club without its right", 1, 50, "111111101111111111111111", false, "purviewinfo_pur_box9"},
      {"multi-party without its right", 2, 0, "111111111110111111111111", false, "purviewinfo_pur_box15"},
      {"multi-party, only online asked, all offline", 2, 0, "111111111111111111111111", true,
       "messageform_msgboxobdnull"},
      {"multi-party, nobody chosen", 2, 0, "111111111111111111111111", false, "messageform_msgboxbdnull"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    world_->dir.permission.set_from_text(row.rights);
    dialogs_.boxes.clear();
    sent_.clear();
    Tfrm_messageform* f = make(row.kind, row.id);
    // Bob is checked but offline, so somebody is chosen and yet nobody is left once only online
    // users count. That case has its own text, apart from the one for an empty choice.
    if (row.only_online) {
      QTreeWidgetItem* node = f->tvw_msgformlist->ItemsAdd(nullptr, QStringLiteral("Bob"));
      node->setData(0, Qt::UserRole, 3u);  // Bob is offline
      node->setData(0, Tfrm_messageform::kNodeKindRole, Tfrm_messageform::kNodeUser);
      node->setData(0, Tfrm_messageform::kCheckRole, 2);
      f->ckb_onlyonline->setChecked(true);
    }
    type_text(f, u"hello");
    f->send_from_editor();
    EXPECT_TRUE(sent_.empty());
    // A refusal asks exactly once: the first reason found ends the attempt, and no second box
    // follows.
    ASSERT_EQ(dialogs_.boxes.size(), 1u);
    EXPECT_EQ(dialogs_.boxes[0].text, QString::fromStdU16String(get_text_or_empty(row.box)));
    EXPECT_EQ(dialogs_.boxes[0].caption, QStringLiteral("Korvu"));
    delete f;
  }
}

TEST_F(ChatTalk, OneToOneWithoutTheRightGoesToWhoWroteFirst) {
  world_->dir.permission.set_from_text("111111011111111111111111");
  // The flag for chatting with anyone is cleared, as in the first row of the refusals. Allowing
  // contact with user 2 is enough to send to that user anyway, so no refusal comes.
  world_->dir.permission.allow_contact(2);
  Tfrm_messageform* f = make(0, 2);
  type_text(f, u"thanks");
  f->send_from_editor();
  EXPECT_EQ(sent_.size(), 1u);
}

TEST_F(ChatTalk, PushTexts) {
  // The summary drops the font prefix, turns each # into a space, and replaces a text that starts
  // with a picture or voice object numbered 2xx by a word. "see #4" therefore has two spaces
  // before the 4. The limit of 64 characters applies to the text alone, not to the name before it.
  struct Row {
    const char* what;
    std::u16string text;
    std::string push;
  } rows[] = {
      {"plain text after a font prefix", u"Arial^-13^0^0^0^0^0^0^|see #4 and #5", "Me : see  4 and  5"},
      {"8 characters starting with a picture of 2xx", u"/tt:201:", "Me : PHOTO"},
      {"7 characters keep their text", u"/tt:20:", "Me : /tt:20:"},
      {"a voice clip", u"/au:205:", "Me : VOICE"},
      {"an object number starting with 3 keeps its text", u"/tt:300: #1", "Me : /tt:300:  1"},
      {"cut to 64 characters", std::u16string(70, u'a'), "Me : " + std::string(64, 'a')},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.what);
    EXPECT_EQ(make_push_text(u"Me", r.text, u"PHOTO", u"VOICE"), r.push);
  }
  // A long name and summary stay within 511 bytes and are never cut inside a character.
  const std::string long_push =
      make_push_text(std::u16string(200, u'\u4E2D'), std::u16string(64, u'\u6587'), u"PHOTO", u"VOICE");
  // Uncut, this would be 200 x 3 bytes of name, 3 bytes of " : " and 64 x 3 bytes of text, 795 in
  // all. As each of these parts is a multiple of three, a cut between whole characters leaves one
  // as well, 510 bytes at most.
  EXPECT_LE(long_push.size(), 511u);
  EXPECT_EQ(long_push.size() % 3, 0u) << "whole three-byte characters";
  // Broken UTF-8 would come back from QString with replacement characters, so an equal round trip
  // shows that the bytes are valid.
  EXPECT_EQ(QString::fromUtf8(long_push).toUtf8().toStdString(), long_push);
}

// ---- typing notices, nudges and keys -------------------------------------------------------------

TEST_F(ChatTalk, TypingNoticeGoesOutAsCommand33) {
  Tfrm_messageform* f = make(0, 2);
  // The notice is sent only while the editor has the focus when its timer fires, so the window
  // must be shown and active and the pending events handled first.
  f->show();
  f->activateWindow();
  f->rhv_edit->setFocus();
  QApplication::processEvents();
  type_text(f, u"typ");
  EXPECT_TRUE(f->tmr_delay_send_inputing_cmd->Enabled) << "typing arms the notice";
  EXPECT_EQ(f->tmr_delay_send_inputing_cmd->Interval, 1800);
  f->tmr_delay_send_inputing_cmd->OnTimer(nullptr);
  EXPECT_FALSE(f->tmr_delay_send_inputing_cmd->Enabled);
  ASSERT_TRUE(f->rhv_edit->hasFocus());
  ASSERT_EQ(packets_.packets_of(kCmdRelayToUser).size(), 1u);
  // The whole packet is compared byte by byte: six 32-bit numbers with the low byte first, 24
  // bytes in all, the second being the command 33. A change in the order or width of a field fails
  // here.
  const std::vector<uint8_t> expected = {24, 0, 0, 0, 33, 0, 0, 0, 0x1C, 0x1F, 0x1E, 0x1D,
                                         24, 0, 0, 0, 7,  0, 0, 0, 2,    0,    0,    0};
  EXPECT_EQ(packets_.packets_of(kCmdRelayToUser)[0], expected);
  // Without the focus the timer only stops.
  type_text(f, u"e");
  // The timer was armed by typing, and then the focus leaves the editor before it fires. The count
  // stays at 1, so the focus is judged when the timer fires and not when it is armed.
  f->rhv_view->setFocus();
  QApplication::processEvents();
  f->tmr_delay_send_inputing_cmd->OnTimer(nullptr);
  EXPECT_EQ(packets_.packets_of(kCmdRelayToUser).size(), 1u);
  // Nobody is told about typing to an offline peer.
  Tfrm_messageform* bob = make(0, 3);
  type_text(bob, u"x");
  EXPECT_FALSE(bob->tmr_delay_send_inputing_cmd->Enabled);
}

TEST_F(ChatTalk, TheReceiverShowsTypingForTwoCycles) {
  Tfrm_messageform* f = make(0, 2);
  f->Perform(KVM_CHAT_TYPING, 0, 0);
  EXPECT_TRUE(f->typing_visible);
  EXPECT_EQ(f->Caption.get(),
            QStringLiteral("Ann - ") + QString::fromStdU16String(get_text_or_empty("messageform_inputing")));
  EXPECT_TRUE(f->tmr_refresh_inputingIcon->Enabled);
  EXPECT_EQ(f->tmr_refresh_inputingIcon->Interval, 420);
  std::vector<int> frames;
  // One cycle runs through the frames 0 1 2 3 3 2 1 0. The first tick already moves on to frame 1,
  // so the first cycle ends after 7 ticks and the second after 8 more, which makes the 15 ticks
  // here.
  for (int tick = 0; tick < 15; ++tick) {
    f->tmr_refresh_inputingIcon->OnTimer(nullptr);
    frames.push_back(f->typing_frame);
  }
  EXPECT_EQ(frames, (std::vector<int>{1, 2, 3, 3, 2, 1, 0, 0, 1, 2, 3, 3, 2, 1, 0}));
  EXPECT_TRUE(f->typing_visible) << "still in the second cycle";
  // The sixteenth tick finds both cycles done, hides the notice, stops the timer and restores the
  // caption. At 420 ms a tick, a notice that nothing interrupts lasts 16 x 420 = 6720 ms.
  f->tmr_refresh_inputingIcon->OnTimer(nullptr);
  EXPECT_FALSE(f->typing_visible);
  EXPECT_FALSE(f->tmr_refresh_inputingIcon->Enabled);
  EXPECT_EQ(f->Caption.get(), QStringLiteral("Ann ( Design )"));
  // A message shown on the text page ends it at once.
  f->Perform(KVM_CHAT_TYPING, 0, 0);
  f->show_incoming_message(make_record(9, 2, ChatWorld::kMe, 0, "here"));
  EXPECT_FALSE(f->typing_visible);
}

TEST_F(ChatTalk, NudgeSendsCommand27WithinItsCooldown) {
  Tfrm_messageform* f = make(0, 2);
  f->Perform(KVM_TOOLBAR_CLICK, 7, 0);
  ASSERT_EQ(packets_.packets_of(kCmdRelayDesktop).size(), 1u);
  // Built like the typing notice, with 27 as the command, but the last two numbers stand the other
  // way round: 2 and then 7, where the typing notice has 7 and then 2.
  const std::vector<uint8_t> expected = {24, 0, 0, 0, 27, 0, 0, 0, 0x1C, 0x1F, 0x1E, 0x1D,
                                         24, 0, 0, 0, 2,  0, 0, 0, 7,    0,    0,    0};
  EXPECT_EQ(packets_.packets_of(kCmdRelayDesktop)[0], expected);
  EXPECT_EQ(f->nudge_cooldown, 5);
  // The second click comes while the cool-down still stands at 5. It adds no packet and gives the
  // same notice as a message sent too soon.
  f->Perform(KVM_TOOLBAR_CLICK, 7, 0);
  EXPECT_EQ(packets_.packets_of(kCmdRelayDesktop).size(), 1u) << "the cool-down refuses";
  EXPECT_EQ(f->notices().back(), QString::fromStdU16String(get_text_or_empty("messageform_senddaleystr")));
  Tfrm_messageform* bob = make(0, 3);
  bob->Perform(KVM_TOOLBAR_CLICK, 7, 0);
  EXPECT_EQ(packets_.packets_of(kCmdRelayDesktop).size(), 1u) << "an offline peer gets no nudge";
}

TEST_F(ChatTalk, EnterOrCtrlEnterSendsAsChosen) {
  struct Row {
    const char* what;
    bool enter_sends;
    Qt::KeyboardModifiers modifiers;
    bool sends;
  } rows[] = {
      {"Enter with send type 1", true, Qt::NoModifier, true},
      {"Ctrl+Enter with send type 1 is a new line", true, Qt::ControlModifier, false},
      {"Enter with send type 2 is a new line", false, Qt::NoModifier, false},
      {"Ctrl+Enter with send type 2", false, Qt::ControlModifier, true},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    sent_.clear();
    Tfrm_messageform* f = make(0, 2);
    // The two menu items are set as opposites, since they are the two choices of one setting and
    // the key handler goes by them.
    f->mmu_type01->Checked = row.enter_sends;
    f->mmu_type02->Checked = !row.enter_sends;
    type_text(f, u"line");
    QKeyEvent press(QEvent::KeyPress, Qt::Key_Return, row.modifiers, QStringLiteral("\r"));
    QApplication::sendEvent(f->rhv_edit, &press);
    EXPECT_EQ(sent_.size(), row.sends ? 1u : 0u);
    if (!row.sends) {
      std::u16string text;
      Trhv_edit().get_message_text(f->rhv_edit, text, Trhv_edit::kMessageCapacity);
      // The condition inside is true when the text has neither \n nor \r, and it must not be true.
      // Either character therefore counts as the new line, whichever one the editor returns.
      EXPECT_NE(text.find(u'\n') == std::u16string::npos && text.find(u'\r') == std::u16string::npos, true)
          << "a new line was inserted";
    }
    delete f;
  }
}

// The send key chosen in the options reaches a window already open (the options tell every open
// chat window with 2099): its menu shows the key and Enter sends from it.
TEST_F(ChatTalk, AnOpenWindowTakesTheSendKeyTheOptionsChoose) {
  Tfun_optiondata options(dir_.file("program"), dir_.file("options"));
  make_dirs(dir_.file("options") + "/users/" + std::to_string(ChatWorld::kMe));
  options.open_user_config(ChatWorld::kMe);
  // The global points to an object local to this test. It is set before the window is made, so
  // that the window finds these options, and it is cleared at the end, after the window is deleted
  // and before the object goes.
  g_optiondata = &options;
  Tfrm_messageform* f = make(0, 2);
  f->show();
  ASSERT_TRUE(f->mmu_type02->Checked.get()) << "Ctrl+Enter sends by default";
  options.set_enter_sends(true);
  // SendMessage returns only after the window has handled the message, so the menu can be checked
  // on the next line.
  SendMessage(f->Handle(), KVM_OPTIONS_APPLIED, 0, 0);
  EXPECT_TRUE(f->mmu_type01->Checked.get());
  EXPECT_FALSE(f->mmu_type02->Checked.get());
  type_text(f, u"line");
  QKeyEvent press(QEvent::KeyPress, Qt::Key_Return, Qt::NoModifier, QStringLiteral("\r"));
  QApplication::sendEvent(f->rhv_edit, &press);
  EXPECT_EQ(sent_.size(), 1u) << "Enter sends from the open window";
  delete f;
  g_optiondata = nullptr;
}

}  // namespace
}  // namespace kv

namespace kv {
namespace {

// ---- member trees -----------------------------------------------------------------------------------

QStringList child_texts(QTreeWidgetItem* n) {
  QStringList out;
  for (int i = 0; i < n->childCount(); ++i) out << n->child(i)->text(0);
  return out;
}

TEST_F(ChatTalk, AClubTreeHoldsTheOwnerAndTheMembersInOrder) {
  Tfrm_messageform* f = make(1, 50);
  ASSERT_EQ(f->tvw_msgformlist->topLevelItemCount(), 2);
  QTreeWidgetItem* owner = f->tvw_msgformlist->topLevelItem(0);
  QTreeWidgetItem* others = f->tvw_msgformlist->topLevelItem(1);
  EXPECT_EQ(owner->text(0), QString::fromStdU16String(get_text_or_empty("messageform_tvw_node1")));
  EXPECT_EQ(child_texts(owner), QStringList{QStringLiteral("Me")});
  // Online before offline; among the online ones by the directory's sort index.
  EXPECT_EQ(child_texts(others), (QStringList{QStringLiteral("Ann"), QStringLiteral("Cai"), QStringLiteral("Bob")}));
  {
    // The inner block releases the write lock before the tree is sorted. The new indexes put Cai
    // (1) before Ann (9), while Bob stays last because he is offline.
    Twrite_guard g(world_->dir.lock);
    world_->dir.users.find_user(2)->order = 9;
    world_->dir.users.find_user(4)->order = 1;
  }
  f->sort_member_tree();
  EXPECT_EQ(child_texts(others), (QStringList{QStringLiteral("Cai"), QStringLiteral("Ann"), QStringLiteral("Bob")}));
  // The count takes in both groups: the owner, and Ann, Cai and Bob.
  EXPECT_EQ(f->member_count(), 4);
}

TEST_F(ChatTalk, MultiPartyChecksAreTriState) {
  auto* print = new tag_dept_data();
  print->did = 12;
  print->pdid = 10;
  print->name = u"Print";
  world_->dir.depts.update_dept(print);
  // Cai now has a node in Design and another in Print, so a count of nodes and a count of people
  // give different results.
  world_->dir.depts.add_membership(12, 4, 4);  // Cai in Design and in Print
  Tfrm_messageform* f = make(2, 0);
  f->show_dept_tree();
  ASSERT_EQ(f->tvw_msgformlist->topLevelItemCount(), 1);
  QTreeWidgetItem* design = f->tvw_msgformlist->topLevelItem(0);
  QTreeWidgetItem* printing = nullptr;
  QTreeWidgetItem* ann = nullptr;
  for (int i = 0; i < design->childCount(); ++i) {
    if (design->child(i)->text(0) == QStringLiteral("Print")) printing = design->child(i);
    if (design->child(i)->text(0) == QStringLiteral("Ann")) ann = design->child(i);
  }
  ASSERT_NE(printing, nullptr);
  ASSERT_NE(ann, nullptr);
  const auto check = [](QTreeWidgetItem* n) { return n->data(0, Tfrm_messageform::kCheckRole).toInt(); };
  EXPECT_EQ(check(design), 2) << "a fill checks every node";
  std::vector<uint32_t> ids;
  EXPECT_EQ(f->collect_multi_recipients(false, ids), 3) << "Ann, Bob and Cai once though Cai is listed twice";
  // The rows build on each other: each toggles one node in the tree as the previous row left it.
  // The states are 0 unchecked, 1 partly and 2 checked. Unchecking Ann leaves Design at 1 because
  // others under it are still checked. A toggle on a partly checked node leads to 0, and only the
  // next one leads to 2.
  struct Row {
    const char* what;
    std::function<QTreeWidgetItem*()> node;
    int design, print, ann;
  } rows[] = {
      {"unchecking a user makes the department partly checked", [&] { return ann; }, 1, 2, 0},
      {"checking it again checks the department", [&] { return ann; }, 2, 2, 2},
      {"unchecking a sub-department counts as one unchecked child", [&] { return printing; }, 1, 0, 2},
      {"a partly checked root is unchecked with everything under it", [&] { return design; }, 0, 0, 0},
      {"checking the root checks everything", [&] { return design; }, 2, 2, 2},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.what);
    f->toggle_member_check(r.node());
    EXPECT_EQ(check(design), r.design);
    EXPECT_EQ(check(printing), r.print);
    EXPECT_EQ(check(ann), r.ann);
  }
  // A partly checked child counts half: one of two users in Print unchecked makes Print partly
  // checked, and Design, with one partly checked child among checked ones, partly checked too.
  world_->dir.depts.add_membership(12, 3, 3);
  f->show_dept_tree();
  // The tree was filled again, so the nodes found earlier must not be used any more; Design and
  // Print are looked up anew.
  design = f->tvw_msgformlist->topLevelItem(0);
  for (int i = 0; i < design->childCount(); ++i)
    if (design->child(i)->text(0) == QStringLiteral("Print")) printing = design->child(i);
  f->toggle_member_check(printing->child(0));
  EXPECT_EQ(check(printing), 1);
  EXPECT_EQ(check(design), 1);
  // Select all flips between all and none.
  f->lbl_selecttype->OnClick(nullptr);
  EXPECT_EQ(check(design), 2);
  EXPECT_EQ(check(printing->child(0)), 2);
  f->lbl_selecttype->OnClick(nullptr);
  EXPECT_EQ(check(design), 0);
  EXPECT_EQ(f->collect_multi_recipients(false, ids), 0);
}

// ---- packages and quick replies from the main window -------------------------------------------------

// 2031: the main window hands a downloaded object package of the peer to the window; its pictures
// replace their placeholders. A package that is not there, or no path, changes nothing.
TEST_F(ChatTalk, ADownloadedPackageFillsItsPlaceholders) {
  Tdll_zlib zlib;
  ASSERT_TRUE(zlib.load(dir_.wide()));
  Tfun_zlib gz(&zlib);
  // These globals, and the unpacker's below, point to objects local to this test, so they are set
  // back to null before the objects are destroyed.
  g_dll_zlib = &zlib;
  g_fun_zlib = &gz;
  Tfun_customobj_ungroup ungroup(g_run_base);
  g_customobj_ungroup = &ungroup;
  std::vector<std::pair<std::string, int>> shown;  // file and width
  // Stands in for the main window's handling of a received object and notes each picture shown. It
  // holds shown by reference, so the hooks are reset while that vector still exists.
  kv_test::main_hooks().add_received_object_ = [&](uint32_t, const std::u16string& path, int w, int) {
    shown.emplace_back(kv::utf16_to_utf8(path), w);
  };
  Tfrm_messageform* f = make(0, 2);
  // The placeholder /tt:3: has to be in the view before the package comes. The number in it
  // matches the name of the packed file, 3.png.
  f->show_incoming_message(make_record(51, 2, ChatWorld::kMe, kMsgPersonal, "look /tt:3: here"));
  // The sides differ, so the width of 24 checked at the end cannot be the height passed by
  // mistake.
  QImage picture(24, 12, QImage::Format_RGB32);
  picture.fill(Qt::red);
  const std::string source = dir_.file("3.png");
  ASSERT_TRUE(picture.save(QString::fromStdString(source), "PNG"));
  const std::string package = g_run_base->get_temp_dir(true) + "0A1B2C3D-0000-4000-8000-00000000ABCD.velz";
  Tfmt_velz_encode w;
  w.create(utf8_to_utf16(package).c_str());
  w.add_file(utf8_to_utf16(source), u"3.png");
  // The package is closed before its path goes to the window, which then opens the file itself.
  w.close();

  const std::u16string missing = utf8_to_utf16(package + ".gone");
  KVM_CHAT_OBJECT_PACKAGE.send(f->Handle(), 2, nullptr);
  KVM_CHAT_OBJECT_PACKAGE.send(f->Handle(), 2, &missing);
  EXPECT_TRUE(shown.empty());
  const std::u16string path = utf8_to_utf16(package);
  KVM_CHAT_OBJECT_PACKAGE.send(f->Handle(), 2, &path);
  // The picture may arrive only after the call has returned, so the test keeps handling events
  // until the hook has been called.
  ASSERT_TRUE(kv_test::pump_until([&] { return !shown.empty(); }));
  EXPECT_EQ(shown[0].second, 24);
  g_customobj_ungroup = nullptr;
  kv_test::reset_main_hooks();
  g_fun_zlib = nullptr;
  g_dll_zlib = nullptr;
}

// KVM_FAST_REPLY_CHOSEN: a quick reply chosen in the main window's menu goes into the editor in its stored font; a
// missing file and a disabled editor take nothing.
TEST_F(ChatTalk, AQuickReplyGoesIntoTheEditorInItsFont) {
  const std::string folder = Tfrm_fastreform::folder();
  ASSERT_TRUE(make_dirs(folder));
  ASSERT_TRUE(write_file_atomic(folder + "r1.txt", "see you at noon"));
  // The font of a reply is kept apart from its text, in a section named after the file without its
  // extension: r1.txt has its font under r1. The value has the same form as the font prefix of a
  // message.
  Tfun_config_file_sdk(folder + "fontfmt.ini").write_string(u"r1", u"font", u"Serif Face^-20^255^0^0^1^0^1^|");
  Tfrm_messageform* f = make(0, 2);
  f->rhv_edit->setEnabled(false);
  ASSERT_TRUE(KVM_FAST_REPLY_CHOSEN.post(f->Handle(), std::make_unique<std::string>(folder + "r1.txt")));
  ASSERT_TRUE(KVM_FAST_REPLY_CHOSEN.post(f->Handle(), std::make_unique<std::string>(folder + "none.txt")));
  // Both posted messages are handled here, while the editor is still disabled. Enabling it before
  // this call would let the first reply in.
  QCoreApplication::sendPostedEvents();
  EXPECT_TRUE(Trhv_edit().is_empty(f->rhv_edit));
  f->rhv_edit->setEnabled(true);
  // The missing file is posted first, so the reply after it also shows that a failed read does not
  // stop the next one. The exact text compared below shows that the missing file added nothing.
  ASSERT_TRUE(KVM_FAST_REPLY_CHOSEN.post(f->Handle(), std::make_unique<std::string>(folder + "none.txt")));
  ASSERT_TRUE(KVM_FAST_REPLY_CHOSEN.post(f->Handle(), std::make_unique<std::string>(folder + "r1.txt")));
  ASSERT_TRUE(kv_test::pump_until([&] { return !Trhv_edit().is_empty(f->rhv_edit); }));
  EXPECT_EQ(f->rhv_edit->toPlainText(), QStringLiteral("see you at noon"));
  tag_font_data font{};
  Trhv_edit().get_font(f->rhv_edit, font);
  EXPECT_EQ(std::u16string(font.name), u"Serif Face");
  EXPECT_EQ(font.size, -20);
  EXPECT_TRUE(font.italic);
}

}  // namespace
}  // namespace kv
