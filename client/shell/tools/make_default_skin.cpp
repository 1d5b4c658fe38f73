// Writes the client's default skin into the folder given on the command line (and the second skin
// into "green" beside it), the program's tray icons into the second folder and the default avatar pictures and masks into the third, when
// they are given.
#include <QGuiApplication>

#include <cstdio>
#include <string>

#include "client/shell/default_skin.h"

int main(int argc, char** argv) {
  if (argc < 2 || argc > 4) {
    std::fprintf(stderr, "usage: make_default_skin <skin folder> [<icon folder> [<misc/default folder>]]\n");
    return 2;
  }
  qputenv("QT_QPA_PLATFORM", "offscreen");
  QGuiApplication app(argc, argv);
  if (!kv::write_default_skin(argv[1])) {
    std::fprintf(stderr, "make_default_skin: could not write %s\n", argv[1]);
    return 1;
  }
  const std::string second = std::string(argv[1]) + "/../green";
  if (!kv::write_skin(second, kv::second_skin_palette())) {
    std::fprintf(stderr, "make_default_skin: could not write %s\n", second.c_str());
    return 1;
  }
  if (argc == 4 && !kv::write_default_pictures(argv[3])) {
    std::fprintf(stderr, "make_default_skin: could not write %s\n", argv[3]);
    return 1;
  }
  if (argc >= 3 && !kv::write_program_icons(argv[2])) {
    std::fprintf(stderr, "make_default_skin: could not write %s\n", argv[2]);
    return 1;
  }
  return 0;
}
