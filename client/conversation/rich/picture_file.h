// Picture files of message views, editors and emoticon sets: the type comes from the file's first
// bytes (Tfun_commoncc::get_image_type), never from its name, and only BMP, GIF, JPEG and PNG are
// taken. A file that is none of these, cannot be decoded, is cut short, or states a size larger
// than kMaxPicturePixels (an animation: its frames together) is no picture: the callers add
// nothing for it.
//
// Stateless; user interface thread (Qt's image classes).
#pragma once
#include <QImage>
#include <QSize>

#include <cstdint>
#include <string>

#include "client/platform/picture_read.h"

namespace kv {

// The largest picture shown is kMaxPicturePixels (client/platform/picture_read.h): a received
// picture is bounded like any received file.

struct tag_picture_file {
  int type = -1;          // 0 BMP, 1 GIF, 2 JPEG, 3 PNG
  QImage first_frame;     // the picture (a GIF's first frame)
  bool animated = false;  // a GIF of more than one frame
};

// The Qt format name of a picture type ("bmp", "gif", "jpeg", "png"), null for others.
const char* picture_format_name(int type);
// The picture type of a file by its content: 0-3, or -1 when it is none of the four.
int picture_file_type(const std::string& path);
// Loads a picture file; false when it is no picture of the four types.
bool load_picture_file(const std::string& path, tag_picture_file& out);

}  // namespace kv
