#include <QApplication>
#include <QFont>
#include <QFontDatabase>
#include <QImage>
#include <QRect>

#include <chrono>
#include <thread>

#include "client/platform/messages.h"
#include "client/platform/tests/test_app.h"

namespace kv_test {

// The widgets tests run offscreen with DejaVu Sans (Debian's fonts-dejavu-core) at a fixed pixel
// size as the application font, so measured text widths repeat from run to run.
QCoreApplication* core_app() {
  if (QCoreApplication::instance() == nullptr) {
    qputenv("QT_QPA_PLATFORM", "offscreen");
    static int argc = 1;
    static char arg0[] = "kv_platform_ui_test";
    static char* argv[] = {arg0, nullptr};
    new QApplication(argc, argv);
    QFontDatabase::addApplicationFont(QStringLiteral("/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf"));
    QFont font(QStringLiteral("DejaVu Sans"));
    font.setPixelSize(12);
    QApplication::setFont(font);
    kv::watch_application_quit();
  }
  return QCoreApplication::instance();
}

bool pump_until(const std::function<bool()>& done, int max_rounds) {
  for (int i = 0; i < max_rounds; ++i) {
    if (done()) return true;
    QCoreApplication::processEvents(QEventLoop::AllEvents);
    if (!done()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return done();
}

int mixed_blocks(const QImage& picture, const QRect& area) {
  const QRect r = (area.isEmpty() ? picture.rect() : area).intersected(picture.rect());
  int mixed = 0;
  for (int y = r.top() & ~1; y + 1 <= r.bottom(); y += 2) {
    for (int x = r.left() & ~1; x + 1 <= r.right(); x += 2) {
      const QRgb a = picture.pixel(x, y);
      if (picture.pixel(x + 1, y) != a || picture.pixel(x, y + 1) != a || picture.pixel(x + 1, y + 1) != a) ++mixed;
    }
  }
  return mixed;
}

}  // namespace kv_test

// The font library keeps caches for the whole process that the leak checker would report.
extern "C" const char* __lsan_default_suppressions() { return "leak:libfontconfig.so\n"; }
