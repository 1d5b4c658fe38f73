// The profile card in the default skin with the English texts: what a save sends for each kind of
// change, what the kernel's answers do to the local copies, the checks before a save, the rights,
// a colleague's card with its private remark, and the messages the card answers.
#include <QCoreApplication>
#include <QPointer>

#include <algorithm>
#include <functional>

#include <cstring>
#include <string>
#include <vector>

#include "client/conversation/rich/rhv_edit.h"
#include "client/people/information_form.h"
#include "client/people/tests/people_test_support.h"
#include "client/platform/message_numbers.h"
#include "client/session/directory_messages.h"
#include "client/session/tests/packet_recorder.h"
#include "client/store/imdb.h"
#include "client/store/sqlite_tables.h"
#include "framework/commands.h"
#include "framework/packet.h"
#include "framework/profile_packets.h"
#include "platform/codepage.h"
#include "testkit/eventually.h"

namespace kv {
namespace {

// The window the card reports to: what it was sent (2179 with its two texts) and posted (2102).
class OwnerWindow : public TForm {
 public:
  // Holds client message numbers from 2000 to 2999 in order of arrival, both sent and posted. It
  // is not emptied by itself, so a test that counts one message clears it first.
  std::vector<uint32_t> messages;
  std::u16string name, show;
  void WndProc(TMessage& m) override {
    // The two parameters are pointers to the sender's texts, so the strings are copied while the
    // message is being handled; the test reads them after the sender has gone on.
    if (m.Msg == KVM_OWN_NAME_TEXTS) {
      name = reinterpret_cast<const char16_t*>(m.WParam);
      show = reinterpret_cast<const char16_t*>(m.LParam);
    }
    if (m.Msg >= 2000 && m.Msg < 3000) messages.push_back(m.Msg);
    TForm::WndProc(m);
  }
};

// Request 21 read back.
struct SavedProfile {
  // basic and extended are the request's flags for its two parts. A part whose flag is 0 is not in
  // the packet, and its number stays 0 and its list of texts empty.
  uint32_t uid = 0, basic = 0, extended = 0, sex = 0, age = 0;
  std::vector<std::string> basic_texts, extended_texts;
};
// Reads the head at fixed offsets (length 0, command 4, size of the head 12, user 16, the two
// flags 20 and 24), then moves the cursor to the end of the head. From there the parts follow
// without gaps: sex and five texts if basic is set, then age and ten texts if extended is set. The
// order of the reads is therefore the layout itself, and swapping two of them would read every
// later field from the wrong place.
SavedProfile read_save(const std::vector<uint8_t>& p) {
  SavedProfile s;
  TMemGet in(p.data(), static_cast<uint32_t>(p.size()));
  uint32_t length = 0, command = 0, fixed = 0;
  EXPECT_TRUE(in.u32_at(0, length) && in.u32_at(4, command) && in.u32_at(12, fixed));
  EXPECT_EQ(length, p.size());
  EXPECT_EQ(command, kCmdProfileUpdate);
  EXPECT_EQ(fixed, kProfileSaveHead);
  in.u32_at(16, s.uid);
  in.u32_at(20, s.basic);
  in.u32_at(24, s.extended);
  in.seek(fixed);
  if (s.basic) {
    in.get_u32(s.sex);
    // emplace_back returns the new element, so each text is read straight into its place in the
    // list.
    for (int i = 0; i < 5; ++i) in.get_string(s.basic_texts.emplace_back());
  }
  if (s.extended) {
    in.get_u32(s.age);
    for (int i = 0; i < 10; ++i) in.get_string(s.extended_texts.emplace_back());
  }
  // The single reads after the head are not checked one by one; this is the check that the packet
  // did hold all the parts its flags promise.
  EXPECT_FALSE(in.failed());
  return s;
}

class InformationCardTest : public AccountDialogTest {
 protected:
  // The base comes first because the directory of files and the contact directory used below are
  // its members. The owner window must exist before open(), which hands its handle to the card.
  void SetUp() override {
    AccountDialogTest::SetUp();
    ASSERT_TRUE(store_.open_utf8(dir_.file("msg.db")));
    g_dbx_imdb = &store_;
    // One digit for each right, counted from 0. The rows further down switch off right 3 (the own
    // name), right 4 (the show text) or right 5 (saving at all) by a 0 in that place.
    directory_.permission.set_from_text("111111000000000000000000");
    auto* dept = new tag_dept_data;
    dept->did = 10;
    dept->name = u"Sales";
    directory_.depts.update_dept(dept);
    add_user(7, u"ann", u"Ann Lee", u"Hello", 1, u"");
    add_user(8, u"ben", u"Ben Ode", u"Away", 0, u"old friend");
    // Telephone, jobs and mobile equal those add_user gave the user record, so an untouched own
    // card finds no difference. Version 3 is the starting point for the later checks: 4 after a
    // stored save, still 3 after one that failed.
    seed_local(7, 30, 3);
    owner_ = create_form<OwnerWindow>();
  }
  // The card goes before the window it reports to. g_dbx_imdb is cleared here because store_ is a
  // member and is destroyed only after TearDown. A test whose card closed by itself has set card_
  // to null, and deleting null does nothing.
  void TearDown() override {
    delete card_;
    card_ = nullptr;
    delete owner_;
    g_dbx_imdb = nullptr;
    AccountDialogTest::TearDown();
  }
  void add_user(uint32_t uid, const char16_t* account, const char16_t* name, const char16_t* show, uint8_t sex,
                const char16_t* remark) {
    auto* u = new tag_user_data;
    u->uid = uid;
    u->account = account;
    u->name = name;
    u->show = show;
    u->sex = sex;
    u->tel = u"100";
    u->jobs = u"Clerk";
    u->mobile = u"200";
    u->remark = remark;
    // The membership is made with the record the directory returns, not with the one passed in.
    // Department 10 is what gives the card its \"(Sales)\" and its department field.
    tag_user_data* in = directory_.users.add_or_update(u);
    directory_.depts.add_membership(10, in->uid, 0);
  }
  // A local profile equal to the one the card shows for the user record's texts.
  void seed_local(uint32_t uid, int32_t age, uint32_t version) {
    tag_user_exte e;
    // Zeroing the whole record ends every text and leaves the unset ones empty; the empty province
    // in a save comes from this. The byte counts below include the terminator: \"100\" is 4 units
    // of 2 bytes, so 8, \"Clerk\" is 12 and \"Oslo\" 10.
    std::memset(&e, 0, sizeof e);
    e.uid = uid;
    e.age = age;
    std::memcpy(e.tel, u"100", 8);
    std::memcpy(e.jobs, u"Clerk", 12);
    std::memcpy(e.mobile, u"200", 8);
    std::memcpy(e.fax, u"300", 8);
    std::memcpy(e.city, u"Oslo", 10);
    e.extver = version;
    ASSERT_GE(store_.insert(&e, kPartExte), 0);
  }
  // The uid set here is the key of the lookup, and the rest of the record is filled from the
  // table. Without exactly one row the expectation fails, and the caller still gets a record, so
  // its own checks run on.
  tag_user_exte local(uint32_t uid) {
    tag_user_exte e;
    std::memset(&e, 0, sizeof e);
    e.uid = uid;
    EXPECT_EQ(store_.select_by_id(&e, kPartExte), 1);
    return e;
  }
  // Overwrites card_ without deleting what it pointed to. A test that opens cards in a loop must
  // delete the old one, or know it closed, and set card_ to null before the next round.
  Tfrm_informationform* open(uint32_t uid) {
    card_ = create_form<Tfrm_informationform>(owner_->Handle());
    card_->show_user(uid);
    card_->show();
    return card_;
  }
  // The requests of one command sent so far.
  std::vector<std::vector<uint8_t>> sent_of(uint32_t command) const { return sent_.packets_of(command); }
  // True once the card closed (freed, or on its way out); the card is no longer the test's.
  bool closed() {
    // A QPointer turns null when its object is destroyed, so it can be asked after settle() has
    // run the pending events, while card_ itself would dangle. card_ is not reset here; the
    // callers do that, otherwise TearDown would delete the card a second time.
    QPointer<Tfrm_informationform> card(card_);
    settle();
    return card.isNull() || card->closing_free();
  }

