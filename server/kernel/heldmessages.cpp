#include "server/kernel/heldmessages.h"

#include <chrono>

#include "platform/log.h"

namespace kv {

Tfun_heldmessages::Tfun_heldmessages(Twriter writer, size_t byte_limit)
    : writer_(std::move(writer)), byte_limit_(byte_limit ? byte_limit : 1) {
  start();
}

Tfun_heldmessages::~Tfun_heldmessages() { stop(); }

bool Tfun_heldmessages::holding() {
  std::lock_guard<std::mutex> guard(lock_);
  return !queue_.empty();
}

size_t Tfun_heldmessages::held() {
  std::lock_guard<std::mutex> guard(lock_);
  return queue_.size();
}

void Tfun_heldmessages::count_lost(const tag_held_message& m, const char* why) {
  ++lost_;
  log_error("messages: message of uid %u to %zu recipients lost: %s", m.sender, m.recipients.size(), why);
}

bool Tfun_heldmessages::hold(tag_held_message message) {
  std::lock_guard<std::mutex> guard(lock_);
  if (stopped_ || stopping_) {
    count_lost(message, "the kernel stops and the database is away");
    return false;
  }
  if (bytes_ + message.inner.size() > byte_limit_) {
    count_lost(message, "too many messages wait for the database");
    return false;
  }
  if (queue_.empty()) log_error("messages: the database is away; messages are held until it is back");
  bytes_ += message.inner.size();
  queue_.push_back(std::move(message));
  woken_ = true;
  wake_.notify_one();
  return true;
}

void Tfun_heldmessages::wake() {
  {
    std::lock_guard<std::mutex> guard(lock_);
    woken_ = true;
  }
  wake_.notify_one();
}

bool Tfun_heldmessages::write_front(std::unique_lock<std::mutex>& lock) {
  // The front stays queued while it is written: holding() stays true, so that no newer message
  // overtakes it; only this thread (or stop, once it has ended) takes messages off.
  tag_held_message m = queue_.front();
  lock.unlock();
  bool done = writer_(m);
  lock.lock();
  if (done) {
    bytes_ -= queue_.front().inner.size();
    queue_.pop_front();
    ++written_;
    if (queue_.empty()) log_info("messages: every held message is stored");
  } else {
    queue_.front() = std::move(m);  // what the writer did is kept (mid, recipients left)
  }
  return done;
}

void Tfun_heldmessages::run() {
  std::unique_lock<std::mutex> lock(lock_);
  bool failing = false;
  for (;;) {
    if (failing) {
      wake_.wait_for(lock, std::chrono::milliseconds(kRetryMs), [&] { return stopping_ || woken_; });
    } else {
      wake_.wait(lock, [&] { return stopping_ || (woken_ && !queue_.empty()); });
    }
    if (stopping_) return;
    woken_ = false;
    failing = false;
    while (!queue_.empty() && !stopping_) {
      if (!write_front(lock)) {
        failing = true;
        break;
      }
    }
  }
}

void Tfun_heldmessages::stop() {
  {
    std::lock_guard<std::mutex> guard(lock_);
    if (stopped_) return;
    stopping_ = true;
  }
  wake_.notify_all();
  request_stop();
  join();
  std::unique_lock<std::mutex> lock(lock_);
  while (!queue_.empty() && write_front(lock)) {
  }
  for (const tag_held_message& m : queue_) count_lost(m, "the kernel stops and the database is away");
  queue_.clear();
  bytes_ = 0;
  stopped_ = true;
}

}  // namespace kv
