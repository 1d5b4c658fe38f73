// Tfun_heldmessages: the copies of chat messages the kernel took from a sender but could not store
// (the database was away), for the recipients that were offline then, kept in the order they came
// until they can be written. The recipients online at that moment have had the message live at
// once, without a row (message id 0: nothing to acknowledge), so none of them sees it twice.
//
// The queue's own thread writes the oldest held messages through the writers it was given: at once
// when woken (a message held, the database opened again) and every kRetryMs while the writer
// fails; once written, their recipients are told with their rows. The messages at the front that
// need nothing but writing go in groups (up to kGroupMessages, kGroupRows and kGroupBytes) through
// the group writer, one transaction a group, so that the queue drains as fast as the message road
// writes; a message with a row already, a commit to look for, or a group the database refused is
// written alone. While a sender has a message held, each new message of his joins the queue behind
// it (holding(sender)), so that his messages are stored in the order they came; other senders'
// messages go their normal road.
//
// The queue is bounded: kByteLimit bytes of everything a held message keeps (the inner packet,
// the recipient list, the preview and the record itself), and each sender at most his share of it
// (kSenderByteLimit), so that one sender cannot fill it for everyone. A message that finds either
// full is lost for its offline recipients, logged with its sender and counted (lost(), shown to
// the monitor).
// A message whose stored row counts recipients that will never get a row (they had it live) keeps
// that count (unref) until the row is lowered by it, so that the stored message is released with
// its last real row; such a message is held even past the bound, stripped to that count.
//
// Every message taken is first appended to the journal (heldjournal.h) in the installation's data
// folder, and its end (written, or stripped) after it: a kernel that ends while holding messages
// finds them there at its next start, before any new message, and writes them once the database
// takes them; the file goes when nothing is held. After stop() a message is only appended to the
// journal, for the next start. Without a journal (an empty path) what stop() cannot write is lost
// and counted.
//
// Owner: the kernel worker (Tfun_worker); the kernel's stop ends it once the writer has stopped and
// before the engine, the delivery hooks and the database go. Threads: hold, holding and wake on
// engine workers and the writer's threads (any thread); the writer runs on the queue's own thread,
// or on the caller's in stop(). Thread-safe (one mutex over the queue, the journal and the counters).
#pragma once
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "framework/thread.h"

namespace kv {

class Tfmt_heldjournal;

// A chat message on its way to the store: the stored message (mid 0 until it is written) and the
// recipients still without a pending row.
struct tag_held_message {
  uint32_t sender = 0;
  uint16_t ref = 0;                  // recipients the stored message counts
  uint64_t mid = 0;                  // the stored message, once written
  uint32_t unref = 0;                // of ref, recipients that will get no row (told live): the
                                     // stored message's count is lowered by them when it is written
  uint64_t unsure_mid = 0;           // a commit under way when the kernel ended: its message row,
  uint64_t unsure_iid = 0;           // and its first new recipient row, looked for before writing
  bool tell_if_stored = false;       // an unsure commit nobody was told of: once found stored, its
                                     // recipients are told with their rows (not kept in the journal)
  bool unchecked = false;            // its sender's rule is checked once the database can tell:
  uint16_t target_kind = 0;          // then a club message (target kind 1) goes to the members of
  uint32_t target = 0;               // the club `target` as they are then
  std::vector<uint8_t> inner;        // the inner packet as the sender built it
  std::vector<uint32_t> recipients;  // recipients whose row is still to be written
  std::string preview;               // the push text for offline recipients
  bool may_push = false;
};

class Tfun_heldmessages : public Tfun_thread {
 public:
  // Runs just before the writer commits a message's rows: its message row and first new row.
  // False when the commit cannot be recorded in the journal that holds the message: the writer
  // then does not commit (after a restart the message would be written again unlooked-for).
  using Tcommitting = std::function<bool(uint64_t mid, uint64_t iid)>;
  // Writes the whole message in one transaction (and tells the recipients of the rows it wrote);
  // true when it is stored. A message with unsure_mid set is first looked for.
  using Twriter = std::function<bool(tag_held_message&, const Tcommitting&)>;
  // The same for message i of a group written in one transaction.
  using Tgroup_committing = std::function<bool(size_t i, uint64_t mid, uint64_t iid)>;
  // Writes the whole group in one transaction (and tells the recipients); true when it is stored.
  // False when it is not, and then a message whose commit went unanswered carries unsure_mid.
  using Tgroup_writer = std::function<bool(std::vector<tag_held_message>&, const Tgroup_committing&)>;

