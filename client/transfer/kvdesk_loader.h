// CkvKvdeskLoader: the binding of the remote-desktop library bin/libkvremote.so. load() loads the
// library by path and looks up its two exports; it is true only when both were found. A failed
// look-up leaves the library loaded until unload() or the destructor frees it. After unload() the
// entry fields keep their old values: callers test the load result or loaded(), not the entries.
//
// reload_kvremote() is the main window's step of every sign-in set-up: it stops and deletes the
// client object it still holds, deletes the old loader, makes a new one and loads the program
// folder's library, and on failure shows the failure text once through the given function.
//
// Ownership: the main window owns the one loader (g_kvdesk_loader) and the client object; it
// deletes the loader when it closes. User interface thread only.
#pragma once
#include <functional>
#include <memory>
#include <string>

#include "client/transfer/kvremote.h"
#include "platform/binder.h"

namespace kv {

class CkvKvdeskLoader {
 public:
  CkvKvdeskLoader() = default;
  ~CkvKvdeskLoader() { unload(); }
  CkvKvdeskLoader(const CkvKvdeskLoader&) = delete;
  CkvKvdeskLoader& operator=(const CkvKvdeskLoader&) = delete;

  bool load(const std::string& path);
  void unload();
  bool loaded() const { return module_.loaded(); }
  const std::string& path() const { return module_.path(); }

  PfnCreateKvdeskClient create_client = nullptr;
  PfnDeleteKvdeskClient delete_client = nullptr;

 private:
  Library module_;
};

// The failure text of a library that could not be bound: "Load <file> Error!".
std::u16string kvremote_failure_text(const std::string& path);

// The main window's sign-in step (see above). `client` is the remote-desktop client object the
// main window holds (stopped, deleted through the old loader and cleared); `show` gets the failure
// text. The new loader stays in `loader` whatever it found.
void reload_kvremote(std::unique_ptr<CkvKvdeskLoader>& loader, IKvdeskClient*& client, const std::string& program_folder,
                     const std::function<void(const std::u16string&)>& show);

// The running client's loader (set and cleared by the main window).
extern CkvKvdeskLoader* g_kvdesk_loader;

}  // namespace kv
