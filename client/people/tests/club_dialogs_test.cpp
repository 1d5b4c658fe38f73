// The club dialogs against a small directory (departments Sales and Research, the signed-in user
// 7 owning the approval club 70 with member 8, and member of 8's club 71): the search's keyword,
// result rows and joining; the owner's accepting and refusing of a request and the requester's
// view of the answer; the club details with their quotes, notice and answers; the member editor's
// added and removed sets and its request.
#include <QApplication>
#include <QJsonArray>
#include <QJsonObject>
#include <QKeyEvent>
#include <QPointer>

#include <functional>
#include <vector>

#include "client/foundation/optiondata.h"
#include "client/foundation/text_format.h"
#include "client/people/club_search_form.h"
#include "client/people/club_wire.h"
#include "client/people/clubinfo_form.h"
#include "client/people/clubuser_form.h"
#include "client/people/tests/people_test_support.h"
#include "client/platform/test_control.h"
#include "client/platform/tests/test_app.h"
#include "client/platform/timer.h"
#include "client/session/directory_messages.h"
#include "client/session/tests/packet_recorder.h"
#include "client/shell/shots/contact_directory.h"
#include "client/skin/contact_node.h"
#include "framework/commands.h"
#include "framework/packet.h"

namespace kv {
namespace {

using Packets = std::vector<std::vector<uint8_t>>;

class ClubDialogTest : public AccountDialogTest {
 protected:
  void SetUp() override {
    AccountDialogTest::SetUp();
    kv_test::fill_directory(
        directory_, {{1, 0, 0, 1, u"Company"}, {2, 1, 1, 2, u"Sales"}, {3, 1, 1, 3, u"Research"}},
        {{7, u"Owen", 0, 1, 0, {2}}, {8, u"Ada", 0, 2, 0, {2}}, {9, u"Ben", 0, 1, 0, {3}}, {10, u"Cy", 4, 1, 0, {3}}});
    directory_.clubs.set_own_uid(7);
    directory_.clubs.add_or_update_club(70, 7, "Chess", "", 0, 1);
    directory_.clubs.add_or_update_club(71, 8, "Choir", "", 0, 0);
    for (uint32_t uid : {7u, 8u}) directory_.clubs.add_member_id(70, uid);
    for (uint32_t uid : {7u, 8u}) directory_.clubs.add_member_id(71, uid);
    const std::string program = dir_.file("program");
    QDir().mkpath(QString::fromStdString(program));
    options_ = std::make_unique<Tfun_optiondata>(program, dir_.file("appdata"));
    options_->load_data_dir();
    QDir().mkpath(QString::fromStdString(options_->data_dir() + "7"));
    options_->open_user_config(7);
    g_optiondata = options_.get();
  }
  void TearDown() override {
    for (QWidget* w : QApplication::topLevelWidgets()) {
      if (auto* f = dynamic_cast<TForm*>(w)) f->Close();
    }
    settle();
    g_optiondata = nullptr;
    g_protocol = nullptr;
    AccountDialogTest::TearDown();
  }
  // Records go out through the one sender as the transceiver's do: offline (the recorder
  // refusing), nothing goes and the record is not kept.
  Tclub_senders recording() {
    Tclub_senders s;
    s.record = [this](const tag_db_message& r) {
      if (recorder_.refuse) return false;
      records_.push_back(r);
      return true;
    };
    return s;
  }
  template <class T>
  std::vector<T*> open_forms() const {
    std::vector<T*> out;
    for (QWidget* w : QApplication::topLevelWidgets())
      if (auto* f = dynamic_cast<T*>(w); f != nullptr && f->isVisible()) out.push_back(f);
    return out;
  }

