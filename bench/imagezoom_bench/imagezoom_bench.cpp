// imagezoom_bench: makes 200 photo-like JPEG files of 1280 x 960 in a temporary folder and scales
// each to a 64 x 64 PNG with the client's picture scaler (as the main window does for a photo that
// arrives), then decodes the same files alone with the same reader. Each pass runs three times,
// interleaved, after one warm-up pass of each; the figures are the medians, in the thread's
// processor time, so a busy machine does not inflate them. Every zoom pass
// writes new files into a folder of its own: replacing an existing file makes the file system
// write it out at once (ext4 does so for a file renamed over another), a cost of the disk, not of
// the scaler. thumbs_wrong counts the pictures of the last zoom pass that are not a 64 x 64 picture
// of the photo's covered middle (mean colour within 8 levels of that square's mean in each of red,
// green and blue): 0 when the scaler works (else the program ends with 1). With --small (the
// test's size) 4 photos, one pass of each, no warm-up. Last line:
//   imagezoom_bench photos=200 zoom_ms=A decode_ms=B thumbs_wrong=0
#include <QBuffer>
#include <QDir>
#include <QGuiApplication>
#include <QImage>
#include <QImageReader>
#include <QPainter>
#include <QTemporaryDir>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <random>
#include <string>
#include <vector>

#include "bench/common/bench_cpu_time.h"
#include "client/foundation/gui/picture_scaler.h"
#include "platform/codepage.h"
#include "platform/paths.h"

namespace {

using kv_bench::median;
using kv_bench::thread_cpu_ms;

constexpr int kWidth = 1280;
constexpr int kHeight = 960;

// The mean red, green and blue of a block of a picture.
struct Mean {
  double r = 0, g = 0, b = 0;
};
Mean mean_colour(const QImage& image, const QRect& block) {
  Mean m;
  for (int y = block.top(); y <= block.bottom(); ++y)
    for (int x = block.left(); x <= block.right(); ++x) {
      const QRgb c = image.pixel(x, y);
      m.r += qRed(c), m.g += qGreen(c), m.b += qBlue(c);
    }
  const double n = static_cast<double>(block.width()) * block.height();
  m.r /= n, m.g /= n, m.b /= n;
  return m;
}

// Smooth light, a few shapes and sensor noise, so the JPEG carries as much as a photo does.
QImage photo(std::mt19937& rng) {
  QImage image(kWidth, kHeight, QImage::Format_RGB32);
  const int r0 = static_cast<int>(rng() % 200), g0 = static_cast<int>(rng() % 200), b0 = static_cast<int>(rng() % 200);
  for (int y = 0; y < kHeight; ++y) {
    auto* line = reinterpret_cast<QRgb*>(image.scanLine(y));
    for (int x = 0; x < kWidth; ++x) {
      const int n = static_cast<int>(rng() % 17) - 8;
      line[x] = qRgb(std::clamp(r0 + x * 50 / kWidth + n, 0, 255), std::clamp(g0 + y * 50 / kHeight + n, 0, 255),
                     std::clamp(b0 + (x + y) * 30 / (kWidth + kHeight) + n, 0, 255));
    }
  }
  QPainter p(&image);
  p.setRenderHint(QPainter::Antialiasing);
  for (int i = 0; i < 12; ++i) {
    p.setBrush(QColor(static_cast<int>(rng() % 256), static_cast<int>(rng() % 256), static_cast<int>(rng() % 256)));
    p.setPen(Qt::NoPen);
    p.drawEllipse(static_cast<int>(rng() % kWidth), static_cast<int>(rng() % kHeight), 80 + static_cast<int>(rng() % 300),
                  80 + static_cast<int>(rng() % 300));
  }
  return image;
}

}  // namespace

