// Tdirectory_lock: the reader/writer lock that the client's directory lists (users, departments,
// clubs, contact groups) share, so that the user interface thread can walk a list while the
// session's connection thread applies changes. Writers (every operation that changes a list or
// a record of it) hold it exclusively for one call; readers hold it shared through Tread_guard
// while they walk a list or read a record's fields.
//
// Both kinds of hold are re-entrant on one thread (a writer may call a reader, a list operation
// may call another list's operation). A thread that holds only a shared hold and asks for an
// exclusive one gives its shared hold up for the length of the exclusive one: records it holds
// pointers to stay valid (nothing is deleted by an ordinary change), but iterators into a map the
// write changed do not.
//
// Owner: Tdirectory (or whoever makes the lists). Thread-safe.
#pragma once
#include <shared_mutex>

namespace kv {

class Tdirectory_lock {
 public:
  Tdirectory_lock() = default;
  Tdirectory_lock(const Tdirectory_lock&) = delete;
  Tdirectory_lock& operator=(const Tdirectory_lock&) = delete;

  void lock_shared();
  void unlock_shared();
  void lock();
  void unlock();

 private:
  std::shared_mutex mutex_;
};

// Shared hold for the length of a scope.
class Tread_guard {
 public:
  explicit Tread_guard(Tdirectory_lock& lock) : lock_(lock) { lock_.lock_shared(); }
  ~Tread_guard() { lock_.unlock_shared(); }
  Tread_guard(const Tread_guard&) = delete;
  Tread_guard& operator=(const Tread_guard&) = delete;

 private:
  Tdirectory_lock& lock_;
};

// Exclusive hold for the length of a scope.
class Twrite_guard {
 public:
  explicit Twrite_guard(Tdirectory_lock& lock) : lock_(lock) { lock_.lock(); }
  ~Twrite_guard() { lock_.unlock(); }
  Twrite_guard(const Twrite_guard&) = delete;
  Twrite_guard& operator=(const Twrite_guard&) = delete;

 private:
  Tdirectory_lock& lock_;
};

}  // namespace kv
