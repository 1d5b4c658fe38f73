// The tray icon object and the avatar bitmaps: the record's tip fits its 127 characters, an icon
// is changed only once it was added, and a picture's grey copy takes the weighted grey.
#include <gtest/gtest.h>

#include <QImage>

#include "client/platform/tests/test_app.h"
#include "client/shell/system_ui.h"
#include "client/shell/tests/shell_test_support.h"
#include "client/shell/trayicon.h"
#include "client/skin/avatar.h"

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

}  // namespace
}  // namespace kv
