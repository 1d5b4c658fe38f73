// Picture conversion, the quick-reply menu's items and the downloads the main window builds.
#include <gtest/gtest.h>

#include <QFile>
#include <QImage>
#include <QImageReader>

#include "client/platform/controls.h"
#include "client/platform/message_numbers.h"
#include "client/platform/messages.h"
#include "client/platform/tests/test_app.h"
#include "client/shell/fastreply_pool.h"
#include "client/shell/gdiplus.h"
#include "client/shell/package_downloads.h"
#include "platform/codepage.h"
#include "testkit/temp_dir.h"

namespace kv {
namespace {

// ---- picture conversion -----------------------------------------------------------------------

QString make_picture(const kvtest::TempDir& t, const char* name, const char* format) {
  // The application object is fetched before any picture is written, because Qt looks for its
  // image format plugins, such as the JPEG one, through the application's library paths.
  kv_test::core_app();
  // The sides differ, so the size check after a conversion would also notice a swapped width and
  // height.
  QImage img(13, 7, QImage::Format_RGB32);
  img.fill(QColor(200, 40, 10));
  const QString path = QString::fromStdString(t.file(name));
  // The format is passed explicitly, so the suffix in the name has no say in the encoding and
  // "a.png" can hold JPEG data. EXPECT is used because ASSERT can't stand in a function that
  // returns a value.
  EXPECT_TRUE(img.save(path, format)) << name;
  return path;
}

// The match is byte for byte: upper case or one trailing space already gives -1. The format
// pointer may be null when the caller wants just the index.
TEST(Gdiplus, EncoderIsFoundByItsExactMimeType) {
  kv_test::core_app();
  QByteArray format;
  // The index depends on the order of the encoder list, so the test asks only that it isn't
  // negative.
  EXPECT_GE(Tgui_gdiplus::get_encoder_clsid("image/png", &format), 0);
  EXPECT_EQ(format, "png");
  EXPECT_EQ(Tgui_gdiplus::get_encoder_clsid("IMAGE/PNG", nullptr), -1);
  EXPECT_EQ(Tgui_gdiplus::get_encoder_clsid("image/png ", nullptr), -1);
  EXPECT_EQ(Tgui_gdiplus::get_encoder_clsid("", nullptr), -1);
}

TEST(Gdiplus, JpegBmpAndTiffBecomePngWhateverTheirName) {
  kvtest::TempDir t;
  // The names lie about the content: the type is read from the bytes.
  const struct {
    const char* name;
    const char* format;
  } rows[] = {{"a.png", "JPEG"}, {"b.jpg", "BMP"}, {"c.dat", "TIFF"}};
  for (const auto& r : rows) {
    const QString source = make_picture(t, r.name, r.format);
    // The suffix ".out" names no picture type, so the PNG encoding can come only from the MIME
    // type argument.
    const QString target = QString::fromStdString(t.file(std::string(r.name) + ".out"));
    ASSERT_TRUE(Tgui_gdiplus::convert_image(source, "image/png", target)) << r.format;
    QImageReader back(target);
    EXPECT_EQ(back.format(), "png") << r.format;
    // Just the type and the size are compared, not the pixels, since JPEG is lossy.
    EXPECT_EQ(back.size(), QSize(13, 7)) << r.format;
  }
}

// Each call fails for another reason: a MIME type no encoder matches, a source that doesn't
// decode, and a target folder that doesn't exist. The first two share one target, so the closing
// check covers both.
TEST(Gdiplus, FailuresLeaveNoTarget) {
  kvtest::TempDir t;
  const QString source = make_picture(t, "a.bmp", "BMP");
  const QString garbage = QString::fromStdString(t.write("g.jpg", "not a picture"));
  const QString target = QString::fromStdString(t.file("out.png"));
  EXPECT_FALSE(Tgui_gdiplus::convert_image(source, "IMAGE/PNG", target));
  EXPECT_FALSE(Tgui_gdiplus::convert_image(garbage, "image/png", target));
  EXPECT_FALSE(Tgui_gdiplus::convert_image(source, "image/png", QString::fromStdString(t.file("none/out.png"))));
  EXPECT_FALSE(QFile::exists(target));
}

// ---- quick replies ------------------------------------------------------------------------------

class Owner : public TMsgWindow {
 public:
  std::vector<std::string> paths;

