// Tool-bar buttons and the paging bar: the faces each mouse state draws from the skin picture,
// the click notices, the separator that never reacts, the icon layout, and the paging bar's
// enabling table, caption and page messages.
#include <gtest/gtest.h>

#include <QApplication>
#include <QEnterEvent>
#include <QMouseEvent>
#include <QWidget>

#include <memory>
#include <vector>

#include "client/foundation/langres.h"
#include "client/platform/messages.h"
#include "client/platform/tests/test_app.h"
#include "client/skin/paging_bar.h"
#include "client/skin/skinres.h"
#include "client/skin/toolbar_button.h"

namespace kv {
namespace {

// Distinct colours for every piece of a tool-bar picture, so a pixel tells which piece it is.
constexpr TColor kBg = RGB(1, 2, 3);
// Each state has its own colour channel, red for hover and green for pressed, and the value rises
// from left to arrow, so a wrong pixel shows both the state and the piece it came from.
constexpr TColor kHoverLeft = RGB(10, 0, 0), kHoverMid = RGB(20, 0, 0), kHoverRight = RGB(30, 0, 0),
                 kHoverArrow = RGB(40, 0, 0);
constexpr TColor kPressLeft = RGB(0, 10, 0), kPressMid = RGB(0, 20, 0), kPressRight = RGB(0, 30, 0),
                 kPressArrow = RGB(0, 40, 0);
constexpr TColor kArrowPressed = RGB(0, 0, 50);  // the arrow part of the pressed-arrow cell
constexpr TColor kSmallArrow = RGB(60, 60, 0);
constexpr TColor kSeparator = RGB(70, 0, 70);
constexpr TColor kIcon = RGB(80, 80, 80);

// Covers x to x + w - 1 and y to y + h - 1; a later fill replaces an earlier one, which skin()
// relies on.
void fill(TBitmap& b, int x, int y, int w, int h, TColor c) {
  for (int yy = y; yy < y + h; ++yy)
    for (int xx = x; xx < x + w; ++xx) b.Canvas()->SetPixel(xx, yy, c);
}

// Built on first use and kept until the program ends, so the drawing context handed to the buttons
// stays valid in every test.
TBitmap& skin() {
  static TBitmap* bmp = [] {
    auto* b = new TBitmap(112, 84);
    // The key colour goes down first; whatever is not painted afterwards keeps it, including the
    // surroundings of the icon's single pixel.
    fill(*b, 0, 0, 112, 84, Tgui_toolbar_button::kIconKey);
    fill(*b, 0, 0, 1, 30, kBg);
    // The third cell repeats the pressed colours beside its own arrow. SplitButtonFaces expects
    // hover colours there, so a button that draws this whole cell instead of just its arrow part
    // fails.
    const TColor cells[3][4] = {{kHoverLeft, kHoverMid, kHoverRight, kHoverArrow},
                                {kPressLeft, kPressMid, kPressRight, kPressArrow},
                                {kPressLeft, kPressMid, kPressRight, kArrowPressed}};
    for (int i = 0; i < 3; ++i) {
      // Cells start at x = 1, 37 and 73. Their pieces are 3 + 16 + 3 + 13 = 35 wide, which leaves
      // one column of key colour between neighbours.
      const int c = 1 + 36 * i;
      fill(*b, c, 1, 3, 26, cells[i][0]);
      fill(*b, c + 3, 1, 16, 26, cells[i][1]);
      fill(*b, c + 19, 1, 3, 26, cells[i][2]);
      fill(*b, c + 22, 1, 13, 26, cells[i][3]);
    }
    // Lies inside the arrow piece of the hover cell (x 23 to 35), so it must be painted after the
    // loop.
    fill(*b, 27, 10, 5, 3, kSmallArrow);
    fill(*b, 109, 1, 2, 16, kSeparator);
    fill(*b, 1 + 8, 50 + 8, 1, 1, kIcon);  // icon (1, 50): one pixel in its middle
    return b;
  }();
  return *bmp;
}

// Records the notices a window receives.
class Recorder : public TMsgWindow {
 public:
  struct Got {
    UINT msg;
    WPARAM w;
    LPARAM l;
  };
  std::vector<Got> got;

