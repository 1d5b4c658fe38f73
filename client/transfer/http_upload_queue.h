// Thttp_upload_queue: the one list of the client's uploads to the web service. add() makes a
// Thttp_upload job for the owner window, picks the script by the upload kind (the temporary-file
// script for broadcast packages, kinds 19 to 21; the object script for every other kind), joins it
// to the web service's base address and starts the job; the job reports KVM_UPLOAD_DONE or
// KVM_UPLOAD_FAILED to the owner, which hands it back to remove().
//
// Ownership: the main window creates the one queue (g_http_upload_queue) after the library binding
// and deletes it when it closes, before the download queue and the binding; the queue owns its
// jobs. Threads: add, remove and clear on the user interface thread under the queue's lock; each
// job uploads on its own worker thread. clear() and remove() silence a job before they delete it,
// and the job's deletion waits for its running upload: nothing is reported for a job afterwards.
#pragma once
#include <cstdint>
#include <functional>
#include <list>
#include <mutex>
#include <string>

#include "client/platform/messages.h"
#include "client/transfer/core/http_task.h"

namespace kv {

class Tdll_kvweb;
class Thttp_upload;

class Thttp_upload_queue {
 public:
  // web_base: the web service's base address ending in "/" (null: g_net's, asked at each add).
  // binding: the library binding (null: g_dll_kvweb).
  explicit Thttp_upload_queue(std::function<std::u16string()> web_base = nullptr, Tdll_kvweb* binding = nullptr);
  ~Thttp_upload_queue();
  Thttp_upload_queue(const Thttp_upload_queue&) = delete;
  Thttp_upload_queue& operator=(const Thttp_upload_queue&) = delete;

  // Queues the upload of the local file; the task record (may be null) is owned by the queue from
  // here on. form: the query text ("userid=..&userpw=.." or "savename=..&userid=..&userpw=..").
  void add(uint32_t kind, const std::u16string& local_path, const std::u16string& form, tag_http_task* task,
           HWND owner);
  // Deletes a listed job with its upload object and task record; an unlisted one is left alone.
  void remove(Thttp_upload* job);
  void clear();

  size_t count() const;
  // The script of an upload kind.
  static const char16_t* script_for(uint32_t kind);

 private:
  std::u16string web_base() const;

  std::function<std::u16string()> web_base_;
  Tdll_kvweb* binding_;
  mutable std::mutex lock_;
  std::list<Thttp_upload*> jobs_;
};

// The running client's upload queue (set and cleared by the main window).
extern Thttp_upload_queue* g_http_upload_queue;

}  // namespace kv
