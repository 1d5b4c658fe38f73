// The contact view on a screen of device pixel ratio 2: the frame's caption, the personal panel,
// the name, the tabs and the round own photo are painted at the screen's resolution (edges one
// device pixel fine), not drawn at 1x and enlarged; the round photo's edge is smoothed there too.
// The program runs at a scale factor of 2.
#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QImage>
#include <QPalette>
#include <QRect>

#include <string>

#include "client/foundation/run_base.h"
#include "client/platform/tests/test_app.h"
#include "client/session/directory.h"
#include "client/session/ptl_protocol.h"
#include "client/shell/main_window.h"
#include "client/shell/shots/contact_directory.h"
#include "client/shell/tests/main_window_fixture.h"
#include "client/shell/tests/shell_test_support.h"
#include "client/skin/photoview.h"

namespace kv {
namespace {

// Set before the application object exists, for the whole program.
const bool g_scaled = [] {
  qputenv("QT_SCALE_FACTOR", "2");
  return true;
}();

// A child's rectangle in the device pixels of its window's picture.
QRect device_rect(QWidget* window, QWidget* child) {
  const QRect r(child->mapTo(window, QPoint(0, 0)), child->size());
  return QRect(r.topLeft() * 2, r.size() * 2);
}

TEST(ScaledContactView, FramePersonalPanelAndPhotoPaintAtDeviceResolution) {
  ASSERT_TRUE(g_scaled);
  kv_test::core_app();
  kv_test::MainWindowFixture fx;
  kv_test::TestMainWindow* w = fx.create();
  ASSERT_EQ(w->devicePixelRatioF(), 2.0);
  if (g_directory == nullptr) g_directory = new Tdirectory();
  kv_test::fill_directory(*g_directory, {{10, 0, 0, 1, u"Company"}}, {{1, u"Anna Berg", 0, 0, 0, {10}}});
  g_run_base->my_uid = 1;
  g_run_base->set_my_name(u"Anna Berg");
  g_run_base->set_my_status(0);
  w->lbl_nameinfo->Caption = QStringLiteral("Anna Berg");
  w->show_phase(kPhaseContacts, false);
  g_run_base->set_my_remark(u"In the office until five");
  w->show_status_line();
  w->load_own_photo();
  QCoreApplication::processEvents();
  ASSERT_TRUE(w->photo_view->isVisible());
  ASSERT_EQ(w->photo_view->frame_kind(), Tgui_photoview::kRoundFrame);

  const QImage shot = w->grab().toImage();
  kv_test::save_image(shot, "scaled-contact-view.png");
  ASSERT_EQ(shot.size(), w->size() * 2);
  const QRect photo = device_rect(w, w->photo_view);
  const struct {
    const char* what;
    QRect area;
    int at_least;
  } rows[] = {
      {"the caption's title", QRect(0, 0, 2 * w->width() - 120, 2 * 26), 20},
      {"the name", device_rect(w, w->lbl_nameinfo), 20},
      {"the personal panel's signature", device_rect(w, w->pbx_showinfo), 20},
      {"the contacts tab's caption", device_rect(w, w->pbx_base_1), 10},
      // The light ring reaches two pixels beyond the photo: its outer edge above and left of it.
      {"the ring above the photo", QRect(photo.left(), photo.top() - 8, photo.width(), 8), 10},
      {"the ring left of the photo", QRect(photo.left() - 8, photo.top(), 8, photo.height()), 10},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    EXPECT_GE(kv_test::mixed_blocks(shot, row.area), row.at_least);
  }
}

// The photo alone on a red host: a blue picture cut round. At the edge the picture blends into the
// host inside whole device pixels; hovered it becomes a rounded square whose corner shows the host.
TEST(ScaledContactView, RoundPhotoEdgeIsSmoothAtDeviceResolution) {
  ASSERT_TRUE(g_scaled);
  kv_test::core_app();
  QWidget host;
  QPalette palette = host.palette();
  palette.setColor(QPalette::Window, Qt::red);
  host.setPalette(palette);
  host.setAutoFillBackground(true);
  host.resize(100, 100);
  QImage blue(64, 64, QImage::Format_RGB32);
  blue.fill(Qt::blue);
  const std::string file = kv_test::save_image(blue, "scaled-blue-photo.png");
  auto* view = new Tgui_photoview(&host, false, 0);
  view->SetBounds(18, 18, 64, 64);
  view->set_frame_kind(Tgui_photoview::kRoundFrame);
  view->load_picture(QString::fromStdString(file), true);
  view->show();
  host.show();
  QCoreApplication::processEvents();
  ASSERT_EQ(view->devicePixelRatioF(), 2.0);

  // Pixels that are neither the host's red nor the picture's blue but a blend of both.
  const auto blended = [](const QImage& img, const QRect& area) {
    int n = 0;
    for (int y = area.top(); y <= area.bottom(); ++y)
      for (int x = area.left(); x <= area.right(); ++x) {
        const QColor c = img.pixelColor(x, y);
        if (c.red() > 24 && c.blue() > 24) ++n;
      }
    return n;
  };
  const QRect area(2 * 18, 2 * 18, 2 * 64, 2 * 64);
  struct Row {
    const char* what;
    bool hovered;
    QPoint host_shows, picture_shows;  // logical points
  };
  const Row rows[] = {
      {"round", false, QPoint(18 + 4, 18 + 4), QPoint(18 + 32, 18 + 2)},
      {"hovered: a rounded square", true, QPoint(18, 18), QPoint(18 + 12, 18 + 1)},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    view->set_hovered(row.hovered);
    view->update();
    QCoreApplication::processEvents();
    const QImage shot = host.grab().toImage();
    kv_test::save_image(shot, std::string("scaled-photo-") + (row.hovered ? "hovered" : "round") + ".png");
    ASSERT_EQ(shot.size(), QSize(200, 200));
    EXPECT_EQ(shot.pixelColor(row.host_shows * 2), QColor(Qt::red));
    EXPECT_EQ(shot.pixelColor(row.picture_shows * 2 + QPoint(1, 1)), QColor(Qt::blue));
    EXPECT_EQ(shot.pixelColor(2 * 50, 2 * 50), QColor(Qt::blue));
    EXPECT_GE(blended(shot, area), row.hovered ? 16 : 60);
    EXPECT_GE(kv_test::mixed_blocks(shot, area), row.hovered ? 16 : 60);
  }
}

}  // namespace
}  // namespace kv
