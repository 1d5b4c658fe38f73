// The main window's club dialogs: the handles its rows forward the kernel's answers to (the club
// details and the member editor only for the club they show, so the editor of one club does not
// close on another club's member list), and the verify dialog it opens for a waiting join request.
#include <gtest/gtest.h>

#include <QApplication>
#include <QJsonArray>
#include <QJsonObject>
#include <QPointer>

#include <cstring>
#include <functional>
#include <memory>
#include <vector>

#include "client/foundation/langres.h"
#include "client/foundation/run_base.h"
#include "client/foundation/text_format.h"
#include "client/people/club_search_form.h"
#include "client/people/club_wire.h"
#include "client/people/clubinfo_form.h"
#include "client/people/clubuser_form.h"
#include "client/platform/test_control.h"
#include "client/platform/tests/test_app.h"
#include "client/session/directory.h"
#include "client/session/directory_messages.h"
#include "client/session/directory_snapshot.h"
#include "client/session/ptl_protocol.h"
#include "client/session/run_net.h"
#include "client/session/session_messages.h"
#include "client/shell/shots/contact_directory.h"
#include "client/shell/tests/main_window_fixture.h"
#include "client/skin/contact_node.h"
#include "client/store/db_message.h"
#include "framework/club_packets.h"
#include "framework/commands.h"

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

// The kernel's word on a join the owner accepted reaches the verify dialog waiting for it through
// the main window: the member notice sends the requester "accepted", a refusal tells the owner
// why and sends the requester nothing; word for a dialog that closed is told by the main window.
TEST(MainWindowClubDialogs, TheKernelsWordOnAJoinReachesTheWaitingDialog) {
  kv_test::core_app();
  MainWindowFixture fx;
  TestMainWindow* w = fx.create();
  world();
  g_directory->clubs.add_or_update_club(53, 1, "Darts", "", 0, 1);
  g_directory->clubs.add_member_id(53, 1);
  auto refusal = [](uint32_t reason) {
    return std::make_unique<tag_club_refusal_fields>(tag_club_refusal_fields{
        .cid = 53, .command = kCmdClubJoin, .limit = 1, .members = 1, .refused = {{2, reason}}});
  };
  // The boxes in the window's language.
  auto text = [](const char* key, std::initializer_list<FormatValue> values) {
    return QString::fromStdU16String(format_text(get_text_or_empty(key), values));
  };
  const QString full = text("form_club_refused_full", {1L, 1L});
  const struct {
    const char* what;
    bool dialog_closed;  // the owner closed the dialog before the word came
    std::function<void(HWND)> kernel;
    bool accepted;
    QString box;
  } rows[] = {
      {"he is in", false, [](HWND h) { KVM_CLUB_MEMBER_JOINED.post(h, 53, 2); }, true, QString()},
      {"the club is full", false, [&](HWND h) { KVM_CLUB_REFUSED.post(h, refusal(kClubRefusedFull)); }, false,
       text("joinclubverifyform_msgbox3", {u"Anna", u"Darts"}) + '\n' + full},
      {"no user has the id", false, [&](HWND h) { KVM_CLUB_REFUSED.post(h, refusal(kClubRefusedNoUser)); }, false,
       text("joinclubverifyform_msgbox3", {u"Anna", u"Darts"}) + '\n' + text("form_club_refused_nouser", {2L})},
      {"the dialog closed first", true, [&](HWND h) { KVM_CLUB_REFUSED.post(h, refusal(kClubRefusedFull)); }, false,
       text("form_club_refused", {}) + QStringLiteral("\nAnna: ") + full},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.what);
    tag_db_message rec{};
    rec.type = kMsgJoinRequest;
    rec.sendid = 2;
    rec.recvid = 1;
    std::strncpy(rec.customobj, "53", sizeof rec.customobj - 1);
    Tfrm_joinclubverifyform* f = show_joinclubverify_form(rec);
    std::vector<tag_db_message> records;
    f->senders.record = [&](const tag_db_message& m) {
      records.push_back(m);
      return true;
    };
    f->but_okClick(nullptr);
    ASSERT_EQ(joinclubverify_form_awaiting(53, 2), f);
    if (r.dialog_closed) f->Close();
    settle();
    const size_t boxes = fx.dialogs.boxes.size();
    r.kernel(w->Handle());
    settle();
    EXPECT_EQ(joinclubverify_form_awaiting(53, 2), nullptr);
    ASSERT_EQ(records.size(), r.accepted ? 1u : 0u);
    if (r.accepted) {
      EXPECT_EQ(records[0].type, kMsgJoinAccepted);
    }
    if (r.box.isEmpty()) {
      EXPECT_EQ(fx.dialogs.boxes.size(), boxes);
    } else {
      ASSERT_EQ(fx.dialogs.boxes.size(), boxes + 1);
      EXPECT_EQ(fx.dialogs.boxes.back().text, r.box);
    }
    w->recorder.clear();
  }
}

