/*
 * Runs a frameless form whose caption and borders are child controls painted from two borrowed
 * images. Window messages enter through WndProc: a size message reshapes the mask and background
 * and then calls layout_caption, while a hit test yields the code that later picks the cursor or
 * starts a move or sizing drag. The title buttons share one set of handlers told apart by Tag,
 * which selects the action, the image column and the slot of the remembered face. While the
 * canvases are null the paint methods return early and draw nothing.
 */
#include "client/skin/skinparent.h"

#include <QApplication>
#include <QEvent>
#include <QPainter>
#include <QPainterPath>
#include <QRegion>

#include "client/platform/services.h"
#include "client/skin/skinres.h"

namespace kv {

namespace {

// Child geometry is in the form's client coordinates, as x and y must be. The right and bottom
// edges are exclusive: a button at 361 that is 39 wide covers 361 to 399.
bool inside(const QWidget* w, int x, int y) {
  const QRect g = w->geometry();
  return x >= g.x() && x < g.x() + g.width() && y >= g.y() && y < g.y() + g.height();
}

bool in_rect(int x, int y, int l, int t, int r, int b) { return x >= l && x < r && y >= t && y < b; }

// The rounded-top window shape: a round rectangle from (0, 0) to (w + 1, h + 16) whose corners
// are arcs of a 9 x 9 ellipse; the bottom corners fall outside the window.
QRegion rounded_region(int w, int h) {
  QPainterPath path;
  path.addRoundedRect(QRectF(0, 0, w + 1, h + 16), 4.5, 4.5);
  // The intersection cuts off the 16 extra rows. At height 300 the bottom arcs begin at 311.5, so
  // the lower corners of the mask stay square.
  return QRegion(path.toFillPolygon().toPolygon()).intersected(QRegion(0, 0, w, h));
}

// A local static, built on first use, so that a form can register however early it is created. The
// constructor appends and the destructor erases; Tres_skinres walks the list to reach the forms
// that borrow its canvases.
std::vector<TFormSkinParent*>& live_skin_forms() {
  static std::vector<TFormSkinParent*> forms;
  return forms;
}

}  // namespace

const std::vector<TFormSkinParent*>& TFormSkinParent::live_forms() { return live_skin_forms(); }

TFormSkinParent::TFormSkinParent(QWidget* parent) : TForm(parent) {
  live_skin_forms().push_back(this);
  pbx_skinbg = make<TkvPaintBox>("pbx_skinbg");
  pbx_skinbg->Align = alClient;
  // A graphic control: the form itself hears the mouse over the background.
  pbx_skinbg->setAttribute(Qt::WA_TransparentForMouseEvents, true);
  pbx_skinbg->OnPaint = method(this, &TFormSkinParent::pbx_skinbgPaint);

  // Tag is the identity of a button: 0 minimises, 1 maximises, 2 restores and 3 closes. No control
  // is created with 2, because pbx_max switches between 1 and 2. The bounds set here are
  // provisional and layout_caption replaces them.
  auto title_button = [this](const char* name, int tag) {
    TkvPaintBox* b = make<TkvPaintBox>(name);
    b->Tag = tag;
    b->SetBounds(0, 0, 18, 18);
    b->OnPaint = method(this, &TFormSkinParent::pbx_menuPaint);
    b->OnMouseEnter = method(this, &TFormSkinParent::pbx_menuMouseEnter);
    b->OnMouseLeave = method(this, &TFormSkinParent::pbx_menuMouseLeave);
    b->OnMouseDown = [this](TObject* s, TMouseButton bt, TShiftState sh, int x, int y) {
      pbx_menuMouseDown(s, bt, sh, x, y);
    };
    b->OnMouseUp = [this](TObject* s, TMouseButton bt, TShiftState sh, int x, int y) {
      pbx_menuMouseUp(s, bt, sh, x, y);
    };
    b->OnClick = method(this, &TFormSkinParent::pbx_closeClick);
    return b;
  };
  pbx_mini = title_button("pbx_mini", 0);
  pbx_close = title_button("pbx_close", 3);
  img_formicon = make<TImage>("img_formicon");
  img_formicon->SetBounds(5, 5, 16, 16);
  img_formicon->Stretch = true;
  img_formicon->OnClick = method(this, &TFormSkinParent::img_formiconClick);
  img_formicon->OnDblClick = method(this, &TFormSkinParent::img_formiconDblClick);
  // The icon is part of the caption: pressed and dragged, it moves the window as the caption does;
  // pressed and let go where it was, it is a click.
  img_formicon->OnMouseDown = [this](TObject*, TMouseButton button, TShiftState, int x, int y) {
    // Kept in screen coordinates, which stay comparable if the icon itself moves. Any button other
    // than the left one stores (-1, -1), the mark for no press.
    icon_press_ = button == mbLeft ? img_formicon->mapToGlobal(QPoint(x, y)) : QPoint(-1, -1);
    icon_dragged_ = false;
  };
  img_formicon->OnMouseMove = [this](TObject*, TShiftState shift, int x, int y) {
    if (icon_press_.x() < 0 || !(shift & ssLeft)) return;
    const QPoint at = img_formicon->mapToGlobal(QPoint(x, y));
    // Shorter moves still count as a click. With a drag distance of 10, a move of 6 across and 3
    // down adds up to 9 and starts nothing.
    if ((at - icon_press_).manhattanLength() < QApplication::startDragDistance()) return;
    // The press is forgotten before the message goes out, so further moves cannot start a second
    // drag. WndProc then treats the message as a press on the caption.
    icon_press_ = QPoint(-1, -1);
    icon_dragged_ = true;
    Perform(WM_NCLBUTTONDOWN, HTCAPTION, MAKELPARAM(at.x(), at.y()));
  };
  pbx_max = title_button("pbx_max", 1);
  lbl_skintitle = make<TLabel>("lbl_skintitle");
  lbl_skintitle->AutoSize = false;
  lbl_skintitle->Caption = QString();
  lbl_skintitle->Visible = false;
  lbl_skintitle->Font.Style = fsBold;
  lbl_skintitle->Font.Color = clWhite;
  lbl_skintitle->FontChanged();
  lbl_skintitle->OnClick = method(this, &TFormSkinParent::lbl_skintitleClick);
  lbl_skintitle->OnMouseEnter = method(this, &TFormSkinParent::lbl_skintitleMouseEnter);
  lbl_skintitle->OnMouseLeave = method(this, &TFormSkinParent::lbl_skintitleMouseLeave);
  lbl_skintitle->OnMouseDown = [this](TObject* s, TMouseButton bt, TShiftState sh, int x, int y) {
    lbl_skintitleMouseDown(s, bt, sh, x, y);
  };
  lbl_skintitle->OnMouseUp = [this](TObject* s, TMouseButton bt, TShiftState sh, int x, int y) {
    lbl_skintitleMouseUp(s, bt, sh, x, y);
  };

  Font.Height = -11;
  // The qualified call runs this class's version, since an override of a derived form cannot run
  // during the base constructor. WM_CREATE repeats the step through the virtual call, and there
  // the override takes part.
  TCreateParams p;
  TFormSkinParent::CreateParams(p);
  params_ = p;
  apply_params();
  // Must follow the creation of all the controls, because it dereferences each of them.
  layout_caption();
}

TFormSkinParent::~TFormSkinParent() { std::erase(live_skin_forms(), this); }

void TFormSkinParent::CreateParams(TCreateParams& Params) {
  // The exclusive or toggles the bits, so Params must arrive with both parts set: the default
  // 0x00CF0000 becomes 0x000B0000. A second pass over the same struct would bring the frame back,
  // which is why both callers pass a fresh one.
  Params.Style ^= 0x00C40000;  // clears the caption and the sizing frame of the sizeable style
  Params.Style |= WS_POPUP;
}

// Frameless unless both bits of WS_CAPTION are present, so an override of CreateParams that puts
// them back gets a framed window.
void TFormSkinParent::apply_params() { set_frameless((params_.Style & WS_CAPTION) != WS_CAPTION); }

// ---- operations -----------------------------------------------------------------------------

void TFormSkinParent::set_sizeable(bool flag) {
  sizeable = flag;
  // The maximise button goes with the sizing zones; layout_caption then moves the minimise button
  // into the gap.
  pbx_max->Visible = flag;
  layout_caption();
}

// Places the buttons from the right edge inwards. At a width of 400, close starts at 361, maximise
// at 333 and minimise at 305; with maximise hidden, minimise takes 333. The width is that of
// pbx_skinbg, so the background has to be resized before this call.
void TFormSkinParent::layout_caption() {
  img_formicon->SetBounds(2, 2, 20, 20);
  const int w = pbx_skinbg->width();
  int x = w - 39;
  pbx_close->SetBounds(x, 0, 39, 18);
  if (pbx_max->Visible) {
    x -= 28;
    pbx_max->SetBounds(x, 0, 28, 18);
  } else {
    pbx_max->SetBounds(pbx_max->Left, 0, 28, 18);
  }
  x -= 28;
  pbx_mini->SetBounds(x, 0, 28, 18);
  if (lbl_skintitle->Visible) {
    lbl_skintitle->Left = title_link_pos[0];
    lbl_skintitle->Top = title_link_pos[1];
  }
  // The background fills the whole form, so the caption controls have to be stacked above it to be
  // seen.
  for (QWidget* w2 : {static_cast<QWidget*>(pbx_mini), static_cast<QWidget*>(pbx_max), static_cast<QWidget*>(pbx_close),
                      static_cast<QWidget*>(img_formicon), static_cast<QWidget*>(lbl_skintitle)})
    w2->raise();
}

void TFormSkinParent::set_title_height(int pixels) {
  // The height is also the row offset into the frame image: the borders and the bottom edge are
  // read from below it, so the value has to match the picture in use.
  title_height = pixels;
  pbx_skinbg->update();
}

void TFormSkinParent::set_title_options(bool icon, bool caption) {
  show_icon = icon;
  show_caption = caption;
  pbx_skinbg->update();
}

void TFormSkinParent::show_title_link(const QString& text, int x, int y) {
  // Remembered because layout_caption puts the link back at this position on every resize.
  title_link_pos[0] = x;
  title_link_pos[1] = y;
  lbl_skintitle->Caption = text;
  lbl_skintitle->AutoSize = true;
  lbl_skintitle->Left = x;
  lbl_skintitle->Top = y;
  lbl_skintitle->Transparent = true;
  lbl_skintitle->Visible = true;
  lbl_skintitle->raise();
}

void TFormSkinParent::paint_size_grip(TkvPaintBox* box) {
  if (box == nullptr || isMaximized() || frame_dc == nullptr) return;
  const int w = box->width(), h = box->height(), t = title_height;
  // The grip is 11 x 11 and ends 3 pixels short of the right and bottom edges. Fuchsia pixels of
  // the image stay transparent. With a title height of 29 the source begins at row 48.
  TransparentBlt(box->Canvas(), w - 14, h - 14, 11, 11, frame_dc, 35, t + 19, 11, 11, clFuchsia);
}

void TFormSkinParent::set_hand_cursor(HWND window) { set_window_cursor(window, true); }
void TFormSkinParent::set_arrow_cursor(HWND window) { set_window_cursor(window, false); }

void TFormSkinParent::on_minimize() { SendMessage(Handle(), WM_SYSCOMMAND, SC_MINIMIZE, 0); }

// ---- hit testing, sizing, cursor ------------------------------------------------------------

int TFormSkinParent::hit_test(int screen_x, int screen_y) {
  const QPoint c = mapFromGlobal(QPoint(screen_x, screen_y));
  const int x = c.x(), y = c.y();
  const int w = width(), h = height();
  // Points over these controls, or claimed by the derived form's hook, are client area, so the
  // controls get the mouse instead of the frame logic.
  if ((pbx_mini->Visible && inside(pbx_mini, x, y)) || (pbx_max->Visible && inside(pbx_max, x, y)) ||
      inside(pbx_close, x, y) || inside(img_formicon, x, y) ||
      (lbl_skintitle->Visible && inside(lbl_skintitle, x, y)) || hit_test_client(x, y))
    return HTCLIENT;
  // Tested before the sizing zones, so the caption wins where they overlap: (100, 3) sizes the top
  // edge, while (100, 4) drags the window.
  if (in_rect(x, y, 4, 4, w - 4, 25)) return HTCAPTION;
  if (sizeable && !isMaximized()) {
    if (in_rect(x, y, 0, 0, 8, 8)) return HTTOPLEFT;
    if (in_rect(x, y, 4, 0, w - 4, 4)) return HTTOP;
    if (in_rect(x, y, w - 8, 0, w, 8)) return HTTOPRIGHT;
    // The order decides the overlap with the corner below. At height 300, (2, 290) is the left
    // edge, whose strip runs down to 296, and (10, 290) is the bottom left corner.
    if (in_rect(x, y, 0, 4, 4, h - 4)) return HTLEFT;
    if (in_rect(x, y, 0, h - 15, 15, h)) {
      // Hit testing also lights the grip. The flag is compared first so that only a change
      // repaints the corner, not every mouse move inside it.
      if (!grip_lit) {
        grip_lit = true;
        pbx_skinbg->update(QRect(0, h - 15, 15, 15));
      }
      return HTBOTTOMLEFT;
    }
    if (grip_lit) {
      grip_lit = false;
      pbx_skinbg->update(QRect(0, h - 15, 15, 15));
    }
    if (in_rect(x, y, w - 15, h - 15, w, h)) return HTBOTTOMRIGHT;
    if (in_rect(x, y, 4, h - 4, w - 15, h)) return HTBOTTOM;
    if (in_rect(x, y, w - 4, 4, w, h - 15)) return HTRIGHT;
  }
  // Whatever remains counts as caption, so the bare background drags the window too.
  return HTCAPTION;
}

bool TFormSkinParent::start_size_drag(int hit, LPARAM lparam) {
  if (hit < HTLEFT || hit > HTBOTTOMRIGHT) return false;
  // Sizing commands carry the edge in their low digit, 1 to 8, in the order of the hit codes 10 to
  // 17. HTBOTTOMLEFT, 16, becomes SC_SIZE + 7.
  SendMessage(Handle(), WM_SYSCOMMAND, SC_SIZE + static_cast<uint32_t>(hit - 9), lparam);
  return true;
}

bool TFormSkinParent::set_sys_cursor(int hit) {
  Qt::CursorShape shape = Qt::ArrowCursor;
  const bool caption = hit == HTCAPTION || hit == HTSYSMENU || hit == HTMENU;
  // For a sizing code the call fills in shape. For the caption codes it is skipped and the arrow
  // stays.
  if (!caption && !sizing_cursor_of(hit, shape)) return false;
  setCursor(shape);
  return true;
}

// ---- window procedure -----------------------------------------------------------------------

void TFormSkinParent::WndProc(TMessage& m) {
  switch (m.Msg) {
    case WM_CREATE: {
      TCreateParams p;
      CreateParams(p);
      params_ = p;
      apply_params();
      TForm::WndProc(m);
      return;
    }
    case WM_NCHITTEST:
      m.Result = hit_test(GET_X_LPARAM(m.LParam), GET_Y_LPARAM(m.LParam));
      return;
    case WM_SIZE:
      TForm::WndProc(m);
      // A minimised window keeps its last mask and layout. Otherwise the background is resized
      // before layout_caption, which reads its width.
      if (m.WParam != SIZE_MINIMIZED && !isMinimized()) {
        setMask(rounded_region(width(), height()));
        pbx_skinbg->SetBounds(0, 0, width(), height());
        layout_caption();
      }
      return;
    case WM_SETCURSOR:
      if (set_sys_cursor(LOWORD(static_cast<uintptr_t>(m.LParam)))) {
        m.Result = 1;
        return;
      }
      TForm::WndProc(m);
      return;
    case WM_GETMINMAXINFO:
      if (m.LParam != 0) {
        MINMAXINFO* mmi = WM_GETMINMAXINFO.lparam(m);
        RECT work = services().screen->work_area();
        // A work area from (0, 40) to (1920, 1080) gives the position (0, 40) and the size 1920 x
        // 1040.
        mmi->ptMaxPosition = POINT{work.left, work.top};
        mmi->ptMaxSize = POINT{work.right - work.left, work.bottom - work.top};
      }
      return;
    case WM_NCLBUTTONDOWN:
      on_form_mouse_down(nullptr);
      // Sizing codes become a system command; others, such as HTCAPTION, go on to the base, which
      // handles the move.
      if (!start_size_drag(static_cast<int>(m.WParam), m.LParam)) TForm::WndProc(m);
      return;
    case WM_SYSCOMMAND: {
      const uint32_t cmd = static_cast<uint32_t>(m.WParam);
      // A double click on the caption does not pass through pbx_closeClick, so Tag is switched
      // here to make the next button click do the opposite. Plain SC_RESTORE leaves Tag to the
      // click handler that sends it.
      if (cmd == SC_MAXIMIZE_DBLCLK || cmd == SC_RESTORE_DBLCLK || cmd == SC_RESTORE) {
        if (cmd == SC_MAXIMIZE_DBLCLK) pbx_max->Tag = 2;
        if (cmd == SC_RESTORE_DBLCLK) pbx_max->Tag = 1;
        if (cmd == SC_RESTORE) on_restore();
        if (!pbx_max->Visible && !pbx_mini->Visible) return;  // swallowed
      }
      TForm::WndProc(m);
      return;
    }
    case WM_LBUTTONDOWN:
      TForm::WndProc(m);
      on_form_mouse_down(nullptr);
      return;
    default:
      TForm::WndProc(m);
      return;
  }
}

void TFormSkinParent::changeEvent(QEvent* e) {
  TForm::changeEvent(e);
  // pbx_skinbg is null until the constructor has made it, so an earlier change event is passed
  // over. Only the title strip needs repainting.
  if ((e->type() == QEvent::WindowTitleChange || e->type() == QEvent::WindowIconChange) && pbx_skinbg != nullptr)
    pbx_skinbg->update(QRect(0, 0, pbx_skinbg->width(), title_height));
}

// ---- painting -------------------------------------------------------------------------------

void TFormSkinParent::pbx_skinbgPaint(TObject* Sender) {
  auto* box = dynamic_cast<TkvPaintBox*>(Sender);
  if (box == nullptr || frame_dc == nullptr) return;
  TCanvas* c = box->Canvas();
  const int w = box->width(), h = box->height(), t = title_height;
  // The middle is stretched over the whole box first, and the borders, bottom edge and title strip
  // are then laid over it. Corners are copied at their own size while edges stretch: at a width of
  // 400, the 40 middle columns of the title fill 390 pixels.
  StretchBlt(c, 0, 0, w, h, frame_dc, 4, t + 1, 42, 16, SRCCOPY);
  StretchBlt(c, 0, t, 2, h - 2, frame_dc, 0, t, 2, 31, SRCCOPY);
  StretchBlt(c, w - 2, t, 2, h - 2, frame_dc, 48, t, 2, 31, SRCCOPY);
  BitBlt(c, 0, h - 2, 2, 2, frame_dc, 0, t + 32, SRCCOPY);
  BitBlt(c, w - 2, h - 2, 2, 2, frame_dc, 48, t + 32, SRCCOPY);
  StretchBlt(c, 2, h - 2, w - 4, 2, frame_dc, 2, t + 32, 42, 2, SRCCOPY);
  BitBlt(c, 0, 0, 5, t, frame_dc, 0, 0, SRCCOPY);
  BitBlt(c, w - 5, 0, 5, t, frame_dc, 45, 0, SRCCOPY);
  StretchBlt(c, 5, 0, w - 10, t, frame_dc, 5, 0, 40, t, SRCCOPY);

  bool icon_drawn = false;
  const QIcon icon = windowIcon();
  if (show_icon && !icon.isNull()) {
    QList<QSize> sizes = icon.availableSizes();
    QSize s = sizes.isEmpty() ? QSize(16, 16) : sizes.first();
    // The painter ends with this block, before the canvas draws the caption; Qt allows one active
    // painter per image.
    QPainter p(c->image());
    p.drawPixmap(7, 5, icon.pixmap(s));
    icon_drawn = true;
  }
  if (show_caption) {
    c->Brush->Style = bsClear;
    *c->Font = Font;
    if (large_caption) {
      c->Font->Size = 11;
      c->Font->Height = 0;
    }
    c->Font->Style |= fsBold;
    int right = w - 65;
    if (!pbx_mini->Visible) right += 28;
    if (!pbx_max->Visible) right += 28;
    TRect r(icon_drawn ? 28 : 8, 7, right, 21);
    c->Font->Color = caption_color;
    c->DrawText(Caption.get(), r, DT_SINGLELINE | DT_VCENTER | DT_END_ELLIPSIS);
    // Bold is taken off again so that the canvas reaches on_skin_paint without it.
    c->Font->Style &= ~static_cast<uint32_t>(fsBold);
  }
  if (grip_lit) TransparentBlt(c, 3, h - 14, 11, 11, frame_dc, 4, t + 19, 11, 11, clFuchsia);
  // Called last, so a derived form paints over the finished frame.
  on_skin_paint(box);
}

int TFormSkinParent::title_button_state(const TkvPaintBox* box) const {
  if (box == nullptr || box->Tag < 0 || box->Tag > 3) return 0;
  return button_state_[box->Tag];
}

void TFormSkinParent::paint_title_button(TkvPaintBox* box, int state) {
  if (box == nullptr || button_dc == nullptr) return;
  // The image is a grid with one column per Tag and one row per face, each cell starting one pixel
  // in. Tag 2 in hover state 1 is read from (59, 20).
  BitBlt(box->Canvas(), 0, 0, box->width(), box->height(), button_dc, box->Tag * 29 + 1, state * 19 + 1, SRCCOPY);
}

// A title button keeps the face its last mouse event gave it, so a repaint shows that face.
void TFormSkinParent::set_title_button_state(TObject* sender, int state) {
  auto* box = dynamic_cast<TkvPaintBox*>(sender);
  if (box == nullptr || box->Tag < 0 || box->Tag > 3) return;
  // The slot follows Tag, so maximise and restore keep separate faces although one control shows
  // both. The range check above guards the four-element array.
  button_state_[box->Tag] = state;
  box->update();
}

void TFormSkinParent::pbx_menuPaint(TObject* Sender) {
  auto* box = dynamic_cast<TkvPaintBox*>(Sender);
  paint_title_button(box, title_button_state(box));
}
void TFormSkinParent::pbx_menuMouseEnter(TObject* Sender) { set_title_button_state(Sender, 1); }
void TFormSkinParent::pbx_menuMouseLeave(TObject* Sender) { set_title_button_state(Sender, 0); }
void TFormSkinParent::pbx_menuMouseDown(TObject* Sender, TMouseButton, TShiftState, int, int) {
  set_title_button_state(Sender, 2);
}
void TFormSkinParent::pbx_menuMouseUp(TObject* Sender, TMouseButton, TShiftState, int, int) {
  set_title_button_state(Sender, 0);
}

void TFormSkinParent::pbx_closeClick(TObject* Sender) {
  auto* box = dynamic_cast<TkvPaintBox*>(Sender);
  if (box == nullptr) return;
  switch (box->Tag) {
    case 0:
      on_minimize();
      break;
    case 1:
      // The command is sent before Tag changes. From then on the same button shows the restore
      // column and sends SC_RESTORE.
      SendMessage(Handle(), WM_SYSCOMMAND, SC_MAXIMIZE, 0);
      box->Tag = 2;
      break;
    case 2:
      SendMessage(Handle(), WM_SYSCOMMAND, SC_RESTORE, 0);
      box->Tag = 1;
      break;
    case 3:
      SendMessage(Handle(), WM_SYSCOMMAND, SC_CLOSE, 0);
      break;
    default:
      break;
  }
}

void TFormSkinParent::img_formiconClick(TObject* Sender) {
  // A click ends the press. The drag flag is used up by one click, and OnMouseDown clears it as
  // well in case no click followed the drag.
  icon_press_ = QPoint(-1, -1);
  if (icon_dragged_) {  // the press moved the window
    icon_dragged_ = false;
    return;
  }
  if (show_icon) on_icon_click(Sender);
}
void TFormSkinParent::img_formiconDblClick(TObject* Sender) {
  if (show_icon) on_icon_dblclick(Sender);
}

void TFormSkinParent::lbl_skintitleClick(TObject* Sender) { on_title_click(Sender); }

void TFormSkinParent::lbl_skintitleMouseEnter(TObject*) {
  lbl_skintitle->Font.Style |= fsUnderline;
  lbl_skintitle->FontChanged();
  // The cursor is set on the whole form, not just on the label, so lbl_skintitleMouseLeave has to
  // bring the arrow back.
  set_hand_cursor(Handle());
}

void TFormSkinParent::lbl_skintitleMouseLeave(TObject*) {
  lbl_skintitle->Font.Style &= ~static_cast<uint32_t>(fsUnderline);
  lbl_skintitle->FontChanged();
  set_arrow_cursor(Handle());
}

void TFormSkinParent::lbl_skintitleMouseDown(TObject*, TMouseButton, TShiftState, int, int) {
  set_hand_cursor(Handle());
  lbl_skintitle->Font.Style &= ~static_cast<uint32_t>(fsUnderline);
  lbl_skintitle->FontChanged();
  // The link looks pressed by moving one pixel right and down; lbl_skintitleMouseUp takes the same
  // step back, so the two must stay paired.
  lbl_skintitle->Left += 1;
  lbl_skintitle->Top += 1;
}

void TFormSkinParent::lbl_skintitleMouseUp(TObject*, TMouseButton, TShiftState, int, int) {
  lbl_skintitle->Left -= 1;
  lbl_skintitle->Top -= 1;
}

}  // namespace kv
