/*
 * Turns the ids of users with changed pictures into HTTP downloads, at most one per poll. The
 * packet handler checks the list, adds its ids to the pending ones and starts the worker thread;
 * the worker's loop takes the oldest id, builds a task and a web address for it and passes both to
 * the download queue. The two threads share the pending ids, so each access holds lock_.
 */
#include "client/session/photo_download.h"

#include <algorithm>

#include "client/foundation/run_base.h"
#include "client/session/ptl_handlers.h"
#include "client/session/ptl_protocol.h"
#include "client/session/run_net.h"
#include "client/transfer/core/http_download.h"
#include "framework/packet.h"
#include "platform/codepage.h"
#include "platform/log.h"

namespace kv {

Tfun_downloadphotothread* g_downloadphotothread = nullptr;

Tfun_downloadphotothread::Tfun_downloadphotothread(HWND owner_value, Thttp_download_queue* queue, Trun_net* net,
                                                   Trun_base* base)
    : Tfun_thread(false), owner_value_(owner_value), queue_(queue), net_(net), base_(base), quit_event_(false, false) {}

// The event is set first so that a worker in its wait wakes at once instead of sleeping out the 80
// ms. The join comes before the members go, because the loop still uses the lock and the list.
Tfun_downloadphotothread::~Tfun_downloadphotothread() {
  quit_event_.set();
  request_stop();
  join();
}

void Tfun_downloadphotothread::add_user(uint32_t uid) {
  std::lock_guard<std::mutex> l(lock_);
  if (std::find(pending_.begin(), pending_.end(), uid) == pending_.end()) pending_.push_back(uid);
}

size_t Tfun_downloadphotothread::pending_count() const {
  std::lock_guard<std::mutex> l(lock_);
  return pending_.size();
}

tag_http_task* Tfun_downloadphotothread::make_photo_task(uint32_t uid, HWND caller_value, bool full,
                                                         const Trun_base* base) {
  if (!base) return nullptr;
  auto* task = new tag_http_task();
  task->direction = 0;
  task->kind = kHttpUserPhoto;
  task->id = uid;
  std::u16string remote = utf8_to_utf16(std::to_string(uid) + (full ? "" : "s"));
  // The small picture has a file of its own, so that it never overwrites the large one.
  std::u16string local = utf8_to_utf16(base->get_photo_path(uid, !full));
  // copy() writes no terminator, so at most size - 1 characters go in, and the texts rely on the
  // task's arrays starting zeroed.
  remote.copy(task->remote_name, std::min(remote.size(), std::size(task->remote_name) - 1));
  local.copy(task->local_path, std::min(local.size(), std::size(task->local_path) - 1));
  task->caller = caller_value;
  return task;
}

void Tfun_downloadphotothread::run() {
  while (!stop_requested()) {
    if (quit_event_.wait(kPollMs) || stop_requested()) break;
    take_one();
  }
}

void Tfun_downloadphotothread::take_one() {
  std::lock_guard<std::mutex> l(lock_);
  if (pending_.empty()) return;
  // The id leaves the list before the checks below, so one that cannot be fetched is dropped, not
  // tried again.
  uint32_t uid = pending_.front();
  pending_.pop_front();
  Trun_base* base = base_ ? base_ : g_run_base;
  Trun_net* net = net_ ? net_ : g_net;
  Thttp_download_queue* queue = queue_ ? queue_ : g_http_download_queue;
  tag_http_task* task = make_photo_task(uid, owner_value_, false, base);
  if (!task || !net || !queue) {
    delete task;
    log_error("photo download: no settings, session or download queue; the picture of %u is not fetched", uid);
    return;
  }
  std::u16string url = net->make_download_url(u"photo/", task->remote_name);
  std::u16string path = task->local_path;
  queue->add(url, path, task, owner_value_, false);
}

// 37: the users whose pictures changed (u16 count, then count u32 user ids).
void on_cmd_photo_list(Tptl_protocol* protocol, const uint8_t* packet, uint32_t length) {
  TMemGet g(packet, length, 12);
  uint16_t count = 0;
  // Two bytes of count follow the 12-byte head, so 3 ids need 14 + 12 = 26 bytes; once this holds,
  // the reads in the loop need no check.
  if (!g.get_u16(count) || length < 14 + 4u * count) {
    log_error("photo list of %u bytes is too short; dropped", length);
    return;
  }
  if (count == 0) return;
  Tfun_downloadphotothread* worker = protocol->photo_thread();
  if (!worker) return;
  for (uint16_t i = 0; i < count; ++i) {
    uint32_t uid = 0;
    g.get_u32(uid);
    worker->add_user(uid);
  }
  worker->start();
}

}  // namespace kv
