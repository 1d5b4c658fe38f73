// The download object of the HTTP library (CHttpDownload behind IHttpDownload) and the transport
// owner it shares with the upload object (CHttpCtrl).
//
// Owner: the caller that created it through CreateHttpDownload; freed by DeleteHttpDownload after
// close(). Threads: one caller thread at a time; in asynchronous mode a worker thread per job runs
// the download, and close() may come from another thread. The job state, the done event and the
// worker thread handle are guarded by one mutex; the cancel flag is atomic.
#pragma once
#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "platform/sync.h"
#include "server/web/http_base.h"
#include "server/web/kvweb.h"

namespace kvweb {

class CHttpCtrl {
 public:
  virtual ~CHttpCtrl() = default;
  bool create_transport(int32_t kind);
  HRESULT open(const std::u16string& url);
  HRESULT send_get(bool wait);
  void drop_transport();
  CHttpBase* transport() const { return transport_.get(); }

 protected:
  int32_t ctrl_kind_ = -1;
  std::unique_ptr<CHttpBase> transport_;
  std::u16string url_;
};

// One queued download.
struct tag_http_job {
  std::u16string url;
  std::u16string path;  // empty: none
  tag_http_stream* stream = nullptr;
  bool resume = false;
  KvHttpProgress progress = nullptr;
  uintptr_t user = 0;
};

class CHttpDownload : public CHttpCtrl, public IHttpDownload {
 public:
  CHttpDownload() = default;
  ~CHttpDownload() override;

  HRESULT init(int32_t transport_kind, bool async) override;
  void close() override;
  HRESULT set_options(tag_http_header_query* list, int32_t count) override;
  void set_flag(int32_t follow_redirect) override { follow_redirect_ = follow_redirect; }
  HRESULT download_file(const char16_t* url, const char16_t* local_path, bool resume, KvHttpProgress progress,
                        uintptr_t user) override;
  HRESULT download_stream(const char16_t* url, tag_http_stream* stream, KvHttpProgress progress,
                          uintptr_t user) override;
  HRESULT request(const char16_t* url, uint8_t* buffer, uint32_t size) override;

  // Redirects followed in a row before a 302 counts as a failure.
  static constexpr int kMaxRedirects = 10;

 private:
  HRESULT start(tag_http_job job);
  HRESULT run_job(const tag_http_job& job);  // busy flag, done event, fallback
  void worker(tag_http_job job);
  void join_worker();
  HRESULT download_with_fallback(const tag_http_job& job);
  HRESULT attempt(const std::u16string& url, const tag_http_job& job, int redirects);
  HRESULT resume_probe(const std::u16string& url, const std::string& path, const tag_http_job& job,
                       uint32_t& offset);
  HRESULT save_body(const tag_http_job& job, const std::string& path, uint32_t offset, bool resume);
  HRESULT read_body(const tag_http_job& job, int fd, uint32_t offset, bool resume);

  int32_t kind_ = -1;
  bool async_ = false;
  int32_t follow_redirect_ = 0;
  std::atomic<bool> cancel_{false};
  std::atomic<bool> busy_{false};
  tag_http_header_query* queries_ = nullptr;
  int32_t query_count_ = 0;
  KvFileTime last_modified_{0, 0};

  std::mutex state_;                 // guards job_, done_, worker_
  std::unique_ptr<tag_http_job> job_;
  std::unique_ptr<kv::Event> done_;  // manual-reset; made by the first download
  std::thread worker_;
};

}  // namespace kvweb
