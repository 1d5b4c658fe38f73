#include "client/session/directory_lock.h"

#include <vector>

namespace kv {
namespace {

// What this thread holds of each lock: shared and exclusive depths.
struct Thold {
  const Tdirectory_lock* lock;
  int shared;
  int exclusive;
};

thread_local std::vector<Thold> t_holds;

Thold& hold_of(const Tdirectory_lock* lock) {
  for (Thold& h : t_holds) {
    if (h.lock == lock) return h;
  }
  t_holds.push_back(Thold{lock, 0, 0});
  return t_holds.back();
}

void forget_if_free(const Tdirectory_lock* lock) {
  for (size_t i = 0; i < t_holds.size(); ++i) {
    if (t_holds[i].lock == lock && t_holds[i].shared == 0 && t_holds[i].exclusive == 0) {
      t_holds.erase(t_holds.begin() + static_cast<long>(i));
      return;
    }
  }
}

}  // namespace

void Tdirectory_lock::lock_shared() {
  Thold& h = hold_of(this);
  if (h.shared == 0 && h.exclusive == 0) mutex_.lock_shared();
  ++h.shared;
}

void Tdirectory_lock::unlock_shared() {
  Thold& h = hold_of(this);
  if (h.shared <= 0) return;
  --h.shared;
  if (h.shared == 0 && h.exclusive == 0) mutex_.unlock_shared();
  forget_if_free(this);
}

void Tdirectory_lock::lock() {
  Thold& h = hold_of(this);
  if (h.exclusive == 0) {
    if (h.shared > 0) mutex_.unlock_shared();  // give the shared hold up for the write
    mutex_.lock();
  }
  ++h.exclusive;
}

void Tdirectory_lock::unlock() {
  Thold& h = hold_of(this);
  if (h.exclusive <= 0) return;
  --h.exclusive;
  if (h.exclusive == 0) {
    mutex_.unlock();
    if (h.shared > 0) mutex_.lock_shared();  // back to the shared hold the thread had
  }
  forget_if_free(this);
}

}  // namespace kv
