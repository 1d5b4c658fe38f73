/*
 * Cuts fixed cells out of one skin picture and lays them onto the picture behind each paint box,
 * copying corners and ends at their own size and stretching the pieces between. `set_skin_dc` must
 * supply the picture first; it prepares an opaque and a keyed copy, and every paint method returns
 * early without them. Button state lives on each box and the notice lives in the painter, so both
 * are read afresh at the next paint. Text goes on last, over the finished cells.
 */
#include "client/conversation/chat/skin_painter.h"

#include <QFontMetrics>
#include <QPainter>
#include <QVariant>

#include <algorithm>

namespace kv {

Tgui_draw_messageform* g_draw_messageform = nullptr;

namespace {

// The state is kept as a dynamic property of the box, so one painter serves several buttons
// without a table of them.
constexpr const char* kStateProperty = "kv_subbutton_state";

// Copies the cell (sx, sy, sw, sh) of a picture onto (x, y, w, h), stretched when the sizes differ.
void cell(QPainter& p, const QImage& from, int x, int y, int w, int h, int sx, int sy, int sw, int sh) {
  // Middle pieces are sized by subtraction, such as w - 20, so a box narrower than its two ends
  // gives zero or less here and the piece is skipped.
  if (w <= 0 || h <= 0) return;
  p.drawImage(QRect(x, y, w, h), from, QRect(sx, sy, sw, sh));
}

// The paint box's backing picture (made at the box's size when it has none yet).
QImage* target_of(TPaintBox* box) {
  QImage* image = box->Canvas()->image();
  return image != nullptr && !image->isNull() ? image : nullptr;
}

}  // namespace

void Tgui_draw_messageform::set_skin_dc(HDC dc) {
  // Both copies are emptied before the checks, so a null or empty canvas leaves `has_skin()` false
  // instead of keeping the previous skin.
  plain_ = QImage();
  keyed_ = QImage();
  if (dc == nullptr || dc->image() == nullptr || dc->image()->isNull()) return;
  // The loop below reads each pixel as a 32-bit QRgb and writes alpha, which only holds for a
  // 32-bit format with an alpha channel.
  plain_ = dc->image()->convertToFormat(QImage::Format_ARGB32);
  keyed_ = plain_;
  for (int y = 0; y < keyed_.height(); ++y) {
    auto* line = reinterpret_cast<QRgb*>(keyed_.scanLine(y));
    for (int x = 0; x < keyed_.width(); ++x) {
      // The mask drops alpha, so the match depends on colour alone; writing 0 makes the pixel
      // fully transparent.
      const QRgb c = line[x] & 0xFFFFFF;
      if (c == 0xFF00FF || c == 0xC800C8) line[x] = 0;
    }
  }
}

void Tgui_draw_messageform::set_notice_text(const char16_t* text) {
  notice_.clear();
  if (text == nullptr || *text == 0) return;
  notice_ = QString::fromStdU16String(std::u16string(text)).left(kNoticeLength);
}

int Tgui_draw_messageform::state_of(const TkvPaintBox* box) {
  // A box whose property was never set yields an invalid QVariant, which converts to 0, that is
  // kNormal.
  return box->property(kStateProperty).toInt();
}

void Tgui_draw_messageform::set_state(TkvPaintBox* box, int state) {
  box->setProperty(kStateProperty, state);
  box->update();
}

void Tgui_draw_messageform::paint_record_button(TkvPaintBox* box, int page) {
  if (!has_skin() || box == nullptr) return;
  // The state picks the source row, 32, 56 or 80, so a value outside 0 to 2 would read a wrong
  // part of the picture.
  const int state = std::clamp(state_of(box), 0, 2);
  QImage* image = target_of(box);
  if (image == nullptr) return;
  const int w = box->width(), h = box->height();
  const bool selected = box->Tag == page;
  {
    // The block ends this painter before the canvas draws the caption, as Qt allows one active
    // painter on an image.
    QPainter p(image);
    cell(p, keyed_, 0, 0, w, h, selected ? 123 : 78, 32 + 24 * state, w, h);
  }
  TCanvas* c = box->Canvas();
  TRect r(0, 0, w, h);
  // Two pixels less height moves the centred caption up by one when the page is not the current
  // one.
  if (!selected) r.Bottom -= 2;
  if (state == kPressed) {
    r.Left += 1;
    r.Right += 1;
    r.Top += 1;
    r.Bottom += 1;
  }
  c->Font->Color = state == kHot ? 0xFF0000 : selected ? clBlack : 0x808080;
  c->Brush->Style = bsClear;
  c->DrawText(box->Caption.get(), r, DT_CENTER | DT_VCENTER | DT_SINGLELINE | DT_NOPREFIX | DT_END_ELLIPSIS);
}

void Tgui_draw_messageform::paint_talk_background(TPaintBox* box, int strip_height, bool with_margin,
                                                  int notice_right) {
  // Cleared before the early returns, so a paint that draws nothing does not leave an old notice
  // reported.
  drawn_notice_.clear();
  if (!has_skin() || box == nullptr) return;
  QImage* image = target_of(box);
  if (image == nullptr) return;
  const int w = box->width(), h = box->height();
  const int m = with_margin ? kMargin : kNoMargin;
  {
    QPainter p(image);
    cell(p, plain_, 0, 0, 10, 25, 67, 1, 10, 25);
    cell(p, plain_, 10, 0, w - 20, 25, 70, 1, 5, 25);
    cell(p, plain_, w - 10, 0, 10, 25, 77, 1, 10, 25);
    cell(p, plain_, 1, 1, w - 2, 24, 1, 1, 30, 24);
    cell(p, plain_, 0, 25, 2, h - m - 25, 67, 25, 2, 2);
    cell(p, plain_, w - 2, 25, 2, h - m - 25, 85, 25, 2, 2);
    // With h = 120 and the 30 margin the sides fill y 25 to 90 and the strip starts at 90.
    const int y = h - m;
    cell(p, keyed_, 0, y, 10, strip_height, 88, 1, 10, strip_height);
    cell(p, plain_, 10, y, w - 20, strip_height, 96, 1, 4, strip_height);
    cell(p, keyed_, w - 10, y, 10, strip_height, 98, 1, 10, strip_height);
  }
  if (!notice_.isEmpty()) {
    TCanvas* c = box->Canvas();
    c->Font->Color = 0x808080;
    c->Brush->Style = bsClear;
    // With w = 300, a limit of -1 gives 240 and 400 is cut to 300; the floor of 8 keeps the
    // rectangle from turning negative.
    const int right = std::max(8, notice_right >= 0 ? std::min(notice_right, w) : w - 60);
    TRect r(8, h - m + 3, right, h - m + 22);
    // A notice too long for its line takes two where the strip holds them, so it stays whole;
    // only a notice too long for both ends with an ellipsis.
    const QFontMetrics metrics(c->Font->to_qfont());
    // The 30 margin leaves 28 pixels for two lines; the margin of 2 leaves none, so wrapping is
    // then refused.
    TRect two(8, h - m + 1, right, h - 1);
    if (metrics.horizontalAdvance(notice_) > r.Width() && two.Width() > 0) {
      // The height of 1000 lets the text wrap freely and report its real need; the width test
      // catches a single word too wide to wrap.
      const QRect need = metrics.boundingRect(QRect(0, 0, two.Width(), 1000), Qt::TextWordWrap, notice_);
      if (need.height() <= two.Height() && need.width() <= two.Width()) {
        c->DrawText(notice_, two, DT_LEFT | DT_WORDBREAK | DT_NOPREFIX);
        drawn_notice_ = notice_;
        return;
      }
    }
    drawn_notice_ = metrics.elidedText(notice_, Qt::ElideRight, std::max(0, r.Width()));
    c->DrawText(drawn_notice_, r, DT_LEFT | DT_VCENTER | DT_SINGLELINE | DT_NOPREFIX);
  }
}

void Tgui_draw_messageform::paint_history_background(TPaintBox* box) {
  if (!has_skin() || box == nullptr) return;
  QImage* image = target_of(box);
  if (image == nullptr) return;
  const int w = box->width(), h = box->height();
  {
    QPainter p(image);
    cell(p, keyed_, 0, 0, 10, 25, 159, 1, 10, 25);
    cell(p, plain_, 10, 0, w - 20, 25, 166, 1, 5, 25);
    cell(p, keyed_, w - 10, 0, 10, 25, 169, 1, 10, 25);
    p.fillRect(QRect(10, 25, w - 20, h - 29), Qt::white);
    // The height h - 29 leaves out the 25-pixel top and the 4-pixel bottom, which have cells of
    // their own.
    cell(p, plain_, 0, 25, 10, h - 29, 109, 20, 10, 4);
    cell(p, plain_, w - 10, 25, 10, h - 29, 119, 20, 10, 4);
    cell(p, plain_, 0, h - 4, 4, 4, 109, 27, 4, 4);
    cell(p, plain_, 4, h - 4, w - 8, 4, 113, 27, 12, 4);
    cell(p, plain_, w - 4, h - 4, 4, 4, 125, 27, 4, 4);
  }
}

void Tgui_draw_messageform::paint_bottom_splitter(TPaintBox* splitter) {
  if (!has_skin() || splitter == nullptr) return;
  QImage* image = target_of(splitter);
  if (image == nullptr) return;
  const int w = splitter->width(), h = splitter->height();
  {
    QPainter p(image);
    cell(p, plain_, 0, 0, 2, h, 151, 1, 2, h);
    cell(p, plain_, 2, 0, w - 4, h, 153, 1, 2, h);
    cell(p, plain_, w - 2, 0, 2, h, 156, 1, 2, h);
  }
}

}  // namespace kv
