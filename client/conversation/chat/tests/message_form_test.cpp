// The chat window: sizes per kind and stored geometry, the window messages that close, refill,
// shake and compare windows, the close question while transfers run, a deleted peer, captions,
// the top buttons, the offline look, and the advert page's web view.
#include <gtest/gtest.h>

#include <QApplication>
#include <QFile>
#include <QImage>
#include <QTreeWidgetItemIterator>

#include <algorithm>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "client/conversation/chat/shots/chat_world.h"
#include "client/conversation/chat/tests/chat_window_fixture.h"
#include "client/foundation/optiondata.h"
#include "client/foundation/tests/kvview_fake.h"
#include "client/platform/services.h"
#include "client/platform/tests/test_app.h"
#include "client/session/directory_messages.h"
#include "client/skin/ad_banners.h"
#include "client/skin/adverts.h"
#include "client/skin/photoview.h"
#include "testkit/temp_dir.h"

namespace kv {
namespace {

// A transfer list whose transfers run until cancelled.
class FakeFileList : public IChatFileList {
 public:
  explicit FakeFileList(bool running) : running_(running) {}
  bool has_unfinished() const override { return running_; }
  // Counts the call and ends the run in one step, so a has_unfinished() asked afterwards answers
  // false. finish() ends the run without touching the count, which keeps a cancelled list
  // distinguishable from one that ended by itself.
  void cancel_all() override {
    ++cancels;
    running_ = false;
  }
  void finish() { running_ = false; }  // the last transfer ends by itself
  void set_visible(bool visible) override { visible_ = visible; }
  bool visible() const override { return visible_; }
  void set_bounds(int, int, int, int) override {}
  void update_scroll() override {}
  void advert_notice(uint32_t msg) override { notices.push_back(msg); }
  // Counts calls of cancel_all(), not the number of transfers cancelled.
  int cancels = 0;
  // Advert messages in the order they arrived. Tests compare the whole vector, so a repeated or
  // surplus message fails as well as a lost one.
  std::vector<uint32_t> notices;

