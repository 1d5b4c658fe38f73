// bin/libkvlane.so: the relayed-transfer library (client/transfer/kvlane.h).
//
// Its own datagrams carry the magic "KVLN" in their first four bytes, a 32-byte head and at most
// 1368 bytes of the transfer stream, so a datagram never exceeds 1400 bytes:
//   DATA  +4 u8 1, +5 u8 flags (1: the stream's last segment), +6 u16 payload length,
//         +8 u64 session, +16 u64 segment number, +24 u32 send stamp (us), payload from +32.
//   ACK   +4 u8 2, +5 u8 flags (1: the stream is whole and written, 2: the receiver stopped it),
//         +6 u16 range count, +8 u64 session, +16 u64 segments received in order (all below it),
//         +24 u32 the stamp of the segment that caused it; from +32 up to 128 ranges
//         {u32 start above the in-order count, u32 length} of segments received beyond it.
// Segment n holds stream bytes [n x 1368, (n + 1) x 1368). The sender keeps up to 4096 segments in
// flight: a segment that later segments overtook by three is sent again once it is older than the
// round trip, and any segment still unacknowledged after the retransmission time-out is sent
// again. Its window grows while a round loses little and the round trip stays near its least, and
// shrinks when a round loses a tenth or more (a full buffer on the way), so random loss does not
// throttle it. Its slots grow with the segments actually in flight (fresh memory is costly to
// touch). Runs of full datagrams leave in one call that the system cuts into datagrams
// (segmentation offload; one datagram per call where the system cannot), and the sockets take
// runs that arrive coalesced. The receiver hands segments that come in order straight on, keeps
// those that came early, and acknowledges every 16 segments, at once for a gap, and every 5 ms
// while it has something unacknowledged. A send queued from another thread wakes the object's
// thread at once.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/udp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/random.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>
#include <new>
#include <string>
#include <thread>
#include <vector>

#include "client/transfer/core/direct_stream.h"
#include "client/transfer/core/file_pool.h"
#include "client/transfer/kvlane.h"
#include "framework/packet.h"

#define KVLANE_EXPORT extern "C" __attribute__((visibility("default")))

namespace {

using kv::tag_file_progress;

constexpr uint32_t kMagic = 0x4E4C564Bu;  // "KVLN"
constexpr uint32_t kHead = 32;
// The stamp and the reserved word of the library's own head (no packet of the system).
constexpr uint32_t kAtStamp = 24;
constexpr uint32_t kAtReserved = 28;
constexpr uint32_t kPayload = 1368;
constexpr uint32_t kDatagram = kHead + kPayload;
constexpr uint8_t kTypeData = 1;
constexpr uint8_t kTypeAck = 2;
constexpr uint8_t kFlagLast = 1;
constexpr uint8_t kAckWhole = 1;
constexpr uint8_t kAckStopped = 2;
constexpr uint32_t kSlots = 4096;
constexpr uint32_t kMaxRanges = 128;
constexpr uint32_t kBatch = 64;
// Datagrams handed to the system in one call: consecutive full datagrams go as one buffer that the
// system cuts into datagrams of kDatagram bytes (segmentation offload), at most this many.
constexpr uint32_t kGsoSegments = 44;
// One read takes at most this many datagrams, or coalesced runs of them, of up to 64 KiB each.
constexpr uint32_t kReadBatch = 8;
constexpr uint32_t kReadBuffer = 65536;
constexpr uint32_t kAckEvery = 16;
constexpr uint64_t kAckDelayUs = 5000;
constexpr uint64_t kReportUs = 100000;
constexpr uint32_t kDupThresh = 3;
constexpr uint32_t kMinWindow = 32;
constexpr uint32_t kStartWindow = 256;
constexpr uint64_t kMinRtoUs = 20000;
constexpr uint64_t kQueueDelayUs = 2000;      // queueing the window may add to the least round trip
constexpr uint64_t kIdleLimitUs = 120000000;  // nothing from the peer for 120 s ends a transfer
constexpr int kSocketBuffer = 4 << 20;

std::atomic<kvlane_progress_proc> g_sink{nullptr};
// The longest wait of an object's thread with nothing to do (tests lengthen it: work queued from
// another thread ends the wait at once, however long it is).
std::atomic<uint32_t> g_idle_wait_ms{50};
// What on_idle returns when nothing is timed: the thread waits for the socket, a wake-up or the
// idle wait.
constexpr uint64_t kNothingToDo = UINT64_MAX;

uint64_t now_us() {
  timespec t{};
  clock_gettime(CLOCK_MONOTONIC, &t);
  return static_cast<uint64_t>(t.tv_sec) * 1000000u + static_cast<uint64_t>(t.tv_nsec) / 1000u;
}

void log_failure(const char* call, int err) { std::fprintf(stderr, "kvlane: %s failed: errno %d (%s)\n", call, err, std::strerror(err)); }

void put_u64(uint8_t* at, uint64_t v) {
  kv::store_u32(at, static_cast<uint32_t>(v));
  kv::store_u32(at + 4, static_cast<uint32_t>(v >> 32));
}
uint64_t get_u64(const uint8_t* at) { return kv::load_u32(at) | static_cast<uint64_t>(kv::load_u32(at + 4)) << 32; }

bool is_system_packet(const uint8_t* d, uint32_t n) {
  return n >= kv::kPacketHeadSize && kv::load_u32(d) != kMagic && kv::packet_length(d) == n && kv::packet_marker_ok(d);
}

void copy_out(const std::string& text, char* out, uint32_t size) {
  if (out == nullptr || size == 0) return;
  const size_t n = std::min<size_t>(text.size(), size - 1);
  std::memcpy(out, text.data(), n);
  out[n] = 0;
}

// What both objects share: the socket, its thread, the peer, the packet callback and the progress.
class Tlane_link {
 public:
  virtual ~Tlane_link() { halt(); }