// The owner accepts a request with the dialog's own controls; the dialog waits hidden for the
// kernel's word, and ends whatever the word is: each reason of a refusal is said in words (a reason
// this program does not know in general ones), the requester is sent nothing, and a session that
// ends meanwhile takes the waiting dialog with it.
TEST(MainWindowClubDialogs, TheOwnersWaitingDialogEndsWhateverTheKernelSays) {
  kv_test::core_app();
  MainWindowFixture fx;
  TestMainWindow* w = fx.create();
  world();
  // The window's texts in English, so that each reason is seen in its own words.
  Tres_langres english;
  english.set_lang_dir(KV_SOURCE_LANG_DIR "/1033/");
  ASSERT_TRUE(english.load_language_file());
  Tres_langres* const kept = g_langres;
  g_langres = &english;
  struct Restore {
    Tres_langres* kept;
    ~Restore() { g_langres = kept; }
  } restore{kept};
  auto text = [](const char* key, std::initializer_list<FormatValue> values) {
    return QString::fromStdU16String(format_text(get_text_or_empty(key), values));
  };
  auto refused = [](uint32_t reason) {
    return [reason](TestMainWindow* main) {
      KVM_CLUB_REFUSED.post(main->Handle(), std::make_unique<tag_club_refusal_fields>(tag_club_refusal_fields{
                                                .cid = 53, .command = kCmdClubJoin, .refused = {{2, reason}}}));
    };
  };
  const struct {
    const char* what;
    std::function<void(TestMainWindow*)> word;
    const char* reason_key;  // the reason's text in the box; null: no box
    bool accepted = false;   // the requester is told "accepted" (he is in)
  } rows[] = {
      {"the club deleted meanwhile", refused(kClubRefusedGone), "form_club_refused_gone"},
      {"not the owner's club to let him in", refused(kClubRefusedNotAllowed), "form_club_refused_notallowed"},
      // Let in another way meanwhile (the member editor, another dialog): he is in, as the owner
      // wanted, and hears so; the owner is told nothing went wrong.
      {"he is a member already", refused(kClubRefusedMember), nullptr, true},
      {"the kernel could not do it now", refused(kClubRefusedNotNow), "form_club_refused_notnow"},
      {"a reason of a newer kernel", refused(77), "form_club_refused_other"},
      {"the owner signs out", [](TestMainWindow* main) { main->mmu_logout->Click(); }, nullptr},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.what);
    world();
    g_directory->clubs.add_or_update_club(53, 1, "Darts", "", 0, 1);
    g_directory->clubs.add_member_id(53, 1);
    tag_db_message rec{};
    rec.type = kMsgJoinRequest;
    rec.sendid = 2;
    rec.recvid = 1;
    std::strncpy(rec.customobj, "53", sizeof rec.customobj - 1);
    std::strncpy(rec.message, "May I?", sizeof rec.message - 1);
    w->show_join_dialog(rec);
    QPointer<Tfrm_joinclubverifyform> f;
    for (QWidget* top : QApplication::topLevelWidgets())
      if (auto* d = dynamic_cast<Tfrm_joinclubverifyform*>(top); d != nullptr && d->isVisible()) f = d;
    ASSERT_FALSE(f.isNull());
    std::vector<tag_db_message> records;
    f->senders.record = [&](const tag_db_message& m) {
      records.push_back(m);
      return true;
    };
    w->recorder.clear();
    f->rbt_yes->click();
    f->but_ok->click();
    settle();
    ASSERT_EQ(w->recorder.packets_of(kCmdClubJoin).size(), 1u) << "the join goes to the kernel";
    EXPECT_FALSE(f->isVisible()) << "the dialog waits hidden";
    ASSERT_EQ(joinclubverify_form_awaiting(53, 2), f.data());
    const size_t boxes = fx.dialogs.boxes.size();
    r.word(w);
    // A form closed outside the event loop (the sign-out's close step) is freed with the deferred
    // deletes.
    EXPECT_TRUE(kv_test::pump_until([&] {
      QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
      return f.isNull();
    })) << "the dialog ends";
    EXPECT_EQ(joinclubverify_form_awaiting(53, 2), nullptr);
    if (r.accepted) {
      ASSERT_EQ(records.size(), 1u) << "the requester is told once";
      EXPECT_EQ(records[0].type, kMsgJoinAccepted);
    } else {
      EXPECT_TRUE(records.empty()) << "the requester is told nothing";
    }
    if (r.reason_key == nullptr) {
      EXPECT_EQ(fx.dialogs.boxes.size(), boxes);
      continue;
    }
    const QString reason = text(r.reason_key, {});
    EXPECT_FALSE(reason.isEmpty()) << r.reason_key;
    ASSERT_EQ(fx.dialogs.boxes.size(), boxes + 1);
    EXPECT_EQ(fx.dialogs.boxes.back().text, text("joinclubverifyform_msgbox3", {u"Anna", u"Darts"}) + '\n' + reason);
    w->recorder.clear();
  }
}

