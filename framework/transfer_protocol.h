// The chunked transfer (commands 1500-1511) as the kernel, the login server and the cloud-disk
// server serve it: the layouts of its packets and one connection's transfer state, which hands out
// a blob or a stored file piece by piece (1502 -> 1503) and takes an upload piece by piece
// (1504 -> 1505, 1508 -> 1509) into a Tfile_writer.
//
// Layouts (offsets from the start of the packet, after the 12-byte head):
//   1500 open     u32 id, u16 kind, text name (optional for snapshots), text session token
//                 (optional: transfers of one user's data carry the token of the attach reply)
//   1501 size     u16 status (0 ok, 1 nothing to read), then the size: u32 (lists, snapshots and
//                 the login server's files) or u64 (cloud disk); a refusal may end after the status
//   1502 piece    u32 offset, u32 cookie, u16 bytes wanted
//   1503 data     u32 offset, u32 cookie (both echoed), u16 bytes, the bytes
//   1504 write    u32 id, u16 kind, u64 size, text name, text session token (optional)
//   1505 ready    u64 zero, u16 piece size
//   1508 upload   u64 offset, u16 bytes, the bytes
//   1509 ack      u64 bytes received, u16 piece size
//   1510 finish   u16 the uploader's kind value (unused by the servers), u16 kind, u32 id, text
//                 name in a zero-padded field of at least 64 bytes
//   1511 stored   optional text: the stored name
//   1512 refused  u16 length n, then the n bytes of the refusal text (no terminator)
//
// Ownership: the server's per-connection transfer object owns one Ttransfer_state from the first
// packet to the close. Threads: a connection's packets arrive one after another, so the state is
// used by one thread at a time and takes no lock. The free functions are thread-safe.
#pragma once
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_set>
#include <utility>
#include <vector>

#include "framework/transfer_file.h"

namespace kv {

constexpr uint32_t kTransferPieceMax = 4096;
constexpr uint32_t kTransferDataHead = 22;  // head, offset, cookie, length
constexpr uint16_t kTransferStatusOk = 0;
constexpr uint16_t kTransferStatusNone = 1;

using Tbytes = std::vector<uint8_t>;

// 1500: the open request.
struct tag_transfer_open {
  uint32_t id = 0;
  uint16_t kind = 0;
  std::string name;   // empty when the packet carries none
  std::string token;  // the session token; empty when the packet carries none or a longer one than 63
};
[[nodiscard]] bool read_transfer_open(const uint8_t* packet, uint32_t length, tag_transfer_open& out);

// 1504: the upload request.
struct tag_transfer_write {
  uint32_t id = 0;
  uint16_t kind = 0;
  uint64_t size = 0;
  std::string name;
  std::string token;  // as in the open request
};
[[nodiscard]] bool read_transfer_write(const uint8_t* packet, uint32_t length, tag_transfer_write& out);

// 1510: the end of an upload.
struct tag_transfer_finish {
  uint16_t kind_value = 0;
  uint16_t kind = 0;
  uint32_t id = 0;
  std::string name;  // empty when the packet ends before its terminator
};
[[nodiscard]] bool read_transfer_finish(const uint8_t* packet, uint32_t length, tag_transfer_finish& out);

// 1502: a piece request.
struct tag_piece_request {
  uint32_t offset = 0;
  uint32_t cookie = 0;
  uint16_t want = 0;
};
[[nodiscard]] bool read_piece_request(const uint8_t* packet, uint32_t length, tag_piece_request& out);
// 1500 as a reading client opens a list, a snapshot or a stored file: the id, the kind, the name
// (empty for a snapshot) and, when one is given, the session token after it; the writer of what
// read_transfer_open reads.
Tbytes transfer_open_request(uint32_t id, uint16_t kind, const std::string& name, const std::string& token);
// 1502 as a downloading client asks for the next piece (a client that counts its offset in 64 bits
// sends the high word as the cookie).
Tbytes transfer_piece_request(const tag_piece_request& request);

// The part of a blob a piece request gets: at most `want` bytes from `offset`; `end` when they
// reach the blob's end before `want` bytes. false when the offset lies past the end.
[[nodiscard]] bool blob_piece(size_t blob_size, uint32_t offset, uint32_t want, uint32_t& got, bool& end);

// 1503: the answer to `request` with `got` bytes from `data` (zeros when data is null).
Tbytes transfer_piece_reply(const tag_piece_request& request, const uint8_t* data, uint32_t got);
// 1501 replies: the status alone, with a u32 size, or with a u64 size.
Tbytes transfer_size_reply(uint16_t status);
Tbytes transfer_size_reply32(uint16_t status, uint32_t size);
Tbytes transfer_size_reply64(uint16_t status, uint64_t size);
// The reading client's side (1502 out; 1501, 1503 in).
// 1501 with a u32 size: false when the status is missing; `has_size` false when the size is.
struct tag_transfer_size {
  uint16_t status = 0;
  uint32_t size = 0;
  bool has_size = false;
};
[[nodiscard]] bool read_transfer_size32(const uint8_t* packet, uint32_t length, tag_transfer_size& out);
// The wide form: the status, then a u64 size when the packet carries one.
struct tag_transfer_size64 {
  uint16_t status = 0;
  uint64_t size = 0;
  bool has_size = false;
};
[[nodiscard]] bool read_transfer_size64(const uint8_t* packet, uint32_t length, tag_transfer_size64& out);
// 1503: false when the head is cut short or the bytes it counts are not all there.
struct tag_transfer_piece {
  uint32_t offset = 0;
  uint32_t cookie = 0;
  uint16_t count = 0;
  const uint8_t* data = nullptr;  // inside the packet
};
[[nodiscard]] bool read_transfer_piece(const uint8_t* packet, uint32_t length, tag_transfer_piece& out);
// 1505 or 1509 (`command`): the offset and the piece size the uploader is asked for next; the
// writer of what read_upload_ask reads.
Tbytes transfer_upload_ask(uint32_t command, uint64_t offset, uint16_t want);
// 1505: ready for pieces of at most `piece` bytes.
Tbytes transfer_ready_reply(uint32_t piece);
// 1509: `received` bytes taken, pieces of at most `piece` bytes.
Tbytes transfer_upload_ack(uint64_t received, uint32_t piece);
// 1511: stored, with the stored name when one is given.
Tbytes transfer_stored_reply(const std::string* name = nullptr);
// 1512: the refusal text, cut to 65535 bytes.
Tbytes transfer_refusal_reply(std::string_view text);

// The uploading client's side (1504, 1508, 1510 out; 1505, 1509, 1512 in). A request grows with its
// name: nothing is cut or overflows a fixed buffer.
// 1504 with the session token after the name when one is given.
Tbytes transfer_write_request(uint32_t id, uint16_t kind, uint64_t size, const std::string& name,
                              const std::string& token);
// 1508: `count` bytes at `offset` as the server asked for them (all 64 bits echoed).
Tbytes transfer_upload_piece(uint64_t offset, const uint8_t* data, uint16_t count);
// 1510: kind value, type, id, then `name` in a zero-padded field of at least 64 bytes (longer
// names get a field of their own length and terminator).
Tbytes transfer_finish_request(uint16_t kind_value, uint16_t type, uint32_t id, const std::string& name);
// 1505 and 1509: the offset and the piece size the server asks for next.
[[nodiscard]] bool read_upload_ask(const uint8_t* packet, uint32_t length, uint64_t& offset, uint16_t& want);
// 1512: the server's refusal text (empty when its length is 0); at most `limit` bytes are kept.
[[nodiscard]] bool read_transfer_refusal(const uint8_t* packet, uint32_t length, size_t limit, std::string& text);

// What a piece request or an uploaded piece came to.
enum class Ttransfer_step {
  refused,  // malformed or not allowed now: the connection is closed
  more,     // the reply is sent; more pieces follow
  last,     // the reply carries the last byte (a read) or the upload is complete (a write)
};

// The transfer state of one connection.
class Ttransfer_state {
 public:
  explicit Ttransfer_state(uint32_t reader_chunk) : reader(reader_chunk) {}

