// Helpers of the shell tests: a temp folder of the test's own, files written into it, and PNG
// screenshots saved there.
#pragma once
#include <QImage>
#include <QString>
#include <QWidget>

#include <string>

namespace kv_test {

// A folder of the test kit for this test program (kept after the run for the screenshots).
const std::string& temp_dir();
// Writes a file below temp_dir(); returns its path.
std::string write_temp_file(const std::string& relative, const std::string& data);
// Saves a PNG screenshot of the widget (QWidget::grab) below temp_dir()/screens; returns the path.
std::string save_screenshot(QWidget* w, const std::string& name);
std::string save_image(const QImage& image, const std::string& name);

}  // namespace kv_test
