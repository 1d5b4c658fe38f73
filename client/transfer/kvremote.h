// Public interface of the remote-desktop library bin/libkvremote.so: its two exports and the
// client object they make, as the main window calls them.
//
// CreateKvdeskClient stores a new client object in the caller's variable (null when none can be
// made); DeleteKvdeskClient releases the object held in the variable and clears it. The client
// object's first operation starts a connection to a target, its second stops it; the third gives
// the text that says why the last start failed. Calls come from the user interface thread.
#pragma once
#include <cstdint>

// Where the connection goes: the server's address text and port.
struct tag_kvdesk_target {
  char host[64];
  uint32_t port;
};

class IKvdeskClient {
 public:
  // 0 when the connection is being made; otherwise it failed and last_error() says why.
  virtual int32_t start(const tag_kvdesk_target* target, int32_t value, int32_t flags) = 0;
  virtual void stop() = 0;
  // UTF-16, zero-terminated, owned by the object; empty when nothing failed.
  virtual const char16_t* last_error() const = 0;

 protected:
  ~IKvdeskClient() = default;  // deleted only through DeleteKvdeskClient
};

extern "C" {
using PfnCreateKvdeskClient = void (*)(IKvdeskClient** out);
using PfnDeleteKvdeskClient = void (*)(IKvdeskClient** held);
}

inline constexpr const char* kKvremoteExportNames[2] = {"CreateKvdeskClient", "DeleteKvdeskClient"};
