/*
 * Downloads a URL into a file or a malloc'ed buffer, on the caller's thread or on one worker
 * thread per job. A job goes from start() through run_job() to download_with_fallback(), which
 * calls attempt() for each transport; attempt() handles resuming, redirects and the status, then
 * hands the body to read_body(), through save_body() for files. The mutex covers just the job
 * record, the done event and the thread handle, and it is not held while waiting or transferring.
 * close() cancels, waits for the event, joins the worker and only then drops the transport the
 * worker was using.
 */
#include "server/web/http_download.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "platform/codepage.h"
#include "platform/log.h"

namespace kvweb {
namespace {

// Upper bound of one read, and so the spacing of the cancel check and the progress report.
constexpr uint32_t kPiece = 1024;
constexpr size_t kWriteBuffer = 65536;

bool filetime_zero(const KvFileTime& ft) { return ft.low == 0 && ft.high == 0; }

bool set_file_time(int fd, const KvFileTime& ft) {
  if (filetime_zero(ft)) return true;  // no Last-Modified: the time is left as it is
  timespec times[2];
  times[0].tv_sec = unix_from_filetime(ft);
  times[0].tv_nsec = 0;
  times[1] = times[0];
  if (::futimens(fd, times) != 0) {
    kv::log_syscall_error("futimens", errno);
    return false;
  }
  return true;
}

// write() may take only part of the data, so the loop goes on behind what was taken; a call
// interrupted by a signal is repeated.
bool write_all(int fd, const uint8_t* data, size_t size) {
  while (size > 0) {
    ssize_t n = ::write(fd, data, size);
    if (n < 0) {
      if (errno == EINTR) continue;
      kv::log_syscall_error("write", errno, "download file");
      return false;
    }
    data += n;
    size -= static_cast<size_t>(n);
  }
  return true;
}

}  // namespace

// ---------------------------------------------------------------- CHttpCtrl

bool CHttpCtrl::create_transport(int32_t kind) {
  ctrl_kind_ = kind;
  transport_ = make_transport(kind);
  return transport_ != nullptr;
}

HRESULT CHttpCtrl::open(const std::u16string& url) {
  url_ = url;
  if (!transport_) return E_FAIL;
  return transport_->open(url.c_str());
}

HRESULT CHttpCtrl::send_get(bool wait) {
  if (!transport_) return E_FAIL;
  HRESULT r = transport_->send_get(wait);
  if (r == S_OK) (void)transport_->status_code();
  return r;
}

void CHttpCtrl::drop_transport() {
  if (transport_) transport_->close();
  transport_.reset();
}

// ---------------------------------------------------------------- CHttpDownload

CHttpDownload::~CHttpDownload() {
  // Freed without close(): a job still running must not outlive the object.
  cancel_ = true;
  // The worker uses the transport, so it has to be joined before the transport is dropped; the
  // cancel flag set above makes its read loop end early.
  join_worker();
  drop_transport();
}

// An unknown kind still returns S_OK here; it leaves no transport, and open() then answers E_FAIL.
HRESULT CHttpDownload::init(int32_t transport_kind, bool async) {
  kind_ = transport_kind;
  create_transport(transport_kind);
  async_ = async;
  return S_OK;
}

void CHttpDownload::close() {
  cancel_ = true;
  kv::Event* done = nullptr;
  {
    std::lock_guard<std::mutex> l(state_);
    // Only the pointer is fetched under the lock. Waiting with the lock held would deadlock,
    // because run_job() needs state_ to set the event.
    done = done_.get();
  }
  if (done) done->wait();
  join_worker();
  {
    std::lock_guard<std::mutex> l(state_);
    done_.reset();
  }
  drop_transport();
}

// The handle is moved out under the lock and joined outside it, since the ending worker locks
// state_ to clear job_. A second caller finds an empty handle and returns.
void CHttpDownload::join_worker() {
  std::thread t;
  {
    std::lock_guard<std::mutex> l(state_);
    t = std::move(worker_);
  }
  if (!t.joinable()) return;
  if (t.get_id() == std::this_thread::get_id()) {
    t.detach();  // called from the job's own end report
  } else {
    t.join();
  }
}

// Accepted in synchronous mode only. The list is not copied: attempt() writes results into it, so
// it must stay valid during the downloads that follow.
HRESULT CHttpDownload::set_options(tag_http_header_query* list, int32_t count) {
  if (async_) return E_FAIL;
  queries_ = list;
  query_count_ = list ? count : 0;
  return S_OK;
}

HRESULT CHttpDownload::download_file(const char16_t* url, const char16_t* local_path, bool resume,
                                     KvHttpProgress progress, uintptr_t user) {
  tag_http_job job;
  job.url = wide_of(url);
  job.path = wide_of(local_path);
  job.resume = resume;
  job.progress = progress;
  job.user = user;
  return start(std::move(job));
}

// The URL is copied into the job, but the stream is kept as a pointer and must outlive an
// asynchronous job.
HRESULT CHttpDownload::download_stream(const char16_t* url, tag_http_stream* stream, KvHttpProgress progress,
                                       uintptr_t user) {
  tag_http_job job;
  job.url = wide_of(url);
  job.stream = stream;
  job.progress = progress;
  job.user = user;
  return start(std::move(job));
}

// Synchronous jobs run right here and end with progress code 2. In asynchronous mode a request for
// the URL already in progress counts as success without a second job, while a different URL is
// refused.
HRESULT CHttpDownload::start(tag_http_job job) {
  cancel_ = false;
  if (!async_) {
    HRESULT r = run_job(job);
    if (job.progress) job.progress(2, r >= 0 ? 1 : 0, 0, job.user);
    return r;
  }
  std::thread old;
  {
    std::lock_guard<std::mutex> l(state_);
    if (job_) return job_->url == job.url ? S_OK : E_FAIL;
    // A finished worker leaves a joinable handle behind. It must be joined or detached first,
    // because assigning to a joinable std::thread ends the process.
    old = std::move(worker_);
  }
  if (old.joinable()) {
    if (old.get_id() == std::this_thread::get_id()) old.detach();
    else old.join();
  }
  std::lock_guard<std::mutex> l(state_);
  // Tested again because the lock was released for the join and another job may have been started
  // meanwhile.
  if (job_) return job_->url == job.url ? S_OK : E_FAIL;
  job_ = std::make_unique<tag_http_job>(job);
  // Reset before the thread exists, so a close() right after start() waits for this job and does
  // not see the previous one's signal.
  if (!done_) done_ = std::make_unique<kv::Event>(true, false);
  else done_->reset();
  try {
    worker_ = std::thread(&CHttpDownload::worker, this, std::move(job));
  } catch (const std::exception& e) {
    kv::log_error("download thread could not start: %s", e.what());
    job_.reset();
    // No worker will set the event now; without this a later close() would wait forever.
    done_->set();
    return E_FAIL;
  }
  return S_OK;
}

void CHttpDownload::worker(tag_http_job job) {
  HRESULT r = run_job(job);
  {
    std::lock_guard<std::mutex> l(state_);
    job_.reset();
  }
  // By now the event is set and job_ is cleared, so the callback may start the next download or
  // call close(); both detach this thread instead of joining it. Nothing of the object is touched
  // after the callback returns.
  if (job.progress) job.progress(2, r >= 0 ? 1 : 0, 0, job.user);
}

HRESULT CHttpDownload::run_job(const tag_http_job& job) {
  busy_ = true;
  {
    std::lock_guard<std::mutex> l(state_);
    if (!done_) done_ = std::make_unique<kv::Event>(true, false);
    else done_->reset();
  }
  HRESULT r = download_with_fallback(job);
  busy_ = false;
  {
    std::lock_guard<std::mutex> l(state_);
    done_->set();
  }
  return r;
}

// Any failure except a cancel gets one more try from the job's own URL on the other transport,
// with the redirect count back at 0. S_FALSE is not negative and so counts as success here.
HRESULT CHttpDownload::download_with_fallback(const tag_http_job& job) {
  HRESULT r = attempt(job.url, job, 0);
  if (r >= 0 || r == E_ABORT || cancel_) return r;
  drop_transport();
  const int32_t old = kind_;
  const int32_t other = kind_ == kTransportSocket ? kTransportSystem : kind_ == kTransportSystem ? kTransportSocket : kind_;
  create_transport(other);
  r = attempt(job.url, job, 0);
  kind_ = old;
  ctrl_kind_ = old;
  return r;
}

// Sends a plain GET just to compare headers with the local file. Equal times mean the same remote
// version, because save_body() stamps the file with Last-Modified. If the times differ, the local
// file is deleted and the offset stays 0, which leads to a full download.
HRESULT CHttpDownload::resume_probe(const std::u16string& url, const std::string& path, const tag_http_job& job,
                                    uint32_t& offset) {
  // S_OK: go on with `offset`; S_FALSE + 1 (kept in offset = UINT32_MAX): nothing to do; errors end.
  offset = 0;
  struct stat st;
  if (::stat(path.c_str(), &st) != 0 || st.st_size == 0) return S_OK;
  HRESULT r = CHttpCtrl::open(url);
  if (r == S_OK) r = CHttpCtrl::send_get(true);
  if (r != S_OK) {
    transport_->close();
    return r;
  }
  KvFileTime lm{};
  r = transport_->last_modified(lm);
  if (r != S_OK) return r;
  if (unix_from_filetime(lm) != static_cast<int64_t>(st.st_mtim.tv_sec)) {
    if (::unlink(path.c_str()) != 0) kv::log_syscall_error("unlink", errno, path);
    return S_OK;
  }
  const uint32_t announced = transport_->content_length();
  if (static_cast<uint64_t>(st.st_size) == announced) {
    offset = UINT32_MAX;
    return S_OK;
  }
  // The largest offset let through is 0xFFFFFFFE, which keeps UINT32_MAX free as the "nothing to
  // do" mark.
  if (st.st_size > 0xFFFFFFFELL) return E_FAIL;
  offset = static_cast<uint32_t>(st.st_size);
  if (job.progress && job.progress(1, static_cast<int32_t>(offset), static_cast<int32_t>(announced), job.user) == 0) {
    return E_ABORT;
  }
  return S_OK;
}

HRESULT CHttpDownload::attempt(const std::u16string& url, const tag_http_job& job, int redirects) {
  const bool has_file = !job.path.empty();
  if (url.empty() || (!has_file && !job.stream)) return E_FAIL;
  HRESULT r = CHttpCtrl::open(url);
  if (r != S_OK) return r;
  const std::string path = kv::utf16_to_utf8(job.path);
  bool resume = job.resume && has_file;
  uint32_t offset = 0;
  if (resume) {
    r = resume_probe(url, path, job, offset);
    if (r != S_OK) return r;
    if (offset == UINT32_MAX) {
      transport_->close();
      return S_OK;  // same time and size: nothing to do
    }
    // The ranged request is a new request on a new connection.
    r = CHttpCtrl::open(url);
    if (r != S_OK) return r;
    // With 5000 bytes present the header is "Range:bytes=5000-"; without a local part the request
    // stays an ordinary GET.
    if (offset > 0) {
      std::string range = "Range:bytes=" + std::to_string(offset) + "-\r\n";
      transport_->add_header(kv::utf8_to_utf16(range).c_str());
    }
  }
  r = CHttpCtrl::send_get(true);
  if (r != S_OK) return r;
  if (has_file && !job.resume) {
    struct stat st;
    // lstat looks at the path itself, so a symbolic link is removed rather than its target. A
    // missing file is no error.
    if (::lstat(path.c_str(), &st) == 0 && ::unlink(path.c_str()) != 0) {
      kv::log_syscall_error("unlink", errno, path);
      transport_->close();
      return E_FAIL;
    }
  }
  // Zeroed first, so that a response without a usable date leaves zero, which set_file_time()
  // takes as "do not touch".
  last_modified_ = KvFileTime{0, 0};
  transport_->last_modified(last_modified_);
  const uint32_t status = transport_->status_code();
  if (status == 302 && follow_redirect_) {
    std::u16string next;
    // The recursion runs the whole attempt again on the new URL, including the resume probe. Ten
    // redirects are followed; an eleventh 302 falls through to the status test and ends as
    // E_HANDLE.
    if (redirects < kMaxRedirects && transport_->location(next) == S_OK) {
      transport_->close();
      return attempt(next, job, redirects + 1);
    }
    if (redirects >= kMaxRedirects) kv::debug_printf("download stopped after %d redirects", redirects);
  }
  // Any status but 206 means the range was not honoured: a 200 carries the whole body, so it has
  // to be written from the start of the file.
  if (offset > 0 && status != 206) {
    offset = 0;
    resume = false;
  }
  if (status == 200 || status == 206) {
    if (job.progress) job.progress(3, 0, 0, job.user);
    for (int32_t i = 0; queries_ && i < query_count_; ++i) {
      // Set anew in each round, because query_header() overwrites it with the length of the value.
      uint32_t size = 260;
      queries_[i].name[127] = 0;
      queries_[i].result = transport_->query_header(queries_[i].name, queries_[i].value, &size);
    }
    const uint32_t length = transport_->content_length();
    r = S_OK;
    // read_body() counts against the announced length. For 0 the result stays S_OK, and neither
    // the file nor the stream buffer is touched.
    if (length != 0) {
      if (has_file) {
        r = save_body(job, path, offset, resume);
      } else {
        r = read_body(job, -1, 0, false);
      }
    }
  } else {
    r = E_HANDLE;
  }
  transport_->close();
  return r;
}

HRESULT CHttpDownload::save_body(const tag_http_job& job, const std::string& path, uint32_t offset, bool resume) {
  transport_->last_modified(last_modified_);
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0) {
    kv::log_syscall_error("open", errno, path);
    return E_FAIL;
  }
  set_file_time(fd, last_modified_);
  // The file is written from the offset on; anything behind it (an older, longer copy) goes.
  HRESULT r = S_OK;
  if (::ftruncate(fd, offset) != 0) {
    kv::log_syscall_error("ftruncate", errno, path);
    r = E_FAIL;
  } else if (::lseek(fd, offset, SEEK_SET) < 0) {
    kv::log_syscall_error("lseek", errno, path);
    r = E_FAIL;
  }
  if (r == S_OK) r = read_body(job, fd, offset, resume);
  // Writing the body moved the modification time, so it is stamped again; the next resume_probe()
  // relies on it.
  if (r == S_OK) set_file_time(fd, last_modified_);
  if (::close(fd) != 0) {
    kv::log_syscall_error("close", errno, path);
    if (r >= 0) r = E_FAIL;
  }
  // S_FALSE is not negative, so the part of an interrupted resume stays on disk; after a real
  // failure the file is removed.
  if (r < 0 && ::unlink(path.c_str()) != 0) kv::log_syscall_error("unlink", errno, path);
  return r;
}

