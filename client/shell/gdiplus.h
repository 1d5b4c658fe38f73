// Tgui_gdiplus: converts a picture file into another format through an image encoder chosen by
// its exact MIME type (used to turn dropped pictures into PNG files). The encoders are the image
// writers the Qt installation offers (with Debian's image-format plugins, TIFF too).
//
// Ownership: the main window makes the one instance (g_gdiplus) in its creation step and deletes it
// when it is destroyed; the operations are static and may be used without it. Thread-safe (the
// image reader and writer are made per call).
#pragma once
#include <QByteArray>
#include <QString>

#include <string_view>

namespace kv {

class Tgui_gdiplus {
 public:
  Tgui_gdiplus() = default;
  ~Tgui_gdiplus() = default;

  // Index of the first installed encoder whose MIME type equals `mime` exactly (case-sensitive),
  // its format name into `format` (when given); -1 when there is none.
  static int get_encoder_clsid(std::string_view mime, QByteArray* format);
  // Loads the picture (its type read from its content), saves it to `target` with the encoder of
  // `mime`. True only when the target was written whole; a failed write leaves no target behind.
  static bool convert_image(const QString& source, std::string_view mime, const QString& target);
};

}  // namespace kv