 private:
  bool running_;
  bool visible_ = false;
};

class ChatWindow : public ChatFixture {
 protected:
  // Compares pointers and does not dereference f, so a test may ask about a window that has
  // already closed and may be gone.
  bool is_open(Tfrm_messageform* f) const {
    for (Tfrm_messageform* o : open_chat_windows())
      if (o == f) return true;
    return false;
  }
};

// Each row stores a size for one kind, opens a window of that kind and reads its size back. A
// stored 700 by 0 is ignored as a whole and gives 540 by 510, while 300 by 200 is raised to 470 by
// 400.
TEST_F(ChatWindow, SizesPerKindAndStoredGeometry) {
  struct Row {
    const char* what;
    int kind;
    uint32_t stored_w, stored_h;
    int w, h;
  } rows[] = {
      {"one-to-one default", 0, 0, 0, 540, 510},
      {"club default", 1, 0, 0, 600, 510},
      {"multi-party default", 2, 0, 0, 600, 460},
      {"a stored width without height keeps the default", 0, 700, 0, 540, 510},
      {"a stored size replaces it", 1, 720, 530, 720, 530},
      {"never below the minimum", 2, 300, 200, 470, 400},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.what);
    // The stored size has to be in place before make(), because the result is read straight after
    // creation, without a show().
    g_run_base->chat_width[r.kind] = r.stored_w;
    g_run_base->chat_height[r.kind] = r.stored_h;
    Tfrm_messageform* f = make(r.kind, r.kind == 0 ? 2 : 50);
    EXPECT_EQ(f->width(), r.w);
    EXPECT_EQ(f->height(), r.h);
    MINMAXINFO mmi;
    // The minimum is also asked for through the window message, so it holds for a user who drags
    // the border and not just for the size at opening.
    WM_GETMINMAXINFO.perform(f, TNoArg{}, &mmi);
    EXPECT_EQ(mmi.ptMinTrackSize.x, 470);
    EXPECT_EQ(mmi.ptMinTrackSize.y, 400);
    delete f;
    // Zero stands for nothing stored. Without this reset, a size from one row would leak into
    // later windows of the same kind.
    g_run_base->chat_width[r.kind] = 0;
    g_run_base->chat_height[r.kind] = 0;
  }
}

// New chat windows cascade from the middle of the screen, 24 pixels apart, back to the middle
// where the next step would leave the screen.
TEST_F(ChatWindow, NewWindowsCascadeAndStayOnTheScreen) {
  // With a default window of 540 by 510, this screen puts the middle position at (530, 245).
  screen_.screen = RECT{0, 0, 1600, 1000};
  std::vector<Tfrm_messageform*> forms;
  // All twelve windows stay open together, since the place of a new window depends on the ones
  // already there. The eleventh ends at 245 + 240 + 510 = 995, still on the screen, and one more
  // step of 24 would end at 1019.
  for (int i = 0; i < 12; ++i) {
    Tfrm_messageform* f = make(0, 2);
    f->show();
    forms.push_back(f);
  }
  const QPoint middle((1600 - forms[0]->width()) / 2, (1000 - forms[0]->height()) / 2);
  EXPECT_EQ(forms[0]->pos(), middle);
  EXPECT_EQ(forms[1]->pos(), middle + QPoint(24, 24));
  EXPECT_EQ(forms[2]->pos(), middle + QPoint(48, 48));
  // (1000 - 510) / 2 = 245 pixels below the middle window: ten steps fit, the twelfth starts over,
  // 8 pixels further right, so it does not open on the first.
  EXPECT_EQ(forms[10]->pos(), middle + QPoint(240, 240));
  EXPECT_EQ(forms[11]->pos(), middle + QPoint(8, 0));
  // A window closed in the middle of the cascade: the next one takes its place, not that of one
  // still open.
  delete forms[4];
  // Drops the dangling pointer, so the comparison and the final deletes below touch only living
  // windows. The freed place was four steps down the cascade, 4 * 24 = 96 pixels from the middle.
  forms.erase(forms.begin() + 4);
  Tfrm_messageform* again = make(0, 2);
  again->show();
  EXPECT_EQ(again->pos(), middle + QPoint(96, 96));
  forms.push_back(again);
  // Compares every pair once, including the window that wrapped round and the one that filled the
  // gap.
  for (size_t i = 0; i < forms.size(); ++i)
    for (size_t j = i + 1; j < forms.size(); ++j) EXPECT_NE(forms[i]->pos(), forms[j]->pos()) << i << " and " << j;
  for (Tfrm_messageform* f : forms) {
    EXPECT_GE(f->x(), 0);
    EXPECT_LE(f->x() + f->width(), 1600);
    EXPECT_LE(f->y() + f->height(), 1000);
    delete f;
  }
}

TEST_F(ChatWindow, ClosingStoresTheSizeOfItsKind) {
  Tfrm_messageform* f = make(1, 50);
  f->show();
  // Both values lie above the 470 by 400 minimum, so the size reaches the store unchanged.
  f->resize(640, 520);
  EXPECT_TRUE(f->Close());
  EXPECT_EQ(g_run_base->get_chat_width(1), 640u);
  EXPECT_EQ(g_run_base->get_chat_height(1), 520u);
  EXPECT_EQ(g_run_base->get_chat_width(0), 0u) << "the other kinds keep theirs";
}

TEST_F(ChatWindow, MemberGoneClosesOnlyForTheOwnId) {
  Tfrm_messageform* f = make(1, 50);
  f->show();
  ASSERT_EQ(f->member_count(), 4);
  // The directory changes first and the message follows. The message carries just the id, and the
  // refilled tree is expected to show the three members the directory holds by then.
  world_->dir.clubs.remove_member(50, 3);
  KVM_CHAT_MEMBER_GONE.perform(f, 3, 0);
  EXPECT_TRUE(is_open(f)) << "another member: the tree is refilled";
  EXPECT_EQ(f->member_count(), 3);
  KVM_CHAT_MEMBER_GONE.perform(f, ChatWorld::kMe, 0);
  EXPECT_FALSE(is_open(f)) << "the own id: the window closes";
}

TEST_F(ChatWindow, NudgeShakesTwiceAndWritesOneNotice) {
  Tfrm_messageform* f = make(0, 2);
  f->show();
  // Taken as a baseline, so the check below measures the one flash this nudge adds, whatever was
  // counted before.
  const int flashes = g_vclcommon->flash_count();
  f->Perform(KVM_CHAT_NUDGE, 0, 0);
  EXPECT_EQ(f->shakes(), 2);
  EXPECT_EQ(f->notices().size(), 1u);
  EXPECT_EQ(g_vclcommon->flash_count(), flashes + 1);
}

// The message carries the handle of the window that has started to record. A window that receives
// its own handle goes on, and one that receives another handle stops, so at most one recording is
// left running.
TEST_F(ChatWindow, ClipAndRecordingMessagesCompareWindowsByIdentity) {
  Tfrm_messageform* a = make(0, 2);
  Tfrm_messageform* b = make(0, 3);
  a->recording = true;
  b->recording = true;
  // The clips themselves: ChatWiring.OneClipPlaysAtATime.
  KVM_VOICE_RECORDING.perform(a, a->Handle());
  EXPECT_TRUE(a->recording) << "its own recording goes on";
  KVM_VOICE_RECORDING.perform(a, b->Handle());
  EXPECT_FALSE(a->recording);
}

TEST_F(ChatWindow, CloseWithARunningTransfer) {
  // Phase 5 is the signed-in state and phase 1 the signed-out one. A question is asked only when
  // signed in, which is why the third row expects no box although an answer is prepared.
  struct Row {
    const char* what;
    uint32_t phase;
    int answer;
    bool ends_while_asked;  // the transfer finishes while the question is open
    bool closes;
    int boxes, cancels;
  } rows[] = {
      {"signed in, No keeps it running", 5, IDNO, false, false, 1, 0},
      {"signed in, Yes cancels and closes", 5, IDYES, false, true, 1, 1},
      {"signed out cancels without asking", 1, IDYES, false, true, 0, 1},
      {"signed in, the transfer ends while asked: the stale question closes, and so does the window", 5, IDNO, true,
       true, 1, 1},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.what);
    FakeFileList* list = nullptr;
    // The window gets ownership through the unique_ptr, and the raw pointer is kept aside so that
    // the test can steer the list and read its counter.
    g_make_chat_file_list = [&list](QWidget*, const std::string&, HWND, bool) {
      auto l = std::make_unique<FakeFileList>(true);
      list = l.get();
      return l;
    };
    g_run_base->main_phase = r.phase;
    dialogs_.boxes.clear();
    dialogs_.next_answer = r.answer;
    dialogs_.while_open = nullptr;
    // The hook runs while the question is on the screen. In the last row the transfer is therefore
    // over before the answer arrives, and the window closes even though the answer is No.
    if (r.ends_while_asked)
      dialogs_.while_open = [&list] {
        if (list != nullptr) list->finish();
      };
    Tfrm_messageform* f = make(0, 2);
    f->show();
    f->show_file_list();
    ASSERT_NE(list, nullptr);
    const bool closed = f->Close();
    dialogs_.while_open = nullptr;
    EXPECT_EQ(closed, r.closes);
    EXPECT_EQ(dialogs_.boxes.size(), static_cast<size_t>(r.boxes));
    // The list belongs to the window, so its state is read only where the window stayed open.
    // After a successful close the pointer may no longer be valid.
    if (!closed) {
      EXPECT_EQ(list->cancels, r.cancels);
      EXPECT_TRUE(list->has_unfinished());
      EXPECT_TRUE(f->isVisible());
      delete f;
    }
    // Qt holds back deferred deletes until they are delivered, and no event loop runs here.
    // Delivering them now keeps a closed window of this row from living on into the next one.
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
  }
}

