/*
 * Converts a picture file by decoding it whole into a QImage and writing that with the Qt writer
 * found for a MIME type; convert_image looks for the writer first, so an unsupported type costs no
 * reading.
 */
#include "client/shell/gdiplus.h"

#include <QFile>
#include <QImage>
#include <QImageWriter>

#include "client/platform/picture_read.h"
#include "platform/log.h"

namespace kv {

int Tgui_gdiplus::get_encoder_clsid(std::string_view mime, QByteArray* format) {
  const QList<QByteArray> types = QImageWriter::supportedMimeTypes();
  for (qsizetype i = 0; i < types.size(); ++i) {
    if (types[i] != QByteArray(mime.data(), static_cast<qsizetype>(mime.size()))) continue;
    const QList<QByteArray> formats = QImageWriter::imageFormatsForMimeType(types[i]);
    if (formats.isEmpty()) return -1;
    if (format != nullptr) *format = formats.front();
    return static_cast<int>(i);
  }
  return -1;
}

bool Tgui_gdiplus::convert_image(const QString& source, std::string_view mime, const QString& target) {
  QByteArray format;
  if (get_encoder_clsid(mime, &format) < 0) return false;
  const QImage image = read_picture_file(source);
  if (image.isNull()) {
    log_error("picture conversion: %s could not be read within the picture bound", source.toUtf8().constData());
    return false;
  }
  // The format is passed explicitly, so the target's file extension does not decide the encoding.
  QImageWriter writer(target, format);
  if (!writer.write(image)) {
    log_error("picture conversion: %s could not be written (%s)", target.toUtf8().constData(),
              writer.errorString().toUtf8().constData());
    // A write that fails midway may leave a partial file, which must not pass for a finished
    // picture.
    QFile::remove(target);
    return false;
  }
  return true;
}

}  // namespace kv
