// Tfun_recvleaveword: the incoming-message worker. The chat-message handler queues the messages
// the kernel kept while the user was away (and the live messages of silenced clubs); a run stores
// them in the local store, drops those stored already, registers their object packages and posts
// them to the main window in arrival order (2070; 2075/2076 for object packages).
//
// A run stores in slices of kSlice records, each slice one transaction that holds the store's lock
// until it is committed. Only then is a record acknowledged to the kernel (25 for a stored one,
// which also asks for the next; 1003 for a live one), so the kernel drops no copy the store does
// not hold. A slice whose commit fails is stored again record by record; a record that still
// cannot be stored is not acknowledged: the kernel keeps it for the next sign-in, and a stored
// batch ends there (the worker asks for the stored file notices and posts 2072 itself).
// The stored records wait, stored, until the end of the batch (end_of_batch, after 2072) and are
// then posted in one go; a silenced club's live record is posted once stored.
//
// Before the store is closed, deleted or replaced the owner calls stop_and_drain: it ends the run
// after its slice and joins the thread; records not yet stored are dropped unacknowledged (the
// kernel sends them again), records stored but not yet posted stay in the store. A stopped worker
// stays stopped, dropping what is pushed meanwhile (the connection may still deliver while the
// session ends), until resume() once the next store is in place.
//
// Ownership: the message transceiver creates and owns the one worker (g_recvleaveword); queued
// records belong to the worker until posted. Threads: push() and end_of_batch() on the session's
// connection thread, stop_and_drain() on the interface thread, run() on the worker's own thread.
// Thread-safe: the queue has its own lock, held only to add or take records (a record pushed
// during a run is stored in the same run).
#pragma once
#include <atomic>
#include <cstdint>
#include <list>
#include <memory>
#include <mutex>
#include <string>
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
  // Takes the record over, queues it and starts a run. stored: one of the kernel's stored batch
  // (acknowledged with 25, posted at the end of the batch); else a live one (1003, posted at once).
  void push(tag_db_message* rec, bool stored);
  // The kernel's end of the stored batch: the stored records are posted once all are stored.
  void end_of_batch();
  // Ends a run after its slice and waits for the thread; what is queued or waits unposted is
  // dropped, and so is what is pushed until resume().
  void stop_and_drain();
  // Takes records again after stop_and_drain (the store it will use is in place).
  void resume();
  size_t queued() const;
  // True once after the worker ended a stored batch itself (a record it could not store): the
  // kernel's own end of that batch then asks for nothing more.
  bool take_cut() { return cut_.exchange(false); }

 private:
  struct Queued {
    std::unique_ptr<tag_db_message> rec;
    uint32_t message_id = 0;  // the kernel's id (the store gives the record its local row id)
    std::string object;       // its package name, for the acknowledgement
    bool stored = false;      // of the stored batch
    bool kept = false;        // in the store (stored now or found there already)
  };
  // Stores a slice in one transaction; records found in the store already are dropped (their
  // record reset) and count as kept.
  void store_slice(Tdbx_imdb* db, std::vector<Queued>& slice);
  // A record found in the store already: counted by the transceiver and dropped.
  void note_duplicate(Queued& q);
  // Acknowledges the kept records of a slice; false when a stored record could not be kept.
  bool acknowledge(const std::vector<Queued>& slice);
  // Posts one stored record (and its object package) to the main window.
  void deliver(std::unique_ptr<tag_db_message> rec, uint32_t message_id, bool last);
  // Posts a run of records; the last one shown to the main window carries lParam 1.
  void deliver_all(std::vector<Queued>& records);

  HWND owner_window_;
  Tfun_message_transceiver* transceiver_;
  // Starting the thread and stopping it never overlap (a push from the connection thread during a
  // stop would restart the thread under the join).
  std::mutex life_;
  bool stopped_ = false;  // under life_: between stop_and_drain and resume
  mutable std::mutex lock_;
  std::list<Queued> queue_;
  std::vector<Queued> waiting_;   // stored, posted at the end of the batch (worker thread only)
  bool batch_ended_ = false;      // under lock_
  std::atomic<bool> cut_{false};  // the worker ended the batch itself
};

}  // namespace kv
