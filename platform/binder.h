// Run-time library binder: loads a shared library and resolves the entry names its user needs.
// A binding succeeds only when every name resolves; otherwise the library is freed again.
//
// One Library object per binding, owned by the object that uses the library. Not thread-safe:
// bind and free on one thread; the resolved entries may be called from any thread.
#pragma once
#include <string>
#include <string_view>

namespace kv {

// bin/lib<name>.so under the program folder ("kvpump" -> "<folder>/bin/libkvpump.so").
std::string library_path(std::string_view program_folder, std::string_view name);

class Library {
 public:
  Library() = default;
  ~Library();
  Library(const Library&) = delete;
  Library& operator=(const Library&) = delete;

  // Loads the file; false (and the reason in error()) when it cannot be loaded.
  bool load(const std::string& path);
  // Loads and resolves every name of `names` into `entries` (same order). On a missing name the
  // library is freed, every entry is cleared and false is returned.
  bool bind(const std::string& path, const char* const* names, void** entries, int count);
  void* symbol(const char* name) const;
  void free();

  bool loaded() const { return handle_ != nullptr; }
  const std::string& path() const { return path_; }
  const std::string& error() const { return error_; }

 private:
  void* handle_ = nullptr;
  std::string path_;
  std::string error_;
};

}  // namespace kv
