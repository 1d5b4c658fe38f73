/*
 * Turns each upload request into a job that runs by itself and is held in one mutex-guarded list.
 * A job leaves through remove(), or with all the others through clear(), which the destructor also
 * runs.
 */
#include "client/transfer/http_upload_queue.h"

#include <algorithm>

#include "client/session/http_upload.h"
#include "client/session/run_net.h"

namespace kv {

Thttp_upload_queue* g_http_upload_queue = nullptr;

Thttp_upload_queue::Thttp_upload_queue(std::function<std::u16string()> web_base, Tdll_kvweb* binding)
    : web_base_(std::move(web_base)), binding_(binding) {}

Thttp_upload_queue::~Thttp_upload_queue() { clear(); }

const char16_t* Thttp_upload_queue::script_for(uint32_t kind) {
  return kind >= 19 && kind <= 21 ? u"data/fun_data_uploadtemp.php" : u"data/fun_data_uploadobject.php";
}

std::u16string Thttp_upload_queue::web_base() const {
  if (web_base_) return web_base_();
  // With neither a callback nor g_net the base is empty, so add() starts the job on the bare
  // relative script path.
  return g_net ? g_net->make_web_url(u"") : std::u16string();
}

void Thttp_upload_queue::add(uint32_t kind, const std::u16string& local_path, const std::u16string& form,
                             tag_http_task* task, HWND owner) {
  // Held until push_back, so even a job that ends at once is listed before remove() or clear() can
  // search for it.
  std::lock_guard<std::mutex> l(lock_);
  auto* job = new Thttp_upload(binding_);
  job->create_uploader();  // without one the job reports its failure when it runs
  job->set_owner(owner);
  job->start(web_base() + script_for(kind), form, task, local_path);
  jobs_.push_back(job);
}

void Thttp_upload_queue::remove(Thttp_upload* job) {
  std::lock_guard<std::mutex> l(lock_);
  auto it = std::find(jobs_.begin(), jobs_.end(), job);
  if (it == jobs_.end()) return;
  jobs_.erase(it);
  delete job;
}

void Thttp_upload_queue::clear() {
  std::lock_guard<std::mutex> l(lock_);
  // Every job is silenced and asked to stop before any is waited for.
  for (Thttp_upload* job : jobs_) {
    job->silence();
    job->request_stop();
  }
  // Deleting waits for a running upload; with every stop already requested, these waits overlap
  // instead of adding up.
  for (Thttp_upload* job : jobs_) delete job;
  jobs_.clear();
}

size_t Thttp_upload_queue::count() const {
  std::lock_guard<std::mutex> l(lock_);
  return jobs_.size();
}

}  // namespace kv