  Tdbx_imdb store_;
  OwnerWindow* owner_ = nullptr;
  Tfrm_informationform* card_ = nullptr;
  kvtest::PacketRecorder sent_;  // what the card sent, through the client's one sender
};

TEST_F(InformationCardTest, OwnCardSendsOnlyThePartsThatChanged) {
  struct Row {
    const char* what;
    std::function<void(Tfrm_informationform*)> edit;
    uint32_t basic, extended;
    // Left empty in rows that send no basic part. The checks of the extended part use that to tell
    // the fax row from the telephone row.
    std::vector<std::string> basic_texts;  // name, show, tel, jobs, mobile
    uint32_t sex;
  };
  const Row rows[] = {
      {"nothing changed", [](Tfrm_informationform*) {}, 0, 0, {}, 0},
      {"only the name",
       [](Tfrm_informationform* c) { c->edt_name->setText("Ann Berg"); },
       1,
       0,
       {"Ann Berg", "Hello", "100", "Clerk", "200"},
       1},
      {"only the fax", [](Tfrm_informationform* c) { c->edt_fax->setText("301"); }, 0, 1, {}, 0},
      {"only the sex",
       [](Tfrm_informationform* c) { c->cbb_sex->setCurrentIndex(1); },
       1,
       0,
       {"Ann Lee", "Hello", "100", "Clerk", "200"},
       0},
      {"the telephone is in both parts",
       [](Tfrm_informationform* c) { c->edt_tel->setText("101"); },
       1,
       1,
       {"Ann Lee", "Hello", "101", "Clerk", "200"},
       1},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.what);
    // The recorder keeps packets across rows, so it is emptied before the card opens; the count of
    // one save below then belongs to this row alone.
    sent_.clear();
    Tfrm_informationform* c = open(7);
    EXPECT_TRUE(c->editable());
    EXPECT_FALSE(c->edt_name->isReadOnly());
    EXPECT_TRUE(c->but_changepswd->isVisible());
    r.edit(c);
    c->but_okClick(nullptr);
    const auto saves = sent_of(kCmdProfileUpdate);
    // With nothing to store, OK sends no request and closes the card at once, so there is no
    // waiting state to check.
    if (r.basic == 0 && r.extended == 0) {
      EXPECT_TRUE(saves.empty());
      EXPECT_TRUE(closed());
      card_ = nullptr;
      continue;
    }
    ASSERT_EQ(saves.size(), 1u);
    const SavedProfile s = read_save(saves[0]);
    EXPECT_EQ(s.uid, 7u);
    EXPECT_EQ(s.basic, r.basic);
    EXPECT_EQ(s.extended, r.extended);
    if (r.basic) {
      EXPECT_EQ(s.sex, r.sex);
      EXPECT_EQ(s.basic_texts, r.basic_texts);
    }
    if (r.extended) {
      EXPECT_EQ(s.age, 30u);
      // The fax row has no basic texts, so telephone 100 and fax 301 are expected. The telephone
      // row expects its own third text, 101, here too, because that field travels in both parts,
      // and the fax it left at 300.
      EXPECT_EQ(s.extended_texts[0], r.basic_texts.empty() ? "100" : r.basic_texts[2]);  // telephone
      EXPECT_EQ(s.extended_texts[2], r.basic_texts.empty() ? "301" : "300");             // fax
      EXPECT_EQ(s.extended_texts[6], "");                                                // province
      EXPECT_EQ(s.extended_texts[7], "Oslo");
    }
    // Waiting: the fields are read-only and disabled, OK too, the status in red.
    EXPECT_TRUE(c->waiting());
    EXPECT_FALSE(c->but_ok->isEnabled());
    EXPECT_FALSE(c->edt_name->isEnabled());
    EXPECT_EQ(c->lbl_tooltips->text(), text_of("informationform_tooltip_updating"));
    delete c;
    card_ = nullptr;
  }
}

TEST_F(InformationCardTest, StoredAnswerUpdatesTheLocalCopiesAndCloses) {
  Tfrm_informationform* c = open(7);
  c->edt_name->setText("Ann Berg");
  c->edt_age->setText("");
  c->edt_fax->setText("301");
  Tgui_richedit* show = c->mem_show;
  Tfrm_informationform::set_plain_text(show, u"Back on Monday");
  c->but_okClick(nullptr);
  ASSERT_EQ(sent_of(kCmdProfileUpdate).size(), 1u);
  EXPECT_EQ(read_save(sent_of(kCmdProfileUpdate)[0]).age, 0u);
  // The arguments are the user and a result that is not 0, meaning stored. No events are run
  // before the checks that follow, so the local table, the directory, the owner's texts and the
  // box must all be done when perform returns.
  KVM_PROFILE_RESULT.perform(c, 7, 1);
  // The local table holds what was sent (an empty age as the 0 sent) one version on.
  const tag_user_exte e = local(7);
  EXPECT_EQ(e.age, 0);
  EXPECT_EQ(std::u16string(e.fax), u"301");
  EXPECT_EQ(e.extver, 4u);
  {
    // The read lock covers only the look at the record and is released with this block, before
    // closed() runs the event loop.
    Tread_guard g(directory_.lock);
    const tag_user_data* u = directory_.users.find_user(7);
    EXPECT_EQ(u->name, u"Ann Berg");
    EXPECT_EQ(u->show, u"Back on Monday");
  }
  EXPECT_EQ(run_base_->my_name, u"Ann Berg");
  EXPECT_EQ(owner_->name, u"Ann Berg");
  EXPECT_EQ(owner_->show, u"Back on Monday");
  EXPECT_EQ(last_box(), text_of("informationform_msgbox1"));
  EXPECT_TRUE(closed());
  card_ = nullptr;
}

TEST_F(InformationCardTest, UnstoredOrMissingAnswerResumesEditing) {
  struct Row {
    const char* what;
    std::function<void(Tfrm_informationform*)> answer;
    const char* box;  // nullptr: none
    bool still_waiting;
  };
  const Row rows[] = {
      {"the kernel stored nothing", [](Tfrm_informationform* c) { KVM_PROFILE_RESULT.perform(c, 7, 0); }, nullptr,
       false},
      {"no answer in six ticks",
       [](Tfrm_informationform* c) {
         // The ticks are fired by hand, so no real time passes. The fifth must leave the card
         // waiting and the sixth must end the wait with the error box.
         for (int i = 0; i < 5; ++i) c->tmr_wait_restore->fire();
         EXPECT_TRUE(c->waiting());
         c->tmr_wait_restore->fire();
       },
       "message_wait_error", false},
      {"an answer about another user", [](Tfrm_informationform* c) { KVM_PROFILE_RESULT.perform(c, 8, 1); },
       "informationform_msgbox4", true},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.what);
    // Boxes are counted over the whole test, so each row compares with the number before it: the
    // first row must add none, the other two one each.
    const size_t boxes = box_count();
    Tfrm_informationform* c = open(7);
    c->edt_fax->setText("999");
    c->but_okClick(nullptr);
    r.answer(c);
    EXPECT_EQ(box_count(), boxes + (r.box != nullptr ? 1u : 0u));
    if (r.box != nullptr) {
      EXPECT_EQ(last_box(), text_of(r.box));
    }
    // An answer for user 8 does not end the wait for user 7: the card shows a box and stays
    // disabled. In the other two rows the fields and OK come back.
    EXPECT_EQ(c->waiting(), r.still_waiting);
    EXPECT_EQ(c->but_ok->isEnabled(), !r.still_waiting);
    EXPECT_EQ(c->edt_fax->isEnabled(), !r.still_waiting);
    if (!r.still_waiting) {
      EXPECT_EQ(c->lbl_tooltips->text(), text_of("informationform_tooltip_er"));
    }
    // Nothing was stored locally.
    EXPECT_EQ(std::u16string(local(7).fax), u"300");
    EXPECT_EQ(local(7).extver, 3u);
    delete c;
    card_ = nullptr;
  }
}

