// stack_bench: the whole system under load. scripts/stack starts an installation in a temporary
// folder (private MariaDB, guard, the four hosts) and adds N accounts; P client processes sign
// their share of the users in through the login server (source addresses spread over
// 127.0.0.2..201) and attach them to the kernel, then send one-to-one messages to random users
// for a fixed time, keeping a bounded number in flight. Every recipient acknowledges (1003) and
// records the latency of every message from its send to its arrival (the send time travels in
// the text; CLOCK_MONOTONIC is one clock for all processes) and the message's (sender, sequence)
// key; lost (sent, never received) and duplicated are counted over every message. Then, for 5 s
// (the kernel's send time-out), one more user stops reading while another floods it with
// messages; the users' exchange goes on, and its latency during that stall is measured on its own.
//
//   stack_bench [--users N (10000)] [--procs P (8, or one per 1,000 users)] [--seconds S (10)]
//               [--window W (200)] [--rate R] [--step | --rates R1,R2,...] [--p99-ms L (50)]
//               [--rounds N [--pause S (0)]] [--tick-us T (1000)] [--system-cpus LIST] [--client-cpus LIST]
// Last line: stack_bench users=N logins_per_s=A msgs_per_s=X p50_ms=B p99_ms=C
//            stall_p50_ms=E stall_p99_ms=F rss_kb_per_session=D lost=L duplicated=U
//            kernel_us_per_msg=KU db_us_per_msg=DU
// with KU and DU the processor microseconds each message cost the kernel host and the database
// server (CostMeter below; every mode gives them, for each step and for the best).
//
// --rate R sends R messages per second in all: message k of process p of P is due at
// (k * P + p) / R s after the phase starts, so the processes' sends interleave evenly over the
// phase. --step runs phases of S seconds (5 by default) from --rate or 2,000 messages/s, each half
// again the last, until a rate fails: its p99 passes L ms, what it sent is not all delivered
// within 15 s, or the client processes did not send the rate on time (fewer than 98 % of the
// messages due, or more than 5 % of them over 5 ms late: a machine too busy to run the load); a
// failed phase runs once more and the rate fails when both runs fail. Then it runs phases at the
// middle of the highest rate held and the lowest failed until the two are within
// 4 % of each other, so the best rate printed is within 4 % of the highest this run holds (after a
// failed phase the next waits until every message and acknowledgement is through). A line per
// phase (with the client processes' own CPU use), then the database's own ceiling on the same
// database once every acknowledgement is written (rows per second in durable multi-row
// transactions written as the kernel's message writer writes them, bench/common/db_ceiling.h)
// and the last line
//   stack_bench users=N best_msgs_per_s=M p50_ms=A p99_ms=B db_rows_per_s=C kernel_cpu_pct=K
//               lost=L duplicated=U kernel_us_per_msg=KU db_us_per_msg=DU
// with the best phase's delivered rate, latencies and the kernel host's CPU use during it
// (100 = one core); lost and duplicated over the whole run.
//
// --rates R1,R2,... is the open loop: each rate is held for a step of S seconds (20 by default),
// one after another and none run again; a message carries the time it was due to go, so a latency
// runs from the schedule, and a stall of the system (or of the load) adds to the latency of every
// message due meanwhile instead of slowing the senders. A line per step gives p50, p99 and max,
// the longest stall (the longest time nothing arrived while messages were on their way), the
// messages sent and stored (counted in the database: the keys its message table gave out), lost
// and shown twice, the kernel host's processor time, and where its threads spent the step (by
// name: processor, waiting for a processor, asleep, and the kernel wait channels they slept in);
// then the message writer's lines of the kernel's log in the step. The last line is
//   stack_bench_open users=N best_rate=R p99_ms=P max_ms=M stored_lost=L shown_twice=D kernel_cpu_pct=C
//                    kernel_us_per_msg=KU db_us_per_msg=DU
// (open_run() below). --system-cpus and --client-cpus pin the system (database, guard, hosts)
// and the client processes to processor lists ("0-4", "5-7").
//
// --rounds N runs the message road N times over on the one installation, as a system that runs for
// days meets it: each round starts new client processes that sign the same users in again, finds
// the highest rate the open loop holds (steps of --seconds, 5 by default: from --rate, 8,000, each
// half again the last until one fails, then halving the gap between the highest held and the
// lowest failed down to 6 %; a failed rate runs once more; with --rates that fixed ladder instead)
// and ends its client processes; the next starts after --pause seconds. A round of 1,000 users
// takes about a minute and a half. A line per round gives its best rate and p99, and the cost a
// message of its first step (the same rate every round); before and after each round, the
// database's history of changes not yet purged, its modified pages and checkpoint age, the message
// tables' size and the kernel host's memory, threads, descriptors and processor use without load.
// The last line is
//   stack_bench_rounds users=N rounds=K first_rate=R1 last_rate=RK last_over_first=X lowest_rate=L
//                      first_kernel_us_per_msg=.. last_kernel_us_per_msg=.. first_db_us_per_msg=..
//                      last_db_us_per_msg=.. login_failures=F stored_lost=S shown_twice=D
// (rounds_run() below).
//
// The client processes stand in for many users' machines and share this machine's cores with
// the system, so each costs as little per message as it can: one io_uring per process, a
// receive always waiting on every socket, one send per socket per wake-up for everything queued
// on it, no allocation or shared write per message (counters and latency histograms are per
// process, added up by the parent). They wake on a grid of ticks (--tick-us, 1 ms; 0: a wake-up
// per completion or due message): a message goes up to a tick after its due time (stamped when it
// goes) and is taken up to a tick after it arrived, so a latency reads up to a tick long, never
// short.
//
// Threads: every process is single-threaded; the counters the processes share live in one
// anonymous shared mapping made before the fork, each process writing only its own.
#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <linux/io_uring.h>
#include <mysql.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <pwd.h>
#include <sched.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <map>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "bench/common/bench_reaper.h"
#include "bench/common/db_ceiling.h"
#include "bench/common/stack_road.h"
#include "framework/message_packets.h"
#include "framework/mysqlpool.h"
#include "framework/session_packets.h"
#include "platform/paths.h"
#include "platform/profile.h"
#include "platform/service.h"
#include "testkit/stack_load.h"
#include "testkit/stack_port_base.h"
#include "testkit/stack_protocol.h"

namespace {

using kvstack::Bytes;
using kvstack::LatencyHistogram;

// What one client process counts, written only by that process (plain increments of relaxed
// atomics, each process on cache lines of its own) and summed by the parent.
struct alignas(64) ProcSlot {
  std::atomic<uint64_t> logged_in{0};
  std::atomic<uint64_t> login_failures{0};
  std::atomic<uint64_t> sent{0};
  std::atomic<uint64_t> received{0};
  std::atomic<uint64_t> duplicated{0};
  std::atomic<uint64_t> unreadable{0};  // 1002s whose text is not a stamp of this run
  std::atomic<uint64_t> send_failures{0};
  std::atomic<uint64_t> late{0};        // sends made more than kLateNs after their due time
  std::atomic<uint64_t> max_lag_ns{0};  // the longest such delay in the phase (the parent clears it)
  std::atomic<uint64_t> max_latency_us{0};  // the longest latency in the phase (the parent clears it)
};

constexpr uint64_t kLateNs = 5000000;

struct Shared {
  std::atomic<int> go{0};          // 1: message phase, 2: stop sending, 3: the stall phase, 4: finish
  std::atomic<uint64_t> rate{0};   // messages per second in all; 0: keep the window
  std::atomic<uint64_t> phase{0};  // a new phase restarts each process's pacing
  std::atomic<uint64_t> phase_start_ns{0};
  std::atomic<int> stamp_due{0};  // 1: a message carries its due time, not the time it went out
};
static_assert(sizeof(Shared) <= 64, "the slots start 64 bytes into the mapping");

// The shared mapping: Shared, then a ProcSlot and two histograms (the exchange's and the stall's)
// per process.
struct SharedMap {
  Shared* sh = nullptr;
  ProcSlot* slots = nullptr;
  LatencyHistogram* hist = nullptr;        // [procs]
  LatencyHistogram* stall_hist = nullptr;  // [procs]
  int procs = 0;