  bool open(uint32_t window, const char* bind_address) {
    window_ = window;
    if (fd_ >= 0) return true;
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_ANY);
    if (bind_address != nullptr && bind_address[0] != 0 && inet_pton(AF_INET, bind_address, &a.sin_addr) != 1) {
      std::fprintf(stderr, "kvlane: %s is no IPv4 address\n", bind_address);
      return false;
    }
    fd_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd_ < 0) {
      log_failure("socket", errno);
      return false;
    }
    int size = kSocketBuffer;
    if (::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &size, sizeof size) != 0) log_failure("setsockopt SO_RCVBUF", errno);
    if (::setsockopt(fd_, SOL_SOCKET, SO_SNDBUF, &size, sizeof size) != 0) log_failure("setsockopt SO_SNDBUF", errno);
    // Runs of datagrams may arrive coalesced (the loop cuts them apart again); a system without it
    // hands them one by one.
    int one = 1;
    if (::setsockopt(fd_, IPPROTO_UDP, UDP_GRO, &one, sizeof one) != 0 && errno != ENOPROTOOPT) {
      log_failure("setsockopt UDP_GRO", errno);
    }
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
      log_failure("bind", errno);
      ::close(fd_);
      fd_ = -1;
      return false;
    }
    socklen_t length = sizeof a;
    if (::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &length) == 0) port_ = ntohs(a.sin_port);
    wake_fd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (wake_fd_ < 0) log_failure("eventfd", errno);
    running_ = true;
    thread_ = std::thread([this] { loop(); });
    return true;
  }

  // Ends the thread and closes the socket.
  void halt() {
    running_ = false;
    wake();
    if (thread_.joinable()) thread_.join();
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
    if (wake_fd_ >= 0) ::close(wake_fd_);
    wake_fd_ = -1;
  }

  void set_peer(const char* host, uint16_t port) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    if (host == nullptr || inet_pton(AF_INET, host, &a.sin_addr) != 1) return;
    std::lock_guard<std::mutex> g(peer_lock_);
    peer_ = a;
  }

  void set_callback(kvlane_packet_proc proc, void* context) {
    std::lock_guard<std::recursive_mutex> g(callback_lock_);
    proc_ = proc;
    context_ = context;
  }

  void send_packet(const uint8_t* packet, uint32_t length) {
    if (fd_ < 0 || packet == nullptr || length == 0) return;
    const sockaddr_in to = peer();
    if (::sendto(fd_, packet, length, MSG_NOSIGNAL, reinterpret_cast<const sockaddr*>(&to), sizeof to) < 0) {
      log_failure("sendto", errno);
    }
  }

  uint16_t port() const { return port_; }

 protected:
  sockaddr_in peer() {
    std::lock_guard<std::mutex> g(peer_lock_);
    return peer_;
  }
  bool from_peer(const sockaddr_in& from) {
    const sockaddr_in p = peer();
    return from.sin_addr.s_addr == p.sin_addr.s_addr && from.sin_port == p.sin_port;
  }
  void report(uint64_t done, uint64_t total, bool receiving) {
    const uint64_t elapsed = (now_us() - started_us_) / 1000;
    const tag_file_progress p = kv::progress_of(done, total, static_cast<uint32_t>(elapsed), receiving);
    if (kvlane_progress_proc sink = g_sink.load()) sink(window_, &p, static_cast<int32_t>(elapsed / 1000) + 1);
  }
  void send_raw(const uint8_t* d, uint32_t n, const sockaddr_in& to) {
    if (::sendto(fd_, d, n, MSG_NOSIGNAL, reinterpret_cast<const sockaddr*>(&to), sizeof to) < 0 && errno != EAGAIN &&
        errno != EWOULDBLOCK && errno != ENOBUFS && errno != ECONNREFUSED) {
      log_failure("sendto", errno);
    }
  }

  // Ends the thread's wait at once (work was queued from another thread).
  void wake() {
    if (wake_fd_ < 0) return;
    const uint64_t one = 1;
    if (::write(wake_fd_, &one, sizeof one) < 0 && errno != EAGAIN) log_failure("write eventfd", errno);
  }

  // One datagram of the library's own, from anywhere (the object checks the source).
  virtual void on_lane(const uint8_t* d, uint32_t n, const sockaddr_in& from) = 0;
  // Work between reads (sending, timers); returns how long the loop may wait in microseconds, and
  // whether it wants to know when the socket can take more.
  virtual uint64_t on_idle(bool& want_write) = 0;

  int fd_ = -1;
  uint32_t window_ = 0;
  uint64_t started_us_ = 0;

 private:
  void loop() {
    std::unique_ptr<uint8_t[]> buffers(new uint8_t[kReadBatch * kReadBuffer]);
    mmsghdr msgs[kReadBatch];
    iovec iovs[kReadBatch];
    sockaddr_in froms[kReadBatch];
    alignas(cmsghdr) uint8_t controls[kReadBatch][CMSG_SPACE(sizeof(int))];
    while (running_.load()) {
      bool want_write = false;
      const uint64_t wait_us = on_idle(want_write);
      pollfd p[2] = {{fd_, static_cast<short>(POLLIN | (want_write ? POLLOUT : 0)), 0}, {wake_fd_, POLLIN, 0}};
      const int timeout = static_cast<int>(std::min<uint64_t>(wait_us / 1000, g_idle_wait_ms.load()));
      const int ready = ::poll(p, wake_fd_ >= 0 ? 2 : 1, timeout);
      if (ready < 0 && errno != EINTR) {
        log_failure("poll", errno);
        break;
      }
      if (ready > 0 && (p[1].revents & POLLIN) != 0) {
        uint64_t count = 0;
        if (::read(wake_fd_, &count, sizeof count) < 0 && errno != EAGAIN) log_failure("read eventfd", errno);
      }
      if (ready <= 0 || (p[0].revents & POLLIN) == 0) continue;
      for (int round = 0; round < 64; ++round) {
        for (uint32_t i = 0; i < kReadBatch; ++i) {
          iovs[i] = iovec{&buffers[i * kReadBuffer], kReadBuffer};
          msgs[i] = mmsghdr{};
          msgs[i].msg_hdr.msg_iov = &iovs[i];
          msgs[i].msg_hdr.msg_iovlen = 1;
          msgs[i].msg_hdr.msg_name = &froms[i];
          msgs[i].msg_hdr.msg_namelen = sizeof froms[i];
          msgs[i].msg_hdr.msg_control = controls[i];
          msgs[i].msg_hdr.msg_controllen = sizeof controls[i];
        }
        const int got = ::recvmmsg(fd_, msgs, kReadBatch, MSG_DONTWAIT, nullptr);
        if (got <= 0) break;
        for (int i = 0; i < got; ++i) {
          if ((msgs[i].msg_hdr.msg_flags & MSG_TRUNC) != 0) continue;
          const uint8_t* d = &buffers[static_cast<size_t>(i) * kReadBuffer];
          const uint32_t n = msgs[i].msg_len;
          const uint32_t step = coalesced_size(msgs[i].msg_hdr, n);
          for (uint32_t at = 0; at < n; at += step) dispatch(d + at, std::min(step, n - at), froms[i]);
        }
        if (got < static_cast<int>(kReadBatch)) break;
      }
    }
  }

  // The size of each datagram of a coalesced run (the whole length when it is one datagram).
  static uint32_t coalesced_size(const msghdr& h, uint32_t n) {
    for (cmsghdr* c = CMSG_FIRSTHDR(const_cast<msghdr*>(&h)); c != nullptr;
         c = CMSG_NXTHDR(const_cast<msghdr*>(&h), c)) {
      if (c->cmsg_level == IPPROTO_UDP && c->cmsg_type == UDP_GRO) {
        int size = 0;
        std::memcpy(&size, CMSG_DATA(c), sizeof size);
        if (size > 0 && static_cast<uint32_t>(size) < n) return static_cast<uint32_t>(size);
      }
    }
    return n > 0 ? n : 1;
  }

  void dispatch(const uint8_t* d, uint32_t n, const sockaddr_in& from) {
    if (n >= kHead && kv::load_u32(d) == kMagic) {
      on_lane(d, n, from);
    } else if (is_system_packet(d, n)) {
      char text[INET_ADDRSTRLEN] = {};
      inet_ntop(AF_INET, &from.sin_addr, text, sizeof text);
      std::lock_guard<std::recursive_mutex> g(callback_lock_);
      if (proc_ != nullptr) proc_(text, ntohs(from.sin_port), d, n, context_);
    }
  }

  std::atomic<bool> running_{false};
  std::thread thread_;
  int wake_fd_ = -1;
  uint16_t port_ = 0;
  std::mutex peer_lock_;
  sockaddr_in peer_{};
  std::recursive_mutex callback_lock_;
  kvlane_packet_proc proc_ = nullptr;
  void* context_ = nullptr;
};

