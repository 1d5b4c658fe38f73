// Tfun_recvleaveword: the incoming-message worker. The chat-message handler queues the messages
// the kernel kept while the user was away (and the live messages of silenced clubs); a run stores
// them in the local store, drops those stored already, registers their object packages and posts
// them to the main window in arrival order (2070; 2075/2076 for object packages).
//
// Ownership: the message transceiver creates and owns the one worker (g_recvleaveword); queued
// records belong to the worker until posted. Threads: push() on the session's connection thread,
// run() on the worker's own thread. Thread-safe: the queue has its own lock, held for a whole run
// (a push during a run waits until it ends).
//
// check_file_name: the validator of file names that the cloud disk's rename uses.
#pragma once
#include <cstdint>
#include <list>
#include <mutex>

#include "client/platform/messages.h"
#include "client/session/db_message.h"
#include "framework/thread.h"

namespace kv {

class Tfun_message_transceiver;

class Tfun_recvleaveword : public Tfun_thread {
 public:
  Tfun_recvleaveword(HWND owner_window, Tfun_message_transceiver* transceiver);
  ~Tfun_recvleaveword() override;

  void run() override;
  // Takes the record over and queues it.
  void push(tag_db_message* rec);
  size_t queued() const;

 private:
  HWND owner_window_;
  Tfun_message_transceiver* transceiver_;
  mutable std::mutex lock_;
  std::list<tag_db_message*> queue_;
};

// 0 when the name may be used; the first refused character's code; -1 for a null, empty or too
// long name; 46 for dots only; a negative code for a reserved device name.
int check_file_name(const char16_t* name);

}  // namespace kv
