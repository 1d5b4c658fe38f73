// The socket engine inside libkvpump.so: an accept thread, up to four worker threads on one
// epoll set, one connection record per connection, a pool of free records and a pool of
// assembly buffers. Its code: engine.cpp (settings, start, stop), engine_accept.cpp (the accept
// thread), engine_workers.cpp (reads and deliveries), engine_sends.cpp (sends and closes from the
// owners), engine_pools.cpp (records and buffers), over the record of engine_record.h.
//
// Ownership: Ttcp_iocp is created and destroyed by its owner (the library's interface objects
// through the process's single engine, or a test). start/stop on the owner's thread; send and
// close operations from any thread (thread-safe); the procedures run on the worker threads.
//
// A connection is served by at most one worker at a time: its socket stays in the set
// (edge-triggered, never re-armed) and the worker whose report finds the connection's turn free
// serves it; a report that finds it served only counts, and the serving worker keeps the turn and
// reads again. A free worker takes the next ready connections (up to eight per wait) and serves
// them one after another. A receive procedure that waits (for the database, for room in a queue)
// holds up its own connection; the others its worker took, or kept for another read, are handed to
// the other workers once the accept thread sees that worker in the same procedure at two looks in
// a row (every kHandOverMs while connections are open).
// A worker reads up to kAssemblySize bytes at a time (a few reads while they fill the room) and
// delivers every whole packet in them before it hands the turn back. Only
// the serving worker closes the socket; other threads (close_node, the idle sweep, a failed send)
// shut it down and clear the live socket, and the worker then closes the record.
//
// Records are recycled, never freed, while the engine runs: a holder that kept a node and its
// generation past the receive call (a delayed reply, a send collected under another lock) always
// names valid memory, and the generation check refuses a node that has since served another
// connection. Only stop frees them. A closed record goes back to the pool at once, by the worker
// that closed it, without waiting for the sweep, since nothing that may still name it needs a wait:
// a report of its socket that another worker took before the close finds the turn the record
// keeps from the closing worker and only counts (one that finds it serving a new connection serves
// that one once more, which reads nothing); a send, close or owner word from a holder takes the
// send lock, which the recycling takes too, and the generation check then refuses it. The records
// held are therefore the open connections and the free ones left by their highest count, never the
// connections of a second times the sweep's period: a stranger who opens and closes connections
// fast holds only those he keeps open. A recycled record stays closed (state 9) to its holders until
// it serves another connection. So a holder outside the node's receive call names it only with its
// generation (kvpump.h): a send or close without one reaches whatever connection the node serves by
// then, which may be a new one a moment after the close.
//
// Connections nobody took up: a connection counts in its address's share and in the untaken part
// of the budget until its owner takes it up through set_owner (an attached session, a sign-in, the
// monitor, a satellite link: connections bounded by the owner's users or its own installation, not
// by their address); from then on it counts only in the whole budget, and it never comes back into
// the share. A connection whose owner sets a word of its own inside a receive call (a list
// transfer, a file transfer) is not taken up: a stranger may open those. The share is the owner's
// limit (per_address), but never more than a sixteenth of the descriptors the process may open
// (its soft limit when the engine starts); an accepted connection whose address holds its share
// already is closed at once, before any procedure sees it; the refusals are counted
// (address_refusals) and logged from the sweep, one line per sweep that had any. Connections not
// taken up hold at most half of the budget (the untaken part), so that sessions and sign-ins
// always have room: a newcomer that finds the untaken part (or the whole budget) full takes the
// place of the connection not taken up that has been quiet longest, whatever words its owner set
// (a transfer, a list being read, a sign-in held for its answer, an idle connection), never one in
// its receive call, and one whose request has arrived and waits for a worker to read it (a sign-in
// sent while every worker is busy) only when all the quietest have one waiting; it is shut down (counted in room_made,
// logged from the sweep). A connection is active when it is accepted, when a receive call of it begins and when its
// owner sets its words outside a call; a reader that asks for its list in order stays ahead of the quiet ones, and
// strangers' connections from many addresses never keep a sign-in out.
//
// Idle close: a connection that its owner has not taken up (owner word 0 and state 0) is closed
// once idle_ms have passed since its accept or since the end of the last receive call it had,
// however many packets it sent before; bytes that complete no packet do not count. Only a
// connection whose owner set its words (an attached session, the monitor, a satellite link, a
// transfer) is never closed for being quiet; TCP keep-alive finds dead peers, and the owners close
// their quiet transfers.
#pragma once
#include <netinet/in.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <thread>
#include <unordered_map>
#include <vector>

