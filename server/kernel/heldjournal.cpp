/*
 * Encodes held chat messages as checksummed records, appends them to a journal file and rebuilds
 * the held set from it at the next start. The three append calls share one path that opens the
 * file on first use and tracks its length in bytes_, the point a failed write is cut back to.
 * replay() folds the records into a map, then hands the survivors to rewrite(), which starts a
 * compact file or removes it. Rewriting, removing and replaying close the descriptor, so the next
 * append reopens the path. A separate class holds a file lock through its own descriptor.
 */
#include "server/kernel/heldjournal.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <map>

#include "platform/crc32.h"
#include "platform/log.h"
#include "platform/paths.h"

namespace kv {

namespace {

constexpr uint8_t kHeld = 1;
constexpr uint8_t kCommitting = 2;
constexpr uint8_t kDone = 3;
constexpr size_t kRecordHead = 8;             // length, checksum
constexpr uint32_t kRecordLimit = 16u << 20;  // a held message is far smaller (65,535 recipients, 8 KiB)

void put_u8(std::string& out, uint8_t v) { out.push_back(static_cast<char>(v)); }
// Shifts put the low byte first whatever the host's byte order: 0x0102 is stored as 02 01, and
// Reader::u16 rebuilds it the same way.
void put_u16(std::string& out, uint16_t v) {
  for (int i = 0; i < 2; ++i) out.push_back(static_cast<char>(v >> (8 * i)));
}
void put_u32(std::string& out, uint32_t v) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>(v >> (8 * i)));
}
void put_u64(std::string& out, uint64_t v) {
  for (int i = 0; i < 8; ++i) out.push_back(static_cast<char>(v >> (8 * i)));
}

// Reads the fields of one record's body in order; every read is bounded by the body.
class Reader {
 public:
  Reader(const uint8_t* p, size_t n) : p_(p), n_(n) {}
  bool u8(uint8_t& v) {
    return take(1, [&](const uint8_t* q) { v = q[0]; });
  }
  bool u16(uint16_t& v) {
    return take(2, [&](const uint8_t* q) { v = static_cast<uint16_t>(q[0] | (q[1] << 8)); });
  }
  bool u32(uint32_t& v) {
    return take(4, [&](const uint8_t* q) {
      v = 0;
      for (int i = 3; i >= 0; --i) v = (v << 8) | q[i];
    });
  }
  bool u64(uint64_t& v) {
    return take(8, [&](const uint8_t* q) {
      v = 0;
      for (int i = 7; i >= 0; --i) v = (v << 8) | q[i];
    });
  }
  bool bytes(size_t count, const uint8_t*& out) {
    return take(count, [&](const uint8_t* q) { out = q; });
  }
  bool done() const { return at_ == n_; }

 private:
  template <typename F>
  bool take(size_t count, F&& f) {
    // Compares with what is left instead of adding to at_, so a huge count read from the file
    // cannot wrap: with 10 bytes, 4 of them read, a count of 7 fails as 7 > 6. A failed read moves
    // nothing.
    if (count > n_ - at_) return false;
    f(p_ + at_);
    at_ += count;
    return true;
  }
  const uint8_t* p_;
  size_t n_;
  size_t at_ = 0;
};

// Must read in exactly the order held_journal_body writes. On false, m may be partly filled, so
// the caller discards it.
bool read_held(Reader& in, tag_held_message& m) {
  uint32_t n = 0;
  uint8_t may_push = 0;
  const uint8_t* p = nullptr;
  if (!in.u32(m.sender) || !in.u16(m.ref) || !in.u8(may_push) || !in.u64(m.mid) || !in.u32(m.unref) ||
      !in.u64(m.unsure_mid) || !in.u64(m.unsure_iid))
    return false;
  m.may_push = may_push != 0;
  if (!in.u32(n) || !in.bytes(n, p)) return false;
  m.inner.assign(p, p + n);
  if (!in.u32(n) || !in.bytes(n, p)) return false;
  m.preview.assign(reinterpret_cast<const char*>(p), n);
  // The count is bounded before the resize, since a damaged one could ask for gigabytes: 16 MiB /
  // 4 allows 4,194,304 recipients.
  if (!in.u32(n) || n > kRecordLimit / 4) return false;
  m.recipients.resize(n);
  for (uint32_t& uid : m.recipients) {
    if (!in.u32(uid)) return false;
  }
  // Either nothing is left here or exactly the 7 bytes of the tail (1 + 2 + 4); a different
  // remainder makes the message unreadable.
  if (!in.done()) {
    // A message held unchecked: its check and target follow.
    uint8_t unchecked = 0;
    if (!in.u8(unchecked) || !in.u16(m.target_kind) || !in.u32(m.target)) return false;
    m.unchecked = unchecked != 0;
  }
  return in.done();
}

}  // namespace

