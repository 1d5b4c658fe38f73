/*
 * Implements the small pop-up windows of a chat window: a drop-down base, two pickers built on it
 * and a separate progress window. The base constructor turns the anchor into a screen position,
 * and a picker then ends in one of two ways: answer() posts the choice to the notify window, while
 * close_menu() posts nothing. Both hide and close the form, and FormClose asks for it to be freed,
 * so a pointer to a picker must not be used after either. The progress window shares none of this
 * and is driven through set_progress().
 */
#include "client/conversation/chat/pickers.h"

#include <QMouseEvent>

#include "client/conversation/chat/chat_parts.h"
#include "client/foundation/langres.h"
#include "client/platform/services.h"
#include "client/skin/dialog_skin.h"
#include "client/skin/skinres.h"

namespace kv {

using namespace chat_form;
namespace {

// Copies a skin image to (0, 0) of a paint box at the form's size; nothing when the skin lacks it.
void paint_skin_image(TkvPaintBox* box, const char* image, int width, int height) {
  // Without a skin or the image the box keeps what was painted before, so a caller can lay down a
  // plain colour first.
  if (g_skinres == nullptr) return;
  const TBitmap* bmp = g_skinres->get_image(std::string_view(image));
  if (bmp == nullptr) return;
  box->Canvas()->StretchDraw(TRect(0, 0, width, height), bmp);
}

}  // namespace

// The first matching case wins, and an anchor on the screen with room to its right comes back
// unchanged. With a 201 x 114 picker, an anchor height of 24 and a screen 1920 wide, anchor (100,
// -20) gives y = -20 + 114 + 24 = 118, and anchor (1800, 500) would reach x 2001, so it becomes
// (1599, 524).
POINT place_picker(POINT anchor, int anchor_height, int width, int height, int screen_width) {
  POINT p = anchor;
  if (p.y < 0 && p.x + width < screen_width) {
    p.y = p.y + height + anchor_height;
  } else if (p.x + width > screen_width && p.y > 0) {
    p.x -= width;
    p.y += anchor_height;
  } else if (p.x + width > screen_width && p.y < 0) {
    p.x -= width;
    p.y += height;
  }
  return p;
}

// ---- Tfrm_downmenuform ----------------------------------------------------------------------

Tfrm_downmenuform::Tfrm_downmenuform(QWidget* owner, HWND notify, int x, int y, int anchor_width,
                                     int anchor_height)
    : TForm(nullptr), notify_(notify) {
  (void)anchor_width;
  setWindowFlags(Qt::Tool | Qt::FramelessWindowHint);
  // Qt's own delete on close stays off because FormClose already asks for the release with caFree;
  // the object needs a single party to free it.
  setAttribute(Qt::WA_DeleteOnClose, false);
  resize(kWidth, kHeight);
  // The owner serves to convert the anchor and is not made the parent. Placement uses the base
  // size, so a derived class that resizes itself later keeps the position worked out for 201 x
  // 114.
  const QPoint at = owner != nullptr ? owner->mapToGlobal(QPoint(x, y)) : QPoint(x, y);
  const RECT screen = services().screen->screen_rect();
  const POINT p = place_picker(POINT{at.x(), at.y()}, anchor_height, width(), height(),
                               screen.right - screen.left);
  move(p.x, p.y);
}

void Tfrm_downmenuform::FormCreate(TObject*) {}

void Tfrm_downmenuform::FormClose(TObject*, TCloseAction& Action) { Action = caFree; }

void Tfrm_downmenuform::FormShortCut(TWMKey& Msg, bool& Handled) {
  if (Msg.CharCode != VK_ESCAPE) return;
  close_menu();
  Handled = true;
}

void Tfrm_downmenuform::WndProc(TMessage& Message) {
  // The closing_free() test sends a deactivation that arrives while the form is already being
  // freed to the normal handler instead of starting another close.
  if (Message.Msg == WM_ACTIVATE && LOWORD(static_cast<uintptr_t>(Message.WParam)) != WA_ACTIVE &&
      !closing_free()) {
    close_menu();
    return;
  }
  TForm::WndProc(Message);
}

void Tfrm_downmenuform::close_menu() {
  if (closing_free()) return;
  Hide();
  Close();
}

void Tfrm_downmenuform::answer(UINT msg, WPARAM wparam) {
  if (answered_) return;
  // Set before Hide(), which can itself cause a deactivation and re-enter this object; a second
  // call then finds the flag and posts nothing. The message is posted, not sent, so the receiver
  // handles it after this call has returned to the message loop.
  answered_ = true;
  Hide();
  PostMessage(notify_, msg, wparam, 0);
  Close();
}

// ---- Tfrm_selectshapeform -------------------------------------------------------------------

Tfrm_selectshapeform::Tfrm_selectshapeform(QWidget* owner, HWND notify, int x, int y,
                                           int anchor_width, int anchor_height)
    : Tfrm_downmenuform(owner, notify, x, y, anchor_width, anchor_height) {
  // Made before the rows, so that it lies beneath them: later siblings stack on top.
  pbx_colorbg = make<TkvPaintBox>("pbx_colorbg");
  pbx_colorbg->Align = alClient;
  pbx_colorbg->SetBounds(0, 0, width(), height());
  pbx_colorbg->OnPaint = method(this, &Tfrm_selectshapeform::pbx_colorbgPaint);
  lbl_selectcolor = make<TLabel>("lbl_selectcolor");
  lbl_selectcolor->SetBounds(kWidth + 10, kHeight + 10, 10, 10);  // outside what the picker shows
  use_language_font(this);
  static const char* const kCaptions[4] = {"selectshapeform_lable1str", "selectshapeform_lable2str",
                                           "selectshapeform_lable3str", "selectshapeform_lable4str"};
  for (int i = 0; i < 4; ++i) {
    TkvPaintBox* item = make<TkvPaintBox>(QStringLiteral("item%1").arg(i).toUtf8().constData());
    // Rows start at y 2 and are 23 pixels high, so their tops are 2, 25, 48 and 71. Tag is the
    // index into states and also the value item_click posts.
    item->SetBounds(2, 2 + i * kItemHeight, kItemWidth, kItemHeight);
    item->Tag = i;
    item->Caption = lang_text(kCaptions[i]);
    item->OnPaint = method(this, &Tfrm_selectshapeform::item_paint);
    item->OnClick = method(this, &Tfrm_selectshapeform::item_click);
    item->OnMouseEnter = [this, i](TObject*) {
      states[i] = kHover;
      items[i]->Invalidate();
    };
    item->OnMouseLeave = [this, i](TObject*) {
      states[i] = kNormal;
      items[i]->Invalidate();
    };
    item->OnMouseDown = [this, i](TObject*, TMouseButton, TShiftState, int, int) { states[i] = kPressed; };
    item->OnMouseUp = [this, i](TObject*, TMouseButton, TShiftState, int, int) { states[i] = kNormal; };
    items[i] = item;
  }
}

void Tfrm_selectshapeform::pbx_colorbgPaint(TObject*) {
  paint_skin_image(pbx_colorbg, "image_select_shape_bg", width(), height());
}

void Tfrm_selectshapeform::item_paint(TObject* Sender) {
  auto* item = dynamic_cast<TkvPaintBox*>(Sender);
  if (item == nullptr || item->Tag < 0 || item->Tag > 3) return;
  TCanvas* c = item->Canvas();
  const TRect all(0, 0, item->width(), item->height());
  const ItemState state = states[item->Tag];
  // A pressed row skips the fill and the frame; the shape and the text are drawn in each state.
  if (state != kPressed) {
    const bool hover = state == kHover;
    c->Brush->Style = bsSolid;
    // TColor is 0x00BBGGRR: 0xF6EAD2 is red D2, green EA, blue F6, a pale blue, and the frame
    // colour below is a darker blue.
    c->Brush->Color = hover ? 0xF6EAD2 : clWhite;
    c->FillRect(all);
    c->Brush->Color = hover ? 0xC56A31 : clWhite;
    c->FrameRect(all);
  }
  c->Pen->Color = clBlack;
  c->Pen->Width = 1;
  c->Pen->Style = psSolid;
  c->Brush->Style = bsSolid;
  const bool filled = item->Tag == 1 || item->Tag == 3;
  c->Brush->Color = filled ? clBlack : clWhite;
  if (item->Tag < 2)
    c->Ellipse(5, 5, 18, 18);
  else
    c->Rectangle(5, 5, 18, 18);
  *c->Font = Font;
  c->Font->Color = clBlack;
  // A clear brush keeps the text from painting a box over the fill; its rectangle starts at 21 to
  // pass the shape, which ends at 18.
  c->Brush->Style = bsClear;
  TRect text(all.Left + 21, all.Top, all.Right - 2, all.Bottom);
  c->DrawText(static_cast<QString>(item->Caption), text, DT_SINGLELINE | DT_VCENTER | DT_NOPREFIX | DT_END_ELLIPSIS);
}

void Tfrm_selectshapeform::item_click(TObject* Sender) {
  auto* item = dynamic_cast<TkvPaintBox*>(Sender);
  if (item != nullptr) answer(KVM_SHAPE_CHOSEN, static_cast<WPARAM>(item->Tag));
}

// ---- Tfrm_selectpensizeform -----------------------------------------------------------------

void TTrackBar::mouseReleaseEvent(QMouseEvent* e) {
  const bool left = e->button() == Qt::LeftButton;
  // The slider finishes its own handling first, so value() is final when OnRelease reads it.
  // OnRelease comes last because it closes the window this slider belongs to. A left release
  // counts as a choice even if the value did not change.
  QSlider::mouseReleaseEvent(e);
  if (left && OnRelease) OnRelease();
}

Tfrm_selectpensizeform::Tfrm_selectpensizeform(QWidget* owner, HWND notify, int x, int y,
                                               int anchor_width, int anchor_height)
    : Tfrm_downmenuform(owner, notify, x, y, anchor_width, anchor_height) {
  // Laid out at 120 pixels per inch: scaled to the screen's density.
  const double scale = logicalDpiX() > 0 ? logicalDpiX() / 120.0 : 1.0;
  // Adding 0.5 rounds to the nearest pixel: at 96 pixels per inch the scale is 0.8, so 267 becomes
  // 213.6 and then 214.
  auto px = [scale](int v) { return static_cast<int>(v * scale + 0.5); };
  pbx_colorbg = make<TkvPaintBox>("pbx_colorbg");
  pbx_colorbg->Align = alClient;
  pbx_colorbg->OnPaint = method(this, &Tfrm_selectpensizeform::pbx_colorbgPaint);
  lbl_pensize = make<TLabel>("lbl_pensize");
  lbl_pensize->SetBounds(px(10), px(7), px(262), px(24));
  lbl_pensize->Transparent = true;
  tbr_pensize = make<TTrackBar>("tbr_pensize");
  tbr_pensize->setGeometry(px(10), px(32), px(267), px(41));
  tbr_pensize->setRange(1, 60);
  tbr_pensize->setPageStep(5);
  // Set before valueChanged is connected, so no handler runs on a half-built form; the call at the
  // end of the constructor writes the first label text.
  tbr_pensize->setValue(3);
  tbr_pensize->setTickPosition(QSlider::NoTicks);
  Color = kColor;
  use_language_font(this);
  lbl_pensize->setFont(font());
  QObject::connect(tbr_pensize, &QSlider::valueChanged, this, [this](int) { tbr_pensizeChange(); });
  tbr_pensize->OnRelease = [this] { answer(KVM_PEN_SIZE_CHOSEN, static_cast<WPARAM>(tbr_pensize->value())); };
  // The width follows the scaled track bar (214 + 20 = 234 at 96 pixels per inch), while the
  // height stays that of the base. The background box is sized after this to match.
  resize(tbr_pensize->width() + 20, height());
  pbx_colorbg->SetBounds(0, 0, width(), height());
  tbr_pensizeChange();
}

// The slider limits the value to 1-60, so 80 becomes 60. It sends no signal when the value stays
// the same, hence the explicit refresh. Nothing is posted to the notify window.
void Tfrm_selectpensizeform::set_position(int width) {
  tbr_pensize->setValue(width);
  tbr_pensizeChange();
}

void Tfrm_selectpensizeform::tbr_pensizeChange() {
  // The text holds one integer placeholder; at most 200 characters.
  QString text = lang_text("pensizeform_lblsize");
  const int at = text.indexOf(QStringLiteral("%d"));
  // The first placeholder alone is replaced; a text without one is shown as it stands.
  if (at >= 0) text.replace(at, 2, QString::number(tbr_pensize->value()));
  lbl_pensize->setText(text.left(200));
  pbx_colorbg->Invalidate();
}

void Tfrm_selectpensizeform::pbx_colorbgPaint(TObject*) {
  TCanvas* c = pbx_colorbg->Canvas();
  c->Brush->Style = bsSolid;
  c->Brush->Color = kColor;
  // Filled first, so the sample line has a plain background when the skin has no image.
  c->FillRect(TRect(0, 0, pbx_colorbg->width(), pbx_colorbg->height()));
  paint_skin_image(pbx_colorbg, "image_pensizeformbg", width(), height());
  c->Pen->Color = clBlack;
  c->Pen->Style = psSolid;
  c->Pen->Width = tbr_pensize->value();
  c->MoveTo(66, 105);
  c->LineTo(179, 105);
  // Puts the canvas pen back to one pixel, so the sample's width does not carry over to later
  // drawing.
  c->Pen->Width = 1;
}

// ---- Tfrm_progressform ----------------------------------------------------------------------

Tfrm_progressform::Tfrm_progressform(QWidget* owner) : TForm(nullptr) {
  // A bordered window without a title bar.
  setWindowFlags(Qt::Window | Qt::CustomizeWindowHint);
  setFixedSize(kWidth, kHeight);
  Color = clWhite;
  use_language_font(this);
  Caption = lang_text("progressform_title");
  lbl_sending = make<TLabel>("lbl_sending");
  lbl_sending->SetBounds(10, 10, kWidth - 20, 20);
  lbl_sending->Transparent = true;
  lbl_sending->setText(Caption);
  lbl_progress = make<TLabel>("lbl_progress");
  QFont big(QStringLiteral("Arial"));
  big.setPointSize(18);
  lbl_progress->setFont(big);
  lbl_progress->Transparent = true;
  lbl_progress->SetBounds(136, 44, 90, 30);
  pgb_progress = make<Tgui_progressbar>("pgb_progress");
  pgb_progress->SetBounds(22, 86, 313, 16);
  // Centres on the owner's frame: an owner at (100, 100) of 800 x 600 puts this window at (320,
  // 334). Without an owner no position is set here.
  if (owner != nullptr) {
    const QRect o = owner->frameGeometry();
    move(o.x() + (o.width() - kWidth) / 2, o.y() + (o.height() - kHeight) / 2);
  }
}

void Tfrm_progressform::set_progress(int position, int maximum) {
  // Negative numbers are raised to 0 before the cast, which would otherwise turn -1 into a huge
  // unsigned value; the label shows the numbers as given.
  pgb_progress->set_max(static_cast<uint64_t>(std::max(maximum, 0)));
  pgb_progress->set_position(static_cast<uint64_t>(std::max(position, 0)));
  lbl_progress->setText(QStringLiteral("%1 / %2").arg(position).arg(maximum));
  // The label must take the size of its new text before it is centred, since "9 / 10" and "10 /
  // 10" differ in width.
  lbl_progress->adjustSize();
  lbl_progress->move((width() - lbl_progress->width()) / 2, lbl_progress->y());
  pgb_progress->move((width() - pgb_progress->width()) / 2, pgb_progress->y());
  // Paints at once instead of waiting for the event loop, so the count shows even while the caller
  // is busy in a loop.
  lbl_progress->repaint();
}

void Tfrm_progressform::WndProc(TMessage& Message) {
  switch (Message.Msg) {
    case WM_GETMINMAXINFO: {
      MINMAXINFO* mmi = WM_GETMINMAXINFO.lparam(Message);
      // Equal minimum and maximum track sizes leave the window manager no room to resize the
      // window.
      mmi->ptMinTrackSize = POINT{kWidth, kHeight};
      mmi->ptMaxTrackSize = POINT{kWidth, kHeight};
      Message.Result = 0;
      return;
    }
    case WM_NCHITTEST: {
      // The message carries screen coordinates, and the GET_ macros keep their sign, which matters
      // on a monitor left of or above the primary one. Reporting the caption lets the system do
      // the dragging.
      const QPoint at = mapFromGlobal(QPoint(GET_X_LPARAM(Message.LParam), GET_Y_LPARAM(Message.LParam)));
      if (!pgb_progress->geometry().contains(at)) {
        Message.Result = HTCAPTION;
        return;
      }
      break;
    }
    default: break;
  }
  TForm::WndProc(Message);
}

}  // namespace kv