// The fake starts out running, so a plain Close() would have something to ask about.
// cancel_transfers() leaves nothing unfinished, and the close then goes through without a box.
TEST_F(ChatWindow, CancelledTransfersCloseWithoutAsking) {
  g_make_chat_file_list = [](QWidget*, const std::string&, HWND, bool) { return std::make_unique<FakeFileList>(true); };
  Tfrm_messageform* f = make(0, 2);
  f->show_file_list();
  f->cancel_transfers();
  EXPECT_TRUE(f->Close());
  EXPECT_TRUE(dialogs_.boxes.empty());
}

// The multi-party window's tree lists a user under every department he is in; a deleted user's
// rows all go, the others stay.
TEST_F(ChatWindow, ADeletedUserLeavesNoRowInTheMultiPartyTree) {
  auto* print = new tag_dept_data();
  print->did = 11;
  print->pdid = 10;
  print->name = u"Print";
  world_->dir.depts.update_dept(print);
  // Users 3 and 4 are already in Design (10), so each now has two rows. User 4 is the control: his
  // two rows have to survive the removal of user 3.
  for (uint32_t uid : {3u, 4u}) world_->dir.depts.add_membership(11, uid, uid);
  Tfrm_messageform* f = make(2, 0);
  f->show_dept_tree();
  // Counts the rows of one user over the whole tree. The kind has to be tested along with the id,
  // because department rows keep their ids under the same Qt::UserRole and could carry the same
  // number.
  const auto rows_of = [&](uint32_t uid) {
    int n = 0;
    for (QTreeWidgetItemIterator it(f->tvw_msgformlist); *it != nullptr; ++it)
      n += (*it)->data(0, Tfrm_messageform::kNodeKindRole).toInt() == Tfrm_messageform::kNodeUser &&
           (*it)->data(0, Qt::UserRole).toUInt() == uid;
    return n;
  };
  ASSERT_EQ(rows_of(3), 2) << "Bob is in Design and in Print";
  KVM_USER_REMOVED.perform(f, 3);
  EXPECT_EQ(rows_of(3), 0);
  EXPECT_EQ(rows_of(4), 2);
}

