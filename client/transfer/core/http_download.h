// Thttp_download: one download of the HTTP library into a local file, reporting to a window.
// Thttp_download_queue: the one list of every download the client runs.
//
// A caller queues a URL, a local path, its task record (or null) and the window to tell. The
// download runs on the library's own thread (asynchronous mode, the library's socket transport,
// 302 redirects followed). Outside notify mode the window gets KVM_DOWNLOAD_DONE or
// KVM_DOWNLOAD_FAILED (wParam the task record, lParam the download task) once the transfer has
// ended; in notify mode it gets the library's report kinds as message numbers (progress at most
// once a second plus the final one, the end report with wParam 1 or 0 and lParam the download
// task). The task stays listed until its receiver hands it back to remove(), which deletes it and
// its record.
//
// A download that cannot even start (no library binding, no download object, the library refused
// the start) ends with the same end report at once, so its receiver removes it like any other.
//
// Ownership: the main window creates the one queue (g_http_download_queue) and deletes it when it
// closes, before the binding; the queue owns its tasks, a task its record and its download object.
// Threads: add, remove and clear on any thread under the queue's lock (the user interface thread,
// and the photo download worker for add); the library reports on its transfer thread, which only
// posts messages. A task that is removed or cleared is silenced first: once remove() or clear()
// has returned, nothing more is posted for it, and closing its download object waits until the
// library's transfer has returned.
#pragma once
#include <atomic>
#include <cstdint>
#include <list>
#include <memory>
#include <mutex>
#include <string>

#include "client/platform/messages.h"
#include "client/transfer/core/http_task.h"
#include "server/web/kvweb.h"

namespace kv {

// A download queued in notify mode reports under the library's own report kinds as message
// numbers, which its owner window handles before anything else.
inline constexpr uint32_t kNotifyProgress = 0;  // wParam bytes done, lParam total bytes
inline constexpr uint32_t kNotifyResume = 1;    // never asked for
// (1 success / 0 failure, the download task: the queue keeps it until the receiver hands it back).
inline constexpr TMessageOf<2, uint32_t, Thttp_download*, TMessageWay::kPostOnly> kNotifyEnd;
inline constexpr uint32_t kNotifyAnswered = 3;  // the server answered 200 or 206

class Tdll_kvweb;

class Thttp_download {
 public:
  // binding: the library binding (null: g_dll_kvweb at the time of use).
  explicit Thttp_download(Tdll_kvweb* binding = nullptr);
  virtual ~Thttp_download();
  Thttp_download(const Thttp_download&) = delete;
  Thttp_download& operator=(const Thttp_download&) = delete;

  // One report of the library (see the report kinds of http_task.h); posts to the owner.
  virtual void on_progress(int32_t kind, int32_t a, int32_t b);

  // Makes the library's download object (socket transport, asynchronous, redirects followed);
  // false when there is no binding or no object came back.
  bool create_downloader();
  // The owner window, the task record (owned from here on) and the notify flag.
  void set_owner(HWND owner, tag_http_task* value, bool notify);
  // Starts the download into the path (an existing file there is replaced); the library's result.
  int32_t start(const std::u16string& url, const std::u16string& path);
  // Closes the download object (waiting for a running transfer to return) and deletes it.
  void release_downloader();
  // From here on the task posts nothing.
  void silence();
  // Posts the end report of a download that did not run (failure).
  void report_failed_start();

  static int32_t progress_callback(int32_t kind, int32_t a, int32_t b, uintptr_t user);

  HWND owner() const { return owner_; }
  tag_http_task* value() const { return value_.get(); }
  bool notify() const { return notify_; }
  const std::u16string& url() const { return url_; }
  const std::u16string& path() const { return path_; }

 private:
  void post(UINT msg, WPARAM wparam, LPARAM lparam);
  // The end report: kNotifyEnd in notify mode, else KVM_DOWNLOAD_DONE or KVM_DOWNLOAD_FAILED.
  void post_end(bool done);
  Tdll_kvweb* binding() const;

  Tdll_kvweb* binding_;
  std::u16string url_;
  std::u16string path_;
  HWND owner_ = 0;
  std::unique_ptr<tag_http_task> value_;
  bool notify_ = false;
  IHttpDownload* downloader_ = nullptr;
  std::atomic<uint32_t> last_report_{0};
  std::mutex post_lock_;  // a post and silence() never overlap
  bool silent_ = false;
};

class Thttp_download_queue {
 public:
  explicit Thttp_download_queue(Tdll_kvweb* binding = nullptr);
  ~Thttp_download_queue();
  Thttp_download_queue(const Thttp_download_queue&) = delete;
  Thttp_download_queue& operator=(const Thttp_download_queue&) = delete;

  // Queues a download; the receiver recognises it by the lParam of its end report. The task
  // record (may be null) is owned by the queue from here on. The answer names the download
  // (for a later remove; it may already be gone when the receiver removed it).
  Thttp_download* add(const std::u16string& url, const std::u16string& path, tag_http_task* value, HWND owner,
                      bool notify);
  // Deletes a listed task with its download object and record; a task that is not listed (already
  // removed) is left alone.
  void remove(Thttp_download* task);
  // Deletes every listed task.
  void clear();

  size_t count() const;
  bool contains(const Thttp_download* task) const;

 private:
  Tdll_kvweb* binding_;
  mutable std::mutex lock_;
  std::list<Thttp_download*> tasks_;
};

// The running client's download queue (set and cleared by the main window).
extern Thttp_download_queue* g_http_download_queue;

}  // namespace kv