  static size_t bytes(int procs) {
    return 64 + sizeof(ProcSlot) * size_t(procs) + 2 * sizeof(LatencyHistogram) * size_t(procs);
  }
  bool make(int n) {
    procs = n;
    void* mem = mmap(nullptr, bytes(n), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
    if (mem == MAP_FAILED) {
      std::fprintf(stderr, "mmap of %zu bytes failed: errno %d\n", bytes(n), errno);
      return false;
    }
    auto* b = static_cast<uint8_t*>(mem);
    sh = new (b) Shared();
    slots = reinterpret_cast<ProcSlot*>(b + 64);
    for (int i = 0; i < n; ++i) new (&slots[i]) ProcSlot();
    hist = reinterpret_cast<LatencyHistogram*>(b + 64 + sizeof(ProcSlot) * size_t(n));
    stall_hist = hist + n;  // the anonymous mapping starts zeroed
    return true;
  }
  // Unmaps the mapping (the processes that used it have ended).
  void release() {
    if (sh) munmap(sh, bytes(procs));
    sh = nullptr;
    slots = nullptr;
    hist = stall_hist = nullptr;
  }
  uint64_t sum(std::atomic<uint64_t> ProcSlot::*field) const {
    uint64_t t = 0;
    for (int i = 0; i < procs; ++i) t += (slots[i].*field).load(std::memory_order_relaxed);
    return t;
  }
  uint64_t max_of(std::atomic<uint64_t> ProcSlot::*field) const {
    uint64_t t = 0;
    for (int i = 0; i < procs; ++i) t = std::max(t, (slots[i].*field).load(std::memory_order_relaxed));
    return t;
  }
  void clear_phase() const {
    for (int i = 0; i < procs; ++i) {
      hist[i].clear();
      slots[i].max_lag_ns.store(0, std::memory_order_relaxed);
      slots[i].max_latency_us.store(0, std::memory_order_relaxed);
    }
  }
  std::vector<uint64_t> merged(const LatencyHistogram* h) const {
    std::vector<const LatencyHistogram*> parts;
    for (int i = 0; i < procs; ++i) parts.push_back(&h[i]);
    return kvstack::merge_histograms(parts.data(), parts.size());
  }
};

void bump(std::atomic<uint64_t>& c, uint64_t by = 1) {
  c.store(c.load(std::memory_order_relaxed) + by, std::memory_order_relaxed);
}

uint64_t now_ns() {
  timespec t{};
  clock_gettime(CLOCK_MONOTONIC, &t);
  return uint64_t(t.tv_sec) * 1000000000ull + uint64_t(t.tv_nsec);
}

using kvbench::connect_to;
using kvbench::read_one;
using kvbench::send_all;
using kvbench::sign_in;

// The client processes' engine: one io_uring per process. Each signed-in socket always has one
// receive in the ring; what a wake-up queues for a socket (messages and acknowledgements) goes
// out in one send; one io_uring_enter per wake-up hands the ring every new request and sleeps until
// a request completes or the next message is due. So a message costs no system call of its own
// beyond what the system's socket layer does for it.
//
// Owner: one client process, one thread.
class Ring {
 public:
  ~Ring() {
    if (fd_ >= 0) close(fd_);
  }
  bool open(unsigned entries) {
    io_uring_params p{};
    p.flags = IORING_SETUP_CQSIZE | IORING_SETUP_SINGLE_ISSUER | IORING_SETUP_DEFER_TASKRUN;
    p.cq_entries = entries * 4;
    fd_ = static_cast<int>(syscall(__NR_io_uring_setup, entries, &p));
    if (fd_ < 0 && errno == EINVAL) {  // a kernel older than 6.1
      p = io_uring_params{};
      p.flags = IORING_SETUP_CQSIZE;
      p.cq_entries = entries * 4;
      fd_ = static_cast<int>(syscall(__NR_io_uring_setup, entries, &p));
    }
    if (fd_ < 0) {
      std::fprintf(stderr, "io_uring_setup failed: errno %d\n", errno);
      return false;
    }
    size_t sq_bytes = p.sq_off.array + p.sq_entries * sizeof(unsigned);
    size_t cq_bytes = p.cq_off.cqes + p.cq_entries * sizeof(io_uring_cqe);
    const bool single = (p.features & IORING_FEAT_SINGLE_MMAP) != 0;
    if (single) sq_bytes = cq_bytes = std::max(sq_bytes, cq_bytes);
    void* sq = mmap(nullptr, sq_bytes, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_POPULATE, fd_, IORING_OFF_SQ_RING);
    void* cq =
        single ? sq
               : mmap(nullptr, cq_bytes, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_POPULATE, fd_, IORING_OFF_CQ_RING);
    void* sqes = mmap(nullptr, p.sq_entries * sizeof(io_uring_sqe), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_POPULATE,
                      fd_, IORING_OFF_SQES);
    if (sq == MAP_FAILED || cq == MAP_FAILED || sqes == MAP_FAILED) {
      std::fprintf(stderr, "mmap of the io_uring failed: errno %d\n", errno);
      return false;
    }
    auto* sqb = static_cast<uint8_t*>(sq);
    auto* cqb = static_cast<uint8_t*>(cq);
    sq_head_ = reinterpret_cast<unsigned*>(sqb + p.sq_off.head);
    sq_tail_ = reinterpret_cast<unsigned*>(sqb + p.sq_off.tail);
    sq_mask_ = *reinterpret_cast<unsigned*>(sqb + p.sq_off.ring_mask);
    sq_array_ = reinterpret_cast<unsigned*>(sqb + p.sq_off.array);
    sq_entries_ = p.sq_entries;
    cq_entries_ = p.cq_entries;
    cq_head_ = reinterpret_cast<unsigned*>(cqb + p.cq_off.head);
    cq_tail_ = reinterpret_cast<unsigned*>(cqb + p.cq_off.tail);
    cq_mask_ = *reinterpret_cast<unsigned*>(cqb + p.cq_off.ring_mask);
    cqes_ = reinterpret_cast<io_uring_cqe*>(cqb + p.cq_off.cqes);
    sqes_ = static_cast<io_uring_sqe*>(sqes);
    tail_ = *sq_tail_;
    return true;
  }

  void recv(int fd, void* buf, size_t len, uint64_t user) { post(IORING_OP_RECV, fd, buf, len, 0, user); }
  void send(int fd, const void* buf, size_t len, uint64_t user) {
    post(IORING_OP_SEND, fd, buf, len, MSG_NOSIGNAL, user);
  }

  // Hands over every new request and waits until one completes or `timeout_ns` has passed
  // (`batch`: until the time-out anyway, unless the queue of completions fills up).
  void enter(uint64_t timeout_ns, bool batch) {
    __atomic_store_n(sq_tail_, tail_, __ATOMIC_RELEASE);
    const unsigned pending = tail_ - __atomic_load_n(sq_head_, __ATOMIC_ACQUIRE);
    __kernel_timespec ts{static_cast<long long>(timeout_ns / 1000000000ull),
                         static_cast<long long>(timeout_ns % 1000000000ull)};
    io_uring_getevents_arg arg{};
    arg.sigmask_sz = _NSIG / 8;
    arg.ts = reinterpret_cast<uint64_t>(&ts);
    const unsigned wait = ready() ? 0 : batch ? cq_entries_ : 1;
    long r = syscall(__NR_io_uring_enter, fd_, pending, wait, IORING_ENTER_GETEVENTS | IORING_ENTER_EXT_ARG, &arg,
                     sizeof arg);
    if (r < 0 && errno != ETIME && errno != EINTR && errno != EBUSY && errno != EAGAIN)
      std::fprintf(stderr, "io_uring_enter failed: errno %d\n", errno);
  }

  // Whether a completion waits to be taken.
  bool ready() const { return *cq_head_ != __atomic_load_n(cq_tail_, __ATOMIC_ACQUIRE); }

  // Calls f(user_data, result) for every completion; returns how many there were.
  template <class F>
  unsigned completions(F&& f) {
    const unsigned first = *cq_head_;
    unsigned head = first;
    for (;;) {
      const unsigned tail = __atomic_load_n(cq_tail_, __ATOMIC_ACQUIRE);
      if (head == tail) break;
      while (head != tail) {
        const io_uring_cqe& c = cqes_[head & cq_mask_];
        const uint64_t user = c.user_data;
        const int res = c.res;
        ++head;
        __atomic_store_n(cq_head_, head, __ATOMIC_RELEASE);
        f(user, res);
      }
    }
    return head - first;
  }

 private:
  // Queues one receive or send of len bytes at buf on fd.
  void post(uint8_t opcode, int fd, const void* buf, size_t len, uint32_t msg_flags, uint64_t user) {
    io_uring_sqe* e = next();
    e->opcode = opcode;
    e->fd = fd;
    e->addr = reinterpret_cast<uint64_t>(buf);
    e->len = static_cast<uint32_t>(len);
    e->msg_flags = msg_flags;
    e->user_data = user;
  }
  io_uring_sqe* next() {
    if (tail_ - __atomic_load_n(sq_head_, __ATOMIC_ACQUIRE) >= sq_entries_) {
      // Full: hand the requests over without waiting.
      __atomic_store_n(sq_tail_, tail_, __ATOMIC_RELEASE);
      long r = syscall(__NR_io_uring_enter, fd_, tail_ - *sq_head_, 0, 0, nullptr, 0);
      if (r < 0) std::fprintf(stderr, "io_uring_enter failed: errno %d\n", errno);
    }
    const unsigned i = tail_ & sq_mask_;
    sq_array_[i] = i;
    ++tail_;
    io_uring_sqe* e = &sqes_[i];
    std::memset(e, 0, sizeof *e);
    return e;
  }

