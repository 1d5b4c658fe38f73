// kvtest::TempDir: a fresh folder under $TMPDIR (or /tmp), removed with its contents at the end of
// the scope, with small file helpers; make_temp_dir, one that stays. One per test; one thread.
#pragma once
#include <string>
#include <string_view>

namespace kvtest {

class TempDir {
 public:
  explicit TempDir(std::string_view prefix = "korvu-test");
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  bool ok() const { return !path_.empty(); }
  const std::string& path() const { return path_; }
  std::u16string wide() const;
  // A path below the folder.
  std::string file(std::string_view relative) const;
  std::string sub(std::string_view relative) const { return file(relative); }
  std::u16string wsub(std::string_view relative) const;
  // Writes a file below the folder, making its folders; its path.
  std::string write(std::string_view relative, std::string_view data) const;
  // The path of a file below the folder, made empty (with its folders) when it does not exist.
  std::string write_if_missing(std::string_view relative) const;
  std::string read(std::string_view relative) const;

 private:
  std::string path_;
};

// A fresh folder under $TMPDIR (or /tmp) that stays after the test (screenshots and files a person
// may want to look at, or a folder the process keeps using to its end); empty when none could be made.
std::string make_temp_dir(std::string_view prefix = "korvu-test");
// Removes a folder and everything below it (no shell); false when something stayed.
bool remove_tree(const std::string& path);

}  // namespace kvtest
