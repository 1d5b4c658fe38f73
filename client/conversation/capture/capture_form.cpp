/*
 * Lets the user mark a part of a frozen screen picture, draw and write on it, and hand the result
 * on as a PNG file. A picture is taken before the window exists; the window then shows it dimmed,
 * with the selected part at full brightness. Mouse, keyboard and toolbar input all change the same
 * few fields (selection, active_handle, tool, shapes), and paint_into redraws everything from
 * them. The same paint_into produces the final file, with the frame, handles and text editor left
 * out. Finishing either reports a temporary file to the owner window or writes to a path the user
 * chose.
 */
#include "client/conversation/capture/capture_form.h"

#include <QApplication>
#include <QBuffer>
#include <QDir>
#include <QFileInfo>
#include <QFontMetrics>
#include <QPaintEvent>
#include <QPainter>
#include <QPolygon>

#include <cmath>

#include "client/conversation/capture/snapshot_source.h"
#include "client/foundation/fun_commoncc.h"
#include "client/foundation/optiondata.h"
#include "client/foundation/run_base.h"
#include "client/foundation/vcl/vclcommon.h"
#include "client/platform/services.h"
#include "client/skin/skinres.h"
#include "platform/codepage.h"
#include "platform/log.h"
#include "platform/paths.h"

