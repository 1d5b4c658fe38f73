// Tmem_socket_work_queue and Tmem_download: the queue of list downloads that the protocol object
// owns. Each download fetches one list blob over a short connection of its own: 1500 opens the
// list (u32 value, u16 kind, string argument), 1501 answers with a u16 status (0 = data follows)
// and the u32 blob size, then 1502 asks for the pieces in order (at most 4096 bytes each, up to
// kPiecesInFlight asked ahead of what arrived, never past the blob's end) and each 1503 brings one.
// The server answers a connection's requests in order, so a large list costs a few round trips
// instead of one per piece. When the blob is complete the download posts 8524 (sequence, kind) to
// its owner; when the server refuses it (status not 0, size 0, a size the client does not accept)
// or the connection ends before the blob is complete, it posts 8525 (sequence, kind) and `lost`
// tells the two apart (1 when the connection ended or the server broke the exchange).
//
// The server's replies are checked before anything is copied: one size reply (1501) per start, a
// piece (1503) only after it, at exactly the offset received so far and no longer than what is
// missing; anything else ends the download as broken.
//
// Completion messages name the download by its sequence number, never by address: numbers are
// given out once per process, so a late message for a download that is gone (its queue was
// recreated at sign-out) finds nothing instead of a newer download at the same address.
//
// Ownership: the queue owns its items; an item is deleted by remove_item / remove_finished after
// its completion message was handled, or by the queue's destructor. Receivers of 8524 / 8525 never
// free the item; they look it up with find(sequence) on the user interface thread, where it stays
// valid until they remove it. Threads: push from the connection thread (sign-in handlers) and the
// user interface thread; find and remove_* from the user interface thread, never from an item's
// own connection thread; every operation on the vector takes the queue's lock. An item's socket
// events run on its connection thread and touch only that item; its blob is read by the parser
// once `finished` is 1.
#pragma once
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "client/platform/messages.h"

namespace kv {

class Ttcp_socket;
class Tptl_protocol;

// Completion messages posted to a download's owner: wParam the download's sequence number, lParam
// its kind.
inline constexpr TMessageOf<8524, uint32_t, uint32_t> KVM_WORK_DONE;
inline constexpr TMessageOf<8525, uint32_t, uint32_t> KVM_WORK_FAILED;

// Largest blob a download accepts (larger announcements are refused).
inline constexpr uint32_t kMaxListBlob = 64u * 1024u * 1024u;
inline constexpr uint16_t kListPiece = 4096;
inline constexpr uint32_t kPiecesInFlight = 16;

// Where the downloads connect: the local bind address, the host (cached address, else the
// configured one), the login server's port and the kernel's port.
struct tag_download_endpoint {
  std::string bind;
  std::string host;
  uint32_t login_port = 0;
  uint32_t kernel_port = 0;
};

// One list download.
class Tmem_download {
 public:
  Tmem_download(HWND owner, uint32_t kind, const char* argument);
  // A copy of what was asked and how far it got; never the connection or the blob.
  Tmem_download(const Tmem_download& other);
  Tmem_download& operator=(const Tmem_download&) = delete;
  virtual ~Tmem_download();

  // Frees any blob, ends any connection, clears the progress and connects anew to host:port.
  void start(uint32_t value_to_send, const tag_download_endpoint& endpoint);
  // Ends the connection (joins its thread; never from the item's own thread).
  void stop();

  static void on_client_event(uint32_t event, const void* data, uint32_t length, void* context);
  void on_event(uint32_t event, const void* data, uint32_t length);
  void on_reply(const uint8_t* packet, uint32_t length);
  bool send_open();
  // Asks for the next piece not yet asked for (none once every byte was asked for: true).
  bool request_piece();

  // The blob (total bytes once finished and complete).
  const uint8_t* blob() const { return data.empty() ? nullptr : data.data(); }
  // The kind's port: the kernel serves the presence list, the login server every other list.
  static uint32_t port_of_kind(uint32_t kind, const tag_download_endpoint& endpoint);

  HWND owner = 0;
  uint32_t sequence = 0;  // given by the queue; never 0 for a queued download
  uint32_t value = 0;
  uint32_t kind = 0;
  std::string argument;  // at most 255 bytes
  std::atomic<uint8_t> finished{0};
  std::atomic<uint8_t> connected{0};
  std::atomic<uint8_t> complete{0};  // 1 when the blob arrived whole
  std::atomic<uint8_t> lost{0};      // 1 when the connection ended before the blob was whole
  std::vector<uint8_t> data;
  std::atomic<uint64_t> total{0};
  std::atomic<uint64_t> received{0};
  // Seam: where send_open and request_piece write when set (tests and the fuzz target drive a
  // download without a connection); the result is whether the request went out.
  std::function<bool(const void* packet, uint32_t length)> sender;

 private:
  void fail(bool connection_lost);
  void post_completion(bool done);
  std::unique_ptr<Ttcp_socket> connection_;  // owned and replaced on the starting thread only
  // The connection its own thread sends on: set before it opens, cleared once it is joined, so
  // that thread never reads connection_ while stop() takes it.
  std::atomic<Ttcp_socket*> socket_{nullptr};
  std::atomic<uint8_t> reported_{0};  // one completion message per start
  bool sized_ = false;                // the size reply of this start has come (connection thread)
  uint64_t asked_ = 0;                // bytes asked for so far (connection thread)
};

class Tmem_socket_work_queue {
 public:
  // protocol: whose session settings give the endpoint (null: the running client's globals).
  explicit Tmem_socket_work_queue(Tptl_protocol* protocol = nullptr);
  virtual ~Tmem_socket_work_queue();
  Tmem_socket_work_queue(const Tmem_socket_work_queue&) = delete;
  Tmem_socket_work_queue& operator=(const Tmem_socket_work_queue&) = delete;

  // Creates a download, starts it at once and appends it. The item stays owned by the queue.
  Tmem_download* push(uint32_t value, HWND owner, uint32_t kind, const char* argument);
  // Takes the item of that sequence number out and deletes it; false when it is not queued.
  bool remove_item(uint32_t sequence);
  // Takes the first item of that kind out and deletes it; false when there is none.
  bool remove_finished(uint32_t kind);
  // The queued item of that sequence number, or null (user interface thread; valid until removed).
  Tmem_download* find(uint32_t sequence) const;
  bool contains(uint32_t sequence) const { return find(sequence) != nullptr; }
  // Copies of the queued items in order (description and progress only).
  std::vector<Tmem_download> items() const;
  size_t count() const;

  // Seam: the endpoint of new downloads (default: from the protocol's session settings).
  std::function<tag_download_endpoint()> endpoint_source;

 private:
  tag_download_endpoint endpoint() const;
  Tptl_protocol* protocol_;
  mutable std::mutex lock_;
  std::vector<std::unique_ptr<Tmem_download>> items_;
};

}  // namespace kv
