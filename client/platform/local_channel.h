// The per-user local channel between client instances and other programs of the same user: a
// Unix stream socket in the user's runtime folder that carries numbered messages as 20-byte
// frames (u32 message, i64 wParam, i64 lParam, little-endian) to one window of the listening
// client.
//
// Only numbers on the listener's allow-list are accepted, and a frame of number n reaches the
// window as local_channel_message(n), a number no sender inside the process uses: a handler of
// such a number knows its parameters are plain numbers from another process, and no handler that
// reads a pointer can be reached from outside. A wParam of kLocalReplyHandle is replaced by the
// handle of a proxy window for the connection; a message sent or posted to that handle goes back
// to the asker as a frame. Replies never block the sender: they are written without waiting and
// what the peer has not read yet is written by the listener's thread; a peer that stops reading
// while 64 frames wait is dropped.
//
// Ownership: LocalChannelServer is owned by the window that listens (the main window) and stops
// its thread in its destructor. Thread-safety: start/stop on the owner's thread; the listener's
// thread posts to the target window; the proxy windows may be sent to from any thread; the free
// functions are thread-safe.
#pragma once
#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "client/platform/messages.h"

namespace kv {

inline constexpr int64_t kLocalReplyHandle = -1;

// Frames of number n (below kLocalChannelFirst) are delivered as message kLocalChannelFirst + n.
inline constexpr UINT kLocalChannelFirst = 0x40000000u;
constexpr UINT local_channel_message(UINT n) { return kLocalChannelFirst + n; }

// The socket path of a channel name: $XDG_RUNTIME_DIR/korvu/NAME.sock, or /tmp/korvu-UID/NAME.sock
// when no runtime folder is set. The folder is created with mode 0700; a folder that belongs to
// another user or is open to others is refused (empty result).
std::string local_channel_path(const std::string& name);

class LocalChannelServer {
 public:
  LocalChannelServer() = default;
  ~LocalChannelServer();
  LocalChannelServer(const LocalChannelServer&) = delete;
  LocalChannelServer& operator=(const LocalChannelServer&) = delete;

  // Listens on the channel; accepted frames with an allowed number n are posted to `target` as
  // local_channel_message(n). False when another live instance already listens or the socket
  // cannot be made (logged).
  bool start(const std::string& name, HWND target, std::vector<UINT> allowed);
  void stop();
  bool running() const { return thread_.joinable(); }

 private:
  struct Connection;
  void run();
  void wake();
  int listen_fd_ = -1;
  int wake_pipe_[2] = {-1, -1};
  std::string path_;
  HWND target_ = 0;
  std::vector<UINT> allowed_;
  std::thread thread_;
};

// The proxy window a channel message's wParam names when the peer asked for a reply
// (kLocalReplyHandle), or 0 when the wParam is anything else: a peer chooses its wParam freely, so
// a handler answers only a handle this returns, never a number that merely looks like a window.
HWND local_reply_window(WPARAM wparam);

// One frame from the other side.
struct LocalFrame {
  UINT msg = 0;
  int64_t wparam = 0;
  int64_t lparam = 0;
};

// Sends one frame to the instance listening on `name`. With want_reply, waits up to timeout_ms
// for one answer frame. False when no instance listens, on a write failure or without a reply.
bool send_local_message(const std::string& name, const LocalFrame& frame, bool want_reply,
                        uint32_t timeout_ms, LocalFrame* reply);

}  // namespace kv
