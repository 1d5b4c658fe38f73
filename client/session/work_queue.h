// Tmem_socket_work_queue: the queue of list downloads that the protocol object owns.
//
// This is the placeholder the list-download code replaces: it keeps what was asked (value, owner,
// kind, argument) in order and removes the first item of a kind, but opens no connection and
// never reports completion. The sign-in code calls push() and remove_finished() exactly as it
// will call the real queue.
//
// Ownership: owned by Tptl_protocol (created by its constructor, recreated at sign-out).
// Threads: push from the connection thread (sign-in handlers) and the user interface thread,
// remove_finished from the user interface thread; every operation takes the queue's lock.
#pragma once
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "client/platform/messages.h"

namespace kv {

// One queued list download.
class Tmem_download {
 public:
  uint32_t value = 0;  // first field of the list request (own user id, 0 for kind 18)
  HWND owner = 0;      // receives the completion messages
  uint32_t kind = 0;
  std::string argument;
};

class Tmem_socket_work_queue {
 public:
  Tmem_socket_work_queue() = default;
  virtual ~Tmem_socket_work_queue() = default;

  Tmem_download* push(uint32_t value, HWND owner, uint32_t kind, const char* argument);
  // Takes the first item of that kind out of the queue and deletes it; false when there is none.
  bool remove_finished(uint32_t kind);
  // Copies of the queued items in order (for the owner's checks and tests).
  std::vector<Tmem_download> items() const;
  size_t count() const;

 private:
  mutable std::mutex lock_;
  std::vector<std::unique_ptr<Tmem_download>> items_;
};

}  // namespace kv
