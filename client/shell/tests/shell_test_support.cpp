#include "client/shell/tests/shell_test_support.h"

#include <QPixmap>

#include <cstdio>
#include <cstdlib>

#include "platform/paths.h"

namespace kv_test {

const std::string& temp_dir() {
  static std::string dir = [] {
    char tmpl[] = "/tmp/kv_shell_test_XXXXXX";
    const char* made = mkdtemp(tmpl);
    return std::string(made != nullptr ? made : "/tmp");
  }();
  return dir;
}

std::string write_temp_file(const std::string& relative, const std::string& data) {
  std::string path = kv::join_path(temp_dir(), relative);
  kv::make_dirs(kv::dir_name(path));
  (void)kv::write_file_atomic(path, data);  // a failure is logged, and the caller finds no file
  return path;
}

std::string save_image(const QImage& image, const std::string& name) {
  std::string folder = kv::join_path(temp_dir(), "screens");
  kv::make_dirs(folder);
  std::string path = kv::join_path(folder, name + ".png");
  image.save(QString::fromStdString(path), "PNG");
  std::printf("screenshot: %s\n", path.c_str());
  return path;
}

std::string save_screenshot(QWidget* w, const std::string& name) {
  return save_image(w->grab().toImage(), name);
}

}  // namespace kv_test