// A colleague who joins a second department or moves keeps his rows in the multi-party tree:
// one under each department row he is in now (2184 from the main window), none elsewhere.
TEST_F(ChatWindow, AColleagueWhoJoinsOrMovesKeepsHisMultiPartyRows) {
  auto* print = new tag_dept_data();
  print->did = 11;
  print->pdid = 10;
  print->name = u"Print";
  world_->dir.depts.update_dept(print);
  Tfrm_messageform* f = make(2, 0);
  f->show_dept_tree();
  // Collects the id of the parent department for each row of the user. The list is sorted because
  // the order in the tree does not matter here, and duplicates are kept, so a doubled row would
  // show up as {10, 10}.
  const auto rows_under = [&](uint32_t uid) {
    std::vector<uint32_t> dids;
    for (QTreeWidgetItemIterator it(f->tvw_msgformlist); *it != nullptr; ++it)
      if ((*it)->data(0, Tfrm_messageform::kNodeKindRole).toInt() == Tfrm_messageform::kNodeUser &&
          (*it)->data(0, Qt::UserRole).toUInt() == uid && (*it)->parent() != nullptr)
        dids.push_back((*it)->parent()->data(0, Qt::UserRole).toUInt());
    std::sort(dids.begin(), dids.end());
    return dids;
  };
  ASSERT_EQ(rows_under(3), (std::vector<uint32_t>{10}));
  // The message names only the user, so the directory must hold the new membership before it is
  // sent. The rows are then expected to match the directory: {10} becomes {10, 11}.
  world_->dir.depts.add_membership(11, 3, 3);  // joins Print
  KVM_USER_JOINED.perform(f, 3);
  EXPECT_EQ(rows_under(3), (std::vector<uint32_t>{10, 11}));
  // A move is the same message after a removal. The row under 10 has to go while the one under 11
  // stays, which a handler that merely adds rows would miss.
  world_->dir.depts.remove_member(10, 3);  // moves: only Print now
  KVM_USER_JOINED.perform(f, 3);
  EXPECT_EQ(rows_under(3), (std::vector<uint32_t>{11}));
  EXPECT_EQ(rows_under(4), (std::vector<uint32_t>{10})) << "the others stay";
}

TEST_F(ChatWindow, DeletedPeerGreysTheInputAndRefusesToSend) {
  Tfrm_messageform* f = make(0, 3);
  f->show();
  // An id other than the peer's comes first, to show that the window compares the id and does not
  // react to every removal.
  KVM_USER_REMOVED.perform(f, 4);
  EXPECT_TRUE(f->rhv_edit->isEnabled()) << "another user changes nothing";
  KVM_USER_REMOVED.perform(f, 3);
  EXPECT_FALSE(f->rhv_edit->isEnabled());
  EXPECT_EQ(f->rhv_edit->palette().color(QPalette::Base), QColor(240, 240, 240));
  EXPECT_EQ(f->notices().size(), 1u);
  EXPECT_EQ(f->peer_user_id(), 0u);
  EXPECT_TRUE(is_open(f)) << "the window stays open";
  int sent = 0;
  // Stands in for the real sending. It counts the calls and returns true for each, so a message
  // that slipped through would look like a successful send.
  f->send_record = [&](const tag_db_message&, std::string_view, const std::vector<uint32_t>*) { return ++sent > 0; };
  // A disabled Qt editor still accepts text set by the program. With text in place, the refusal
  // below cannot be put down to an empty input.
  f->rhv_edit->insertPlainText(QStringLiteral("still there?"));
  f->pbx_send_butClick(nullptr);
  EXPECT_EQ(sent, 0);
}

TEST_F(ChatWindow, Captions) {
  struct Row {
    const char* what;
    uint32_t uid;
    bool remark_option, typing;
    QString caption;
  } rows[] = {
      {"name and department", 2, false, false, QStringLiteral("Ann ( Design )")},
      {"remark name when the option is on", 4, true, false, QStringLiteral("Cai from print ( Design )")},
      {"remark option without a remark", 2, true, false, QStringLiteral("Ann ( Design )")},
      {"typing shows the display name", 4, true, true, QStringLiteral("Cai - ")},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.what);
    // Written before make(), since the caption is read right after the window is created.
    g_optiondata->write_bool("view", "display_remark", r.remark_option);
    Tfrm_messageform* f = make(0, r.uid);
    // The fourth row keeps the remark option on, yet expects "Cai" and not "Cai from print": while
    // the peer types, the display name wins over the remark.
    if (r.typing) f->set_typing(true);
    // Only the beginning is compared, because the typing caption goes on after "Cai - ".
    EXPECT_TRUE(f->Caption.get().startsWith(r.caption)) << f->Caption.get().toStdString();
    delete f;
  }
  // A club's caption is its bare name, so the whole string is compared. The remark option is still
  // on from the last row and does not affect it.
  Tfrm_messageform* club = make(1, 50);
  EXPECT_EQ(club->Caption.get(), QStringLiteral("Layout"));
}