#include "framework/thread.h"
#include "platform/sync.h"
#include "server/pump/kvpump.h"

namespace kvpump {

// Open connections one address may hold unless the owner sets another limit: room for every user
// of a large company signed in from behind one address translator, with a few connections each.
constexpr uint32_t kDefaultPerAddress = 4096;

// Times and counts that tests shorten; the library uses the defaults.
struct tag_pump_settings {
  uint32_t idle_ms = 180000;         // a connection nobody took up, quiet this long, is closed
  uint32_t sweep_ms = 3000;          // period of the idle check and of the refusal log lines
  uint32_t send_timeout_ms = 5000;   // a send that cannot complete in this time closes the connection
  uint32_t processors = 0;           // 0: the machine's processor count
  uint32_t per_address = kDefaultPerAddress;  // open connections one address may hold (at least 1)
  uint64_t descriptor_limit = 0;              // descriptors the process may open; 0: its soft limit at start
};

// The budget the engine keeps for a descriptor limit: the connections not taken up one address may
// hold at most (a sixteenth, at least 4), the open connections of all addresses (the limit less a
// reserve of an eighth, at least 32) and the connections not taken up of all addresses (half of
// that, at least 4).
uint32_t address_share_for(uint64_t descriptor_limit);
uint64_t connection_budget_for(uint64_t descriptor_limit);
uint64_t untaken_budget_for(uint64_t descriptor_limit);

// Workers for a processor count: min(2 x processors + 2, 4) (kMaxWorkers in engine.cpp).
int worker_count_for(uint32_t processors);

// The library's settings: the defaults, with the idle time and the send time-out taken from the
// environment when set (KORVU_PUMP_IDLE_MS, KORVU_PUMP_SEND_TIMEOUT_MS: whole milliseconds, at
// least 1), so that tests and test installations can shorten them. The sweep runs at least three
// times per idle time.
tag_pump_settings settings_from_environment();

constexpr int kAssemblySize = 32628;   // packet mode: bytes received and not yet delivered

struct tag_iocp_record;

class Ttcp_iocp;

// One worker thread, its read buffer and the connections whose turn it holds.
struct tag_pump_worker {
  uint8_t* scratch = nullptr;  // packet mode: reads land here while no partial packet waits
  // The connections it holds, under `lock`: the accept thread hands them to the other workers when
  // this one stays in one procedure (hand_over_held).
  std::mutex lock;
  // Taken in its last wait (or handed to it), served in order.
  std::deque<tag_iocp_record*> ready;
  // They filled their reads, their stream ended after a short read, or a report came while they
  // were read. Served again after the others of the wait.
  std::vector<tag_iocp_record*> later;
  // Connections served so far and whether one is being served; `checked` is what the accept
  // thread saw at its last look (kNotServing when the worker served none).
  static constexpr uint64_t kNotServing = ~uint64_t{0};
  std::atomic<uint64_t> served{0};
  std::atomic<bool> serving{false};
  uint64_t checked = kNotServing;
  std::thread thread;
};

// The accept thread: its run operation is the whole accept side of the engine.
class Tthd_work : public kv::Tfun_thread {
 public:
  explicit Tthd_work(Ttcp_iocp* engine) : engine_(engine) {}
  ~Tthd_work() override;
  void run() override;  // run_server

 private:
  Ttcp_iocp* engine_;
};

class Tcpt_parent {
 public:
  virtual void call_recv_proc(tag_iocp_node* node, int first) = 0;
  virtual void call_close_proc(tag_iocp_node* node, int reason) = 0;
  virtual ~Tcpt_parent() = default;
};

class Ttcp_iocp : public Tcpt_parent {
 public:
  explicit Ttcp_iocp(const tag_pump_settings& settings = {});
  ~Ttcp_iocp() override;
  Ttcp_iocp(const Ttcp_iocp&) = delete;
  Ttcp_iocp& operator=(const Ttcp_iocp&) = delete;

  void call_recv_proc(tag_iocp_node* node, int first) override;
  void call_close_proc(tag_iocp_node* node, int reason) override;

