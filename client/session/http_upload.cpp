/*
 * Runs one HTTP upload per job and reports how it went. create_uploader makes the library's upload
 * object, start hands over the texts and wakes the worker, and run uploads and reports through
 * post. create_uploader has to come before start, because a run without an upload object reports
 * failure at once.
 */
#include "client/session/http_upload.h"

#include "client/transfer/core/dll_kvweb.h"
#include "platform/log.h"

namespace kv {
namespace {
constexpr uint32_t kReplyBytes = 1024;  // the script's reply is read and not looked at
}  // namespace

Thttp_upload::Thttp_upload(Tdll_kvweb* binding) : Tfun_thread(false), binding_(binding) {}

Thttp_upload::~Thttp_upload() {
  // Silencing comes first so that an upload still running cannot post a pointer to a job being
  // destroyed. The upload object goes last, after join, because run uses it without a lock.
  silence();
  request_stop();
  join();
  release_uploader();
}

Tdll_kvweb* Thttp_upload::binding() const { return binding_ ? binding_ : g_dll_kvweb; }

bool Thttp_upload::create_uploader() {
  Tdll_kvweb* b = binding();
  if (!b || !b->CreateHttpUpload || !b->DeleteHttpUpload) return false;
  b->CreateHttpUpload(&uploader_);
  if (!uploader_) return false;
  uploader_->init();
  return true;
}

void Thttp_upload::start(const std::u16string& url, const std::u16string& form, tag_http_task* task,
                         const std::u16string& local_path) {
  url_ = url;
  form_ = form;
  local_path_ = local_path;
  task_.reset(task);
  Tfun_thread::start();
}

void Thttp_upload::release_uploader() {
  if (!uploader_) return;
  uploader_->close();
  Tdll_kvweb* b = binding();
  if (b && b->DeleteHttpUpload) {
    b->DeleteHttpUpload(&uploader_);
    uploader_ = nullptr;
  }
}

void Thttp_upload::silence() {
  std::lock_guard<std::mutex> l(post_lock_);
  silent_ = true;
}

void Thttp_upload::post(bool done) {
  std::lock_guard<std::mutex> l(post_lock_);
  if (silent_ || owner_ == 0) return;
  if (done) {
    // The window gets borrowed pointers: the record stays with the job and is freed by its
    // destructor or the next start.
    KVM_UPLOAD_DONE.post(owner_, task_.get(), this);
  } else {
    KVM_UPLOAD_FAILED.post(owner_, task_.get(), this);
  }
}

std::u16string Thttp_upload::address() const { return form_.empty() ? url_ : url_ + u"?" + form_; }

void Thttp_upload::run() {
  if (stop_requested()) return;
  if (!uploader_) {
    post(false);
    return;
  }
  uint8_t reply[kReplyBytes] = {};
  kvweb::HRESULT r = uploader_->upload_file(address().c_str(), u"korvu", local_path_.c_str(), reply, kReplyBytes);
  if (r == kvweb::S_OK) {
    post(true);
  } else if (r < 0) {
    post(false);
  }
}

}  // namespace kv
