// CkvlaneLoader: the binding of the relayed-transfer library bin/libkvlane.so. load() loads the
// library by path and looks up its entries; it is true only when all were found, and it then hands
// the library the client's progress sink (8027 posted with a copy of the record). A failed look-up
// leaves the library loaded until unload() or the destructor frees it.
//
// Ownership: the main window owns the one loader (g_kvlane_loader), made at each sign-in, and
// deletes it when it closes; the transfer nodes make and delete their objects through its entries.
// User interface thread only.
#pragma once
#include <string>

#include "client/transfer/kvlane.h"
#include "platform/binder.h"

namespace kv {

class CkvlaneLoader {
 public:
  CkvlaneLoader() = default;
  ~CkvlaneLoader() { unload(); }
  CkvlaneLoader(const CkvlaneLoader&) = delete;
  CkvlaneLoader& operator=(const CkvlaneLoader&) = delete;

  bool load(const std::string& path);
  void unload();
  bool loaded() const { return module_.loaded(); }
  const std::string& path() const { return module_.path(); }

  PfnkvlaneCreateSender create_sender = nullptr;
  PfnkvlaneDeleteSender delete_sender = nullptr;
  PfnkvlaneCreateRecver create_recver = nullptr;
  PfnkvlaneDeleteRecver delete_recver = nullptr;

 private:
  Library module_;
};

// The running client's loader (made at sign-in by the main window).
extern CkvlaneLoader* g_kvlane_loader;

}  // namespace kv
