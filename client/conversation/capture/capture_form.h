// Tfrm_captureform: the screen capture window. It freezes the screen (a snapshot taken when it is
// made), dims it, lets the user mark a rectangle, move and size it by its eight handles or the
// keys, draw rectangles, ellipses, arrows and text on it, and then hands the picture to the window
// that started it (ok, double-click: KVM_CAPTURE_DONE) or saves it as a PNG file (save); Esc,
// cancel and a double-click without a selection give it up (KVM_CAPTURE_CANCELLED).
//
// The snapshot comes from snapshot_source(): where the desktop refuses, start() shows the reason and
// makes no window. A selection is normalised whenever it changes, so a crossed rectangle is never
// painted or saved. A shape being dragged is drawn over a copy of the selection taken at the press
// (the rubber band), not by repainting the screen picture.
//
// Ownership: one capture window at a time (g_captureform); it frees itself when it closes and
// clears the pointer. User interface thread only.
#pragma once
#include <QImage>

#include <array>
#include <list>
#include <memory>
#include <string>
#include <vector>

#include "client/conversation/capture/capture_toolbar.h"
#include "client/platform/controls.h"
#include "client/platform/forms.h"
#include "client/skin/kvpaintbox.h"

namespace kv {

// One drawn element.
struct tag_shape_node {
  int32_t left = 0, top = 0, right = 0, bottom = 0;  // arrow: start x, start y, end x, end y
  int32_t type = 0;                                  // 4 rectangle, 5 ellipse, 7 arrow, 8 text
  int32_t line_width = 0;
  TColor colour = 0;
  std::u16string text;  // text nodes only
  int32_t font_size = 11;
  uint8_t bold = 0;
};

struct TCaptureRect {
  int32_t left = 0, top = 0, right = 0, bottom = 0;
  int width() const { return right - left; }
  int height() const { return bottom - top; }
  bool operator==(const TCaptureRect&) const = default;
};

// Puts the corners in order (left <= right, top <= bottom).
void normalise(TCaptureRect& r);
// The eight handle squares of a rectangle: corners and edge middles from the top-left clockwise.
std::array<TCaptureRect, 8> handle_rects(const TCaptureRect& r);
// The three corners of an arrow head at (x2, y2) for an arrow from (x1, y1): 20 px long, 10 wide.
std::array<QPoint, 3> arrow_head(int x1, int y1, int x2, int y2);

// The paint box of the capture window: a repaint runs OnPaint unless the last drawing went
// straight into its picture (the rubber band), which is then only shown.
class Tcapture_paintbox : public TPaintBox {
 public:
  explicit Tcapture_paintbox(QWidget* parent) : TPaintBox(parent) {}
  // The next repaint shows the picture as it is (the band step drew into it already).
  void show_as_is(const QRect& area);

 protected:
  void paintEvent(QPaintEvent* e) override;

 private:
  bool as_is_ = false;
};

class Tfrm_captureform : public TForm {
 public:
  enum Tool { kToolBrush = 0, kToolRect = 4, kToolEllipse = 5, kToolArrow = 7, kToolText = 8, kToolNone = 9 };
  enum Handle {
    kNoHandle = -1,
    kTopLeft = 0,
    kTopMiddle,
    kTopRight,
    kRightMiddle,
    kBottomRight,
    kBottomMiddle,
    kBottomLeft,
    kLeftMiddle,
    kMove
  };
  static constexpr TColor kRed = 0x0000FF;

  // Takes the snapshot and, when the desktop gives one, makes the window, shows it topmost and
  // returns it (also in g_captureform). Where it refuses: the reason in a message box, no window,
  // null. Null too while another capture window exists.
  static Tfrm_captureform* start(HWND owner, uint8_t reply_mode);

  Tfrm_captureform(HWND owner, uint8_t reply_mode, QImage snapshot);
  ~Tfrm_captureform() override;

  // ---- controls ----
  Tcapture_paintbox* pbx_caputrebg;
  TPanel* pnl_toolbar;
  TPaintBox* pbx_toolbarbg;
  TMemo* edt_text;
  TPanel* pnl_toolbarex;
  TPaintBox* pbx_toolbarex;
  TComboBox* cbb_fontsize;

  // ---- state ----
  HWND owner_window;
  QImage snapshot;
  bool has_selection = false;
  bool selecting = false;
  TCaptureRect selection;
  std::array<TCaptureRect, 8> handles{};
  bool dragging = false;
  QPoint drag_point;
  QPoint press_point;
  int active_handle = kNoHandle;
  uint8_t reply_mode;
  std::unique_ptr<Tgui_capture_toolbar> toolbar;
  int tool = kToolNone;
  TColor colour = kRed;
  int line_width = 5;
  QPoint shape_start;
  std::unique_ptr<QImage> backing;  // the selection at the press of a shape drag
  std::list<std::unique_ptr<tag_shape_node>> shapes;
  bool final_render = false;
  bool drawing = false;
  std::vector<TkvPaintBox*> swatches;
  QImage palette;

  // ---- events (public so tests drive them as the paint box would) ----
  void WndProc(TMessage& msg) override;
  void FormShortCut(TWMKey& key, bool& handled) override;
  void FormClose(TObject* Sender, TCloseAction& action) override;
  void pbx_mouse_down(TMouseButton button, TShiftState shift, int x, int y);
  void pbx_mouse_move(TShiftState shift, int x, int y);
  void pbx_mouse_up(TMouseButton button, TShiftState shift, int x, int y);
  void pbx_click();
  void pbx_dbl_click();
  void pbx_paint();
  void run_command(int tag);
  void edt_text_change();
  void swatch_click(int index);

  // Draws the window's picture (the dimmed screen, the selection, frame, handles, shapes) into
  // `target`, which has the window's size.
  void paint_into(QImage& target);
  // One rubber-band step of a shape drag to (x, y): the backing copy back, then the shape.
  void rubber_band(int x, int y);
  // Writes the selection with its shapes (no frame or handles) as PNG to `path`, or without one
  // to a new name in the temporary folder and hands it to the owner; false when not written.
  bool finish(const std::string& path);
  // The path finish() wrote last.
  const std::string& finished_path() const { return finished_path_; }
  // The cursor the paint box shows.
  Qt::CursorShape cursor_shape() const;
  // The dimmed screen picture (made once from the snapshot).
  const QImage& dimmed() const { return dimmed_; }

 private:
  void set_tool_state(int new_tool, int width, TColor new_colour);
  void recompute_handles();
  void layout_toolbars();
  void after_command();
  void commit_text();
  void start_text(int x, int y);
  void drop_selection();
  void save();
  void close_cancelled();
  void set_cursor(Qt::CursorShape shape);
  void draw_shape(QPainter& p, int type, const QPoint& a, const QPoint& b) const;
  void draw_node(QPainter& p, const tag_shape_node& n) const;
  void paint_toolbar_bg(TPaintBox* box);
  void paint_toolbar_ex();
  void paint_swatch(TkvPaintBox* box, int state);
  bool inside_selection(int x, int y) const;
  bool inside_inner(int x, int y) const;
  QFont text_font(int size, bool bold) const;
  void load_texts();

  QImage dimmed_;
  std::string finished_path_;
  Qt::CursorShape cursor_ = Qt::CrossCursor;
  QString text_before_;
};

// The capture window that exists (null when none).
extern Tfrm_captureform* g_captureform;

}  // namespace kv