  int fd_ = -1;
  unsigned *sq_head_ = nullptr, *sq_tail_ = nullptr, *sq_array_ = nullptr, *cq_head_ = nullptr, *cq_tail_ = nullptr;
  unsigned sq_mask_ = 0, cq_mask_ = 0, sq_entries_ = 0, cq_entries_ = 0, tail_ = 0;
  io_uring_sqe* sqes_ = nullptr;
  io_uring_cqe* cqes_ = nullptr;
};

constexpr size_t kRecvBytes = 16384;
constexpr uint64_t kRecvTag = 1, kSendTag = 2;
// A wake-up that takes this many completions or more makes the next one wait for the tick.
constexpr unsigned kBusyCompletions = 8;

struct Session {
  int fd = -1;
  uint32_t uid = 0;
  uint32_t seq = 0;
  bool queued = false;   // on the list of sockets with bytes to send
  bool sending = false;  // a send of `flight` is in the ring
  size_t have = 0;       // bytes in `in` (the start of a packet not whole yet)
  size_t flight_done = 0;
  Bytes in;      // the receive buffer (kRecvBytes)
  Bytes out;     // messages and acknowledgements queued in this wake-up
  Bytes flight;  // what the ring is sending
};

// A client process: users [first, first + count) of all users [base, base + total). Each wake-up
// takes every completed receive (reads every packet in it, queues an acknowledgement for each
// message), queues the messages that are due by then, then puts one send per socket with queued
// bytes into the ring; it sleeps until the next message is due or a request completes.
int client_process(const SharedMap& map, int gate_port, uint32_t base, uint32_t total, uint32_t first, uint32_t count,
                   const std::string& password, unsigned window, uint64_t tick_ns, int index) {
  Shared* sh = map.sh;
  ProcSlot& me = map.slots[index];
  LatencyHistogram& hist = map.hist[index];
  LatencyHistogram& stall_hist = map.stall_hist[index];
  const uint64_t procs = uint64_t(map.procs);
  std::string digest = kvstack::digest_of(password);
  std::vector<Session> sessions(count);
  std::vector<uint32_t> live;  // indexes of the signed-in sessions
  for (uint32_t i = 0; i < count; ++i) {
    uint32_t uid = first + i;
    std::string source = "127.0.0." + std::to_string(2 + (uid % 200));
    int k = sign_in(gate_port, uid, digest, source);
    if (k < 0) {
      bump(me.login_failures);
      continue;
    }
    sessions[i].fd = k;
    sessions[i].uid = uid;
    sessions[i].in.resize(kRecvBytes);
    sessions[i].out.reserve(4096);
    sessions[i].flight.reserve(4096);
    live.push_back(i);
    bump(me.logged_in);
  }
  Ring ring;
  if (!ring.open(4096)) return 1;
  for (uint32_t i : live) ring.recv(sessions[i].fd, sessions[i].in.data(), kRecvBytes, uint64_t(i) << 8 | kRecvTag);
  while (sh->go.load() == 0) usleep(1000);

  std::mt19937 rng(static_cast<unsigned>(index * 7919 + 1));
  kvstack::SeenTable seen(total);
  std::vector<uint32_t> queued;
  queued.reserve(count);
  size_t next = 0;
  uint64_t phase = ~0ull, phase_t0 = 0, rate = 0, k = 0;
  bool busy = false;  // the last wake-up took many completions (kBusyCompletions)
  const bool stamp_due = sh->stamp_due.load() != 0;
  // Message k of this process in a phase is due at phase_t0 + (k * procs + index) / rate s: the
  // processes' sends interleave evenly over the phase.
  auto due_ns = [&](uint64_t n) { return phase_t0 + (n * procs + uint64_t(index)) * 1000000000ull / rate; };
  auto queue = [&](Session& s, const uint8_t* p, size_t n) {
    s.out.insert(s.out.end(), p, p + n);
    if (!s.queued) {
      s.queued = true;
      queued.push_back(uint32_t(&s - sessions.data()));
    }
  };
  auto send_one = [&](uint64_t stamp) {
    Session& s = sessions[live[next++ % live.size()]];
    uint32_t to = base + rng() % total;
    if (to == s.uid) to = base + (to - base + 1) % total;
    uint8_t p[kvstack::message_size(kvstack::kStampTextMax)];
    queue(s, p, kvstack::write_message(p, s.uid, to, stamp, ++s.seq));
    bump(me.sent);
  };
  auto start_send = [&](uint32_t i) {
    Session& s = sessions[i];
    s.flight.swap(s.out);
    s.out.clear();
    s.flight_done = 0;
    s.sending = true;
    ring.send(s.fd, s.flight.data(), s.flight.size(), uint64_t(i) << 8 | kSendTag);
  };
  // The packets a receive brought: record each message and queue its acknowledgement.
  auto take = [&](uint32_t i, size_t got, uint64_t at_ns, LatencyHistogram& h) {
    Session& s = sessions[i];
    s.have += got;
    size_t at = 0;
    while (s.have - at >= 12) {
      const uint8_t* p = s.in.data() + at;
      uint32_t len = kv::load_u32(p);
      if (len < 12 || len > kRecvBytes) {
        std::fprintf(stderr, "user %u: a packet of %u bytes from the kernel\n", s.uid, len);
        at = s.have;
        break;
      }
      if (s.have - at < len) break;
      at += len;
      uint16_t status = 0;
      if (kv::load_u32(p + 4) != 1002 || len < kv::kInnerHeadSize || !kv::read_inner_status(p, len, status) ||
          status != kv::kMessageStatusLive)
        continue;
      uint64_t sent_ns = 0;
      uint32_t from = 0, seq = 0;
      kv::tag_inner_message m;
      const bool whole = kv::read_inner_message(p, len, m);
      if (whole && kvstack::read_stamp(m.packed, m.packed_length, sent_ns, from, seq) && from >= base &&
          from - base < total) {
        const uint64_t latency_us = at_ns > sent_ns ? (at_ns - sent_ns) / 1000 : 0;
        h.add(latency_us);
        if (latency_us > me.max_latency_us.load(std::memory_order_relaxed))
          me.max_latency_us.store(latency_us, std::memory_order_relaxed);
        if (!seen.first_time(from - base, seq)) bump(me.duplicated);
        bump(me.received);
      } else {
        bump(me.unreadable);
      }
      if (!whole) continue;  // no id to acknowledge
      uint8_t ack[kv::kMessageAckIdEnd + 1];
      kv::TMemPut put(ack, sizeof ack);
      put.put_zeros(kv::kPacketHeadSize);
      kv::put_message_ack_body(put, m.message_id, {});
      kv::write_packet_head(ack, 1003, sizeof ack);
      queue(s, ack, sizeof ack);
    }
    if (at) std::memmove(s.in.data(), s.in.data() + at, s.have - at);
    s.have -= at;
    ring.recv(s.fd, s.in.data() + s.have, kRecvBytes - s.have, uint64_t(i) << 8 | kRecvTag);
  };
  for (;;) {
    const int go = sh->go.load(std::memory_order_acquire);
    if (go >= 4) break;
    uint64_t now = now_ns();
    uint64_t timeout = 2000000;  // between phases: look at `go` every 2 ms
    if ((go == 1 || go == 3) && !live.empty()) {
      if (sh->phase.load() != phase) {
        phase = sh->phase.load();
        phase_t0 = sh->phase_start_ns.load();
        rate = sh->rate.load();
        k = 0;
      }
      if (rate > 0) {
        for (uint64_t due = due_ns(k); due <= now; due = due_ns(++k)) {
          const uint64_t lag = now - due;
          if (lag > kLateNs) {
            bump(me.late);
            if (lag > me.max_lag_ns.load(std::memory_order_relaxed))
              me.max_lag_ns.store(lag, std::memory_order_relaxed);
          }
          send_one(stamp_due ? due : now);
        }
        timeout = due_ns(k) - now;
      } else {
        // The whole system keeps about `window` messages in flight; this process sends at most
        // its share of them per wake-up.
        uint64_t sent = map.sum(&ProcSlot::sent), received = map.sum(&ProcSlot::received);
        uint64_t room = sent - received < window ? window - (sent - received) : 0;
        room = std::min<uint64_t>(room, window / procs + 1);
        for (uint64_t i = 0; i < room; ++i) send_one(now);
        timeout = 1000000;
      }
    }
    // One send per socket for everything queued on it (a socket whose last send is still in
    // the ring starts its next one when that completes).
    for (uint32_t i : queued) {
      sessions[i].queued = false;
      if (!sessions[i].sending) start_send(i);
    }
    queued.clear();
    // With a tick, a busy process (kBusyCompletions) wakes on a grid of ticks (each process's shifted by its share
    // of a tick): a wake-up sends what fell due since the last one and takes every completion; it
    // sleeps through completions until the next grid point. When that wake-up found nothing
    // (and an idle one), it sleeps until the first completion or the grid point of the next due
    // message.
    const uint64_t before = now_ns();
    if (tick_ns) {
      const uint64_t shift = tick_ns * uint64_t(index) / procs;
      auto grid_after = [&](uint64_t t) { return ((t - shift) / tick_ns + 1) * tick_ns + shift; };
      const uint64_t next_grid = grid_after(before);
      const uint64_t target = std::max(next_grid, grid_after(before + timeout - 1));
      uint64_t after = before;
      if (busy) {
        ring.enter(next_grid - before, true);
        after = now_ns();
      }
      if (!ring.ready() && after < target) ring.enter(target - after, false);
    } else {
      ring.enter(timeout, false);
    }
    const uint64_t at_ns = now_ns();
    LatencyHistogram& h = sh->go.load(std::memory_order_relaxed) == 3 ? stall_hist : hist;
    busy = ring.completions([&](uint64_t user, int res) {
      const uint32_t i = static_cast<uint32_t>(user >> 8);
      Session& s = sessions[i];
      if ((user & 0xff) == kRecvTag) {
        if (res > 0) {
          take(i, size_t(res), at_ns, h);
        } else if (sh->go.load() < 4) {
          std::fprintf(stderr, "receive for user %u: %s\n", s.uid,
                       res == 0 ? "the kernel closed" : std::strerror(-res));
        }
        return;
      }
      if (res < 0) {
        std::fprintf(stderr, "send to the kernel for user %u failed: %s\n", s.uid, std::strerror(-res));
        bump(me.send_failures);
        s.flight_done = s.flight.size();
      } else {
        s.flight_done += size_t(res);
      }
      if (s.flight_done < s.flight.size()) {
        ring.send(s.fd, s.flight.data() + s.flight_done, s.flight.size() - s.flight_done, uint64_t(i) << 8 | kSendTag);
        return;
      }
      s.sending = false;
      if (!s.out.empty()) start_send(i);
    }) >= kBusyCompletions;
  }
  for (Session& s : sessions)
    if (s.fd >= 0) close(s.fd);
  return 0;
}

using kvbench::rss_kb;

// The kernel host's log file in the installation (the guard gives each host its own).
std::string kernel_log_path(const std::string& root) { return root + "/korvu/log/korvuhost.log"; }

// The process running `exe` (0 when none).
pid_t kernel_pid(const std::string& exe) { return kvbench::process_of(exe); }

// User and system CPU time of a process so far, in seconds.
double cpu_seconds(pid_t pid) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/stat");
  std::string all((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  size_t close_paren = all.rfind(')');
  if (close_paren == std::string::npos) return 0;
  std::vector<std::string> fields;
  std::string field;
  for (size_t i = close_paren + 2; i <= all.size(); ++i) {
    if (i == all.size() || all[i] == ' ') {
      fields.push_back(field);
      field.clear();
    } else {
      field += all[i];
    }
  }
  // Fields after the name: state is the first; utime and stime are the 12th and 13th.
  if (fields.size() < 13) return 0;
  return double(std::atoll(fields[11].c_str()) + std::atoll(fields[12].c_str())) / double(sysconf(_SC_CLK_TCK));
}

// The last line of a tool's output that is a whole number (warnings may stand before it);
// `none` when no line is.
uint64_t last_number_line(const std::string& text, uint64_t none) {
  size_t end = text.size();
  while (end > 0) {
    size_t begin = text.rfind('\n', end - 1);
    begin = begin == std::string::npos ? 0 : begin + 1;
    const std::string line = text.substr(begin, end - begin);
    if (!line.empty() && line.find_first_not_of("0123456789") == std::string::npos)
      return std::strtoull(line.c_str(), nullptr, 10);
    end = begin > 0 ? begin - 1 : 0;
  }
  return none;
}

// Recipient rows still stored (messages not acknowledged yet); the acknowledgements are written
// in batches and lag behind at the highest rates, so this looks up to `looks` times, 100 ms apart
// (60 s and more), for the count to settle at 0.
uint64_t db_rows_left(const std::string& script, const std::string& root, int looks = 600) {
  uint64_t left = ~0ull;
  for (int i = 0; i < looks && left != 0; ++i) {
    int code = -1;
    // The count comes back in the output itself: a file would be appended to, and its first line
    // would stay the first count read.
    std::string text;
    if (!kv::run_program({script, "sql", "--root", root, "--query", "select count(*) from im_immesser"}, &text, "",
                         30000, code) ||
        code != 0)
      return ~0ull;
    // The last line that is a number (a warning on standard error may come first).
    left = last_number_line(text, ~0ull);
    if (left == ~0ull) return left;
    if (left) usleep(100000);
  }
  return left;
}

// The times the client processes went to sleep so far (voluntary context switches).
uint64_t children_sleeps(const std::vector<pid_t>& children) {
  uint64_t t = 0;
  for (pid_t c : children) {
    std::ifstream f("/proc/" + std::to_string(c) + "/status");
    std::string key;
    while (f >> key) {
      if (key == "voluntary_ctxt_switches:") {
        uint64_t v = 0;
        f >> v;
        t += v;
        break;
      }
      f.ignore(4096, '\n');
    }
  }
  return t;
}

double children_cpu(const std::vector<pid_t>& children) {
  double t = 0;
  for (pid_t c : children) t += cpu_seconds(c);
  return t;
}

// Ends the client processes and adds up their counts: a message is lost when it was sent and
// never received (a duplicate does not make up for it).
struct Tally {
  uint64_t sent = 0, received = 0, dup = 0, unreadable = 0, lost = 0;
};
Tally end_clients(const SharedMap& map, const std::vector<pid_t>& children) {
  map.sh->go = 4;
  for (pid_t c : children) {
    int st = 0;
    waitpid(c, &st, 0);
  }
  Tally t;
  t.sent = map.sum(&ProcSlot::sent);
  t.received = map.sum(&ProcSlot::received);
  t.dup = map.sum(&ProcSlot::duplicated);
  t.unreadable = map.sum(&ProcSlot::unreadable);
  t.lost = t.sent > t.received - t.dup ? t.sent - (t.received - t.dup) : 0;
  return t;
}

// A step of the load (a phase of --step, a step of --rates): the counters at its start, and what
// it did by its end, when the processes stop sending.
struct StepEnd {
  double secs = 0;     // how long it ran
  double cpu = 0;      // the kernel host's processor time, % of a core
  double clients = 0;  // the client processes' processor time, s
  uint64_t sent = 0, late = 0;
  double max_lag_ms = 0;
};
class Step {
 public:
  // Clears the phase figures and starts the processes sending `rate` messages a second.
  Step(const SharedMap& map, pid_t kpid, const std::vector<pid_t>& children, uint64_t rate)
      : map_(map), kpid_(kpid), children_(children) {
    map.clear_phase();
    received0_ = map.sum(&ProcSlot::received);
    sent0_ = map.sum(&ProcSlot::sent);
    late0_ = map.sum(&ProcSlot::late);
    cpu0_ = cpu_seconds(kpid);
    clients0_ = children_cpu(children);
    t0_ = now_ns();
    map.sh->rate = rate;
    map.sh->phase_start_ns = t0_;
    map.sh->phase++;
    map.sh->go = 1;
  }
  uint64_t t0() const { return t0_; }
  uint64_t received() const { return map_.sum(&ProcSlot::received) - received0_; }
  // Stops the sending and takes the step's figures.
  StepEnd end() const {
    map_.sh->go = 2;
    StepEnd e;
    e.secs = double(now_ns() - t0_) / 1e9;
    e.cpu = (cpu_seconds(kpid_) - cpu0_) / e.secs * 100.0;
    e.clients = children_cpu(children_) - clients0_;
    e.sent = map_.sum(&ProcSlot::sent) - sent0_;
    e.late = map_.sum(&ProcSlot::late) - late0_;
    e.max_lag_ms = double(map_.max_of(&ProcSlot::max_lag_ns)) / 1e6;
    return e;
  }

 private:
  const SharedMap& map_;
  pid_t kpid_;
  const std::vector<pid_t>& children_;
  uint64_t received0_ = 0, sent0_ = 0, late0_ = 0, t0_ = 0;
  double cpu0_ = 0, clients0_ = 0;
};

// The processor time each message costs the kernel host and the database server: their user and
// system time (/proc/PID/stat) from a step's start until the step's work is done, divided by the
// messages delivered meanwhile. Read at the step's end it would leave out the work on the
// messages still on their way, so the open mode reads it once every message of the step has
// arrived and every acknowledgement is written (the next step starts only then), the window and
// step modes once every message has arrived. Both processes' clocks tick in 1/100 s: a step of
// a few seconds reads to a fraction of a percent.
struct MessageCost {
  double kernel_us = 0, db_us = 0;  // per message; 0 when no message was delivered
};
class CostMeter {
 public:
  // Starts counting (at the step's start).
  CostMeter(pid_t kernel, pid_t db)
      : kernel_(kernel), db_(db), kernel0_(kernel > 0 ? cpu_seconds(kernel) : 0), db0_(db > 0 ? cpu_seconds(db) : 0) {}
  // The cost of each of the `delivered` messages since the start.
  MessageCost take(uint64_t delivered) const {
    MessageCost c;
    if (delivered == 0) return c;
    if (kernel_ > 0) c.kernel_us = (cpu_seconds(kernel_) - kernel0_) / double(delivered) * 1e6;
    if (db_ > 0) c.db_us = (cpu_seconds(db_) - db0_) / double(delivered) * 1e6;
    return c;
  }

 private:
  pid_t kernel_, db_;
  double kernel0_, db0_;
};

// Waits (bounded by `limit_ns`) until every message sent has been received.
bool drained(const SharedMap& map, uint64_t limit_ns) {
  const uint64_t d0 = now_ns();
  for (;;) {
    if (map.sum(&ProcSlot::received) + map.sum(&ProcSlot::unreadable) >= map.sum(&ProcSlot::sent)) return true;
    if (now_ns() - d0 >= limit_ns) return false;
    usleep(10000);
  }
}

// Where the kernel host's threads spend a step, by thread name: processor time, time waiting for
// a processor (runnable, not running: /proc/.../schedstat) and time asleep (the rest of the
// step), and what the sleeping ones wait in (their kernel wait channel, sampled).
class ThreadWaits {
 public:
  void begin(pid_t pid) {
    pid_ = pid;
    start_.clear();
    samples_.clear();
    sample_count_ = 0;
    t0_ = now_ns();
    for (const auto& [tid, name] : tasks()) start_[tid] = {name, schedstat(tid)};
  }
  // One look at every thread: the sleeping ones count their wait channel.
  void sample() {
    ++sample_count_;
    for (const auto& [tid, name] : tasks()) {
      const std::string base = "/proc/" + std::to_string(pid_) + "/task/" + std::to_string(tid);
      std::ifstream st(base + "/stat");
      std::string all((std::istreambuf_iterator<char>(st)), std::istreambuf_iterator<char>());
      const size_t paren = all.rfind(')');
      if (paren == std::string::npos || paren + 2 >= all.size()) continue;
      const char state = all[paren + 2];
      if (state != 'S' && state != 'D') continue;
      std::ifstream w(base + "/wchan");
      std::string wchan;
      std::getline(w, wchan);
      ++samples_[name][wchan.empty() || wchan == "0" ? "?" : wchan];
    }
  }
  // One line per thread name: threads, processor, queued and asleep milliseconds in the step, and
  // the wait channels that held its sleeping threads in most samples.
  void print() const {
    const double wall_ms = double(now_ns() - t0_) / 1e6;
    struct Sum {
      int threads = 0;
      double cpu_ms = 0, queued_ms = 0;
    };
    std::map<std::string, Sum> sums;
    for (const auto& [tid, name] : tasks()) {
      auto it = start_.find(tid);
      const auto now = schedstat(tid);
      Sum& s = sums[name];
      ++s.threads;
      const auto from = it == start_.end() ? std::pair<uint64_t, uint64_t>{0, 0} : it->second.second;
      s.cpu_ms += double(now.first - from.first) / 1e6;
      s.queued_ms += double(now.second - from.second) / 1e6;
    }
    for (const auto& [name, s] : sums) {
      const double asleep = std::max(0.0, wall_ms * s.threads - s.cpu_ms - s.queued_ms);
      std::printf("  threads %s x%d: cpu_ms=%.0f waiting_for_cpu_ms=%.0f asleep_ms=%.0f", name.c_str(), s.threads,
                  s.cpu_ms, s.queued_ms, asleep);
      auto it = samples_.find(name);
      if (it != samples_.end() && sample_count_) {
        std::vector<std::pair<uint64_t, std::string>> top;
        for (const auto& [wchan, n] : it->second) top.push_back({n, wchan});
        std::sort(top.rbegin(), top.rend());
        std::printf(" asleep_in:");
        for (size_t i = 0; i < top.size() && i < 3; ++i)
          std::printf(" %s=%.1f", top[i].second.c_str(), double(top[i].first) / double(sample_count_));
      }
      std::printf("\n");
    }
  }

 private:
  // Every thread of the process with its name.
  std::vector<std::pair<pid_t, std::string>> tasks() const {
    std::vector<std::pair<pid_t, std::string>> out;
    const std::string dir = "/proc/" + std::to_string(pid_) + "/task";
    DIR* d = opendir(dir.c_str());
    if (!d) return out;
    while (dirent* e = readdir(d)) {
      if (e->d_name[0] < '0' || e->d_name[0] > '9') continue;
      std::ifstream c(dir + "/" + e->d_name + "/comm");
      std::string name;
      std::getline(c, name);
      out.push_back({static_cast<pid_t>(std::atol(e->d_name)), name});
    }
    closedir(d);
    return out;
  }
  // (processor ns, ns runnable but waiting for a processor) of a thread so far.
  std::pair<uint64_t, uint64_t> schedstat(pid_t tid) const {
    std::ifstream f("/proc/" + std::to_string(pid_) + "/task/" + std::to_string(tid) + "/schedstat");
    uint64_t cpu = 0, queued = 0;
    f >> cpu >> queued;
    return {cpu, queued};
  }

  pid_t pid_ = 0;
  uint64_t t0_ = 0;
  uint64_t sample_count_ = 0;
  std::map<pid_t, std::pair<std::string, std::pair<uint64_t, uint64_t>>> start_;
  std::map<std::string, std::map<std::string, uint64_t>> samples_;  // name -> wait channel -> samples
};

// The messages the database has stored so far: the next key its message table gives (every stored
// message takes one key, and a group's insert takes exactly as many as it has messages); 0 when it
// cannot be read.
uint64_t db_next_message_key(const std::string& script, const std::string& root) {
  int code = -1;
  std::string text;
  if (!kv::run_program({script, "sql", "--root", root, "--query",
                        "select auto_increment from information_schema.tables where table_schema = database() and "
                        "table_name = 'im_immess'"},
                       &text, "", 30000, code) ||
      code != 0)
    return 0;
  return last_number_line(text, 0);
}

// The database's durable commits seen from outside the kernel: a connection of its own changes
// one row and commits (autocommit) every 10 ms, and each step reports how many such commits ran,
// the slowest and when it began, and how many took 50 ms or more (and when: OpenSteps counts the
// stalls that overlap one). A slow flush of the server's log
// delays every commit then running, this one and the kernel's groups alike.
//
// Owner: OpenSteps; its own thread between start() and stop().
class FlushProbe {
 public:
  ~FlushProbe() { stop(); }
  bool start(const kv::tag_db_settings& s) {
    pool_ = std::make_unique<kv::Tfun_mysqlpool>(1, s.host, s.user, s.password, s.database, s.port);
    if (!pool_->connect_all("utf8")) return false;
    kv::Tmysql_lease lease(pool_.get());
    if (!lease ||
        !run(lease.get(),
             "create table if not exists bench_flush_probe (id int primary key, n bigint) "
             "engine=innodb") ||
        !run(lease.get(), "insert ignore into bench_flush_probe values (1, 0)"))
      return false;
    lease.release();
    thread_ = std::thread([this] { loop(); });
    return true;
  }
  void stop() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
  }
  struct Figures {
    uint64_t commits = 0, slow = 0, max_ns = 0, max_from_ns = 0;
    std::vector<std::pair<uint64_t, uint64_t>> slow_times;  // (from, to) of each slow commit
  };
  // The figures since the last call.
  Figures take() {
    std::lock_guard<std::mutex> guard(lock_);
    Figures f = figures_;
    figures_ = Figures{};
    return f;
  }

 private:
  static bool run(MYSQL* h, const char* sql) { return mysql_real_query(h, sql, std::strlen(sql)) == 0; }
  void loop() {
    kv::Tmysql_lease lease(pool_.get());
    if (!lease) return;
    while (!stop_) {
      const uint64_t t0 = now_ns();
      const bool ok = run(lease.get(), "update bench_flush_probe set n = n + 1 where id = 1");
      const uint64_t took = now_ns() - t0;
      if (ok) {
        std::lock_guard<std::mutex> guard(lock_);
        ++figures_.commits;
        if (took >= 50000000) {
          ++figures_.slow;
          figures_.slow_times.push_back({t0, t0 + took});
        }
        if (took > figures_.max_ns) {
          figures_.max_ns = took;
          figures_.max_from_ns = t0;
        }
      }
      usleep(10000);
    }
  }

  std::unique_ptr<kv::Tfun_mysqlpool> pool_;
  std::thread thread_;
  std::atomic<bool> stop_{false};
  std::mutex lock_;
  Figures figures_;
};

// The kernel host's log lines of the message writer written since `offset` (which moves on).
void print_writer_lines(const std::string& log_path, std::streamoff& offset) {
  std::ifstream f(log_path);
  if (!f) return;
  f.seekg(offset);
  std::string line;
  while (std::getline(f, line)) {
    if (line.find("messages: ") != std::string::npos) std::printf("  kernel: %s\n", line.c_str());
  }
  f.clear();
  f.seekg(0, std::ios::end);
  offset = f.tellg();
}

// What one open-loop step measured.
struct OpenFigures {
  uint64_t rate = 0, sent = 0, stored = 0, lost = 0, dup = 0;
  double p50 = 0, p99 = 0, max = 0, cpu = 0;
  bool delivered = false;  // every message sent in the step arrived, once, and was stored
  MessageCost cost;
  // Whether the step held the rate: everything delivered once and stored, the p99 under the limit.
  bool held(double p99_limit) const { return delivered && p99 < p99_limit; }
};

// The database settings the installation's servers use.
kv::tag_db_settings installation_db(const std::string& root) {
  const std::string cfg = root + "/korvu/config/svrconfig.ini";
  kv::tag_db_settings s;
  s.host = kv::profile_get_string(cfg, "db", "host", "127.0.0.1");
  s.port = static_cast<uint32_t>(kv::profile_get_int(cfg, "db", "port", 3306));
  s.user = kv::profile_get_string(cfg, "db", "user", "");
  s.password = kv::profile_get_string(cfg, "db", "pswd", "");
  s.database = kv::profile_get_string(cfg, "db", "db", "");
  return s;
}

// The open loop's steps on one installation: each rate held for a whole step of S seconds; every
// message carries its due time, so a latency runs from when it was due to go, and a stall of the
// system or of the load adds to it. After a step, run() waits until every message has arrived and
// every acknowledgement is written (so the next step starts on a quiet system) and prints the
// step's line, its stalls and commit probe, the kernel's threads and the writer's log lines.
//
// Owner: open_run() or rounds_run(), on the parent's one thread (the commit probe has its own).
class OpenSteps {
 public:
  OpenSteps(const std::string& root, const std::string& script, pid_t kpid, pid_t dbpid)
      : root_(root), script_(script), kernel_log_(kernel_log_path(root)), kpid_(kpid), dbpid_(dbpid) {
    std::ifstream f(kernel_log_);
    if (f) {
      f.seekg(0, std::ios::end);
      log_offset_ = f.tellg();
    }
    if (!probe_.start(installation_db(root))) std::fprintf(stderr, "the commit probe could not start\n");
  }