  // Starts the accept thread (which sets up the workers and the listening socket). False when
  // already started or the thread could not be started.
  bool start(const char* ip, int port, int packet_mode);
  // Ends the accept thread and the workers, then closes every connection without calling the
  // close procedure and frees every record. Idempotent.
  void stop();
  void set_fun_proc(fun_recv_proc recv_proc, fun_close_proc close_proc, void* context);
  // The open connections one address may hold (below 1 counts as 1); applies to later accepts.
  void set_per_address(uint32_t limit) { per_address_ = limit < 1 ? 1 : limit; }
  // The connections not taken up one address may hold now: the owner's limit within the share of
  // the descriptor budget.
  uint32_t per_address() const { return std::min(per_address_.load(), address_share_.load()); }
  // Connections refused at accept because their address held the limit, since the start.
  uint64_t address_refusals() const { return refused_.load(); }
  // Connections refused at accept because the open connections filled the descriptor budget, or
  // because the system had no descriptor for them, since the start.
  uint64_t budget_refusals() const { return budget_refused_.load(); }
  // Connections not taken up shut down to make room for a newcomer, since the start.
  uint64_t room_made() const { return room_made_.load(); }
  // Open connections not taken up (counted in their address's share).
  int untaken_connections();

  // check_generation: refuse when the node's generation differs from `generation`.
  int send_message(tag_iocp_node* node, const void* data, int length, bool check_generation, uint32_t generation);
  void close_node(tag_iocp_node* node, bool check_generation, uint32_t generation);
  // Sets the node's owner words and state while it still serves the connection of `generation`:
  // taking a node up (owner not 0) needs the connection to be open; letting it go does not. Runs
  // under the node's send lock, so that the close procedure, which runs after the socket was
  // closed under the same lock, sees the words set here. A connection let go (owner 0, state 0)
  // is quiet from then on: the idle time counts from here. 1 when set, else 0.
  int set_owner(tag_iocp_node* node, uint32_t generation, uintptr_t owner, uintptr_t owner2, int32_t state);
  // fun_close_node: shuts the node's socket down and zeroes the node's socket field.
  static void shut_node_socket(tag_iocp_node* node);

  // Observers for owners' diagnostics and tests.
  int worker_count() const { return workers_started_.load(); }
  bool listening() const { return listening_.load(); }
  bool run_ended() const { return run_ended_.load(); }
  int open_connections();
  // Free records (closed or never used), and the records made since the start (free or serving).
  int free_records();
  uint64_t records_made() const;
  bool started() const { return started_; }

  // The accept thread's run operation.
  void run_server();

 private:
  friend struct tag_iocp_record;

  bool create_workers();
  void end_workers();
  bool open_listener();
  void accept_ready();
  void accept_one(int fd, const sockaddr_in& peer);
  // Out of descriptors: takes one waiting connection with the spare descriptor and closes it;
  // false when it could not (then it has waited a little).
  bool shed_one();
  void log_budget_refusals(uint64_t now, bool force);
  // Under list_lock_: shuts down the connection not taken up that has been quiet longest (never one
  // in its receive call or with bytes waiting to be read) and takes it out of every count; false when there is none to
  // shut down now.
  bool make_room_locked();
  // Under list_lock_: a connection not taken up leaves its address's share and the untaken part for
  // good (set_owner took it up).
  void take_up_locked(tag_iocp_record* r);
  // Under list_lock_: the connection not taken up was active now: it goes to the head of the list.
  void touch_locked(tag_iocp_record* r);
  void link_untaken_locked(tag_iocp_record* r);
  void unlink_untaken_locked(tag_iocp_record* r);
  // As a receive call begins: a connection not taken up is active (touch_locked). While the call
  // runs it is never shut down to make room; after it, it is as quiet as any since that moment.
  void touch_for_call(tag_iocp_record* r);
  void sweep();
  void worker_loop(tag_pump_worker* w);
  // Serves the worker's ready connections until none is left; false at stop.
  bool serve_ready(tag_pump_worker* w);
  // Accept thread: the connections held by a worker that has stayed in one procedure since the last
  // look go to the hand-over list, and a free worker is woken to take them.
  void hand_over_held();
  // Serves a connection whose turn this worker holds, until nothing is left to read (the turn is
  // handed back) or the connection closed, or moves it to the worker's later list.
  void on_readable(tag_iocp_record* r, tag_pump_worker* w);
  // Reads once and delivers what it completed. 1: read in full, read again; 2: a short read; 0:
  // nothing to read; -1: the record was closed.
  int read_once(tag_iocp_record* r, tag_pump_worker* w);
  // Delivers the whole packets at the start of data[0..*size) and moves what is left to its start;
  // false on a framing error.
  bool cut_packets(tag_iocp_record* r, uint8_t* data, int* size);
  void deliver(tag_iocp_record* r, int length);
  void close_record(tag_iocp_record* r, int reason, bool silent);