// A colleague in two departments: opened from his row under the second, the title names that
// one; a department he is not in leaves his first.
TEST_F(ChatWindow, TheTitleNamesTheDepartmentItWasOpenedUnder) {
  auto* print = new tag_dept_data();
  print->did = 11;
  print->name = u"Print";
  world_->dir.depts.update_dept(print);
  world_->dir.depts.add_membership(11, 4, 4);
  // This department exists in the directory but the user is not in it. The fallback to Design
  // further down is thus decided by membership and not by an unknown id.
  auto* other = new tag_dept_data();
  other->did = 12;
  other->name = u"Other";
  world_->dir.depts.update_dept(other);
  Tfrm_messageform* f = make(0, 4);
  EXPECT_EQ(f->Caption.get(), QStringLiteral("Cai ( Design )"));
  KVM_CHAT_TITLE_DEPT.perform(f, 11);
  EXPECT_EQ(f->Caption.get(), QStringLiteral("Cai ( Print )"));
  KVM_CHAT_TITLE_DEPT.perform(f, 12);
  EXPECT_EQ(f->Caption.get(), QStringLiteral("Cai ( Design )"));
  delete f;
}

TEST_F(ChatWindow, TopButtonsPerKind) {
  Tfrm_messageform* user = make(0, 2);
  // A child of a hidden window always reports isVisible() as false. The window is shown first, so
  // that the checks for hidden buttons say something about the buttons themselves.
  user->show();
  user->layout();
  EXPECT_EQ(user->tbt_sendfile->x(), 78);
  // Below the subtitle line (which ends at 45) and inside the 84-pixel caption bar.
  EXPECT_EQ(user->tbt_sendfile->y(), 49);
  EXPECT_LE(user->tbt_sendfile->y() + user->tbt_sendfile->height(), Tfrm_messageform::kCaptionHeight);
  EXPECT_FALSE(user->tbt_messagegroup->isVisible());
  // In a one-to-one window the file button leads and the club button follows with a gap of one
  // pixel. A club window has the two the other way round, starting at 8.
  EXPECT_EQ(user->tbt_club->x(), user->tbt_sendfile->x() + user->tbt_sendfile->width() + 1);
  Tfrm_messageform* club = make(1, 50);
  club->show();
  club->layout();
  EXPECT_EQ(club->tbt_club->x(), 8);
  EXPECT_EQ(club->tbt_sendfile->x(), club->tbt_club->x() + club->tbt_club->width() + 1);
  Tfrm_messageform* multi = make(2, 0);
  multi->show();
  multi->layout();
  EXPECT_FALSE(multi->tbt_club->isVisible());
  EXPECT_EQ(multi->tbt_messagegroup->x(), 8);
  EXPECT_EQ(multi->tbt_sendfile->x(), multi->tbt_messagegroup->x() + multi->tbt_messagegroup->width())
      << "directly behind, no gap";
  EXPECT_TRUE(multi->pbx_subbut_file->isVisible());
  EXPECT_FALSE(user->pbx_subbut_file->isVisible());
}

// The peer's photo takes the photo-shape view option: a rounded square when it is on, a circle
// when it is off; a change reaches an open window with the options' 2099.
TEST_F(ChatWindow, ThePhotoTakesThePhotoShapeOption) {
  const struct {
    const char* what;
    bool option;
    bool round;
  } rows[] = {
      {"option on: a rounded square", true, false},
      {"option off: a circle", false, true},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.what);
    // The window opens with the opposite value, so the message later has a real change to bring.
    // In the first row it opens as a circle and turns into a rounded square.
    g_optiondata->write_bool("capture", "ckb_photoshape", !r.option);
    Tfrm_messageform* f = make(0, 2);
    f->show();
    const int size = f->photo->width();
    // A corner size equal to the photo's width means a circle, a smaller one a rounded square. The
    // shape at opening is the reverse of the row's final shape, hence the negation.
    EXPECT_EQ(f->photo->corner_size() == size, !r.round) << "the shape at opening follows the option then";
    g_optiondata->write_bool("capture", "ckb_photoshape", r.option);
    SendMessage(f->Handle(), KVM_OPTIONS_APPLIED, 0, 0);
    EXPECT_EQ(f->photo->corner_size() == size, r.round);
    EXPECT_EQ(f->photo->shape_option(), r.option);
    delete f;
  }
}

