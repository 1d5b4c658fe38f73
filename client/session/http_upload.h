// Thttp_upload: one job of the HTTP upload queue. It posts a local file as one multipart part
// (field "korvu") to a script of the web service through the HTTP library's upload object, on a
// worker thread of its own, and tells its owner window how it went: KVM_UPLOAD_DONE when the
// script answered 200 or 206, KVM_UPLOAD_FAILED otherwise (wParam the task record, lParam the
// job). A job without an upload object (no library binding) fails the same way at once.
//
// Ownership: the upload queue creates, starts and deletes its jobs; a job owns its task record and
// its upload object. Threads: the queue's calls on its caller's thread (the user interface
// thread); the upload on the job's worker thread, which only posts its report. Deleting a job
// silences it (nothing is posted once the destructor has begun), waits for a running upload to
// return, and only then closes and deletes the upload object, which serves one thread at a time.
#pragma once
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "client/platform/messages.h"
#include "client/transfer/core/http_task.h"
#include "framework/thread.h"
#include "server/web/kvweb.h"

namespace kv {

class Tdll_kvweb;

class Thttp_upload : public Tfun_thread {
 public:
  // binding: the library binding (null: g_dll_kvweb at the time of use).
  explicit Thttp_upload(Tdll_kvweb* binding = nullptr);
  ~Thttp_upload() override;

  // The upload of one start (on the worker thread).
  void run() override;

  void set_owner(HWND owner) { owner_ = owner; }
  // Makes and initialises the upload object; false when there is none.
  bool create_uploader();
  // Takes the texts and the task record (owned from here on) and signals the worker to upload.
  void start(const std::u16string& url, const std::u16string& form, tag_http_task* task,
             const std::u16string& local_path);
  // Closes and deletes the upload object. Only while no upload runs (the destructor's order).
  void release_uploader();
  // From here on the job posts nothing.
  void silence();

  // The address the upload goes to: the URL, then '?' and the form text when there is one.
  std::u16string address() const;
  HWND owner() const { return owner_; }
  tag_http_task* task() const { return task_.get(); }
  const std::u16string& local_path() const { return local_path_; }

 private:
  // KVM_UPLOAD_DONE (done) or KVM_UPLOAD_FAILED to the owner, unless silenced.
  void post(bool done);
  Tdll_kvweb* binding() const;

  Tdll_kvweb* binding_;
  std::u16string local_path_;
  std::u16string url_;
  std::u16string form_;
  HWND owner_ = 0;
  std::unique_ptr<tag_http_task> task_;
  IHttpUpload* uploader_ = nullptr;
  std::mutex post_lock_;  // a post and silence() never overlap
  bool silent_ = false;
};

}  // namespace kv
