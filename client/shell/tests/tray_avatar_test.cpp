// The tray icon object and the avatar bitmaps: the record's tip fits its 127 characters, an icon
// is changed only once it was added, a picture's grey copy takes the weighted grey, and the
// avatar cache finds each user's photo.
#include <gtest/gtest.h>

#include <QImage>

#include "client/foundation/run_base.h"
#include "client/platform/tests/test_app.h"
#include "client/session/run_userlist.h"
#include "client/shell/system_ui.h"
#include "client/shell/tests/main_window_fixture.h"
#include "client/shell/tests/shell_test_support.h"
#include "client/shell/trayicon.h"
#include "client/skin/avatar.h"
#include "client/skin/avatar_cache.h"
#include "testkit/allocation_watch.h"
#include "testkit/image_bytes.h"
#include "testkit/temp_dir.h"

namespace kv {
namespace {

struct TrayFake {
  FakeTrayIcon tray;
  TrayFake() {
    kv_test::core_app();
    set_shell_services_for_test(&tray, nullptr);
  }
  ~TrayFake() { restore_shell_services(); }
};

QIcon some_icon() {
  QPixmap p(16, 16);
  p.fill(Qt::blue);
  return QIcon(p);
}

TEST(TrayIcon, ChangedOnlyOnceAddedAndRemovedWithTheObject) {
  TrayFake fx;
  {
    Tfun_trayicon icon(77, some_icon());
    icon.modify(some_icon(), nullptr);  // before any add and without a tip: nothing
    EXPECT_TRUE(fx.tray.calls.empty());
    const QString tip = QStringLiteral("Korvu");
    icon.modify(some_icon(), &tip);  // before any add with a tip: added
    ASSERT_EQ(fx.tray.calls.size(), 1u);
    EXPECT_EQ(fx.tray.calls[0].op, NIM_ADD);
    EXPECT_EQ(fx.tray.calls[0].window, 77u);
    EXPECT_EQ(fx.tray.calls[0].id, 1000u);
    EXPECT_EQ(fx.tray.calls[0].callback_message, 4124u);
    EXPECT_EQ(fx.tray.calls[0].tip, tip);
    const QString empty;
    icon.modify(some_icon(), &empty);  // an empty tip clears it
    ASSERT_EQ(fx.tray.calls.size(), 2u);
    EXPECT_EQ(fx.tray.calls[1].op, NIM_MODIFY);
    EXPECT_TRUE(fx.tray.calls[1].tip.isEmpty());
  }
  ASSERT_EQ(fx.tray.calls.size(), 3u);
  EXPECT_EQ(fx.tray.calls[2].op, NIM_DELETE);
  EXPECT_FALSE(fx.tray.shown);
}

TEST(TrayIcon, TipIsCutToTheRecordsSize) {
  TrayFake fx;
  struct Row {
    const char* what;
    QString tip;
    QString kept;
  };
  const QString a127(127, QLatin1Char('a'));
  QString pair_at_end = QString(126, QLatin1Char('b'));
  pair_at_end += QString::fromUtf16(u"\U0001F600");  // a pair in units 127 and 128
  const Row rows[] = {
      {"127 characters stay", a127, a127},
      {"128 characters lose the last", a127 + QLatin1Char('z'), a127},
      {"a pair across the end is left out whole", pair_at_end, QString(126, QLatin1Char('b'))},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    fx.tray.calls.clear();
    Tfun_trayicon icon(1, some_icon());
    icon.add(some_icon(), &row.tip);
    ASSERT_FALSE(fx.tray.calls.empty());
    EXPECT_EQ(fx.tray.calls[0].tip, row.kept);
  }
}

QString write_picture(const char* name, const QColor& colour, const char* format) {
  QImage img(40, 40, QImage::Format_RGB32);
  img.fill(colour);
  const QString path = QString::fromStdString(kv_test::temp_dir()) + QLatin1Char('/') + QString::fromUtf8(name);
  img.save(path, format);
  return path;
}

TEST(Avatar, GreyCopyTakesTheWeightedGreyTruncated) {
  kv_test::core_app();
  struct Row {
    QColor colour;
    int grey;
  };
  const Row rows[] = {{QColor(255, 0, 0), 76}, {QColor(0, 0, 255), 28}, {QColor(0, 255, 0), 150},
                      {QColor(255, 255, 255), 255}, {QColor(100, 100, 100), 100}};
  for (const Row& row : rows) {
    SCOPED_TRACE(row.colour.name().toStdString());
    Tgui_avatar avatar(1, 2);
    avatar.load_file(write_picture("avatar.png", row.colour, "PNG"));
    const QImage& colour = avatar.get_bitmap(true);
    const QImage& grey = avatar.get_bitmap(false);
    ASSERT_EQ(colour.size(), QSize(32, 32));
    ASSERT_EQ(grey.size(), QSize(32, 32));
    EXPECT_EQ(colour.pixelColor(16, 16), row.colour);
    EXPECT_EQ(grey.pixelColor(16, 16), QColor(row.grey, row.grey, row.grey));
  }
}

// A 1 x 1 GIF whose one pixel is red.
QString write_red_gif() {
  static const unsigned char gif[] = {0x47, 0x49, 0x46, 0x38, 0x39, 0x61, 0x01, 0x00, 0x01, 0x00, 0x80, 0x00,
                                      0x00, 0xFF, 0x00, 0x00, 0x00, 0x00, 0x00, 0x2C, 0x00, 0x00, 0x00, 0x00,
                                      0x01, 0x00, 0x01, 0x00, 0x00, 0x02, 0x02, 0x44, 0x01, 0x00, 0x3B};
  const std::string path = kv_test::write_temp_file(
      "avatar.gif", std::string(reinterpret_cast<const char*>(gif), sizeof gif));
  return QString::fromStdString(path);
}

TEST(Avatar, GifIsStretchedAndAMissingFileKeepsThePreviousBitmaps) {
  kv_test::core_app();
  Tgui_avatar avatar(1, 2);
  EXPECT_TRUE(avatar.get_bitmap(true).isNull());
  avatar.load_file(write_red_gif());
  ASSERT_EQ(avatar.get_bitmap(true).size(), QSize(32, 32));
  EXPECT_EQ(avatar.get_bitmap(true).pixelColor(31, 31), QColor(255, 0, 0));
  avatar.load_file(QStringLiteral("/nonexistent/avatar.png"));
  EXPECT_EQ(avatar.get_bitmap(true).pixelColor(0, 0), QColor(255, 0, 0));
  EXPECT_EQ(avatar.get_bitmap(false).pixelColor(0, 0), QColor(76, 76, 76));
}

// The cache of every user: the users with a photo file in the folder get their picture, the
// others the default of their sex; every user has an entry, and so does each one when the photo
// folder is missing.
TEST(AvatarCache, PhotosFromTheFolderAndDefaultsForTheRest) {
  kv_test::core_app();
  const kvtest::TempDir folder("avatarcache");
  Trun_userlist users;
  const struct {
    uint32_t uid;
    uint8_t sex;
  } people[] = {{5001, 1}, {5002, 0}, {5003, 1}, {5004, 0}};
  for (const auto& p : people) {
    auto* u = new tag_user_data();
    u->uid = p.uid;
    u->sex = p.sex;
    users.add_or_update(u);
  }
  QImage red(40, 40, QImage::Format_RGB32);
  red.fill(QColor(255, 0, 0));
  ASSERT_TRUE(red.save(QString::fromStdString(folder.file("5003s.png")), "PNG"));
  folder.write("5002.png", "not a photo name");

  Tgui_avatarcache cache(folder.path(), QImage());
  for (const std::string& photos : {folder.path() + "/", folder.file("missing")}) {
    SCOPED_TRACE(photos);
    const bool with = photos != folder.file("missing");
    cache.reload(users, photos);
    for (const auto& p : people) EXPECT_TRUE(cache.has_avatar(p.uid)) << p.uid;
    EXPECT_EQ(cache.get_avatar_bitmap(5001, true), &cache.male_colour);
    EXPECT_EQ(cache.get_avatar_bitmap(5001, false), &cache.male_grey);
    EXPECT_EQ(cache.get_avatar_bitmap(5002, true), &cache.female_colour);
    EXPECT_EQ(cache.get_avatar_bitmap(5004, true), &cache.female_colour);
    const TBitmap* own = cache.get_avatar_bitmap(5003, true);
    if (with) {
      ASSERT_NE(own, &cache.male_colour);
      EXPECT_EQ(own->image().pixelColor(16, 16), QColor(255, 0, 0));
      EXPECT_EQ(cache.get_avatar_bitmap(5003, false)->image().pixelColor(16, 16), QColor(76, 76, 76));
    } else {
      EXPECT_EQ(own, &cache.male_colour);
    }
  }
}

// A colleague's photo that does not decode (nothing, cut short, a header stating more pixels than
// the bound, no picture) shows the default picture of the colleague's sex, as no photo does, and
// its header's size costs nothing.
TEST(AvatarCache, APhotoThatDoesNotDecodeShowsTheDefault) {
  kv_test::core_app();
  const kvtest::TempDir folder("avatarcache");
  Trun_userlist users;
  auto* u = new tag_user_data();
  u->uid = 5003;
  u->sex = 1;
  users.add_or_update(u);
  Tgui_avatarcache cache(folder.path(), QImage());
  for (const kvtest::BadPicture& bad : kvtest::undecodable_pictures()) {
    SCOPED_TRACE(bad.what);
    folder.write("5003s.png", bad.bytes);
    size_t largest = 0;
    bool watched = false;
    {
      kvtest::AllocationWatch watch;
      cache.reload(users, folder.path() + "/");
      largest = watch.largest();
      watched = watch.available();
    }
    EXPECT_EQ(cache.get_avatar_bitmap(5003, true), &cache.male_colour) << "the default picture";
    EXPECT_EQ(cache.get_avatar_bitmap(5003, false), &cache.male_grey);
    if (watched) {
      EXPECT_LE(largest, kvtest::kBadPictureAllocationBound);
    }
  }
}

// A colleague's photo as downloaded is kept only when it decodes whole within the picture bound:
// one cut short, empty or stating more pixels than the bound is damaged (the main window's check,
// which removes it so that the default shows), and the check costs no allocation by its header.
TEST(Photos, ADownloadedPhotoThatDoesNotDecodeIsDamaged) {
  kv_test::MainWindowFixture fx;
  fx.create();
  ASSERT_NE(g_run_base, nullptr);
  ASSERT_TRUE(g_run_base->picture_readable);
  const kvtest::TempDir folder("photocheck");
  folder.write("good.png", kvtest::png_bytes(QColor(0, 0, 255), 64, 64));
  EXPECT_TRUE(g_run_base->picture_readable(folder.file("good.png")));
  for (const kvtest::BadPicture& bad : kvtest::undecodable_pictures()) {
    SCOPED_TRACE(bad.what);
    folder.write("photo.png", bad.bytes);
    bool readable = true;
    size_t largest = 0;
    bool watched = false;
    {
      kvtest::AllocationWatch watch;
      readable = g_run_base->picture_readable(folder.file("photo.png"));
      largest = watch.largest();
      watched = watch.available();
    }
    EXPECT_FALSE(readable);
    if (watched) {
      EXPECT_LE(largest, kvtest::kBadPictureAllocationBound);
    }
  }
}

}  // namespace
}  // namespace kv
