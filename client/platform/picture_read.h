// Pictures of outside origin decoded within a fixed bound: colleagues' photos, the pictures and
// emoticons of messages and received packages, a picture pasted from another program. The size a
// picture's header states is checked before anything is allocated for its pixels; a picture that
// states no size, states more than the bound, is cut short, empty or no picture at all decodes to
// a null image, and the caller shows its placeholder. An animation is bounded by its frames
// together: their count (a GIF's blocks walked, nothing decoded) times the size each is composed
// at (a GIF's screen); one whose count is unknown is refused. A cut-short PNG or GIF fails to decode; a
// JPEG without its end marker after its scan, or a BMP shorter than its header says, is cut short
// too (their decoders would fill the missing part with grey and call it done).
//
// Stateless; any thread that may use Qt's image classes (the user interface thread in the client).
#pragma once
#include <QByteArray>
#include <QImage>
#include <QSize>
#include <QString>

#include <cstdint>

class QIODevice;

namespace kv {

// The largest picture decoded: 40 megapixels (160 MB as 32-bit pixels), whatever its header says;
// for an animation, its frames together.
inline constexpr int64_t kMaxPicturePixels = 40'000'000;

// What a read saw besides the picture.
struct tag_picture_info {
  QByteArray format;      // the decoder's name ("png", "jpeg", "gif", "bmp", ...), empty when none
  QSize stated;           // the size the header states (invalid when it states none)
  bool animated = false;  // more than one frame (a GIF's)
};

// The first picture of `device` (positioned at its start), in `format` or, when empty, in the
// format its content shows; null when refused as above. `info` may be null.
QImage read_picture(QIODevice* device, const QByteArray& format, int64_t max_pixels = kMaxPicturePixels,
                    tag_picture_info* info = nullptr);
// The same from a file or from bytes in memory.
QImage read_picture_file(const QString& path, const QByteArray& format = QByteArray(),
                         int64_t max_pixels = kMaxPicturePixels, tag_picture_info* info = nullptr);
QImage read_picture_bytes(const QByteArray& bytes, const QByteArray& format = QByteArray(),
                          int64_t max_pixels = kMaxPicturePixels, tag_picture_info* info = nullptr);
// The checks alone, nothing decoded: true when the file is a whole picture whose header states a
// size within the bound. For a player that decodes by itself (an animation) before it starts.
bool picture_file_fits(const QString& path, int64_t max_pixels = kMaxPicturePixels, tag_picture_info* info = nullptr);

}  // namespace kv