TEST_F(InformationCardTest, ChecksComeBeforeTheSaveInTheirOrder) {
  struct Row {
    const char* what;
    const char* rights;
    std::function<void(Tfrm_informationform*)> edit;
    const char* box;
    const char* focus;  // the control that takes the focus (nullptr: not checked)
  };
  const Row rows[] = {
      {"without the right to edit", "111110000000000000000000",
       [](Tfrm_informationform* c) { c->edt_fax->setText("1"); }, "message_error_noeditinfopur", nullptr},
      {"an empty name", "111111000000000000000000", [](Tfrm_informationform* c) { c->edt_name->setText(""); },
       "informationform_msgbox2", "edt_name"},
      {"a comma in the name", "111111000000000000000000",
       [](Tfrm_informationform* c) { c->edt_name->setText("Lee, Ann"); }, "message_error_vstring", "edt_name"},
      {"the show text before the city", "111111000000000000000000",
       [](Tfrm_informationform* c) {
         // Two fields are changed in this row. The focus expected below, mem_show, tells which of
         // them stopped the save.
         c->edt_city->setText("O'Neill");
         Tfrm_informationform::set_plain_text(c->mem_show, u"a|b");
       },
       "message_error_vstring", "mem_show"},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.what);
    // Rights are set before the card is opened, because the card is built and filled under them.
    directory_.permission.set_from_text(r.rights);
    sent_.clear();
    Tfrm_informationform* c = open(7);
    r.edit(c);
    c->but_okClick(nullptr);
    EXPECT_EQ(last_box(), text_of(r.box));
    EXPECT_TRUE(sent_of(kCmdProfileUpdate).empty());
    EXPECT_FALSE(c->waiting());
    if (r.focus != nullptr) {
      ASSERT_NE(c->focusWidget(), nullptr);
      EXPECT_EQ(c->focusWidget()->objectName(), QString::fromUtf8(r.focus));
    }
    delete c;
    card_ = nullptr;
  }
}

