#include "client/session/work_queue.h"

namespace kv {

Tmem_download* Tmem_socket_work_queue::push(uint32_t value, HWND owner, uint32_t kind, const char* argument) {
  auto item = std::make_unique<Tmem_download>();
  item->value = value;
  item->owner = owner;
  item->kind = kind;
  if (argument) item->argument = argument;
  std::lock_guard<std::mutex> l(lock_);
  items_.push_back(std::move(item));
  return items_.back().get();
}

bool Tmem_socket_work_queue::remove_finished(uint32_t kind) {
  std::lock_guard<std::mutex> l(lock_);
  for (auto it = items_.begin(); it != items_.end(); ++it) {
    if ((*it)->kind == kind) {
      items_.erase(it);
      return true;
    }
  }
  return false;
}

std::vector<Tmem_download> Tmem_socket_work_queue::items() const {
  std::lock_guard<std::mutex> l(lock_);
  std::vector<Tmem_download> out;
  for (const auto& i : items_) out.push_back(*i);
  return out;
}

size_t Tmem_socket_work_queue::count() const {
  std::lock_guard<std::mutex> l(lock_);
  return items_.size();
}

}  // namespace kv
