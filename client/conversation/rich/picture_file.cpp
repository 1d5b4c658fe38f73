/*
 * Recognises a picture file by its content and decodes its first frame within the pixel limit.
 */
#include "client/conversation/rich/picture_file.h"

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
  tag_picture_info info;
  // The type is 0 to 3 at this point, so the format name passed here is not null.
  QImage image = read_picture_file(QString::fromStdString(path), picture_format_name(type), kMaxPicturePixels, &info);
  if (image.isNull()) {
    log_warn("picture %s does not decode within %lld pixels (it states %dx%d)", path.c_str(),
             static_cast<long long>(kMaxPicturePixels), info.stated.width(), info.stated.height());
    return false;
  }
  // The result is filled after the decode has succeeded, so a failed load leaves out as the caller
  // passed it.
  out.type = type;
  out.first_frame = std::move(image);
  out.animated = type == 1 && info.animated;
  return true;
}

}  // namespace kv