TEST_F(InformationCardTest, RightsDecideWhatTheOwnCardEdits) {
  const struct {
    const char* rights;
    bool name_editable, show_editable;
  } rows[] = {
      {"111111000000000000000000", true, true},
      {"111011000000000000000000", false, true},
      {"111101000000000000000000", true, false},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.rights);
    directory_.permission.set_from_text(r.rights);
    Tfrm_informationform* c = open(7);
    EXPECT_EQ(!c->edt_name->isReadOnly(), r.name_editable);
    EXPECT_EQ(!c->mem_show->isReadOnly(), r.show_editable);
    EXPECT_FALSE(c->edt_fax->isReadOnly());
    delete c;
    card_ = nullptr;
  }
}

// A colleague who never gave an age: the card's age box stays empty (no "0").
TEST_F(InformationCardTest, AColleagueWithNoAgeShowsNone) {
  Tfrm_informationform* c = open(8);
  // The profile is stored after the card opened and then announced, as for one that has just
  // arrived. The city check proves that it reached the card; without it an empty age box would
  // prove nothing.
  seed_local(8, 0, 2);
  KVM_PROFILE.perform(c, 8);
  EXPECT_EQ(c->edt_city->text(), QStringLiteral("Oslo")) << "the profile was shown";
  EXPECT_TRUE(c->edt_age->text().isEmpty()) << c->edt_age->text().toStdString();
}

