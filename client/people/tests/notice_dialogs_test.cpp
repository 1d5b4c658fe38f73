// The system-notice composer (recipient checks, the payload, preview, sizes, the paste rule), the
// auto-reply editor, the show-text editor and the about box, in the default skin with the
// English texts.
#include <QApplication>
#include <QCoreApplication>
#include <QFile>
#include <QKeyEvent>
#include <QMimeData>

#include <cstring>
#include <fstream>

#include "client/foundation/autoreply.h"
#include "client/people/about_form.h"
#include "client/people/autore_form.h"
#include "client/people/notice_form.h"
#include "client/people/showedit_form.h"
#include "client/people/sysmsg_form.h"
#include "client/people/tests/people_test_support.h"
#include "client/platform/message_numbers.h"
#include "client/session/broadcast_list.h"
#include "client/shell/shots/contact_directory.h"
#include "client/skin/contact_tree.h"
#include "client/transfer/core/http_task.h"
#include "framework/packet.h"
#include "platform/paths.h"
#include "platform/profile.h"
#include "platform/version.h"

namespace kv {
namespace {

// A message-only window that keeps what it is sent, the text of a show-text change included.
class Owner : public TMsgWindow {
 public:
  std::vector<uint32_t> got;
  std::vector<std::u16string> texts;
  size_t count_of(uint32_t msg) const { return static_cast<size_t>(std::count(got.begin(), got.end(), msg)); }

 protected:
  // The text behind the pointer is copied while the message is handled. Messages are recorded and
  // go no further; the base class is not called.
  void WndProc(TMessage& m) override {
    got.push_back(m.Msg);
    if (m.Msg == KVM_SIGNATURE) texts.emplace_back(reinterpret_cast<const char16_t*>(m.WParam));
  }
};

class NoticeDialogTest : public AccountDialogTest {
 protected:
  // Sets up a small tree whose shape the expected values below depend on: one user directly under
  // the root, and one listed in two departments, so that a user and a tree node are not the same
  // thing. The own uid is changed to 1 after the base set its own.
  void SetUp() override {
    AccountDialogTest::SetUp();
    g_run_base->my_uid = 1;
    // Company 10 with the own user 1; Support 12 and Sales 11 under it; Cy (4) in both.
    kv_test::fill_directory(directory_,
                            {{10, 0, 0, 1, u"Company"}, {11, 10, 1, 2, u"Sales"}, {12, 10, 1, 1, u"Support"}},
                            {{1, u"Own", 0, 1, 0, {10}},
                             {2, u"Ann", 0, 0, 0, {11}},
                             {3, u"Bob", 4, 1, 0, {11}},
                             {4, u"Cy", 0, 1, 0, {12, 11}}});
    directory_.permission.set_from_text("111111111111111111111111");
    // The clipboard and the shell are replaced by fakes, so a paste reads clipboard_.text_value
    // and an opened link ends up in shell_.started instead of starting a program.
    set_services_for_test(SystemServices{nullptr, nullptr, &clipboard_, nullptr, &shell_});
  }
  // A preview popup is a top-level window of its own and can outlive the composer that made it.
  // deleteLater puts the deletion off, so no window in the list being walked is destroyed during
  // the loop.
  void TearDown() override {
    for (QWidget* w : QApplication::topLevelWidgets())
      if (dynamic_cast<Tfrm_showsystemmsgform*>(w) != nullptr) w->deleteLater();
    AccountDialogTest::TearDown();
  }

  // Replaces the two ways out of the composer: a send is recorded with its recipients and reported
  // as successful, and the copy for the local store is kept as text. Both hooks capture the
  // fixture, so the composer must not outlive the test; the returned pointer sees to that.
  std::unique_ptr<Tfrm_systemmsgform> composer() {
    std::unique_ptr<Tfrm_systemmsgform> f(create_form<Tfrm_systemmsgform>());
    f->send_payload = [this](const std::vector<uint8_t>& payload, const std::vector<uint32_t>& to) {
      sent_.push_back(payload);
      sent_to_.push_back(to);
      return true;
    };
    f->store_copy = [this](const tag_notice_choice& c) { copies_.push_back(Tfrm_systemmsgform::local_copy_text(c)); };
    return f;
  }
  static TTreeNode* dept(Tfrm_systemmsgform* f, uint32_t did) {
    return find_contact_node(f->tvw_userlist, kContactNodeDept, did);
  }
  // Looks only at the direct children of one department. Children that are not users are skipped,
  // and a missing department or user gives null. The department has to be named because Cy has two
  // nodes.
  static TTreeNode* user_under(Tfrm_systemmsgform* f, uint32_t did, uint32_t uid) {
    TTreeNode* d = dept(f, did);
    for (int i = 0; d != nullptr && i < d->Count(); ++i)
      if (const tag_user_data* u = user_of(d->Item(i)); u != nullptr && u->uid == uid) return d->Item(i);
    return nullptr;
  }
  // Clears the editor first, so a second call replaces the text instead of adding to it.
  void write_notice(Tfrm_systemmsgform* f, const QString& title, const QString& text) {
    f->ledt_title->setText(title);
    f->rhv_edit->clear_all();
    Trhv_edit().insert_text_with_emoticons(f->rhv_edit, text.toStdU16String(), false);
  }

