// velpaint_bench: the drawing board's flood fill against a plain read of the same picture. A
// 1000 x 1000 board is filled from its middle with the fill tool (the whole board, one colour, is
// one area), alternating two colours; in the same run every pixel of the board is read once and
// summed. Each is the median of 9 runs, in processor time of the thread (steady on a busy
// machine). unfilled counts the fills after which the board is not wholly the colour pressed (0;
// else the program ends with 1). With --small (the test's size) a 200 x 200 board and 3 runs.
// Runs offscreen. Last line:
//   velpaint_bench size=1000x1000 fill_ms=A scan_ms=B unfilled=0
#include <QApplication>
#include <QImage>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <vector>

#include "bench/common/bench_cpu_time.h"
#include "client/platform/controls.h"
#include "client/skin/drawing_board.h"

namespace {

using kv_bench::median;
using kv_bench::thread_cpu_ms;

}  // namespace

int main(int argc, char** argv) {
  qputenv("QT_QPA_PLATFORM", "offscreen");
  QApplication app(argc, argv);
  const bool small = argc > 1 && std::strcmp(argv[1], "--small") == 0;
  const int board_size = small ? 200 : 1000;
  const int runs = small ? 3 : 9;
  kv::TPanel host(nullptr);
  host.setFixedSize(board_size, board_size);
  host.show();
  kv::Tgui_velpaint board(&host, 0);
  board.set_style(kv::Tgui_velpaint::kFill, 1, kv::clRed, kv::clWhite);
  const QImage& picture = board.board()->Picture.image();
  if (picture.width() != board_size || picture.height() != board_size) {
    std::fprintf(stderr, "velpaint_bench: the board is %dx%d, not %dx%d\n", picture.width(), picture.height(),
                 board_size, board_size);
    return 1;
  }

  std::vector<double> fills, scans;
  int unfilled = 0;
  for (int run = 0; run < runs; ++run) {
    // Left button: the drawing colour; right button: the background colour. Each press refills
    // the whole board, which is one area of one colour.
    const kv::TMouseButton button = run % 2 == 0 ? kv::mbLeft : kv::mbRight;
    double t0 = thread_cpu_ms();
    board.board_mouse_down(nullptr, button, 0, board_size / 2, board_size / 2);
    fills.push_back(thread_cpu_ms() - t0);

    t0 = thread_cpu_ms();
    uint64_t sum = 0;
    for (int y = 0; y < picture.height(); ++y) {
      const auto* line = reinterpret_cast<const QRgb*>(picture.constScanLine(y));
      for (int x = 0; x < picture.width(); ++x) sum += line[x] & 0xFFFFFF;
    }
    scans.push_back(thread_cpu_ms() - t0);
    const uint64_t expect =
        static_cast<uint64_t>(board_size) * board_size * (button == kv::mbLeft ? 0xFF0000u : 0xFFFFFFu);
    if (sum != expect) {
      std::fprintf(stderr, "velpaint_bench: run %d did not fill the whole board\n", run);
      ++unfilled;
    }
  }
  std::printf("velpaint_bench size=%dx%d fill_ms=%.2f scan_ms=%.3f unfilled=%d\n", board_size, board_size,
              median(fills), median(scans), unfilled);
  return unfilled == 0 ? 0 : 1;
}