std::string held_journal_body(const tag_held_message& m) {
  std::string b;
  // The 64 covers the fixed part: 35 bytes of leading fields, three 4-byte counts and the 7-byte
  // tail make 54.
  b.reserve(64 + m.inner.size() + m.preview.size() + 4 * m.recipients.size());
  put_u32(b, m.sender);
  put_u16(b, m.ref);
  put_u8(b, m.may_push ? 1 : 0);
  put_u64(b, m.mid);
  put_u32(b, m.unref);
  put_u64(b, m.unsure_mid);
  put_u64(b, m.unsure_iid);
  put_u32(b, static_cast<uint32_t>(m.inner.size()));
  b.append(reinterpret_cast<const char*>(m.inner.data()), m.inner.size());
  put_u32(b, static_cast<uint32_t>(m.preview.size()));
  b += m.preview;
  put_u32(b, static_cast<uint32_t>(m.recipients.size()));
  for (uint32_t uid : m.recipients) put_u32(b, uid);
  if (m.unchecked) {
    put_u8(b, 1);
    put_u16(b, m.target_kind);
    put_u32(b, m.target);
  }
  return b;
}

std::string held_journal_record(uint8_t kind, uint64_t seq, const std::string& body) {
  std::string payload;
  // Kind and sequence number take 9 bytes, the smallest payload replay accepts. A done record is
  // therefore 8 + 9 = 17 bytes in the file, a committing one 8 + 25 = 33.
  payload.reserve(9 + body.size());
  put_u8(payload, kind);
  put_u64(payload, seq);
  payload += body;
  std::string out;
  out.reserve(kRecordHead + payload.size());
  put_u32(out, static_cast<uint32_t>(payload.size()));
  put_u32(out, crc32_of(payload.data(), payload.size()));
  out += payload;
  return out;
}

Tfmt_heldjournal::Tfmt_heldjournal(std::string path) : path_(std::move(path)) {}

Tfmt_heldjournal::~Tfmt_heldjournal() {
  if (fd_ >= 0) ::close(fd_);
}

