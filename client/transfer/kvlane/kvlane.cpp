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
// again. Its window grows while a round loses little and shrinks when a round loses a tenth or
// more (a full buffer on the way), so random loss does not throttle it. The receiver keeps the
// segments that came early, hands the stream on in order, and acknowledges every 16 segments,
// at once for a gap, and every 5 ms while it has something unacknowledged.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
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

#include "client/transfer/direct_stream.h"
#include "client/transfer/file_pool.h"
#include "client/transfer/kvlane.h"
#include "framework/packet.h"

#define KVLANE_EXPORT extern "C" __attribute__((visibility("default")))

namespace {

using kv::tag_file_progress;

constexpr uint32_t kMagic = 0x4E4C564Bu;  // "KVLN"
constexpr uint32_t kHead = 32;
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
constexpr uint32_t kAckEvery = 16;
constexpr uint64_t kAckDelayUs = 5000;
constexpr uint64_t kReportUs = 100000;
constexpr uint32_t kDupThresh = 3;
constexpr uint32_t kMinWindow = 32;
constexpr uint32_t kStartWindow = 256;
constexpr uint64_t kMinRtoUs = 20000;
constexpr uint64_t kIdleLimitUs = 120000000;  // nothing from the peer for 120 s ends a transfer
constexpr int kSocketBuffer = 4 << 20;

std::atomic<kvlane_progress_proc> g_sink{nullptr};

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
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
      log_failure("bind", errno);
      ::close(fd_);
      fd_ = -1;
      return false;
    }
    socklen_t length = sizeof a;
    if (::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &length) == 0) port_ = ntohs(a.sin_port);
    running_ = true;
    thread_ = std::thread([this] { loop(); });
    return true;
  }

  // Ends the thread and closes the socket.
  void halt() {
    running_ = false;
    if (thread_.joinable()) thread_.join();
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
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
    std::vector<uint8_t> buffers(kBatch * 2048);
    mmsghdr msgs[kBatch];
    iovec iovs[kBatch];
    sockaddr_in froms[kBatch];
    while (running_.load()) {
      bool want_write = false;
      const uint64_t wait_us = on_idle(want_write);
      pollfd p{fd_, static_cast<short>(POLLIN | (want_write ? POLLOUT : 0)), 0};
      const int timeout = static_cast<int>(std::min<uint64_t>(wait_us / 1000, 50));
      const int ready = ::poll(&p, 1, timeout);
      if (ready < 0 && errno != EINTR) {
        log_failure("poll", errno);
        break;
      }
      if (ready <= 0 || (p.revents & POLLIN) == 0) continue;
      for (int round = 0; round < 16; ++round) {
        for (uint32_t i = 0; i < kBatch; ++i) {
          iovs[i] = iovec{&buffers[i * 2048], 2048};
          msgs[i] = mmsghdr{};
          msgs[i].msg_hdr.msg_iov = &iovs[i];
          msgs[i].msg_hdr.msg_iovlen = 1;
          msgs[i].msg_hdr.msg_name = &froms[i];
          msgs[i].msg_hdr.msg_namelen = sizeof froms[i];
        }
        const int got = ::recvmmsg(fd_, msgs, kBatch, MSG_DONTWAIT, nullptr);
        if (got <= 0) break;
        for (int i = 0; i < got; ++i) {
          const uint8_t* d = &buffers[static_cast<size_t>(i) * 2048];
          const uint32_t n = msgs[i].msg_len;
          if ((msgs[i].msg_hdr.msg_flags & MSG_TRUNC) != 0) continue;
          if (n >= kHead && kv::load_u32(d) == kMagic) {
            on_lane(d, n, froms[i]);
          } else if (is_system_packet(d, n)) {
            char text[INET_ADDRSTRLEN] = {};
            inet_ntop(AF_INET, &froms[i].sin_addr, text, sizeof text);
            std::lock_guard<std::recursive_mutex> g(callback_lock_);
            if (proc_ != nullptr) proc_(text, ntohs(froms[i].sin_port), d, n, context_);
          }
        }
        if (got < static_cast<int>(kBatch)) break;
      }
    }
  }

  std::atomic<bool> running_{false};
  std::thread thread_;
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
  struct tag_slot {
    uint8_t datagram[kDatagram];
    uint32_t length = 0;
    uint64_t sent_us = 0;
    bool sacked = false;
  };

  void begin(const char* path, bool folder) {
    std::lock_guard<std::mutex> g(lock_);
    if (path == nullptr || active_ || fd_ < 0) return;
    pool_ = std::make_unique<kv::Tfun_filepool>();
    if (!(folder ? pool_->add_folder(path) : pool_->add_file(path))) {
      std::fprintf(stderr, "kvlane: nothing to send in %s\n", path);
      pool_.reset();
      return;
    }
    slots_ = std::make_unique<tag_slot[]>(kSlots);
    if (getrandom(&session_, sizeof session_, 0) != static_cast<ssize_t>(sizeof session_)) session_ = now_us();
    una_ = nxt_ = 0;
    last_ = UINT64_MAX;
    highest_sacked_ = 0;
    window_size_ = kStartWindow;
    round_end_ = 0;
    round_sent_ = round_lost_ = 0;
    srtt_us_ = 0;
    started_us_ = last_progress_us_ = last_report_us_ = now_us();
    active_ = true;
    finished_ = false;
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
    kv::store_u32(d + 28, 0);
    s.length = kHead + have;
    s.sent_us = 0;
    s.sacked = false;
    if (last) last_ = seq;
    return true;
  }

  void transmit(tag_slot& s, const sockaddr_in& to, uint64_t now) {
    kv::store_u32(s.datagram + 24, static_cast<uint32_t>(now));
    s.sent_us = now;
    send_raw(s.datagram, s.length, to);
    ++round_sent_;
  }

  uint64_t rto() const { return std::max<uint64_t>(kMinRtoUs, srtt_us_ * 4); }

  uint64_t on_idle(bool& want_write) override {
    std::lock_guard<std::mutex> g(lock_);
    if (!active_ || finished_) return 50000;
    const uint64_t now = now_us();
    const sockaddr_in to = peer();
    if (now - last_progress_us_ > kIdleLimitUs) {
      std::fprintf(stderr, "kvlane: the receiver went quiet\n");
      active_ = false;
      return 50000;
    }
    // Segments the acknowledgements show missing, and those past the time-out.
    uint32_t resent = 0;
    const uint64_t loss_age = srtt_us_ + srtt_us_ / 2 + 1000;
    for (uint64_t seq = una_; seq < nxt_ && resent < kBatch; ++seq) {
      tag_slot& s = slots_[seq % kSlots];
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
    while (fresh < kBatch && last_ == UINT64_MAX && nxt_ - una_ < kSlots && nxt_ - una_ < window_size_) {
      tag_slot& s = slots_[nxt_ % kSlots];
      if (!fill(s, nxt_)) break;
      transmit(s, to, now);
      ++nxt_;
      ++fresh;
    }
    const uint64_t sent_bytes = pool_->sent();
    if (now - last_report_us_ >= kReportUs && sent_bytes < pool_->total()) {
      last_report_us_ = now;
      report(sent_bytes, pool_->total(), false);
    }
    want_write = fresh == kBatch || resent == kBatch;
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
    const uint32_t echo = kv::load_u32(d + 24);
    const uint32_t sample = static_cast<uint32_t>(now) - echo;
    if (sample < 10000000u) srtt_us_ = srtt_us_ == 0 ? sample : (srtt_us_ * 7 + sample) / 8;
    last_progress_us_ = now;
    if (cumulative > una_) {
      una_ = cumulative;
      if (una_ > round_end_) end_round();
    }
    for (uint32_t i = 0; i < ranges; ++i) {
      const uint64_t start = cumulative + kv::load_u32(d + kHead + i * 8);
      const uint64_t end = std::min<uint64_t>(nxt_, start + kv::load_u32(d + kHead + i * 8 + 4));
      for (uint64_t seq = std::max(start, una_); seq < end; ++seq) slots_[seq % kSlots].sacked = true;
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
      } else {
        window_size_ = std::min<uint32_t>(kSlots, window_size_ + window_size_ / 4 + 16);
      }
    }
    round_sent_ = round_lost_ = 0;
    round_end_ = nxt_;
  }

  std::mutex lock_;
  bool same_lan_ = false;
  bool active_ = false;
  bool finished_ = false;
  std::unique_ptr<kv::Tfun_filepool> pool_;
  std::unique_ptr<tag_slot[]> slots_;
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
    slots_ = std::make_unique<tag_slot[]>(kSlots);
    session_ = 0;
    next_ = 0;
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
  struct tag_slot {
    uint8_t payload[kPayload];
    uint32_t length = 0;
    bool have = false;
    bool last = false;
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
    echo_ = kv::load_u32(d + 24);
    ack_to_ = from;
    if (ended_ || stopped_ || seq < next_ || seq >= next_ + kSlots) {
      send_ack(from);  // a repeat: the sender missed an acknowledgement
      return;
    }
    tag_slot& s = slots_[seq % kSlots];
    if (!s.have) {
      std::memcpy(s.payload, d + kHead, length);
      s.length = length;
      s.have = true;
      s.last = (d[5] & kFlagLast) != 0;
    }
    const bool gap = seq != next_;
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

  void deliver() {
    while (!ended_ && !stopped_) {
      tag_slot& s = slots_[next_ % kSlots];
      if (!s.have) break;
      if (!stream_->feed(s.payload, s.length)) {
        stopped_ = true;
        break;
      }
      s.have = false;
      ++next_;
      if (s.last) {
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
    kv::store_u32(d + 24, echo_);
    kv::store_u32(d + 28, 0);
    uint32_t ranges = 0;
    if (!ended_ && !stopped_) {
      uint64_t seq = next_ + 1;
      const uint64_t end = next_ + kSlots;
      while (seq < end && ranges < kMaxRanges) {
        if (!slots_[seq % kSlots].have) {
          ++seq;
          continue;
        }
        const uint64_t start = seq;
        while (seq < end && slots_[seq % kSlots].have) ++seq;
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
    if (!ready_ || session_ == 0) return 50000;
    const uint64_t now = now_us();
    if (unacked_ > 0 && now - last_ack_us_ >= kAckDelayUs) send_ack(ack_to_);
    return unacked_ > 0 ? kAckDelayUs : 50000;
  }

  std::mutex lock_;
  bool ready_ = false;
  bool folder_ = false;
  std::string save_folder_;
  std::string save_file_;
  uint64_t total_ = 0;
  std::unique_ptr<kv::Tfun_stream_receiver> stream_;
  std::unique_ptr<tag_slot[]> slots_;
  uint64_t session_ = 0;
  uint64_t next_ = 0;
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
