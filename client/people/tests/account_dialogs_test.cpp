// The password change and the contact-group editor: their checks in order, the requests they
// send, the answers and the time-outs counted in ticks of their timers, one dialog at a time.
#include <QPointer>

#include <vector>

#include "client/people/account_wire.h"
#include "client/people/changepassword_form.h"
#include "client/people/groupedit_form.h"
#include "client/people/tests/people_test_support.h"
#include "client/session/directory_messages.h"
#include "client/session/tests/packet_recorder.h"
#include "framework/account_packets.h"
#include "framework/commands.h"
#include "framework/group_packets.h"
#include "framework/packet.h"
#include "platform/md5.h"

namespace kv {
namespace {

using Packets = std::vector<std::vector<uint8_t>>;

// Drives the password dialog by calling its OK handler and firing its time-out timer directly, so
// no test waits for real time, and judges it by the packets recorded and the message boxes shown.
// The dialog is reached through g_changepasswordform, which outlives a single test, so the fixture
// has to close it.
class PasswordTest : public AccountDialogTest {
 protected:
  Tfrm_changepasswordform* open() {
    Tfrm_changepasswordform* f = show_changepassword_form(nullptr);
    return f;
  }
  void type(Tfrm_changepasswordform* f, const QString& old_text, const QString& new_text, const QString& again) {
    f->edt_oldpswd->Text = old_text;
    f->edt_newpswd->Text = new_text;
    f->edt_newpswd1->Text = again;
  }
  // Closes the dialog before the base fixture goes down. Left open, it would be handed to the next
  // test by open(), with this test's texts and waiting state.
  void TearDown() override {
    if (g_changepasswordform != nullptr) g_changepasswordform->Close();
    AccountDialogTest::TearDown();
  }
  // What the dialog sent, through the client's one sender.
  Packets sent() const { return recorder_.packets(); }
  kvtest::PacketRecorder recorder_;
};

TEST_F(PasswordTest, ChecksComeBeforeTheRequest) {
  struct Row {
    const char *old_text, *new_text, *again, *box;
  } rows[] = {
      {"", "neu", "neu", "message_pswd_msg1"},
      {"alt", "", "neu", "message_pswd_msg1"},
      {"alt", "neu", "", "message_pswd_msg1"},
      {"alt", "Geheim", "geheim", "message_pswd_msg2"},  // differing only in letter case
      {"alt", "neu1", "neu2", "message_pswd_msg2"},
  };
  // One dialog serves the five rows: a failed check leaves it open and not waiting, ready for the
  // next texts.
  Tfrm_changepasswordform* f = open();
  for (const Row& r : rows) {
    type(f, QString::fromUtf8(r.old_text), QString::fromUtf8(r.new_text), QString::fromUtf8(r.again));
    f->but_okClick(nullptr);
    EXPECT_EQ(last_box(), text_of(r.box)) << r.old_text << "/" << r.new_text << "/" << r.again;
    EXPECT_FALSE(f->waiting());
  }
  // Checked once after the loop, which covers the five rows together, since the recorder is not
  // cleared between them.
  EXPECT_TRUE(sent().empty());
}

TEST_F(PasswordTest, SendsBothDigestsOfTheUtf8BytesAndWaits) {
  Tfrm_changepasswordform* f = open();
  type(f, QStringLiteral("alt"), QStringLiteral("neü-pässe"), QStringLiteral("neü-pässe"));
  f->but_okClick(nullptr);
  ASSERT_EQ(sent().size(), 1u);
  // sent() returns a copy, so the copy is kept in a local: a pointer taken straight from sent()[0]
  // would dangle at the end of its statement.
  const Packets got = sent();
  const uint8_t* p = got[0].data();
  EXPECT_EQ(sent()[0].size(), kPasswordRequestSize);
  EXPECT_EQ(packet_command(p), kCmdPasswordChange);
  tag_password_change_fields asked;
  ASSERT_TRUE(read_password_change(p, got[0].size(), asked));
  EXPECT_EQ(asked.uid, 7u);
  EXPECT_EQ(asked.old_digest, md5_hex(std::string("alt")));
  // The digest is taken over UTF-8, where ü is C3 BC and ä is C3 A4. The escapes end here because
  // '-' and 's' are no hex digits; a letter from a to f in that place would be read as part of the
  // escape.
  EXPECT_EQ(asked.new_digest, md5_hex(std::string("ne\xC3\xBC-p\xC3\xA4sse")));
  EXPECT_TRUE(f->waiting());
  // Waiting does not grey the OK button; waiting() is the state to ask.
  EXPECT_TRUE(f->but_ok->isEnabled());
  EXPECT_EQ(box_count(), 0u);
}

// Of the 17 letters a to q put in at once, the first 16 stay and q is dropped; the text is not
// refused as a whole.
TEST_F(PasswordTest, SixteenCharactersFitASeventeenthDoesNot) {
  Tfrm_changepasswordform* f = open();
  f->edt_oldpswd->insert(QStringLiteral("abcdefghijklmnopq"));
  EXPECT_EQ(f->edt_oldpswd->text(), QStringLiteral("abcdefghijklmnop"));
}

TEST_F(PasswordTest, TenTicksWithoutAnswerGiveTheMessageAndOkSendsAgain) {
  Tfrm_changepasswordform* f = open();
  type(f, QStringLiteral("alt"), QStringLiteral("neu"), QStringLiteral("neu"));
  f->but_okClick(nullptr);
  // Nine ticks must change nothing; the tenth, fired below, ends the wait, shows the message and
  // stops the timer.
  for (int i = 0; i < 9; ++i) f->tmr_changetimeout->fire();
  EXPECT_TRUE(f->waiting());
  EXPECT_EQ(box_count(), 0u);
  f->tmr_changetimeout->fire();
  EXPECT_EQ(last_box(), text_of("message_pswd_msg3"));
  EXPECT_FALSE(f->waiting());
  EXPECT_FALSE(f->tmr_changetimeout->Enabled);
  f->but_okClick(nullptr);
  EXPECT_EQ(sent().size(), 2u);
  // The texts are unchanged after the time-out, so the second request must equal the first byte
  // for byte; a counter or time stamp in the packet would break this.
  EXPECT_EQ(sent()[0], sent()[1]);
}

TEST_F(PasswordTest, ResultsFromTheServer) {
  struct Row {
    uint32_t result;
    const char* box;
    bool closed, waiting;
  } rows[] = {
      {1, "message_pswd_msg6", false, false},
      {2, "message_pswd_msg5", false, false},
      {9, nullptr, false, true},
      {0, "message_pswd_msg4", true, false},
  };
  // The row that closes the dialog comes last. The earlier ones leave it open, so open() returns
  // the same dialog, and result 0 arrives after result 9 has left it waiting.
  for (const Row& r : rows) {
    // Cleared for each row, so that result 9, which shows no box, is not judged by the box of the
    // row before.
    dialogs_.boxes.clear();
    Tfrm_changepasswordform* f = open();
    type(f, QStringLiteral("alt"), QStringLiteral("neu"), QStringLiteral("neu"));
    f->but_okClick(nullptr);
    // A dialog that closes is deleted once settle() has run, so the guarded pointer tells whether
    // f may still be used; the checks on f below run only for rows that leave it open.
    QPointer<Tfrm_changepasswordform> alive(f);
    KVM_PASSWORD_RESULT.send(f->Handle(), 7, r.result);
    settle();
    EXPECT_EQ(last_box(), r.box ? text_of(r.box) : QString()) << r.result;
    EXPECT_EQ(alive.isNull(), r.closed) << r.result;
    EXPECT_EQ(g_changepasswordform == nullptr, r.closed) << r.result;
    if (!r.closed) {
      EXPECT_EQ(f->waiting(), r.waiting) << r.result;
      // Result 9 is unknown to the dialog and ignored: it goes on waiting, so its timer is left
      // out of this check.
      if (r.result != 9) {
        EXPECT_FALSE(f->tmr_changetimeout->Enabled);
      }
    }
  }
}

TEST_F(PasswordTest, TwoOpeningsGiveOneDialogAndClosingEmptiesTheEdits) {
  Tfrm_changepasswordform* a = open();
  Tfrm_changepasswordform* b = open();
  EXPECT_EQ(a, b);
  type(a, QStringLiteral("alt"), QStringLiteral("neu"), QStringLiteral("neu"));
  QPointer<TEdit> edit(a->edt_oldpswd);
  a->Close();
  EXPECT_EQ(g_changepasswordform, nullptr);
  // Close() may already have freed the edit; its text can be read only while the guarded pointer
  // is still set.
  if (!edit.isNull()) {
    EXPECT_TRUE(edit->text().isEmpty());
  }
  settle();
}

class GroupEditTest : public AccountDialogTest {
 protected:
  // Id 0 opens the editor for a new group, with type 0 and an empty name. Another id takes both
  // from the directory, and falls back to the same values when the group is not found.
  Tform_groupedit* open(uint32_t gid) {
    const tag_group_data* g = gid != 0 ? directory_.groups.find_group(gid) : nullptr;
    Tform_groupedit* f = show_groupedit_form(nullptr, gid, g ? g->gtype : 0, g ? g->gname : u"");
    return f;
  }
  void TearDown() override {
    if (g_groupedit != nullptr) g_groupedit->Close();
    AccountDialogTest::TearDown();
  }
  // What the dialog sent, through the client's one sender.
  Packets sent() const { return recorder_.packets(); }
  kvtest::PacketRecorder recorder_;
};

// The name limit counts UTF-8 bytes, not characters: 64 times é is 128 bytes and refused, while
// the first 126 bytes, 63 whole characters, are sent. Names clash only when their letter case
// agrees too, and a group may keep its own name.
TEST_F(GroupEditTest, NamesCheckedInOrder) {
  std::string long_name;
  for (int i = 0; i < 64; ++i) long_name += "\xC3\xA9";  // 64 characters, 128 bytes
  struct Row {
    uint32_t gid;
    std::string name;
    const char* box;  // null: sent
  } rows[] = {
      {0, "", "form_groupedit_msgbox1"},
      {0, "a*b", "form_groupedit_msgbox2"},
      {0, "Friends", "form_groupedit_msgbox8"},
      {0, "friends", nullptr},   // differs in letter case only
      {10, "Friends", nullptr},  // its own name
      {10, "Work", "form_groupedit_msgbox8"},
      {10, "WORK", nullptr},
      {0, long_name, "form_groupedit_msgbox13"},
      {0, long_name.substr(0, 126), nullptr},
  };
  for (const Row& r : rows) {
    dialogs_.boxes.clear();
    recorder_.clear();
    Tform_groupedit* f = open(r.gid);
    f->edt_name->Text = QString::fromStdString(r.name);
    f->but_okClick(nullptr);
    if (r.box != nullptr) {
      EXPECT_EQ(last_box(), text_of(r.box)) << r.gid << " " << r.name;
      EXPECT_TRUE(sent().empty()) << r.name;
      EXPECT_FALSE(f->waiting());
    } else {
      EXPECT_EQ(box_count(), 0u) << r.name;
      ASSERT_EQ(sent().size(), 1u) << r.name;
      const Packets got = sent();
      const uint8_t* p = got[0].data();
      EXPECT_EQ(packet_command(p), r.gid == 0 ? kCmdGroupCreate : kCmdGroupRename);
      tag_group_name_fields asked;
      ASSERT_TRUE(read_group_name_request(p, got[0].size(), asked)) << r.name;
      EXPECT_EQ(asked.owner, 7u);
      EXPECT_EQ(asked.gid, r.gid);
      // A new group goes out with kind 3 although the editor was opened with type 0; a rename
      // carries the type of group 10.
      EXPECT_EQ(asked.value, 3u);
      EXPECT_EQ(asked.name, r.name);
      EXPECT_TRUE(f->waiting());
      EXPECT_EQ(f->but_cancel->text(), text_of("form_groupedit_but_close"));
    }
    // Closed after each row so that the next one gets a fresh editor for its own id, without the
    // waiting state of this one.
    f->Close();
    settle();
  }
}

TEST_F(GroupEditTest, FifteenTicksWithoutAnswerReenableTheDialog) {
  Tform_groupedit* f = open(0);
  f->edt_name->Text = QStringLiteral("Neu");
  f->but_okClick(nullptr);
  for (int i = 0; i < 14; ++i) f->tmr_timeout->fire();
  EXPECT_TRUE(f->waiting());
  f->tmr_timeout->fire();
  EXPECT_FALSE(f->waiting());
  EXPECT_EQ(last_box(), text_of("form_groupedit_msgbox3"));
  EXPECT_EQ(f->but_cancel->text(), text_of("form_groupedit_but_cancel"));
}

// A refusal shows its message and stops the time-out but leaves the editor waiting; a later
// success still closes it.
TEST_F(GroupEditTest, AnswersCloseOrReport) {
  for (uint32_t gid : {0u, 10u}) {
    dialogs_.boxes.clear();
    Tform_groupedit* f = open(gid);
    f->edt_name->Text = QStringLiteral("Neu");
    f->but_okClick(nullptr);
    f->on_server_reply(gid, false);
    EXPECT_EQ(last_box(), text_of(gid == 0 ? "form_groupedit_msgbox5" : "form_groupedit_msgbox7"));
    EXPECT_TRUE(f->waiting());
    EXPECT_FALSE(f->tmr_timeout->Enabled);
    QPointer<Tform_groupedit> alive(f);
    // 44 is neither of the ids the editor was opened with: a success closes it whatever group it
    // names here.
    f->on_server_reply(44, true);
    settle();
    EXPECT_TRUE(alive.isNull());
    EXPECT_EQ(g_groupedit, nullptr);
  }
}

}  // namespace
}  // namespace kv
