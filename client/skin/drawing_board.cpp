/*
 * Runs a mouse-driven drawing surface that fills a parent widget, and makes the cursors for its
 * tools. Press, move and release are dispatched on the current tool: pen and eraser draw straight
 * into the picture, while a shape is redrawn over a snapshot taken at the press until the release
 * settles it. The canvas keeps its pen, brush and position between events, so a stroke relies on
 * what the press set up. Without a parent there is no board, and the drawing methods do nothing.
 */
#include "client/skin/drawing_board.h"

#include <QImage>
#include <QPainter>
#include <QPainterPath>
#include <QPixmap>

#include <algorithm>

#include "platform/log.h"

namespace kv {

namespace {

// The values index both the name table and the cursor table below, so all three must keep the same
// order.
enum CursorKind { kCursorPen = 0, kCursorErase = 1, kCursorFill = 2, kCursorShape = 3 };

// A tool other than pen, eraser or fill gets the shape cursor, so the index stays within the
// tables whatever number comes in.
CursorKind cursor_kind(int tool) {
  return tool == Tgui_velpaint::kPen      ? kCursorPen
         : tool == Tgui_velpaint::kEraser ? kCursorErase
         : tool == Tgui_velpaint::kFill   ? kCursorFill
                                          : kCursorShape;
}

// One cursor picture: black outlines on white so it shows on any drawing.
QCursor make_cursor(CursorKind kind) {
  QPixmap picture(32, 32);
  picture.fill(Qt::transparent);
  QPainter p(&picture);
  p.setRenderHint(QPainter::Antialiasing, true);
  p.setPen(QPen(Qt::black, 1.5));
  switch (kind) {
    case kCursorPen: {
      // A pencil lying from the top right down to its tip at the bottom left.
      QPainterPath body;
      body.moveTo(1, 30);
      body.lineTo(4, 22);
      body.lineTo(22, 4);
      body.lineTo(27, 9);
      body.lineTo(9, 27);
      body.closeSubpath();
      p.setBrush(Qt::white);
      p.drawPath(body);
      p.setBrush(Qt::black);
      p.drawPolygon(QPolygonF({QPointF(1, 30), QPointF(2.5, 26), QPointF(5, 28.5)}));
      p.drawLine(QPointF(4, 22), QPointF(9, 27));
      p.drawLine(QPointF(19, 7), QPointF(24, 12));
      // The painter is ended before the pixmap is copied into the cursor. The hot spot (1, 30) is
      // the point of the pencil, where the body path starts.
      p.end();
      return QCursor(picture, 1, 30);
    }
    case kCursorErase: {
      // A block rubbed along the bottom; it works under its lower left corner.
      QPainterPath block;
      block.moveTo(2, 20);
      block.lineTo(14, 8);
      block.lineTo(24, 18);
      block.lineTo(12, 30);
      block.closeSubpath();
      p.setBrush(Qt::white);
      p.drawPath(block);
      p.setBrush(QColor(0x80, 0x80, 0x80));
      p.drawPolygon(QPolygonF({QPointF(2, 20), QPointF(8, 14), QPointF(18, 24), QPointF(12, 30)}));
      p.end();
      return QCursor(picture, 3, 21);
    }
    case kCursorFill: {
      // A tipped bucket pouring one drop; the drop's tip is the point filled from.
      QPainterPath bucket;
      bucket.moveTo(10, 8);
      bucket.lineTo(24, 14);
      bucket.lineTo(20, 28);
      bucket.lineTo(8, 24);
      bucket.closeSubpath();
      p.setBrush(Qt::white);
      p.drawPath(bucket);
      // Qt counts arc angles in sixteenths of a degree, so 180 * 16 is the half circle of the
      // handle.
      p.drawArc(QRectF(12, 2, 10, 10), 0, 180 * 16);
      p.setBrush(Qt::black);
      p.drawEllipse(QRectF(2, 20, 4, 5));
      p.end();
      // The drop covers x 2 to 6 and y 20 to 25, so the hot spot (4, 26) sits centred just below
      // it.
      return QCursor(picture, 4, 26);
    }
    case kCursorShape:
      break;
  }
  // A cross with a small frame: the corner a shape is dragged from.
  p.setRenderHint(QPainter::Antialiasing, false);
  // The wide white cross goes down first and leaves a light edge on both sides of the thin black
  // one, which keeps it visible on dark drawings.
  p.setPen(QPen(Qt::white, 3));
  p.drawLine(16, 2, 16, 30);
  p.drawLine(2, 16, 30, 16);
  p.setPen(QPen(Qt::black, 1));
  p.drawLine(16, 2, 16, 30);
  p.drawLine(2, 16, 30, 16);
  p.drawRect(20, 20, 9, 7);
  p.end();
  return QCursor(picture, 16, 16);
}

}  // namespace

const char* board_cursor_name(int tool) {
  static const char* const kNames[] = {"PAINT_PEN", "PAINT_ERASE", "PAINT_FILL", "PAINT_SHAPE"};
  return kNames[cursor_kind(tool)];
}

const QCursor& board_cursor(int tool) {
  // Built once, on the first call, because drawing four pixmaps at each tool change would be
  // waste. Pixmaps need a running QGuiApplication, so this must not be called before one exists.
  // The reference returned stays valid until the program ends.
  static const QCursor kCursors[] = {make_cursor(kCursorPen), make_cursor(kCursorErase), make_cursor(kCursorFill),
                                     make_cursor(kCursorShape)};
  return kCursors[cursor_kind(tool)];
}

Tgui_velpaint::Tgui_velpaint(QWidget* parent, HWND notify_window) : parent_(parent), notify_(notify_window) {
  create_board();
}

Tgui_velpaint::~Tgui_velpaint() = default;

void Tgui_velpaint::create_board() {
  if (parent_.isNull()) return;
  board_ = new TImage(parent_);
  board_->setObjectName(QStringLiteral("img_velpaint"));
  board_->Align = alClient;
  // The alignment runs before the picture is sized, so that the width and height read below are
  // those of the laid-out board. At least 1 by 1 is asked for, since a board without area would
  // give an empty picture.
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

// The values are kept even when there is no board. With one, the call also starts a blank drawing,
// because apply_pen paints over the whole picture.
void Tgui_velpaint::set_style(int tool, int pen_width, TColor drawing, TColor background) {
  tool_ = tool;
  pen_width_ = pen_width;
  drawing_ = drawing;
  background_ = background;
  apply_pen();
}

void Tgui_velpaint::apply_pen() {
  if (board_.isNull()) return;
  const int w = std::max(1, board_->width()), h = std::max(1, board_->height());
  // Unlike grow_canvas, this also makes the picture smaller when the board has shrunk, which loses
  // nothing because the picture is repainted completely below.
  if (board_->Picture.Width() != w || board_->Picture.Height() != h) board_->Picture.SetSize(w, h);
  TCanvas* c = board_->Canvas();
  // Pen and brush both take the background colour, so the rectangle leaves no visible border.
  c->Pen->Color = background_;
  c->Brush->Color = background_;
  c->Brush->Style = bsSolid;
  c->Pen->Width = pen_width_;
  c->Rectangle(0, 0, w, h);
  c->MoveTo(0, 0);
  // The size now covered by the picture; grow_canvas compares the board with it.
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
  // The picture only grows here, each side by itself: stored 400 by 300 with a board of 500 by 200
  // becomes 500 by 300. When the window is made smaller, the hidden part of the drawing is kept
  // and shows again later.
  if (w <= stored_w_ && h <= stored_h_) return;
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

// Writes the whole picture, including parts outside a board that has become smaller. The result is
// false without a board or when the write fails, and only the failed write is logged.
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
  // Fill is handled before the button test because it works with both colours: the left button
  // fills with the drawing colour, another button with the background. The area filled is the one
  // that has the colour found under the pointer.
  if (tool_ == kFill) {
    c->Brush->Color = button == mbLeft ? drawing_ : background_;
    c->Brush->Style = bsSolid;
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
      // A tiny rectangle drawn with the wide pen marks the spot at once, so a click without a drag
      // already erases. The MoveTo after it is where the first LineTo of the drag starts.
      c->Rectangle(x - 1, y - 1, x, y);
      c->MoveTo(x, y);
      break;
    case kPen:
      c->Pen->Color = drawing_;
      c->Brush->Color = background_;
      c->MoveTo(x, y);
      break;
    case kEllipse:
    case kRectangle:
    case kFilledEllipse:
    case kFilledRectangle:
      press_x_ = x;
      press_y_ = y;
      // The picture as it was before the shape. draw_shape copies it back on each move, so only
      // the latest outline is seen.
      snapshot_ = std::make_unique<TBitmap>();
      snapshot_->Assign(board_->Picture.image());
      break;
    default:
      break;
  }
  board_->update();
}

void Tgui_velpaint::board_mouse_move(TObject*, TShiftState shift, int x, int y) {
  // Moves without the left button held draw nothing, and a fill is complete with its press.
  if (board_.isNull() || (shift & ssLeft) == 0 || tool_ == kFill) return;
  TCanvas* c = board_->Canvas();
  switch (tool_) {
    case kPen:
      // The width is set here and not at the press, so the pen takes pen_width_ at each step.
      // LineTo also moves the position on, which joins the segments into one stroke.
      c->Pen->Width = pen_width_;
      c->LineTo(x, y);
      break;
    case kEraser:
      c->LineTo(x, y);
      break;
    case kEllipse:
    case kRectangle:
    case kFilledEllipse:
    case kFilledRectangle:
      draw_shape(x, y);
      break;
    default:
      return;
  }
  board_->update();
}

void Tgui_velpaint::board_mouse_up(TObject*, TMouseButton button, TShiftState, int x, int y) {
  if (board_.isNull() || button != mbLeft) return;
  switch (tool_) {
    case kEraser:
      board_->Canvas()->Pen->Width = pen_width_;
      break;
    case kEllipse:
    case kRectangle:
    case kFilledEllipse:
    case kFilledRectangle:
      // Drawn once more at the release point, which may differ from the last move. Dropping the
      // snapshot then makes the shape a lasting part of the picture.
      draw_shape(x, y);
      snapshot_.reset();
      break;
    default:
      break;
  }
  board_->update();
}

void Tgui_velpaint::draw_shape(int x, int y) {
  // Without a snapshot no shape drag is under way, as when a move arrives whose press did not
  // reach the board.
  if (snapshot_ == nullptr || board_.isNull()) return;
  TCanvas* c = board_->Canvas();
  BitBlt(c, 0, 0, snapshot_->Width(), snapshot_->Height(), snapshot_->dc(), 0, 0, SRCCOPY);
  c->Pen->Color = drawing_;
  c->Brush->Color = drawing_;
  // A drag may go in any direction, so the corners are put in order: a press at (50, 40) with the
  // pointer at (20, 90) gives left 20, top 40, right 50, bottom 90.
  const TRect r(std::min(press_x_, x), std::min(press_y_, y), std::max(press_x_, x), std::max(press_y_, y));
  switch (tool_) {
    case kEllipse:
      // A clear brush leaves the drawing inside the ellipse visible, and the pen draws the
      // outline.
      c->Brush->Style = bsClear;
      c->Ellipse(r.Left, r.Top, r.Right, r.Bottom);
      break;
    case kFilledEllipse:
      c->Brush->Style = bsSolid;
      c->Ellipse(r.Left, r.Top, r.Right, r.Bottom);
      break;
    case kRectangle:
      // FrameRect draws its border with the brush and not the pen, hence the solid style for a
      // shape that is not filled.
      c->Brush->Style = bsSolid;
      c->FrameRect(r);
      break;
    case kFilledRectangle:
      c->Brush->Style = bsSolid;
      c->FillRect(r);
      break;
    default:
      break;
  }
  // Undoes the clear style of the plain ellipse, so that later drawing on this canvas finds a
  // solid brush.
  c->Brush->Style = bsSolid;
}

}  // namespace kv