// ---------------------------------------------------------------------------------------------

class Tlane_sender final : public IkvlaneSender, public Tlane_link {
 public:
  ~Tlane_sender() { halt(); }

  void init(uint32_t notify_window, const char* bind_address) override { open(notify_window, bind_address); }
  void set_peer(const char* host, uint16_t port) override { Tlane_link::set_peer(host, port); }
  void set_packet_callback(kvlane_packet_proc proc, void* context) override { set_callback(proc, context); }
  void set_same_lan(bool same) override { same_lan_ = same; }
  void send(const uint8_t* packet, uint32_t length) override { send_packet(packet, length); }
  void stop() override { halt(); }
  uint16_t local_port() override { return port(); }
  void send_file(const char* path) override { begin(path, false); }
  void send_folder(const char* path) override { begin(path, true); }

 private:
  // Filled by fill() before any other use: made without being cleared, so the memory of slots
  // never used is never touched.
  struct tag_slot {
    uint8_t datagram[kDatagram];
    uint32_t length;
    uint64_t sent_us;
    bool sacked;
  };

  tag_slot& slot(uint64_t seq) { return slots_[seq & (capacity_ - 1)]; }

  // Twice the slots, the segments in flight moved to their new places; false at the most.
  bool grow() {
    if (capacity_ >= kSlots) return false;
    const uint32_t bigger = capacity_ * 2;
    std::unique_ptr<tag_slot[]> more(new tag_slot[bigger]);
    for (uint64_t seq = una_; seq < nxt_; ++seq) more[seq & (bigger - 1)] = slot(seq);
    slots_ = std::move(more);
    capacity_ = bigger;
    return true;
  }

