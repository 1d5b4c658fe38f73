// Tfun_updatephotothread: asks the kernel which users have a photo. The main window adds the ids of
// users whose cached photo looks stale (add_user, once each while pending) and starts the worker;
// each run sends all pending ids as photo queries (command 36), at most 253 ids per packet, and the
// kernel answers with command 37, which makes the photo download worker fetch those photos.
//
// Ownership: the main window creates the one instance when it is created (g_updatephotothread) and
// deletes it with its other services. Threads: add_user on the interface thread, run on the
// worker's thread; both hold the lock for their whole work. Packets go out through the client's one
// sender (packet_sender.h), which is safe from any thread. Ids taken for a packet the session
// refuses (offline) are dropped, not queued again.
#pragma once
#include <cstdint>
#include <deque>
#include <mutex>

#include "client/platform/messages.h"
#include "framework/thread.h"

namespace kv {

class Tfun_updatephotothread : public Tfun_thread {
 public:
  // A packet stops taking ids once it is this long: 14 + 4 * 253 = 1026 bytes at most.
  static constexpr uint32_t kPacketFull = 1024;
  static constexpr uint32_t kMostIds = 253;

  // owner_window is stored only.
  explicit Tfun_updatephotothread(HWND owner_window);
  ~Tfun_updatephotothread() override;

  // Appends the id unless it is pending already (0 is ignored). Does not wake the worker.
  void add_user(uint32_t uid);
  void run() override;

  size_t pending_count() const;
  HWND owner_window() const { return owner_window_; }

 private:
  void send_photo_query();  // lock held

  HWND owner_window_;
  mutable std::mutex lock_;
  std::deque<uint32_t> pending_;
};

// The running client's photo update worker (set and cleared by the main window).
extern Tfun_updatephotothread* g_updatephotothread;

}  // namespace kv