  OpenFigures run(const SharedMap& map, const std::vector<pid_t>& children, uint64_t rate, int seconds) {
    const uint64_t dup0 = map.sum(&ProcSlot::duplicated);
    const uint64_t stored0 = db_next_message_key(script_, root_);
    waits_.begin(kpid_);
    kvstack::StallWatch stall;
    (void)probe_.take();
    const CostMeter meter(kpid_, dbpid_);
    const Step run(map, kpid_, children, rate);
    const uint64_t t0 = run.t0();
    const uint64_t t_end = t0 + uint64_t(seconds) * 1000000000ull;
    uint64_t next_look = t0;
    for (uint64_t t = now_ns(); t < t_end; t = now_ns()) {
      stall.sample(t, map.sum(&ProcSlot::sent), map.sum(&ProcSlot::received));
      if (t >= next_look) {
        waits_.sample();
        next_look = t + 20000000;
      }
      usleep(1000);
    }
    const StepEnd e = run.end();
    // Stalls after the step's end still count: they delay its last messages.
    const uint64_t d0 = now_ns();
    bool delivered = false;
    for (;;) {
      const uint64_t now = now_ns(), received = map.sum(&ProcSlot::received) + map.sum(&ProcSlot::unreadable);
      stall.sample(now, map.sum(&ProcSlot::sent), received);
      if (received >= map.sum(&ProcSlot::sent)) {
        delivered = true;
        break;
      }
      if (now - d0 >= 60000000000ull) break;
      usleep(1000);
    }
    const FlushProbe::Figures flushes = probe_.take();
    const uint64_t received = run.received();
    OpenFigures f;
    f.rate = rate;
    f.dup = map.sum(&ProcSlot::duplicated) - dup0;
    const std::vector<uint64_t> hist = map.merged(map.hist);
    f.p50 = kvstack::percentile_ms(hist, 0.5);
    f.p99 = kvstack::percentile_ms(hist, 0.99);
    f.max = double(map.max_of(&ProcSlot::max_latency_us)) / 1e3;
    f.cpu = e.cpu;
    // Every acknowledgement written (no recipient row left), then the messages the step stored. A
    // step that did not deliver everything (a recipient whose connection the kernel closed keeps
    // its rows until it comes back) is looked at once.
    const bool settled = db_rows_left(script_, root_, delivered ? 600 : 1) == 0;
    f.cost = meter.take(received);
    const uint64_t stored1 = db_next_message_key(script_, root_);
    f.stored = stored1 >= stored0 && stored0 ? stored1 - stored0 : 0;
    const uint64_t unique = received - f.dup;
    f.sent = e.sent;
    const uint64_t lost = f.sent > unique ? f.sent - unique : 0;
    const uint64_t not_stored = f.sent > f.stored ? f.sent - f.stored : 0;
    f.lost = std::max(lost, not_stored);
    f.delivered = delivered && f.lost == 0 && f.dup == 0;
    std::printf("step rate=%" PRIu64
                " sent_per_s=%.0f received_per_s=%.0f p50_ms=%.2f p99_ms=%.2f max_ms=%.1f "
                "longest_stall_ms=%.1f sent=%" PRIu64 " stored=%" PRIu64 " lost=%" PRIu64 " shown_twice=%" PRIu64
                " kernel_cpu_pct=%.0f clients_cpu_pct=%.0f late_sends=%" PRIu64
                " max_send_lag_ms=%.1f kernel_us_per_msg=%.1f db_us_per_msg=%.1f%s%s\n",
                rate, double(f.sent) / e.secs, double(received) / e.secs, f.p50, f.p99, f.max,
                double(stall.longest_ns()) / 1e6, f.sent, f.stored, lost, f.dup, e.cpu, e.clients / e.secs * 100.0,
                e.late, e.max_lag_ms, f.cost.kernel_us, f.cost.db_us, delivered ? "" : " (not all delivered in 60 s)",
                settled ? "" : " (recipient rows left)");
    auto at_s = [&](uint64_t ns) { return ns > t0 ? double(ns - t0) / 1e9 : 0.0; };
    std::printf("  longest stall from %.2f s; probe commits=%" PRIu64 " slowest_ms=%.1f from %.2f s, %" PRIu64
                " of 50 ms or more\n",
                at_s(stall.longest_from_ns()), flushes.commits, double(flushes.max_ns) / 1e6, at_s(flushes.max_from_ns),
                flushes.slow);
    const auto stalls = stall.stalls();
    std::printf("  stalls of 100 ms or more: %zu, of them %zu during a probe commit of 50 ms or more\n", stalls.size(),
                kvstack::stalls_during(stalls, flushes.slow_times));
    waits_.print();
    print_writer_lines(kernel_log_, log_offset_);
    std::fflush(stdout);
    return f;
  }

