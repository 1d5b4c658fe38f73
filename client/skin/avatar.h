// Tgui_avatar: a user's picture as two 32 x 32 bitmaps of 24 bits per pixel, one in colour and
// one in grey, which the contact tree paints for online and offline users. The main window keeps
// one per user id.
//
// Ownership: owned by whoever keeps it (the avatar table of the main window); it owns its two
// bitmaps. User interface thread only.
#pragma once
#include <QImage>
#include <QString>

#include <cstdint>

namespace kv {

class Tgui_avatar {
 public:
  static constexpr int kSize = 32;

  Tgui_avatar(uint32_t owner_value, uint32_t uid) : owner_value_(owner_value), uid_(uid) {}

  // Nothing when the file does not exist. Otherwise both bitmaps are made anew: the picture (a
  // GIF at its own size first, then stretched; any other picture scaled straight) fills the
  // colour bitmap, and the grey one is its copy with grey = (30 R + 59 G + 11 B) / 100 in every
  // channel, truncated. A file that does not decode within the picture bound (no picture, cut
  // short, empty, a header stating too many pixels) is taken as missing: nothing changes, and the
  // owner shows its default picture.
  void load_file(const QString& path);
  // The colour bitmap for true, the grey one for false; null images before a picture was loaded.
  const QImage& get_bitmap(bool colour) const { return colour ? colour_ : grey_; }

  uint32_t owner_value() const { return owner_value_; }
  uint32_t uid() const { return uid_; }

  // The grey of one pixel.
  static int grey_of(int red, int green, int blue) { return (30 * red + 59 * green + 11 * blue) / 100; }

 private:
  uint32_t owner_value_;
  uint32_t uid_;
  QImage colour_;
  QImage grey_;
};

}  // namespace kv