  void begin(const char* path, bool folder) {
    std::lock_guard<std::mutex> g(lock_);
    if (path == nullptr || active_ || fd_ < 0) return;
    pool_ = std::make_unique<kv::Tfun_filepool>();
    if (!(folder ? pool_->add_folder(path) : pool_->add_file(path))) {
      std::fprintf(stderr, "kvlane: nothing to send in %s\n", path);
      pool_.reset();
      return;
    }
    // The slots grow with the segments actually in flight, up to kSlots: a fast path never needs
    // many, and fresh memory is costly to touch.
    capacity_ = kFirstCapacity;
    slots_.reset(new tag_slot[capacity_]);
    if (getrandom(&session_, sizeof session_, 0) != static_cast<ssize_t>(sizeof session_)) session_ = now_us();
    una_ = nxt_ = 0;
    last_ = UINT64_MAX;
    highest_sacked_ = 0;
    window_size_ = kStartWindow;
    round_end_ = 0;
    round_sent_ = round_lost_ = 0;
    srtt_us_ = min_rtt_us_ = 0;
    started_us_ = last_progress_us_ = last_report_us_ = now_us();
    active_ = true;
    finished_ = false;
    wake();  // the first segments leave now, not after the thread's idle wait
  }

  // Copies the next segment's bytes out of the pool; false when the stream has ended before it.
  bool fill(tag_slot& s, uint64_t seq) {
    uint32_t have = 0;
    uint8_t* payload = s.datagram + kHead;
    while (have < kPayload) {
      if (chunk_pos_ == chunk_len_) {
        if (chunk_len_ > 0 && !chunk_record_) pool_->advance(chunk_len_);
        chunk_len_ = chunk_pos_ = 0;
        if (!pool_->next_chunk(chunk_, chunk_len_, chunk_record_)) {
          chunk_len_ = 0;
          exhausted_ = true;
          break;
        }
      }
      const uint32_t take = std::min(kPayload - have, chunk_len_ - chunk_pos_);
      std::memcpy(payload + have, chunk_ + chunk_pos_, take);
      have += take;
      chunk_pos_ += take;
    }
    if (have == 0 && seq > 0) return false;
    bool last = false;
    if (exhausted_) {
      last = true;
    } else if (chunk_pos_ == chunk_len_) {
      // Look ahead: a stream that ends exactly here ends with this segment.
      if (!chunk_record_) pool_->advance(chunk_len_);
      chunk_len_ = chunk_pos_ = 0;
      if (!pool_->next_chunk(chunk_, chunk_len_, chunk_record_)) {
        chunk_len_ = 0;
        exhausted_ = true;
        last = true;
      }
    }
    uint8_t* d = s.datagram;
    kv::store_u32(d, kMagic);
    d[4] = kTypeData;
    d[5] = last ? kFlagLast : 0;
    kv::store_u16(d + 6, static_cast<uint16_t>(have));
    put_u64(d + 8, session_);
    put_u64(d + 16, seq);
    kv::store_u32(d + kAtReserved, 0);
    s.length = kHead + have;
    s.sent_us = 0;
    s.sacked = false;
    if (last) last_ = seq;
    return true;
  }