  // What the dialogs sent, through the client's one sender.
  Packets packets() const { return recorder_.packets(); }
  kvtest::PacketRecorder recorder_;
  std::vector<tag_db_message> records_;
  std::unique_ptr<Tfun_optiondata> options_;
};

// ---- search ---------------------------------------------------------------------------------------

class FindClubTest : public ClubDialogTest {
 protected:
  Tfrm_findclubform* open() {
    Tfrm_findclubform* f = show_findclub_form(nullptr);
    f->senders = recording();
    f->OnSearch = [this](const std::string& keyword, Trun_findclubs* results) {
      ++searches_;
      keyword_ = keyword;
      results_ = results;
    };
    return f;
  }
  // The kernel's answer: open club 73 of Ben, approval club 74 of Ben, hidden 75 of Ben, 71 (a
  // member's), 76 of a creator the client does not know.
  void answer(Tfrm_findclubform* f) {
    ASSERT_NE(results_, nullptr);
    auto add = [&](uint32_t cid, uint32_t creator, uint32_t jointype, uint32_t members, const char16_t* name) {
      tag_find_club c;
      c.cid = cid;
      c.creator = creator;
      c.jointype = jointype;
      c.members = members;
      c.name = name;
      results_->results[cid] = c;
    };
    add(73, 9, 0, 4, u"Chemists");
    add(74, 9, 1, 2, u"Cheesemakers");
    add(75, 9, 2, 1, u"Chiefs");
    add(71, 8, 0, 2, u"Choir");
    add(76, 99, 0, 9, u"Chaos");
    KVM_CLUB_SEARCH_DONE.send(f->Handle(), 5);
  }
  int row_of(Tfrm_findclubform* f, uint32_t cid) {
    for (int i = 0; i < f->lvw_clublist->ItemsCount(); ++i)
      if (f->row_record(i) != nullptr && f->row_record(i)->cid == cid) return i;
    return -1;
  }
  void choose(Tfrm_findclubform* f, uint32_t cid) {
    QTreeWidgetItem* item = f->lvw_clublist->topLevelItem(row_of(f, cid));
    ASSERT_NE(item, nullptr);
    f->lvw_clublist->setCurrentItem(item);
    item->setSelected(true);
  }
  int searches_ = 0;
  std::string keyword_;
  Trun_findclubs* results_ = nullptr;
};

// Enter in the keyword box finds, as the Find button does.
TEST_F(FindClubTest, EnterInTheKeywordBoxFinds) {
  Tfrm_findclubform* f = open();
  f->edt_keyword->setFocus();
  f->edt_keyword->Text = QStringLiteral("Che");
  QKeyEvent press(QEvent::KeyPress, Qt::Key_Return, Qt::NoModifier, QStringLiteral("\r"));
  QCoreApplication::sendEvent(f->edt_keyword, &press);
  EXPECT_EQ(searches_, 1);
  EXPECT_EQ(keyword_, "Che");
  EXPECT_EQ(f->page(), 1);
}

TEST_F(FindClubTest, AnEmptyKeywordAsksForOneAndSearchesNothing) {
  Tfrm_findclubform* f = open();
  f->edt_keyword->Text = QStringLiteral("   ");
  f->but_findclubClick(nullptr);
  EXPECT_EQ(last_box(), text_of("findclubform_msgbox3"));
  EXPECT_EQ(searches_, 0);
  EXPECT_EQ(f->page(), 0);
}

TEST_F(FindClubTest, ResultsListClubsOfKnownCreatorsWithTheMemberIcon) {
  Tfrm_findclubform* f = open();
  f->edt_keyword->Text = QStringLiteral("  Ch\u00e9  ");
  f->but_findclubClick(nullptr);
  EXPECT_EQ(searches_, 1);
  EXPECT_EQ(keyword_, "Ch\xC3\xA9");
  EXPECT_EQ(f->page(), 1);
  EXPECT_FALSE(f->but_findclub->isEnabled());
  answer(f);
  // The club of the unknown creator is left out; the rows keep the kernel's order (by club id).
  ASSERT_EQ(f->lvw_clublist->ItemsCount(), 4);
  const QStringList want[] = {{"Choir", "Ada", "2", text_of("findclubform_clubstate1")},
                              {"Chemists", "Ben", "4", text_of("findclubform_clubstate1")},
                              {"Cheesemakers", "Ben", "2", text_of("findclubform_clubstate2")},
                              {"Chiefs", "Ben", "1", ""}};
  for (int i = 0; i < 4; ++i) {
    QTreeWidgetItem* item = f->lvw_clublist->topLevelItem(i);
    for (int c = 0; c < 4; ++c) EXPECT_EQ(item->text(c), want[i][c]) << i << "," << c;
  }
  EXPECT_EQ(f->lbl_clubcount->text(),
            QString::fromStdU16String(format_text(get_text_or_empty("findclubform_lbl_clubcount1"), {4})));
  // Find all sends an empty keyword and says "found".
  f->but_prevClick(nullptr);
  f->rbt_findall->setChecked(true);
  f->but_findclubClick(nullptr);
  EXPECT_EQ(keyword_, "");
  answer(f);
  EXPECT_EQ(f->lbl_clubcount->text(),
            QString::fromStdU16String(format_text(get_text_or_empty("findclubform_lbl_clubcount"), {4})));
}

// A search made after joining: the login server's count may not have heard of the join, and the
// user's own member list of a club he is in gives the count; other clubs keep the server's.
TEST_F(FindClubTest, ASearchCountsTheMembersOfTheUsersOwnClubsFromHisMemberList) {
  const struct {
    const char* what;
    uint32_t cid;
    std::vector<uint32_t> own_list;  // the user's member list of the club (empty: not a member)
    const char* shown;
  } rows[] = {
      {"a club he joined since the server counted: his list", 74, {9, 7}, "2"},
      {"a club whose list grew past the server's count: his list", 71, {7, 8, 9}, "3"},
      {"a club he is not in: the server's count", 73, {}, "4"},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.what);
    if (!r.own_list.empty()) {
      directory_.clubs.add_or_update_club(r.cid, 9, "c", "", 0, 1);
      directory_.clubs.clear_members(r.cid);
      for (uint32_t uid : r.own_list) directory_.clubs.add_member_id(r.cid, uid);
    }
    Tfrm_findclubform* f = open();
    f->rbt_findall->setChecked(true);
    f->but_findclubClick(nullptr);
    answer(f);
    ASSERT_GE(row_of(f, r.cid), 0);
    EXPECT_EQ(f->lvw_clublist->topLevelItem(row_of(f, r.cid))->text(2), QString::fromUtf8(r.shown));
    EXPECT_EQ(f->row_record(row_of(f, r.cid))->members, QString::fromUtf8(r.shown).toUInt());
    f->Close();
    settle();
    if (r.cid != 71 && !r.own_list.empty()) directory_.clubs.remove_club(r.cid);
  }
}

TEST_F(FindClubTest, JoiningByTheClubsRule) {
  const struct {
    const char* what;
    uint32_t cid;
    size_t packets;
    size_t join_forms;
    const char* box;
  } rows[] = {
      {"an open club: 310 at once", 73, 1, 0, nullptr},
      {"an approval club: the request dialog", 74, 0, 1, nullptr},
      {"a hidden club: nothing", 75, 0, 0, nullptr},
      {"a member already: a message", 71, 0, 0, "findclubform_msgbox1"},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.what);
    recorder_.clear();
    const size_t boxes = box_count();
    Tfrm_findclubform* f = open();
    f->rbt_findall->setChecked(true);
    if (f->page() == 1) f->but_prevClick(nullptr);
    f->but_findclubClick(nullptr);
    answer(f);
    choose(f, r.cid);
    f->spb_findclubClick(nullptr);
    ASSERT_EQ(packets().size(), r.packets);
    if (r.packets == 1) {
      EXPECT_EQ(packets()[0], make_club_join(73, 9, 7, 0, 0, u"Chemists"));
      EXPECT_TRUE(f->isVisible());  // the dialog stays for the kernel's answer
    }
    const std::vector<Tfrm_joinclubform*> joins = open_forms<Tfrm_joinclubform>();
    EXPECT_EQ(joins.size(), r.join_forms);
    if (!joins.empty()) {
      Tfrm_joinclubform* j = joins.front();
      EXPECT_TRUE(j->lbl_tips1->text().contains(QStringLiteral("Cheesemakers")));
      EXPECT_TRUE(j->lbl_tips2->text().contains(QStringLiteral("Ben")));
      j->mem_verifymsg->setPlainText(QStringLiteral("I make brie"));
      j->senders = recording();
      j->but_sendClick(nullptr);
      ASSERT_EQ(records_.size(), 1u);
      EXPECT_EQ(records_[0].type, kMsgJoinRequest);
      EXPECT_EQ(records_[0].recvid, 9u);
      EXPECT_EQ(records_[0].sendid, 7u);
      EXPECT_STREQ(records_[0].customobj, "74");
      EXPECT_STREQ(records_[0].message, "I make brie");
      EXPECT_EQ(last_box(), text_of("joinclubform_msgbox1"));
      settle();
      EXPECT_TRUE(open_forms<Tfrm_joinclubform>().empty());
    } else if (r.box != nullptr) {
      EXPECT_EQ(box_count(), boxes + 1);
      EXPECT_EQ(last_box(), text_of(r.box));
    }
    f->Close();
    settle();
  }
}

TEST_F(FindClubTest, TheKernelsConfirmationMarksTheRow) {
  Tfrm_findclubform* f = open();
  f->rbt_findall->setChecked(true);
  f->but_findclubClick(nullptr);
  answer(f);
  const QImage before = f->lvw_clublist->topLevelItem(row_of(f, 73))->icon(0).pixmap(24, 24).toImage();
  const QImage member = f->lvw_clublist->topLevelItem(row_of(f, 71))->icon(0).pixmap(24, 24).toImage();
  EXPECT_NE(before, member);
  KVM_CLUB_JOINED_NEW.send(f->Handle(), 73);
  EXPECT_EQ(f->lvw_clublist->topLevelItem(row_of(f, 73))->icon(0).pixmap(24, 24).toImage(), member);
  EXPECT_EQ(f->lvw_clublist->topLevelItem(row_of(f, 73))->icon(2).pixmap(24, 24).toImage(), member);
  EXPECT_EQ(last_box(), text_of("findclubform_msgbox2"));
}