 private:
  std::string root_, script_, kernel_log_;
  pid_t kpid_, dbpid_;
  std::streamoff log_offset_ = 0;
  ThreadWaits waits_;
  FlushProbe probe_;
};

// The open-loop mode (--rates): each rate held for a whole step of S seconds, no retry (see
// OpenSteps). A line per step, the kernel's threads and the writer's log lines of the step, then
// the last line
//   stack_bench_open users=N best_rate=R p99_ms=P max_ms=M stored_lost=L shown_twice=D kernel_cpu_pct=C
//                    kernel_us_per_msg=KU db_us_per_msg=DU
// with R the highest rate whose p99 stayed under --p99-ms (0 when none did; P, M, C, KU and DU
// are that step's); stored_lost counts over every step the messages sent that were not stored or not
// received, shown_twice those received twice.
int open_run(const SharedMap& map, const std::string& root, const std::string& script, pid_t kpid, pid_t dbpid,
             uint32_t users, uint64_t signed_in, int seconds, const std::vector<uint64_t>& rates, double p99_limit,
             std::vector<pid_t>& children) {
  std::vector<kvstack::OpenStep> steps;
  std::vector<OpenFigures> figures;
  uint64_t stored_lost = 0;
  OpenSteps runner(root, script, kpid, dbpid);
  for (uint64_t rate : rates) {
    const OpenFigures f = runner.run(map, children, rate, seconds);
    stored_lost += f.lost;
    steps.push_back({rate, f.p99, f.delivered});
    figures.push_back(f);
  }
  const Tally tally = end_clients(map, children);
  const int best = kvstack::best_open_rate(steps, p99_limit);
  const OpenFigures f = best >= 0 ? figures[size_t(best)] : OpenFigures{};
  std::printf("sent %" PRIu64 " received %" PRIu64 " unreadable %" PRIu64 " send failures %" PRIu64 "\n", tally.sent,
              tally.received, tally.unreadable, map.sum(&ProcSlot::send_failures));
  std::printf("stack_bench_open users=%" PRIu64 " best_rate=%" PRIu64 " p99_ms=%.2f max_ms=%.1f stored_lost=%" PRIu64
              " shown_twice=%" PRIu64 " kernel_cpu_pct=%.0f kernel_us_per_msg=%.1f db_us_per_msg=%.1f\n",
              signed_in, best >= 0 ? steps[size_t(best)].rate : 0, f.p99, f.max, stored_lost, tally.dup, f.cpu,
              f.cost.kernel_us, f.cost.db_us);
  std::fflush(stdout);
  return stored_lost == 0 && tally.dup == 0 && tally.unreadable == 0 && signed_in == users ? 0 : 1;
}

// The step mode: phases of rising rate until one fails (its p99 passes the limit, what was sent
// is not all delivered within 15 s, or the client processes could not send on time), then
// phases between the highest rate held and the lowest failed (RateSearch), until they are within
// 4 % of each other. After a failed phase the next one waits until the system has caught up
// (every message delivered, every acknowledgement written), so that it starts as quiet as the
// rising ones did.
int step_run(const SharedMap& map, const std::string& root, const std::string& script, pid_t kpid, pid_t dbpid,
             uint32_t users, uint64_t signed_in, int seconds, uint64_t start_rate, double p99_limit,
             std::vector<pid_t>& children) {
  struct Best {
    uint64_t rate = 0;
    double achieved = 0, p50 = 0, p99 = 0, cpu = 0;
    MessageCost cost;
  } best;
  kvstack::RateSearch search(start_rate);
  bool retried = false;  // the phase before this one failed and runs again
  for (int phase = 0; phase < 40 && !search.done(); ++phase) {
    const uint64_t rate = search.rate();
    const CostMeter meter(kpid, dbpid);
    const Step run(map, kpid, children, rate);
    const uint64_t t_end = run.t0() + uint64_t(seconds) * 1000000000ull;
    for (uint64_t t = now_ns(); t < t_end; t = now_ns())
      usleep(static_cast<useconds_t>(std::min<uint64_t>((t_end - t) / 1000, 100000)));
    const StepEnd e = run.end();
    const double secs = e.secs, cpu = e.cpu, clients = e.clients;
    const uint64_t sent = e.sent, late = e.late;
    const double max_lag_ms = e.max_lag_ms;
    // What was sent in the phase must arrive (bounded 15 s) before the next one starts.
    const bool delivered = drained(map, 15000000000ull);
    const MessageCost cost = meter.take(run.received());
    const double achieved = double(run.received()) / secs;
    const std::vector<uint64_t> hist = map.merged(map.hist);
    const double p50 = kvstack::percentile_ms(hist, 0.5), p99 = kvstack::percentile_ms(hist, 0.99);
    // The processes sent what the rate asks (they stop at the phase's end, so a wake-up's worth
    // may be missing) and on time: at most 5 % more than 5 ms after their due time.
    const bool on_time = double(sent) >= 0.98 * double(rate) * secs && double(late) <= 0.05 * double(sent);
    const bool held = p99 <= p99_limit && delivered && on_time;
    std::printf("phase rate=%" PRIu64
                " sent_per_s=%.0f received_per_s=%.0f p50_ms=%.2f p99_ms=%.2f kernel_cpu_pct=%.0f "
                "clients_cpu_pct=%.0f clients_us_per_msg=%.1f late_sends=%" PRIu64
                " max_send_lag_ms=%.1f kernel_us_per_msg=%.1f db_us_per_msg=%.1f%s%s%s\n",
                rate, double(sent) / secs, achieved, p50, p99, cpu, clients / secs * 100.0,
                sent ? clients / double(sent) * 1e6 : 0.0, late, max_lag_ms, cost.kernel_us, cost.db_us,
                delivered ? "" : " (fell behind)", on_time ? "" : " (clients not on time)", held ? "" : " (failed)");
    std::fflush(stdout);
    if (held && rate > best.rate) best = {rate, achieved, p50, p99, cpu, cost};
    // One stall of the shared machine (a disk flush, another program) can fail a single phase:
    // a failed rate is run once more and fails only when that fails too.
    const bool again = !held && !retried;
    retried = again;
    if (!again) search.record(held);
    if (!held && (again || !search.done())) {
      // Let the system catch up before the next phase.
      const uint64_t w0 = now_ns();
      const bool caught_up = drained(map, 60000000000ull) && db_rows_left(script, root) == 0;
      std::printf("caught up after %.1f s\n", double(now_ns() - w0) / 1e9);
      std::fflush(stdout);
      if (!caught_up) break;
    }
  }
  const Tally tally = end_clients(map, children);
  const uint64_t sent = tally.sent, received = tally.received, dup = tally.dup, unreadable = tally.unreadable;
  const uint64_t lost = tally.lost;
  // Every stored row accounted for: what was acknowledged is gone, nothing waits.
  const uint64_t w0 = now_ns();
  const uint64_t rows_left = db_rows_left(script, root);
  std::printf("acknowledgements settled %.1f s after the last phase\n", double(now_ns() - w0) / 1e9);
  std::printf("sent %" PRIu64 " received %" PRIu64 " unreadable %" PRIu64 " send failures %" PRIu64
              "; recipient rows left %" PRIu64 "\n",
              sent, received, unreadable, map.sum(&ProcSlot::send_failures), rows_left);
  // The database's own ceiling on the same database, once the users' exchange has stopped and the
  // kernel has written every acknowledgement.
  kv::tag_db_settings s = installation_db(root);
  s.charset = "utf8";
  kvbench::CeilingResult ceiling = kvbench::db_ceiling(s, "ceil_", 4, 5.0);
  std::printf("database ceiling: %.0f rows/s (%.0f one-recipient messages/s) in durable groups, %" PRIu64 " failed\n",
              ceiling.rows_per_s, ceiling.messages_per_s, ceiling.failures);
  std::printf("best rate held %" PRIu64 "; lowest failed %" PRIu64 "\n", search.held(), search.failed());
  std::printf("stack_bench users=%" PRIu64
              " best_msgs_per_s=%.0f p50_ms=%.2f p99_ms=%.2f db_rows_per_s=%.0f "
              "kernel_cpu_pct=%.0f lost=%" PRIu64 " duplicated=%" PRIu64 " kernel_us_per_msg=%.1f db_us_per_msg=%.1f\n",
              signed_in, best.achieved, best.p50, best.p99, ceiling.rows_per_s, best.cpu, lost, dup,
              best.cost.kernel_us, best.cost.db_us);
  std::fflush(stdout);
  return lost == 0 && dup == 0 && unreadable == 0 && signed_in == users ? 0 : 1;
}

// What the installation holds and what the kernel host has, looked at between rounds: the
// database's history of changes not yet purged, its modified pages not yet written and the redo
// it has written since its last checkpoint (SHOW ENGINE INNODB STATUS, through the server's
// private socket as its administrator), the message tables' rows and bytes, and the kernel host's
// resident memory, threads, open descriptors and processor time over 2 s without load.
void print_installation(const std::string& root, const std::string& script, pid_t kpid) {
  std::string status;
  int code = -1;
  const char* user = std::getenv("USER");
  std::string admin = user && *user ? user : "root";
  if (passwd* pw = getpwuid(geteuid())) admin = pw->pw_name;
  // The number after `label` in the status text (-1 when it is not there).
  auto figure = [&](const char* label) {
    const size_t at = status.find(label);
    return at == std::string::npos ? -1LL : std::atoll(status.c_str() + at + std::strlen(label));
  };
  long long history = -1, dirty = -1, checkpoint_age = -1;
  if (kv::run_program({"mariadb", "--no-defaults", "--socket=" + root + "/korvu-db/mysqld.sock", "-u" + admin, "-N",
                       "-r", "-e", "show engine innodb status"},
                      &status, "", 30000, code) &&
      code == 0) {
    history = figure("History list length ");
    dirty = figure("Modified db pages ");
    const long long lsn = figure("Log sequence number "), checkpoint = figure("Last checkpoint at ");
    if (lsn >= 0 && checkpoint >= 0) checkpoint_age = lsn - checkpoint;
  }
  std::string tables;
  kv::run_program({script, "sql", "--root", root, "--query",
                   "select table_name, table_rows, data_length, index_length, data_free from "
                   "information_schema.tables where table_schema = database() and table_name in "
                   "('im_immess', 'im_immesser') order by table_name"},
                  &tables, "", 30000, code);
  for (char& c : tables)
    if (c == '\n' || c == '\t') c = ' ';
  // The kernel host's processor time over 2 s with no load: what it spends whatever the messages.
  const double idle0 = cpu_seconds(kpid);
  const uint64_t idle_t0 = now_ns();
  sleep(2);
  const double idle_pct = (cpu_seconds(kpid) - idle0) / (double(now_ns() - idle_t0) / 1e9) * 100.0;
  int threads = 0, fds = 0;
  for (const char* dir : {"task", "fd"}) {
    if (DIR* d = opendir(("/proc/" + std::to_string(kpid) + "/" + dir).c_str())) {
      while (dirent* e = readdir(d))
        if (e->d_name[0] != '.') ++(dir[0] == 't' ? threads : fds);
      closedir(d);
    }
  }
  std::printf(
      "  installation: innodb_history_length=%lld dirty_pages=%lld checkpoint_age=%lld tables (name rows data index "
      "free): %s; kernel rss_kb=%ld threads=%d fds=%d idle_cpu_pct=%.1f\n",
      history, dirty, checkpoint_age, tables.c_str(), rss_kb(kpid), threads, fds, idle_pct);
  std::fflush(stdout);
}

// How the client processes of a run are made: P processes share the users [base, base + users).
struct ClientSetup {
  int procs = 0;
  uint32_t base = 0, users = 0;
  int gate_port = 0;
  std::string password;
  unsigned window = 0;
  uint64_t tick_ns = 0;
};

// Forks the client processes over `map` (made for setup.procs processes) and waits (at most 3
// minutes) until every user is signed in or has failed; the seconds the sign-ins took.
double start_clients(const SharedMap& map, const ClientSetup& setup, std::vector<pid_t>& children) {
  const uint64_t t0 = now_ns();
  for (int p = 0; p < setup.procs; ++p) {
    const uint32_t from = setup.base + uint32_t(uint64_t(setup.users) * uint64_t(p) / uint64_t(setup.procs));
    const uint32_t to = setup.base + uint32_t(uint64_t(setup.users) * uint64_t(p + 1) / uint64_t(setup.procs));
    std::fflush(stdout);
    const pid_t c = fork();
    if (c == 0)
      _exit(client_process(map, setup.gate_port, setup.base, setup.users, from, to - from, setup.password, setup.window,
                           setup.tick_ns, p));
    if (c < 0) std::fprintf(stderr, "fork failed: errno %d\n", errno);
    if (c > 0) children.push_back(c);
  }
  while (map.sum(&ProcSlot::logged_in) + map.sum(&ProcSlot::login_failures) < setup.users &&
         now_ns() - t0 < 180000000000ull)
    usleep(10000);
  return double(now_ns() - t0) / 1e9;
}

// The rounds mode (--rounds N): the message road N times over on one installation, as a system
// that runs for days meets it. A round starts new client processes that sign the same users in
// again (the connections of the round before were closed at its end), finds the highest rate the
// open loop holds (OpenSteps: a step holds when every message was delivered once and stored and
// its p99 stayed under --p99-ms), and ends the client processes. The rate is searched as --step
// searches it, with open-loop steps of --seconds (5 by default): from --rate (8,000) each step half
// again the last until one fails, then the middle between the highest rate held and the lowest
// failed until they are within 6 % of each other; a failed rate is run once more and fails only
// when both runs fail (one stall of a shared disk can fail a single step). With --rates the round
// runs that fixed ladder instead (its best rate the highest held). Between rounds it waits
// --pause seconds (0). About ten steps of 5 s and their settling make a round of 1,000 users
// take a minute and a half. Each round prints its steps, what the installation holds at its start
// and end (print_installation) and a line
//   round K best_rate=R p99_ms=P kernel_us_per_msg=KU db_us_per_msg=DU ref_rate=A ref_p99_ms=Q
//         ref_kernel_us_per_msg=RK ref_db_us_per_msg=RD signed_in=S login_s=T steps=N
// with R and its figures those of the best step, and the ref_ figures those of the round's first
// step (the same rate in every round, so its cost a message compares round with round whatever
// the search found). The last line is
//   stack_bench_rounds users=N rounds=K first_rate=R1 last_rate=RK last_over_first=X lowest_rate=L
//                      first_kernel_us_per_msg=.. last_kernel_us_per_msg=.. first_db_us_per_msg=..
//                      last_db_us_per_msg=.. login_failures=F stored_lost=S shown_twice=D
// with the kernel and database costs the first and last rounds' reference steps'; stored_lost
// counts over every step of every round the messages sent that were not stored or not received,
// shown_twice those received twice, login_failures the sign-ins that failed.
int rounds_run(const std::string& root, const std::string& script, const pid_t dbpid, const ClientSetup& setup,
               int rounds, int seconds, uint64_t start_rate, const std::vector<uint64_t>& ladder, double p99_limit,
               int pause_s) {
  struct Round {
    OpenFigures best, ref;
  };
  std::vector<Round> done;
  uint64_t stored_lost = 0, dup = 0, unreadable = 0, login_failures = 0;
  for (int r = 1; r <= rounds; ++r) {
    // The guard starts the kernel host again should it end: it is looked up each round.
    const pid_t kpid = kernel_pid(root + "/korvu/bin/korvuhost");
    std::printf("round %d\n", r);
    print_installation(root, script, kpid);
    SharedMap map;
    if (!map.make(setup.procs)) return 1;
    map.sh->stamp_due = 1;
    std::vector<pid_t> children;
    const double login_s = start_clients(map, setup, children);
    const uint64_t signed_in = map.sum(&ProcSlot::logged_in);
    login_failures += setup.users - std::min<uint64_t>(setup.users, signed_in);
    std::printf("  signed in %" PRIu64 " of %u in %.2f s\n", signed_in, setup.users, login_s);
    std::fflush(stdout);
    Round round;
    int steps = 0;
    {
      OpenSteps runner(root, script, kpid, dbpid);
      auto step = [&](uint64_t rate) {
        const OpenFigures f = runner.run(map, children, rate, seconds);
        stored_lost += f.lost;
        if (steps++ == 0) round.ref = f;
        const bool held = f.held(p99_limit);
        if (held && f.rate > round.best.rate) round.best = f;
        return held;
      };
      if (!ladder.empty()) {
        for (uint64_t rate : ladder) step(rate);
      } else {
        kvstack::RateSearch search(start_rate, 0.06);
        bool retried = false;  // the step before this one failed and runs again
        while (!search.done() && steps < 40) {
          const bool held = step(search.rate());
          const bool again = !held && !retried;
          retried = again;
          if (!again) search.record(held);
        }
      }
    }
    const Tally tally = end_clients(map, children);
    dup += tally.dup;
    unreadable += tally.unreadable;
    map.release();
    print_installation(root, script, kpid);
    std::printf("round %d best_rate=%" PRIu64 " p99_ms=%.2f kernel_us_per_msg=%.1f db_us_per_msg=%.1f ref_rate=%" PRIu64
                " ref_p99_ms=%.2f ref_kernel_us_per_msg=%.1f ref_db_us_per_msg=%.1f signed_in=%" PRIu64
                " login_s=%.2f steps=%d\n",
                r, round.best.rate, round.best.p99, round.best.cost.kernel_us, round.best.cost.db_us, round.ref.rate,
                round.ref.p99, round.ref.cost.kernel_us, round.ref.cost.db_us, signed_in, login_s, steps);
    std::fflush(stdout);
    done.push_back(round);
    if (r < rounds && pause_s > 0) sleep(static_cast<unsigned>(pause_s));
  }
  const Round& first = done.front();
  const Round& last = done.back();
  uint64_t lowest = first.best.rate;
  for (const Round& r : done) lowest = std::min(lowest, r.best.rate);
  std::printf("stack_bench_rounds users=%u rounds=%d first_rate=%" PRIu64 " last_rate=%" PRIu64
              " last_over_first=%.2f lowest_rate=%" PRIu64
              " first_kernel_us_per_msg=%.1f last_kernel_us_per_msg=%.1f first_db_us_per_msg=%.1f "
              "last_db_us_per_msg=%.1f login_failures=%" PRIu64 " stored_lost=%" PRIu64 " shown_twice=%" PRIu64 "\n",
              setup.users, rounds, first.best.rate, last.best.rate,
              first.best.rate ? double(last.best.rate) / double(first.best.rate) : 0.0, lowest,
              first.ref.cost.kernel_us, last.ref.cost.kernel_us, first.ref.cost.db_us, last.ref.cost.db_us,
              login_failures, stored_lost, dup);
  std::fflush(stdout);
  return stored_lost == 0 && dup == 0 && unreadable == 0 && login_failures == 0 ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  uint32_t users = 10000;
  int procs = 0, seconds = 10;
  unsigned window = 200;
  uint64_t rate = 0, tick_us = 1000;
  bool step = false;
  bool seconds_given = false;
  std::vector<uint64_t> rates;
  std::vector<int> system_cpus, client_cpus;
  bool args_ok = true;
  double p99_limit = 50.0;
  int rounds = 0, pause_s = 0;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "--step") {
      step = true;
      continue;
    }
    if (i + 1 >= argc) break;
    if (a == "--rate") rate = static_cast<uint64_t>(std::atoll(argv[i + 1]));
    if (a == "--p99-ms") p99_limit = std::atof(argv[i + 1]);
    if (a == "--seconds") seconds_given = true;
    if (a == "--users") users = static_cast<uint32_t>(std::atoi(argv[i + 1]));
    if (a == "--procs") procs = std::atoi(argv[i + 1]);
    if (a == "--seconds") seconds = std::atoi(argv[i + 1]);
    if (a == "--tick-us") tick_us = static_cast<uint64_t>(std::atoll(argv[i + 1]));
    if (a == "--window") window = static_cast<unsigned>(std::atoi(argv[i + 1]));
    if (a == "--rounds") rounds = std::atoi(argv[i + 1]);
    if (a == "--pause") pause_s = std::atoi(argv[i + 1]);
    if (a == "--rates") args_ok = args_ok && kvstack::parse_rates(argv[i + 1], rates);
    if (a == "--system-cpus") args_ok = args_ok && kvstack::parse_cpu_list(argv[i + 1], system_cpus);
    if (a == "--client-cpus") args_ok = args_ok && kvstack::parse_cpu_list(argv[i + 1], client_cpus);
    ++i;
  }
  if (step && !seconds_given) seconds = 5;
  if (!rates.empty() && !seconds_given) seconds = rounds > 0 ? 5 : 20;
  if (rounds > 0 && !seconds_given) seconds = 5;
  if (step && !rates.empty()) args_ok = false;
  if (rounds < 0 || pause_s < 0 || (rounds > 0 && step)) args_ok = false;
  // At most about 1,000 connections per client process (at least 8 processes).
  if (procs == 0) procs = std::max<int>(8, static_cast<int>((users + 999) / 1000));
  if (users < 2 || procs < 1 || seconds < 1 || !args_ok) {
    std::fprintf(stderr,
                 "usage: stack_bench [--users N>=2] [--procs P] [--seconds S] [--window W] [--rate R] [--step | "
                 "--rates R1,R2,...] [--rounds N [--pause S]] [--p99-ms L] [--tick-us T] [--system-cpus LIST] "
                 "[--client-cpus LIST]\n");
    return 2;
  }
  // The system (database, guard, hosts) inherits the processors this process has when it starts
  // them; the client processes those it has when it forks them.
  auto pin = [](const std::vector<int>& cpus, const char* what) {
    if (cpus.empty()) return true;
    cpu_set_t set;
    CPU_ZERO(&set);
    for (int c : cpus) CPU_SET(c, &set);
    if (sched_setaffinity(0, sizeof set, &set) == 0) return true;
    std::fprintf(stderr, "sched_setaffinity for the %s failed: errno %d\n", what, errno);
    return false;
  };
  if (!pin(system_cpus, "system")) return 2;
  // Every user is a connection here and in the kernel host (which inherits the limit through
  // scripts/stack): raise the open-file limit as far as allowed.
  rlimit nofile{};
  if (getrlimit(RLIMIT_NOFILE, &nofile) == 0 && nofile.rlim_cur < nofile.rlim_max) {
    nofile.rlim_cur = nofile.rlim_max;
    if (setrlimit(RLIMIT_NOFILE, &nofile) != 0)
      std::fprintf(stderr, "setrlimit(RLIMIT_NOFILE) failed: errno %d\n", errno);
  }
  if (getrlimit(RLIMIT_NOFILE, &nofile) == 0 && nofile.rlim_cur < users / uint32_t(procs) + 64)
    std::fprintf(stderr, "the open-file limit (%llu) is below the %u connections of each client process\n",
                 static_cast<unsigned long long>(nofile.rlim_cur), users / uint32_t(procs) + 64);
  kvbench::StackInstall stack;
  // However this program ends, the installation goes down and its folder goes (the watcher does it
  // when this program does not).
  auto finish = [&](int rc) {
    stack.down();
    return rc;
  };
  if (!stack.up("kvstackbench")) return finish(1);
  const std::string root = stack.root(), script = stack.script();
  const uint32_t base = 1000;
  // Two more accounts than users: the one that stops reading and the one that floods it.
  if (!stack.add_users(users + 2, base)) return finish(1);
  const std::string password = stack.password();
  int gate_port = stack.port("port_run");
  pid_t kpid = stack.host("korvuhost");
  const pid_t dbpid = stack.db_server();
  long rss_before = rss_kb(kpid);

