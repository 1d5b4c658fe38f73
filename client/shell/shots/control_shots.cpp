// Shots of the shell's own controls in the default skin: a tool-bar row in its states, the paging
// bar, the drawing board, progress bars and scroll bars.
#include <QCoreApplication>
#include <QWidget>

#include <cstdlib>
#include <memory>
#include <utility>
#include <vector>

#include "client/foundation/langres.h"
#include "client/platform/controls.h"
#include "client/platform/shots.h"
#include "client/skin/drawing_board.h"
#include "client/skin/paging_bar.h"
#include "client/skin/progress_bar.h"
#include "client/skin/scroll_bar.h"
#include "client/skin/skinres.h"
#include "client/skin/toolbar_button.h"

namespace kv {
namespace {

// The default skin as the running client's table while a shot renders.
struct SkinScope {
  // Puts its own skin table in g_skinres and keeps the previous pointer for the destructor. The
  // global points into this object, so it must be declared before the controls that use the skin
  // and outlive them. When loading fails ok stays false, and the render functions then return an
  // empty image.
  explicit SkinScope(const shots::Context& ctx) {
    skin.set_folder((ctx.program_folder + "/themes/default/").toStdString());
    ok = skin.load_skin();
    old = g_skinres;
    g_skinres = &skin;
  }
  ~SkinScope() { g_skinres = old; }
  Tres_skinres skin;
  Tres_skinres* old;
  bool ok = false;
};

// English texts of the controls while a shot renders.
struct TextScope {
  // Swaps g_langres in the same way. The table holds just these five entries, so it must be in
  // place before a paging bar looks up its captions.
  TextScope() {
    const std::pair<const char16_t*, const char16_t*> texts[] = {
        {u"pageturning_caption", u"Page %d of %d"}, {u"pageturning_but_home", u"First"},
        {u"pageturning_but_prev", u"Back"},          {u"pageturning_but_next", u"Next"},
        {u"pageturning_but_last", u"Last"}};
    for (const auto& [key, text] : texts) table.entries.push_back(std::make_unique<tag_lang_fac>(tag_lang_fac{key, text}));
    old = g_langres;
    g_langres = &table;
  }
  ~TextScope() { g_langres = old; }
  Tres_langres table;
  Tres_langres* old;
};

// Showing the widget and running the pending events first lets layout and state changes settle
// before the picture is taken.
QImage grab(QWidget* w) {
  w->show();
  QCoreApplication::processEvents();
  return w->grab().toImage();
}

// Puts the name of the checked spot before a mismatch. A match stays empty, so callers can append
// the result without a test.
std::string expect_colour(const QImage& shot, int x, int y, TColor c, const char* what) {
  std::string wrong = shots::expect_rgb(shot, x, y, GetRValue(c), GetGValue(c), GetBValue(c), 8);
  return wrong.empty() ? wrong : std::string(what) + ": " + wrong;
}

// ---- tool bar ------------------------------------------------------------------------------

QImage render_toolbar(shots::Context& ctx) {
  SkinScope skin(ctx);
  if (!skin.ok) return {};
  // The picture belongs to the skin table, which is declared first and so outlives the panel and
  // the buttons that draw from it.
  HDC dc = skin.skin.get_image_dc(std::string_view("image_toolbarbut"));
  TPanel host(nullptr);
  host.setFixedSize(400, 26);
  host.Color = skin.skin.get_color(std::string_view("color_messageformbg"));
  struct ButtonRow {
    int width;
    bool separator, arrow;
    int icon_x, icon_y;
    const char* caption;
  } row[] = {
      {26, false, false, 1, 50, ""},         // font
      {26, false, false, 18, 50, ""},        // emoticon (hover)
      {6, true, false, 0, 0, ""},            // separator
      {90, false, true, 35, 50, "Capture"},  // pressed on the arrow part
      {76, false, false, 52, 50, "Picture"}, // latched
      {86, false, true, 69, 50, "History"},  // pressed on the main part
      {60, false, false, 86, 50, "Flash"},   // disabled
  };
  std::vector<Tgui_toolbar_button*> buttons;
  // Buttons stand one pixel apart, starting at 3: their left edges are 3, 30, 57, 64, 155, 232 and
  // 319. The last one ends at 379, inside the 400-pixel panel.
  int x = 3;
  for (const ButtonRow& s : row) {
    auto* b = new Tgui_toolbar_button(&host, s.separator, 0);
    b->set_skin(dc);
    b->has_arrow = s.arrow;
    b->set_size(s.width, 20);
    b->Left = x;
    b->Top = 3;
    b->Caption = QString::fromUtf8(s.caption);
    // An empty caption in the table means a button with its icon alone.
    b->set_show_caption(*s.caption != 0);
    b->layout(s.icon_x, s.icon_y);
    x += s.width + 1;
    buttons.push_back(b);
  }
  // The states are set once the row is on screen, so no pointer event of the desktop changes them.
  host.show();
  QCoreApplication::processEvents();
  // Clears any hover that the real pointer caused when the panel was shown; the wanted states are
  // then set by calling the handlers directly.
  for (Tgui_toolbar_button* b : buttons) b->on_mouse_leave(b);
  buttons[1]->on_mouse_enter(buttons[1]);
  buttons[3]->on_mouse_enter(buttons[3]);
  // x = 85 of a 90-pixel button falls on the arrow part, while the press at x = 10 further down
  // falls on a main part. Neither is released, so both are still pressed in the picture.
  buttons[3]->on_mouse_down(buttons[3], mbLeft, ssLeft, 85, 10);
  buttons[4]->latched = true;
  buttons[5]->on_mouse_enter(buttons[5]);
  buttons[5]->on_mouse_down(buttons[5], mbLeft, ssLeft, 10, 10);
  buttons[6]->Enabled = false;
  // Recorded from the laid-out buttons, so the check follows their real places.
  ctx.facts["capture_x"] = buttons[3]->x();
  ctx.facts["emoticon_x"] = buttons[1]->x();
  ctx.facts["separator_x"] = buttons[2]->x();
  ctx.facts["capture_w"] = buttons[3]->width();
  return host.grab().toImage();
}

// The y values are the row's top, 3, plus an offset inside the 20-pixel button. The button pressed
// on its arrow is sampled twice, because its two parts must show different faces: at 64 + 10 the
// hover face, at 64 + 90 - 4 = 150 the pressed one.
std::string check_toolbar(const QImage& shot, const shots::Context& ctx) {
  std::string wrong;
  const int emoticon = ctx.facts["emoticon_x"].toInt(), capture = ctx.facts["capture_x"].toInt();
  const int sep = ctx.facts["separator_x"].toInt();
  wrong += expect_colour(shot, 1, 12, RGB(236, 242, 250), "tool-bar background");
  wrong += expect_colour(shot, emoticon + 1, 3 + 15, RGB(222, 236, 252), "hovered button's face");
  wrong += expect_colour(shot, capture + 10, 3 + 15, RGB(222, 236, 252), "main part of a button pressed on its arrow (hover face)");
  wrong += expect_colour(shot, capture + ctx.facts["capture_w"].toInt() - 4, 3 + 15, RGB(188, 212, 242),
                        "its arrow part (pressed face)");
  wrong += expect_colour(shot, sep + 2, 3 + 8, RGB(160, 180, 205), "separator line");
  // The first button starts at x = 3. Finding the panel's background colour inside it shows that
  // no face was drawn.
  wrong += expect_colour(shot, 3 + 1, 3 + 15, RGB(236, 242, 250), "normal button: no face");
  if (shot.width() != 400 || shot.height() != 26) wrong += "picture is not 400x26\n";
  return wrong;
}

KV_SHOT("toolbar", "tool-bar buttons: normal, hover, separator, pressed on the arrow, latched, pressed, disabled",
        render_toolbar, check_toolbar);

// ---- paging bar ----------------------------------------------------------------------------

QImage render_paging(shots::Context& ctx) {
  SkinScope skin(ctx);
  if (!skin.ok) return {};
  // Declared before the bars, so their captions are found when they are made, and destroyed after
  // them.
  TextScope texts;
  QWidget host;
  host.setFixedSize(480, 52);
  auto* middle = new Tgui_pageturning_control(&host, 0);
  middle->SetBounds(0, 0, 480, 24);
  middle->layout_buttons();
  middle->set_page(2, 5);
  auto* last = new Tgui_pageturning_control(&host, 0);
  last->SetBounds(0, 26, 480, 24);
  last->layout_buttons();
  last->set_page(5, 5);
  // Both bars are 480 wide and laid out alike, so the x of the lower bar's Next button serves for
  // the upper one too.
  ctx.facts["next_x"] = last->button(2)->x();
  return grab(&host);
}

std::string check_paging(const QImage& shot, const shots::Context& ctx) {
  std::string wrong;
  // The caption is blue text on the left: some pixel of its first letters is bluish.
  bool blue = false;
  // Both loops stop at the first bluish pixel.
  for (int x = 5; x < 60 && !blue; ++x)
    for (int y = 4; y < 20 && !blue; ++y) {
      const QColor c = shot.pixelColor(x, y);
      blue = c.blue() > 150 && c.red() < 120 && c.green() < 120;
    }
  if (!blue) wrong += "no blue caption on the left of the paging bar\n";
  // The disabled "Next" of page 5 of 5 draws its caption grey; the enabled one of page 2 blue.
  const int next = ctx.facts["next_x"].toInt();
  bool grey = false, enabled_blue = false;
  // Reads the same spot in both bars at once: the lower bar starts 26 pixels further down. Grey
  // means a middle brightness, red from 91 to 169, with red and blue less than 12 apart, so
  // neither the pale background nor the blue caption counts.
  for (int x = next + 20; x < next + 60; ++x)
    for (int y = 2; y < 22; ++y) {
      const QColor top = shot.pixelColor(x, y), bottom = shot.pixelColor(x, 26 + y);
      enabled_blue |= top.blue() > 150 && top.red() < 120;
      grey |= bottom.red() > 90 && bottom.red() < 170 && std::abs(bottom.red() - bottom.blue()) < 12;
    }
  if (!enabled_blue) wrong += "enabled Next button has no blue caption\n";
  if (!grey) wrong += "disabled Next button has no grey caption\n";
  return wrong;
}

KV_SHOT("paging", "paging bar: page 2 of 5 (all buttons) above page 5 of 5 (next and last disabled)", render_paging,
        check_paging);

// ---- drawing board -------------------------------------------------------------------------

QImage render_drawing_board(shots::Context&) {
  TPanel host(nullptr);
  host.setFixedSize(240, 160);
  host.show();
  // Declared after the panel it draws on, so it is destroyed first.
  Tgui_velpaint board(&host, 0);
  board.set_style(Tgui_velpaint::kPen, 2, RGB(200, 40, 40), clWhite);
  // Plays a whole stroke: press, a move to the midpoint, a move to the end, release. From (110,
  // 90) to (20, 20) the midpoint is (65, 55). The release passes no held button.
  auto drag = [&](int tool, int x0, int y0, int x1, int y1) {
    board.set_tool(tool);
    board.board_mouse_down(nullptr, mbLeft, ssLeft, x0, y0);
    board.board_mouse_move(nullptr, ssLeft, (x0 + x1) / 2, (y0 + y1) / 2);
    board.board_mouse_move(nullptr, ssLeft, x1, y1);
    board.board_mouse_up(nullptr, mbLeft, 0, x1, y1);
  };
  drag(Tgui_velpaint::kRectangle, 110, 90, 20, 20);  // dragged up and to the left
  // The fill has to come after the rectangle, whose frame keeps it in, and starts at (60, 50),
  // inside the area from (20, 20) to (110, 90).
  board.set_tool(Tgui_velpaint::kFill);
  board.board_mouse_down(nullptr, mbLeft, ssLeft, 60, 50);  // fill its inside
  drag(Tgui_velpaint::kFilledEllipse, 130, 30, 220, 100);
  drag(Tgui_velpaint::kPen, 10, 140, 230, 120);
  return grab(&host);
}

// The points come from the strokes: (20, 50) is on the frame's left side and (175, 65) is the
// middle of the ellipse's box. (130, 30) is a corner of that box, which an ellipse leaves empty.
// White at (5, 5) shows that the fill stayed inside the frame.
std::string check_drawing_board(const QImage& shot, const shots::Context&) {
  std::string wrong;
  wrong += expect_colour(shot, 20, 50, RGB(200, 40, 40), "rectangle frame");
  wrong += expect_colour(shot, 60, 50, RGB(200, 40, 40), "filled inside of the rectangle");
  wrong += expect_colour(shot, 175, 65, RGB(200, 40, 40), "filled ellipse");
  wrong += expect_colour(shot, 130, 30, clWhite, "outside the ellipse");
  wrong += expect_colour(shot, 5, 5, clWhite, "board background");
  return wrong;
}

KV_SHOT("drawing-board", "drawing board: a rectangle dragged up-left and filled, a filled ellipse, a pen line",
        render_drawing_board, check_drawing_board);

// ---- progress bars -------------------------------------------------------------------------

QImage render_progress(shots::Context&) {
  QWidget host;
  host.setFixedSize(220, 86);
  // The third bar needs 64-bit values: 7 * 2^37 of 2^40 is seven eighths. The last one stands at
  // 120 of 300 when it is marked complete, so a full bar must come from set_complete().
  const struct {
    uint64_t max, pos;
    bool complete;
  } bars[] = {{200, 0, false}, {200, 50, false}, {1ull << 40, 7ull << 37, false}, {300, 120, true}};
  // The bars start at 4, 25, 46 and 67; the last ends at 81, inside the 86-pixel host.
  int y = 4;
  for (const auto& b : bars) {
    auto* bar = new Tgui_progressbar(&host);
    bar->SetBounds(10, y, 200, 14);
    bar->set_max(b.max);
    bar->set_position(b.pos);
    if (b.complete) bar->set_complete();
    y += 21;
  }
  return grab(&host);
}

// x is the bar's left edge, 10, plus a 2-pixel border, plus a distance inside; y is the middle of
// a 14-pixel bar. With 196 pixels inside, a quarter ends at 49, between the samples at 40 and 60.
// Seven eighths end near 171, past the sample at 160. The sample at 190 lies far beyond the 40
// percent that the last bar had reached.
std::string check_progress(const QImage& shot, const shots::Context&) {
  std::string wrong;
  wrong += expect_colour(shot, 10 + 2 + 10, 4 + 7, clWhite, "empty bar");
  wrong += expect_colour(shot, 10 + 2 + 40, 25 + 7, Tgui_progressbar::kRunning, "a quarter, inside");
  wrong += expect_colour(shot, 10 + 2 + 60, 25 + 7, clWhite, "a quarter, past it");
  wrong += expect_colour(shot, 10 + 2 + 160, 46 + 7, Tgui_progressbar::kRunning, "seven eighths of a 64-bit size");
  wrong += expect_colour(shot, 10 + 2 + 190, 67 + 7, Tgui_progressbar::kComplete, "complete bar is green and full");
  return wrong;
}

KV_SHOT("progress", "progress bars: empty, a quarter, seven eighths of 2^40 bytes, complete", render_progress,
        check_progress);

// ---- scroll bars ---------------------------------------------------------------------------

QImage render_scrollbar(shots::Context& ctx) {
  SkinScope skin(ctx);
  if (!skin.ok) return {};
  std::string sprite;
  skin.skin.get_image_file(std::string_view("image_scrollbar"), sprite);
  QWidget host;
  host.setFixedSize(90, 240);
  host.setAutoFillBackground(true);
  // Declared after the host, so the bars are deleted before their parent.
  std::vector<std::unique_ptr<Tgui_scrollbar>> bars;
  for (int i = 0; i < 3; ++i) {
    bars.push_back(std::make_unique<Tgui_scrollbar>(&host, QString::fromStdString(sprite), true, nullptr, nullptr));
    // The bars stand at x = 10, 38 and 66, and run from y = 4 to 236.
    bars[i]->set_bounds(10 + 28 * i, 4, 17, 232);
    bars[i]->set_visible(true);
  }
  bars[0]->set_range(5, 5);  // nothing to scroll: disabled
  bars[1]->set_range(11, 5);
  bars[1]->scroll_step(4, false, false);
  // Done after the step, because the thumb has moved: the pointer goes 10 pixels below its new
  // top, which makes it the hovered part.
  bars[1]->box_mouse_move(bars[1]->box(Tgui_scrollbar::kTrack), 0, 8, static_cast<int>(bars[1]->thumb_offset()) + 10);
  bars[2]->set_range(100, 5);
  // The button is held while the picture is taken, so the paged part of the track keeps its
  // pressed colour.
  bars[2]->box_mouse_down(bars[2]->box(Tgui_scrollbar::kTrack), mbLeft, ssLeft, 8, 150);  // paging down
  bars[2]->box_mouse_enter(bars[2]->box(Tgui_scrollbar::kDown));
  // Read after the step and the paging, so the numbers match the thumbs' new places.
  ctx.facts["thumb1_top"] = static_cast<int>(bars[1]->thumb_offset());
  ctx.facts["thumb2_bottom"] = static_cast<int>(bars[2]->thumb_offset() + bars[2]->thumb_length());
  QImage shot = grab(&host);
  // The release waits until the picture exists; before it, the pressed track would be lost.
  bars[2]->box_mouse_up(bars[2]->box(Tgui_scrollbar::kTrack), mbLeft, 0, 8, 150);
  return shot;
}

std::string check_scrollbar(const QImage& shot, const shots::Context& ctx) {
  std::string wrong;
  // Thumb offsets count from the start of the track, so the bar's top, 4, and the 16-pixel up
  // arrow are added to reach picture coordinates.
  const int top1 = 4 + 16 + ctx.facts["thumb1_top"].toInt();
  const int bottom2 = 4 + 16 + ctx.facts["thumb2_bottom"].toInt();
  wrong += expect_colour(shot, 10 + 8, 4 + 60, RGB(240, 244, 250), "disabled bar's track has no thumb");
  wrong += expect_colour(shot, 38 + 8, top1 + 20, RGB(170, 198, 235), "hovered thumb of the middle bar");
  wrong += expect_colour(shot, 38 + 8, 4 + 200, RGB(240, 244, 250), "track below the thumb");
  wrong += expect_colour(shot, 66 + 8, bottom2 + 6, RGB(205, 218, 236), "paged track under the thumb");
  // 4 + 232 is the bar's lower end; 8 pixels above it is the middle of the 16-pixel down arrow.
  wrong += expect_colour(shot, 66 + 1, 4 + 232 - 8, RGB(200, 220, 245), "hovered down arrow");
  wrong += expect_colour(shot, 10 + 1, 4 + 8, RGB(236, 236, 236), "disabled up arrow");
  return wrong;
}

KV_SHOT("scrollbar", "scroll bars: disabled, thumb hovered at position 4 of 10, paging down with the down arrow hovered",
        render_scrollbar, check_scrollbar);

}  // namespace
}  // namespace kv
