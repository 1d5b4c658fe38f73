// Run-time library binder: loads a shared library and resolves the entry names its user needs.
// A binding succeeds only when every name resolves; otherwise the library is freed again.
//
// One Library object per binding, owned by the object that uses the library. Not thread-safe:
// bind and free on one thread; the resolved entries may be called from any thread.
#pragma once
#include <cstddef>
#include <string>
#include <string_view>
#include <tuple>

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
  [[nodiscard]] bool load(const std::string& path);
  // Loads and resolves every name of `names` into `entries` (same order). On a missing name the
  // library is freed, every entry is cleared and false is returned.
  [[nodiscard]] bool bind(const std::string& path, const char* const* names, void** entries, int count);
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

// Binds an entry record in one step: `slots` are the record's entry pointers in the order of
// `names`. All or nothing, as Library::bind.
template <class... Fn>
[[nodiscard]] bool bind_entries(Library& library, const std::string& path, const char* const* names, Fn*&... entry) {
  void* entries[sizeof...(Fn)] = {};
  if (!library.bind(path, names, entries, static_cast<int>(sizeof...(Fn)))) return false;
  size_t i = 0;
  ((entry = reinterpret_cast<Fn*>(entries[i++])), ...);
  return true;
}

// A record of a library and its entries (Api::library, and Api::entries() returning std::tie of
// the entry pointers in binding order): bound from `names`, and freed with every entry cleared.
template <class Api, size_t N>
[[nodiscard]] bool bind_api(Api& api, const std::string& path, const char* const (&names)[N]) {
  static_assert(std::tuple_size_v<decltype(api.entries())> == N, "one name per entry");
  return std::apply([&](auto&... slot) { return bind_entries(api.library, path, names, slot...); }, api.entries());
}
template <class Api>
void free_api(Api& api) {
  std::apply([](auto&... slot) { ((slot = nullptr), ...); }, api.entries());
  api.library.free();
}

}  // namespace kv
