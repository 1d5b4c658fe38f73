// List snapshots served over a short list connection (1500 opens a list, 1501 answers its size,
// each 1502 asks for a piece of at most 4096 bytes and gets it in a 1503; after the last piece the
// kernel closes the connection), and the compressed department-tree snapshot that the reload
// broadcasts. A connection with nothing to serve (a kind the kernel does not serve, an empty list,
// a piece asked for without a list) gets its answer and is closed.
//
// Snapshot data: u32 raw length, then the zlib `compress` stream of the raw bytes. The kernel
// serves list kind 9, the user-state snapshot: u16 entry count, then the entries of
// Tlst_photocrc::build_state_snapshot.
//
// Owner: a Tfun_list_transfer belongs to its list connection (its pointer sits in the node's owner
// word from the first packet to the last piece or the close event, which free it). Threads: a
// connection's packets arrive one after another on engine workers; a transfer object is used by
// one thread at a time and takes no lock. A list connection that asks for nothing for the
// engine's idle time is closed by the kernel's quiet sweep, which reads only the fields fixed
// before the object enters the set and the atomic time of its last request.
#pragma once
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include "framework/commands.h"
#include "platform/zlib_binder.h"

struct tag_iocp_node;

namespace kv {

class Tsvr_main;

constexpr uint16_t kListKindUserState = 9;
constexpr uint32_t kListPieceSize = 4096;
constexpr uint32_t kStateWorkArea = 32768;  // the old fixed area of a kind-9 list (tests size pieces with it)
// The snapshot bound unless set ([base] snapshotsize of the settings, in MiB).
constexpr size_t kSnapshotLimit = size_t{64} << 20;

struct tag_list_snapshot {
  std::vector<uint8_t> data;  // u32 raw length, then the zlib stream
  uint32_t size = 0;          // bytes of data in use; 0 = empty
  bool done = false;          // the last piece has been handed out
  uint64_t version = 0;       // of a user-state list: the presence version it shows
  uint64_t serial = 0;        // of a shared list: its place in the order lists were built, from 1
};

// The user-state lists the kernel's list connections read, shared: the newest list is handed to
// the next connection as long as nothing it shows has changed since it was built (a presence
// version no older than the one the connection asks for), so that connections opened together, or
// by a stranger, hold one list between them. A connection that asks after a change gets a list
// built after it: a colleague signing in never reads a presence, a sign-out or a photo older than
// the last change made before he asked (the changes after it reach him as notices, since his
// session is answered before he asks). Builds are made one at a time under the set's lock, so a
// flood of sign-ins waiting on one build shares the next: at most one build is under way and
// every connection that waited for it asks no older version than the next one shows. A connection
// holds its list until it has read it; past kLiveLimit lists alive, the kernel closes the
// connections that hold the oldest (close_list_transfers_past_limit).
// Thread-safe.
class Tlst_shared_lists {
 public:
  // Lists built at different times alive at once: past it, the connections holding the oldest
  // are closed (see oldest_kept), so that opens between changes keep a bounded number in memory.
  static constexpr size_t kLiveLimit = 16;
  // Fills `out` and its version (the version the list shows, at least the one read before).
  using Tbuild = std::function<bool(tag_list_snapshot& out)>;

  // The list to serve a connection that read presence version `want` before asking: the newest
  // one while its version is at least `want`, else one `build` makes (an empty one, size 0, when
  // it fails; an empty list is never kept).
  std::shared_ptr<const tag_list_snapshot> get(const Tbuild& build, uint64_t want);
  // Lists alive (held by a connection or kept as the newest).
  size_t live();
  // Lists built so far.
  uint64_t built();
  // While more than kLiveLimit lists are alive: the serial of the oldest one to keep (lists with a
  // lower serial are to be taken back from their connections); else 0.
  uint64_t oldest_kept();