 protected:
  // Does not call the base class: messages are recorded in order of arrival and have no other
  // effect.
  void WndProc(TMessage& m) override { got.push_back({m.Msg, m.WParam, m.LParam}); }
};

class ToolbarTest : public ::testing::Test {
 protected:
  void SetUp() override {
    kv_test::core_app();
    host_ = std::make_unique<QWidget>();
    host_->resize(400, 60);
    host_->show();
  }
  // Sends a real mouse event at a point of the control, as the desktop would.
  static void mouse(QWidget* w, QEvent::Type type, int x, int y) {
    const QPointF local(x, y);
    const QPointF global = w->mapToGlobal(local.toPoint());
    // Qt reports the buttons still held after the event, so a release carries none, although its
    // own button is the left one.
    const Qt::MouseButtons held = type == QEvent::MouseButtonRelease ? Qt::NoButton : Qt::LeftButton;
    QMouseEvent e(type, local, global, Qt::LeftButton, held, Qt::NoModifier);
    // sendEvent() delivers before it returns, so the event can live on the stack and its effects
    // can be checked on the next line.
    QApplication::sendEvent(w, &e);
  }
  static void enter(QWidget* w) {
    QEnterEvent e(QPointF(1, 1), QPointF(1, 1), w->mapToGlobal(QPoint(1, 1)));
    QApplication::sendEvent(w, &e);
  }
  static void leave(QWidget* w) {
    QEvent e(QEvent::Leave);
    QApplication::sendEvent(w, &e);
  }
  // Paints before each reading, so a state or property changed just before is already in the
  // pixel.
  static TColor at(Tgui_toolbar_button* b, int x, int y) {
    const QImage& img = b->paint_now();
    return from_qcolor(img.pixelColor(x, y));
  }
  // The caller deletes the button. Tag 5 is the value the tests expect back as the first parameter
  // of a click notice.
  Tgui_toolbar_button* split_button() {
    auto* b = new Tgui_toolbar_button(host_.get(), false, recorder_.Handle());
    b->set_skin(skin().dc());
    b->has_arrow = true;
    b->set_size(70, 20);
    b->set_show_caption(false);
    b->Tag = 5;
    return b;
  }