// The member editor of the own club 50 (members Own, Anna and Bert) with Dora and Emil in the
// directory besides, its controls driven as the owner drives them, and the kernel's packets on
// the change delivered through the session to the main window, which hands them on.
class MemberEditorRoad {
 public:
  // The directory for the editor, once for a test.
  static void world() {
    kv::world();
    kv_test::fill_directory(*g_directory, {}, {{4, u"Dora", 0, 1, 0, {10}}, {5, u"Emil", 0, 1, 0, {10}}});
  }
  explicit MemberEditorRoad(TestMainWindow* w) : w_(w) {
    g_directory->clubs.clear_members(50);
    for (uint32_t uid : {1u, 2u, 3u}) g_directory->clubs.add_member_id(50, uid);
    editor_ = show_clubuser_form(w, 50);
    w->dialogs[MainDialog::kClubMembers] = editor_->Handle();
    w->recorder.clear();
  }
  ~MemberEditorRoad() {
    if (!editor_.isNull()) editor_->Close();
    settle();
    w_->dialogs.erase(MainDialog::kClubMembers);
    w_->recorder.clear();
  }
  Tfrm_clubuserform* editor() const { return editor_.data(); }
  bool open() const { return !editor_.isNull(); }
  // The owner closes the editor with Cancel and opens it again on the same club.
  bool reopen() {
    if (!click("but_cancel") || !kv_test::pump_until([&] {
          settle();
          return !open();
        }))
      return false;
    editor_ = show_clubuser_form(w_, 50);
    w_->dialogs[MainDialog::kClubMembers] = editor_->Handle();
    return open();
  }

  // A click on one of the editor's buttons as the pointer gives it.
  bool click(const char* control) {
    return control_
        .handle({{QStringLiteral("cmd"), QStringLiteral("click")},
                 {QStringLiteral("window"), QStringLiteral("Tfrm_clubuserform")},
                 {QStringLiteral("control"), QString::fromUtf8(control)}})
        .value(QStringLiteral("ok"))
        .toBool();
  }
  // The owner adds the users from the directory and removes the members with the buttons.
  bool change(const std::vector<uint32_t>& add, const std::vector<uint32_t>& remove) {
    for (uint32_t uid : add) {
      if (!editor_->select_directory(kContactNodeUser, uid) || !click("but_add")) return false;
      if (!kv_test::pump_until([&] { return contains(editor_->shown_members(), uid); })) return false;
    }
    for (uint32_t uid : remove) {
      if (!editor_->select_member(uid) || !click("but_del")) return false;
      if (!kv_test::pump_until([&] { return !contains(editor_->shown_members(), uid); })) return false;
    }
    return true;
  }
  size_t sent() const { return w_->recorder.packets_of(kCmdClubMembers).size(); }
  // OK pressed: one more 301 went.
  bool press_ok() {
    const size_t before = sent();
    return click("but_ok") && kv_test::pump_until([&] { return sent() == before + 1; });
  }