  // Stamps a segment and queues it; flush() hands the queue to the system.
  void transmit(tag_slot& s, const sockaddr_in& to, uint64_t now) {
    kv::store_u32(s.datagram + kAtStamp, static_cast<uint32_t>(now));
    s.sent_us = now;
    queue_[queued_++] = &s;
    ++round_sent_;
    if (queued_ == kQueue) flush(to);
  }

  // The queued segments in runs: full datagrams one after another (the last of a run may be
  // shorter) go as one buffer that the system cuts apart; without that, one call sends them all
  // as datagrams of their own.
  void flush(const sockaddr_in& to) {
    for (uint32_t i = 0; i < queued_;) {
      iovec run[kGsoSegments];
      uint32_t k = 0;
      while (i < queued_ && k < kGsoSegments) {
        run[k++] = iovec{queue_[i]->datagram, queue_[i]->length};
        if (queue_[i++]->length != kDatagram) break;
      }
      send_run(run, k, to);
    }
    queued_ = 0;
  }

  void send_run(iovec* run, uint32_t k, const sockaddr_in& to) {
    if (k > 1 && gso_) {
      alignas(cmsghdr) uint8_t control[CMSG_SPACE(sizeof(uint16_t))] = {};
      msghdr h{};
      h.msg_name = const_cast<sockaddr_in*>(&to);
      h.msg_namelen = sizeof to;
      h.msg_iov = run;
      h.msg_iovlen = k;
      h.msg_control = control;
      h.msg_controllen = sizeof control;
      cmsghdr* c = CMSG_FIRSTHDR(&h);
      c->cmsg_level = IPPROTO_UDP;
      c->cmsg_type = UDP_SEGMENT;
      c->cmsg_len = CMSG_LEN(sizeof(uint16_t));
      const uint16_t size = kDatagram;
      std::memcpy(CMSG_DATA(c), &size, sizeof size);
      if (::sendmsg(fd_, &h, MSG_NOSIGNAL) >= 0) return;
      if (errno == EAGAIN || errno == EWOULDBLOCK || errno == ENOBUFS || errno == ECONNREFUSED)
        return;  // lost: sent again later
      // The system or the route cannot cut datagrams apart: one by one from now on.
      log_failure("sendmsg with segmentation", errno);
      gso_ = false;
    }
    mmsghdr msgs[kGsoSegments];
    for (uint32_t i = 0; i < k; ++i) {
      msgs[i] = mmsghdr{};
      msgs[i].msg_hdr.msg_name = const_cast<sockaddr_in*>(&to);
      msgs[i].msg_hdr.msg_namelen = sizeof to;
      msgs[i].msg_hdr.msg_iov = &run[i];
      msgs[i].msg_hdr.msg_iovlen = 1;
    }
    for (uint32_t done = 0; done < k;) {
      const int n = ::sendmmsg(fd_, msgs + done, k - done, MSG_NOSIGNAL);
      if (n > 0) {
        done += static_cast<uint32_t>(n);
        continue;
      }
      if (errno != EAGAIN && errno != EWOULDBLOCK && errno != ENOBUFS && errno != ECONNREFUSED && errno != EINTR) {
        log_failure("sendmmsg", errno);
      }
      if (errno != EINTR) break;  // the rest is lost and sent again later
    }
  }

  uint64_t rto() const { return std::max<uint64_t>(kMinRtoUs, srtt_us_ * 4); }

  uint64_t on_idle(bool& want_write) override {
    std::lock_guard<std::mutex> g(lock_);
    if (!active_ || finished_) return kNothingToDo;
    const uint64_t now = now_us();
    const sockaddr_in to = peer();
    if (now - last_progress_us_ > kIdleLimitUs) {
      std::fprintf(stderr, "kvlane: the receiver went quiet\n");
      active_ = false;
      return kNothingToDo;
    }
    // Segments the acknowledgements show missing, and those past the time-out.
    uint32_t resent = 0;
    const uint64_t loss_age = srtt_us_ + srtt_us_ / 2 + 1000;
    for (uint64_t seq = una_; seq < nxt_ && resent < kBatch; ++seq) {
      tag_slot& s = slot(seq);
      if (s.sacked) continue;
      const bool overtaken = seq + kDupThresh <= highest_sacked_ && now - s.sent_us > loss_age;
      const bool timed_out = now - s.sent_us > rto();
      if (!overtaken && !timed_out) {
        if (seq > highest_sacked_) break;
        continue;
      }
      transmit(s, to, now);
      ++round_lost_;
      ++resent;
    }
    // New segments while the window allows.
    uint32_t fresh = 0;
    while (fresh < kFreshBatch && last_ == UINT64_MAX && nxt_ - una_ < window_size_) {
      if (nxt_ - una_ >= capacity_) {
        flush(to);  // the queue points into the slots that move
        if (!grow()) break;
      }
      tag_slot& s = slot(nxt_);
      if (!fill(s, nxt_)) break;
      transmit(s, to, now);
      ++nxt_;
      ++fresh;
    }
    flush(to);
    const uint64_t sent_bytes = pool_->sent();
    if (now - last_report_us_ >= kReportUs && sent_bytes < pool_->total()) {
      last_report_us_ = now;
      report(sent_bytes, pool_->total(), false);
    }
    want_write = fresh == kFreshBatch || resent == kBatch;
    return want_write ? 0 : 1000;
  }