  if (!pin(client_cpus, "client processes")) return finish(2);
  ClientSetup setup;
  setup.procs = procs;
  setup.base = base;
  setup.users = users;
  setup.gate_port = gate_port;
  setup.password = password;
  setup.window = window;
  setup.tick_ns = tick_us * 1000;
  if (rounds > 0)
    return finish(
        rounds_run(root, script, dbpid, setup, rounds, seconds, rate ? rate : 8000, rates, p99_limit, pause_s));
  SharedMap map;
  if (!map.make(procs)) return finish(1);
  Shared* sh = map.sh;
  sh->stamp_due = rates.empty() ? 0 : 1;
  std::vector<pid_t> children;
  const double login_s = start_clients(map, setup, children);
  uint64_t signed_in = map.sum(&ProcSlot::logged_in);
  long rss_after = rss_kb(kpid);
  std::printf("signed in %" PRIu64 " of %u in %.2f s by %d processes (%" PRIu64 " failed); kernel rss %ld -> %ld kB\n",
              signed_in, users, login_s, procs, map.sum(&ProcSlot::login_failures), rss_before, rss_after);
  std::fflush(stdout);

  if (!rates.empty())
    return finish(open_run(map, root, script, kpid, dbpid, users, signed_in, seconds, rates, p99_limit, children));
  if (step)
    return finish(
        step_run(map, root, script, kpid, dbpid, users, signed_in, seconds, rate ? rate : 2000, p99_limit, children));
  const uint64_t sleeps0 = children_sleeps(children);
  const CostMeter meter(kpid, dbpid);
  const Step run(map, kpid, children, rate);
  usleep(static_cast<useconds_t>(seconds) * 1000000u);
  const StepEnd e = run.end();
  const double msg_s = e.secs;
  const uint64_t received_in_time = run.received();
  const double clients_cpu = e.clients;
  const uint64_t sent_in_time = e.sent;
  const uint64_t sleeps = children_sleeps(children) - sleeps0;
  std::printf("client processes: %.2f CPU s for %" PRIu64
              " messages (%.1f us each, %.2f sleeps each, %.0f%% of a core); %" PRIu64
              " sends more than 5 ms late, the latest by %.1f ms\n",
              clients_cpu, sent_in_time, sent_in_time ? clients_cpu / double(sent_in_time) * 1e6 : 0.0,
              sent_in_time ? double(sleeps) / double(sent_in_time) : 0.0, clients_cpu / msg_s * 100.0, e.late,
              e.max_lag_ms);
  std::fflush(stdout);
  // Drain: everything sent must arrive (bounded 15 s).
  drained(map, 15000000000ull);
  const uint64_t delivered = run.received();
  const MessageCost cost = meter.take(delivered);
  std::printf("cost of %" PRIu64 " messages: kernel_us_per_msg=%.1f db_us_per_msg=%.1f\n", delivered, cost.kernel_us,
              cost.db_us);
  std::fflush(stdout);