  FakeClipboard clipboard_;
  FakeShell shell_;
  std::vector<std::vector<uint8_t>> sent_;
  std::vector<std::vector<uint32_t>> sent_to_;
  std::vector<std::string> copies_;
};

// ---- the recipient checks ----

TEST_F(NoticeDialogTest, ChecksFollowTheTreeBothWays) {
  struct Row {
    const char* what;
    std::function<void(NoticeDialogTest*, Tfrm_systemmsgform*)> act;
    // Expected states of the nodes: 0 unchecked, 1 partly checked, 2 checked. The last one is Cy's
    // node under Sales, not the one under Support.
    int company, sales, support, ann, cy_in_sales;
  };
  const Row rows[] = {
      {"a department checks everyone under it; its parent is then partly checked",
       [](NoticeDialogTest*, Tfrm_systemmsgform* f) { f->check_department(11, true); }, 1, 2, 0, 2, 2},
      {"unchecking one of its users makes the department and every ancestor partly checked",
       [](NoticeDialogTest*, Tfrm_systemmsgform* f) {
         // After the root everything is 2. Toggling Ann gives 0 for her and 1 for Sales and
         // Company, while Support, on another branch, stays 2.
         f->check_department(10, true);
         f->toggle_node(user_under(f, 11, 2));
       },
       1, 1, 2, 0, 2},
      {"a department with one child checked and one partly checked is partly checked",
       [](NoticeDialogTest*, Tfrm_systemmsgform* f) {
         // Support is 2 and Sales 1, since only Ann is checked there, so Company is 1. Cy is
         // checked under Support but stays 0 under Sales: checks belong to nodes, not to users.
         f->check_department(12, true);
         f->toggle_node(user_under(f, 11, 2));
       },
       1, 1, 2, 2, 0},
      {"checking the last unchecked user checks its department and the root",
       [](NoticeDialogTest*, Tfrm_systemmsgform* f) {
         f->check_department(10, true);
         // The first toggle unchecks Bob and leaves Sales and Company partly checked; the second
         // has to bring both back to 2, so the parents are worked out anew on the way up as well.
         f->toggle_node(user_under(f, 11, 3));
         f->toggle_node(user_under(f, 11, 3));
       },
       2, 2, 2, 2, 2},
      {"a partly checked department toggles to unchecked with everything under it",
       [](NoticeDialogTest*, Tfrm_systemmsgform* f) {
         // Sales goes from 2 to 1 when Ann is unchecked. Toggling a partly checked department then
         // clears it rather than completing it, and the root falls back to 0 with it.
         f->check_department(11, true);
         f->toggle_node(user_under(f, 11, 2));
         f->toggle_node(dept(f, 11));
       },
       0, 0, 0, 0, 0},
      {"an unknown department or -1 changes nothing",
       [](NoticeDialogTest*, Tfrm_systemmsgform* f) {
         f->check_department(-1, true);
         f->check_department(99, false);
       },
       0, 0, 0, 0, 0},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    auto f = composer();
    row.act(this, f.get());
    EXPECT_EQ(Tfrm_systemmsgform::check_of(dept(f.get(), 10)), row.company);
    EXPECT_EQ(Tfrm_systemmsgform::check_of(dept(f.get(), 11)), row.sales);
    EXPECT_EQ(Tfrm_systemmsgform::check_of(dept(f.get(), 12)), row.support);
    EXPECT_EQ(Tfrm_systemmsgform::check_of(user_under(f.get(), 11, 2)), row.ann);
    EXPECT_EQ(Tfrm_systemmsgform::check_of(user_under(f.get(), 11, 4)), row.cy_in_sales);
  }
}

TEST_F(NoticeDialogTest, EachCheckedColleagueIsARecipientOnce) {
  auto f = composer();
  f->check_department(10, true);
  // Cy is listed under Support and Sales, the own user is never a recipient.
  EXPECT_EQ(f->recipients(), (std::vector<uint32_t>{4, 2, 3}));
  // Everything is already checked, and yet the first click keeps all three recipients; it takes
  // the second to clear them. The click does not simply reverse what the tree shows.
  f->lbl_selectallClick(nullptr);
  EXPECT_EQ(f->recipients().size(), 3u);
  f->lbl_selectallClick(nullptr);
  EXPECT_TRUE(f->recipients().empty());
  // Online: Bob (status 4) is left out.
  f->lbl_onlineClick(nullptr);
  EXPECT_EQ(f->recipients(), (std::vector<uint32_t>{4, 2}));
}

TEST_F(NoticeDialogTest, AUserOnAPhoneShowsItsTerminalsMark) {
  // The small phone marks: blue for terminal kinds 2 and 3, green for 4, none for the desktop.
  struct Row {
    uint32_t terminal;
    QColor mark;  // invalid: no mark
  } rows[] = {{1, QColor()}, {2, QColor(60, 140, 220)}, {3, QColor(60, 140, 220)}, {4, QColor(60, 180, 90)}};
  for (const Row& r : rows) {
    SCOPED_TRACE(r.terminal);
    // Set before the composer is created, since the tree is filled from the directory's records.
    // The desktop case is 1.
    directory_.users.find_user(2)->terminal_kind = r.terminal;
    auto f = composer();
    f->resize(Tfrm_systemmsgform::kClientWidth, f->height());
    f->show();
    QCoreApplication::processEvents();
    TTreeNode* ann = user_under(f.get(), 11, 2);
    ASSERT_NE(ann, nullptr);
    // A selected row is painted in other colours, so the selection is removed before the picture
    // is taken.
    f->tvw_userlist->SetSelected(nullptr);
    const QImage rows_image = f->tvw_userlist->viewport()->grab().toImage();
    const TRect R = ann->DisplayRect(true);
    // Inside the mark: 10 pixels right of and below the status picture, 4 pixels into it.
    const QColor at = rows_image.pixelColor(R.Left + 2 + 10 + 4, (R.Top + R.Bottom) / 2 - 8 + 10 + 4);
    if (r.mark.isValid()) {
      EXPECT_EQ(at.rgb(), r.mark.rgb());
    } else {
      // Without a mark the pixel belongs to whatever lies beneath it, so the test rules out the
      // two mark colours instead of naming one.
      EXPECT_NE(at.rgb(), QColor(60, 140, 220).rgb());
      EXPECT_NE(at.rgb(), QColor(60, 180, 90).rgb());
    }
  }
}

TEST_F(NoticeDialogTest, TheEndOfABroadcastUploadOfKind21DropsItsPackage) {
  std::vector<tag_http_task> queued;
  // Stands in for the upload queue: nothing is transferred. The task is copied because the pointer
  // passed in owns it and frees it when this function returns.
  Trun_broadcast list([&](uint32_t, const std::u16string&, const std::u16string&,
                          std::unique_ptr<tag_http_task> t) { queued.push_back(*t); },
                      g_run_base);
  Trun_broadcast* const saved = g_broadcast;
  // The composer's handler finds the packages through this global, so the test's own list has to
  // be in place before a message is sent.
  g_broadcast = &list;
  tag_broadcast_package* p = list.new_package(16);
  p->length = 16;
  ASSERT_TRUE(list.upload_package(p, kHttpPackageUpload21, 0));
  ASSERT_EQ(queued.size(), 1u);
  auto f = composer();
  struct Row {
    const char* what;
    uint32_t kind;
    bool task;
    size_t left;
  } rows[] = {
      {"an upload of another kind keeps it", kHttpOversizedMessage, true, 1},
      {"no task record keeps it", kHttpPackageUpload21, false, 1},
      {"the kind-21 upload's end removes it", kHttpPackageUpload21, true, 0},
  };
  // The order of the rows matters: all three work on the same package, which must survive the
  // first two for the last one to remove it.
  for (const Row& r : rows) {
    SCOPED_TRACE(r.what);
    // A copy of the task that was really queued, so whatever ties it to the package is intact and
    // only the kind differs between rows.
    tag_http_task t = queued[0];
    t.kind = r.kind;
    KVM_BROADCAST_UPLOADED.send(f->Handle(), r.task ? &t : nullptr);
    EXPECT_EQ(list.count(), r.left);
  }
  g_broadcast = saved;
}

TEST_F(NoticeDialogTest, OnlyTheOwnUserCheckedSendsNothing) {
  auto f = composer();
  write_notice(f.get(), QStringLiteral("Fire drill"), QStringLiteral("At noon."));
  // Checks the whole tree, then takes away Ann, Bob and both of Cy's nodes. Support was fully
  // checked, so one toggle clears it. The own user's node under the root is left checked.
  f->check_department(10, true);
  for (uint32_t uid : {2u, 3u}) f->toggle_node(user_under(f.get(), 11, uid));
  f->toggle_node(dept(f.get(), 12));
  f->toggle_node(user_under(f.get(), 11, 4));
  ASSERT_TRUE(f->recipients().empty());
  f->but_sendmsgClick(nullptr);
  EXPECT_EQ(last_box(), text_of("systemmsg_msgbox4"));
  EXPECT_TRUE(sent_.empty());
  EXPECT_TRUE(copies_.empty());
}

// ---- the payload ----

struct Read {
  // The fixed part of a payload: six numbers of 4 bytes and five of 2 bytes, 34 bytes in all. The
  // three texts follow, each ended by a zero byte.
  uint32_t head[5], sender;
  uint16_t kind, seconds, position, width, height;
  std::string title, text, time;
};
// Walks the payload with one cursor that the three small readers move on, so the order of the
// calls is the layout. The reads are not checked against the size; the payload must be complete
// and its texts terminated. The final check catches anything left over.
Read read_payload(const std::vector<uint8_t>& p) {
  Read r{};
  size_t at = 0;
  auto u32 = [&] {
    uint32_t v = load_u32(p.data() + at);
    at += 4;
    return v;
  };
  auto u16 = [&] {
    // Low byte first: 0xF4, 0x01 gives 500.
    uint16_t v = static_cast<uint16_t>(p[at] | (p[at + 1] << 8));
    at += 2;
    return v;
  };
  auto str = [&] {
    std::string s(reinterpret_cast<const char*>(p.data() + at));
    at += s.size() + 1;
    return s;
  };
  for (uint32_t& h : r.head) h = u32();
  r.sender = u32();
  r.kind = u16();
  r.seconds = u16();
  r.position = u16();
  r.width = u16();
  r.height = u16();
  r.title = str();
  r.text = str();
  r.time = str();
  EXPECT_EQ(at, p.size()) << "bytes after the time text";
  return r;
}

TEST_F(NoticeDialogTest, ThePayloadIsLaidOutFieldByField) {
  tag_notice_choice c;
  c.kind = 2;
  c.seconds = 60;
  c.position = 5;
  c.width = 500;
  c.height = 400;
  c.title = "Tïtle";
  c.text = "Arial^10^0^0^0^0^0^0^|http://intra/";
  c.time = "2026-12-14 17:01:02";
  // With these arguments the 7 is expected twice, at offsets 8 and 20, and the 1 at offset 16. The
  // width 500 is 0x01F4, written F4 01, and the height 400 is 0x0190, written 90 01.
  const std::vector<uint8_t> p = Tfrm_systemmsgform::build_payload(c, 7, 1);
  std::vector<uint8_t> want = {4, 0, 0, 0, 0, 0, 0, 0, 7, 0,  0, 0, 0, 0,    0, 0,    1,
                               0, 0, 0, 7, 0, 0, 0, 2, 0, 60, 0, 5, 0, 0xF4, 1, 0x90, 1};
  for (const std::string* s : {&c.title, &c.text, &c.time}) {
    want.insert(want.end(), s->begin(), s->end());
    want.push_back(0);
  }
  EXPECT_EQ(p, want);
  // The local copy is the title, three bars and the text with its font spec. The time and the
  // display choices are not in it.
  EXPECT_EQ(Tfrm_systemmsgform::local_copy_text(c), "Tïtle|||Arial^10^0^0^0^0^0^0^|http://intra/");
}

TEST_F(NoticeDialogTest, SendingCarriesTheChoices) {
  struct Row {
    const char* what;
    // The choices made in the window; the four numbers at the end are what must arrive in the
    // payload. The first row has 3600 in the seconds box but expects 0, because that box counts
    // only with the custom time chosen. The last row has \"wide\" and an empty height, which would
    // stop a notice of custom size.
    bool web, time_custom, whole_screen;
    QString seconds_text, width, height;
    uint16_t seconds, position, w, h;
  };
  const Row rows[] = {
      {"text until closed, custom size at the default place", false, false, false, "3600", "438", "300", 0, 9, 438,
       300},
      {"a number of seconds", false, true, false, "120", "200", "150", 120, 9, 200, 150},
      {"seconds that are not a number give 36000", false, true, false, "abc", "438", "300", 36000, 9, 438, 300},
      {"the whole screen sends position, width and height 0, its size fields unread", true, false, true, "3600", "wide",
       "", 0, 0, 0, 0},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    sent_.clear();
    copies_.clear();
    auto f = composer();
    f->check_department(11, true);
    (row.web ? f->rbt_msgtype2 : f->rbt_msgtype1)->setChecked(true);
    // In Qt setChecked does not count as a click, so the click handler is called by hand to switch
    // the editor between text and address.
    f->rbt_msgtype1Click(row.web ? f->rbt_msgtype2 : f->rbt_msgtype1);
    (row.time_custom ? f->rbt_time2 : f->rbt_time1)->setChecked(true);
    f->cbb_showtime->setCurrentText(row.seconds_text);
    (row.whole_screen ? f->rbt_fullscreen : f->rbt_customsize)->setChecked(true);
    f->edt_width->setText(row.width);
    f->edt_height->setText(row.height);
    write_notice(f.get(), QStringLiteral("Notice"),
                 row.web ? QStringLiteral("http://intra/news") : QStringLiteral("Hello all"));
    f->but_sendmsgClick(nullptr);
    ASSERT_EQ(sent_.size(), 1u);
    // The vectors are compared in order, so this also fixes the order in which the recipients are
    // handed on.
    EXPECT_EQ(sent_to_[0], (std::vector<uint32_t>{4, 2, 3}));
    const Read r = read_payload(sent_[0]);
    EXPECT_EQ(r.head[0], 4u);
    EXPECT_EQ(r.head[2], 1u);
    EXPECT_EQ(r.sender, 1u);
    EXPECT_EQ(r.kind, row.web ? 2 : 1);
    EXPECT_EQ(r.seconds, row.seconds);
    EXPECT_EQ(r.position, row.position);
    EXPECT_EQ(r.width, row.w);
    EXPECT_EQ(r.height, row.h);
    EXPECT_EQ(r.title, "Notice");
    // The text starts with the editor's font spec, then the text or the address.
    const size_t bar = r.text.find("^|");
    ASSERT_NE(bar, std::string::npos);
    EXPECT_EQ(r.text.substr(bar + 2), row.web ? "http://intra/news" : "Hello all");
    EXPECT_EQ(r.time.size(), 19u);
    ASSERT_EQ(copies_.size(), 1u);
    // The copy carries the same text as the payload, font spec included, so a stored notice shows
    // as the sent one does.
    EXPECT_EQ(copies_[0], "Notice|||" + r.text);
    EXPECT_EQ(last_box(), text_of("systemmsg_msgbox5"));
  }
}

TEST_F(NoticeDialogTest, ASizeThatIsNotAWholeNumberStopsWithAMessage) {
  for (const char* bad : {"4x", "", "-5", "12.5"}) {
    SCOPED_TRACE(bad);
    auto f = composer();
    f->check_department(11, true);
    write_notice(f.get(), QStringLiteral("Notice"), QStringLiteral("Hello"));
    f->edt_height->setText(QString::fromLatin1(bad));
    const size_t before = box_count();
    f->but_sendmsgClick(nullptr);
    f->but_previewClick(nullptr);
    EXPECT_TRUE(sent_.empty());
    EXPECT_EQ(f->last_preview(), nullptr);
    // Sending and previewing must each refuse the size with a box of their own, hence two more
    // than before.
    EXPECT_EQ(box_count(), before + 2);
    EXPECT_EQ(last_box(), text_of("systemmsg_msgbox6"));
  }
}

TEST_F(NoticeDialogTest, MissingPartsAreAskedFor) {
  auto f = composer();
  f->check_department(11, true);
  // One composer goes through the checks in their order, and each step mends just what the last
  // box asked for: the title missing, a forbidden character in it, the text missing, and, once the
  // web kind is chosen, the address missing.
  f->but_sendmsgClick(nullptr);
  EXPECT_EQ(last_box(), text_of("systemmsg_msgbox1"));
  f->ledt_title->setText(QStringLiteral("a|b"));
  f->but_sendmsgClick(nullptr);
  EXPECT_EQ(last_box(), text_of("message_error_vstring"));
  f->ledt_title->setText(QStringLiteral("Title"));
  f->but_sendmsgClick(nullptr);
  EXPECT_EQ(last_box(), text_of("systemmsg_msgbox2"));
  f->rbt_msgtype2->setChecked(true);
  f->but_sendmsgClick(nullptr);
  EXPECT_EQ(last_box(), text_of("systemmsg_msgbox3"));
  EXPECT_TRUE(sent_.empty());
}

TEST_F(NoticeDialogTest, LongTextsAreCutOnCharacterBoundaries) {
  auto f = composer();
  f->check_department(11, true);
  write_notice(f.get(), QStringLiteral("Title"), QString(5000, QChar(u'\u00E9')));  // 10000 bytes of UTF-8
  f->but_sendmsgClick(nullptr);
  ASSERT_EQ(sent_.size(), 1u);
  const Read r = read_payload(sent_[0]);
  EXPECT_LE(r.text.size(), 8191u);
  // Decoding half a character puts a replacement character in its place, and encoding that again
  // gives other bytes. The round trip therefore matches only if the cut fell between two
  // characters.
  EXPECT_TRUE(QString::fromStdString(r.text).toStdString() == r.text) << "a character was split";
  // The copy has \"Title|||\" in front of the text, 8 bytes more than the payload's text, so it
  // has to keep to the limit on its own.
  EXPECT_LE(copies_[0].size(), 8191u);
}

TEST_F(NoticeDialogTest, PreviewShowsThePopupAndSendsNothing) {
  auto f = composer();
  f->check_department(11, true);
  write_notice(f.get(), QStringLiteral("Preview"), QStringLiteral("Body"));
  // The first position picture has index 0, but the placement it stands for is 1, as the popup and
  // the label's ending show.
  f->pbx_pos1Click(f->pbx_pos[0]);
  f->but_previewClick(nullptr);
  ASSERT_NE(f->last_preview(), nullptr);
  EXPECT_EQ(f->last_preview()->placement, 1);
  EXPECT_TRUE(f->last_preview()->isVisible());
  EXPECT_TRUE(sent_.empty());
  EXPECT_TRUE(copies_.empty());
  EXPECT_TRUE(f->lbl_urlremarks->text().endsWith(text_of("systemmsg_lbl_urlposition1")));
}

TEST_F(NoticeDialogTest, PastingAFilePathInsertsNothing) {
  const std::string file = dir_.file("notes.txt");
  // The temporary stream is closed at the end of this statement, so the file exists before any
  // paste. Its existence is what decides: \"C:/no/such/file\" also looks like a path and is
  // inserted as text.
  std::ofstream(file) << "x";
  struct Row {
    QString clip;
    bool inserted;
  };
  const Row rows[] = {
      {QStringLiteral("C:") + QString::fromStdString(file), false},
      {QStringLiteral("http://intra/page"), true},
      {QStringLiteral("C:/no/such/file"), true},
      {QStringLiteral("plain words"), true},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.clip.toStdString());
    auto f = composer();
    clipboard_.text_value = row.clip;
    // paste() returns true for a file path as well: the paste counts as dealt with although
    // nothing was inserted. False, as for blanks below, leaves it to the other paste.
    EXPECT_TRUE(f->rhv_edit->paste());
    EXPECT_EQ(!Trhv_edit().is_empty(f->rhv_edit), row.inserted);
  }
  // Blanks only: the paste is left to the editor's other paste.
  auto f = composer();
  clipboard_.text_value = QStringLiteral("   ");
  EXPECT_FALSE(f->rhv_edit->paste());
}

TEST_F(NoticeDialogTest, AFavouritesEmoticonInsertsNothing) {
  auto f = composer();
  KVM_EMOTICON_FILE.send(f->Handle(), nullptr);
  EXPECT_TRUE(Trhv_edit().is_empty(f->rhv_edit));
}

TEST_F(NoticeDialogTest, TheMenuOpensOneComposerWithTheDepartmentChecked) {
  Tfrm_systemmsgform* f = show_notice_composer(12);
  ASSERT_NE(f, nullptr);
  EXPECT_EQ(Tfrm_systemmsgform::check_of(dept(f, 12)), 2);
  // The second call gives back the open window and moves the check: department 12 goes from 2 to 0
  // and 11 becomes 2, so recipients chosen before are not kept.
  EXPECT_EQ(show_notice_composer(11), f);
  EXPECT_EQ(Tfrm_systemmsgform::check_of(dept(f, 12)), 0);
  EXPECT_EQ(Tfrm_systemmsgform::check_of(dept(f, 11)), 2);
  f->Close();
  settle();
  EXPECT_EQ(g_systemmsgform, nullptr);
}

// ---- the auto-reply editor ----

class AutoReplyTest : public NoticeDialogTest {
 protected:
  // The directory and the three reply files, holding \"Away 1\" to \"Away 3\", are written before
  // the store is made over them. The slash at the end of user_dir_ is needed because the file
  // paths are formed by plain joining.
  void SetUp() override {
    NoticeDialogTest::SetUp();
    user_dir_ = dir_.file("user") + "/";
    QDir().mkpath(QString::fromStdString(user_dir_ + "autoreply"));
    for (int i = 1; i <= 3; ++i)
      std::ofstream(user_dir_ + "autoreply/reply0" + std::to_string(i) + ".txt") << "Away " << i;
    store_ = std::make_unique<Tfun_autoreply>(user_dir_);
  }
  // FormShow fills the list from the store, so the store has to be set first. It is called
  // directly instead of showing the window.
  std::unique_ptr<Tfrm_autoreform> open() {
    std::unique_ptr<Tfrm_autoreform> f(create_form<Tfrm_autoreform>(owner_.Handle()));
    f->store = store_.get();
    f->FormShow(nullptr);
    return f;
  }
  std::string user_dir_;
  std::unique_ptr<Tfun_autoreply> store_;
  Owner owner_;
};

TEST_F(AutoReplyTest, ThreeRepliesWithTheirFontsGoAndComeBack) {
  {
    auto f = open();
    ASSERT_EQ(f->lbx_reply->count(), 3);
    EXPECT_EQ(f->lbx_reply->item(1)->text(), QStringLiteral("Away 2"));
    // No stored font: the editor stays empty although the list shows the text.
    EXPECT_TRUE(Trhv_edit().is_empty(f->rhv_edit));
    for (int row : {1, 2}) {
      // The row chosen here is the reply that the replace button overwrites. The font is set
      // before the text is inserted, so that the new text takes it.
      f->lbx_reply->setCurrentRow(row);
      tag_font_data font{};
      parse_font_spec(row == 1 ? "Arial^12^255^0^0^1^0^1^|" : "Verdana^9^0^0^1^0^0^0^|", font);
      Trhv_edit().set_font(f->rhv_edit, font);
      Trhv_edit().insert_text_with_emoticons(f->rhv_edit, row == 1 ? u"In a meeting" : u"Out until Monday", false);
      f->but_replaceClick(nullptr);
    }
    EXPECT_EQ(owner_.count_of(KVM_AUTOREPLY_CHANGED), 2u);
    EXPECT_EQ(last_box(), text_of("message_save_ok"));
  }
  // The first dialog is gone and this store is a new one over the same directory, so whatever it
  // shows must have come from the files. open() is not used because it would attach the old store.
  Tfun_autoreply again(user_dir_);
  auto f = std::unique_ptr<Tfrm_autoreform>(create_form<Tfrm_autoreform>(owner_.Handle()));
  f->store = &again;
  f->FormShow(nullptr);
  EXPECT_EQ(f->lbx_reply->item(0)->text(), QStringLiteral("Away 1"));
  EXPECT_EQ(f->lbx_reply->item(1)->text(), QStringLiteral("In a meeting"));
  EXPECT_EQ(f->lbx_reply->item(2)->text(), QStringLiteral("Out until Monday"));
  f->lbx_reply->setCurrentRow(1);
  tag_font_data font{};
  Trhv_edit().get_font(f->rhv_edit, font);
  EXPECT_EQ(QString::fromStdU16String(font.name), QStringLiteral("Arial"));
  // 255 is the third value of the spec stored for row 1, \"Arial^12^255^...\"; the editor's font
  // is restored along with the text when the row is chosen.
  EXPECT_EQ(font.color, 255u);
  std::u16string text;
  Trhv_edit().get_message_text(f->rhv_edit, text, 4096);
  EXPECT_EQ(text, u"In a meeting");
}

TEST_F(AutoReplyTest, AnEmptySaveStoresNothingYetTellsTheOwner) {
  auto f = open();
  // No text was typed and the first row is current. The stored reply must stay as it was, while
  // the message to the owner and the box come as after any other save.
  f->but_replaceClick(nullptr);
  std::u16string text;
  store_->read_reply(0, text);
  EXPECT_EQ(text, u"Away 1");
  EXPECT_EQ(owner_.count_of(KVM_AUTOREPLY_CHANGED), 1u);
  EXPECT_EQ(last_box(), text_of("message_save_ok"));
}

TEST_F(AutoReplyTest, AReplyThatCannotBeStoredIsReported) {
  auto f = open();
  // Storing into a reply whose file is gone fails rather than creating the file anew. The list
  // must then keep the old text, since the new one was not stored.
  ASSERT_TRUE(QFile::remove(QString::fromStdString(user_dir_ + "autoreply/reply03.txt")));
  f->lbx_reply->setCurrentRow(2);
  Trhv_edit().insert_text_with_emoticons(f->rhv_edit, u"Gone", false);
  f->but_replaceClick(nullptr);
  EXPECT_EQ(last_box(), text_of("autoreform_saveerror"));
  EXPECT_EQ(f->lbx_reply->item(2)->text(), QStringLiteral("Away 3"));
}

TEST_F(AutoReplyTest, OnlyTheDefaultSetsEmoticonIsInserted) {
  auto f = open();
  KVM_EMOTICON_FILE.send(f->Handle(), nullptr);
  EXPECT_TRUE(Trhv_edit().is_empty(f->rhv_edit));
}

TEST_F(AutoReplyTest, TwoMenuClicksGiveOneDialog) {
  Tfrm_autoreform* a = show_autoreply_form(nullptr, owner_.Handle());
  EXPECT_EQ(show_autoreply_form(nullptr, owner_.Handle()), a);
  a->Close();
  settle();
  EXPECT_EQ(g_autoreform, nullptr);
}

// ---- the show-text editor ----

class ShowTextTest : public NoticeDialogTest {
 protected:
  Tfrm_showeditform* open(const std::u16string& text) { return show_showedit_form(nullptr, owner_.Handle(), text); }
  Owner owner_;
};

TEST_F(ShowTextTest, OnlyAChangedTextIsHandedOn) {
  struct Row {
    const char* what;
    std::u16string stored;
    // A null QString and an empty one are different in Qt: QString() means the field is not
    // touched, QStringLiteral(\"\") that it is cleared, and the cleared text must be sent.
    QString typed;  // null: left as it is
    size_t sent;
    std::u16string text;
  };
  const Row rows[] = {
      {"unchanged sends nothing", u"Busy today", QString(), 0, u""},
      {"a case change is sent", u"Busy today", QStringLiteral("busy today"), 1, u"busy today"},
      {"a cleared text sends an empty text", u"Busy today", QStringLiteral(""), 1, u""},
      {"a new text where there was none", u"", QStringLiteral("Hello"), 1, u"Hello"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    owner_.got.clear();
    owner_.texts.clear();
    Tfrm_showeditform* f = open(row.stored);
    if (!row.typed.isNull()) f->ret_show->setPlainText(row.typed);
    f->but_okClick(nullptr);
    // The dialog's close is finished by the pending events, so the global is looked at after they
    // have run. It must be null, or the next row would get the old dialog.
    settle();
    EXPECT_EQ(g_showeditform, nullptr);
    ASSERT_EQ(owner_.texts.size(), row.sent);
    if (row.sent > 0) {
      EXPECT_EQ(owner_.texts[0], row.text);
    }
  }
}

TEST_F(ShowTextTest, EnterSavesAndTheTextStopsAt256) {
  Tfrm_showeditform* f = open(u"Old");
  f->ret_show->setPlainText(QString(300, QChar(u'x')));
  EXPECT_EQ(f->ret_show->toPlainText().size(), 256);
  // Return goes straight to the edit field and must save instead of starting a new line: the text
  // received is exactly 256 characters with no line break in it.
  QKeyEvent enter(QEvent::KeyPress, Qt::Key_Return, Qt::NoModifier);
  QCoreApplication::sendEvent(f->ret_show, &enter);
  settle();
  ASSERT_EQ(owner_.texts.size(), 1u);
  EXPECT_EQ(owner_.texts[0], std::u16string(256, u'x'));
  EXPECT_EQ(g_showeditform, nullptr);
}

TEST_F(ShowTextTest, WithoutRightFourTheTextIsReadOnly) {
  // Rights are counted from 0, so right 4 is the fifth digit, the same one that locks the show
  // text on the profile card.
  directory_.permission.set_from_text("111101111111111111111111");
  Tfrm_showeditform* f = open(u"Mine");
  EXPECT_TRUE(f->ret_show->isReadOnly());
  EXPECT_EQ(f->lbl_showerror->text(), text_of("showeditform_error02"));
  // A read-only field stops typing but not a change from code. The text therefore does differ from
  // the stored one, and OK must still hand nothing on.
  f->ret_show->setPlainText(QStringLiteral("Changed"));
  f->but_okClick(nullptr);
  settle();
  EXPECT_TRUE(owner_.texts.empty());
}

// ---- the about box ----

TEST_F(NoticeDialogTest, AboutShowsTheVersionAndItsLinks) {
  // The links are written before the box is created, which takes them from this file. With one
  // link of each sort given, the second label of each stays hidden.
  profile_write_string(join_path(g_run_base->appdata_folder(), "korvu.ini"), "links", "mainsite1",
                       "http://korvu.example/");
  profile_write_string(join_path(g_run_base->appdata_folder(), "korvu.ini"), "links", "othersite1",
                       "http://other.example/");
  Tfrm_aboutform* f = show_about_form(nullptr);
  EXPECT_EQ(f->lbl_pro->text(), QStringLiteral("Korvu"));
  std::string version = build_version();
  // The label shows the front part of the build's version: \"3.1\" would fit \"3.1.7\". The added
  // dot keeps it from fitting \"3.12.7\" as well.
  EXPECT_TRUE(QString::fromStdString(version).startsWith(f->lbl_versionnumber->text() + QLatin1Char('.')))
      << f->lbl_versionnumber->text().toStdString();
  EXPECT_FALSE(f->lbl_mainsitelink2->isVisibleTo(f));
  EXPECT_FALSE(f->lbl_othersitelink2->isVisibleTo(f));
  // An other-site link leaves the box open, a main-site link closes it.
  f->lbl_othersitelink1->OnClick(f->lbl_othersitelink1);
  settle();
  ASSERT_EQ(g_aboutform, f);
  f->lbl_mainsitelink1->OnClick(f->lbl_mainsitelink1);
  settle();
  EXPECT_EQ(g_aboutform, nullptr);
  ASSERT_EQ(shell_.started.size(), 2u);
  EXPECT_EQ(shell_.started[0].second.value(0), QStringLiteral("http://other.example/"));
  EXPECT_EQ(shell_.started[1].second.value(0), QStringLiteral("http://korvu.example/"));
  // Escape closes the box.
  f = show_about_form(nullptr);
  TWMKey key;
  // 27 is the Escape key. handled has to come back true, which marks the key as used up by the
  // box.
  key.CharCode = 27;
  bool handled = false;
  f->FormShortCut(key, handled);
  settle();
  EXPECT_TRUE(handled);
  EXPECT_EQ(g_aboutform, nullptr);
}

TEST_F(NoticeDialogTest, AboutWithoutLinksHidesThem) {
  Tfrm_aboutform* f = show_about_form(nullptr);
  // isVisibleTo asks whether a label would show inside the box, whatever the state of the box
  // itself, so it tests the label's own hiding.
  for (TLabel* l : {f->lbl_mainsite, f->lbl_othersite, f->lbl_mainsitelink1, f->lbl_othersitelink1})
    EXPECT_FALSE(l->isVisibleTo(f));
  const std::string plain = dir_.file("plain-program");
  std::ofstream(plain) << "no stamp in here";
  // A file without a version stamp and a file that does not exist both give an empty text, so a
  // caller cannot tell the two apart from the result.
  EXPECT_EQ(Tfrm_aboutform::version_of(plain), QString());
  EXPECT_EQ(Tfrm_aboutform::version_of(dir_.file("no-such-program")), QString());
  f->Close();
  settle();
}

}  // namespace
}  // namespace kv