// A join is told once, on the road it took: an open club joined with the join button by the box
// when the kernel confirms it; a club that needed its owner's approval by the owner's answer, with
// no box beside it when the kernel's confirmation of the membership reaches the open search.
TEST_F(FindClubTest, AJoinIsToldOnceOnItsRoad) {
  const struct {
    const char* what;
    uint32_t cid;
    bool request;  // the join opens the request dialog, and the owner answers
    const char* box;
    int members_then;  // the row's count once joined
  } rows[] = {
      {"an open club: the box", 73, false, "findclubform_msgbox2", 5},
      {"an approval club: the owner's answer alone", 74, true, nullptr, 3},
  };
  TestControl control;
  auto ask = [&](QJsonObject request) { return control.handle(request).value(QStringLiteral("ok")).toBool(); };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.what);
    Tfrm_findclubform* f = open();
    f->setObjectName(QStringLiteral("findclub"));
    f->rbt_findall->setChecked(true);
    f->but_findclubClick(nullptr);
    answer(f);
    ASSERT_TRUE(ask({{QStringLiteral("cmd"), QStringLiteral("row")},
                     {QStringLiteral("window"), QStringLiteral("findclub")},
                     {QStringLiteral("control"), QStringLiteral("lvw_clublist")},
                     {QStringLiteral("row"), row_of(f, r.cid)}}));
    ASSERT_TRUE(kv_test::pump_until([&] { return f->spb_findclub->isEnabled(); }));
    ASSERT_TRUE(ask({{QStringLiteral("cmd"), QStringLiteral("click")},
                     {QStringLiteral("window"), QStringLiteral("findclub")},
                     {QStringLiteral("control"), QStringLiteral("spb_findclub")}}));
    if (r.request) {
      ASSERT_TRUE(kv_test::pump_until([&] { return !open_forms<Tfrm_joinclubform>().empty(); }));
      Tfrm_joinclubform* j = open_forms<Tfrm_joinclubform>().front();
      j->senders = recording();
      ASSERT_TRUE(ask({{QStringLiteral("cmd"), QStringLiteral("click")},
                       {QStringLiteral("window"), QStringLiteral("Tfrm_joinclubform")},
                       {QStringLiteral("control"), QStringLiteral("but_send")}}));
      ASSERT_TRUE(kv_test::pump_until([&] { return !records_.empty(); }));
    } else {
      ASSERT_TRUE(kv_test::pump_until([&] { return !packets().empty(); }));
    }
    const size_t boxes = box_count();
    // The owner accepted: her 310 made the user a member, and the kernel says so; the session
    // lists the club first.
    directory_.clubs.add_or_update_club(r.cid, 9, "joined", "", 0, r.request ? 1 : 0);
    KVM_CLUB_JOINED_NEW.send(f->Handle(), r.cid);
    // The row counts him and shows him a member; the member list that follows sets the count.
    EXPECT_EQ(f->lvw_clublist->topLevelItem(row_of(f, r.cid))->text(2), QString::number(r.members_then));
    KVM_CLUB_MEMBERS.send(f->Handle(), r.cid, 12);
    EXPECT_EQ(f->lvw_clublist->topLevelItem(row_of(f, r.cid))->text(2), QStringLiteral("12"));
    if (r.request) {
      tag_db_message accepted{};
      make_join_answer_record(accepted, true, r.cid, 9, 7, u"Cheesemakers", "t");
      show_joinclubverify_form(accepted);
    }
    settle();
    const size_t answers = open_forms<Tfrm_joinclubverifyform>().size();
    EXPECT_EQ(box_count() - boxes + answers, 1u) << "the join is told once";
    if (r.box != nullptr) {
      ASSERT_EQ(box_count(), boxes + 1);
      EXPECT_EQ(last_box(), text_of(r.box));
    } else {
      EXPECT_EQ(answers, 1u);
    }
    const QImage member = f->lvw_clublist->topLevelItem(row_of(f, 71))->icon(0).pixmap(24, 24).toImage();
    EXPECT_EQ(f->lvw_clublist->topLevelItem(row_of(f, r.cid))->icon(0).pixmap(24, 24).toImage(), member);
    for (Tfrm_joinclubverifyform* v : open_forms<Tfrm_joinclubverifyform>()) v->Close();
    f->Close();
    settle();
    directory_.clubs.remove_club(r.cid);
    recorder_.clear();
    records_.clear();
  }
}

// A join with the join button that the kernel refuses is told with the reason.
TEST_F(FindClubTest, ARefusedJoinSaysWhy) {
  Tfrm_findclubform* f = open();
  f->rbt_findall->setChecked(true);
  f->but_findclubClick(nullptr);
  answer(f);
  f->join_refused({.cid = 73, .command = kCmdClubJoin, .limit = 4, .members = 4, .refused = {{7, kClubRefusedFull}}});
  EXPECT_EQ(last_box(), text_of("form_club_refused") + QStringLiteral("\nOwen: The club is full: 4 of 4 members."));
  EXPECT_NE(f->lvw_clublist->topLevelItem(row_of(f, 73))->text(2), QStringLiteral("5"));
}

// The session answers a search into the table it was given: a dialog closed before the answer
// takes its table out of the session's hands, so the answer writes nowhere.
TEST_F(FindClubTest, ADialogClosedBeforeTheAnswerLeavesTheSessionNoTable) {
  Tptl_protocol protocol(0);
  g_protocol = &protocol;
  Tfrm_findclubform* f = show_findclub_form(nullptr);
  f->rbt_findall->setChecked(true);
  f->but_findclubClick(nullptr);
  EXPECT_EQ(protocol.club_search_results, f->results());
  f->Close();
  settle();
  EXPECT_EQ(g_findclubform, nullptr);
  EXPECT_EQ(protocol.club_search_results, nullptr);
}

// ---- requests and answers --------------------------------------------------------------------------

tag_db_message request_record(const char* customobj, uint32_t from = 9) {
  tag_db_message rec{};
  rec.type = kMsgJoinRequest;
  rec.sendid = from;
  rec.recvid = 7;
  std::strncpy(rec.customobj, customobj, sizeof rec.customobj - 1);
  std::strncpy(rec.message, "Let me in, I play \"well\"", sizeof rec.message - 1);
  return rec;
}