TEST_F(ChatWindow, OfflineLookAndBack) {
  Tfrm_messageform* f = make(0, 2);
  f->show();
  EXPECT_TRUE(f->rhv_edit->isEnabled());
  // The same message with the same empty parameters serves both directions, and the phase decides
  // which look results. It must therefore be set before the message is sent.
  g_run_base->main_phase = 1;
  f->Perform(KVM_OFFLINE_NOTICE, 0, 0);
  EXPECT_TRUE(f->offline);
  EXPECT_FALSE(f->rhv_edit->isEnabled());
  EXPECT_FALSE(f->pnl_velpaint->isEnabled());
  EXPECT_EQ(f->rhv_edit->palette().color(QPalette::Base), QColor(240, 240, 240));
  g_run_base->main_phase = 5;
  f->Perform(KVM_OFFLINE_NOTICE, 0, 0);
  EXPECT_FALSE(f->offline);
  EXPECT_TRUE(f->rhv_edit->isEnabled());
  EXPECT_EQ(f->rhv_edit->palette().color(QPalette::Base), QColor(Qt::white));
}

TEST_F(ChatWindow, AdvertPageThroughTheWebView) {
  // Has to exist before the window is made, so that the advert's web view is created in the fake
  // and its calls are recorded.
  kv_test::FakeKvview views;
  // Two of these numbers come back below: 200 is the width of the side panel, and 30 is the reload
  // interval in seconds, which the timer holds as 30000 milliseconds.
  g_run_base->set_chat_ad("https://ads.example.com/chat", true, 200, 1, 30);
  Tfrm_messageform* f = make(0, 2);
  f->show();
  const std::vector<std::string> calls = views.calls_of(1);
  ASSERT_GE(calls.size(), 5u);
  std::vector<std::string> kinds;
  // Keeps the first word of each recorded call, so the order can be compared without the
  // arguments. The entries for the creation itself are left out, which makes "initialise" the
  // expected first one.
  for (const std::string& c : calls)
    if (c.rfind("created", 0) != 0) kinds.push_back(c.substr(0, c.find(' ')));
  // Gives the position of the first call of a kind. A kind that was not called yields
  // kinds.size(), so a missing earlier step fails its comparison with the later one.
  auto first = [&](const char* k) { return std::find(kinds.begin(), kinds.end(), k) - kinds.begin(); };
  EXPECT_EQ(kinds[0], "initialise");
  EXPECT_LT(first("initialise"), first("set_bounds"));
  EXPECT_LT(first("set_bounds"), first("allow_context_menu"));
  EXPECT_LT(first("allow_context_menu"), first("navigate"));
  EXPECT_LT(first("navigate"), first("show"));
  EXPECT_TRUE(f->pbx_rightbg->isVisible());
  EXPECT_EQ(f->pbx_rightbg->width(), 200);
  EXPECT_TRUE(f->tmr_ad_refint->Enabled);
  EXPECT_EQ(f->tmr_ad_refint->Interval, 30000u);
  // Runs the timer's handler directly, without waiting for the 30 seconds.
  f->tmr_ad_refint->fire();
  EXPECT_EQ(views.calls_of(1).back().substr(0, 6), "reload");
  // The transfer list takes the side panel: the web view goes and 2242 changes nothing.
  f->show_file_list();
  EXPECT_EQ(f->ad_view, nullptr);
  EXPECT_EQ(views.live, 0);
  // The advert settings are still in force at this point, but the panel belongs to the transfer
  // list. The count of created views stays at one, so the message has not built a second view.
  f->Perform(KVM_AD_SETTINGS, 0, 0);
  EXPECT_EQ(views.created, 1);
}

TEST_F(ChatWindow, NoAdvertNoSidePanel) {
  // Installed although no view is expected: a view created by mistake would be counted here.
  kv_test::FakeKvview views;
  Tfrm_messageform* f = make(0, 2);
  f->show();
  EXPECT_FALSE(f->pbx_rightbg->isVisible());
  EXPECT_EQ(views.created, 0);
}