  static constexpr size_t kByteLimit = size_t{32} << 20;
  static constexpr size_t kSenderByteLimit = size_t{4} << 20;
  static constexpr uint32_t kRetryMs = 500;
  static constexpr size_t kGroupMessages = 400;
  static constexpr size_t kGroupRows = 4000;
  static constexpr size_t kGroupBytes = size_t{2} << 20;

  // journal_path: the journal file (empty: none); the messages it holds are taken in now and
  // written once wake() is first called. A sender's share is sender_limit, or the whole bound when
  // that is smaller.
  explicit Tfun_heldmessages(Twriter writer, std::string journal_path = {}, size_t byte_limit = kByteLimit,
                             size_t sender_limit = kSenderByteLimit);
  ~Tfun_heldmessages() override;

  // Writes groups of held messages from now on (set before the first wake(); without one every
  // message is written alone).
  void set_group_writer(Tgroup_writer writer);

  // True while messages are held: a new message must be held behind them.
  bool holding();
  // True while the sender has a message held: his new messages must be held behind it.
  bool holding(uint32_t sender);
  // Keeps the message to be written later; false (the message lost, logged and counted) when the
  // queue is full, or stopped and without a journal.
  bool hold(tag_held_message message);
  // The database is back (or the owner is ready): the oldest held message is tried now.
  void wake();
  // One last attempt at everything held, then the thread ends; what stays unwritten stays in the
  // journal (lost and counted without one).
  void stop();

  size_t held();
  // Bytes counted against the bound.
  size_t bytes();
  uint64_t lost() const { return lost_.load(); }
  uint64_t written() const { return written_.load(); }

  // What a held message counts against the bound.
  static size_t cost_of(const tag_held_message& m);

 protected:
  void run() override;

 private:
  struct tag_entry {
    uint64_t seq = 0;        // its records in the journal
    bool journaled = false;  // its held record is in the journal file
    size_t cost = 0;
    tag_held_message message;
  };
  struct tag_share {
    size_t messages = 0;
    size_t bytes = 0;
  };
  // The front message (or a group from the front) through the writer; true when it is done (and
  // was taken off the queue).
  bool write_front(std::unique_lock<std::mutex>& lock);
  bool write_front_group(std::unique_lock<std::mutex>& lock);
  // Takes the front entry off the queue once it is stored (its done record, its share).
  void take_front_stored();
  void after_stored();
  void count_in(const tag_entry& e);
  void count_lost(const tag_held_message& m, const char* why);
  void compact_journal();

  Twriter writer_;
  Tgroup_writer group_writer_;
  const size_t byte_limit_;
  const size_t sender_limit_;
  std::unordered_map<uint32_t, tag_share> senders_;  // each sender's messages and bytes held
  std::unique_ptr<Tfmt_heldjournal> journal_;
  std::mutex lock_;
  std::condition_variable wake_;
  std::deque<tag_entry> queue_;
  uint64_t next_seq_ = 1;
  size_t bytes_ = 0;
  size_t journal_only_ = 0;  // messages appended to the journal after the stop
  bool woken_ = false;
  bool stopping_ = false;
  bool stopped_ = false;
  std::atomic<uint64_t> lost_{0};
  std::atomic<uint64_t> written_{0};
};

}  // namespace kv
