#include "client/conversation/rich/picture_file.h"

#include <QImageReader>

#include "client/foundation/fun_commoncc.h"
#include "platform/codepage.h"
#include "platform/log.h"

namespace kv {

const char* picture_format_name(int type) {
  switch (type) {
    case 0: return "bmp";
    case 1: return "gif";
    case 2: return "jpeg";
    case 3: return "png";
    default: return nullptr;
  }
}

int picture_file_type(const std::string& path) {
  const int type = Tfun_commoncc::get_image_type(utf8_to_utf16(path), nullptr);
  return type >= 0 && type <= 3 ? type : -1;
}

bool load_picture_file(const std::string& path, tag_picture_file& out) {
  const int type = picture_file_type(path);
  if (type < 0) return false;
  QImageReader reader(QString::fromStdString(path), picture_format_name(type));
  reader.setDecideFormatFromContent(false);
  const QSize size = reader.size();
  if (size.isValid() && static_cast<int64_t>(size.width()) * size.height() > kMaxPicturePixels) {
    log_error("picture %s is %dx%d, more than a message picture may be", path.c_str(), size.width(), size.height());
    return false;
  }
  const bool animated = type == 1 && reader.supportsAnimation() && reader.imageCount() != 1;
  QImage image;
  if (!reader.read(&image) || image.isNull()) return false;
  out.type = type;
  out.first_frame = std::move(image);
  out.animated = animated;
  return true;
}

}  // namespace kv