// The owner's yes sends the 310 and waits, hidden, for the kernel's word: the requester is told
// "accepted" once the kernel's notice shows him a member, and nothing when the kernel refused
// him, when the owner is told why instead. Notices of other joins leave the dialog waiting.
TEST_F(ClubDialogTest, TheAcceptedAnswerWaitsForTheKernel) {
  const tag_club_refusal_fields full{
      .cid = 70, .command = kCmdClubJoin, .limit = 2, .members = 2, .refused = {{9, kClubRefusedFull}}};
  const tag_club_refusal_fields no_user{
      .cid = 70, .command = kCmdClubJoin, .limit = 100, .members = 2, .refused = {{9, kClubRefusedNoUser}}};
  const struct {
    const char* what;
    std::function<void(Tfrm_joinclubverifyform*)> kernel;
    bool accepted;    // the requester is sent "accepted"
    const char* box;  // the owner's box, after "Ben could not join the club "Chess"." (none: "")
  } rows[] = {
      {"the kernel lets him in", [](Tfrm_joinclubverifyform* f) { f->member_in(70, 9); }, true, ""},
      {"the club is full", [&](Tfrm_joinclubverifyform* f) { f->join_refused(full); }, false,
       "The club is full: 2 of 2 members."},
      {"no user has the id", [&](Tfrm_joinclubverifyform* f) { f->join_refused(no_user); }, false,
       "No user has the id 9."},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.what);
    Tfrm_joinclubverifyform* f = show_joinclubverify_form(request_record("70"));
    QPointer<Tfrm_joinclubverifyform> alive(f);
    f->senders = recording();
    EXPECT_EQ(f->mem_verifymsg->toPlainText(), QStringLiteral("Let me in, I play \"well\""));
    EXPECT_TRUE(f->lbl_tips1->text().contains(QStringLiteral("Ben")));
    EXPECT_TRUE(f->lbl_tips1->text().contains(QStringLiteral("Chess")));
    f->but_okClick(nullptr);
    ASSERT_EQ(packets().size(), 1u);
    EXPECT_EQ(packets()[0], make_club_join(70, 7, 9, 0, 1, u"Chess"));
    EXPECT_FALSE(f->isVisible());
    // Word of other joins and of other refusals changes nothing.
    EXPECT_EQ(joinclubverify_form_awaiting(70, 9), f);
    f->member_in(70, 8);
    f->member_in(71, 9);
    f->join_refused({.cid = 71, .command = kCmdClubJoin, .limit = 2, .members = 2, .refused = {{9, kClubRefusedFull}}});
    f->join_refused(
        {.cid = 70, .command = kCmdClubMembers, .limit = 2, .members = 2, .refused = {{9, kClubRefusedFull}}});
    settle();
    EXPECT_TRUE(records_.empty());
    ASSERT_FALSE(alive.isNull());
    const size_t boxes = box_count();
    r.kernel(f);
    if (r.accepted) {
      ASSERT_EQ(records_.size(), 1u);
      EXPECT_EQ(records_[0].type, kMsgJoinAccepted);
      EXPECT_EQ(records_[0].sendid, 7u);
      EXPECT_EQ(records_[0].recvid, 9u);
      EXPECT_STREQ(records_[0].customobj, "70");
      EXPECT_EQ(box_count(), boxes);
    } else {
      EXPECT_TRUE(records_.empty());
      ASSERT_EQ(box_count(), boxes + 1);
      EXPECT_EQ(last_box(), QStringLiteral("Ben could not join the club \"Chess\".\n") + QString::fromUtf8(r.box));
    }
    settle();
    EXPECT_TRUE(alive.isNull());
    EXPECT_EQ(joinclubverify_form_awaiting(70, 9), nullptr);
    recorder_.clear();
    records_.clear();
  }
}

// A dialog closed while it waits is no longer named: the kernel's later word reaches nobody.
TEST_F(ClubDialogTest, WordAfterTheDialogClosedIsDropped) {
  Tfrm_joinclubverifyform* f = show_joinclubverify_form(request_record("70"));
  f->senders = recording();
  f->but_okClick(nullptr);
  ASSERT_EQ(joinclubverify_form_awaiting(70, 9), f);
  f->Close();
  settle();
  EXPECT_EQ(joinclubverify_form_awaiting(70, 9), nullptr);
  EXPECT_TRUE(records_.empty());
}

// A requester the club lists already is told at once; no 310 is sent.
TEST_F(ClubDialogTest, AMemberAlreadyIsToldAtOnce) {
  directory_.clubs.add_member_id(70, 9);
  Tfrm_joinclubverifyform* f = show_joinclubverify_form(request_record("70"));
  f->senders = recording();
  f->but_okClick(nullptr);
  EXPECT_TRUE(packets().empty());
  ASSERT_EQ(records_.size(), 1u);
  EXPECT_EQ(records_[0].type, kMsgJoinAccepted);
}

// The 310 of an accepted request carries the club's type as the club list gave it.
TEST_F(ClubDialogTest, AnAcceptedRequestSendsTheClubsType) {
  directory_.clubs.add_or_update_club(72, 7, "Band", "", 3, 1);
  Tfrm_joinclubverifyform* f = show_joinclubverify_form(request_record("72"));
  f->senders = recording();
  f->but_okClick(nullptr);
  ASSERT_EQ(packets().size(), 1u);
  EXPECT_EQ(packets()[0], make_club_join(72, 7, 9, 3, 1, u"Band"));
  f->member_in(72, 9);
  settle();
}

TEST_F(ClubDialogTest, ARefusalSendsOnlyTheAnswerWithTheClubsName) {
  Tfrm_joinclubverifyform* f = show_joinclubverify_form(request_record("70"));
  f->senders = recording();
  f->rbt_no->setChecked(true);
  f->but_okClick(nullptr);
  EXPECT_TRUE(packets().empty());
  ASSERT_EQ(records_.size(), 1u);
  EXPECT_EQ(records_[0].type, kMsgJoinRefused);
  EXPECT_STREQ(records_[0].customobj, "Chess");
  EXPECT_STREQ(records_[0].message, "no");
}

// A request whose club field is no number, or names a club this client does not have, only closes.
TEST_F(ClubDialogTest, ARequestForNoKnownClubOnlyCloses) {
  for (const char* field : {"x70", "", "999", "70 "}) {
    SCOPED_TRACE(field);
    recorder_.clear();
    records_.clear();
    Tfrm_joinclubverifyform* f = show_joinclubverify_form(request_record(field));
    QPointer<Tfrm_joinclubverifyform> alive(f);
    f->senders = recording();
    f->but_okClick(nullptr);
    settle();
    EXPECT_TRUE(packets().empty());
    EXPECT_TRUE(records_.empty());
    EXPECT_TRUE(alive.isNull());
  }
}