  void on_lane(const uint8_t* d, uint32_t n, const sockaddr_in& from) override {
    std::lock_guard<std::mutex> g(lock_);
    if (!active_ || d[4] != kTypeAck || get_u64(d + 8) != session_ || !from_peer(from)) return;
    const uint32_t ranges = kv::load_u16(d + 6);
    if (kHead + ranges * 8u > n || ranges > kMaxRanges) return;
    const uint64_t now = now_us();
    const uint64_t cumulative = get_u64(d + 16);
    if (cumulative > nxt_) return;
    const uint32_t echo = kv::load_u32(d + kAtStamp);
    const uint32_t sample = static_cast<uint32_t>(now) - echo;
    if (sample < 10000000u) {
      srtt_us_ = srtt_us_ == 0 ? sample : (srtt_us_ * 7 + sample) / 8;
      if (min_rtt_us_ == 0 || sample < min_rtt_us_) min_rtt_us_ = sample;
    }
    last_progress_us_ = now;
    if (cumulative > una_) {
      una_ = cumulative;
      if (una_ > round_end_) end_round();
    }
    for (uint32_t i = 0; i < ranges; ++i) {
      const uint64_t start = cumulative + kv::load_u32(d + kHead + i * 8);
      const uint64_t end = std::min<uint64_t>(nxt_, start + kv::load_u32(d + kHead + i * 8 + 4));
      for (uint64_t seq = std::max(start, una_); seq < end; ++seq) slot(seq).sacked = true;
      if (end > 0 && end - 1 > highest_sacked_) highest_sacked_ = end - 1;
    }
    if (una_ > 0 && una_ - 1 > highest_sacked_) highest_sacked_ = una_ - 1;
    if ((d[5] & kAckStopped) != 0) {
      std::fprintf(stderr, "kvlane: the receiver stopped the transfer\n");
      active_ = false;
      return;
    }
    if ((d[5] & kAckWhole) != 0 && last_ != UINT64_MAX && una_ > last_ && !finished_) {
      finished_ = true;
      report(pool_->sent(), pool_->total(), false);  // done equals total, once
    }
  }

  void end_round() {
    if (round_sent_ > 0) {
      if (round_lost_ * 10 >= round_sent_) {
        window_size_ = std::max<uint32_t>(kMinWindow, window_size_ * 3 / 4);
      } else if (srtt_us_ > 2 * min_rtt_us_ + kQueueDelayUs) {
        // The round trip grew well past its least: the window only fills queues on the way (and
        // the memory of the segments in flight); it stays.
      } else {
        window_size_ = std::min<uint32_t>(kSlots, window_size_ + window_size_ / 4 + 16);
      }
    }
    round_sent_ = round_lost_ = 0;
    round_end_ = nxt_;
  }

  static constexpr uint32_t kFreshBatch = 3 * kGsoSegments;
  static constexpr uint32_t kFirstCapacity = 512;
  static constexpr uint32_t kQueue = kGsoSegments;

  std::mutex lock_;
  tag_slot* queue_[kQueue] = {};
  uint32_t queued_ = 0;
  bool gso_ = true;
  bool same_lan_ = false;
  bool active_ = false;
  bool finished_ = false;
  std::unique_ptr<kv::Tfun_filepool> pool_;
  std::unique_ptr<tag_slot[]> slots_;
  uint32_t capacity_ = kFirstCapacity;  // slots made, a power of two up to kSlots
  const uint8_t* chunk_ = nullptr;
  uint32_t chunk_len_ = 0;
  uint32_t chunk_pos_ = 0;
  bool chunk_record_ = false;
  bool exhausted_ = false;
  uint64_t session_ = 0;
  uint64_t una_ = 0;
  uint64_t nxt_ = 0;
  uint64_t last_ = UINT64_MAX;
  uint64_t highest_sacked_ = 0;
  uint32_t window_size_ = kStartWindow;
  uint64_t round_end_ = 0;
  uint32_t round_sent_ = 0;
  uint32_t round_lost_ = 0;
  uint64_t srtt_us_ = 0;
  uint64_t min_rtt_us_ = 0;
  uint64_t last_progress_us_ = 0;
  uint64_t last_report_us_ = 0;
};

