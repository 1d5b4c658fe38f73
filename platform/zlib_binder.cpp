#include "platform/zlib_binder.h"

#include "platform/paths.h"

namespace kv {

bool ZlibBinding::bind(const std::string& program_folder) {
  static const char* const kNames[] = {"compress", "uncompress", "gzopen", "gzwrite", "gzclose", "gzread"};
  void* entries[6];
  std::string local = join_path(program_folder, "bin/libz.so.1");
  bool ok = file_exists(local) && lib_.bind(local, kNames, entries, 6);
  if (!ok) ok = lib_.bind("libz.so.1", kNames, entries, 6);
  if (!ok) {
    api_ = ZlibApi{};
    return false;
  }
  api_.compress = reinterpret_cast<ZlibApi::compress_fn>(entries[0]);
  api_.uncompress = reinterpret_cast<ZlibApi::uncompress_fn>(entries[1]);
  api_.gzopen = reinterpret_cast<ZlibApi::gzopen_fn>(entries[2]);
  api_.gzwrite = reinterpret_cast<ZlibApi::gzwrite_fn>(entries[3]);
  api_.gzclose = reinterpret_cast<ZlibApi::gzclose_fn>(entries[4]);
  api_.gzread = reinterpret_cast<ZlibApi::gzread_fn>(entries[5]);
  return true;
}

void ZlibBinding::free() {
  lib_.free();
  api_ = ZlibApi{};
}

}  // namespace kv