TEST_F(ClubDialogTest, TheRequesterReadsTheAnswer) {
  tag_db_message refused{};
  make_join_answer_record(refused, false, 200, 8, 7, u"Far away club", "t");
  Tfrm_joinclubverifyform* f = show_joinclubverify_form(refused);
  EXPECT_TRUE(f->lbl_tips1->text().contains(QStringLiteral("Far away club")));
  EXPECT_TRUE(f->lbl_tips1->text().contains(QStringLiteral("Ada")));
  EXPECT_EQ(f->mem_verifymsg->toPlainText(), f->lbl_tips1->text());
  EXPECT_TRUE(f->mem_verifymsg->isVisibleTo(f));
  EXPECT_FALSE(f->lbl_tips1->isVisibleTo(f)) << "the sentence is said once";
  EXPECT_FALSE(f->rbt_yes->isVisibleTo(f));
  EXPECT_FALSE(f->but_ok->isVisibleTo(f));
  EXPECT_EQ(static_cast<QString>(f->Caption), text_of("joinclubverifyform_title2"));
  EXPECT_EQ(f->but_cancel->text(), text_of("joinclubverifyform_but_ok"));
  tag_db_message accepted{};
  make_join_answer_record(accepted, true, 71, 8, 7, u"Choir", "t");
  Tfrm_joinclubverifyform* g = show_joinclubverify_form(accepted);
  EXPECT_TRUE(g->lbl_tips1->text().contains(QStringLiteral("Choir")));
  EXPECT_EQ(static_cast<QString>(g->Caption), text_of("joinclubverifyform_title1"));
}

// ---- club details ------------------------------------------------------------------------------------

TEST_F(ClubDialogTest, DetailsAskForAMissingNoticeAndFillItIn) {
  Tfrm_clubinfoform* f = create_form<Tfrm_clubinfoform>();
  g_clubinfoform = f;
  f->senders = recording();
  f->show_club(70);
  ASSERT_EQ(packets().size(), 1u);
  EXPECT_EQ(packets()[0], make_club_notice_request(70, 7));
  EXPECT_EQ(f->edt_clubinfo_id->text(), QStringLiteral("70"));
  EXPECT_TRUE(f->rbt_needpass->isChecked());
  directory_.clubs.set_club_text(70, "Tuesdays at eight");
  KVM_CLUB_TEXT.send(f->Handle(), 70);
  EXPECT_EQ(f->mem_clubinfo_readme->toPlainText(), QStringLiteral("Tuesdays at eight"));
  // Loaded once, the notice is not asked for again.
  recorder_.clear();
  f->show_club(70);
  EXPECT_TRUE(packets().empty());
}

TEST_F(ClubDialogTest, DetailsSendQuotesAsStoredAndWaitForTheAnswer) {
  directory_.clubs.set_club_text(70, "old");
  Tfrm_clubinfoform* f = show_clubinfo_form(nullptr, 70);
  QPointer<Tfrm_clubinfoform> alive(f);
  f->senders = recording();
  // An empty name: nothing happens.
  f->edt_clubinfo_name->Text = QString();
  f->but_okClick(nullptr);
  EXPECT_TRUE(packets().empty());
  EXPECT_TRUE(f->editing());
  f->edt_clubinfo_name->Text = QStringLiteral("Bob's \"club\"");
  f->mem_clubinfo_readme->setPlainText(QStringLiteral("It's \"open\""));
  f->rbt_hide->setChecked(true);
  f->rbt_none->setChecked(true);
  f->but_okClick(nullptr);
  ASSERT_EQ(packets().size(), 1u);
  const std::vector<uint8_t> p = packets()[0];
  EXPECT_EQ(packet_command(p.data()), kCmdClubUpdate);
  tag_club_update_fields sent;
  ASSERT_TRUE(read_club_update_request(p.data(), p.size(), sent));
  EXPECT_EQ(sent.cid, 70u);
  EXPECT_EQ(sent.name,
            "Bob\x16s \x17"
            "club\x17");
  EXPECT_EQ(sent.notice, "It\x16s \x17open\x17");
  EXPECT_EQ(sent.jointype, 2u);
  EXPECT_EQ(sent.value, f->Handle());
  // The announcement mode is stored at once; the dialog waits.
  EXPECT_EQ(g_optiondata->get_club_msg_mode(70), 3);
  EXPECT_FALSE(f->editing());
  EXPECT_FALSE(f->edt_clubinfo_name->isEnabled());
  EXPECT_FALSE(f->but_ok->isEnabled());
  // A refusal: editing again with the message; success: closed.
  KVM_CLUB_INFO.send(f->Handle(), 70, false);
  EXPECT_TRUE(f->editing());
  EXPECT_TRUE(f->but_ok->isEnabled());
  EXPECT_EQ(last_box(), text_of("form_clubinfo_updateer"));
  KVM_CLUB_INFO.send(f->Handle(), 70, true);
  settle();
  EXPECT_TRUE(alive.isNull());
  EXPECT_EQ(g_clubinfoform, nullptr);
}

// ---- member editor ----------------------------------------------------------------------------------

class MemberEditorTest : public ClubDialogTest {
 protected:
  Tfrm_clubuserform* open() {
    Tfrm_clubuserform* f = show_clubuser_form(nullptr, 70);
    f->senders = recording();
    return f;
  }
};

TEST_F(MemberEditorTest, TheCreatorCannotBeRemoved) {
  Tfrm_clubuserform* f = open();
  EXPECT_EQ(f->shown_members(), (std::vector<uint32_t>{7, 8}));
  ASSERT_TRUE(f->select_member(7));
  EXPECT_FALSE(f->but_del->isEnabled());
  f->but_delClick(nullptr);
  EXPECT_EQ(f->shown_members(), (std::vector<uint32_t>{7, 8}));
  ASSERT_TRUE(f->select_member(8));
  EXPECT_TRUE(f->but_del->isEnabled());
}

TEST_F(MemberEditorTest, ADepartmentAddsEachOfItsUsersOnce) {
  Tfrm_clubuserform* f = open();
  ASSERT_TRUE(f->select_directory(kContactNodeDept, 3));
  f->but_addClick(nullptr);
  f->but_addClick(nullptr);
  EXPECT_EQ(f->shown_members(), (std::vector<uint32_t>{7, 8, 9, 10}));
  EXPECT_EQ(f->added(), (std::vector<uint32_t>{9, 10}));
  // Sales holds members already: nothing new.
  ASSERT_TRUE(f->select_directory(kContactNodeDept, 2));
  f->but_addClick(nullptr);
  EXPECT_EQ(f->added(), (std::vector<uint32_t>{9, 10}));
}

TEST_F(MemberEditorTest, ChangesUndoneBeforeOkAreNotSent) {
  Tfrm_clubuserform* f = open();
  QPointer<Tfrm_clubuserform> alive(f);
  ASSERT_TRUE(f->select_directory(kContactNodeUser, 9));
  f->but_addClick(nullptr);
  ASSERT_TRUE(f->select_member(9));
  f->but_delClick(nullptr);
  ASSERT_TRUE(f->select_member(8));
  f->but_delClick(nullptr);
  ASSERT_TRUE(f->select_directory(kContactNodeUser, 8));
  f->but_addClick(nullptr);
  EXPECT_TRUE(f->added().empty());
  EXPECT_TRUE(f->removed().empty());
  f->but_okClick(nullptr);
  settle();
  EXPECT_TRUE(packets().empty());
  EXPECT_TRUE(alive.isNull());
}