  tag_iocp_record* take_record();
  void recycle_record(tag_iocp_record* r);
  uint8_t* take_assembly();
  void give_assembly(uint8_t* buffer);
  void free_all();

  tag_pump_settings settings_;
  bool started_ = false;
  bool stopped_ = false;
  std::atomic<bool> stop_{false};
  char ip_[64] = {};
  int port_ = 0;
  bool packet_mode_ = true;

  int listen_fd_ = -1;
  int epoll_fd_ = -1;
  int worker_wake_fd_ = -1;   // level-triggered in the epoll set: wakes every worker at stop
  int hand_over_fd_ = -1;     // edge-triggered in the epoll set: wakes one worker to take handed_over_
  int accept_wake_fd_ = -1;   // wakes the accept thread at stop
  // Made before the accept thread listens and freed at stop.
  std::vector<std::unique_ptr<tag_pump_worker>> workers_;
  std::atomic<int> workers_started_{0};
  std::atomic<bool> listening_{false};
  std::atomic<bool> run_ended_{false};
  uint64_t last_sweep_ = 0;
  std::atomic<uint32_t> per_address_{kDefaultPerAddress};
  std::atomic<uint32_t> address_share_{UINT32_MAX};  // set at start from the descriptor limit
  uint64_t connection_budget_ = UINT64_MAX;          // set at start; accept thread only after
  uint64_t untaken_budget_ = UINT64_MAX;             // set at start; accept thread only after
  int spare_fd_ = -1;                                // given up to shed a connection when out of descriptors
  std::atomic<uint64_t> refused_{0};
  std::atomic<uint64_t> budget_refused_{0};
  std::atomic<uint64_t> room_made_{0};
  uint64_t room_logged_ = 0;  // the accept thread's own (its sweep logs)
  // The accept thread's own: budget refusals logged so far, when last, and the last system error.
  uint64_t budget_logged_ = 0;
  uint64_t budget_logged_at_ = 0;
  int budget_errno_ = 0;
  // The accept thread's own: the open connections and those not taken up at the last refusal for
  // the budget.
  uint64_t refused_open_ = 0;
  uint64_t refused_untaken_ = 0;
  // The accept thread's own (it refuses and its sweep logs): refusals logged so far and the
  // address of the last one.
  uint64_t refused_logged_ = 0;
  char refused_from_[64] = {};
  uint64_t last_hand_over_ = 0;  // accept thread only
  std::atomic<uint32_t> generation_{0};

  std::atomic<fun_recv_proc> recv_proc_{nullptr};
  std::atomic<fun_close_proc> close_proc_{nullptr};
  std::atomic<void*> context_{nullptr};

  // Connections taken from a held-up worker, whose turn passes to the worker that takes them.
  std::mutex hand_over_lock_;
  std::vector<tag_iocp_record*> handed_over_;

  // Connections from accept to close (the idle check walks it), under list_lock_.
  std::mutex list_lock_;
  tag_iocp_record* list_head_ = nullptr;
  int list_count_ = 0;
  // Listed connections counted in the budget (not shut down to make room), and those of them not
  // taken up.
  uint64_t budget_count_ = 0;
  uint64_t untaken_count_ = 0;
  // Connections not taken up by IPv4 address (network order); an address with none has no entry.
  std::unordered_map<uint32_t, uint32_t> by_address_;
  // Connections not taken up, the last active (accepted, or as a receive call began) at the head,
  // the one quiet longest at the tail.
  tag_iocp_record* untaken_head_ = nullptr;
  tag_iocp_record* untaken_tail_ = nullptr;
  // Free records (every record made and not serving a connection, kept until stop), under
  // pool_lock_; records made since the start.
  std::mutex pool_lock_;
  tag_iocp_record* pool_head_ = nullptr;
  int pool_count_ = 0;
  std::atomic<uint64_t> records_made_{0};
  // Free assembly buffers, under assembly_lock_.
  std::mutex assembly_lock_;
  std::vector<uint8_t*> assembly_free_;
  // Close procedures of all connections run one at a time.
  std::mutex close_lock_;

  std::unique_ptr<Tthd_work> accept_thread_;
};

}  // namespace kvpump
