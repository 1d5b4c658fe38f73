// kvshots OUT_DIR [--check] [NAME...]: renders the client's shots offscreen into OUT_DIR/NAME.png
// and lists them in OUT_DIR/index.txt ("NAME  WIDTHxHEIGHT  what"). With --check it also runs each
// shot's own check and fails when one reports a fault. Names given render only those shots.
#include <QApplication>
#include <QDir>
#include <QFont>
#include <QFontDatabase>
#include <QTemporaryDir>

#include <cstdio>
#include <set>
#include <string>

#include "client/platform/messages.h"
#include "client/platform/shots.h"
#include "platform/paths.h"

int main(int argc, char** argv) {
  qputenv("QT_QPA_PLATFORM", "offscreen");
  QApplication app(argc, argv);
  // The fixed font of every picture, so measured text widths repeat from run to run; the
  // Chinese texts fall back to the CJK font of the package list.
  QFontDatabase::addApplicationFont(QStringLiteral("/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf"));
  QFont font(QStringLiteral("DejaVu Sans"));
  font.setPixelSize(12);
  QApplication::setFont(font);
  kv::watch_application_quit();

  if (argc < 2) {
    std::fprintf(stderr, "usage: kvshots OUT_DIR [--check] [NAME...]\n");
    return 2;
  }
  const QString out_dir = QString::fromLocal8Bit(argv[1]);
  bool check = false;
  std::set<std::string> only;
  for (int i = 2; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--check")
      check = true;
    else
      only.insert(arg);
  }
  if (!QDir().mkpath(out_dir)) {
    std::fprintf(stderr, "kvshots: cannot create %s\n", argv[1]);
    return 1;
  }
  for (const std::string& name : kv::shots::refused_names())
    std::fprintf(stderr, "kvshots: a second shot named %s was refused\n", name.c_str());

  std::string index;
  int faults = static_cast<int>(kv::shots::refused_names().size());
  int rendered = 0;
  for (const kv::shots::Shot& shot : kv::shots::all()) {
    if (!only.empty() && only.count(shot.name) == 0) continue;
    QTemporaryDir fixtures;
    kv::shots::Context ctx;
    ctx.fixture_dir = fixtures.path();
    ctx.program_folder = QString::fromStdString(kv::program_folder());
    const QImage image = shot.render(ctx);
    if (image.isNull()) {
      std::fprintf(stderr, "shot %s: nothing rendered\n", shot.name.c_str());
      ++faults;
      continue;
    }
    const QString file = QDir(out_dir).filePath(QString::fromStdString(shot.name) + ".png");
    if (!image.save(file, "PNG")) {
      std::fprintf(stderr, "shot %s: cannot write %s\n", shot.name.c_str(), file.toLocal8Bit().constData());
      ++faults;
      continue;
    }
    ++rendered;
    index += shot.name + "  " + std::to_string(image.width()) + "x" + std::to_string(image.height()) + "  " +
             shot.what + "\n";
    if (check && shot.check) {
      const std::string wrong = shot.check(image, ctx);
      if (!wrong.empty()) {
        std::fprintf(stderr, "shot %s:\n%s", shot.name.c_str(), wrong.c_str());
        ++faults;
      }
    }
  }
  FILE* f = std::fopen(QDir(out_dir).filePath("index.txt").toLocal8Bit().constData(), "wb");
  if (f == nullptr) {
    std::fprintf(stderr, "kvshots: cannot write index.txt\n");
    return 1;
  }
  std::fwrite(index.data(), 1, index.size(), f);
  std::fclose(f);
  std::printf("kvshots: %d shots in %s, %d faults\n", rendered, argv[1], faults);
  return faults == 0 ? 0 : 1;
}

// The font library keeps caches for the whole process that the leak checker would report.
extern "C" const char* __lsan_default_suppressions() { return "leak:libfontconfig.so\n"; }