 protected:
  void WndProc(TMessage& m) override {
    // The message carries a pointer to the path, so the string is copied while the message is
    // being handled and the pointer isn't kept.
    if (m.Msg == KVM_FAST_REPLY) paths.push_back(*reinterpret_cast<const std::string*>(m.WParam));
  }
};

// The byte limit can fall inside a UTF-8 character. 31 letters and the lead byte C3 fill 32 bytes,
// but the character needs one more, so the caption keeps 31 letters. 29 letters and a full 3-byte
// character also make 32, and nothing is dropped.
TEST(FastReplyPool, CaptionsAreTheFirst32BytesWithoutACutCharacter) {
  const struct {
    std::string bytes;
    QString caption;
  } rows[] = {
      {"hello", "hello"},
      {std::string(31, 'a') + "\xC3", QString(31, 'a')},                          // 2-byte character cut
      {std::string(30, 'a') + "\xE4\xBD", QString(30, 'a')},                      // 3-byte character cut
      {std::string(29, 'a') + "\xE4\xBD\xA0", QString(29, 'a') + QChar(0x4F60)},  // whole
      {std::string(30, 'a') + "\xC3\xA9", QString(30, 'a') + QChar(0xE9)},        // whole
  };
  for (const auto& r : rows) EXPECT_EQ(Tgui_fastreply_pool_menu::caption_of(r.bytes), r.caption) << r.bytes;
}

TEST(FastReplyPool, ScansTheFolderIntoItemsAndSendsThePathOfTheChosenOne) {
  kvtest::TempDir t;
  // This text runs past 32 bytes, so its caption ends after "back in " with the trailing space
  // kept.
  t.write("fastreply/b.txt", "Thanks, I will call you back in ten minutes.");
  t.write("fastreply/a.txt", "On my way");
  // The same text as a.txt: items stand for files, so equal captions aren't merged.
  t.write("fastreply/c.txt", "On my way");
  // Both spellings of the font file are skipped, as are the empty file and the subfolder. That
  // leaves a, b, c and the long name that fits, in name order.
  t.write("fastreply/FontFmt.INI", "[a]\nfont=x\n");
  t.write("fastreply/fontfmt.ini", "[a]\nfont=x\n");
  t.write("fastreply/empty.txt", "");
  t.write("fastreply/sub/d.txt", "inside a folder");
  // A path of 260 characters is refused; one of 259 is taken.
  const std::string folder = t.file("fastreply");
  // One character goes to the slash. With a folder path of 40 characters room is 219: 40 + 1 + 219
  // = 260 is refused, and a name one shorter gives 259.
  const size_t room = 260 - folder.size() - 1;
  t.write("fastreply/" + std::string(room, 'x'), "too long");
  t.write("fastreply/" + std::string(room - 1, 'y'), "just fits");
  kv_test::core_app();
  Owner owner;
  TPopupMenu menu(nullptr);
  // Held by pointer so that the pool can be destroyed while the menu lives on.
  auto pool = std::make_unique<Tgui_fastreply_pool_menu>(&menu, owner.Handle());
  pool->scan_folder(folder);
  ASSERT_EQ(pool->count(), 4u);
  std::vector<QString> captions;
  for (size_t i = 0; i < pool->count(); ++i) captions.push_back(pool->item_of(i)->Caption.get());
  EXPECT_EQ(captions,
            (std::vector<QString>{"On my way", "Thanks, I will call you back in ", "On my way", "just fits"}));
  EXPECT_EQ(menu.actions().size(), 4);
  // Item 1 is b.txt in name order. The path is checked straight after the click with no event loop
  // run between, so the message must reach the owner within Click().
  pool->item_of(1)->Click();
  ASSERT_EQ(owner.paths.size(), 1u);
  EXPECT_EQ(owner.paths[0], folder + "/b.txt");
  // Rebuilding deletes the old items.
  pool.reset();
  EXPECT_EQ(menu.actions().size(), 0);
}

TEST(FastReplyPool, MissingFolderGivesAnEmptyMenu) {
  kv_test::core_app();
  TPopupMenu menu(nullptr);
  // A zero window handle is enough here, because no item exists that could send to it.
  Tgui_fastreply_pool_menu pool(&menu, 0);
  pool.scan_folder("/nonexistent/korvu/fastreply");
  EXPECT_EQ(pool.count(), 0u);
}

// ---- downloads ----------------------------------------------------------------------------------

std::u16string fake_url(std::u16string_view a, std::u16string_view b) {
  // Stands in for the address builder passed to the job functions. It joins its two arguments
  // unchanged, so the tests can see from the address what each job passed in.
  return u"http://h/data/fun_data_download.php?filename=" + std::u16string(a) + std::u16string(b);
}

TEST(PackageDownloads, ObjectPackageTaskAndAddress) {
  const std::string name = "0a1b2c3d-4e5f-6071-8293-a4b5c6d7e8f9";
  // The club flag changes only sub_kind; the names, the path and the address are the same for both
  // values.
  for (const bool club : {false, true}) {
    auto job = object_package_job(club, 42, name, "/u/objects", fake_url, 77);
    ASSERT_TRUE(job.has_value());
    EXPECT_EQ(job->task->direction, 0);
    EXPECT_EQ(job->task->kind, kHttpObjectPackage);
    EXPECT_EQ(job->task->sub_kind, club ? 1u : 0u);
    EXPECT_EQ(job->task->id, 42u);
    EXPECT_EQ(job->task->caller, 77u);
    EXPECT_EQ(std::u16string(job->task->remote_name), utf8_to_utf16(name) + u".velz");
    EXPECT_EQ(std::u16string(job->task->local_path), utf8_to_utf16("/u/objects/" + name + ".velz"));
    EXPECT_EQ(job->url, u"http://h/data/fun_data_download.php?filename=object/" + utf8_to_utf16(name) + u".velz");
  }
}

TEST(PackageDownloads, ObjectPackageNamesOtherThanTheGeneratedFormAreRefused) {
  // The name becomes part of a local path and of a query string, so only the full 8-4-4-4-12 form
  // passes. The list includes a last group of 11 digits and a good name with a tail added.
  for (const char* bad : {"", "../x", "../../etc/passwd", "a b", "0a1b2c3d-4e5f-6071-8293-a4b5c6d7e8f9/..",
                          "0a1b2c3d-4e5f-6071-8293-a4b5c6d7e8f", "0a1b2c3d-4e5f-6071-8293-a4b5c6d7e8f9&x=1"}) {
    EXPECT_FALSE(object_package_job(false, 5, bad, "/u/objects", fake_url, 0).has_value()) << bad;
  }
  // An id of 0 is refused even with a well-formed name.
  EXPECT_FALSE(object_package_job(false, 0, "0a1b2c3d-4e5f-6071-8293-a4b5c6d7e8f9", "/u/objects", fake_url, 0));
}

TEST(PackageDownloads, ChannelAndAdvertPackages) {
  auto channel = channel_package_job(9, "/u/misc", fake_url, 1);
  ASSERT_TRUE(channel.has_value());
  EXPECT_EQ(channel->task->kind, kHttpChannelPackage);
  EXPECT_EQ(channel->task->id, 9u);
  EXPECT_EQ(std::u16string(channel->task->remote_name), u"channel.velz");
  EXPECT_EQ(channel->local_path, u"/u/misc/channel/channel.velz");
  EXPECT_EQ(channel->url, fake_url(u"channel/", u"channel.velz"));
  const struct {
    uint32_t advert;
    uint32_t kind;
    const char16_t* name;
  } rows[] = {{7, kHttpTextAdverts, u"txtad.velz"}, {8, kHttpImageAdverts, u"imgad.velz"}};
  // The advert number picks kind and file name together: 7 gives txtad.velz and 8 gives
  // imgad.velz. Both land in the temp folder under the given root, while the channel package has a
  // folder of its own.
  for (const auto& r : rows) {
    auto job = advert_package_job(r.advert, 9, "/u/misc", fake_url, 1);
    ASSERT_TRUE(job.has_value());
    EXPECT_EQ(job->task->kind, r.kind);
    EXPECT_EQ(std::u16string(job->task->remote_name), r.name);
    EXPECT_EQ(job->local_path, u"/u/misc/temp/" + std::u16string(r.name));
    EXPECT_EQ(job->url, fake_url(u"ad/", r.name));
  }
  // A number other than the two above yields no job, and neither does a folder path of 301
  // characters.
  EXPECT_FALSE(advert_package_job(3, 9, "/u/misc", fake_url, 1).has_value());
  EXPECT_FALSE(channel_package_job(9, "/" + std::string(300, 'm'), fake_url, 1).has_value());
}

}  // namespace
}  // namespace kv
