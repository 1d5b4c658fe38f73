// Tdll_zlib: the client's zlib binder - the six entries compress, uncompress, gzopen, gzwrite,
// gzclose and gzread, bound by name at run time through the platform's zlib binding (the
// program folder's bin/libz.so.1 when present, else the system's libz.so.1).
// Tfun_zlib: turns a file into a gzip file and back through the bound gzip entries.
//
// Owner: the main window creates one Tdll_zlib (g_dll_zlib) and, when it loads, one Tfun_zlib
// (g_fun_zlib) at start-up and deletes both when it closes. Threads: the binder is written once
// before any worker runs and only read afterwards; the entries and the file operations may run on
// any thread (each file operation keeps its state on the stack).
#pragma once
#include <cstdint>
#include <string>
#include <string_view>

#include "platform/zlib_binder.h"

namespace kv {

class Tdll_zlib {
 public:
  Tdll_zlib() = default;
  virtual ~Tdll_zlib() { unload(); }
  Tdll_zlib(const Tdll_zlib&) = delete;
  Tdll_zlib& operator=(const Tdll_zlib&) = delete;

  // path: the program folder, or a library file in its bin folder (the start-up passes the
  // program folder + "/bin/zlib1.dll"). False when a library is already loaded (nothing changes),
  // when no library loads, or when any of the six entries is missing (the library is not kept).
  bool load(std::u16string_view path);
  void unload();
  bool loaded() const { return binding_.bound(); }
  // The library file loaded (or tried last).
  const std::string& library_path() const { return binding_.path(); }
  // The fixed text the start-up shows when load fails: the library file's name + " Load Error!".
  std::string load_error_text() const;

  ZlibApi::compress_fn compress = nullptr;
  ZlibApi::uncompress_fn uncompress = nullptr;
  ZlibApi::gzopen_fn gzopen = nullptr;
  ZlibApi::gzwrite_fn gzwrite = nullptr;
  ZlibApi::gzclose_fn gzclose = nullptr;
  ZlibApi::gzread_fn gzread = nullptr;

 private:
  ZlibBinding binding_;
};

class Tfun_zlib {
 public:
  // Uses the given binder, or g_dll_zlib when none is given.
  explicit Tfun_zlib(Tdll_zlib* binder = nullptr) : binder_(binder) {}
  virtual ~Tfun_zlib() = default;

  // The source file becomes the gzip file target; the source is deleted afterwards when asked.
  // True when every step succeeded; a partial target is left where it is.
  bool compress_file(std::u16string_view source, std::u16string_view target, bool delete_source);
  // The gzip file becomes the plain file target (created or truncated); the gzip file is
  // deleted afterwards when asked. True when every step succeeded.
  // A file that inflates to more than max_bytes is not finished: the result is false, *too_big
  // (when given) is set and the target holds what was written so far (the caller removes it).
  bool decompress_file(std::u16string_view gzip_path, std::u16string_view target, bool delete_gzip,
                       uint64_t max_bytes = UINT64_MAX, bool* too_big = nullptr);

  static constexpr size_t kCopyBuffer = 16512;

 private:
  Tdll_zlib* zlib() const;
  Tdll_zlib* binder_;
};

extern Tdll_zlib* g_dll_zlib;
extern Tfun_zlib* g_fun_zlib;

}  // namespace kv