  // The kernel's packets, as the session's connection hands them over.
  static void deliver(const std::vector<uint8_t>& p) {
    g_protocol->dispatch_command(p.data(), static_cast<uint32_t>(p.size()), kNetAttached);
  }
  static void refused(const std::vector<tag_club_refused_user>& who, uint32_t limit, uint32_t members) {
    deliver(write_club_refusal(
        {.cid = 50, .command = kCmdClubMembers, .limit = limit, .members = members, .refused = who}));
  }
  // The club's details and members after a change (309), for the requester `value`; or the member
  // list asked for (308).
  static void members(uint32_t command, const std::vector<uint32_t>& uids, uint32_t value = 1) {
    std::vector<uint8_t> body;
    if (command == kCmdClubDetails) append_club_details_start(body, 1, "Chess", "");
    std::vector<tag_club_member_record> records;
    for (uint32_t uid : uids) records.push_back({.uid = uid, .type = static_cast<uint16_t>(uid == 1 ? 2 : 0)});
    append_club_member_list(body, records);
    std::vector<uint8_t> p(kClubMemberHeadSize);
    write_club_member_head(p.data(), command, static_cast<uint32_t>(kClubMemberHeadSize + body.size()),
                           {.cid = 50, .value = value});
    p.insert(p.end(), body.begin(), body.end());
    deliver(p);
  }

 private:
  static bool contains(const std::vector<uint32_t>& v, uint32_t id) {
    return std::find(v.begin(), v.end(), id) != v.end();
  }
  TestMainWindow* w_;
  QPointer<Tfrm_clubuserform> editor_;
  TestControl control_;
};

