/*
 * Draws a flat progress bar on a paint box. The setters only store a value and request a repaint;
 * the drawing happens later in paint, which reads the stored state and takes the filled width from
 * bar_width.
 */
#include "client/skin/progress_bar.h"

namespace kv {

Tgui_progressbar::Tgui_progressbar(QWidget* owner) : TPanel(owner) {
  setFrameShape(QFrame::NoFrame);
  box_ = new TkvPaintBox(this);
  box_->setObjectName(QStringLiteral("pbx_progress"));
  box_->Align = alClient;
  box_->ShowHint = true;
  box_->OnPaint = [this](TObject* s) { paint(s); };
  align_children(this);
  Visible = true;
}

void Tgui_progressbar::set_position(uint64_t position) {
  position_ = position;
  box_->update();
}

void Tgui_progressbar::set_max(uint64_t maximum) {
  maximum_ = maximum;
  box_->update();
}

void Tgui_progressbar::set_complete() {
  complete_ = true;
  position_ = maximum_;
  box_->update();
}

int Tgui_progressbar::bar_width(int inner_width, uint64_t position, uint64_t maximum) {
  // This also catches a maximum of 0, so the division below cannot divide by zero.
  if (position >= maximum) return inner_width;
  // Doubles keep the product clear of 64-bit overflow, and the cast drops the fraction: inner
  // width 100 at 1 of 3 gives 33.
  return static_cast<int>(static_cast<double>(inner_width) * static_cast<double>(position) /
                          static_cast<double>(maximum));
}

void Tgui_progressbar::paint(TObject*) {
  TCanvas* c = box_->Canvas();
  const TColor colour = complete_ ? kComplete : kRunning;
  const TRect client(0, 0, box_->width(), box_->height());
  c->Brush->Style = bsSolid;
  c->Brush->Color = clWhite;
  c->FillRect(client);
  c->Pen->Color = colour;
  c->Pen->Width = 1;
  c->Rectangle(client);
  const TRect inner(client.Left + 2, client.Top + 2, client.Right - 2, client.Bottom - 2);
  const int bar = bar_width(inner.Width(), position_, maximum_);
  // The brush changes only now because Rectangle fills its inside with the current brush, which
  // had to stay white.
  c->Brush->Color = colour;
  c->FillRect(TRect(inner.Left, inner.Top, inner.Left + bar, inner.Bottom));
}

}  // namespace kv
