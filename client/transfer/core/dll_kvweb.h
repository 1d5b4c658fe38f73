// Tdll_kvweb: the client's binding of the HTTP library bin/libkvweb.so and its nine entries
// (CreateHttpDownload, DeleteHttpDownload, CreateHttpUpload, DeleteHttpUpload and the others),
// through which the upload and download queues make their objects.
//
// Ownership: the main window creates one at start-up (g_dll_kvweb) and deletes it when it is
// destroyed; the library is freed with it. Threads: loaded on the user interface thread before
// any queue runs; the entries may then be called from any thread.
#pragma once
#include <string>

#include "server/web/kvweb_binder.h"

namespace kv {

class Tdll_kvweb : public tag_kvweb_api {
 public:
  Tdll_kvweb() = default;
  ~Tdll_kvweb() { unload(); }
  Tdll_kvweb(const Tdll_kvweb&) = delete;
  Tdll_kvweb& operator=(const Tdll_kvweb&) = delete;

  // Loads the library file and binds all nine entries; false (nothing kept, every entry null)
  // when the file does not load or an entry is missing.
  bool load(const std::string& path) { return bind_kvweb_file(*this, path); }
  void unload() { free_kvweb(*this); }
  bool loaded() const { return bound(); }
  const std::string& library_path() const { return library.path(); }
};

// The running client's binding (null while none exists).
extern Tdll_kvweb* g_dll_kvweb;

}  // namespace kv