namespace kv {

// The one open capture window, or null. start sets it and refuses to open another while it is set;
// FormClose and the destructor clear it.
Tfrm_captureform* g_captureform = nullptr;

namespace {

// COLORREF values (0x00BBGGRR) of the window's looks.
constexpr TColor kFrameBlue = 0xFFAF00;
constexpr TColor kBarFill = 0xFFEEDE;
constexpr TColor kBarFrame = 0xD2994E;
constexpr TColor kSwatchFrame = 0x915B33;
constexpr TColor kSwatchHover = 0x00FFFF;
// At 120 of 255 over the 240 grey face, a black pixel shows as about 127 and a white one as about
// 247.
constexpr int kDimAlpha = 120;
const QColor kButtonFace(240, 240, 240);

// COLORREF keeps red in its lowest byte, so 0xFFAF00 comes out as red 0, green 175, blue 255.
QColor qc(TColor c) { return QColor(GetRValue(c), GetGValue(c), GetBValue(c)); }

// Right and bottom are exclusive edges here: {10, 20, 110, 70} gives a rectangle 100 wide and 50
// high.
QRect qrect(const TCaptureRect& r) { return QRect(r.left, r.top, r.right - r.left, r.bottom - r.top); }

// The right and bottom edges do not count as inside. A rectangle with swapped edges contains no
// point, so callers put the edges in order first.
bool hit(const TCaptureRect& r, int x, int y) { return x >= r.left && x < r.right && y >= r.top && y < r.bottom; }

// A negative amount shrinks the rectangle. Shrinking a small one can cross its edges, and hit then
// finds nothing in it.
TCaptureRect grown(const TCaptureRect& r, int by) { return {r.left - by, r.top - by, r.right + by, r.bottom + by}; }

// Indexed by handle number, so the order must stay that of handle_rects: clockwise from the top
// left corner.
const Qt::CursorShape kHandleCursors[8] = {Qt::SizeFDiagCursor, Qt::SizeVerCursor,   Qt::SizeBDiagCursor,
                                           Qt::SizeHorCursor,   Qt::SizeFDiagCursor, Qt::SizeVerCursor,
                                           Qt::SizeBDiagCursor, Qt::SizeHorCursor};
// The capture cursor of the window (the program's "capture_area" cursor).
constexpr Qt::CursorShape kCaptureCursor = Qt::CrossCursor;

// The tools that are previewed by rubber_band while dragging and stored as a shape from two points
// on release.
bool shape_tool(int tool) {
  return tool == Tfrm_captureform::kToolRect || tool == Tfrm_captureform::kToolEllipse ||
         tool == Tfrm_captureform::kToolArrow;
}

// Callers append the file name directly, which is why the fallback adds a closing slash.
std::string temp_folder() {
  if (g_run_base != nullptr && !g_run_base->get_temp_dir(true).empty()) return g_run_base->get_temp_dir(true);
  return QDir::tempPath().toStdString() + "/";
}

std::string unique_png_name() {
  std::u16string name;
  Tfun_commoncc::new_unique_name(name);
  return utf16_to_utf8(name) + ".png";
}

}  // namespace

// ---- geometry ---------------------------------------------------------------------------------

void normalise(TCaptureRect& r) {
  // A drag may run up or to the left, so either pair of edges can be reversed. Each pair is
  // swapped on its own: {110, 20, 10, 70} becomes {10, 20, 110, 70}.
  if (r.right < r.left) std::swap(r.left, r.right);
  if (r.bottom < r.top) std::swap(r.top, r.bottom);
}

// Squares of 6 by 6 centred on the corners and edge middles. For {10, 20, 110, 70} the middles are
// 60 and 45, so square 1 (top middle) is {57, 17, 63, 23}. The index doubles as the value of
// active_handle, so the order must not change.
std::array<TCaptureRect, 8> handle_rects(const TCaptureRect& r) {
  const int mx = r.left + (r.right - r.left) / 2, my = r.top + (r.bottom - r.top) / 2;
  const QPoint points[8] = {{r.left, r.top},     {mx, r.top},    {r.right, r.top},   {r.right, my},
                            {r.right, r.bottom}, {mx, r.bottom}, {r.left, r.bottom}, {r.left, my}};
  std::array<TCaptureRect, 8> out;
  for (int i = 0; i < 8; ++i) out[i] = {points[i].x() - 3, points[i].y() - 3, points[i].x() + 3, points[i].y() + 3};
  return out;
}

// Returns the tip followed by two base points, 20 back along the line and 5 to each side. A line
// from (0, 0) to (100, 0) gives (100, 0), (80, -5) and (80, 5).
std::array<QPoint, 3> arrow_head(int x1, int y1, int x2, int y2) {
  // A vertical line would divide by zero, so a very steep slope of 240 stands in for it.
  const double a = x2 == x1 ? std::atan(240.0) : std::atan(static_cast<double>(y2 - y1) / (x2 - x1));
  const double s = std::sin(a), c = std::cos(a);
  // atan gives the same angle for a line and its reverse; this sign keeps the base behind the tip
  // whichever way the arrow points.
  const int d = (x2 > x1 || (x2 == x1 && y2 > y1)) ? 1 : -1;
  auto t = [](double v) { return static_cast<int>(std::trunc(v)); };
  return {QPoint(x2, y2), QPoint(x2 - d * t(20 * c - 5 * s), y2 - d * t(20 * s + 5 * c)),
          QPoint(x2 - d * t(20 * c + 5 * s), y2 - d * t(20 * s - 5 * c))};
}

// ---- the paint box ----------------------------------------------------------------------------

void Tcapture_paintbox::show_as_is(const QRect& area) {
  // Used after drawing straight into the canvas. Without the flag the next paint event would
  // rebuild the canvas and wipe out that drawing.
  as_is_ = true;
  update(area);
}

void Tcapture_paintbox::paintEvent(QPaintEvent* e) {
  if (!as_is_) paint_now();
  // The flag covers a single paint event; later ones rebuild the picture from the window's fields
  // again.
  as_is_ = false;
  QPainter p(this);
  const QImage& image = *Canvas()->image();
  const qreal ratio = image.devicePixelRatio();
  const QRect r = e->rect();
  // The event's area is in widget units while the image may hold more pixels per unit. At a ratio
  // of 2, the area (10, 10, 50, 50) is read from (20, 20, 100, 100).
  p.drawImage(
      r, image,
      QRect(qRound(r.x() * ratio), qRound(r.y() * ratio), qRound(r.width() * ratio), qRound(r.height() * ratio)));
}

// ---- construction -----------------------------------------------------------------------------

Tfrm_captureform* Tfrm_captureform::start(HWND owner, uint8_t reply_mode) {
  // A second request gets null, not the window already open, so callers that want that one must
  // use g_captureform.
  if (g_captureform != nullptr) return nullptr;
  QString why;
  // Taken before the form is created, so the capture window cannot appear in its own picture.
  QImage shot = snapshot_source().snapshot(&why);
  if (shot.isNull()) {
    // The source's own reason is preferred; the general text is shown when it gives none. No
    // window has been made at this point.
    ShowMessage(why.isEmpty() ? capture_refused_text() : why);
    return nullptr;
  }
  auto* form = create_form<Tfrm_captureform>(owner, reply_mode, std::move(shot));
  form->Show();
  form->raise();
  form->activateWindow();
  if (g_vclcommon != nullptr) g_vclcommon->set_stay_on_top(form, true);
  g_captureform = form;
  return form;
}

// Takes over the picture and builds the whole window. The order matters: the toolbar needs both
// panels, load_texts needs the toolbar and the font size box, and set_tool_state needs the toolbar
// too.
Tfrm_captureform::Tfrm_captureform(HWND owner, uint8_t mode, QImage shot)
    : TForm(nullptr), owner_window(owner), snapshot(std::move(shot)), reply_mode(mode) {
  set_frameless(true);
  setWindowFlags(windowFlags() | Qt::Tool | Qt::WindowStaysOnTopHint | Qt::FramelessWindowHint);
  pbx_caputrebg = make<Tcapture_paintbox>("pbx_caputrebg");
  pnl_toolbar = make<TPanel>("pnl_toolbar");
  pbx_toolbarbg = make<TPaintBox>("pbx_toolbarbg", pnl_toolbar);
  edt_text = make<TMemo>("edt_text");
  pnl_toolbarex = make<TPanel>("pnl_toolbarex");
  pbx_toolbarex = make<TPaintBox>("pbx_toolbarex", pnl_toolbarex);
  cbb_fontsize = make<TComboBox>("cbb_fontsize", pnl_toolbarex);

  Caption = QString();
  // The window is as large as the picture and starts at 0, 0, so mouse positions serve directly as
  // picture coordinates in the selection and shapes.
  const QSize screen = snapshot.size();
  setGeometry(0, 0, screen.width(), screen.height());
  pbx_caputrebg->Align = alClient;
  pbx_caputrebg->setGeometry(0, 0, screen.width(), screen.height());
  // Moves must arrive with no button held as well, because pbx_mouse_move finds the handle under
  // the pointer that way.
  pbx_caputrebg->setMouseTracking(true);
  pbx_caputrebg->OnPaint = [this](TObject*) { pbx_paint(); };
  pbx_caputrebg->OnMouseDown = [this](TObject*, TMouseButton b, TShiftState s, int x, int y) {
    pbx_mouse_down(b, s, x, y);
  };
  pbx_caputrebg->OnMouseMove = [this](TObject*, TShiftState s, int x, int y) { pbx_mouse_move(s, x, y); };
  pbx_caputrebg->OnMouseUp = [this](TObject*, TMouseButton b, TShiftState s, int x, int y) {
    pbx_mouse_up(b, s, x, y);
  };
  pbx_caputrebg->OnClick = [this](TObject*) { pbx_click(); };
  pbx_caputrebg->OnDblClick = [this](TObject*) { pbx_dbl_click(); };

  pnl_toolbar->setGeometry(0, 0, 271, 27);
  pnl_toolbar->setFrameStyle(QFrame::NoFrame);
  pnl_toolbar->Hide();
  pbx_toolbarbg->Align = alClient;
  pbx_toolbarbg->setGeometry(0, 0, 271, 27);
  pbx_toolbarbg->OnPaint = [this](TObject*) { paint_toolbar_bg(pbx_toolbarbg); };

  edt_text->setGeometry(0, 0, 83, 20);
  edt_text->setFrameStyle(QFrame::NoFrame);
  edt_text->setLineWrapMode(QPlainTextEdit::NoWrap);
  edt_text->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  edt_text->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  // No margin, so typed text starts at the editor's corner, which is where draw_node later draws
  // it.
  edt_text->document()->setDocumentMargin(0);
  edt_text->setAttribute(Qt::WA_TranslucentBackground);
  edt_text->viewport()->setAutoFillBackground(false);
  edt_text->Hide();
  edt_text->OnChange = [this](TObject*) { edt_text_change(); };

  pnl_toolbarex->setGeometry(0, 0, 248, 38);
  pnl_toolbarex->setFrameStyle(QFrame::NoFrame);
  pnl_toolbarex->Hide();
  pbx_toolbarex->Align = alClient;
  pbx_toolbarex->setGeometry(0, 0, 248, 38);
  pbx_toolbarex->OnPaint = [this](TObject*) { paint_toolbar_ex(); };
  for (const char* size : {"8", "9", "10", "11", "12", "14", "16", "18", "20"}) cbb_fontsize->ItemsAdd(size);
  // Item 3 is size 11, the same size text_font falls back to.
  cbb_fontsize->ItemIndex = 3;
  cbb_fontsize->setGeometry(35, 9, 48, 20);
  cbb_fontsize->Hide();
  cbb_fontsize->OnChange = [this](TObject*) {
    QFont f = edt_text->font();
    // Only the size changes; copying the editor's present font keeps its bold setting.
    f.setPointSize(cbb_fontsize->currentText().toInt());
    edt_text->setFont(f);
  };

  // Rendering of the dimmed screen, once: the snapshot at alpha 120 over the button face.
  dimmed_ = QImage(snapshot.size(), QImage::Format_RGB32);
  // The fill gives the half-transparent picture a defined background to blend with. Doing this
  // once spares every repaint the blending.
  dimmed_.fill(kButtonFace);
  {
    QPainter p(&dimmed_);
    p.setOpacity(kDimAlpha / 255.0);
    p.drawImage(0, 0, snapshot);
  }

  // The palette is optional. Pixel k of its top row is the colour of swatch k; without it the
  // swatches show the bar's fill and clicking them changes nothing.
  if (g_skinres != nullptr) {
    int32_t w = 0, h = 0;
    if (HDC dc = g_skinres->get_image_dc(std::string_view("image_select_color_ex"), &w, &h);
        dc != nullptr && dc->image() != nullptr)
      palette = dc->image()->copy(0, 0, w, h);
  }
  for (int k = 0; k < 16; ++k) {
    auto* swatch = new TkvPaintBox(pnl_toolbarex);
    swatch->Tag = k;
    // Two rows of eight, 15 apart: swatch 9 lands at x = 121 + 15 = 136, y = 20.
    swatch->setGeometry(121 + (k % 8) * 15, k < 8 ? 5 : 20, 13, 13);
    swatch->OnPaint = [this, swatch](TObject*) { paint_swatch(swatch, 0); };
    swatch->OnMouseEnter = [this, swatch](TObject*) { paint_swatch(swatch, 1); };
    swatch->OnMouseLeave = [this, swatch](TObject*) { paint_swatch(swatch, 0); };
    swatch->OnMouseDown = [this, swatch](TObject*, TMouseButton, TShiftState, int, int) { paint_swatch(swatch, 2); };
    swatch->OnMouseUp = [this, swatch](TObject*, TMouseButton, TShiftState, int, int) { paint_swatch(swatch, 0); };
    swatch->OnClick = [this, k](TObject*) { swatch_click(k); };
    swatches.push_back(swatch);
  }

  set_cursor(kCaptureCursor);
  toolbar = std::make_unique<Tgui_capture_toolbar>(Handle(), pnl_toolbar, pnl_toolbarex);
  toolbar->set_skin();
  load_texts();
  toolbar->select_width(Tgui_capture_toolbar::kTagWidth5);
  toolbar->show_bold(false);
  toolbar->set_visible(true);
  set_tool_state(kToolNone, 5, kRed);
  // Puts the picture beneath its sibling controls; as it fills the window, it would otherwise
  // cover the panels and the text editor.
  pbx_caputrebg->lower();
}

Tfrm_captureform::~Tfrm_captureform() {
  // Covers a form deleted without being closed first. The comparison keeps an old form from
  // clearing the pointer to a newer one.
  if (g_captureform == this) g_captureform = nullptr;
}

// Runs at construction and after a language change. The font size box borrows the text button's
// hint, so the captions have to be set first.
void Tfrm_captureform::load_texts() {
  toolbar->set_captions();
  cbb_fontsize->Hint = toolbar->button(Tgui_capture_toolbar::kText)->Hint.get();
  toolbar->arrange(2, 4);
}

// ---- messages and keys ------------------------------------------------------------------------

void Tfrm_captureform::WndProc(TMessage& msg) {
  switch (msg.Msg) {
    case KVM_TOOLBAR_CLICK:
      // WParam carries the tag of the button, so toolbar clicks and keyboard shortcuts share
      // run_command.
      run_command(static_cast<int>(msg.WParam));
      return;
    case KVM_LANGUAGE_CHANGED:
      load_texts();
      return;
    default:
      TForm::WndProc(msg);
  }
}

void Tfrm_captureform::FormShortCut(TWMKey& key, bool& handled) {
  const bool shift = (key.KeyData & KF_SHIFT) != 0;
  // With Ctrl held only Z and S are taken; other keys, arrows included, leave here with handled
  // unchanged.
  if ((key.KeyData & KF_CONTROL) != 0) {
    if (key.CharCode == 'Z') run_command(Tgui_capture_toolbar::kTagUndo), handled = true;
    if (key.CharCode == 'S') run_command(Tgui_capture_toolbar::kTagSave), handled = true;
    return;
  }
  switch (key.CharCode) {
    case VK_ESCAPE:
      handled = true;
      close_cancelled();
      return;
    case VK_TAB: {
      handled = true;
      static const int forward[] = {kLeftMiddle, kTopMiddle, kRightMiddle, kBottomMiddle, kMove};
      static const int backward[] = {kLeftMiddle, kBottomMiddle, kRightMiddle, kTopMiddle, kMove};
      const int* order = shift ? backward : forward;
      // One step per key press along the edge middles and then the whole selection. From kMove, a
      // corner or no handle, none of the four entries matches and the cycle starts at the left
      // edge.
      int next = kLeftMiddle;
      for (int i = 0; i < 4; ++i)
        if (active_handle == order[i]) next = order[i + 1];
      active_handle = next;
      break;
    }
    case VK_LEFT:
    case VK_RIGHT:
    case VK_UP:
    case VK_DOWN: {
      handled = true;
      const int step = shift ? 5 : 1;
      const bool horizontal = key.CharCode == VK_LEFT || key.CharCode == VK_RIGHT;
      const int delta = (key.CharCode == VK_LEFT || key.CharCode == VK_UP) ? -step : step;
      // An edge handle moves only its own edge and ignores arrows along the other axis; with other
      // handles, or none, the whole selection moves. With the right edge active, Shift+Left takes
      // 5 off selection.right.
      if (active_handle == kLeftMiddle || active_handle == kRightMiddle) {
        if (horizontal) (active_handle == kLeftMiddle ? selection.left : selection.right) += delta;
      } else if (active_handle == kTopMiddle || active_handle == kBottomMiddle) {
        if (!horizontal) (active_handle == kTopMiddle ? selection.top : selection.bottom) += delta;
      } else if (horizontal) {
        selection.left += delta, selection.right += delta;
      } else {
        selection.top += delta, selection.bottom += delta;
      }
      break;
    }
    default:
      return;
  }
  // An edge pushed exactly onto its opposite leaves an empty rectangle, and this call then clears
  // has_selection.
  recompute_handles();
  pbx_caputrebg->update();
}

void Tfrm_captureform::FormClose(TObject*, TCloseAction& action) {
  action = caFree;
  // Cleared on closing and not left to the destructor, so a new capture can start before this form
  // has been freed.
  if (g_captureform == this) g_captureform = nullptr;
}

// owner_window is read after Close, so closing must not destroy the form on the spot. The message
// is posted, so the owner handles it later from its queue.
void Tfrm_captureform::close_cancelled() {
  Close();
  PostMessage(owner_window, KVM_CAPTURE_CANCELLED, 0, 0);
}

// ---- commands ---------------------------------------------------------------------------------

void Tfrm_captureform::run_command(int tag) {
  // Text still being typed becomes a shape before any command acts. Save and OK therefore include
  // it, and undo removes it as the newest shape.
  if (tool == kToolText) commit_text();
  using T = Tgui_capture_toolbar;
  switch (tag) {
    case T::kTagRect:
    case T::kTagEllipse:
    case T::kTagArrow:
    case T::kTagBrush: {
      toolbar->show_width_buttons(true);
      cbb_fontsize->Hide();
      set_cursor(Qt::CrossCursor);
      static const int tools[] = {kToolRect, kToolEllipse, kToolArrow, kToolBrush};
      // The four tags must be consecutive and in the order of this table, since the distance from
      // kTagRect is the index.
      tool = tools[tag - T::kTagRect];
      // A false result means the button is no longer down, so the tool chosen just above is
      // dropped again.
      if (!toolbar->toggle_tool(tag)) tool = kToolNone;
      break;
    }
    case T::kTagText:
      toolbar->show_width_buttons(false);
      cbb_fontsize->Show();
      set_cursor(Qt::IBeamCursor);
      tool = kToolText;
      if (!toolbar->toggle_tool(tag)) tool = kToolNone;
      break;
    case T::kTagUndo:
      // Undo stops at an empty list and keeps the selection, unlike the right mouse button, which
      // then drops the selection.
      if (!shapes.empty()) {
        shapes.pop_back();
        pbx_caputrebg->update();
      }
      break;
    case T::kTagSave:
      save();
      // The window closes whether or not a file was written, so dismissing the file dialog ends
      // the capture as well.
      Close();
      return;
    case T::kTagCancel:
      close_cancelled();
      return;
    case T::kTagOk:
      if (has_selection) finish({});
      Close();
      return;
    case T::kTagWidth2:
    case T::kTagWidth5:
    case T::kTagWidth8: {
      static const int widths[] = {2, 5, 8};
      // The width tags must follow one another in this order: kTagWidth8 is two past kTagWidth2
      // and selects 8.
      line_width = widths[tag - T::kTagWidth2];
      toolbar->select_width(tag);
      break;
    }
    case T::kTagBold: {
      cbb_fontsize->Show();
      const bool bold = toolbar->toggle_bold();
      QFont f = edt_text->font();
      f.setBold(bold);
      edt_text->setFont(f);
      break;
    }
    default:
      // Unknown tags leave before after_command, so the panels stay as they are.
      return;
  }
  after_command();
}

// Brings the second toolbar into line with the tool state. Its visibility has to be settled before
// layout_toolbars, which reserves room for it only when it is shown.
void Tfrm_captureform::after_command() {
  // Asked relative to the panel, because plain visibility would be false whenever the panel itself
  // is hidden.
  toolbar->show_bold(cbb_fontsize->isVisibleTo(pnl_toolbarex));
  if (toolbar->any_tool_down() && tool != kToolNone) {
    pnl_toolbarex->Show();
  } else {
    pnl_toolbarex->Hide();
    toolbar->clear_tools();
  }
  layout_toolbars();
  pbx_toolbarex->update();
}

void Tfrm_captureform::set_tool_state(int new_tool, int width, TColor new_colour) {
  tool = new_tool;
  line_width = width;
  colour = new_colour;
  if (!toolbar->is_down(Tgui_capture_toolbar::kWidth5)) toolbar->select_width(Tgui_capture_toolbar::kTagWidth5);
  for (int i : {Tgui_capture_toolbar::kWidth2, Tgui_capture_toolbar::kWidth8})
    if (toolbar->is_down(i))
      toolbar->select_width(Tgui_capture_toolbar::kTagWidth2 + (i - Tgui_capture_toolbar::kWidth2));
}

void Tfrm_captureform::swatch_click(int index) {
  if (palette.isNull() || index < 0 || index >= palette.width()) return;  // no palette: the colour stays
  const QColor c = palette.pixelColor(index, 0);
  // Applies to what is drawn from now on. Finished shapes keep the colour stored in their node,
  // while text still in the editor changes with the palette set below.
  colour = RGB(c.red(), c.green(), c.blue());
  QPalette pal = edt_text->palette();
  pal.setColor(QPalette::Text, c);
  edt_text->setPalette(pal);
  pbx_toolbarex->update();
}

// ---- selection --------------------------------------------------------------------------------

void Tfrm_captureform::recompute_handles() {
  // No width or no height means no selection, so a click without a drag, {x, y, x, y}, selects
  // nothing. Reversed edges do count, because the selection is put in order only when the mouse
  // button is released.
  if (selection.left == selection.right || selection.top == selection.bottom) {
    has_selection = false;
    return;
  }
  has_selection = true;
  handles = handle_rects(selection);
}

bool Tfrm_captureform::inside_selection(int x, int y) const {
  // Works on a copy, since the real selection may be reversed in the middle of a drag and must
  // stay so.
  TCaptureRect r = selection;
  normalise(r);
  return hit(r, x, y);
}

// The area where a press draws. {10, 20, 110, 70} shrinks to {15, 25, 105, 65}; the 5 pixel border
// stays free for moving and resizing. A selection 10 pixels wide or less has no such area.
bool Tfrm_captureform::inside_inner(int x, int y) const {
  TCaptureRect r = selection;
  normalise(r);
  return hit(grown(r, -5), x, y);
}

void Tfrm_captureform::set_cursor(Qt::CursorShape shape) {
  cursor_ = shape;
  pbx_caputrebg->setCursor(shape);
}

Qt::CursorShape Tfrm_captureform::cursor_shape() const { return cursor_; }

// Returns to the state before a selection, with no tool, width 5 and red. The shapes are left
// alone, and hiding the main toolbar and repainting are up to the caller.
void Tfrm_captureform::drop_selection() {
  has_selection = false;
  selecting = false;
  selection = {};
  handles = {};
  active_handle = kNoHandle;
  set_cursor(kCaptureCursor);
  pnl_toolbarex->Hide();
  toolbar->clear_tools();
  set_tool_state(kToolNone, 5, kRed);
}

void Tfrm_captureform::layout_toolbars() {
  TCaptureRect r = selection;
  normalise(r);
  const int main_h = pnl_toolbar->height(), ex_h = pnl_toolbarex->height();
  const bool ex = pnl_toolbarex->isVisibleTo(this);
  int left = r.right - pnl_toolbar->width();
  int top = r.bottom + 5;
  if (ex) {
    // Both bars go above the selection when they do not fit below. In a window 200 high with bars
    // of 27 and 38, a selection from 100 to 150 would need 225, so they start at 100 - 70 - 5 = 25
    // and end 5 above the selection.
    if (r.bottom + 5 + main_h + ex_h + 5 > height()) top = r.top - (main_h + ex_h + 5) - 5;
  } else if (r.bottom + 5 + main_h > height()) {
    top = r.top - main_h - 5;
  }
  pnl_toolbar->move(left, top);
  pnl_toolbarex->move(left, top + main_h + 5);
  toolbar->arrange(2, 4);
}

// ---- mouse ------------------------------------------------------------------------------------

void Tfrm_captureform::pbx_mouse_down(TMouseButton button, TShiftState, int x, int y) {
  // Kept for every button; pbx_dbl_click gets no position of its own and relies on this one.
  press_point = QPoint(x, y);
  if (button == mbRight) {
    // Each right click takes back the newest shape; once none are left, the next one drops the
    // selection.
    if (!shapes.empty()) {
      shapes.pop_back();
    } else {
      drop_selection();
      pnl_toolbar->Hide();
    }
    pbx_caputrebg->update();
    return;
  }
  if (button != mbLeft) return;
  if (!has_selection) {
    selecting = true;
    // Starts empty at the pointer. has_selection stays false until a move gives it both width and
    // height.
    selection = {x, y, x, y};
    return;
  }
  // active_handle was set by the last hover in pbx_mouse_move; none means the press fell outside
  // the selection and starts nothing.
  if (active_handle == kNoHandle) {
    set_cursor(kCaptureCursor);
    return;
  }
  dragging = true;
  drag_point = press_point;
  // Fixed for the whole drag: true draws with the tool, false moves or resizes the selection.
  drawing = inside_inner(x, y) && tool != kToolNone;
  if (!drawing) return;
  if (tool == kToolText) {
    start_text(x, y);
  } else if (shape_tool(tool)) {
    shape_start = press_point;
    TCaptureRect r = selection;
    normalise(r);
    // Repainted first, so the backing copy holds the current picture without any preview.
    // rubber_band restores from this copy and must use the same rectangle, including the extra
    // column and row.
    const QImage& picture = pbx_caputrebg->paint_now();
    backing = std::make_unique<QImage>(picture.copy(r.left, r.top, r.width() + 1, r.height() + 1));
  }
}

void Tfrm_captureform::pbx_mouse_move(TShiftState, int x, int y) {
  // Four situations, tested in this order: marking a new selection, adjusting it, previewing a
  // shape, and hovering with no button held.
  if (selecting) {
    selection.right = x;
    selection.bottom = y;
    recompute_handles();
    pbx_caputrebg->update();
  } else if (dragging && !drawing) {
    // Measured from the previous move, not from the press, so drag_point must be advanced after
    // every step or the distance would be added repeatedly.
    const int dx = x - drag_point.x(), dy = y - drag_point.y();
    // Edges may cross here and are not reordered until release; swapping them mid-drag would make
    // the active handle pull the opposite edge.
    switch (active_handle) {
      case kTopLeft:
        selection.left += dx, selection.top += dy;
        break;
      case kTopMiddle:
        selection.top += dy;
        break;
      case kTopRight:
        selection.top += dy, selection.right += dx;
        break;
      case kRightMiddle:
        selection.right += dx;
        break;
      case kBottomRight:
        selection.right += dx, selection.bottom += dy;
        break;
      case kBottomMiddle:
        selection.bottom += dy;
        break;
      case kBottomLeft:
        selection.left += dx, selection.bottom += dy;
        break;
      case kLeftMiddle:
        selection.left += dx;
        break;
      case kMove:
        selection.left += dx, selection.right += dx, selection.top += dy, selection.bottom += dy;
        break;
      default:
        break;
    }
    drag_point = QPoint(x, y);
    recompute_handles();
    pbx_caputrebg->update();
  } else if (dragging && drawing && shape_tool(tool)) {
    rubber_band(x, y);
  } else if (!dragging && has_selection) {
    int found = kNoHandle;
    // The 6 pixel squares are widened to 12 for easier aiming, and the lowest index wins where
    // they overlap. They are tested before the interior, since they reach into it.
    for (int i = 0; i < 8 && found == kNoHandle; ++i)
      if (hit(grown(handles[i], 3), x, y)) found = i;
    if (found != kNoHandle) {
      active_handle = found;
      set_cursor(kHandleCursors[found]);
      pbx_caputrebg->update();
    } else if (inside_selection(x, y)) {
      active_handle = kMove;
      set_cursor(tool == kToolText ? Qt::IBeamCursor : tool == kToolNone ? Qt::SizeAllCursor : Qt::CrossCursor);
      pbx_caputrebg->update();
    } else {
      set_cursor(kCaptureCursor);
      active_handle = kNoHandle;
    }
  }
  if (pnl_toolbar->isVisibleTo(this)) layout_toolbars();
}

void Tfrm_captureform::pbx_mouse_up(TMouseButton button, TShiftState, int x, int y) {
  bool ended_drag = false;
  if (button == mbLeft && selecting) {
    selection.right = x;
    selection.bottom = y;
    normalise(selection);
    recompute_handles();
    selecting = false;
  } else if (dragging) {
    dragging = false;
    ended_drag = true;
    if (drawing && shape_tool(tool)) {
      // Shows the preview at the release point. A release outside the selection changes nothing
      // there and stores no shape.
      rubber_band(x, y);
      if (inside_selection(x, y)) {
        auto node = std::make_unique<tag_shape_node>();
        if (tool == kToolArrow) {
          // An arrow keeps its start and end as drawn, because the head belongs at the end; the
          // other shapes are stored with ordered edges.
          node->left = shape_start.x(), node->top = shape_start.y(), node->right = x, node->bottom = y;
        } else {
          TCaptureRect r{shape_start.x(), shape_start.y(), x, y};
          normalise(r);
          node->left = r.left, node->top = r.top, node->right = r.right, node->bottom = r.bottom;
        }
        node->type = tool;
        node->line_width = line_width;
        node->colour = colour;
        shapes.push_back(std::move(node));
      }
    }
    backing.reset();
    // Now that the drag is over, crossed edges are put in order, so the handle numbers match their
    // sides again.
    normalise(selection);
    recompute_handles();
  }
  // After a drag the handle stays active, so this function leaves it available to the arrow keys.
  if (!ended_drag) {
    set_cursor(kCaptureCursor);
    active_handle = kNoHandle;
  }
  drawing = false;
  if (has_selection) {
    layout_toolbars();
    pnl_toolbar->Show();
  } else {
    pnl_toolbar->Hide();
  }
  pbx_caputrebg->update();
}

void Tfrm_captureform::pbx_click() {
  set_cursor(kCaptureCursor);
  active_handle = kNoHandle;
}

void Tfrm_captureform::pbx_dbl_click() {
  // With nothing selected a double click cancels. Inside the selection it finishes like OK, and
  // outside it does nothing.
  if (!has_selection) {
    close_cancelled();
    return;
  }
  if (inside_selection(press_point.x(), press_point.y())) {
    finish({});
    Close();
  }
}

// ---- drawing ----------------------------------------------------------------------------------

void Tfrm_captureform::draw_shape(QPainter& p, int type, const QPoint& a, const QPoint& b) const {
  // Shared by the preview and the stored shapes, so both look alike. The pen and brush are the
  // caller's; both callers clear the brush, which leaves the shapes hollow.
  if (type == kToolArrow) {
    p.drawLine(a, b);
    const auto head = arrow_head(a.x(), a.y(), b.x(), b.y());
    p.drawPolygon(QPolygon({head[0], head[1], head[2]}));
    return;
  }
  TCaptureRect r{a.x(), a.y(), b.x(), b.y()};
  normalise(r);
  if (type == kToolRect) p.drawRect(qrect(r));
  if (type == kToolEllipse) p.drawEllipse(qrect(r));
}

QFont Tfrm_captureform::text_font(int size, bool bold) const {
  QFont f = font();
  // A size box text that is not a number converts to 0 and ends up as 11 here.
  f.setPointSize(size > 0 ? size : 11);
  f.setBold(bold);
  return f;
}

void Tfrm_captureform::draw_node(QPainter& p, const tag_shape_node& n) const {
  if (n.type == kToolText) {
    // The same font builder serves start_text. Size, weight and colour come from the node, so
    // later toolbar changes do not alter finished text.
    p.setFont(text_font(n.font_size, n.bold != 0));
    p.setPen(qc(n.colour));
    p.drawText(QRect(n.left, n.top, n.right - n.left, n.bottom - n.top), Qt::AlignLeft | Qt::AlignTop,
               QString::fromStdU16String(n.text));
    return;
  }
  p.setPen(QPen(qc(n.colour), n.line_width));
  p.setBrush(Qt::NoBrush);
  draw_shape(p, n.type, QPoint(n.left, n.top), QPoint(n.right, n.bottom));
}

// Draws from the bottom up: dimmed screen, bright selection, frame and handles, editor outline,
// shapes. Shapes are not clipped to the selection here; finish crops them afterwards.
void Tfrm_captureform::paint_into(QImage& target) {
  if (snapshot.isNull()) return;
  QPainter p(&target);
  p.drawImage(0, 0, dimmed_);
  TCaptureRect r = selection;
  normalise(r);
  if (has_selection) p.drawImage(QPoint(r.left, r.top), snapshot, qrect(r));
  QColor last_handle = qc(kFrameBlue);
  if (!final_render && has_selection) {
    p.setPen(qc(kFrameBlue));
    p.setBrush(Qt::NoBrush);
    // A one pixel outline covers one more pixel than the size given, hence the - 1: for {10, 20,
    // 110, 70} it runs over columns 10 to 109, just inside the selection.
    p.drawRect(QRect(r.left, r.top, r.width() - 1, r.height() - 1));
    p.setRenderHint(QPainter::Antialiasing, true);
    // Calculated afresh from the ordered copy, since the handles field may come from reversed
    // edges during a drag.
    const auto squares = handle_rects(r);
    for (int i = 0; i < 8; ++i) {
      const bool active = i == active_handle;
      const QColor c = active ? qc(kRed) : qc(kFrameBlue);
      p.setPen(c);
      p.setBrush(c);
      // The active square grows from 6 to 10 pixels: {57, 17, 63, 23} becomes {55, 15, 65, 25}.
      const TCaptureRect h = active ? grown(squares[i], 2) : squares[i];
      const qreal radius = active ? 4 : 2;  // corner ellipses 8 and 4 wide
      p.drawRoundedRect(QRectF(qrect(h)), radius, radius);
      last_handle = c;
    }
    p.setRenderHint(QPainter::Antialiasing, false);
  }
  if (!final_render && edt_text->isVisibleTo(this)) {
    p.setPen(QPen(last_handle, 2));
    p.setBrush(Qt::NoBrush);
    const QRect box = edt_text->geometry();
    p.drawRect(QRect(QPoint(box.left() - 1, box.top() - 1),
                     QPoint(box.left() + box.width() + 2, box.top() + box.height() + 2)));
  }
  // Oldest first, so newer shapes cover older ones and undo removes the topmost.
  for (const auto& node : shapes) draw_node(p, *node);
}

void Tfrm_captureform::pbx_paint() {
  QImage* target = pbx_caputrebg->Canvas()->image();
  if (target != nullptr) paint_into(*target);
}

void Tfrm_captureform::rubber_band(int x, int y) {
  // While the pointer is outside the selection the last preview simply stays on screen.
  if (backing == nullptr || !inside_selection(x, y)) return;
  TCaptureRect r = selection;
  normalise(r);
  QImage* target = pbx_caputrebg->Canvas()->image();
  if (target == nullptr) return;
  {
    QPainter p(target);
    // Restoring the backing copy erases the previous preview, so only the current one is visible.
    p.drawImage(QPoint(r.left, r.top), *backing);
    p.setClipRect(QRect(r.left, r.top, r.width() + 1, r.height() + 1));
    p.setPen(QPen(qc(colour), line_width));
    p.setBrush(Qt::NoBrush);
    draw_shape(p, tool, tool == kToolArrow ? press_point : shape_start, QPoint(x, y));
  }
  // An ordinary update would repaint from the stored shapes, and the preview is not yet among
  // them.
  pbx_caputrebg->show_as_is(QRect(r.left, r.top, r.width() + 1, r.height() + 1));
}

void Tfrm_captureform::paint_toolbar_bg(TPaintBox* box) {
  QImage* image = box->Canvas()->image();
  if (image == nullptr) return;
  QPainter p(image);
  p.fillRect(QRect(0, 0, box->width(), box->height()), qc(kBarFill));
  p.setPen(qc(kBarFrame));
  p.drawRect(0, 0, box->width() - 1, box->height() - 1);
}

void Tfrm_captureform::paint_toolbar_ex() {
  // Goes first because it fills the whole bar and would cover the colour sample drawn below.
  paint_toolbar_bg(pbx_toolbarex);
  QImage* image = pbx_toolbarex->Canvas()->image();
  if (image == nullptr) return;
  QPainter p(image);
  p.fillRect(QRect(89, 5, 28, 28), qc(colour));
  p.setPen(qc(kSwatchFrame));
  p.drawRect(89, 5, 27, 27);
}

void Tfrm_captureform::paint_swatch(TkvPaintBox* box, int state) {
  QImage* image = box->Canvas()->image();
  if (image == nullptr) return;
  {
    QPainter p(image);
    const int k = box->Tag;
    p.fillRect(QRect(0, 0, 13, 13), qc(kBarFill));
    // Swatches beyond the palette's width keep the bar's fill.
    if (!palette.isNull() && k < palette.width()) p.fillRect(QRect(0, 0, 13, 13), palette.pixelColor(k, 0));
    // State 0 is normal, 1 hovered and 2 pressed; a pressed swatch has no outline.
    if (state != 2) {
      p.setPen(qc(state == 1 ? kSwatchHover : kSwatchFrame));
      p.drawRect(0, 0, 12, 12);
    }
  }
  box->update();
}

// ---- text -------------------------------------------------------------------------------------

void Tfrm_captureform::start_text(int x, int y) {
  // A press while the editor is open only finishes that text; it takes another press to start a
  // new one.
  if (edt_text->isVisibleTo(this)) {
    commit_text();
    return;
  }
  edt_text->move(x, y);
  edt_text->Clear();
  QPalette pal = edt_text->palette();
  pal.setColor(QPalette::Text, qc(colour));
  edt_text->setPalette(pal);
  edt_text->setFont(text_font(cbb_fontsize->currentText().toInt(), toolbar->is_bold()));
  // edt_text_change may have left the editor wrapping, and new text starts on a single line.
  edt_text->setLineWrapMode(QPlainTextEdit::NoWrap);
  const QFontMetrics m(edt_text->font());
  edt_text->resize(83, m.height() + 2);
  edt_text->Show();
  edt_text->raise();
  edt_text->setFocus();
}

void Tfrm_captureform::commit_text() {
  const QString text = edt_text->toPlainText();
  // Empty text leaves no shape behind, so undo never meets an invisible entry from here.
  if (!text.isEmpty()) {
    const QRect box = edt_text->geometry();
    auto node = std::make_unique<tag_shape_node>();
    node->left = box.left(), node->top = box.top();
    node->right = box.left() + box.width(), node->bottom = box.top() + box.height();
    node->type = kToolText;
    node->colour = colour;
    node->font_size = cbb_fontsize->currentText().toInt();
    node->bold = edt_text->font().bold() ? 1 : 0;
    node->text = text.toStdU16String();
    shapes.push_back(std::move(node));
  }
  // Keeps the clearing from raising a change signal while the editor is being put away.
  edt_text->blockSignals(true);
  edt_text->Clear();
  edt_text->blockSignals(false);
  edt_text->Hide();
  pbx_caputrebg->update();
}

void Tfrm_captureform::edt_text_change() {
  const QFontMetrics m(edt_text->font());
  const QString text = edt_text->toPlainText();
  // A space stands in for empty text, so the editor keeps the height of one line.
  const QRect need =
      m.boundingRect(QRect(0, 0, 10000, 10000), Qt::AlignLeft | Qt::AlignTop, text.isEmpty() ? " " : text);
  const int width = std::max(60, need.width());
  TCaptureRect r = selection;
  normalise(r);
  // The editor widens with its text until it would reach the selection's right edge. At x = 20
  // with the edge at 110, a text 70 wide gives an editor 75 wide; at 95 the width stays, lines
  // wrap and only the height grows.
  if (edt_text->x() + width < r.right) {
    edt_text->resize(width + 5, need.height() + 2);
  } else {
    edt_text->setLineWrapMode(QPlainTextEdit::WidgetWidth);
    const QRect wrapped = m.boundingRect(QRect(0, 0, edt_text->width(), 10000), Qt::AlignLeft | Qt::TextWordWrap, text);
    edt_text->resize(edt_text->width(), wrapped.height() + 5);
  }
  pbx_caputrebg->update();
}

// ---- finishing --------------------------------------------------------------------------------

bool Tfrm_captureform::finish(const std::string& path) {
  TCaptureRect r = selection;
  normalise(r);
  // Nothing to cut out; the result is false and the owner receives no message.
  if (r.width() <= 0 || r.height() <= 0) return false;
  // Rendered at full size and cropped afterwards, so the shapes need no shifting from window
  // coordinates.
  QImage whole(snapshot.size(), QImage::Format_RGB32);
  // Must be reset straight after painting, or the window would go on drawing without its frame and
  // handles.
  final_render = true;
  paint_into(whole);
  final_render = false;
  // {10, 20, 110, 70} yields a picture of 100 by 50.
  const QImage picture = whole.copy(qrect(r)).convertToFormat(QImage::Format_RGB888);
  QByteArray bytes;
  QBuffer buffer(&bytes);
  buffer.open(QIODevice::WriteOnly);
  if (!picture.save(&buffer, "PNG")) {
    log_error("capture: the picture could not be encoded");
    return false;
  }
  // An empty path asks for a temporary file and a message to the owner; a given path is only
  // written.
  const std::string target = path.empty() ? temp_folder() + unique_png_name() : path;
  if (!write_file_atomic(target, std::string_view(bytes.constData(), static_cast<size_t>(bytes.size())))) {
    log_error("capture: %s could not be written", target.c_str());
    return false;
  }
  // Set only once the file has been written, so a failure leaves the earlier value.
  finished_path_ = target;
  if (path.empty()) {
    const std::u16string wide = utf8_to_utf16(target);
    // The sent message borrows the local string, so it is good only for the length of the call.
    // The posted one is handled after this function has returned and therefore carries its own
    // copy.
    if (reply_mode == 0)
      KVM_CAPTURE_DONE.send(owner_window, wide.c_str());
    else
      KVM_CLIPBOARD_FILE.post(owner_window, std::make_unique<std::u16string>(wide), 0);
  }
  return true;
}

void Tfrm_captureform::save() {
  std::u16string folder;
  if (g_optiondata != nullptr) g_optiondata->get_send_dir(folder);
  QString start = QString::fromStdU16String(folder);
  // The remembered folder may be empty or no longer exist; the home folder is suggested then.
  if (start.isEmpty() || !QFileInfo(start).isDir()) start = QDir::homePath();
  const QString suggested = start + "/" + QString::fromStdString(unique_png_name());
  QString chosen;
  if (!services().dialogs->save_file(this, toolbar->button(Tgui_capture_toolbar::kSave)->Hint.get(),
                                     QStringLiteral("PNG (*.png)"), suggested, &chosen) ||
      chosen.isEmpty())
    return;
  // The folder is remembered before the file is written, so it is kept even if writing fails.
  if (g_optiondata != nullptr) g_optiondata->set_send_dir(QFileInfo(chosen).absolutePath().toStdU16String());
  finish(chosen.toStdString());
}

}  // namespace kv
