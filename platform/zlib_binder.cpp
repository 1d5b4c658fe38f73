/*
 * Resolves zlib's functions into a table of pointers, trying two locations in turn, and empties
 * the table on failure or unload.
 */
#include "platform/zlib_binder.h"

#include "platform/paths.h"

namespace kv {

bool ZlibBinding::bind(const std::string& program_folder) {
  static const char* const kNames[] = {"compress", "uncompress", "gzopen", "gzwrite", "gzclose", "gzread"};
  auto bind_from = [&](const std::string& path) {
    return bind_entries(lib_, path, kNames, api_.compress, api_.uncompress, api_.gzopen, api_.gzwrite, api_.gzclose,
                        api_.gzread);
  };
  std::string local = join_path(program_folder, "bin/libz.so.1");
  bool ok = file_exists(local) && bind_from(local);
  if (!ok) ok = bind_from("libz.so.1");
  if (!ok) {
    // A failed attempt may have filled some entries; clearing them leaves callers nothing but null
    // pointers.
    api_ = ZlibApi{};
    return false;
  }
  return true;
}

void ZlibBinding::free() {
  lib_.free();
  api_ = ZlibApi{};
}

}  // namespace kv