TEST_F(InformationCardTest, ColleagueCardShowsAndTakesTheRemark) {
  Tfrm_informationform* c = open(8);
  // 19 carries the local version (none yet).
  ASSERT_EQ(sent_of(kCmdProfileRead).size(), 1u);
  const std::vector<uint8_t> query = sent_of(kCmdProfileRead)[0];
  EXPECT_EQ(query.size(), kProfileQuerySize);
  tag_profile_query_fields asked;
  ASSERT_TRUE(read_profile_query(query.data(), query.size(), asked));
  EXPECT_EQ(asked.asker, 7u);
  EXPECT_EQ(asked.uid, 8u);
  EXPECT_EQ(asked.version, 0u);
  EXPECT_FALSE(c->editable());
  EXPECT_TRUE(c->edt_name->isReadOnly());
  EXPECT_TRUE(c->edt_fax->isReadOnly());
  EXPECT_FALSE(c->cbb_sex->isVisible());
  EXPECT_TRUE(c->edt_sex->isVisible());
  // User 8 has sex 0, which is the second of the two texts. This agrees with the own card, where
  // choosing index 1 sends 0.
  EXPECT_EQ(c->edt_sex->text(), text_of("informationform_cbb_sex2"));
  EXPECT_FALSE(c->but_changepswd->isVisible());
  EXPECT_EQ(c->edt_remark->text(), QStringLiteral("old friend"));
  EXPECT_TRUE(c->edt_remark->isVisible());
  EXPECT_EQ(c->lbl_tooltips->text(), QStringLiteral("Profile of Ben Ode (Sales)"));
  EXPECT_EQ(c->edt_dept->text(), QStringLiteral("Sales"));

  // A profile arriving for the user fills the extended fields.
  seed_local(8, 41, 2);
  KVM_PROFILE.perform(c, 8);
  EXPECT_EQ(c->edt_age->text(), QStringLiteral("41"));
  EXPECT_EQ(c->edt_city->text(), QStringLiteral("Oslo"));
  // Shown again, the card asks with the version now stored.
  c->Perform(KVM_SIGNED_IN_NOTICE, 0, 0);
  ASSERT_EQ(sent_of(kCmdProfileRead).size(), 2u);
  const std::vector<uint8_t> again = sent_of(kCmdProfileRead)[1];
  ASSERT_TRUE(read_profile_query(again.data(), again.size(), asked));
  EXPECT_EQ(asked.version, 2u);
  EXPECT_EQ(c->edt_age->text(), QStringLiteral("41"));

  struct Row {
    const char* what;
    bool confirmed;
    QString typed;
    const char16_t* remark;  // the user record's remark after
    bool sent;
  };
  // The rows run on one card and build on each other: cancelling must leave the first remark,
  // which the second row replaces and the third removes.
  const Row rows[] = {
      {"cancelled", false, QString(), u"old friend", false},
      {"a new remark, trimmed", true, QStringLiteral("  team lead  "), u"team lead", true},
      {"an empty remark removes it", true, QString(), u"", true},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.what);
    sent_.clear();
    owner_->messages.clear();
    // The fake dialog's answer must be in place before the click, because the click asks and acts
    // on it before returning.
    dialogs_.input_confirmed = r.confirmed;
    dialogs_.next_input = r.typed;
    c->spb_remark->click();
    ASSERT_FALSE(dialogs_.inputs.empty());
    EXPECT_EQ(dialogs_.inputs.back().caption, text_of("informationform_inputbox1"));
    EXPECT_EQ(dialogs_.inputs.back().prompt, text_of("informationform_inputbox2"));
    const auto remarks = sent_of(kCmdRemarkSet);
    ASSERT_EQ(remarks.size(), r.sent ? 1u : 0u);
    {
      Tread_guard g(directory_.lock);
      // The user's record changes as soon as the remark is confirmed; no answer from the kernel is
      // played here.
      EXPECT_EQ(directory_.users.find_user(8)->remark, r.remark);
    }
    if (!r.sent) continue;
    EXPECT_EQ(remarks[0].size(), kRemarkRequestSize);
    tag_remark_fields remark;
    ASSERT_TRUE(read_remark(remarks[0].data(), remarks[0].size(), remark));
    EXPECT_EQ(remark.owner, 7u);
    EXPECT_EQ(remark.uid, 8u);
    EXPECT_EQ(remark.text, utf16_to_utf8(r.remark));
    EXPECT_EQ(c->edt_remark->isVisible(), r.remark[0] != 0);
    // This message is posted, so it reaches the owner only when events are processed. The count
    // must be exactly one, which also rules out a double repaint.
    EXPECT_TRUE(kvtest::eventually([&] {
      QCoreApplication::processEvents();
      return std::count(owner_->messages.begin(), owner_->messages.end(), KVM_REPAINT_CONTACTS) == 1;
    }));
  }

  // On a colleague's card OK only closes it.
  sent_.clear();
  c->but_okClick(nullptr);
  EXPECT_TRUE(sent_of(kCmdProfileUpdate).empty());
  EXPECT_TRUE(closed());
  card_ = nullptr;
}