int main(int argc, char** argv) {
  qputenv("QT_QPA_PLATFORM", "offscreen");
  QGuiApplication app(argc, argv);
  const bool small = argc > 1 && std::strcmp(argv[1], "--small") == 0;
  const int photos = small ? 4 : 200;
  const int rounds = small ? 1 : 3;
  QTemporaryDir dir;
  if (!dir.isValid()) {
    std::fprintf(stderr, "imagezoom_bench: no temporary folder\n");
    return 1;
  }
  std::mt19937 rng(11);
  std::vector<std::string> sources;
  for (int i = 0; i < photos; ++i) {
    const std::string path = dir.filePath(QStringLiteral("photo%1.jpg").arg(i)).toStdString();
    if (!photo(rng).save(QString::fromStdString(path), "JPEG", 85)) {
      std::fprintf(stderr, "imagezoom_bench: cannot write %s\n", path.c_str());
      return 1;
    }
    sources.push_back(path);
  }

  int pass = 0;
  auto zoom_pass = [&]() {
    const QString folder = QStringLiteral("small%1").arg(pass++);
    if (!QDir(dir.path()).mkdir(folder)) std::exit(1);
    std::vector<std::string> targets;
    for (int i = 0; i < photos; ++i)
      targets.push_back(dir.filePath(folder + QStringLiteral("/photo%1.png").arg(i)).toStdString());
    const double t0 = thread_cpu_ms();
    for (int i = 0; i < photos; ++i) {
      kv::Tfun_imagezoom zoom;
      const std::string& target = targets[i];
      if (!zoom.zoom_file(kv::utf8_to_utf16(sources[i]), kv::utf8_to_utf16(target), 64, 64)) {
        std::fprintf(stderr, "imagezoom_bench: %s was not scaled\n", sources[i].c_str());
        std::exit(1);
      }
    }
    return thread_cpu_ms() - t0;
  };
  auto decode_pass = [&]() {
    const double t0 = thread_cpu_ms();
    for (int i = 0; i < photos; ++i) {
      std::string data;
      if (!kv::read_file(sources[i], data)) std::exit(1);
      QByteArray bytes = QByteArray::fromRawData(data.data(), static_cast<qsizetype>(data.size()));
      QBuffer buffer(&bytes);
      buffer.open(QIODevice::ReadOnly);
      QImageReader reader(&buffer, "jpeg");
      QImage image;
      if (!reader.read(&image) || image.width() != kWidth) {
        std::fprintf(stderr, "imagezoom_bench: %s did not decode\n", sources[i].c_str());
        std::exit(1);
      }
    }
    return thread_cpu_ms() - t0;
  };

  if (!small) {
    zoom_pass();
    decode_pass();
  }
  std::vector<double> zoom_ms, decode_ms;
  for (int round = 0; round < rounds; ++round) {
    zoom_ms.push_back(zoom_pass());
    decode_ms.push_back(decode_pass());
  }

  // The last pass's pictures against their photos: a covering scale of 1280 x 960 to 64 x 64
  // keeps the middle 960 x 960 square.
  const QString last = QStringLiteral("small%1").arg(pass - 1);
  const QRect covered((kWidth - kHeight) / 2, 0, kHeight, kHeight);
  int thumbs_wrong = 0;
  for (int i = 0; i < photos; ++i) {
    const QImage thumb(dir.filePath(last + QStringLiteral("/photo%1.png").arg(i)));
    const QImage source(QString::fromStdString(sources[i]));
    bool right = thumb.width() == 64 && thumb.height() == 64 && source.width() == kWidth;
    if (right) {
      const Mean a = mean_colour(thumb, thumb.rect()), b = mean_colour(source, covered);
      right = std::abs(a.r - b.r) <= 8 && std::abs(a.g - b.g) <= 8 && std::abs(a.b - b.b) <= 8;
    }
    if (!right) {
      std::fprintf(stderr, "imagezoom_bench: the picture of %s is not its photo's middle at 64 x 64\n",
                   sources[i].c_str());
      ++thumbs_wrong;
    }
  }
  std::printf("imagezoom_bench photos=%d zoom_ms=%.0f decode_ms=%.0f thumbs_wrong=%d\n", photos, median(zoom_ms),
              median(decode_ms), thumbs_wrong);
  return thumbs_wrong == 0 ? 0 : 1;
}