TEST_F(MemberEditorTest, OkSendsOneRequestAndTheClubsListCloses) {
  Tfrm_clubuserform* f = open();
  QPointer<Tfrm_clubuserform> alive(f);
  ASSERT_TRUE(f->select_directory(kContactNodeUser, 10));
  f->but_addClick(nullptr);
  ASSERT_TRUE(f->select_member(8));
  f->but_delClick(nullptr);
  f->but_okClick(nullptr);
  ASSERT_EQ(packets().size(), 1u);
  EXPECT_EQ(packets()[0], make_club_member_change(70, 7, 7, u"Chess", u"", {10}, {8}));
  EXPECT_FALSE(f->but_ok->isEnabled());
  KVM_OWN_CLUB_MEMBERS.send(f->Handle(), 0);
  settle();
  EXPECT_TRUE(alive.isNull());
  EXPECT_EQ(g_clubuserform, nullptr);
}

// A change the kernel cut short: the editor stays open with the club's members as they are and
// says who was not added and why; a refusal of another club's change is not this editor's.
TEST_F(MemberEditorTest, AChangeCutShortListsWhoWasNotAdded) {
  const struct {
    const char* what;
    tag_club_refusal_fields refusal;
    bool closes;
    const char* box;  // after the box's first line
  } rows[] = {
      {"the club full and an id of no user",
       {.cid = 70,
        .command = kCmdClubMembers,
        .limit = 3,
        .members = 3,
        .refused = {{10, kClubRefusedFull}, {12345, kClubRefusedNoUser}}},
       false,
       "\nCy: The club is full: 3 of 3 members.\n12345: No user has the id 12345."},
      {"another club's refusal",
       {.cid = 71, .command = kCmdClubMembers, .limit = 3, .members = 3, .refused = {{10, kClubRefusedFull}}},
       true,
       nullptr},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.what);
    Tfrm_clubuserform* f = open();
    QPointer<Tfrm_clubuserform> alive(f);
    for (uint32_t uid : {9u, 10u}) {
      ASSERT_TRUE(f->select_directory(kContactNodeUser, uid));
      f->but_addClick(nullptr);
    }
    f->but_okClick(nullptr);
    ASSERT_EQ(packets().size(), 1u);
    // The kernel's 311, then its 309 with Ben in.
    f->members_refused(r.refusal);
    directory_.clubs.add_member_id(70, 9);
    const size_t boxes = box_count();
    KVM_OWN_CLUB_MEMBERS.send(f->Handle(), 70);
    settle();
    if (r.closes) {
      EXPECT_TRUE(alive.isNull());
      EXPECT_EQ(box_count(), boxes);
    } else {
      ASSERT_FALSE(alive.isNull());
      EXPECT_EQ(f->shown_members(), (std::vector<uint32_t>{7, 8, 9}));
      EXPECT_TRUE(f->added().empty());
      EXPECT_TRUE(f->but_ok->isEnabled());
      ASSERT_EQ(box_count(), boxes + 1);
      EXPECT_EQ(last_box(), text_of("form_club_refused") + QString::fromUtf8(r.box));
      f->Close();
    }
    settle();
    directory_.clubs.remove_member(70, 9);
    recorder_.clear();
  }
}

// A change the kernel refused as a whole brings no member list: the editor says why at once, keeps
// the owner's changes and lets him press OK again. A change of which the kernel could do nothing
// now (every user it named refused for its own trouble) is refused as a whole too; one user of
// several left out for that is told with the member list that follows, as a club full is.
TEST_F(MemberEditorTest, AChangeRefusedAsAWholeIsToldAtOnce) {
  const struct {
    const char* what;
    uint32_t reason;
    const char* box;  // after the box's first line
  } rows[] = {
      {"the club deleted meanwhile", kClubRefusedGone, "\nBen: This club no longer exists."},
      {"not the user's club to change", kClubRefusedNotAllowed, "\nBen: Only the club's owner can let others in."},
      {"the kernel's database not answering", kClubRefusedNotNow,
       "\nBen: The server could not do this now. Please try again later."},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.what);
    Tfrm_clubuserform* f = open();
    QPointer<Tfrm_clubuserform> alive(f);
    ASSERT_TRUE(f->select_directory(kContactNodeUser, 9));
    f->but_add->click();
    f->but_ok->click();
    ASSERT_EQ(packets().size(), 1u);
    EXPECT_FALSE(f->but_ok->isEnabled());
    const size_t boxes = box_count();
    f->members_refused({.cid = 70, .command = kCmdClubMembers, .refused = {{9, r.reason}}});
    settle();
    ASSERT_FALSE(alive.isNull());
    ASSERT_EQ(box_count(), boxes + 1);
    EXPECT_EQ(last_box(), text_of("form_club_refused") + QString::fromUtf8(r.box));
    EXPECT_TRUE(f->but_ok->isEnabled());
    EXPECT_EQ(f->added(), (std::vector<uint32_t>{9})) << "the change is kept for another try";
    f->but_ok->click();
    EXPECT_EQ(packets().size(), 2u) << "OK sends it again";
    f->Close();
    settle();
    recorder_.clear();
  }
}

// The editor reopened for another club starts from that club's members: nothing added or removed
// for the first club is shown or sent for the second, and a change of the first club still in
// flight does not keep the second's OK greyed (the first club's answer is not this editor's).
TEST_F(MemberEditorTest, ReopenedForAnotherClubItStartsEmpty) {
  const struct {
    const char* what;
    bool first_sent;  // OK pressed for the first club before the reopening
  } rows[] = {
      {"reopened before OK", false},
      {"reopened while the first club's change is in flight", true},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.what);
    Tfrm_clubuserform* f = open();
    ASSERT_TRUE(f->select_directory(kContactNodeUser, 10));
    f->but_add->click();
    ASSERT_TRUE(f->select_member(8));
    f->but_del->click();
    if (r.first_sent) {
      f->but_ok->click();
      ASSERT_EQ(packets().size(), 1u);
      EXPECT_FALSE(f->but_ok->isEnabled());
    }
    const size_t before = packets().size();
    ASSERT_EQ(show_clubuser_form(nullptr, 71), f);
    EXPECT_TRUE(f->added().empty());
    EXPECT_TRUE(f->removed().empty());
    EXPECT_EQ(f->shown_members(), (std::vector<uint32_t>{7, 8}));
    EXPECT_TRUE(f->but_ok->isEnabled());
    ASSERT_TRUE(f->select_directory(kContactNodeUser, 9));
    f->but_add->click();
    f->but_ok->click();
    ASSERT_EQ(packets().size(), before + 1);
    EXPECT_EQ(packets().back(), make_club_member_change(71, 7, 8, u"Choir", u"", {9}, {}));
    f->Close();
    settle();
    recorder_.clear();
  }
}

