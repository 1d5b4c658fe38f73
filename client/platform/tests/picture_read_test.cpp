// Pictures of outside origin: what does not decode (nothing, cut short, a header stating more
// pixels than the bound, no picture) is refused before its pixels cost anything, from a file, from
// bytes and from the clipboard; whole pictures of each format decode.
#include <gtest/gtest.h>

#include <QMimeData>

#include <functional>
#include <string>

#include "client/platform/picture_read.h"
#include "client/platform/services.h"
#include "client/platform/tests/test_app.h"
#include "testkit/allocation_watch.h"
#include "testkit/image_bytes.h"
#include "testkit/temp_dir.h"

namespace kv {
namespace {

TEST(PictureRead, WhatDoesNotDecodeIsRefusedWithinABound) {
  kv_test::core_app();
  const kvtest::TempDir folder("kvpicread");
  for (const kvtest::BadPicture& bad : kvtest::undecodable_pictures()) {
    SCOPED_TRACE(bad.what);
    folder.write("bad", bad.bytes);
    const QByteArray bytes = QByteArray::fromStdString(bad.bytes);
    struct Way {
      const char* what;
      std::function<QImage()> read;
    } ways[] = {
        {"from a file", [&] { return read_picture_file(QString::fromStdString(folder.file("bad"))); }},
        {"from bytes", [&] { return read_picture_bytes(bytes); }},
        {"from the clipboard",
         [&] {
           QMimeData data;
           data.setData(QStringLiteral("image/png"), bytes);
           return picture_of_clipboard(&data);
         }},
    };
    for (const Way& way : ways) {
      SCOPED_TRACE(way.what);
      QImage got;
      size_t largest = 0;
      bool watched = false;
      {
        kvtest::AllocationWatch watch;
        got = way.read();
        largest = watch.largest();
        watched = watch.available();
      }
      EXPECT_TRUE(got.isNull()) << "it does not decode";
      if (watched) {
        EXPECT_LE(largest, kvtest::kBadPictureAllocationBound) << "nothing sized by its header";
      }
    }
    // The checks alone see a header past the bound without decoding anything.
    if (std::string(bad.what).find("stating") != std::string::npos) {
      EXPECT_FALSE(picture_file_fits(QString::fromStdString(folder.file("bad"))));
    }
  }
}

TEST(PictureRead, WholePicturesOfEachFormatDecode) {
  kv_test::core_app();
  const kvtest::TempDir folder("kvpicread");
  QImage red(30, 20, QImage::Format_RGB32);
  red.fill(QColor(255, 0, 0));
  struct Row {
    const char* what;
    std::string bytes;
    QSize size;
  } rows[] = {
      {"a PNG", kvtest::image_bytes(red, "PNG"), {30, 20}},
      {"a JPEG", kvtest::image_bytes(red, "JPG"), {30, 20}},
      {"a BMP", kvtest::image_bytes(red, "BMP"), {30, 20}},
      {"a GIF", kvtest::gif_stating(1, 1), {1, 1}},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.what);
    folder.write("good", r.bytes);
    tag_picture_info info;
    const QImage got =
        read_picture_file(QString::fromStdString(folder.file("good")), QByteArray(), kMaxPicturePixels, &info);
    EXPECT_EQ(got.size(), r.size);
    EXPECT_EQ(info.stated, r.size);
    EXPECT_TRUE(picture_file_fits(QString::fromStdString(folder.file("good"))));
    EXPECT_EQ(read_picture_bytes(QByteArray::fromStdString(r.bytes)).size(), r.size);
    QMimeData data;
    data.setData(QStringLiteral("image/png"), QByteArray::fromStdString(r.bytes));
    EXPECT_EQ(picture_of_clipboard(&data).size(), r.size) << "the clipboard's bytes, whatever they call themselves";
  }
  // A picture of this program's own on the clipboard needs no decoding.
  QMimeData own;
  own.setImageData(red);
  EXPECT_EQ(picture_of_clipboard(&own).size(), red.size());
}

}  // namespace
}  // namespace kv
