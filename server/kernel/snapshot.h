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
// connection's packets arrive one after another on engine workers; the kernel's list builder
// hands a waiting connection its list under the transfer set's lock (so the object is not freed
// meanwhile) and the object's own lock. A list connection that asks for nothing for the engine's
// idle time (waiting for its list or not) is closed by the kernel's quiet sweep, which reads only
// the fields fixed before the object enters the set and the atomic time of its last request.
// A list has a read deadline: from the moment its connection gets it (the size answer), it must be
// read whole within Tlst_shared_lists::read_time_ms of its size; past it the connection is closed
// (by the quiet sweep, or at its next piece request, which then gets no answer) and the close
// frees the list, so its bytes leave the budget. A reader asking a few bytes at a time inside the
// idle time thus holds a list for a bounded time only.
#pragma once
#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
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

// The user-state lists the kernel's list connections read, shared and built on a thread of their
// own. The newest list is handed to the next connection as long as nothing it shows has changed
// since it was built (a presence version no older than the one the connection asks for), so that
// connections opened together, or by a stranger, hold one list between them. A connection that
// asks after a change waits, holding no engine worker, for a list built after it: a colleague
// signing in never reads a presence, a sign-out or a photo older than the last change made before
// he asked (the changes after it reach him as notices, since his session is answered before he
// asks). The builder makes one list at a time, at least kBuildGapMs after the end of the last
// one, so that a flood of opens during churn costs a few builds a second: every connection that
// asked before a build started shares it. The bytes of the lists alive (the newest and those
// connections still read) stay within a budget: while another list would pass it, no list is
// built and the connections that need one wait until readers finish theirs (or the quiet sweep
// closes those that stopped asking, or those past their read deadline: a fixed time plus the
// list's size at a floor rate, counted from when the reader got it, so a stranger reading a few
// bytes at a time gives his list up at the deadline and honest readers waiting get theirs); a
// reader within its deadline is never taken its list.
// Owner: the kernel (Tsvr_main), which starts the builder with the engine and stops it before the
// engine stops. Threads: find and the observers from any thread; the build and hand-out functions
// run on the builder thread. Thread-safe.
class Tlst_shared_lists {
 public:
  // The shortest time between the end of one build and the start of the next.
  static constexpr uint64_t kBuildGapMs = 200;
  // The bytes of lists alive unless set: room for many lists of a large company being read at
  // once; never less than one list.
  static constexpr size_t kByteBudget = size_t{64} << 20;
  // The read deadline unless set: a list is read whole within kReadGraceMs of getting it plus its
  // size at kReadFloorRate bytes a second (a client on the slowest link reads far faster).
  static constexpr uint64_t kReadGraceMs = 30000;
  static constexpr uint32_t kReadFloorRate = 8192;
  // Fills `out` and its version (the version the list shows, at least the one read before).
  using Tbuild = std::function<bool(tag_list_snapshot& out)>;
  // Hands a list just built to the connections waiting for it: those that asked for no newer
  // version than it shows (a list of size 0, a failed build: every connection waiting).
  using Tready = std::function<void(const std::shared_ptr<const tag_list_snapshot>& list)>;

  Tlst_shared_lists() = default;
  ~Tlst_shared_lists() { stop(); }
  Tlst_shared_lists(const Tlst_shared_lists&) = delete;
  Tlst_shared_lists& operator=(const Tlst_shared_lists&) = delete;

  // Starts the builder thread; false when it runs already or could not be started.
  bool start(Tbuild build, Tready ready);
  // Ends the builder thread (a build under way ends first); lists already handed out stay theirs.
  void stop();
  // The list for a connection that read presence version `want` before asking: the newest one
  // while its version is at least `want`; else null, and a build is asked for (the list then comes
  // through the hand-out function). Never waits for a build.
  std::shared_ptr<const tag_list_snapshot> find(uint64_t want);
  // Lists alive (held by a connection or kept as the newest) and their bytes.
  size_t live();
  size_t live_bytes();
  // Lists built so far.
  uint64_t built();
  // The budget of the bytes of lists alive (kByteBudget unless set; at least one list is built).
  size_t byte_budget() const { return budget_.load(); }
  void set_byte_budget(size_t bytes);
  // The time a reader has to read a list of `bytes` whole from the moment it gets it.
  uint64_t read_time_ms(size_t bytes) const;
  // Sets the read deadline (a floor rate of 0 counts as 1 byte a second); it holds for lists
  // already handed out too.
  void set_read_deadline(uint64_t grace_ms, uint32_t floor_rate);
  // Called on the builder thread right before each build (tests hold a build with it).
  void set_build_gate(std::function<void()> gate);

 private:
  void run();
  // Under lock_: whether a build is asked for and may start now (its wait, when not, in `wait_ms`).
  bool may_build_locked(uint64_t now, uint64_t& wait_ms);
  size_t live_bytes_locked(bool count_unheld_latest);