  // The stall: one user stops reading (a small receive buffer, never read) and another floods it,
  // while the users' exchange goes on for 5 s.
  std::string digest = kvstack::digest_of(password);
  int stuck = sign_in(gate_port, base + users, digest, "127.0.0.1");
  int flooder = sign_in(gate_port, base + users + 1, digest, "127.0.0.1");
  if (stuck >= 0) {
    int small = 4096;
    setsockopt(stuck, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
  }
  if (flooder >= 0) fcntl(flooder, F_SETFL, fcntl(flooder, F_GETFL) | O_NONBLOCK);
  sh->phase_start_ns = now_ns();
  sh->phase++;
  sh->go = 3;
  uint64_t s0 = now_ns();
  const std::string filler(3000, 'x');
  Bytes flood = kvstack::packet(1002, kvstack::to_users(base + users + 1, {base + users}, filler));
  while (now_ns() - s0 < 5000000000ull) {
    if (flooder >= 0) {
      (void)send(flooder, flood.data(), flood.size(), MSG_NOSIGNAL);
      uint8_t sink[16384];
      while (recv(flooder, sink, sizeof sink, MSG_DONTWAIT) > 0) {
      }
    }
    usleep(1000);
  }
  sh->go = 2;
  drained(map, 15000000000ull);
  if (stuck >= 0) close(stuck);
  if (flooder >= 0) close(flooder);
  const Tally tally = end_clients(map, children);
  const uint64_t sent = tally.sent, received = tally.received, dup = tally.dup, unreadable = tally.unreadable;
  uint64_t lost = tally.lost;
  double per_session_kb = signed_in ? double(rss_after - rss_before) / double(signed_in) : 0;
  std::printf("sent %" PRIu64 " received %" PRIu64 " unreadable %" PRIu64 " send failures %" PRIu64
              "; kernel %.2f kB per session\n",
              sent, received, unreadable, map.sum(&ProcSlot::send_failures), per_session_kb);
  const std::vector<uint64_t> hist = map.merged(map.hist), stall = map.merged(map.stall_hist);
  std::printf("stack_bench users=%" PRIu64
              " logins_per_s=%.0f msgs_per_s=%.0f p50_ms=%.2f p99_ms=%.2f "
              "stall_p50_ms=%.2f stall_p99_ms=%.2f rss_kb_per_session=%.1f lost=%" PRIu64 " duplicated=%" PRIu64
              " kernel_us_per_msg=%.1f db_us_per_msg=%.1f\n",
              signed_in, double(signed_in) / login_s, double(received_in_time) / msg_s,
              kvstack::percentile_ms(hist, 0.5), kvstack::percentile_ms(hist, 0.99), kvstack::percentile_ms(stall, 0.5),
              kvstack::percentile_ms(stall, 0.99), per_session_kb, lost, dup, cost.kernel_us, cost.db_us);
  std::fflush(stdout);
  return finish(lost == 0 && dup == 0 && unreadable == 0 && signed_in == users ? 0 : 1);
}
