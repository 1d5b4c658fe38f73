/*
 * Runs library downloads in the background and turns their callbacks into window messages. The
 * queue creates, starts and lists a task under one lock; the transfer then calls back through a
 * static function that finds the task again from the integer it was given. Two kinds of lock
 * divide the work: the queue's guards the list, and a task's own guards its silent flag during a
 * post. Deletion keeps an order: silence the task, close the download object, then free the memory
 * the callback uses.
 */
#include "client/transfer/core/http_download.h"

#include <algorithm>

#include "client/transfer/core/dll_kvweb.h"
#include "platform/clock.h"
#include "platform/log.h"

namespace kv {

Thttp_download_queue* g_http_download_queue = nullptr;

namespace {
// Progress reports of one task at most this often, plus the final one.
constexpr uint32_t kReportEveryMs = 1000;
}  // namespace

// ---------------------------------------------------------------- Thttp_download

Thttp_download::Thttp_download(Tdll_kvweb* binding) : binding_(binding) {}

// Silencing comes first because callbacks can still arrive while close() waits; they find the flag
// set and post nothing. silence() has released its lock by then, so such a callback cannot block
// the wait.
Thttp_download::~Thttp_download() {
  silence();
  release_downloader();
}

Tdll_kvweb* Thttp_download::binding() const { return binding_ ? binding_ : g_dll_kvweb; }

bool Thttp_download::create_downloader() {
  Tdll_kvweb* b = binding();
  if (!b || !b->CreateHttpDownload || !b->DeleteHttpDownload) return false;
  b->CreateHttpDownload(&downloader_);
  if (!downloader_) return false;
  // The library's own socket transport: the system-stack transport keeps a core busy for each
  // download once several run at once, and the library retries a failed transfer with the other
  // transport anyway.
  downloader_->init(kvweb::kTransportSocket, true);
  downloader_->set_flag(1);
  return true;
}

// Must run before start(), since the transfer thread reads these fields without a lock.
void Thttp_download::set_owner(HWND owner, tag_http_task* value, bool notify) {
  owner_ = owner;
  value_.reset(value);
  notify_ = notify;
}

int32_t Thttp_download::start(const std::u16string& url, const std::u16string& path) {
  // The library is given pointers into these members, which live as long as the task, and not into
  // the caller's strings.
  url_ = url;
  path_ = path;
  last_report_ = get_tick_count();
  if (!downloader_) return kvweb::E_HANDLE;
  return downloader_->download_file(url_.c_str(), path_.c_str(), false, &Thttp_download::progress_callback,
                                    reinterpret_cast<uintptr_t>(this));
}

// May run twice: clear() calls it and the destructor calls it again, which returns at once on the
// null pointer.
void Thttp_download::release_downloader() {
  if (!downloader_) return;
  downloader_->close();
  Tdll_kvweb* b = binding();
  if (b && b->DeleteHttpDownload) {
    b->DeleteHttpDownload(&downloader_);
    downloader_ = nullptr;
  }
}

void Thttp_download::silence() {
  std::lock_guard<std::mutex> l(post_lock_);
  silent_ = true;
}

void Thttp_download::post(UINT msg, WPARAM wparam, LPARAM lparam) {
  std::lock_guard<std::mutex> l(post_lock_);
  if (silent_) return;
  PostMessage(owner_, msg, wparam, lparam);
}

// Outside notify mode the record travels as a bare pointer that the task still owns, so the
// receiver must finish with it before calling remove().
void Thttp_download::post_end(bool done) {
  std::lock_guard<std::mutex> l(post_lock_);
  if (silent_) return;
  if (notify_) {
    kNotifyEnd.post(owner_, done ? 1 : 0, this);
  } else if (done) {
    KVM_DOWNLOAD_DONE.post(owner_, value_.get(), this);
  } else {
    KVM_DOWNLOAD_FAILED.post(owner_, value_.get(), this);
  }
}

int32_t Thttp_download::progress_callback(int32_t kind, int32_t a, int32_t b, uintptr_t user) {
  if (user) reinterpret_cast<Thttp_download*>(user)->on_progress(kind, a, b);
  return 1;
}

void Thttp_download::on_progress(int32_t kind, int32_t a, int32_t b) {
  if (notify_ && owner_ != 0) {
    if (kind == static_cast<int32_t>(kNotifyProgress)) {
      const uint32_t now = get_tick_count();
      // The unsigned difference survives a wrap of the tick counter: from 0xFFFFFF00 to 0x00000100
      // is 512 ms, so that report is dropped. Equal counts pass at any time, which lets the final
      // report through.
      if (now - last_report_.load() < kReportEveryMs && a != b) return;
      last_report_ = now;
      // Going through uint32_t prevents sign extension: a count of 3000000000 held as -1294967296
      // is posted as 3000000000 again.
      post(kNotifyProgress, static_cast<WPARAM>(static_cast<uint32_t>(a)),
           static_cast<LPARAM>(static_cast<uint32_t>(b)));
    } else if (kind == static_cast<int32_t>(kNotifyEnd)) {
      post_end(a == 1);
    } else {
      post(static_cast<UINT>(kind), static_cast<WPARAM>(static_cast<uint32_t>(a)),
           static_cast<LPARAM>(static_cast<uint32_t>(b)));
    }
    return;
  }
  if (kind != static_cast<int32_t>(kNotifyEnd)) return;
  post_end(a == 1);
}

void Thttp_download::report_failed_start() { on_progress(static_cast<int32_t>(kNotifyEnd), 0, 0); }

// ---------------------------------------------------------------- Thttp_download_queue

Thttp_download_queue::Thttp_download_queue(Tdll_kvweb* binding) : binding_(binding) {}

Thttp_download_queue::~Thttp_download_queue() { clear(); }

Thttp_download* Thttp_download_queue::add(const std::u16string& url, const std::u16string& path, tag_http_task* value,
                                          HWND owner, bool notify) {
  // Held until the task is listed. A short transfer can post its end before the push below, and
  // the receiver's remove() then waits for the lock instead of missing the task.
  std::lock_guard<std::mutex> l(lock_);
  auto* task = new Thttp_download(binding_);
  task->set_owner(owner, value, notify);
  const bool created = task->create_downloader();
  const bool started = task->start(url, path) >= 0 && created;
  tasks_.push_back(task);
  if (!started) {
    debug_printf("download queue: a download could not start; its failure is reported");
    task->report_failed_start();
  }
  return task;
}

void Thttp_download_queue::remove(Thttp_download* task) {
  std::lock_guard<std::mutex> l(lock_);
  auto it = std::find(tasks_.begin(), tasks_.end(), task);
  if (it == tasks_.end()) return;
  tasks_.erase(it);
  delete task;
}

void Thttp_download_queue::clear() {
  std::lock_guard<std::mutex> l(lock_);
  // Every task is silenced before any is closed: no report of a cleared task is posted.
  for (Thttp_download* task : tasks_) task->silence();
  for (Thttp_download* task : tasks_) {
    task->release_downloader();
    delete task;
  }
  tasks_.clear();
}

size_t Thttp_download_queue::count() const {
  std::lock_guard<std::mutex> l(lock_);
  return tasks_.size();
}

// Compares addresses without dereferencing the argument, so a pointer from a late message can be
// checked after its task was deleted.
bool Thttp_download_queue::contains(const Thttp_download* task) const {
  std::lock_guard<std::mutex> l(lock_);
  return std::find(tasks_.begin(), tasks_.end(), task) != tasks_.end();
}

}  // namespace kv
