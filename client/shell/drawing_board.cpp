/*
 * Gives the user a surface to draw on with the mouse: a TImage that fills the parent widget. A
 * press prepares the canvas for the current tool, moves draw, and the release finishes a shape.
 * Pen and eraser strokes rely on the pen position that the canvas carries from one event to the
 * next, while shapes rely on a snapshot taken at the press. set_style supplies the tool and
 * colours and also wipes the picture, so it belongs before the drawing.
 */
#include "client/shell/drawing_board.h"

#include <QImage>

#include <algorithm>

#include "platform/log.h"

namespace kv {

Tgui_velpaint::Tgui_velpaint(QWidget* parent, HWND notify_window) : parent_(parent), notify_(notify_window) {
  create_board();
}

Tgui_velpaint::~Tgui_velpaint() = default;

void Tgui_velpaint::create_board() {
  if (parent_.isNull()) return;
  board_ = new TImage(parent_);
  board_->setObjectName(QStringLiteral("img_velpaint"));
  board_->Align = alClient;
  // Alignment runs before the size is read below, so that the picture gets the size of the aligned
  // board. The lower bound of 1 keeps the picture from being empty.
  align_children(parent_);
  board_->Visible = true;
  board_->Picture.SetSize(std::max(1, board_->width()), std::max(1, board_->height()));
  board_->OnMouseDown = [this](TObject* s, TMouseButton b, TShiftState sh, int x, int y) {
    board_mouse_down(s, b, sh, x, y);
  };
  board_->OnMouseMove = [this](TObject* s, TShiftState sh, int x, int y) { board_mouse_move(s, sh, x, y); };
  board_->OnMouseUp = [this](TObject* s, TMouseButton b, TShiftState sh, int x, int y) {
    board_mouse_up(s, b, sh, x, y);
  };
  board_->OnMouseEnter = [this](TObject*) { SendMessage(notify_, KVM_BOARD_ENTER, 0, 0); };
  board_->OnMouseLeave = [this](TObject*) { SendMessage(notify_, KVM_BOARD_LEAVE, 0, 0); };
}

void Tgui_velpaint::set_style(int tool, int pen_width, TColor drawing, TColor background) {
  tool_ = tool;
  pen_width_ = pen_width;
  drawing_ = drawing;
  background_ = background;
  apply_pen();
}

// Fits the picture to the board and covers it with the background colour, so a change of style
// through set_style also clears what was drawn.
void Tgui_velpaint::apply_pen() {
  if (board_.isNull()) return;
  const int w = std::max(1, board_->width()), h = std::max(1, board_->height());
  if (board_->Picture.Width() != w || board_->Picture.Height() != h) board_->Picture.SetSize(w, h);
  TCanvas* c = board_->Canvas();
  c->Pen->Color = background_;
  c->Brush->Color = background_;
  c->Brush->Style = bsSolid;
  c->Pen->Width = pen_width_;
  c->Rectangle(0, 0, w, h);
  c->MoveTo(0, 0);
  // grow_canvas compares the board with these two values, so they have to match the picture just
  // made.
  stored_w_ = w;
  stored_h_ = h;
  board_->update();
}

void Tgui_velpaint::set_visible(bool flag) {
  if (!board_.isNull()) board_->Visible = flag;
}

void Tgui_velpaint::grow_canvas() {
  if (board_.isNull()) return;
  const int w = board_->width(), h = board_->height();
  if (w <= stored_w_ && h <= stored_h_) return;
  // Each side keeps its larger value, so growing one side does not cut the other: 300 x 200 stored
  // and a board of 400 x 150 give 400 x 200.
  stored_w_ = std::max(stored_w_, w);
  stored_h_ = std::max(stored_h_, h);
  // The picture goes to the backup, the board's picture is made anew at the larger size in the
  // background colour, and the old picture comes back to its top-left corner.
  backup_.Assign(board_->Picture.image());
  board_->Picture.SetSize(stored_w_, stored_h_);
  TCanvas* c = board_->Canvas();
  c->Brush->Color = background_;
  c->Brush->Style = bsSolid;
  c->FillRect(TRect(0, 0, stored_w_, stored_h_));
  BitBlt(c, 0, 0, backup_.Width(), backup_.Height(), backup_.dc(), 0, 0, SRCCOPY);
  backup_.SetSize(0, 0);
  board_->update();
}

bool Tgui_velpaint::save_png(const QString& path) const {
  if (board_.isNull()) return false;
  if (!board_->Picture.image().save(path, "PNG")) {
    log_error("drawing board: could not write %s", path.toUtf8().constData());
    return false;
  }
  return true;
}

void Tgui_velpaint::board_mouse_down(TObject*, TMouseButton button, TShiftState, int x, int y) {
  if (board_.isNull()) return;
  TCanvas* c = board_->Canvas();
  if (tool_ == kFill) {
    c->Brush->Color = button == mbLeft ? drawing_ : background_;
    c->Brush->Style = bsSolid;
    // The colour under the pointer is read first and names the surface to replace: the fill
    // spreads over the connected area of that colour.
    c->FloodFill(x, y, c->Pixel(x, y), fsSurface);
    board_->update();
    return;
  }
  if (button != mbLeft) return;
  switch (tool_) {
    case kEraser:
      c->Pen->Color = background_;
      c->Brush->Color = background_;
      c->Brush->Style = bsSolid;
      c->Pen->Width = pen_width_;
      // Erases a spot at once, so a click without a move has an effect too; its thickness comes
      // from the pen width set above.
      c->Rectangle(x - 1, y - 1, x, y);
      c->MoveTo(x, y);
      break;
    case kPen:
      c->Pen->Color = drawing_;
      c->Brush->Color = background_;
      // Only sets where the first LineTo begins; with this tool a press without a move draws
      // nothing.
      c->MoveTo(x, y);
      break;
    case kEllipse:
    case kRectangle:
    case kFilledEllipse:
    case kFilledRectangle:
      press_x_ = x;
      press_y_ = y;
      // Holds the picture as it was before the shape. draw_shape puts it back on each call, so the
      // outlines of earlier moves do not pile up.
      snapshot_ = std::make_unique<TBitmap>();
      snapshot_->Assign(board_->Picture.image());
      break;
    default: break;
  }
  board_->update();
}

void Tgui_velpaint::board_mouse_move(TObject*, TShiftState shift, int x, int y) {
  if (board_.isNull() || (shift & ssLeft) == 0 || tool_ == kFill) return;
  TCanvas* c = board_->Canvas();
  switch (tool_) {
    case kPen:
      c->Pen->Width = pen_width_;
      c->LineTo(x, y);
      break;
    case kEraser: c->LineTo(x, y); break;
    case kEllipse:
    case kRectangle:
    case kFilledEllipse:
    case kFilledRectangle: draw_shape(x, y); break;
    default: return;
  }
  board_->update();
}

void Tgui_velpaint::board_mouse_up(TObject*, TMouseButton button, TShiftState, int x, int y) {
  if (board_.isNull() || button != mbLeft) return;
  switch (tool_) {
    case kEraser: board_->Canvas()->Pen->Width = pen_width_; break;
    case kEllipse:
    case kRectangle:
    case kFilledEllipse:
    case kFilledRectangle:
      draw_shape(x, y);
      snapshot_.reset();
      break;
    default: break;
  }
  board_->update();
}

void Tgui_velpaint::draw_shape(int x, int y) {
  if (snapshot_ == nullptr || board_.isNull()) return;
  TCanvas* c = board_->Canvas();
  BitBlt(c, 0, 0, snapshot_->Width(), snapshot_->Height(), snapshot_->dc(), 0, 0, SRCCOPY);
  c->Pen->Color = drawing_;
  c->Brush->Color = drawing_;
  // A drag may go in any direction, so the corners are put in order: a press at (50, 40) and a
  // pointer at (10, 90) give (10, 40, 50, 90).
  const TRect r(std::min(press_x_, x), std::min(press_y_, y), std::max(press_x_, x), std::max(press_y_, y));
  switch (tool_) {
    case kEllipse:
      c->Brush->Style = bsClear;
      c->Ellipse(r.Left, r.Top, r.Right, r.Bottom);
      break;
    case kFilledEllipse:
      c->Brush->Style = bsSolid;
      c->Ellipse(r.Left, r.Top, r.Right, r.Bottom);
      break;
    case kRectangle:
      c->Brush->Style = bsSolid;
      // As in the VCL, FrameRect draws the edge with the brush and not the pen, so the brush must
      // be solid and hold the drawing colour.
      c->FrameRect(r);
      break;
    case kFilledRectangle:
      c->Brush->Style = bsSolid;
      c->FillRect(r);
      break;
    default: break;
  }
  // Undoes the clear brush of the outlined ellipse, so that later drawing does not inherit it.
  c->Brush->Style = bsSolid;
}

}  // namespace kv
