/*
 * Copies the bound zlib entries into public pointers and streams whole files through them, one
 * kCopyBuffer block at a time. Both file operations first ask zlib() for a loaded binder and give
 * false without one, so load has to come first. The input is deleted only after both files were
 * closed without an error.
 */
#include "client/foundation/dll_zlib.h"

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <vector>

#include "client/foundation/fun_commoncc.h"
#include "platform/log.h"
#include "platform/paths.h"

namespace kv {

Tdll_zlib* g_dll_zlib = nullptr;
Tfun_zlib* g_fun_zlib = nullptr;

bool Tdll_zlib::load(std::u16string_view path) {
  if (binding_.bound()) return false;
  std::string p = to_system_path(path);
  while (p.size() > 1 && p.back() == '/') p.pop_back();
  // A library file names its program folder: the folder above bin/ (or the file's own folder).
  std::string name = base_name(p);
  std::string folder = p;
  // The test looks anywhere in the last path part, so "libz.so.1" counts as a library file too.
  if (name.find(".dll") != std::string::npos || name.find(".so") != std::string::npos) {
    folder = program_folder_of(p);
  }
  if (!binding_.bind(folder)) {
    log_error("zlib binding failed: %s", binding_.path().c_str());
    compress = nullptr;
    uncompress = nullptr;
    gzopen = nullptr;
    gzwrite = nullptr;
    gzclose = nullptr;
    gzread = nullptr;
    return false;
  }
  const ZlibApi& api = binding_.api();
  compress = api.compress;
  uncompress = api.uncompress;
  gzopen = api.gzopen;
  gzwrite = api.gzwrite;
  gzclose = api.gzclose;
  gzread = api.gzread;
  return true;
}

void Tdll_zlib::unload() {
  binding_.free();
  compress = nullptr;
  uncompress = nullptr;
  gzopen = nullptr;
  gzwrite = nullptr;
  gzclose = nullptr;
  gzread = nullptr;
}

std::string Tdll_zlib::load_error_text() const {
  std::string name = base_name(binding_.path());
  if (name.empty()) name = "libz.so.1";
  return name + " Load Error!";
}

Tdll_zlib* Tfun_zlib::zlib() const {
  // A binder given to the constructor wins even when it is not loaded. The global one is looked up
  // at each call, so it may be set after this object was made.
  Tdll_zlib* z = binder_ ? binder_ : g_dll_zlib;
  return (z && z->loaded()) ? z : nullptr;
}

bool Tfun_zlib::compress_file(std::u16string_view source, std::u16string_view target, bool delete_source) {
  Tdll_zlib* z = zlib();
  if (!z) return false;
  std::vector<char> buf(kCopyBuffer, 0);
  std::string src_path = to_system_path(source);
  std::FILE* src = std::fopen(src_path.c_str(), "rb");
  if (!src) return false;
  void* gz = z->gzopen(to_system_path(target).c_str(), "wb");
  if (!gz) {
    std::fclose(src);
    return false;
  }
  bool failed = false;
  for (;;) {
    size_t n = std::fread(buf.data(), 1, buf.size(), src);
    // fread gives 0 both at the end and on an error; without ferror a read error would pass as a
    // complete file.
    if (n == 0 && std::ferror(src)) {
      std::fclose(src);
      z->gzclose(gz);
      return false;
    }
    if (n == 0) break;
    int written = z->gzwrite(gz, buf.data(), static_cast<unsigned>(n));
    if (written != static_cast<int>(n)) failed = true;
  }
  if (std::fclose(src) != 0) failed = true;
  // gzclose writes out the last compressed data, so its result also decides whether the target is
  // whole.
  if (z->gzclose(gz) != 0) failed = true;
  if (failed) return false;
  if (delete_source && ::unlink(src_path.c_str()) != 0) {
    log_syscall_error("unlink", errno, src_path);
    return false;
  }
  return true;
}

bool Tfun_zlib::decompress_file(std::u16string_view gzip_path, std::u16string_view target, bool delete_gzip,
                                uint64_t max_bytes, bool* too_big) {
  if (too_big) *too_big = false;
  Tdll_zlib* z = zlib();
  if (!z) return false;
  std::vector<char> buf(kCopyBuffer, 0);
  std::string gz_path = to_system_path(gzip_path);
  void* gz = z->gzopen(gz_path.c_str(), "rb");
  if (!gz) return false;
  std::string dst_path = to_system_path(target);
  std::FILE* dst = std::fopen(dst_path.c_str(), "wb");
  if (!dst) {
    z->gzclose(gz);
    return false;
  }
  bool failed = false;
  uint64_t written = 0;
  for (;;) {
    int n = z->gzread(gz, buf.data(), static_cast<unsigned>(buf.size()));
    // written never exceeds max_bytes, so the subtraction cannot wrap. With max_bytes 20000, a
    // first block of 16512 passes and leaves 3488; a next block of 4000 is refused before any of
    // it is written.
    if (n < 0 || (n > 0 && static_cast<uint64_t>(n) > max_bytes - written)) {
      if (n > 0) {
        log_error("%s inflates to more than %llu bytes; not unpacked", gz_path.c_str(),
                  static_cast<unsigned long long>(max_bytes));
        if (too_big) *too_big = true;
      }
      std::fclose(dst);
      z->gzclose(gz);
      return false;
    }
    if (n == 0) break;
    written += static_cast<uint64_t>(n);
    if (std::fwrite(buf.data(), 1, static_cast<size_t>(n), dst) != static_cast<size_t>(n)) failed = true;
  }
  if (std::fclose(dst) != 0) failed = true;
  if (z->gzclose(gz) != 0) failed = true;
  if (failed) return false;
  if (delete_gzip && ::unlink(gz_path.c_str()) != 0) {
    log_syscall_error("unlink", errno, gz_path);
    return false;
  }
  return true;
}

}  // namespace kv
