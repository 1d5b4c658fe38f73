// zlib bound by name at run time: bin/libz.so.1 of the program folder when present, else the
// system's libz.so.1, with the six entries compress, uncompress, gzopen, gzwrite, gzclose, gzread.
//
// One ZlibBinding per owner (the kernel, the login server, the client). Bind and free on one
// thread; the entries are thread-safe as zlib's are.
#pragma once
#include <string>

#include "platform/binder.h"

namespace kv {

struct ZlibApi {
  using compress_fn = int (*)(unsigned char* dest, unsigned long* dest_len, const unsigned char* src,
                              unsigned long src_len);
  using uncompress_fn = int (*)(unsigned char* dest, unsigned long* dest_len, const unsigned char* src,
                                unsigned long src_len);
  using gzopen_fn = void* (*)(const char* path, const char* mode);
  using gzwrite_fn = int (*)(void* file, const void* buf, unsigned len);
  using gzclose_fn = int (*)(void* file);
  using gzread_fn = int (*)(void* file, void* buf, unsigned len);

  compress_fn compress = nullptr;
  uncompress_fn uncompress = nullptr;
  gzopen_fn gzopen = nullptr;
  gzwrite_fn gzwrite = nullptr;
  gzclose_fn gzclose = nullptr;
  gzread_fn gzread = nullptr;
};

class ZlibBinding {
 public:
  // Binds zlib for a program folder; false when neither file loads or an entry is missing.
  bool bind(const std::string& program_folder);
  void free();
  bool bound() const { return lib_.loaded(); }
  const ZlibApi& api() const { return api_; }
  // The file that was loaded (or tried last), for messages.
  const std::string& path() const { return lib_.path(); }

 private:
  Library lib_;
  ZlibApi api_;
};

}  // namespace kv
