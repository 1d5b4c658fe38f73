/*
 * Makes, fills and removes scratch folders for tests. The constructor keeps the path mkdtemp made,
 * the file helpers resolve relative names against it, and the destructor removes the tree unless
 * that path is empty. A failed creation or write is recorded as a gtest expectation, so the caller
 * carries on.
 */
#include "testkit/temp_dir.h"

#include <ftw.h>
#include <stdio.h>
#include <stdlib.h>

#include <gtest/gtest.h>

#include "platform/codepage.h"
#include "platform/paths.h"

namespace kvtest {

std::string make_temp_dir(std::string_view prefix) {
  const char* base = std::getenv("TMPDIR");
  // mkdtemp overwrites the trailing XXXXXX in place, so the template has to be a writable string.
  std::string tmpl = std::string(base && *base ? base : "/tmp") + "/" + std::string(prefix) + "-XXXXXX";
  char* made = ::mkdtemp(tmpl.data());
  EXPECT_NE(made, nullptr) << "mkdtemp failed for " << tmpl;
  return made ? std::string(made) : std::string();
}

TempDir::TempDir(std::string_view prefix) : path_(make_temp_dir(prefix)) {}

TempDir::~TempDir() {
  if (!path_.empty()) remove_tree(path_);
}

std::u16string TempDir::wide() const { return kv::utf8_to_utf16(path_); }
std::string TempDir::file(std::string_view relative) const { return kv::join_path(path_, relative); }
std::u16string TempDir::wsub(std::string_view relative) const { return kv::utf8_to_utf16(file(relative)); }

std::string TempDir::write(std::string_view relative, std::string_view data) const {
  std::string f = file(relative);
  kv::make_dirs(kv::dir_name(f));
  EXPECT_TRUE(kv::write_file_atomic(f, data)) << f;
  return f;
}

std::string TempDir::write_if_missing(std::string_view relative) const {
  std::string f = file(relative);
  if (!kv::file_exists(f)) write(relative, "");
  return f;
}

std::string TempDir::read(std::string_view relative) const {
  std::string out;
  kv::read_file(file(relative), out);
  return out;
}

// Walking depth first empties a folder before its own removal, and FTW_PHYS removes a symbolic
// link without entering its target. A path that never existed also gives true.
bool remove_tree(const std::string& path) {
  // What cannot be removed is left; the check below reports it.
  auto remove_one = [](const char* p, const struct stat*, int, struct FTW*) { return ::remove(p), 0; };
  ::nftw(path.c_str(), remove_one, 16, FTW_DEPTH | FTW_PHYS);
  return !kv::file_exists(path) && !kv::dir_exists(path);
}

}  // namespace kvtest