TEST_F(ChatWindow, ClubNoticeShowsInTheSubtitle) {
  Tfrm_messageform* lunch = make(1, 51);
  EXPECT_EQ(lunch->Caption.get(), QStringLiteral("Lunch"));
  lunch->show();
  // The subtitle is read back after a paint, so the test paints by hand before each reading. After
  // a new notice the order is directory, message, paint.
  lunch->on_skin_paint(lunch->pbx_skinbg);
  EXPECT_EQ(lunch->subtitle_text(), QStringLiteral("Lunch")) << "no notice: the club's name";
  world_->dir.clubs.set_club_text(51, "Pizza at noon");
  KVM_CLUB_TEXT.perform(lunch, 51);
  lunch->on_skin_paint(lunch->pbx_skinbg);
  EXPECT_EQ(lunch->subtitle_text(), QStringLiteral("Pizza at noon"));
}

TEST_F(ChatWindow, EscapeClosesAnEmptyWindowAtOnce) {
  Tfrm_messageform* f = make(0, 2);
  f->show();
  TWMKey key;
  key.CharCode = VK_ESCAPE;
  bool handled = false;
  // The key goes straight to the form's shortcut handler. Setting handled tells the caller that
  // the key is used up and must not travel on to a control.
  f->FormShortCut(key, handled);
  EXPECT_TRUE(handled);
  EXPECT_FALSE(is_open(f));
}

// The advert lists of the client: a text advert for the chat windows' slot and one for the main
// window's, and one picture advert.
class ChatBanners : public ChatWindow {
 protected:
  void SetUp() override {
    // The base comes first because dir_ belongs to it. The lists are loaded here, before a test
    // makes its first window.
    ChatWindow::SetUp();
    const std::string folder = dir_.file("ad");
    std::filesystem::create_directories(folder);
    // The picture has the same 142 by 42 pixels that the image banner's geometry is checked
    // against later.
    QImage picture(142, 42, QImage::Format_RGB32);
    picture.fill(QColor(20, 160, 60));
    ASSERT_TRUE(picture.save(QString::fromStdString(folder + "/spring.png"), "PNG"));
    write_lists(true, true);
    g_ad_showindex = new Tad_txt_showindex();
  }
  void TearDown() override {
    // Deleting a null pointer does nothing, so a test that has already dropped the lists passes
    // through here too. The pointers are then cleared, because write_lists() creates new objects
    // only where it finds null.
    delete g_ad_txtres;
    delete g_ad_imgres;
    delete g_ad_showindex;
    g_ad_txtres = nullptr;
    g_ad_imgres = nullptr;
    g_ad_showindex = nullptr;
    ChatWindow::TearDown();
  }
  // The lists read again; without chat texts only the main window's text advert is left.
  void write_lists(bool chat_texts, bool pictures) {
    const std::string folder = dir_.file("ad");
    std::string texts = "[main]\ntxt=Canteen menu of the week\npid=1001\n";
    if (chat_texts) texts += "[chat]\ntxt=Town hall on Thursday\npid=1002\nurl=http://intranet.example/hall\n";
    write(folder + "/txt.ini", texts);
    write(folder + "/img.ini", pictures ? "[spring]\nimg=spring.png\nshowtime=5\n" : "");
    // Created on the first call and afterwards only loaded again, so the global objects stay the
    // same while their content changes under an open window.
    if (g_ad_txtres == nullptr) g_ad_txtres = new Tad_txtres();
    if (g_ad_imgres == nullptr) g_ad_imgres = new Tad_imgres();
    g_ad_txtres->set_folder(folder);
    g_ad_txtres->load(folder + "/txt.ini");
    g_ad_imgres->set_folder(folder);
    g_ad_imgres->load(folder + "/img.ini");
  }
  static void write(const std::string& path, const std::string& text) {
    // Opening with WriteOnly truncates, so a second call replaces the old list. The file is closed
    // when f goes out of scope, which puts the text on disk before load() reads it.
    QFile f(QString::fromStdString(path));
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    f.write(text.data(), static_cast<qint64>(text.size()));
  }
};

TEST_F(ChatBanners, NoAdvertListsNoBanners) {
  // The lists must be gone before the window is made, so that it opens without them and also has
  // to cope with the two reload messages later.
  delete g_ad_txtres;
  delete g_ad_imgres;
  g_ad_txtres = nullptr;
  g_ad_imgres = nullptr;
  Tfrm_messageform* f = make(0, 2);
  f->show();
  EXPECT_FALSE(f->text_banner_shows());
  EXPECT_FALSE(f->image_banner_shows());
  // This point lies inside the strip the text banner would fill, which starts at x 8 and runs from
  // 31 to 10 pixels above the lower edge.
  EXPECT_FALSE(f->hit_test_client(12, f->height() - 20)) << "an empty strip takes no client clicks";
  f->Perform(KVM_TEXT_ADS_RELOAD, 0, 0);
  f->Perform(KVM_IMAGE_ADS_RELOAD, 0, 0);
  EXPECT_FALSE(f->text_banner_shows());
  EXPECT_FALSE(f->image_banner_shows());
}