// Whatever the kernel answers on the owner's change, the member editor ends its wait: refused as a
// whole (nothing of the change went through: the club gone, not his to change, or the kernel unable
// to tell now) the box says why at once, OK is back and the changes stay for another try, and a
// member list that still follows neither closes the editor nor drops them; made with users left
// out, the box comes with the member list, which the editor shows; made whole, the editor closes.
TEST(MainWindowClubDialogs, TheMemberEditorEndsItsWaitWhateverTheKernelSays) {
  kv_test::core_app();
  MainWindowFixture fx;
  TestMainWindow* w = fx.create();
  MemberEditorRoad::world();
  auto text = [](const char* key) { return QString::fromStdU16String(get_text_or_empty(key)); };
  const QString refused = text("form_club_refused");
  const QString not_now = text("form_club_refused_notnow");
  const QString gone = text("form_club_refused_gone");
  const QString not_allowed = text("form_club_refused_notallowed");
  using Who = std::vector<tag_club_refused_user>;
  const struct {
    const char* what;
    std::vector<uint32_t> add = {}, remove = {};  // the owner's changes
    bool ok = true;                               // OK sends them
    bool reopened = false;                        // then Cancel, and the editor opened again
    Who refusal = {};                             // the kernel's 311 (none when empty)
    uint32_t limit = 0, members = 0;              // and the room it read
    uint32_t list = 0;                            // then a member list (309 or 308; none when 0)
    std::vector<uint32_t> listed = {};            // of these members
    bool closes = false;
    QString box = {};                 // told (none when empty)
    bool at_once = false;             // the box comes with the 311, before any list
    std::vector<uint32_t> rows = {};  // the member rows afterwards
    bool kept = false;                // the changes stay, and OK sends them again
  } table[] = {
      {.what = "refused as a whole: the kernel could not tell now; users added only",
       .add = {4},
       .refusal = {{4, kClubRefusedNotNow}},
       .box = refused + QStringLiteral("\nDora: ") + not_now,
       .at_once = true,
       .rows = {1, 2, 3, 4},
       .kept = true},
      {.what = "the kernel took the change, could look none of the added users up and sends the list",
       .add = {4, 5},
       .refusal = {{4, kClubRefusedNotNow}, {5, kClubRefusedNotNow}},
       .list = kCmdClubDetails,
       .listed = {1, 2, 3},
       .box = refused + QStringLiteral("\nDora: ") + not_now + QStringLiteral("\nEmil: ") + not_now,
       .at_once = true,
       .rows = {1, 2, 3, 4, 5},
       .kept = true},
      {.what = "refused as a whole: the kernel could not tell now; a member removed too",
       .add = {4},
       .remove = {3},
       .refusal = {{4, kClubRefusedNotNow}, {3, kClubRefusedNotNow}},
       .box = refused + QStringLiteral("\nDora: ") + not_now + QStringLiteral("\nBert: ") + not_now,
       .at_once = true,
       .rows = {1, 2, 4},
       .kept = true},
      {.what = "one added user's row not written; the list follows",
       .add = {4, 5},
       .refusal = {{5, kClubRefusedNotNow}},
       .limit = 100,
       .members = 4,
       .list = kCmdClubDetails,
       .listed = {1, 2, 3, 4},
       .box = refused + QStringLiteral("\nEmil: ") + not_now,
       .rows = {1, 2, 3, 4}},
      {.what = "the removal made, the added user not looked up; the list follows",
       .add = {4},
       .remove = {3},
       .refusal = {{4, kClubRefusedNotNow}},
       .list = kCmdClubDetails,
       .listed = {1, 2},
       .box = refused + QStringLiteral("\nDora: ") + not_now,
       .rows = {1, 2}},
      {.what = "refused as a whole: the club deleted meanwhile",
       .add = {4},
       .remove = {3},
       .refusal = {{4, kClubRefusedGone}, {3, kClubRefusedGone}},
       .box = refused + QStringLiteral("\nDora: ") + gone + QStringLiteral("\nBert: ") + gone,
       .at_once = true,
       .rows = {1, 2, 4},
       .kept = true},
      {.what = "refused as a whole: not the owner's club to change",
       .add = {4},
       .refusal = {{4, kClubRefusedNotAllowed}},
       .box = refused + QStringLiteral("\nDora: ") + not_allowed,
       .at_once = true,
       .rows = {1, 2, 3, 4},
       .kept = true},
      {.what = "made whole", .add = {4}, .remove = {3}, .list = kCmdClubDetails, .listed = {1, 2, 4}, .closes = true},
      {.what = "refused as a whole after Cancel, the editor opened again: the main window tells it",
       .add = {4},
       .reopened = true,
       .refusal = {{4, kClubRefusedNotAllowed}},
       .box = refused + QStringLiteral("\nDora: ") + not_allowed,
       .at_once = true,
       .rows = {1, 2, 3}},
      {.what = "a user left out after Cancel, the editor opened again: told at once, the list shown",
       .add = {4, 5},
       .reopened = true,
       .refusal = {{5, kClubRefusedNotNow}},
       .limit = 100,
       .members = 4,
       .list = kCmdClubDetails,
       .listed = {1, 2, 3, 4},
       .box = refused + QStringLiteral("\nEmil: ") + not_now,
       .at_once = true,
       .rows = {1, 2, 3, 4}},
      {.what = "the club's list refreshed before OK",
       .add = {4},
       .remove = {3},
       .ok = false,
       .list = kCmdClubMemberList,
       .listed = {1, 2, 3, 5},
       .rows = {1, 2, 5, 4},
       .kept = true},
  };
  // A row that fails ends there; the next row runs.
  for (const auto& r : table) {
    SCOPED_TRACE(r.what);
    [&] {
      MemberEditorRoad road(w);
      Tfrm_clubuserform* f = road.editor();
      ASSERT_TRUE(road.change(r.add, r.remove));
      if (r.ok) {
        ASSERT_TRUE(road.press_ok());
        EXPECT_EQ(w->recorder.packets_of(kCmdClubMembers).back(),
                  make_club_member_change(50, 1, 1, u"Chess", u"", r.add, r.remove));
        EXPECT_FALSE(f->but_ok->isEnabled()) << "OK waits for the kernel's word";
      }
      if (r.reopened) {
        ASSERT_TRUE(road.reopen());
        f = road.editor();
        EXPECT_TRUE(f->but_ok->isEnabled()) << "the editor opened again has nothing in flight";
      }
      const size_t boxes = fx.dialogs.boxes.size();
      if (!r.refusal.empty()) {
        MemberEditorRoad::refused(r.refusal, r.limit, r.members);
        if (r.at_once) {
          ASSERT_TRUE(kv_test::pump_until([&] { return fx.dialogs.boxes.size() > boxes; })) << "told at once";
        } else {
          settle();
          EXPECT_EQ(fx.dialogs.boxes.size(), boxes) << "told with the member list";
        }
      }
      if (r.list != 0) {
        MemberEditorRoad::members(r.list, r.listed);
        EXPECT_TRUE(kv_test::pump_until([&] {
          return r.closes ? !road.open() : road.open() && f->shown_members() == r.rows;
        })) << (road.open() ? testing::PrintToString(f->shown_members()) : std::string("closed"));
      }
      settle();
      if (r.closes) {
        EXPECT_FALSE(road.open());
        EXPECT_EQ(fx.dialogs.boxes.size(), boxes);
        return;
      }
      ASSERT_TRUE(road.open());
      EXPECT_EQ(f->shown_members(), r.rows);
      EXPECT_TRUE(f->but_ok->isEnabled()) << "OK is back";
      if (r.box.isEmpty()) {
        EXPECT_EQ(fx.dialogs.boxes.size(), boxes);
      } else {
        ASSERT_EQ(fx.dialogs.boxes.size(), boxes + 1) << "told once";
        EXPECT_EQ(fx.dialogs.boxes.back().text, r.box);
      }
      if (r.kept) {
        EXPECT_EQ(f->added(), r.add);
        EXPECT_EQ(f->removed(), r.remove);
        ASSERT_TRUE(road.press_ok()) << "OK sends the change again";
        EXPECT_EQ(w->recorder.packets_of(kCmdClubMembers).back(),
                  make_club_member_change(50, 1, 1, u"Chess", u"", r.add, r.remove));
      } else {
        EXPECT_TRUE(f->added().empty());
        EXPECT_TRUE(f->removed().empty());
      }
    }();
  }
}

