// Encoded pictures for tests: the file bytes of a picture in a format Qt writes, and a PNG of one
// colour. Header only: the program that includes it links Qt6::Gui. Free functions; any thread.
#pragma once
#include <QBuffer>
#include <QByteArray>
#include <QColor>
#include <QImage>

#include <string>

namespace kvtest {

// The file bytes of `image` in `format` ("PNG", "JPG", "BMP", ...); empty when Qt cannot write it.
inline std::string image_bytes(const QImage& image, const char* format = "PNG") {
  QByteArray bytes;
  QBuffer buffer(&bytes);
  if (!buffer.open(QIODevice::WriteOnly) || !image.save(&buffer, format)) return {};
  return bytes.toStdString();
}

// A PNG of w x h pixels, all of one colour.
inline std::string png_bytes(QColor colour, int w, int h) {
  QImage image(w, h, QImage::Format_RGB32);
  image.fill(colour);
  return image_bytes(image);
}

}  // namespace kvtest