  std::mutex lock_;
  std::condition_variable changed_;
  Tbuild build_;
  Tready ready_;
  std::function<void()> gate_;
  std::thread thread_;
  bool running_ = false;
  bool stop_ = false;
  bool asked_ = false;     // a connection waits for a list newer than the newest
  uint64_t wanted_ = 0;    // the newest version asked for
  uint64_t last_end_ = 0;  // when the last build ended (0: none yet)
  std::atomic<size_t> budget_{kByteBudget};
  std::atomic<uint64_t> read_grace_ms_{kReadGraceMs};
  std::atomic<uint32_t> read_floor_rate_{kReadFloorRate};
  std::shared_ptr<const tag_list_snapshot> latest_;
  uint64_t built_ = 0;
  std::vector<std::weak_ptr<const tag_list_snapshot>> live_;
  std::vector<size_t> live_sizes_;  // beside live_: the bytes of each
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
  // its Tlst_shared_lists), for a connection that read presence version `want` before asking; when
  // set, it is used in place of the builder. Null: the list comes later, through hand().
  using Tsource = std::function<std::shared_ptr<const tag_list_snapshot>(uint16_t kind, uint64_t want)>;
  // The presence version now (read when the connection asks).
  using Tversion = std::function<uint64_t()>;

  Tfun_list_transfer(Tbuilder builder, tag_iocp_node* n, uint32_t g, uint64_t now_ms)
      : node(n), generation(g), last_ms(now_ms), builder_(std::move(builder)) {}

  // Handles one packet of the connection. `reply` receives the packet to send (empty when none).
  // True when the transfer is over, the connection then closed: the reply carries the last piece,
  // or there is nothing to serve (a kind other than 9, an empty list, a piece without a list, a
  // piece asked for anywhere but where the last one ended or of no bytes, a second open: a
  // connection opens one list and reads it in order, once). An open whose list is not there yet
  // gets no reply: it waits for hand().
  bool send_list_snapshot(const uint8_t* packet, uint32_t length, std::vector<uint8_t>& reply);
  // Hands the list to a connection waiting for one built at `version` or later (any, with a list of
  // size 0): true, with the size reply in `reply`, when it was waiting for it (then `over` says
  // whether the transfer has nothing to serve, and its connection is to be closed); else false.
  bool hand(const std::shared_ptr<const tag_list_snapshot>& list, std::vector<uint8_t>& reply, bool& over);

  // Set by the connection's worker before its first packet is handled.
  void serve_from(Tsource source, Tversion version) {
    source_ = std::move(source);
    version_ = std::move(version);
  }

  int32_t kind() const { return kind_; }
  const tag_list_snapshot* snapshot() const { return snapshot_.get(); }

  // Its connection, fixed before the object enters the set, when it last sent a packet or had one
  // handled and whether one is being handled (the routing writes them), and when it got a list of
  // how many bytes (its size answer writes them; 0: no list yet): all the quiet sweep reads, under
  // the set's lock.
  tag_iocp_node* const node;
  const uint32_t generation;
  std::atomic<uint64_t> last_ms;
  std::atomic<bool> busy{false};
  std::atomic<uint64_t> got_ms{0};
  std::atomic<uint32_t> got_size{0};
  // Whether it holds a list past its read deadline (`read_time_ms` of the list's size).
  bool past_deadline(uint64_t now_ms, const std::function<uint64_t(size_t)>& read_time_ms) const;

 private:
  // Under lock_.
  void size_reply(std::vector<uint8_t>& reply);

  Tbuilder builder_;
  Tsource source_;
  Tversion version_;
  // The fields below are the worker's and the builder's (hand): under lock_.
  std::mutex lock_;
  std::shared_ptr<const tag_list_snapshot> snapshot_;  // read only: other connections may read it
  bool done_ = false;                                  // the last piece has been handed out
  bool waiting_ = false;                               // opened; its list is not there yet
  uint64_t want_ = UINT64_MAX;  // while waiting: the presence version it asked at (not yet read: none fits)
  uint32_t next_ = 0;           // where the next piece starts
  int32_t kind_ = -1;
};

// The kernel's list-connection routing: the first packet of a fresh connection makes its transfer
// object (node state 2); later packets of that connection go to it; after the last piece the node
// state becomes 10, the object is freed and the connection closed. Other combinations are ignored.
void serve_list_transfer(Tsvr_main& main, tag_iocp_node* node, int first);
// Closes the list connections that have asked for nothing for idle_ms, whatever they hold, and
// those holding a list past its read deadline (the close event frees them); returns how many. The
// kernel's quiet sweep calls it.
size_t close_quiet_list_transfers(Tsvr_main& main, uint64_t now_ms, uint32_t idle_ms);
// Hands a list the kernel's builder made to the list connections waiting for it (the builder's
// hand-out function): sends their size replies and closes those with nothing to serve.
void hand_built_list(Tsvr_main& main, const std::shared_ptr<const tag_list_snapshot>& list);
// The close event of a list connection: frees its transfer object when it still has one.
void free_transfer_object(Tsvr_main& main, tag_iocp_node* node);

// The snapshot bound of the running kernel's settings.
size_t snapshot_limit(const Tsvr_main& main);
// The user-state snapshot (kind 9) of the running kernel: every user with a photo or a session,
// or, past the bound, none (refused with a log line).
bool compress_state_snapshot(Tsvr_main& main, tag_list_snapshot& out);

}  // namespace kv