// ---------------------------------------------------------------------------------------------

class Tlane_recver final : public IkvlaneRecver, public Tlane_link {
 public:
  ~Tlane_recver() { halt(); }

  void init(uint32_t notify_window, const char* bind_address, uint32_t) override { open(notify_window, bind_address); }
  void set_peer(const char* host, uint16_t port) override { Tlane_link::set_peer(host, port); }
  void set_packet_callback(kvlane_packet_proc proc, void* context) override { set_callback(proc, context); }
  void send(const uint8_t* packet, uint32_t length) override { send_packet(packet, length); }
  void set_save_folder(const char* path) override {
    std::lock_guard<std::mutex> g(lock_);
    save_folder_ = path != nullptr ? path : "";
    folder_ = true;
  }
  void get_save_folder(char* out, uint32_t size) override {
    std::lock_guard<std::mutex> g(lock_);
    copy_out(save_folder_, out, size);
  }
  void set_save_file(const char* path) override {
    std::lock_guard<std::mutex> g(lock_);
    save_file_ = path != nullptr ? path : "";
    folder_ = false;
  }
  void get_file_path(char* out, uint32_t size) override {
    std::lock_guard<std::mutex> g(lock_);
    copy_out(stream_ && !stream_->file_path().empty() ? stream_->file_path() : save_file_, out, size);
  }
  void get_folder_name(char* out, uint32_t size) override {
    std::lock_guard<std::mutex> g(lock_);
    copy_out(stream_ ? stream_->folder_name() : std::string(), out, size);
  }
  void set_file_size(uint64_t size) override {
    std::lock_guard<std::mutex> g(lock_);
    total_ = size;
  }
  void start() override {
    std::lock_guard<std::mutex> g(lock_);
    stream_ = std::make_unique<kv::Tfun_stream_receiver>();
    if (folder_) stream_->set_folder(save_folder_);
    else stream_->set_file(save_file_);
    slots_.reset(new tag_slot[kSlots]);
    held_.assign(kSlots, 0);
    session_ = 0;
    next_ = 0;
    highest_held_ = 0;
    ended_ = whole_ = stopped_ = told_whole_ = false;
    unacked_ = 0;
    started_us_ = last_report_us_ = now_us();
    ready_ = true;
  }
  void stop() override {
    halt();
    std::lock_guard<std::mutex> g(lock_);
    if (stream_ && !whole_) stream_->abandon();
    ready_ = false;
  }
  uint16_t local_port() override { return port(); }

 private:
  // Used only while held_ says so: made without being cleared (in order, segments never land in
  // one, and fresh memory is costly to touch).
  struct tag_slot {
    uint8_t payload[kPayload];
    uint32_t length;
    bool last;
  };

  void on_lane(const uint8_t* d, uint32_t n, const sockaddr_in& from) override {
    std::lock_guard<std::mutex> g(lock_);
    if (!ready_ || d[4] != kTypeData || !from_peer(from)) return;
    const uint64_t session = get_u64(d + 8);
    if (session_ == 0) {
      session_ = session;
      stream_->set_total(total_);
    }
    if (session != session_) return;
    const uint32_t length = kv::load_u16(d + 6);
    if (length > kPayload || kHead + length > n) return;
    const uint64_t seq = get_u64(d + 16);
    echo_ = kv::load_u32(d + kAtStamp);
    ack_to_ = from;
    if (ended_ || stopped_ || seq < next_ || seq >= next_ + kSlots) {
      send_ack(from);  // a repeat: the sender missed an acknowledgement
      return;
    }
    tag_slot& s = slots_[seq % kSlots];
    uint8_t& held = held_[seq % kSlots];
    const bool gap = seq != next_;
    if (!gap && !held) {
      take(d + kHead, length, (d[5] & kFlagLast) != 0);  // in order: straight on, no copy kept
    } else if (!held) {
      std::memcpy(s.payload, d + kHead, length);
      s.length = length;
      held = 1;
      s.last = (d[5] & kFlagLast) != 0;
      if (seq > highest_held_) highest_held_ = seq;
    }
    deliver();
    ++unacked_;
    if (whole_ && !told_whole_) {
      // The last acknowledgement may be lost, and the receiving node may go right after it: it
      // goes out three times.
      told_whole_ = true;
      for (int i = 0; i < 3; ++i) send_ack(from);
      return;
    }
    if (gap || unacked_ >= kAckEvery || ended_ || stopped_) send_ack(from);
  }

  // The next segment in order goes to the stream.
  void take(const uint8_t* payload, uint32_t length, bool last) {
    if (ended_ || stopped_) return;
    if (!stream_->feed(payload, length)) {
      stopped_ = true;
      return;
    }
    ++next_;
    if (last) {
      ended_ = true;
      // Whole when nothing is half-received; a file the sender could not read at its turn went
      // empty, so the stream may carry less than the offer's total, never more.
      whole_ = stream_->at_boundary() && stream_->records() > 0 && stream_->received() <= total_;
      if (whole_) {
        report(stream_->received(), stream_->received(), true);  // done equals total, once
      } else {
        std::fprintf(stderr, "kvlane: the stream ended short of the offer\n");
        stream_->abandon();
        stopped_ = true;
      }
    }
  }