  std::unique_ptr<QWidget> host_;
  Recorder recorder_;
};

TEST_F(ToolbarTest, SplitButtonFaces) {
  struct Row {
    const char* name;
    // Also the x of the press: on a 70 wide button with a 13 wide arrow part, 20 falls on the main
    // part and 65 on the arrow.
    int press_x;  // -1: hover only, -2: no mouse at all
    TColor left, middle, right, arrow;
    LPARAM lparam;
  } rows[] = {
      {"normal: background and the small arrow", -2, kBg, kBg, kBg, kBg, 0},
      {"hover", -1, kHoverLeft, kHoverMid, kHoverRight, kHoverArrow, 0},
      {"pressed on the main part", 20, kPressLeft, kPressMid, kPressRight, kPressArrow, 0},
      {"pressed on the arrow: hover face, pressed arrow", 65, kHoverLeft, kHoverMid, kHoverRight, kArrowPressed, 1},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    Tgui_toolbar_button* b = split_button();
    if (r.press_x >= -1) enter(b);
    if (r.press_x >= 0) mouse(b, QEvent::MouseButtonPress, r.press_x, 10);
    // At their picture widths the pieces cover x 0 to 2 on the left, 54 to 56 on the right and 57
    // to 69 for the arrow, so 1, 30, 55 and 67 each hit a different one.
    EXPECT_EQ(at(b, 1, 15), r.left);
    EXPECT_EQ(at(b, 30, 15), r.middle);
    EXPECT_EQ(at(b, 55, 15), r.right);
    EXPECT_EQ(at(b, 67, 15), r.arrow);
    if (r.press_x == -2) {
      // The small arrow begins 4 pixels into the arrow part, at 57 + 4 = 61, and is 5 wide, so x =
      // 63 is its middle column.
      EXPECT_EQ(at(b, 63, 10), kSmallArrow);
    }
    if (r.press_x >= 0) {
      // Cleared after the press, so the single notice counted below must come from the release.
      recorder_.got.clear();
      mouse(b, QEvent::MouseButtonRelease, r.press_x, 10);
      ASSERT_EQ(recorder_.got.size(), 1u);
      EXPECT_EQ(recorder_.got[0].msg, KVM_TOOLBAR_CLICK);
      EXPECT_EQ(recorder_.got[0].w, 5u);
      EXPECT_EQ(recorder_.got[0].l, r.lparam);
      // The state is normal after the click even though the pointer has not left the button.
      EXPECT_EQ(b->state(), Tgui_toolbar_button::kNormal);
    }
    delete b;
  }
}

TEST_F(ToolbarTest, LeavingWhileHeldKeepsThePressedFace) {
  Tgui_toolbar_button* b = split_button();
  enter(b);
  mouse(b, QEvent::MouseButtonPress, 20, 10);
  // While the button is held, leaving must not reset the face; the release decides, and at x = 200
  // it is outside the 70 wide button.
  leave(b);
  EXPECT_EQ(b->state(), Tgui_toolbar_button::kPressed);
  EXPECT_EQ(at(b, 30, 15), kPressMid);
  mouse(b, QEvent::MouseButtonRelease, 200, 10);  // released outside: no click
  EXPECT_EQ(b->state(), Tgui_toolbar_button::kNormal);
  EXPECT_TRUE(recorder_.got.empty());
  enter(b);
  leave(b);  // a plain leave goes back to normal
  EXPECT_EQ(at(b, 30, 15), kBg);
  delete b;
}

TEST_F(ToolbarTest, LatchedAndDisabled) {
  Tgui_toolbar_button* b = split_button();
  b->latched = true;
  EXPECT_EQ(at(b, 30, 15), kPressMid);  // always drawn pressed
  b->latched = false;
  enter(b);
  // Disabled after the pointer entered, so the hover state already exists and the drawing has to
  // ignore it.
  b->Enabled = false;
  EXPECT_EQ(at(b, 30, 15), kBg);  // a disabled button shows no hover face
  delete b;
}

TEST_F(ToolbarTest, ASeparatorNeverReacts) {
  auto* s = new Tgui_toolbar_button(host_.get(), true, recorder_.Handle());
  s->set_skin(skin().dc());
  s->set_size(6, 20);
  // A deep copy, so that later painting cannot change the picture kept for comparison.
  const QImage before = s->paint_now().copy();
  EXPECT_EQ(from_qcolor(before.pixelColor(2, 5)), kSeparator);
  enter(s);
  mouse(s, QEvent::MouseButtonPress, 3, 10);
  leave(s);
  mouse(s, QEvent::MouseButtonRelease, 3, 10);
  // Calls the handler itself as well, since a separator must send nothing even when the click does
  // not come from the mouse.
  s->on_click(s);
  EXPECT_TRUE(recorder_.got.empty());
  EXPECT_EQ(s->paint_now(), before);
  delete s;
}

TEST_F(ToolbarTest, IconLayoutAndShift) {
  Tgui_toolbar_button* b = split_button();
  b->has_arrow = false;
  b->layout(1, 50);
  // A 16 wide icon is centred in the full width: (70 - 16) / 2 = 27.
  EXPECT_EQ(b->icon_x, (70 - 16) / 2);
  b->layout(0, -4);  // 0 and negative values keep the icon source
  EXPECT_EQ(b->icon_source_x(), 1);
  EXPECT_EQ(b->icon_source_y(), 50);
  b->icon_x = 5;
  // The marked pixel is 8 right and 8 down in the icon, and the icon's top is at (20 - 16) / 2 =
  // 2, so it appears at (13, 10), and at (14, 11) while pressed.
  EXPECT_EQ(at(b, 5 + 8, 2 + 8), kIcon);
  enter(b);
  mouse(b, QEvent::MouseButtonPress, 20, 10);
  EXPECT_EQ(at(b, 5 + 9, 2 + 9), kIcon);  // pressed: one pixel right and down

  auto* narrow = new Tgui_toolbar_button(host_.get(), false, 0);
  // Centring would give (10 - 16) / 2 = -3, which the layout replaces.
  narrow->set_size(10, 20);
  narrow->set_show_caption(false);
  narrow->layout(1, 50);
  EXPECT_EQ(narrow->icon_x, 5);  // a negative place becomes 5
  delete narrow;
  delete b;
}

class PagingTest : public ToolbarTest {
 protected:
  void SetUp() override {
    ToolbarTest::SetUp();
    // Must stay the first entry: CaptionIsFilledWithoutPrintf changes the caption text through
    // entries[0].
    langres_.entries.push_back(std::make_unique<tag_lang_fac>(tag_lang_fac{u"pageturning_caption", u"Page %d of %d"}));
    langres_.entries.push_back(std::make_unique<tag_lang_fac>(tag_lang_fac{u"pageturning_but_next", u"Next"}));
    g_langres = &langres_;
  }
  // Clears the global before langres_ is destroyed with the fixture.
  void TearDown() override { g_langres = nullptr; }
  Tres_langres langres_;
};

// The rows follow two conditions: first and previous need a page above 1, next and last need a
// page below the count. Page 0 of 0 meets neither, so an empty list turns all four off.
TEST_F(PagingTest, EnablingTable) {
  struct Row {
    int page, count;
    bool first, prev, next, last;
    const char* caption;
  } rows[] = {
      {1, 1, false, false, false, false, "Page 1 of 1"},
      {0, 0, false, false, false, false, "Page 0 of 0"},
      {2, 5, true, true, true, true, "Page 2 of 5"},
      {5, 5, true, true, false, false, "Page 5 of 5"},
      {1, 5, false, false, true, true, "Page 1 of 5"},
  };
  Tgui_pageturning_control bar(host_.get(), recorder_.Handle());
  bar.SetBounds(0, 0, 400, 24);
  bar.layout_buttons();
  // Four buttons of width 67 stand against the right edge: the last at 400 - 67 = 333, the first
  // at 400 - 268 = 132.
  EXPECT_EQ(bar.button(3)->x(), 400 - 67);
  EXPECT_EQ(bar.button(0)->x(), 400 - 4 * 67);
  EXPECT_EQ(bar.button(2)->Caption.get(), QStringLiteral("Next"));
  for (const Row& r : rows) {
    SCOPED_TRACE(r.caption);
    bar.set_page(r.page, r.count);
    EXPECT_EQ(bar.button(0)->Enabled.get(), r.first);
    EXPECT_EQ(bar.button(1)->Enabled.get(), r.prev);
    EXPECT_EQ(bar.button(2)->Enabled.get(), r.next);
    EXPECT_EQ(bar.button(3)->Enabled.get(), r.last);
    EXPECT_EQ(bar.caption().toStdString(), r.caption);
  }
}

// The page and then the count fill the number and text conversions from left to right. In "%d %n
// %s" the middle one uses up no number, so the count still reaches %s.
TEST_F(PagingTest, CaptionIsFilledWithoutPrintf) {
  Tgui_pageturning_control bar(host_.get(), recorder_.Handle());
  struct Row {
    const char16_t* text;
    const char* caption;
  } rows[] = {
      {u"%s of %d", "2 of 5"},        // a text conversion prints the number
      {u"%d %n %s", "2 %n 5"},        // a pointer conversion is only written out
      {u"%d/%d/%d/%s", "2/5/%d/%s"},  // nothing is read past the two numbers
      {u"Seite %d/%d", "Seite 2/5"},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.caption);
    langres_.entries[0]->text = r.text;
    // The numbers are the same in every row, so the caption must be rebuilt from the current text
    // even when page and count have not changed.
    bar.set_page(2, 5);
    EXPECT_EQ(bar.caption().toStdString(), r.caption);
  }
  // The 200 letters alone exceed the limit, so the caption is cut to 127 characters before either
  // number.
  langres_.entries[0]->text = std::u16string(200, u'x') + u" %d %d";
  bar.set_page(2, 5);
  EXPECT_EQ(bar.caption().size(), 127);
}

TEST_F(PagingTest, ButtonsSendThePageMessages) {
  Tgui_pageturning_control bar(host_.get(), recorder_.Handle());
  bar.SetBounds(0, 0, 400, 24);
  bar.show();
  bar.layout_buttons();
  // A page in the middle, because this enables all four buttons.
  bar.set_page(2, 5);
  for (int i = 0; i < 4; ++i) {
    mouse(bar.button(i), QEvent::MouseButtonPress, 30, 10);
    mouse(bar.button(i), QEvent::MouseButtonRelease, 30, 10);
  }
  // Exactly four also shows that placing the buttons and setting the page send nothing to the
  // window.
  ASSERT_EQ(recorder_.got.size(), 4u);
  const UINT expect[4] = {KVM_PAGE_FIRST, KVM_PAGE_PREVIOUS, KVM_PAGE_NEXT, KVM_PAGE_LAST};
  for (int i = 0; i < 4; ++i) {
    EXPECT_EQ(recorder_.got[i].msg, expect[i]);
    // Both parameters are zero: the message names the direction alone, and the receiver has to
    // know the current page itself.
    EXPECT_EQ(recorder_.got[i].w, 0u);
    EXPECT_EQ(recorder_.got[i].l, 0);
  }
}

}  // namespace
}  // namespace kv
