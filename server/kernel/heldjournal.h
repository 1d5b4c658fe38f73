// Tfmt_heldjournal: the file that keeps the held chat messages (heldmessages.h) across the end of
// the kernel process, in the installation's data folder (data/heldmessages.journal, mode 0600).
//
// The file is a sequence of records, each appended whole with one write:
//   u32 length of what follows the checksum, u32 CRC-32 of it, u8 kind, u64 sequence number, body
// all little-endian. Kinds:
//   1 held        a message taken into the hold: sender u32, ref u16, may_push u8, mid u64,
//                 unref u32, unsure mid u64, unsure iid u64, inner (u32 n, n bytes), preview
//                 (u32 n, n bytes), recipients (u32 n, n u32); a message held unchecked adds
//                 u8 1, target kind u16, target u32
//   2 committing  the message's rows are about to be committed: mid u64, first new row iid u64
//   3 done        the message is stored (or given up): it is no longer held
// A message with a committing record and no done record was being committed when the process
// ended: it comes back with its unsure mid and iid set, and the writer looks in the database
// before writing it again, so that a commit that went in is not stored twice.
//
// A record cut short by the end of the process (its length runs past the file's end, or its
// checksum does not match) ends the replay: what follows it is ignored. The replay writes the file
// anew with what it found; when that cannot be done, the file is cut at the torn record, so that
// the records this run appends are not hidden behind it. A process that ends loses no record it
// appended; a machine that stops may lose what the system had not written to disk.
//
// Owner: Tfun_heldmessages, which calls it under its own lock (one thread at a time); not
// thread-safe by itself.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

#include "server/kernel/heldmessages.h"

namespace kv {

// The journal's place in the program folder, and the lock file beside it that makes the journal
// one kernel's (the journal itself is replaced and removed; the lock file stays).
constexpr char kHeldJournal[] = "/data/heldmessages.journal";
constexpr char kHeldJournalLock[] = "/data/heldmessages.journal.lock";

// The journal's owner: an exclusive lock (flock) on the lock file, held while the object lives
// (the system drops it when the process ends, however it ends). A second kernel started on the same
// installation cannot take it and must not start: it would replay, rewrite and remove the first
// one's live journal. Owner: Tsvr_main, on the host's thread.
class Tfmt_journal_lock {
 public:
  Tfmt_journal_lock() = default;
  ~Tfmt_journal_lock();
  Tfmt_journal_lock(const Tfmt_journal_lock&) = delete;
  Tfmt_journal_lock& operator=(const Tfmt_journal_lock&) = delete;
  // True when this object holds the lock on `path` now; false (logged) when another holds it or
  // the file cannot be opened.
  [[nodiscard]] bool take(const std::string& path);
  void release();

 private:
  int fd_ = -1;
};

class Tfmt_heldjournal {
 public:
  struct tag_entry {
    uint64_t seq = 0;
    tag_held_message message;
  };

  // An empty path keeps no file (every call then does nothing and succeeds).
  explicit Tfmt_heldjournal(std::string path);
  ~Tfmt_heldjournal();
  Tfmt_heldjournal(const Tfmt_heldjournal&) = delete;
  Tfmt_heldjournal& operator=(const Tfmt_heldjournal&) = delete;

  bool enabled() const { return !path_.empty(); }
  const std::string& path() const { return path_; }

  // The messages still held when the file was last written, oldest first (a message whose commit
  // was under way with its unsure mid and iid set); the file is rewritten to hold just these (or
  // removed when there are none).
  std::vector<tag_entry> replay();
  // Appends a record; false (logged) when the file cannot be written.
  bool append_held(uint64_t seq, const tag_held_message& m);
  bool append_committing(uint64_t seq, uint64_t mid, uint64_t iid);
  bool append_done(uint64_t seq);
  // Writes the file anew with only these messages (through a new file and a rename).
  bool rewrite(const std::vector<const tag_entry*>& entries);
  // Nothing is held: the file goes.
  void remove();
  // Bytes of the file as this object wrote it.
  uint64_t bytes() const { return bytes_; }

 private:
  bool open_for_append();
  bool append(uint8_t kind, uint64_t seq, const std::string& body);

  std::string path_;
  int fd_ = -1;
  uint64_t bytes_ = 0;
};

// The record of one message as the journal writes it (a test reads and forges records with these).
std::string held_journal_record(uint8_t kind, uint64_t seq, const std::string& body);
std::string held_journal_body(const tag_held_message& m);

}  // namespace kv