// The connection goes while the owner's change is in flight, and the client signs in again: the
// answer went with the old session, so the editor stops waiting. It shows the members of the
// lists downloaded again with the owner's changes on them, and OK sends the changes again.
TEST(MainWindowClubDialogs, TheMemberEditorStopsWaitingWhenTheSessionComesBack) {
  kv_test::core_app();
  MainWindowFixture fx;
  TestMainWindow* w = fx.create();
  w->create_session_services();
  MemberEditorRoad::world();
  PostMessage(w->Handle(), KVM_ONLINE, 0, 0);
  ASSERT_TRUE(kv_test::pump_until([&] { return w->phase() == kPhaseContacts; }));
  const struct {
    const char* what;
    std::vector<uint32_t> members;  // the club's members in the lists downloaded again
    std::vector<uint32_t> rows;     // the editor's rows then
  } table[] = {
      {"the change was lost with the connection", {1, 2, 3}, {1, 2, 4}},
      {"the kernel made the change before the connection went", {1, 2, 4}, {1, 2, 4}},
  };
  for (const auto& r : table) {
    SCOPED_TRACE(r.what);
    [&] {
      MemberEditorRoad road(w);
      Tfrm_clubuserform* f = road.editor();
      ASSERT_TRUE(road.change({4}, {3}));
      ASSERT_TRUE(road.press_ok());
      EXPECT_FALSE(f->but_ok->isEnabled());
      PostMessage(w->Handle(), KVM_CONNECTION_CLOSED, 0, 0);
      settle();
      EXPECT_FALSE(f->but_ok->isEnabled()) << "offline the editor waits";
      g_directory->clubs.clear_members(50);
      for (uint32_t uid : r.members) g_directory->clubs.add_member_id(50, uid);
      PostMessage(w->Handle(), KVM_ONLINE, 0, 0);
      EXPECT_TRUE(kv_test::pump_until([&] { return f->but_ok->isEnabled(); })) << "OK is back";
      ASSERT_TRUE(road.open());
      EXPECT_EQ(f->shown_members(), r.rows);
      EXPECT_EQ(f->added(), std::vector<uint32_t>{4});
      EXPECT_EQ(f->removed(), std::vector<uint32_t>{3});
      ASSERT_TRUE(road.press_ok()) << "OK sends the change again";
      EXPECT_EQ(w->recorder.packets_of(kCmdClubMembers).back(),
                make_club_member_change(50, 1, 1, u"Chess", u"", {4}, {3}));
    }();
  }
}

