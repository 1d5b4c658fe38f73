// Helpers of the platform and framework tests: a private temporary folder and small file helpers.
#pragma once
#include <cstdlib>
#include <string>
#include <string_view>

#include <gtest/gtest.h>

#include "platform/paths.h"

namespace kv::test {

// A fresh folder under $TMPDIR (or /tmp), removed with its contents at the end of the scope.
class TempDir {
 public:
  TempDir() {
    const char* base = std::getenv("TMPDIR");
    std::string tmpl = std::string(base && *base ? base : "/tmp") + "/korvu-test-XXXXXX";
    char* p = ::mkdtemp(tmpl.data());
    if (p) path_ = p;
    EXPECT_FALSE(path_.empty()) << "mkdtemp failed";
  }
  ~TempDir() {
    if (!path_.empty()) std::system(("rm -rf '" + path_ + "'").c_str());
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::string& path() const { return path_; }
  std::string file(std::string_view relative) const { return join_path(path_, relative); }
  // Writes a file below the folder, making its folders.
  std::string write(std::string_view relative, std::string_view data) const {
    std::string f = file(relative);
    make_dirs(dir_name(f));
    EXPECT_TRUE(write_file_atomic(f, data)) << f;
    return f;
  }
  // The path of a file below the folder, made empty (with its folders) when it does not exist.
  std::string write_if_missing(std::string_view relative) const {
    std::string f = file(relative);
    if (!file_exists(f)) write(relative, "");
    return f;
  }
  std::string read(std::string_view relative) const {
    std::string out;
    read_file(file(relative), out);
    return out;
  }

 private:
  std::string path_;
};

}  // namespace kv::test
