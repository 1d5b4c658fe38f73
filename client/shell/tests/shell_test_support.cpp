#include "client/shell/tests/shell_test_support.h"

#include <QPixmap>

#include <cstdio>
#include <cstdlib>

#include "platform/paths.h"
#include "testkit/temp_dir.h"

namespace kv_test {

const std::string& temp_dir() {
  // One folder for the test program, removed when it exits.
  static const kvtest::TempDir dir("kv_shell_test");
  return dir.path();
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
