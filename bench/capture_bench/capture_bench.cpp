// capture_bench: the capture window over a screen picture of 1920 x 1080 and of 3840 x 2160, a
// selection of a third of the screen each way, the rectangle tool: one rubber-band step of a shape
// drag (the selection's copy back and the shape) against one full repaint of the window's picture.
// Runs offscreen. Last line:
//   capture_bench band_1080_ms=A full_1080_ms=B band_2160_ms=C full_2160_ms=D selection_wrong=E
//   band_undrawn=F shapes_kept=G
// Each figure is the median of 60 steps or repaints (5 with --small, the test's size).
// selection_wrong counts the sizes whose selection is not the dragged rectangle, band_undrawn those
// whose last band step left no shape colour at the dragged corner, shapes_kept the shapes kept
// after the release outside the selection: each 0 when the window works. No window: no line, 1.
#include <QApplication>
#include <QPainter>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <memory>
#include <vector>

#include "client/conversation/capture/capture_form.h"
#include "client/conversation/capture/snapshot_source.h"

namespace {

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

double ms_since(std::chrono::steady_clock::time_point t0) {
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
}

QImage desktop(int w, int h) {
  QImage image(w, h, QImage::Format_RGB32);
  QPainter p(&image);
  p.fillRect(image.rect(), QColor(58, 110, 165));
  for (int i = 0; i < 40; ++i)
    p.fillRect(QRect((i * 97) % w, (i * 53) % h, w / 5, h / 7), QColor(240 - i * 3, 240, 250));
  return image;
}

struct Result {
  bool made = false;
  double band = 0, full = 0;
  int selection_wrong = 0, band_undrawn = 0;
  size_t shapes_kept = 0;
};

Result measure(int w, int h, int steps) {
  kv::TFixedSnapshotSource source(desktop(w, h));
  kv::set_snapshot_source_for_test(&source);
  std::unique_ptr<kv::Tfrm_captureform> f(kv::Tfrm_captureform::start(0, 0));
  kv::set_snapshot_source_for_test(nullptr);
  Result r;
  if (f == nullptr) return r;
  const QPoint a(w / 3, h / 3), b(2 * w / 3, 2 * h / 3);
  auto drag = [&](QPoint from, QPoint to) {
    f->pbx_mouse_move(0, from.x(), from.y());
    f->pbx_mouse_down(kv::mbLeft, 0, from.x(), from.y());
    f->pbx_mouse_move(0, to.x(), to.y());
    f->pbx_mouse_up(kv::mbLeft, 0, to.x(), to.y());
  };
  drag(a, b);
  r.made = true;
  r.selection_wrong = f->selection == kv::TCaptureRect{a.x(), a.y(), b.x(), b.y()} ? 0 : 1;
  f->run_command(kv::Tgui_capture_toolbar::kTagRect);
  const QPoint start(a.x() + 20, a.y() + 20);
  f->pbx_mouse_move(0, start.x(), start.y());
  f->pbx_mouse_down(kv::mbLeft, 0, start.x(), start.y());
  std::vector<double> band, full;
  QPoint corner;
  for (int i = 0; i < steps; ++i) {
    const int x = start.x() + 10 + (i * 7) % (b.x() - start.x() - 20),
              y = start.y() + 10 + (i * 5) % (b.y() - start.y() - 20);
    auto t0 = std::chrono::steady_clock::now();
    f->rubber_band(x, y);
    band.push_back(ms_since(t0));
    corner = QPoint(x, y);
  }
  // The rectangle's pen is the window's red and covers the corner the band step was dragged to.
  const QImage* picture = f->pbx_caputrebg->Canvas()->image();
  const QRgb at = picture != nullptr && picture->rect().contains(corner) ? picture->pixel(corner) : 0;
  r.band_undrawn = qRed(at) > 200 && qGreen(at) < 60 && qBlue(at) < 60 ? 0 : 1;
  f->pbx_mouse_up(kv::mbLeft, 0, b.x() + 50, b.y() + 50);  // released outside: no shape kept
  r.shapes_kept = f->shapes.size();
  for (int i = 0; i < steps; ++i) {
    auto t0 = std::chrono::steady_clock::now();
    f->pbx_caputrebg->paint_now();
    full.push_back(ms_since(t0));
  }
  r.band = median(band);
  r.full = median(full);
  f->Close();
  f.release();
  QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
  return r;
}

}  // namespace

int main(int argc, char** argv) {
  qputenv("QT_QPA_PLATFORM", "offscreen");
  QApplication app(argc, argv);
  const bool small = argc > 1 && std::strcmp(argv[1], "--small") == 0;
  const int steps = small ? 5 : 60;
  const Result hd = measure(1920, 1080, steps);
  const Result uhd = measure(3840, 2160, steps);
  if (!hd.made || !uhd.made) {
    std::fprintf(stderr, "capture_bench: the capture window was not made\n");
    return 1;
  }
  const int selection_wrong = hd.selection_wrong + uhd.selection_wrong;
  const int band_undrawn = hd.band_undrawn + uhd.band_undrawn;
  const size_t shapes_kept = hd.shapes_kept + uhd.shapes_kept;
  std::printf("selection a third of the screen each way; rectangle tool; medians of %d\n", steps);
  std::printf(
      "capture_bench band_1080_ms=%.2f full_1080_ms=%.2f band_2160_ms=%.2f full_2160_ms=%.2f selection_wrong=%d "
      "band_undrawn=%d shapes_kept=%zu\n",
      hd.band, hd.full, uhd.band, uhd.full, selection_wrong, band_undrawn, shapes_kept);
  return selection_wrong == 0 && band_undrawn == 0 && shapes_kept == 0 ? 0 : 1;
}
