// Tfun_recvleaveword: the incoming-message worker. The chat-message handler queues the messages
// the kernel kept while the user was away (and the live messages of silenced clubs); a run stores
// them in the local store, drops those stored already, registers their object packages and posts
// them to the main window in arrival order (2070; 2075/2076 for object packages).
//
// A run stores in slices of kSlice records, each slice one transaction that is committed before
// any of its records is posted: what the main window gets is in the store (and the kernel, which
// the handler has acknowledged, no longer holds it). A slice whose commit fails is stored again
// record by record. The store's lock is taken per statement, so the connection thread (live
// messages) and the interface thread are never held up for a whole batch.
//
// Ownership: the message transceiver creates and owns the one worker (g_recvleaveword); queued
// records belong to the worker until posted. Threads: push() on the session's connection thread,
// run() on the worker's own thread. Thread-safe: the queue has its own lock, held only to add or
// take records (a record pushed during a run is stored in the same run).
#pragma once
#include <cstdint>
#include <list>
#include <memory>
#include <mutex>
#include <vector>

#include "client/foundation/file_names.h"
#include "client/platform/messages.h"
#include "client/store/db_message.h"
#include "framework/thread.h"

namespace kv {

class Tfun_message_transceiver;
class Tdbx_imdb;

class Tfun_recvleaveword : public Tfun_thread {
 public:
  static constexpr size_t kSlice = 100;

  Tfun_recvleaveword(HWND owner_window, Tfun_message_transceiver* transceiver);
  ~Tfun_recvleaveword() override;

  void run() override;
  // Takes the record over and queues it.
  void push(tag_db_message* rec);
  size_t queued() const;

 private:
  // Stores a slice in one transaction; records found in the store already are dropped (reset).
  void store_slice(Tdbx_imdb* db, std::vector<std::unique_ptr<tag_db_message>>& slice);
  // Posts one stored record (and its object package) to the main window.
  void deliver(std::unique_ptr<tag_db_message> rec, uint32_t message_id, bool last);

  HWND owner_window_;
  Tfun_message_transceiver* transceiver_;
  mutable std::mutex lock_;
  std::list<tag_db_message*> queue_;
};

}  // namespace kv