bool Tfmt_heldjournal::open_for_append() {
  if (fd_ >= 0) return true;
  fd_ = ::open(path_.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  if (fd_ < 0) {
    log_syscall_error("open", errno, path_);
    return false;
  }
  // Records of an earlier run may already be there, so the length is measured; append() needs it
  // to undo a partial write.
  off_t end = ::lseek(fd_, 0, SEEK_END);
  bytes_ = end > 0 ? static_cast<uint64_t>(end) : 0;
  return true;
}

bool Tfmt_heldjournal::append(uint8_t kind, uint64_t seq, const std::string& body) {
  if (!enabled()) return true;
  if (!open_for_append()) return false;
  const std::string record = held_journal_record(kind, seq, body);
  if (!write_fully(fd_, record, path_)) {
    // A record written in part would hide every later one: the file is cut back to where it was.
    if (::ftruncate(fd_, static_cast<off_t>(bytes_)) != 0) log_syscall_error("ftruncate", errno, path_);
    return false;
  }
  // Advanced only after a whole record. If 10 bytes of a 33-byte record reach a 100-byte file,
  // bytes_ is still 100 and the cut returns there.
  bytes_ += record.size();
  return true;
}

bool Tfmt_heldjournal::append_held(uint64_t seq, const tag_held_message& m) {
  return append(kHeld, seq, held_journal_body(m));
}

bool Tfmt_heldjournal::append_committing(uint64_t seq, uint64_t mid, uint64_t iid) {
  std::string body;
  put_u64(body, mid);
  put_u64(body, iid);
  return append(kCommitting, seq, body);
}

bool Tfmt_heldjournal::append_done(uint64_t seq) { return append(kDone, seq, {}); }

std::vector<Tfmt_heldjournal::tag_entry> Tfmt_heldjournal::replay() {
  std::vector<tag_entry> out;
  if (!enabled() || !file_exists(path_)) return out;
  std::string text;
  if (!read_file(path_, text)) {
    log_error("messages: the held-message journal %s cannot be read", path_.c_str());
    return out;
  }
  // Keyed by sequence number, so the result comes out in ascending order, and a repeated number
  // keeps the last held record.
  std::map<uint64_t, tag_entry> held;
  const auto* p = reinterpret_cast<const uint8_t*>(text.data());
  size_t at = 0;
  size_t records = 0;
  bool torn = false;
  while (at < text.size()) {
    Reader head(p + at, text.size() - at);
    uint32_t length = 0, crc = 0;
    // The order of these tests matters: both head reads prove that 8 bytes remain, so the
    // subtraction cannot wrap, and the length is checked before the checksum reads that far. With
    // 50 bytes left, a length of 43 is torn because 43 > 42.
    if (!head.u32(length) || !head.u32(crc) || length < 9 || length > kRecordLimit ||
        length > text.size() - at - kRecordHead || crc32_of(p + at + kRecordHead, length) != crc) {
      log_error("messages: the held-message journal %s ends in a record cut short at byte %zu; the rest is ignored",
                path_.c_str(), at);
      torn = true;
      break;
    }
    Reader in(p + at + kRecordHead, length);
    // Moved on before decoding, so an unreadable held message skips only its own record.
    at += kRecordHead + length;
    ++records;
    uint8_t kind = 0;
    uint64_t seq = 0;
    in.u8(kind);
    in.u64(seq);
    if (kind == kHeld) {
      tag_entry e;
      e.seq = seq;
      if (!read_held(in, e.message)) {
        log_error("messages: a held message of the journal %s cannot be read; skipped", path_.c_str());
        continue;
      }
      held[seq] = std::move(e);
    } else if (kind == kCommitting) {
      uint64_t mid = 0, iid = 0;
      auto it = held.find(seq);
      // A mark whose message is absent, being done or unreadable, is ignored; the two ids are set
      // together or not at all.
      if (it != held.end() && in.u64(mid) && in.u64(iid)) {
        it->second.message.unsure_mid = mid;
        it->second.message.unsure_iid = iid;
      }
    } else if (kind == kDone) {
      held.erase(seq);
    }
  }
  out.reserve(held.size());
  for (auto& [seq, e] : held) out.push_back(std::move(e));
  // Closed even if the rewrite then fails, so that the next append measures the file again, after
  // a possible cut.
  if (fd_ >= 0) {
    ::close(fd_);
    fd_ = -1;
  }
  std::vector<const tag_entry*> keep;
  // These point into out, which must not grow or shrink until rewrite() returns.
  for (const tag_entry& e : out) keep.push_back(&e);
  if (!rewrite(keep)) {
    log_error("messages: the held-message journal %s could not be rewritten", path_.c_str());
    // New records go behind what was read, never behind a torn one that would hide them.
    if (torn && ::truncate(path_.c_str(), static_cast<off_t>(at)) != 0) log_syscall_error("truncate", errno, path_);
  }
  if (!out.empty())
    log_info("messages: %zu messages held when the kernel last ended are back from %s (%zu records)", out.size(),
             path_.c_str(), records);
  return out;
}

bool Tfmt_heldjournal::rewrite(const std::vector<const tag_entry*>& entries) {
  if (!enabled()) return true;
  if (entries.empty()) {
    remove();
    return true;
  }
  std::string text;
  // No committing records are needed here: the held body itself carries the unsure mid and iid.
  for (const tag_entry* e : entries) text += held_journal_record(kHeld, e->seq, held_journal_body(e->message));
  // A descriptor kept open would still refer to the replaced file, and later records would vanish
  // with it.
  if (fd_ >= 0) {
    ::close(fd_);
    fd_ = -1;
  }
  if (!write_file_atomic(path_, text, 0600)) return false;
  bytes_ = text.size();
  return true;
}

void Tfmt_heldjournal::remove() {
  if (!enabled()) return;
  if (fd_ >= 0) {
    ::close(fd_);
    fd_ = -1;
  }
  bytes_ = 0;
  if (::unlink(path_.c_str()) != 0 && errno != ENOENT) log_syscall_error("unlink", errno, path_);
}

Tfmt_journal_lock::~Tfmt_journal_lock() { release(); }

bool Tfmt_journal_lock::take(const std::string& path) {
  // A lock already held is given up first, so a failed take leaves this object holding none.
  release();
  fd_ = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (fd_ < 0) {
    log_syscall_error("open", errno, path);
    return false;
  }
  // LOCK_NB makes a busy lock fail at once with EWOULDBLOCK instead of blocking the start.
  if (::flock(fd_, LOCK_EX | LOCK_NB) != 0) {
    // Saved first, because the logging and close calls below may change errno.
    const int error = errno;
    if (error == EWOULDBLOCK) {
      log_error("messages: %s is held by another kernel on this installation", path.c_str());
    } else {
      log_syscall_error("flock", error, path);
    }
    ::close(fd_);
    fd_ = -1;
    return false;
  }
  return true;
}

void Tfmt_journal_lock::release() {
  if (fd_ < 0) return;
  ::close(fd_);  // drops the lock
  fd_ = -1;
}

}  // namespace kv
