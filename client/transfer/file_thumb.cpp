// The file card picture (see file_thumb.h).
#include "client/transfer/file_thumb.h"

#include <QFont>
#include <QFontMetrics>
#include <QPainter>

#include <cerrno>
#include <cstring>
#include <vector>

#include "framework/packet.h"
#include "platform/log.h"
#include "platform/paths.h"

namespace kv {

namespace {

QColor colour_of(TColor c) { return QColor(c & 0xFF, (c >> 8) & 0xFF, (c >> 16) & 0xFF); }

// One line in the rectangle, vertically centred, cut with an ellipsis; the width it takes.
int draw_line(QPainter& p, const QRect& r, const QString& text) {
  const QFontMetrics m(p.font());
  const QString shown = m.elidedText(text, Qt::ElideRight, r.width());
  p.drawText(r, Qt::AlignLeft | Qt::AlignVCenter | Qt::TextSingleLine, shown);
  return m.horizontalAdvance(shown);
}

}  // namespace

Tgdi_filethumb::Tgdi_filethumb(TColor background) : background_(background) { make_bitmap(); }

void Tgdi_filethumb::make_bitmap() {
  surface_ = QImage(kSurfaceWidth, kHeight, QImage::Format_RGB888);
  surface_.fill(colour_of(background_));
}

void Tgdi_filethumb::draw_file_card(const QImage& icon, const QString& name, const QString& detail1,
                                    const QString& detail2, const QString& detail3) {
  QPainter p(&surface_);
  if (!icon.isNull()) p.drawImage(QRect(4, 4, 32, 32), icon);
  QFont font = p.font();
  font.setPixelSize(12);
  font.setWeight(QFont::Normal);
  p.setFont(font);
  p.setPen(colour_of(0xFF0000));
  const int name_width = draw_line(p, QRect(QPoint(40, 4), QPoint(394, 20)), name);
  p.setPen(colour_of(0x7800));
  int used = name_width;
  if (!detail3.isEmpty()) {
    const QString line = QString("%1 ( %2  %3 )").arg(detail1, detail2, detail3);
    const int w = draw_line(p, QRect(QPoint(40, 21), QPoint(394, 37)), line);
    if (w > used) used = w;
  } else {
    draw_line(p, QRect(QPoint(40, 21), QPoint(394, 37)), detail1);
  }
  set_width(40 + used + 3);
}

bool Tgdi_filethumb::save_as_bmp(const std::string& path) const {
  const uint32_t row = (static_cast<uint32_t>(width_) * 3 + 3) & ~3u;
  const uint32_t pixels = row * kHeight;
  std::string file(54 + pixels, '\0');
  uint8_t* b = reinterpret_cast<uint8_t*>(file.data());
  // The picture file's two heads: the file's (14 bytes) and the picture's (40 bytes), in order.
  TMemPut head(b, 54);
  head.put_u8('B');
  head.put_u8('M');
  head.put_u32(static_cast<uint32_t>(file.size()));
  head.put_u32(0);   // reserved
  head.put_u32(54);  // where the pixels start
  head.put_u32(40);  // the picture head's size
  head.put_u32(static_cast<uint32_t>(width_));
  head.put_u32(kHeight);
  head.put_u16(1);   // planes
  head.put_u16(24);  // bits a pixel
  head.put_u32(0);   // not compressed
  head.put_u32(pixels);
  for (int y = 0; y < kHeight; ++y) {
    // Bottom-up rows of blue, green, red.
    uint8_t* out = b + 54 + static_cast<size_t>(kHeight - 1 - y) * row;
    const uint8_t* in = surface_.constScanLine(y);
    for (int x = 0; x < width_; ++x) {
      out[x * 3] = in[x * 3 + 2];
      out[x * 3 + 1] = in[x * 3 + 1];
      out[x * 3 + 2] = in[x * 3];
    }
  }
  return write_file_atomic(path, file);
}

}  // namespace kv