  // Hands on the segments held that now follow in order, and reports progress.
  void deliver() {
    while (!ended_ && !stopped_) {
      tag_slot& s = slots_[next_ % kSlots];
      uint8_t& held = held_[next_ % kSlots];
      if (!held) break;
      held = 0;
      take(s.payload, s.length, s.last);
    }
    const uint64_t now = now_us();
    if (!ended_ && now - last_report_us_ >= kReportUs && stream_->received() < total_) {
      last_report_us_ = now;
      report(stream_->received(), total_, true);
    }
  }

  void send_ack(const sockaddr_in& to) {
    uint8_t d[kHead + kMaxRanges * 8];
    kv::store_u32(d, kMagic);
    d[4] = kTypeAck;
    d[5] = static_cast<uint8_t>((whole_ ? kAckWhole : 0) | (stopped_ ? kAckStopped : 0));
    put_u64(d + 8, session_);
    put_u64(d + 16, next_);
    kv::store_u32(d + kAtStamp, echo_);
    kv::store_u32(d + kAtReserved, 0);
    uint32_t ranges = 0;
    if (!ended_ && !stopped_ && highest_held_ > next_) {
      // Only the segments held beyond the in-order count can form ranges.
      uint64_t seq = next_ + 1;
      const uint64_t end = std::min<uint64_t>(next_ + kSlots, highest_held_ + 1);
      while (seq < end && ranges < kMaxRanges) {
        if (!held_[seq % kSlots]) {
          ++seq;
          continue;
        }
        const uint64_t start = seq;
        while (seq < end && held_[seq % kSlots]) ++seq;
        kv::store_u32(d + kHead + ranges * 8, static_cast<uint32_t>(start - next_));
        kv::store_u32(d + kHead + ranges * 8 + 4, static_cast<uint32_t>(seq - start));
        ++ranges;
      }
    }
    kv::store_u16(d + 6, static_cast<uint16_t>(ranges));
    send_raw(d, kHead + ranges * 8, to);
    unacked_ = 0;
    last_ack_us_ = now_us();
  }

  uint64_t on_idle(bool& want_write) override {
    want_write = false;
    std::lock_guard<std::mutex> g(lock_);
    if (!ready_ || session_ == 0) return kNothingToDo;
    const uint64_t now = now_us();
    if (unacked_ > 0 && now - last_ack_us_ >= kAckDelayUs) send_ack(ack_to_);
    return unacked_ > 0 ? kAckDelayUs : kNothingToDo;
  }

  std::mutex lock_;
  bool ready_ = false;
  bool folder_ = false;
  std::string save_folder_;
  std::string save_file_;
  uint64_t total_ = 0;
  std::unique_ptr<kv::Tfun_stream_receiver> stream_;
  std::unique_ptr<tag_slot[]> slots_;
  std::vector<uint8_t> held_;  // per slot: 1 while it holds a segment that came early
  uint64_t session_ = 0;
  uint64_t next_ = 0;
  uint64_t highest_held_ = 0;  // the highest segment kept in a slot for later
  bool ended_ = false;
  bool whole_ = false;
  bool stopped_ = false;
  bool told_whole_ = false;
  uint32_t unacked_ = 0;
  uint32_t echo_ = 0;
  sockaddr_in ack_to_{};
  uint64_t last_ack_us_ = 0;
  uint64_t last_report_us_ = 0;
};

}  // namespace

KVLANE_EXPORT void kvlaneCreateSender(IkvlaneSender** out) {
  if (out) *out = new (std::nothrow) Tlane_sender();
}

KVLANE_EXPORT void kvlaneDeleteSender(IkvlaneSender** held) {
  if (!held || !*held) return;
  delete static_cast<Tlane_sender*>(*held);
  *held = nullptr;
}

KVLANE_EXPORT void kvlaneCreateRecver(IkvlaneRecver** out) {
  if (out) *out = new (std::nothrow) Tlane_recver();
}

KVLANE_EXPORT void kvlaneDeleteRecver(IkvlaneRecver** held) {
  if (!held || !*held) return;
  delete static_cast<Tlane_recver*>(*held);
  *held = nullptr;
}

KVLANE_EXPORT void kvlaneSetProgressSink(kvlane_progress_proc sink) { g_sink = sink; }

// Test seam: the longest idle wait of the objects' threads, in milliseconds (50 unless set).
KVLANE_EXPORT void kvlaneSetIdleWait(uint32_t ms) { g_idle_wait_ms = ms > 0 ? ms : 50; }
