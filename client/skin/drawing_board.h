// Tgui_velpaint: the drawing board of the chat window. An image control on its host on which the
// user draws free-hand lines (tool 0), erases (1), flood-fills (2: left button in the drawing
// colour, any other button in the background colour) and drags out ellipse and rectangle outlines
// (3, 4) or filled ones (5, 6); a shape rubber-bands over the picture as it was at the press. The
// board grows with its host (grow_canvas keeps the picture in its top-left corner) and is saved
// as a PNG file to be sent as a picture. The pointer entering and leaving the board sends
// KVM_BOARD_ENTER / KVM_BOARD_LEAVE (14843 / 14844, 0, 0) to the notify window.
//
// Ownership: a plain object of the chat window; the board is a child of the host and goes with
// it, the snapshot and the backup picture are the object's own. User interface thread only.
#pragma once
#include <QCursor>
#include <QPointer>
#include <QString>

#include <memory>

#include "client/platform/canvas.h"
#include "client/platform/controls.h"
#include "client/platform/messages.h"

namespace kv {

// The cursors of the board by tool: "PAINT_PEN" (0), "PAINT_ERASE" (1), "PAINT_FILL" (2) and
// "PAINT_SHAPE" (any other tool). Each is drawn once (a 32 x 32 picture whose hot spot is the
// point the tool works on) and kept for the run; the host shows it while the pointer is on it.
const char* board_cursor_name(int tool);
const QCursor& board_cursor(int tool);

class Tgui_velpaint {
 public:
  enum Tool {
    kPen = 0,
    kEraser = 1,
    kFill = 2,
    kEllipse = 3,
    kRectangle = 4,
    kFilledEllipse = 5,
    kFilledRectangle = 6
  };

  Tgui_velpaint(QWidget* parent, HWND notify_window);
  ~Tgui_velpaint();
  Tgui_velpaint(const Tgui_velpaint&) = delete;
  Tgui_velpaint& operator=(const Tgui_velpaint&) = delete;

  // Makes the board on the host: client-aligned, visible, its picture the host's client size.
  void create_board();
  // Stores tool, pen width and colours, then clears the board (apply_pen).
  void set_style(int tool, int pen_width, TColor drawing, TColor background);
  // Fills the whole board with the background colour and takes its size as the stored size.
  void apply_pen();
  void set_tool(int tool) { tool_ = tool; }
  // The pen for the next strokes; the picture stays.
  void set_pen(int pen_width, TColor drawing) {
    pen_width_ = pen_width;
    drawing_ = drawing;
  }
  void set_visible(bool flag);
  // When the host made the board wider or higher than the stored size: the picture grows to the
  // board's size and keeps the old picture in its top-left corner; the new area takes the
  // background colour.
  void grow_canvas();
  // Writes the board's picture as a PNG file; false when it could not be written.
  bool save_png(const QString& path) const;

  TImage* board() const { return board_; }
  TCanvas* canvas() const { return board_ != nullptr ? board_->Canvas() : nullptr; }
  int tool() const { return tool_; }
  int pen_width() const { return pen_width_; }
  TColor drawing_color() const { return drawing_; }
  TColor background_color() const { return background_; }
  bool dragging_shape() const { return snapshot_ != nullptr; }

  // The board's mouse handlers (x, y in board coordinates).
  void board_mouse_down(TObject* Sender, TMouseButton Button, TShiftState Shift, int X, int Y);
  void board_mouse_move(TObject* Sender, TShiftState Shift, int X, int Y);
  void board_mouse_up(TObject* Sender, TMouseButton Button, TShiftState Shift, int X, int Y);

 private:
  void draw_shape(int x, int y);

  QPointer<QWidget> parent_;
  HWND notify_;
  QPointer<TImage> board_;
  std::unique_ptr<TBitmap> snapshot_;
  TBitmap backup_;
  int tool_ = kPen;
  TColor background_ = clWhite;
  TColor drawing_ = clBlack;
  int pen_width_ = 1;
  int press_x_ = 0, press_y_ = 0;
  int stored_w_ = 0, stored_h_ = 0;
};

}  // namespace kv