 private:
  std::mutex lock_;
  std::shared_ptr<const tag_list_snapshot> latest_;
  uint64_t built_ = 0;
  std::vector<std::weak_ptr<const tag_list_snapshot>> live_;
};

// Compresses raw bytes into the snapshot (destination limit `limit` bytes); false, with the
// snapshot empty, without zlib or when the result does not fit.
bool compress_snapshot(const ZlibApi* zlib, const uint8_t* raw, size_t raw_length, size_t limit,
                       tag_list_snapshot& out);

class Tfun_list_transfer {
 public:
  // Fills a snapshot of a list kind, for this connection alone.
  using Tbuilder = std::function<bool(uint16_t kind, tag_list_snapshot& out)>;
  // Hands out a snapshot of a list kind that other connections may read too (the kernel's, from
  // its Tlst_shared_lists); when set, it is used in place of the builder.
  using Tsource = std::function<std::shared_ptr<const tag_list_snapshot>(uint16_t kind)>;

  Tfun_list_transfer(Tbuilder builder, tag_iocp_node* n, uint32_t g, uint64_t now_ms)
      : node(n), generation(g), last_ms(now_ms), builder_(std::move(builder)) {}

  // Handles one packet of the connection. `reply` receives the packet to send (empty when none).
  // True when the transfer is over, the connection then closed: the reply carries the last piece,
  // or there is nothing to serve (a kind other than 9, an empty list, a piece without a list).
  bool send_list_snapshot(const uint8_t* packet, uint32_t length, std::vector<uint8_t>& reply);

  // Set by the connection's worker before its first packet is handled.
  void serve_from(Tsource source) { source_ = std::move(source); }

  int32_t kind() const { return kind_; }
  const tag_list_snapshot* snapshot() const { return snapshot_.get(); }

  // Its connection, fixed before the object enters the set, when it last sent a packet or had one
  // handled and whether one is being handled (the routing writes them): all the quiet sweep reads,
  // under the set's lock.
  tag_iocp_node* const node;
  const uint32_t generation;
  std::atomic<uint64_t> last_ms;
  std::atomic<bool> busy{false};
  // The serial of the shared list it reads (0 when none), set by its worker when it opens.
  std::atomic<uint64_t> list_serial{0};

 private:
  Tbuilder builder_;
  Tsource source_;
  std::shared_ptr<const tag_list_snapshot> snapshot_;  // read only: other connections may read it
  bool done_ = false;                                  // the last piece has been handed out
  int32_t kind_ = -1;
};

// The kernel's list-connection routing: the first packet of a fresh connection makes its transfer
// object (node state 2); later packets of that connection go to it; after the last piece the node
// state becomes 10, the object is freed and the connection closed. Other combinations are ignored.
void serve_list_transfer(Tsvr_main& main, tag_iocp_node* node, int first);
// Closes the list connections that have asked for nothing for idle_ms, whatever they hold (the
// close event frees them); returns how many. The kernel's quiet sweep calls it.
size_t close_quiet_list_transfers(Tsvr_main& main, uint64_t now_ms, uint32_t idle_ms);
// Closes the list connections that read a shared list older than the kLiveLimit newest and have
// stopped reading it: not being served and nothing asked for kStalledListMs (the close event frees
// them); returns how many. A reader still asking for its pieces keeps its list, so that a storm of
// sign-ins, each a change, reads its lists whole; only lists read within the last kStalledListMs
// outlive the newest kLiveLimit. A list connection's open and the kernel's quiet sweep call it.
constexpr uint64_t kStalledListMs = 1000;
size_t close_list_transfers_past_limit(Tsvr_main& main, uint64_t now_ms);
// The close event of a list connection: frees its transfer object when it still has one.
void free_transfer_object(Tsvr_main& main, tag_iocp_node* node);

// The snapshot bound of the running kernel's settings.
size_t snapshot_limit(const Tsvr_main& main);
// The user-state snapshot (kind 9) of the running kernel: every user with a photo or a session,
// or, past the bound, none (refused with a log line).
bool compress_state_snapshot(Tsvr_main& main, tag_list_snapshot& out);

}  // namespace kv