  // The blob handed out by pieces (a list or snapshot); reading from it starts over. A blob many
  // connections hand out (a server's cached snapshot) is shared, read-only, never copied.
  void serve_blob(Tbytes data) { serve_blob(std::make_shared<const Tbytes>(std::move(data))); }
  void serve_blob(std::shared_ptr<const Tbytes> data) {
    blob = data ? std::move(data) : std::make_shared<const Tbytes>();
    from_blob = true;
  }
  size_t blob_size() const { return blob ? blob->size() : 0; }
  // A stored file opened in `reader` is handed out instead of a blob.
  void serve_file() { from_blob = false; }

  // 1502 -> 1503 into `reply`. A blob piece starts at the requested offset (past the end:
  // refused); a file piece continues where the last one ended (the reader is closed after the
  // last). A request for more than `piece_max` bytes is refused.
  Ttransfer_step serve_piece(const uint8_t* packet, uint32_t length, uint32_t piece_max, Tbytes& reply);

  // 1508 -> 1509 into `reply` (empty when the piece completed the upload). Refused when no upload
  // is open, the packet is malformed, the upload was already complete or the write failed.
  Ttransfer_step take_piece(const uint8_t* packet, uint32_t length, uint32_t piece_max, Tbytes& reply);

  std::shared_ptr<const Tbytes> blob;
  bool from_blob = false;
  Tfile_reader reader;
  Tfile_writer writer;
};

// The transfer objects of a server's open connections: made at a connection's first packet, freed
// at its last or at its close event. A connection still open when the engine stops gets no close
// event: what is left is freed by clear() (after the engine has stopped) or with the set.
// Thread-safe.
template <class T>
class Ttransfer_objects {
 public:
  Ttransfer_objects() = default;
  ~Ttransfer_objects() { clear(); }
  Ttransfer_objects(const Ttransfer_objects&) = delete;
  Ttransfer_objects& operator=(const Ttransfer_objects&) = delete;

  template <class... Args>
  T* make(Args&&... args) {
    T* t = new T(std::forward<Args>(args)...);
    std::lock_guard<std::mutex> guard(lock_);
    live_.insert(t);
    return t;
  }
  void free(T* t) {
    if (!t) return;
    {
      std::lock_guard<std::mutex> guard(lock_);
      live_.erase(t);
    }
    delete t;
  }
  void clear() {
    std::unordered_set<T*> left;
    {
      std::lock_guard<std::mutex> guard(lock_);
      left.swap(live_);
    }
    for (T* t : left) delete t;
  }
  size_t size() const {
    std::lock_guard<std::mutex> guard(lock_);
    return live_.size();
  }
  // Calls fn(T&) for each live object under the set's lock (an object is not freed meanwhile).
  template <class F>
  void for_each(F&& fn) {
    std::lock_guard<std::mutex> guard(lock_);
    for (T* t : live_) fn(*t);
  }

 private:
  mutable std::mutex lock_;
  std::unordered_set<T*> live_;
};

}  // namespace kv