TEST_F(InformationCardTest, AnswersItsMessages) {
  Tfrm_informationform* c = open(8);
  // A language change keeps exactly the two choices of sex.
  KVM_LANGUAGE_CHANGED.perform(c, nullptr);
  KVM_LANGUAGE_CHANGED.perform(c, nullptr);
  EXPECT_EQ(c->cbb_sex->count(), 2);
  // A user's texts changed: the card shows them again (and asks for the profile again).
  {
    // The write lock must be released before the message below, which makes the card read this
    // record again.
    Twrite_guard g(directory_.lock);
    directory_.users.find_user(8)->name = u"Ben Odegaard";
  }
  const size_t queries = sent_of(kCmdProfileRead).size();
  KVM_USER_TEXTS.perform(c, 8);
  EXPECT_EQ(c->edt_name->text(), QStringLiteral("Ben Odegaard"));
  EXPECT_EQ(sent_of(kCmdProfileRead).size(), queries + 1);
  // The user was removed: a box, then the card closes itself.
  KVM_USER_REMOVED.perform(c, 8);
  EXPECT_EQ(last_box(), text_of("otherlang_iddeleted"));
  // The box comes while the message is handled, but the close follows later, so the test polls;
  // closed() itself runs the events that finish it.
  EXPECT_TRUE(kvtest::eventually([&] { return closed(); }));
  card_ = nullptr;
}

}  // namespace
}  // namespace kv