TEST_F(MemberEditorTest, MoreIdsThanOneRequestHoldsAreRefused) {
  std::vector<kv_test::UserRow> many;
  for (uint32_t uid = 1000; uid < 1000 + kClubMemberIdLimit + 1; ++uid) many.push_back({uid, u"x", 4, 1, 0, {3}});
  kv_test::fill_directory(directory_, {}, many);
  Tfrm_clubuserform* f = open();
  f->rebuild_directory();
  ASSERT_TRUE(f->select_directory(kContactNodeDept, 3));
  f->but_addClick(nullptr);
  EXPECT_GT(f->added().size(), kClubMemberIdLimit);
  f->but_okClick(nullptr);
  EXPECT_TRUE(packets().empty());
  EXPECT_EQ(last_box(), text_of("form_clubuser_msgbox1"));
  EXPECT_TRUE(f->but_ok->isEnabled());
}

TEST_F(MemberEditorTest, TheSearchAddsTheChosenUser) {
  Tfrm_clubuserform* f = open();
  f->edt_search->SetFocus();
  f->edt_search->Perform(WM_SETFOCUS);
  f->edt_search->setText(QStringLiteral("Be"));
  EXPECT_TRUE(f->search_visible());
  f->edt_search->Perform(WM_KEYDOWN, VK_RETURN);
  EXPECT_FALSE(f->search_visible());
  EXPECT_EQ(f->added(), (std::vector<uint32_t>{9}));
}

// Offline nothing a club dialog sends goes out: each dialog says so and stays as it was (no
// "request sent", no hidden wait for the kernel's word, no rule changed), and its same button
// sends once the session is back.
TEST_F(FindClubTest, OfflineTheDialogsSayNothingWentAndStayForAnotherTry) {
  TestControl control;
  auto ask = [&](std::initializer_list<std::pair<QString, QJsonValue>> fields) {
    QJsonObject request;
    for (const auto& [k, v] : fields) request.insert(k, v);
    return control.handle(request).value(QStringLiteral("ok")).toBool();
  };
  auto click = [&](const char* window, const char* name) {
    return ask({{QStringLiteral("cmd"), QStringLiteral("click")},
                {QStringLiteral("window"), QString::fromUtf8(window)},
                {QStringLiteral("control"), QString::fromUtf8(name)}});
  };
  const QString offline_box = text_of("form_club_offline");
  const struct {
    const char* what;
    const char* window;
    std::function<TForm*()> open;  // opens the dialog and readies it through its controls
    const char* press;
    std::function<bool(TForm*)> as_before;  // after the offline press: the dialog as it was
    std::function<bool(TForm*)> went;       // after the press online: the request or answer went
  } rows[] = {
      {"the owner lets the requester in", "Tfrm_joinclubverifyform",
       [&]() -> TForm* {
         Tfrm_joinclubverifyform* f = show_joinclubverify_form(request_record("70"));
         f->senders = recording();
         return f;
       },
       "but_ok", [](TForm* f) { return f->isVisible() && joinclubverify_form_awaiting(70, 9) == nullptr; },
       [&](TForm* f) {
         return !f->isVisible() && joinclubverify_form_awaiting(70, 9) != nullptr &&
                recorder_.packets_of(kCmdClubJoin).size() == 1;
       }},
      {"the owner refuses the requester", "Tfrm_joinclubverifyform",
       [&]() -> TForm* {
         Tfrm_joinclubverifyform* f = show_joinclubverify_form(request_record("70"));
         f->senders = recording();
         EXPECT_TRUE(click("Tfrm_joinclubverifyform", "rbt_no"));
         EXPECT_TRUE(kv_test::pump_until([&] { return f->rbt_no->isChecked(); }));
         return f;
       },
       "but_ok", [&](TForm* f) { return f->isVisible() && records_.empty(); },
       [&](TForm*) { return records_.size() == 1 && records_[0].type == kMsgJoinRefused; }},
      {"the request to join an approval club", "Tfrm_joinclubform",
       [&]() -> TForm* {
         auto* f = create_form<Tfrm_joinclubform>();
         f->senders = recording();
         f->show_club({.cid = 74, .creator = 9, .jointype = 1, .members = 2, .name = u"Cheesemakers"});
         f->Show();
         f->mem_verifymsg->setPlainText(QStringLiteral("I make brie"));
         return f;
       },
       "but_send",
       [&](TForm* f) {
         return f->isVisible() && records_.empty() &&
                static_cast<Tfrm_joinclubform*>(f)->mem_verifymsg->toPlainText() == QStringLiteral("I make brie");
       },
       [&](TForm*) {
         return records_.size() == 1 && records_[0].type == kMsgJoinRequest &&
                last_box() == text_of("joinclubform_msgbox1");
       }},
      {"the join button of an open club", "findclub",
       [&]() -> TForm* {
         Tfrm_findclubform* f = open();
         f->setObjectName(QStringLiteral("findclub"));
         f->rbt_findall->setChecked(true);
         f->but_findclubClick(nullptr);
         answer(f);
         EXPECT_TRUE(ask({{QStringLiteral("cmd"), QStringLiteral("row")},
                          {QStringLiteral("window"), QStringLiteral("findclub")},
                          {QStringLiteral("control"), QStringLiteral("lvw_clublist")},
                          {QStringLiteral("row"), row_of(f, 73)}}));
         EXPECT_TRUE(kv_test::pump_until([&] { return f->spb_findclub->isEnabled(); }));
         return f;
       },
       "spb_findclub", [](TForm* f) { return f->isVisible(); },
       [&](TForm*) { return recorder_.packets_of(kCmdClubJoin).size() == 1; }},
      {"the member editor's change", "Tfrm_clubuserform",
       [&]() -> TForm* {
         Tfrm_clubuserform* f = show_clubuser_form(nullptr, 70);
         f->senders = recording();
         EXPECT_TRUE(f->select_directory(kContactNodeUser, 9));
         EXPECT_TRUE(click("Tfrm_clubuserform", "but_add"));
         EXPECT_TRUE(kv_test::pump_until([&] { return f->added() == std::vector<uint32_t>{9}; }));
         return f;
       },
       "but_ok",
       [](TForm* f) {
         auto* editor = static_cast<Tfrm_clubuserform*>(f);
         return f->isVisible() && editor->but_ok->isEnabled() && editor->added() == std::vector<uint32_t>{9};
       },
       [&](TForm* f) {
         return !static_cast<Tfrm_clubuserform*>(f)->but_ok->isEnabled() &&
                recorder_.packets_of(kCmdClubMembers).size() == 1;
       }},
      {"the club details' new joining rule", "Tfrm_clubinfoform",
       [&]() -> TForm* {
         Tfrm_clubinfoform* f = show_clubinfo_form(nullptr, 70);
         f->senders = recording();
         EXPECT_TRUE(click("Tfrm_clubinfoform", "rbt_hide"));
         EXPECT_TRUE(kv_test::pump_until([&] { return f->rbt_hide->isChecked(); }));
         return f;
       },
       "but_ok",
       [&](TForm* f) {
         return static_cast<Tfrm_clubinfoform*>(f)->editing() && directory_.clubs.find_club(70)->jointype == 1;
       },
       [&](TForm* f) {
         return !static_cast<Tfrm_clubinfoform*>(f)->editing() && directory_.clubs.find_club(70)->jointype == 2 &&
                recorder_.packets_of(kCmdClubUpdate).size() == 1;
       }},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.what);
    recorder_.refuse = true;
    TForm* f = r.open();
    ASSERT_NE(f, nullptr);
    QPointer<TForm> alive(f);
    const size_t boxes = box_count();
    ASSERT_TRUE(click(r.window, r.press));
    ASSERT_TRUE(kv_test::pump_until([&] { return box_count() > boxes; }));
    settle();
    EXPECT_EQ(box_count(), boxes + 1);
    EXPECT_EQ(last_box(), offline_box);
    ASSERT_FALSE(alive.isNull());
    EXPECT_TRUE(r.as_before(f));
    // The session is back: the same button sends.
    recorder_.refuse = false;
    recorder_.clear();
    ASSERT_TRUE(click(r.window, r.press));
    EXPECT_TRUE(kv_test::pump_until([&] { return r.went(alive.data()); }));
    if (!alive.isNull()) alive->Close();
    for (Tfrm_joinclubverifyform* v : open_forms<Tfrm_joinclubverifyform>()) v->Close();
    settle();
    recorder_.clear();
    records_.clear();
  }
}

