/*
 * A hint passes through two timers: show_hint stores the text and restarts the first, whose tick
 * sizes, places and shows the window and starts the second, whose tick closes it. Each way of
 * closing ends in FormClose, which stops both timers and has the form freed, so callers must reach
 * the window through g_hint_form and not keep a pointer. The stopwatch at the end is independent
 * of the window.
 */
#include "client/shell/hint_form.h"

#include <QCursor>

#include "client/foundation/langres.h"
#include "client/platform/services.h"
#include "client/skin/kvpaintbox.h"
#include "platform/clock.h"

namespace kv {

Tfrm_korvu_hint_form* g_hint_form = nullptr;

Tfrm_korvu_hint_form::Tfrm_korvu_hint_form(QWidget* owner) : TForm(owner), cursor_pos([] { return QCursor::pos(); }) {
  // Together with WA_ShowWithoutActivating these flags leave the keyboard focus in the window the
  // user is working in.
  setWindowFlags(Qt::ToolTip | Qt::FramelessWindowHint | Qt::WindowStaysOnTopHint | Qt::WindowDoesNotAcceptFocus);
  setAttribute(Qt::WA_ShowWithoutActivating, true);
  pbx_hintbg = make<TkvPaintBox>("pbx_hintbg");
  pbx_hintbg->Align = alClient;
  pbx_hintbg->OnPaint = method(this, &Tfrm_korvu_hint_form::pbx_hintbgPaint);
  lbl_hintctrl = make<TLabel>("lbl_hintctrl");
  lbl_hintctrl->Transparent = true;
  tmr_showhint = make_component<TTimer>("tmr_showhint");
  tmr_showhint->Enabled = false;
  tmr_showhint->Interval = kShowDelayMs;
  tmr_showhint->OnTimer = method(this, &Tfrm_korvu_hint_form::tmr_showhintTimer);
  tmr_hidehint = make_component<TTimer>("tmr_hidehint");
  tmr_hidehint->Enabled = false;
  tmr_hidehint->Interval = kShowTimeMs;
  tmr_hidehint->OnTimer = method(this, &Tfrm_korvu_hint_form::tmr_hidehintTimer);
  apply_font();
}

Tfrm_korvu_hint_form::~Tfrm_korvu_hint_form() {
  if (g_hint_form == this) g_hint_form = nullptr;
}

// Needs lbl_hintctrl, so the constructor calls it last. Without language resources the font stays
// as it is.
void Tfrm_korvu_hint_form::apply_font() {
  if (g_langres == nullptr) return;
  Font.Name = QString::fromStdU16String(g_langres->font_name);
  Font.Size = g_langres->font_size;
  Font.Height = 0;
  setFont(Font.to_qfont());
  lbl_hintctrl->setFont(font());
}

void Tfrm_korvu_hint_form::show_hint(const QString& text) {
  if (text.isEmpty()) {
    hint_text_.clear();
    Close();
    return;
  }
  hint_text_ = text.left(static_cast<int>(kMaxText));
  tmr_showhint->Enabled = false;  // a hint within the delay replaces the one waiting
  tmr_showhint->Enabled = true;
}

void Tfrm_korvu_hint_form::tmr_showhintTimer(TObject*) {
  tmr_showhint->Enabled = false;
  if (hint_text_.isEmpty()) {
    Close();
    return;
  }
  lbl_hintctrl->Caption = hint_text_;
  lbl_hintctrl->adjustSize();
  // The label is measured first; the box adds 6 pixels at each side and 5 above and below.
  const int w = lbl_hintctrl->width() + 12, h = lbl_hintctrl->height() + 10;
  resize(w, h);
  lbl_hintctrl->move(6, 5);
  const QPoint at = cursor_pos ? cursor_pos() : QPoint();
  const RECT screen = services().screen->screen_rect();
  int left = at.x(), top = at.y() + 22;
  // On a 1920-pixel-wide screen, a 120-pixel hint at pointer x = 1900 would end at 2020, so it
  // opens at 1780, its right edge at the pointer.
  if (left + w > screen.right - screen.left) left = at.x() - w;
  if (top + h > screen.bottom - screen.top) top = at.y() - h;
  move(left, top);
  pbx_hintbg->update();
  show();
  raise();
  tmr_hidehint->Enabled = true;
}

void Tfrm_korvu_hint_form::tmr_hidehintTimer(TObject*) {
  tmr_hidehint->Enabled = false;
  Close();
}

void Tfrm_korvu_hint_form::pbx_hintbgPaint(TObject*) {
  TCanvas* c = pbx_hintbg->Canvas();
  const int w = pbx_hintbg->Width, h = pbx_hintbg->Height;
  c->Brush->Style = bsSolid;
  c->Brush->Color = clWhite;
  c->Pen->Color = clWhite;
  c->FillRect(TRect(0, 0, w, h));
  c->Pen->Color = clBlack;
  c->Pen->Width = 1;
  c->Brush->Color = RGB(0xFF, 0xFF, 0xE1);
  c->Rectangle(0, 0, w, h);
}

void Tfrm_korvu_hint_form::WndProc(TMessage& m) {
  // Hides at once but posts the close: closing directly would free the form while this message is
  // still on its way to TForm::WndProc. Any state but WA_ACTIVE counts, activation by a mouse
  // click included.
  if (m.Msg == WM_ACTIVATE && LOWORD(static_cast<uintptr_t>(m.WParam)) != WA_ACTIVE) {
    hide();
    PostMessage(Handle(), WM_CLOSE, 0, 0);
  } else if (m.Msg == KVM_LANGUAGE_CHANGED) {
    apply_font();
  }
  TForm::WndProc(m);
}

void Tfrm_korvu_hint_form::FormClose(TObject*, TCloseAction& Action) {
  tmr_showhint->Enabled = false;
  tmr_hidehint->Enabled = false;
  // Cleared here and not only in the destructor, so a hint arriving before the form is freed does
  // not find the closing window.
  if (g_hint_form == this) g_hint_form = nullptr;
  Action = caFree;
}

// ---- the stopwatch -----------------------------------------------------------------------------

Tdbg_runtimer::Tdbg_runtimer() : start_(get_tick_count()) {}

uint32_t Tdbg_runtimer::mark(const QString& position) {
  const uint32_t elapsed = get_tick_count() - start_;  // unsigned: a wrapped tick count still subtracts
  QString line = QStringLiteral("$$$$$$$ Current Time: %1  Postion : %2 \r\n").arg(elapsed).arg(position);
  // The cut to 127 characters can drop the end of a long position, line break included.
  OutputDebugString(line.left(127));
  // Read again after the output, so the time spent writing is not charged to the next lap.
  start_ = get_tick_count();
  return elapsed;
}

}  // namespace kv