TEST_F(ChatBanners, BannersShowTheChatSlotAndLieInTheirPlaces) {
  Tfrm_messageform* f = make(0, 2);
  f->show();
  f->layout();
  ASSERT_TRUE(f->text_banner_shows());
  ASSERT_TRUE(f->image_banner_shows());
  EXPECT_EQ(f->ad_text_banner->current()->txt, u"Town hall on Thursday") << "the chat windows' slot, not the main's";
  const QRect text = f->ad_text_banner->box()->geometry();
  // The width is chosen from the close button: 8 + (x - 10) ends two pixels before it. The image
  // banner likewise ends two pixels before the right edge, as 144 - 142 = 2.
  EXPECT_EQ(text, QRect(8, f->height() - 31, f->but_close->x() - 10, 21));
  EXPECT_EQ(f->ad_image_banner->image()->geometry(), QRect(f->width() - 144, 40, 142, 42));
  EXPECT_TRUE(f->hit_test_client(text.x() + 3, text.y() + 10)) << "a banner with an advert takes clicks";
  EXPECT_TRUE(f->hit_test_client(f->width() - 100, 60));
  // Wider: the banners follow the edges and the buttons.
  f->resize(700, 560);
  EXPECT_EQ(f->ad_text_banner->box()->geometry(), QRect(8, 560 - 31, f->but_close->x() - 10, 21));
  EXPECT_EQ(f->ad_image_banner->image()->x(), 700 - 144);
}

TEST_F(ChatBanners, AdvertNoticesRefreshAndCloseTheBanners) {
  // Made outside the factory so that the test can read its notices later. The factory passes this
  // one object into a unique_ptr, so it may run only once; a second call would give the list two
  // owners.
  auto* list = new FakeFileList(false);
  g_make_chat_file_list = [&](QWidget*, const std::string&, HWND, bool) {
    return std::unique_ptr<IChatFileList>(list);
  };
  Tfrm_messageform* f = make(0, 2);
  f->show();
  f->show_file_list();
  // The rows run in order on one window, and each starts from the state the previous one left. The
  // second expects no text banner because the first closed it, and the third brings it back while
  // the image stays closed. Only messages about text adverts are passed on to the transfer list.
  struct Row {
    const char* what;
    UINT msg;
    WPARAM wparam;
    bool chat_texts, pictures;     // the lists before the message
    bool text, image;              // the banners after it
    std::vector<uint32_t> passed;  // what reached the transfer list's banner
  } rows[] = {
      {"7534 with 3 closes the text banner, and the list's",
       KVM_ADS_FAILED,
       3,
       true,
       true,
       false,
       true,
       {KVM_ADS_FAILED}},
      {"7534 with 4 closes the image banner only", KVM_ADS_FAILED, 4, true, true, false, false, {}},
      {"7525 brings the text banner back", KVM_TEXT_ADS_RELOAD, 0, true, true, true, false, {KVM_TEXT_ADS_RELOAD}},
      {"7526 brings the image banner back", KVM_IMAGE_ADS_RELOAD, 0, true, true, true, true, {}},
      {"7534 with another kind closes nothing", KVM_ADS_FAILED, 5, true, true, true, true, {}},
      {"7531 after the chat texts went hides the text banner",
       KVM_TEXT_ADS_REFRESH,
       0,
       false,
       true,
       false,
       true,
       {KVM_TEXT_ADS_REFRESH}},
      {"7532 after the pictures went hides the image banner", KVM_IMAGE_ADS_REFRESH, 0, false, false, false, false, {}},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.what);
    // The lists change before the message, since the banners pick up the new content when the
    // message arrives.
    write_lists(r.chat_texts, r.pictures);
    // Cleared per row, so the comparison below sees only what this message passed on.
    list->notices.clear();
    f->Perform(r.msg, r.wparam, 0);
    EXPECT_EQ(f->text_banner_shows(), r.text);
    EXPECT_EQ(f->image_banner_shows(), r.image);
    EXPECT_EQ(list->notices, r.passed);
  }
}

TEST_F(ChatBanners, ClosingTheWindowClosesItsTextBanner) {
  Tfrm_messageform* f = make(0, 2);
  f->show();
  ASSERT_TRUE(f->text_banner_shows());
  // Fetched before Close(), so that the window itself is not used after closing. The banner has to
  // outlive the call for its timer to be checked.
  Tad_gui_textlink* banner = f->ad_text_banner.get();
  f->Close();
  EXPECT_FALSE(banner->timer()->Enabled) << "no rotation after closing";
}

}  // namespace
}  // namespace kv