// A requester who asks again before the owner has answered asks the same thing: the owner sees one
// dialog, his yes sends one join, and the requester hears "accepted" once.
TEST_F(ClubDialogTest, ARequestSentTwiceIsAnsweredOnce) {
  TestControl control;
  auto press_ok = [&] {
    return control
        .handle({{QStringLiteral("cmd"), QStringLiteral("click")},
                 {QStringLiteral("window"), QStringLiteral("Tfrm_joinclubverifyform")},
                 {QStringLiteral("control"), QStringLiteral("but_ok")}})
        .value(QStringLiteral("ok"))
        .toBool();
  };
  auto again = [] {
    tag_db_message rec = request_record("70");
    std::strncpy(rec.message, "Please, I play well", sizeof rec.message - 1);
    return rec;
  };
  const struct {
    const char* what;
    bool yes_before_again;  // the owner said yes (the dialog waits for the kernel) before the second came
  } rows[] = {
      {"the second request while the dialog is open", false},
      {"the second request while the dialog waits for the kernel", true},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.what);
    Tfrm_joinclubverifyform* first = show_joinclubverify_form(request_record("70"));
    first->senders = recording();
    if (r.yes_before_again) {
      ASSERT_TRUE(press_ok());
      ASSERT_TRUE(kv_test::pump_until([&] { return joinclubverify_form_awaiting(70, 9) != nullptr; }));
    }
    Tfrm_joinclubverifyform* second = show_joinclubverify_form(again());
    if (second != first) second->senders = recording();
    settle();
    EXPECT_EQ(open_forms<Tfrm_joinclubverifyform>().size(), r.yes_before_again ? 0u : 1u);
    if (!r.yes_before_again) {
      EXPECT_EQ(first->mem_verifymsg->toPlainText(), QStringLiteral("Please, I play well"));
      ASSERT_TRUE(press_ok());
      ASSERT_TRUE(kv_test::pump_until([&] { return joinclubverify_form_awaiting(70, 9) != nullptr; }));
    }
    // Whatever else the owner presses, one join went.
    for (Tfrm_joinclubverifyform* v : open_forms<Tfrm_joinclubverifyform>()) {
      ASSERT_TRUE(press_ok());
      kv_test::pump_until([v] { return !v->isVisible(); });
    }
    EXPECT_EQ(recorder_.packets_of(kCmdClubJoin).size(), 1u);
    // The kernel lets him in.
    while (Tfrm_joinclubverifyform* waiting = joinclubverify_form_awaiting(70, 9)) waiting->member_in(70, 9);
    settle();
    EXPECT_EQ(records_.size(), 1u) << "one answer";
    for (QWidget* w : QApplication::topLevelWidgets())
      EXPECT_EQ(dynamic_cast<Tfrm_joinclubverifyform*>(w), nullptr) << "no dialog left, shown or hidden";
    recorder_.clear();
    records_.clear();
  }
}

// A colleague deleted before the other reads his words is still named, by his id, and a club the
// list does not hold by its number: no answer or request is shown empty.
TEST_F(ClubDialogTest, WordsOfAColleagueNoLongerListedAreShown) {
  TestControl control;
  auto shown = [&](const char* name) {
    const QJsonObject answer = control.handle({{QStringLiteral("cmd"), QStringLiteral("read")},
                                               {QStringLiteral("window"), QStringLiteral("Tfrm_joinclubverifyform")}});
    for (const QJsonValue& c : answer.value(QStringLiteral("controls")).toArray())
      if (c.toObject().value(QStringLiteral("name")).toString() == QString::fromUtf8(name))
        return c.toObject().value(QStringLiteral("text")).toString();
    return QStringLiteral("(no control)");
  };
  auto answer = [](bool accepted, uint32_t owner, uint32_t cid, const char16_t* club) {
    tag_db_message rec{};
    make_join_answer_record(rec, accepted, cid, owner, 7, club, "t");
    return rec;
  };
  const struct {
    const char* what;
    tag_db_message record;
    const char* control;
    QString text;
  } rows[] = {
      {"accepted by an owner no longer listed", answer(true, 99, 70, u"Chess"), "mem_verifymsg",
       QStringLiteral("99 has let you join the club \"Chess\".")},
      {"refused by an owner no longer listed", answer(false, 99, 70, u"Far away club"), "mem_verifymsg",
       QStringLiteral("99 has refused to let you join the club \"Far away club\".")},
      {"accepted into a club the list does not hold", answer(true, 8, 200, u""), "mem_verifymsg",
       QStringLiteral("Ada has let you join the club \"200\".")},
      {"a request from a user no longer listed", request_record("70", 99), "lbl_tips1",
       QStringLiteral("99 asks to join the club \"Chess\"")},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.what);
    Tfrm_joinclubverifyform* f = show_joinclubverify_form(r.record);
    f->senders = recording();
    EXPECT_EQ(shown(r.control), r.text);
    f->Close();
    settle();
  }
}

}  // namespace
}  // namespace kv
