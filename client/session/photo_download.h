// Tfun_downloadphotothread: fetches the small pictures of users whose picture has changed. The
// server names them in command 37; the handler adds each id (once while it is pending) and starts
// the worker, which turns one pending id every 80 ms into a download of the HTTP download queue:
// "photo/<uid>s" of the web service into the user's small picture file "<uid>s.png" of the photo
// folder. The queue tells the main window (9027 / 9028) when a download has ended.
//
// make_photo_task also serves the main window, which asks for the large picture "photo/<uid>" into
// "<uid>.png"; the small and the large picture never share a file.
//
// Ownership: the main window creates the one instance with its own handle (g_downloadphotothread)
// and deletes it in its clean-up; ids still pending then are dropped. Threads: add_user on the
// session's connection thread, the loop on the worker's thread; the pending list is guarded by the
// worker's lock, and the hand-over to the queue happens under it (this lock first, then the
// queue's).
#pragma once
#include <cstdint>
#include <deque>
#include <mutex>
#include <string>

#include "client/platform/messages.h"
#include "client/transfer/core/http_task.h"
#include "framework/thread.h"
#include "platform/sync.h"

namespace kv {

class Thttp_download_queue;
class Trun_base;
class Trun_net;

class Tfun_downloadphotothread : public Tfun_thread {
 public:
  static constexpr uint32_t kPollMs = 80;

  // owner_value: the window that hears of the downloads (the main window). queue, net and base
  // default to the running client's globals at the time of use.
  explicit Tfun_downloadphotothread(HWND owner_value, Thttp_download_queue* queue = nullptr,
                                    Trun_net* net = nullptr, Trun_base* base = nullptr);
  ~Tfun_downloadphotothread() override;

  // Appends the id unless it is pending already; the caller starts the worker afterwards.
  void add_user(uint32_t uid);
  // A download request for the user's picture: kind 2, id the user, remote name "<uid>" (full)
  // or "<uid>s", local path the matching picture file of the photo folder; null without a
  // settings object. The caller owns it until it hands it to a queue.
  static tag_http_task* make_photo_task(uint32_t uid, HWND caller_value, bool full, const Trun_base* base);

  void run() override;

  size_t pending_count() const;
  HWND owner_value() const { return owner_value_; }

 private:
  void take_one();

  HWND owner_value_;
  Thttp_download_queue* queue_;
  Trun_net* net_;
  Trun_base* base_;
  Event quit_event_;
  mutable std::mutex lock_;
  std::deque<uint32_t> pending_;
};

// The running client's photo download worker (set and cleared by the main window).
extern Tfun_downloadphotothread* g_downloadphotothread;

}  // namespace kv