// The club list downloaded again (a sign-in after the connection went) while the tree shows the
// old one: until the tree is rebuilt its rows still read their records, and afterwards it shows
// the new list, the unread count of a club still listed kept.
TEST(MainWindowClubDialogs, TheClubListDownloadedAgainUnderTheTree) {
  kv_test::core_app();
  MainWindowFixture fx;
  TestMainWindow* w = fx.create();
  world();  // clubs 50 (3 unread), 51 and 52
  w->show_phase(kPhaseContacts, false);
  w->Show();
  PostMessage(w->Handle(), KVM_CLUBS_CHANGED, 0, 0);
  TestControl control;
  auto rows = [&] {
    const QJsonObject answer = control.handle({{QStringLiteral("cmd"), QStringLiteral("rows")},
                                               {QStringLiteral("window"), QStringLiteral("TestMainWindow")},
                                               {QStringLiteral("control"), QStringLiteral("tvw_clublist")}});
    QStringList out;
    for (const QJsonValue& row : answer.value(QStringLiteral("rows")).toArray())
      if (row.toObject().value(QStringLiteral("level")).toInt() == 1)
        out << row.toObject().value(QStringLiteral("what")).toString();
    return out;
  };
  ASSERT_TRUE(kv_test::pump_until([&] { return rows().size() == 3; }));
  // The club list as the login server writes it: the clubs, then each club's members.
  auto list = [](std::initializer_list<std::pair<uint32_t, const char*>> clubs) {
    std::vector<uint8_t> b;
    auto u16 = [&](uint16_t v) {
      b.push_back(static_cast<uint8_t>(v));
      b.push_back(static_cast<uint8_t>(v >> 8));
    };
    auto u32 = [&](uint32_t v) {
      u16(static_cast<uint16_t>(v));
      u16(static_cast<uint16_t>(v >> 16));
    };
    u16(static_cast<uint16_t>(clubs.size()));
    for (const auto& [cid, name] : clubs) {
      u32(cid);
      u32(1);
      u16(0);
      b.insert(b.end(), name, name + std::strlen(name) + 1);
      u16(0);
    }
    for (const auto& c : clubs) {
      u32(c.first);
      u16(2);
      for (uint32_t uid : {1u, 2u}) {
        u32(uid);
        u16(0);
      }
    }
    return b;
  };
  const struct {
    const char* what;
    std::vector<uint8_t> list;
    QStringList after;  // the tree's club rows once it is rebuilt
  } table[] = {
      {"the same clubs",
       list({{50, "Chess"}, {51, "Choir"}, {52, "Chefs"}}),
       {QStringLiteral("(3) Chess ( 2 ) mode 0"), QStringLiteral("Choir ( 2 ) mode 0"),
        QStringLiteral("Chefs ( 2 ) mode 0")}},
      {"a club the user left meanwhile",
       list({{50, "Chess"}, {52, "Chefs"}}),
       {QStringLiteral("(3) Chess ( 2 ) mode 0"), QStringLiteral("Chefs ( 2 ) mode 0")}},
      {"no club any more", list({}), {}},
  };
  for (const auto& r : table) {
    SCOPED_TRACE(r.what);
    uint32_t n = 0;
    // The download's step on the interface thread: the list applied, the tree told afterwards.
    ASSERT_TRUE(apply_clubs(*g_directory, r.list.data(), r.list.size(), n));
    PostMessage(w->Handle(), KVM_CLUBS_CHANGED, 0, 0);
    EXPECT_FALSE(rows().isEmpty()) << "the old rows are read before the tree is rebuilt";
    EXPECT_TRUE(kv_test::pump_until([&] { return rows() == r.after; }))
        << rows().join(QStringLiteral(" | ")).toStdString();
    // The next row starts from the three clubs again.
    const std::vector<uint8_t> all = list({{50, "Chess"}, {51, "Choir"}, {52, "Chefs"}});
    ASSERT_TRUE(apply_clubs(*g_directory, all.data(), all.size(), n));
    g_directory->clubs.find_club(50)->unread = 3;
    PostMessage(w->Handle(), KVM_CLUBS_CHANGED, 0, 0);
    ASSERT_TRUE(kv_test::pump_until([&] { return rows().size() == 3; }));
  }
}

}  // namespace
}  // namespace kv