// A negative fd selects the stream buffer as target, otherwise the bytes are collected and written
// to fd. Either way exactly the announced length must arrive.
HRESULT CHttpDownload::read_body(const tag_http_job& job, int fd, uint32_t offset, bool resume) {
  const uint32_t length = transport_->content_length();
  if (length == 0) return E_FAIL;
  uint8_t* memory = nullptr;
  if (fd < 0) {
    // The old buffer is freed, so it must be null or come from malloc. The new one belongs to the
    // stream from here on, even when the transfer fails halfway.
    std::free(job.stream->buffer);
    job.stream->buffer = nullptr;
    job.stream->size = 0;
    memory = static_cast<uint8_t*>(std::malloc(length));
    if (!memory) return E_OUTOFMEMORY;
    job.stream->buffer = memory;
    job.stream->size = length;
  }
  // For a 206 answer the length covers just the rest: offset 5000 and length 3000 report a total
  // of 8000.
  const uint32_t total = offset + length;
  std::vector<uint8_t> pending;
  if (fd >= 0) pending.reserve(kWriteBuffer);
  uint8_t piece[kPiece];
  uint32_t done = 0;
  HRESULT r = S_OK;
  while (done < length) {
    if (cancel_) {
      r = E_ABORT;
      break;
    }
    if (job.progress && job.progress(0, static_cast<int32_t>(offset + done), static_cast<int32_t>(total), job.user) == 0) {
      r = E_ABORT;
      break;
    }
    const uint32_t want = std::min(kPiece, length - done);
    uint8_t* into = memory ? memory + done : piece;
    const uint32_t n = transport_->read(into, want);
    if (n == 0) {
      r = E_FAIL;
      break;
    }
    if (fd >= 0) {
      pending.insert(pending.end(), piece, piece + n);
      if (pending.size() >= kWriteBuffer) {
        if (!write_all(fd, pending.data(), pending.size())) {
          pending.clear();
          r = E_FAIL;
          break;
        }
        pending.clear();
      }
    }
    done += n;
  }
  // This also runs after a cancel or a broken connection, so that bytes already received can serve
  // a later resume. If the write fails, done = 0 rules out S_FALSE.
  if (fd >= 0 && !pending.empty() && !write_all(fd, pending.data(), pending.size())) {
    r = E_FAIL;
    done = 0;
  }
  if (r != S_OK) return (done > 0 && resume) ? S_FALSE : r;
  // The loop reports before each read, so the full count is reported only here.
  if (job.progress) job.progress(0, static_cast<int32_t>(total), static_cast<int32_t>(total), job.user);
  return S_OK;
}

// Fetches a small text on the caller's thread. The body is cut to size - 1 bytes and
// zero-terminated: 1000 bytes into a buffer of 256 give 255 and the zero. A body that ends early
// still returns S_OK with what came, and without a buffer only the status is checked.
HRESULT CHttpDownload::request(const char16_t* url, uint8_t* buffer, uint32_t size) {
  url_ = wide_of(url);
  if (!transport_) return E_FAIL;
  HRESULT r = CHttpCtrl::open(url_);
  if (r != S_OK) return r;
  r = CHttpCtrl::send_get(true);
  if (r != S_OK) return r;
  const uint32_t status = transport_->status_code();
  if (status != 200 && status != 206) return E_FAIL;
  if (!buffer || size == 0) return r;
  const uint32_t length = transport_->content_length();
  uint32_t got = 0;
  const uint32_t want = std::min(length, size - 1);
  while (got < want) {
    uint32_t n = transport_->read(buffer + got, want - got);
    if (n == 0) break;
    got += n;
  }
  buffer[got] = 0;
  return r;
}

}  // namespace kvweb
