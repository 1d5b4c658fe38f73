#include "client/skin/avatar.h"

#include <QFileInfo>
#include <QPainter>

#include "client/foundation/fun_commoncc.h"
#include "client/platform/picture_read.h"

namespace kv {

void Tgui_avatar::load_file(const QString& path) {
  const std::u16string wide(reinterpret_cast<const char16_t*>(path.utf16()), static_cast<size_t>(path.size()));
  if (path.isEmpty() || !Tfun_commoncc::file_exists(wide)) return;
  // A GIF: its first frame at its own size, then stretched into the bitmap.
  QImage picture = read_picture_file(path);
  // A photo that does not decode within the bound is as good as none: the default shows.
  if (picture.isNull()) return;
  if (Tfun_commoncc::get_image_type(wide, nullptr) == 1) picture = picture.convertToFormat(QImage::Format_RGB888);
  colour_ = QImage(kSize, kSize, QImage::Format_RGB888);
  colour_.fill(Qt::black);
  {
    QPainter p(&colour_);
    p.setRenderHint(QPainter::SmoothPixmapTransform, true);
    p.drawImage(QRect(0, 0, kSize, kSize), picture);
  }
  grey_ = colour_.copy();
  for (int y = 0; y < kSize; ++y) {
    uchar* row = grey_.scanLine(y);
    for (int x = 0; x < kSize; ++x) {
      uchar* px = row + x * 3;
      const auto g = static_cast<uchar>(grey_of(px[0], px[1], px[2]));
      px[0] = px[1] = px[2] = g;
    }
  }
}

}  // namespace kv
