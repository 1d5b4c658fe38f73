// Tests of the socket engine over real loopback sockets: through bin/libkvpump.so as the owners
// load it, and through the engine class where a test needs short times or a processor count.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "framework/packet.h"
#include "platform/clock.h"
#include "server/pump/engine.h"
#include "server/pump/kvpump.h"
#include "server/pump/kvpump_binder.h"
#include "testkit/eventually.h"

namespace {

using namespace std::chrono_literals;
constexpr auto kWait = 5s;

// ---- packets and clients -------------------------------------------------------------------------

std::string packet(uint32_t command, uint32_t length, char fill = 'x') {
  std::string p(length, fill);
  kv::write_packet_head(p.data(), command, length);
  return p;
}

// Numbers the body of a test packet: its first u32 fields, right after the head.
void number_body(std::string& p, std::initializer_list<uint32_t> numbers) {
  kv::TMemPut body(reinterpret_cast<uint8_t*>(p.data()) + kv::kPacketHeadSize,
                   static_cast<uint32_t>(p.size() - kv::kPacketHeadSize));
  for (uint32_t n : numbers) body.put_u32(n);
}

// A packet head with any length and marker bytes.
std::string raw_head(uint32_t length, uint32_t command, const uint8_t marker[4], size_t total) {
  std::string p(total, 'y');
  kv::store_u32(p.data(), length);
  kv::store_u32(p.data() + 4, command);
  std::memcpy(p.data() + 8, marker, 4);
  return p;
}

int free_port() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  int port = 0;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) == 0)
    port = ntohs(a.sin_port);
  ::close(fd);
  return port;
}

class Client {
 public:
  ~Client() { close(); }
  // Connects (from `from`, a loopback address, when given), retrying while the engine sets up its
  // listening socket (bounded).
  bool connect(int port, const char* from = nullptr) {
    for (int i = 0; i < 300; ++i) {
      fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
      if (from) {
        sockaddr_in local{};
        local.sin_family = AF_INET;
        ::inet_pton(AF_INET, from, &local.sin_addr);
        if (::bind(fd_, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0) return false;
      }
      sockaddr_in a{};
      a.sin_family = AF_INET;
      a.sin_port = htons(static_cast<uint16_t>(port));
      a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      if (::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) {
        int one = 1;
        ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        return true;
      }
      ::close(fd_);
      fd_ = -1;
      std::this_thread::sleep_for(10ms);
    }
    return false;
  }
  bool send(const std::string& data) {
    size_t done = 0;
    while (done < data.size()) {
      ssize_t n = ::send(fd_, data.data() + done, data.size() - done, MSG_NOSIGNAL);
      if (n <= 0) return false;
      done += static_cast<size_t>(n);
    }
    return true;
  }
  // Reads exactly n bytes within the wait.
  bool read(size_t n, std::string& out) {
    out.clear();
    auto end = std::chrono::steady_clock::now() + kWait;
    while (out.size() < n) {
      if (!wait_readable(end)) return false;
      char buf[65536];
      ssize_t got = ::recv(fd_, buf, std::min(sizeof buf, n - out.size()), 0);
      if (got <= 0) return false;
      out.append(buf, static_cast<size_t>(got));
    }
    return true;
  }
  // True when the peer closes (end of stream or reset) within the wait; data before it is skipped.
  bool closed_by_peer() {
    auto end = std::chrono::steady_clock::now() + kWait;
    for (;;) {
      if (!wait_readable(end)) return false;
      char buf[4096];
      ssize_t got = ::recv(fd_, buf, sizeof buf, 0);
      if (got == 0) return true;
      if (got < 0) return errno == ECONNRESET;
    }
  }
  void close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }
  int fd() const { return fd_; }
  void set_receive_buffer(int bytes) { ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &bytes, sizeof bytes); }

 private:
  bool wait_readable(std::chrono::steady_clock::time_point end) {
    for (;;) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now()).count();
      if (left <= 0) return false;
      pollfd p{fd_, POLLIN, 0};
      int rc = ::poll(&p, 1, static_cast<int>(left));
      if (rc > 0) return true;
      if (rc < 0 && errno != EINTR) return false;
    }
  }
  int fd_ = -1;
};

// ---- what the procedures saw ---------------------------------------------------------------------

struct Delivery {
  int first;
  std::string data;
  tag_iocp_node* node;
  bool rest_zero;  // the buffer after the data was all zero
};

struct Closing {
  tag_iocp_node* node;
  int reason;
};

struct Recorder {
  std::mutex lock;
  std::condition_variable changed;
  std::vector<Delivery> deliveries;
  std::vector<Closing> closes;
  std::function<void(tag_iocp_node*, int)> on_recv;  // runs inside the receive procedure

  template <typename Pred>
  bool wait(Pred pred) {
    std::unique_lock<std::mutex> g(lock);
    return changed.wait_for(g, kWait, [&] { return pred(); });
  }
  bool wait_deliveries(size_t n) {
    return wait([&] { return deliveries.size() >= n; });
  }
  bool wait_closes(size_t n) {
    return wait([&] { return closes.size() >= n; });
  }
  tag_iocp_node* node_of(size_t i) {
    std::lock_guard<std::mutex> g(lock);
    return i < deliveries.size() ? deliveries[i].node : nullptr;
  }
  tag_iocp_node* last_node() {
    std::lock_guard<std::mutex> g(lock);
    return deliveries.empty() ? nullptr : deliveries.back().node;
  }
  size_t delivery_count() {
    std::lock_guard<std::mutex> g(lock);
    return deliveries.size();
  }
  size_t close_count() {
    std::lock_guard<std::mutex> g(lock);
    return closes.size();
  }
};

int on_recv(tag_iocp_node* node, int first, void* context) {
  auto* rec = static_cast<Recorder*>(context);
  bool zero = true;
  for (int i = node->length; i < kPumpBufferSize; ++i)
    if (node->buffer[i] != 0) zero = false;
  Delivery d{first, std::string(reinterpret_cast<char*>(node->buffer), static_cast<size_t>(node->length)), node, zero};
  if (rec->on_recv) rec->on_recv(node, first);
  {
    std::lock_guard<std::mutex> g(rec->lock);
    rec->deliveries.push_back(std::move(d));
  }
  rec->changed.notify_all();
  return 0;
}

int on_close(tag_iocp_node* node, int reason, void* context) {
  auto* rec = static_cast<Recorder*>(context);
  {
    std::lock_guard<std::mutex> g(rec->lock);
    rec->closes.push_back({node, reason});
  }
  rec->changed.notify_all();
  return 0;
}

// ---- the engine under test: the library as owners bind it, or the engine class ---------------------

class Server {
 public:
  // Through bin/libkvpump.so: fun_start_iocp (the library's own object) plus an interface object.
  static std::unique_ptr<Server> library(int packet_mode) {
    auto s = std::unique_ptr<Server>(new Server);
    const char* dir = std::getenv("KORVU_BUILD_DIR");
    EXPECT_TRUE(dir) << "KORVU_BUILD_DIR is not set";
    if (!dir || !bind_kvpump(s->api, dir)) {
      ADD_FAILURE() << "libkvpump.so not bound: " << s->api.library.error();
      return nullptr;
    }
    s->port = free_port();
    EXPECT_EQ(1, s->api.fun_start_iocp("127.0.0.1", s->port, packet_mode));
    EXPECT_EQ(1, s->api.create_iocp_obj(&s->obj));
    s->obj->set_fun_proc(on_recv, on_close, &s->rec);
    return s;
  }
  // The engine class with test settings.
  static std::unique_ptr<Server> engine(int packet_mode, kvpump::tag_pump_settings settings) {
    auto s = std::unique_ptr<Server>(new Server);
    s->eng = std::make_unique<kvpump::Ttcp_iocp>(settings);
    s->port = free_port();
    EXPECT_TRUE(s->eng->start("127.0.0.1", s->port, packet_mode));
    s->eng->set_fun_proc(on_recv, on_close, &s->rec);
    return s;
  }
  ~Server() { stop(); }

  int send(tag_iocp_node* node, const std::string& data) { return send(node, data.data(), static_cast<int>(data.size())); }
  int send(tag_iocp_node* node, const void* data, int length) {
    return eng ? eng->send_message(node, data, length, false, 0) : obj->send_message(node, data, length);
  }
  int send_gen(tag_iocp_node* node, uint32_t generation, const std::string& data) {
    int length = static_cast<int>(data.size());
    return eng ? eng->send_message(node, data.data(), length, true, generation)
               : obj->send_message_gen(node, generation, data.data(), length);
  }
  void close_node(tag_iocp_node* node) { eng ? eng->close_node(node, false, 0) : obj->close_node(node); }
  void stop() {
    if (eng) eng->stop();
    if (obj) {
      obj->stop();
      api.delete_iocp_obj(&obj);
      api.fun_stop_iocp();
    }
  }

  tag_kvpump_api api;
  Tinf_kvpump* obj = nullptr;
  std::unique_ptr<kvpump::Ttcp_iocp> eng;
  Recorder rec;
  int port = 0;
};

// Marks every connection as the owner's, so that its close is reported.
void take_up(tag_iocp_node* node, int) { kvpump::store_owner(node, 1); }

// A connection of c that the server has taken up, after its first packet arrived; null when that
// failed.
tag_iocp_node* taken_up_connection(Server& s, Client& c) {
  s.rec.on_recv = take_up;
  if (!c.connect(s.port) || !c.send(packet(11, 20)) || !s.rec.wait_deliveries(1)) return nullptr;
  return s.rec.node_of(0);
}

// ---- binding and objects -------------------------------------------------------------------------

TEST(PumpLibrary, BindsTheSevenEntriesAndManagesObjects) {
  tag_kvpump_api api;
  const char* dir = std::getenv("KORVU_BUILD_DIR");
  ASSERT_TRUE(dir);
  ASSERT_TRUE(bind_kvpump(api, dir)) << api.library.error();
  Tinf_kvpump* obj = nullptr;
  ASSERT_EQ(1, api.create_iocp_obj(&obj));
  ASSERT_NE(nullptr, obj);
  char data[4] = {};
  alignas(8) tag_iocp_node node{};                  // as the engine lays its nodes out
  EXPECT_EQ(0, obj->send_message(&node, data, 4));  // not started
  obj->close_node(&node);
  obj->stop();                                        // never started: nothing happens
  EXPECT_EQ(0, api.fun_send_message(&node, data, 4));
  api.fun_close_node(&node);
  api.fun_stop_iocp();
  EXPECT_EQ(1, api.delete_iocp_obj(&obj));
  EXPECT_EQ(nullptr, obj);
  EXPECT_EQ(1, api.delete_iocp_obj(&obj));
  EXPECT_EQ(0, api.create_iocp_obj(nullptr));
  free_kvpump(api);
}

TEST(PumpLibrary, OneEnginePerProcess) {
  auto s = Server::library(1);
  ASSERT_TRUE(s);
  Tinf_kvpump* second = nullptr;
  ASSERT_EQ(1, s->api.create_iocp_obj(&second));
  EXPECT_EQ(0, second->start("127.0.0.1", free_port(), 1));  // the running engine stays
  s->api.delete_iocp_obj(&second);
  Client c;
  ASSERT_TRUE(c.connect(s->port));
  ASSERT_TRUE(c.send(packet(11, 16)));
  EXPECT_TRUE(s->rec.wait_deliveries(1));
}

// ---- sends -------------------------------------------------------------------------------------

struct SendRow {
  const char* name;
  int length;
  bool null_data;
  bool through_fun_entry;
  int expected_result;
  int expected_bytes;
};

TEST(PumpSend, LimitsAndResults) {
  const SendRow rows[] = {
      {"largest send", 16383, false, false, 16383, 16383},
      {"one byte over", 16384, false, false, 0, 0},
      {"empty", 0, false, false, 0, 0},
      {"negative", -1, false, false, 0, 0},
      {"null data", 10, true, false, 0, 0},
      {"one byte", 1, false, false, 1, 1},
      {"fun entry returns 0 although sent", 100, false, true, 0, 100},
  };
  auto s = Server::library(1);
  ASSERT_TRUE(s);
  Client c;
  tag_iocp_node* node = taken_up_connection(*s, c);
  ASSERT_TRUE(node);
  std::string big(16384, '\0');
  for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>(i * 7);
  for (const SendRow& row : rows) {
    SCOPED_TRACE(row.name);
    const void* data = row.null_data ? nullptr : big.data();
    int result = row.through_fun_entry ? s->api.fun_send_message(node, data, row.length) : s->send(node, data, row.length);
    EXPECT_EQ(row.expected_result, result);
    if (row.expected_bytes > 0) {
      std::string got;
      ASSERT_TRUE(c.read(static_cast<size_t>(row.expected_bytes), got));
      EXPECT_EQ(big.substr(0, static_cast<size_t>(row.expected_bytes)), got);
    }
  }
  // Nothing went out for the refused sends: the next bytes are the end mark.
  ASSERT_EQ(3, s->send(node, std::string("end")));
  std::string got;
  ASSERT_TRUE(c.read(3, got));
  EXPECT_EQ("end", got);
}

TEST(PumpSend, EightThreadsToOneNodeNeverInterleave) {
  auto s = Server::library(1);
  ASSERT_TRUE(s);
  Client c;
  tag_iocp_node* node = taken_up_connection(*s, c);
  ASSERT_TRUE(node);
  constexpr int kThreads = 8, kEach = 60;
  std::atomic<int> failures{0};
  std::vector<std::thread> senders;
  for (int t = 0; t < kThreads; ++t) {
    senders.emplace_back([&, t] {
      std::string p = packet(static_cast<uint32_t>(100 + t), static_cast<uint32_t>(5000 + 1300 * t), static_cast<char>('a' + t));
      for (int i = 0; i < kEach; ++i)
        if (s->send(node, p) != static_cast<int>(p.size())) ++failures;
    });
  }
  int seen = 0, bad = 0;
  std::string head, body;
  for (; seen < kThreads * kEach; ++seen) {
    if (!c.read(12, head)) break;
    uint32_t length = kv::load_u32(head.data());
    uint32_t command = kv::load_u32(head.data() + 4);
    int t = static_cast<int>(command) - 100;
    if (t < 0 || t >= kThreads || length != static_cast<uint32_t>(5000 + 1300 * t) || !kv::packet_marker_ok(head.data())) {
      ++bad;
      break;
    }
    if (!c.read(length - 12, body)) break;
    if (body != std::string(length - 12, static_cast<char>('a' + t))) ++bad;
  }
  for (auto& th : senders) th.join();
  EXPECT_EQ(0, failures.load());
  EXPECT_EQ(0, bad);
  EXPECT_EQ(kThreads * kEach, seen);
}

// Small packets from many threads at once on one connection: each thread's packets arrive whole
// and in the order it sent them.
TEST(PumpSend, SmallPacketsFromManyThreadsKeepEachThreadsOrder) {
  auto s = Server::library(1);
  ASSERT_TRUE(s);
  Client c;
  tag_iocp_node* node = taken_up_connection(*s, c);
  ASSERT_TRUE(node);
  constexpr int kThreads = 8, kEach = 2000;
  constexpr uint32_t kLength = 24;
  std::atomic<int> failures{0};
  std::vector<std::thread> senders;
  for (int t = 0; t < kThreads; ++t) {
    senders.emplace_back([&, t] {
      std::string p = packet(static_cast<uint32_t>(100 + t), kLength, 's');
      for (int i = 0; i < kEach; ++i) {
        number_body(p, {static_cast<uint32_t>(i)});
        if (s->send(node, p) != static_cast<int>(p.size())) ++failures;
      }
    });
  }
  std::vector<int> next(kThreads, 0);
  int seen = 0, bad = 0;
  std::string whole;
  for (; seen < kThreads * kEach && bad == 0; ++seen) {
    if (!c.read(kLength, whole)) break;
    const int t = static_cast<int>(kv::load_u32(whole.data() + 4)) - 100;
    if (t < 0 || t >= kThreads || kv::load_u32(whole.data()) != kLength || !kv::packet_marker_ok(whole.data()) ||
        kv::load_u32(whole.data() + kv::kPacketHeadSize) != static_cast<uint32_t>(next[t]++))
      ++bad;
  }
  for (auto& th : senders) th.join();
  EXPECT_EQ(0, failures.load());
  EXPECT_EQ(0, bad);
  EXPECT_EQ(kThreads * kEach, seen);
}

// ---- packet mode ---------------------------------------------------------------------------------

struct DeliveryRow {
  const char* name;
  std::vector<std::string> writes;     // each written alone, with a short pause after it
  std::vector<std::string> expected;   // packets in the order the receive procedure gets them
};

// A 40-byte packet whose last 20 bytes look like a whole packet of their own.
std::string packet_with_inner_packet() {
  std::string outer = packet(77, 40, 'o');
  std::string inner = packet(78, 20, 'i');
  outer.replace(20, 20, inner);
  return outer;
}

TEST(PumpPacketMode, DeliversWholePacketsInOrder) {
  const std::string p1 = packet(11, 20, 'a'), p2 = packet(12, 33, 'b'), p3 = packet(13, 300, 'c');
  const std::string head_only = packet(1501, 12), largest = packet(14, 8192, 'd');
  const std::string a = packet_with_inner_packet(), b = packet(15, 16, 'e');
  const DeliveryRow rows[] = {
      {"one packet", {p1}, {p1}},
      {"two packets in one read", {p1 + p2}, {p1, p2}},
      {"a packet split over three reads", {p3.substr(0, 5), p3.substr(5, 100), p3.substr(105)}, {p3}},
      {"first data split, then two packets", {p1.substr(0, 7), p1.substr(7) + p2 + p3}, {p1, p2, p3}},
      {"a whole-looking read while a partial packet waits", {p1, a.substr(0, 20), a.substr(20), b}, {p1, a, b}},
      {"header-only packet", {head_only}, {head_only}},
      {"largest packet, then a small one", {largest + p1}, {largest, p1}},
      {"largest packet split", {largest.substr(0, 4000), largest.substr(4000)}, {largest}},
  };
  for (const DeliveryRow& row : rows) {
    SCOPED_TRACE(row.name);
    auto s = Server::library(1);
    ASSERT_TRUE(s);
    Client c;
    ASSERT_TRUE(c.connect(s->port));
    for (const std::string& w : row.writes) {
      ASSERT_TRUE(c.send(w));
      std::this_thread::sleep_for(20ms);
    }
    ASSERT_TRUE(s->rec.wait_deliveries(row.expected.size()));
    EXPECT_TRUE(kvtest::stays([&] {
      std::lock_guard<std::mutex> g(s->rec.lock);
      return s->rec.deliveries.size() <= row.expected.size();
    }));
    std::lock_guard<std::mutex> g(s->rec.lock);
    ASSERT_EQ(row.expected.size(), s->rec.deliveries.size());
    for (size_t i = 0; i < row.expected.size(); ++i) {
      EXPECT_EQ(row.expected[i], s->rec.deliveries[i].data) << "packet " << i;
      EXPECT_EQ(i == 0 ? 1 : 0, s->rec.deliveries[i].first) << "packet " << i;
      EXPECT_TRUE(s->rec.deliveries[i].rest_zero) << "packet " << i;
    }
  }
}

struct FramingRow {
  const char* name;
  std::string data;
  size_t deliveries_before_close;
  int close_reason;  // -1: not reported (the owner never took the connection up)
};

TEST(PumpPacketMode, FramingErrorsClose) {
  const uint8_t good[4] = {0x1C, 0x1F, 0x1E, 0x1D}, swapped[4] = {0x1D, 0x1E, 0x1F, 0x1C}, none[4] = {0, 0, 0, 0};
  const std::string ok = packet(11, 20);
  const FramingRow rows[] = {
      {"wrong marker in the first data", raw_head(20, 11, none, 20), 0, -1},
      {"marker written big-endian", raw_head(20, 11, swapped, 20), 0, -1},
      {"declared length 11", raw_head(11, 11, good, 20), 0, -1},
      {"declared length 0", raw_head(0, 11, good, 12), 0, -1},
      {"declared length 8193", raw_head(8193, 11, good, 100), 0, -1},
      {"wrong marker after a good packet", ok + raw_head(20, 11, none, 20), 1, kCloseFraming},
      {"length above 8192 after a good packet", ok + raw_head(9000, 11, good, 20), 1, kCloseFraming},
      {"length below 12 after a good packet", ok + raw_head(4, 11, good, 4), 1, kCloseFraming},
  };
  for (const FramingRow& row : rows) {
    SCOPED_TRACE(row.name);
    auto s = Server::library(1);
    ASSERT_TRUE(s);
    s->rec.on_recv = take_up;
    Client c;
    ASSERT_TRUE(c.connect(s->port));
    ASSERT_TRUE(c.send(row.data));
    EXPECT_TRUE(c.closed_by_peer());
    if (row.close_reason >= 0) {
      ASSERT_TRUE(s->rec.wait_closes(1));
    }
    EXPECT_TRUE(kvtest::stays([&] {
      std::lock_guard<std::mutex> g(s->rec.lock);
      return s->rec.deliveries.size() <= row.deliveries_before_close;
    }));
    std::lock_guard<std::mutex> g(s->rec.lock);
    EXPECT_EQ(row.deliveries_before_close, s->rec.deliveries.size());
    if (row.close_reason < 0) {
      EXPECT_TRUE(s->rec.closes.empty());
    } else {
      ASSERT_EQ(1u, s->rec.closes.size());
      EXPECT_EQ(row.close_reason, s->rec.closes[0].reason);
    }
  }
}

// ---- text mode -----------------------------------------------------------------------------------

TEST(PumpTextMode, DeliversReadsAsTheyCome) {
  const std::vector<std::vector<std::string>> rows = {
      {"GET /send?x=1 HTTP/1.1\r\n", "Host: a\r\n\r\n", "z"},
      {raw_head(20, 11, reinterpret_cast<const uint8_t*>("ABCD"), 20), "tail"},
      {packet(11, 20), std::string(8192, 'q')},
  };
  for (const auto& writes : rows) {
    auto s = Server::library(0);
    ASSERT_TRUE(s);
    Client c;
    ASSERT_TRUE(c.connect(s->port));
    for (size_t i = 0; i < writes.size(); ++i) {
      ASSERT_TRUE(c.send(writes[i]));
      ASSERT_TRUE(s->rec.wait_deliveries(i + 1));  // each write is read before the next is sent
    }
    std::lock_guard<std::mutex> g(s->rec.lock);
    ASSERT_EQ(writes.size(), s->rec.deliveries.size());
    for (size_t i = 0; i < writes.size(); ++i) {
      EXPECT_EQ(writes[i], s->rec.deliveries[i].data);
      EXPECT_EQ(i == 0 ? 1 : 0, s->rec.deliveries[i].first);
      EXPECT_TRUE(s->rec.deliveries[i].rest_zero);
    }
  }
}

// ---- workers -------------------------------------------------------------------------------------

TEST(PumpEngine, WorkerCountFollowsProcessors) {
  const struct {
    uint32_t processors;
    int workers;
  } rows[] = {{1, 4}, {2, 4}, {16, 4}};
  for (const auto& row : rows) {
    SCOPED_TRACE(row.processors);
    EXPECT_EQ(row.workers, kvpump::worker_count_for(row.processors));
    kvpump::tag_pump_settings settings;
    settings.processors = row.processors;
    auto s = Server::engine(1, settings);
    Client c;
    ASSERT_TRUE(c.connect(s->port));  // listening: the workers exist
    EXPECT_EQ(row.workers, s->eng->worker_count());
    ASSERT_TRUE(c.send(packet(11, 20)));
    EXPECT_TRUE(s->rec.wait_deliveries(1));
  }
}

// A procedure that waits holds up its own connection only. Every worker is held in a procedure
// while A and B send; one is let go and takes both reports in one wait, and A's procedure then
// waits. Once the others are free, B is served while A still waits.
TEST(PumpEngine, AWaitingProcedureHoldsUpOnlyItsOwnConnection) {
  struct Gates {
    std::mutex lock;
    std::condition_variable changed;
    int holding = 0;  // procedures of the holders waiting
    int let_go = 0;   // holders allowed to return
    bool a_in = false;
    bool a_open = false;
    void open_all() {
      std::lock_guard<std::mutex> g(lock);
      let_go = 1 << 20;
      a_open = true;
      changed.notify_all();
    }
  } gates;
  auto s = Server::engine(1, {});
  struct Opener {
    Gates& gates;
    ~Opener() { gates.open_all(); }  // before the engine stops: no worker stays in a procedure
  } opener{gates};
  constexpr uint32_t kHold = 1, kWaitA = 2, kB = 3;
  s->rec.on_recv = [&](tag_iocp_node* node, int) {
    uint32_t command = kv::load_u32(node->buffer + 4);
    std::unique_lock<std::mutex> g(gates.lock);
    if (command == kHold) {
      ++gates.holding;
      gates.changed.notify_all();
      gates.changed.wait(g, [&] { return gates.let_go > 0; });
      --gates.let_go;
    } else if (command == kWaitA) {
      gates.a_in = true;
      gates.changed.notify_all();
      gates.changed.wait(g, [&] { return gates.a_open; });
    }
  };
  auto wait_for = [&](auto pred) {
    std::unique_lock<std::mutex> g(gates.lock);
    return gates.changed.wait_for(g, kWait, pred);
  };
  Client first;
  ASSERT_TRUE(first.connect(s->port));  // listening: the workers exist
  const int workers = s->eng->worker_count();
  std::vector<Client> holders(static_cast<size_t>(workers));
  for (Client& h : holders) ASSERT_TRUE(h.connect(s->port) && h.send(packet(kHold, 20)));
  ASSERT_TRUE(wait_for([&] { return gates.holding == workers; }));
  Client a, b;
  ASSERT_TRUE(a.connect(s->port) && a.send(packet(kWaitA, 20)));
  ASSERT_TRUE(b.connect(s->port) && b.send(packet(kB, 20)));
  ASSERT_TRUE(kvtest::eventually([&] { return s->eng->open_connections() == workers + 3; }));
  {
    std::lock_guard<std::mutex> g(gates.lock);
    gates.let_go = 1;
    gates.changed.notify_all();
  }
  ASSERT_TRUE(wait_for([&] { return gates.a_in; }));
  {
    std::lock_guard<std::mutex> g(gates.lock);
    gates.let_go += workers - 1;
    gates.changed.notify_all();
  }
  auto b_served = [&] {
    for (const Delivery& d : s->rec.deliveries)
      if (kv::load_u32(d.data.data() + 4) == kB) return true;
    return false;
  };
  EXPECT_TRUE(s->rec.wait(b_served));  // A's gate is still closed
  gates.open_all();
  EXPECT_TRUE(s->rec.wait_deliveries(static_cast<size_t>(workers) + 2));
}

// ---- closes --------------------------------------------------------------------------------------

struct CloseInProcRow {
  const char* name;
  bool through_fun_entry;
  int send_inside;  // result of a send right after the close, inside the receive procedure
};

TEST(PumpClose, SendsAfterCloseNodeAndFunCloseNode) {
  const CloseInProcRow rows[] = {
      {"close_node", false, 0},
      {"fun_close_node", true, -1},
  };
  for (const CloseInProcRow& row : rows) {
    SCOPED_TRACE(row.name);
    auto s = Server::library(1);
    ASSERT_TRUE(s);
    std::atomic<int> inside{99};
    Server* srv = s.get();
    s->rec.on_recv = [&](tag_iocp_node* node, int) {
      kvpump::store_owner(node, 1);
      if (row.through_fun_entry)
        srv->api.fun_close_node(node);
      else
        srv->close_node(node);
      inside = srv->send(node, std::string("late"));
    };
    Client c;
    ASSERT_TRUE(c.connect(s->port));
    ASSERT_TRUE(c.send(packet(11, 20) + packet(12, 20)));
    EXPECT_TRUE(c.closed_by_peer());
    ASSERT_TRUE(s->rec.wait_closes(1));
    EXPECT_EQ(row.send_inside, inside.load());
    std::lock_guard<std::mutex> g(s->rec.lock);
    EXPECT_EQ(1u, s->rec.deliveries.size());  // nothing is delivered after the close
    EXPECT_EQ(kClosePeer, s->rec.closes[0].reason);
    tag_iocp_node* node = s->rec.closes[0].node;
    // The engine marks the node closed right after the close procedure has returned.
    EXPECT_TRUE(kvtest::eventually([&] { return kvpump::load_state(node) == kNodeStateClosed; }, 5000));
    EXPECT_EQ(0, s->send(node, std::string("later")));
  }
}

enum class Cause { PeerCloses, CloseNode, Quiet, Framing, IdleWithoutData, SendStalls };

struct CloseRow {
  const char* name;
  Cause cause;
  int reason;  // -1: the close procedure is not called
};

TEST(PumpClose, EachCloseReportedOnce) {
  const CloseRow rows[] = {
      {"peer closes", Cause::PeerCloses, kClosePeer},
      {"close_node", Cause::CloseNode, kClosePeer},
      {"state 10 closes silently", Cause::Quiet, -1},
      {"framing error", Cause::Framing, kCloseFraming},
      {"idle connection that never sent", Cause::IdleWithoutData, -1},
      {"send that cannot complete", Cause::SendStalls, kCloseSendFailed},
  };
  for (const CloseRow& row : rows) {
    SCOPED_TRACE(row.name);
    kvpump::tag_pump_settings settings;
    settings.idle_ms = 300;
    settings.sweep_ms = 50;
    settings.send_timeout_ms = 300;
    auto s = Server::engine(1, settings);
    Server* srv = s.get();
    const std::string reply = packet(99, 16000, 'r');
    s->rec.on_recv = [&](tag_iocp_node* node, int first) {
      kvpump::store_owner(node, 1);
      if (row.cause == Cause::Quiet) {
        srv->send(node, reply);  // the last reply still arrives whole
        kvpump::store_state(node, kNodeStateQuiet);
      }
    };
    Client c;
    ASSERT_TRUE(c.connect(s->port));
    if (row.cause == Cause::SendStalls) c.set_receive_buffer(4096);
    if (row.cause != Cause::IdleWithoutData) {
      ASSERT_TRUE(c.send(packet(11, 20) + packet(12, 20)));
      ASSERT_TRUE(s->rec.wait_deliveries(1));
    }
    tag_iocp_node* node = row.cause == Cause::IdleWithoutData ? nullptr : s->rec.node_of(0);
    switch (row.cause) {
      case Cause::PeerCloses:
        c.close();
        break;
      case Cause::CloseNode:
        s->close_node(node);
        s->close_node(node);
        break;
      case Cause::Quiet: {
        std::string got;
        ASSERT_TRUE(c.read(reply.size(), got));
        EXPECT_EQ(reply, got);
        EXPECT_TRUE(c.closed_by_peer());
        break;
      }
      case Cause::Framing:
        ASSERT_TRUE(c.send(std::string(20, 'z')));
        break;
      case Cause::IdleWithoutData:
        EXPECT_TRUE(c.closed_by_peer());
        break;
      case Cause::SendStalls: {
        int result = 0;
        for (int i = 0; i < 200 && result >= 0; ++i) result = s->send(node, reply);  // the client never reads
        EXPECT_EQ(-1, result);
        break;
      }
    }
    if (row.reason >= 0) {
      ASSERT_TRUE(s->rec.wait_closes(1));
    }
    if (node) s->close_node(node);  // a later close changes nothing
    c.close();
    EXPECT_TRUE(kvtest::stays([&] {
      std::lock_guard<std::mutex> g(s->rec.lock);
      return s->rec.closes.size() <= (row.reason < 0 ? 0u : 1u);
    }));
    std::lock_guard<std::mutex> g(s->rec.lock);
    if (row.reason < 0) {
      EXPECT_TRUE(s->rec.closes.empty());
    } else {
      ASSERT_EQ(1u, s->rec.closes.size());
      EXPECT_EQ(row.reason, s->rec.closes[0].reason);
      EXPECT_EQ(node, s->rec.closes[0].node);
    }
    if (row.cause == Cause::Quiet) {
      EXPECT_EQ(1u, s->rec.deliveries.size());  // nothing after state 10
    }
  }
}

TEST(PumpClose, StaleHolderCannotSendOnARecycledNode) {
  kvpump::tag_pump_settings settings;
  settings.sweep_ms = 20;
  auto s = Server::engine(1, settings);
  s->rec.on_recv = take_up;
  auto old_client = std::make_unique<Client>();
  ASSERT_TRUE(old_client->connect(s->port));
  ASSERT_TRUE(old_client->send(packet(11, 20)));
  ASSERT_TRUE(s->rec.wait_deliveries(1));
  tag_iocp_node* old_node = s->rec.node_of(0);
  uint32_t old_generation = kvpump::load_generation(old_node);
  EXPECT_NE(0u, old_generation);
  const int pooled = s->eng->free_records();
  old_client.reset();
  ASSERT_TRUE(s->rec.wait_closes(1));
  // The close is reported just before the record goes back to the pool: wait for the pool itself,
  // or the first new connection below may take another record.
  ASSERT_TRUE(kvtest::eventually([&] { return s->eng->free_records() == pooled + 1; }))
      << s->eng->free_records() << " records free, " << pooled << " before the close";
  EXPECT_EQ(kNodeStateClosed, kvpump::load_state(old_node));  // closed to its holder until reused
  // New connections until one is served by the recycled node (the pool hands out the last record back).
  std::vector<std::unique_ptr<Client>> clients;
  tag_iocp_node* reused = nullptr;
  for (int i = 0; i < 20 && !reused; ++i) {
    clients.push_back(std::make_unique<Client>());
    ASSERT_TRUE(clients.back()->connect(s->port));
    ASSERT_TRUE(clients.back()->send(packet(11, 20)));
    ASSERT_TRUE(s->rec.wait_deliveries(2 + i));
    if (s->rec.last_node() == old_node) reused = old_node;
  }
  ASSERT_EQ(old_node, reused);
  EXPECT_NE(old_generation, reused->generation);
  EXPECT_EQ(0, s->send_gen(reused, old_generation, std::string("stale")));
  EXPECT_EQ(5, s->send_gen(reused, reused->generation, std::string("fresh")));
  std::string got;
  ASSERT_TRUE(clients.back()->read(5, got));
  EXPECT_EQ("fresh", got);
}

// Only a connection its owner took up stays however quiet it is: one that sent requests, a piece of
// one or nothing at all is closed once quiet for the idle time, and its close is not reported (it
// was never taken up). The connection taken up is opened first and is quiet from then on: it has
// been quiet for longer than the idle time once the later ones have been closed.
TEST(PumpClose, OnlyConnectionsTakenUpStayWhenQuiet) {
  kvpump::tag_pump_settings settings;
  settings.idle_ms = 300;
  settings.sweep_ms = 30;
  auto s = Server::engine(1, settings);
  s->rec.on_recv = [](tag_iocp_node* node, int) {
    if (kv::packet_command(node->buffer) == 12) kvpump::store_owner(node, 1);  // taken up, as a session is
    if (kv::packet_command(node->buffer) == 14) kvpump::store_state(node, 3);  // a state of the owner's own
  };
  struct Row {
    const char* what;
    std::vector<std::string> sends;
    bool stays;
  };
  const std::string status = packet(11, 20);
  const Row rows[] = {
      {"taken up by its owner word", {packet(12, 20)}, true},
      {"taken up by a state of the owner's", {packet(14, 20)}, true},
      {"sent one request", {status}, false},
      {"sent many requests", {status, status, status, packet(13, 24), status}, false},
      {"sent nothing", {}, false},
      {"sent half a packet", {status.substr(0, 7)}, false},
      {"sent a request and then half a packet", {status, status.substr(0, 7)}, false},
  };
  std::vector<std::unique_ptr<Client>> clients;
  size_t whole = 0;
  for (const Row& row : rows) {
    clients.push_back(std::make_unique<Client>());
    ASSERT_TRUE(clients.back()->connect(s->port)) << row.what;
    for (const std::string& p : row.sends) {
      ASSERT_TRUE(clients.back()->send(p)) << row.what;
      if (p.size() == status.size() || p.size() == 24) ++whole;
    }
    ASSERT_TRUE(s->rec.wait_deliveries(whole)) << row.what;
  }
  for (size_t i = 0; i < clients.size(); ++i) {
    if (!rows[i].stays) {
      EXPECT_TRUE(clients[i]->closed_by_peer()) << rows[i].what;
    }
  }
  // The quiet ones taken up still serve, in both directions.
  for (size_t i = 0; i < clients.size(); ++i) {
    if (!rows[i].stays) continue;
    SCOPED_TRACE(rows[i].what);
    ASSERT_TRUE(clients[i]->send(packet(13, 24)));
    ASSERT_TRUE(s->rec.wait_deliveries(++whole));
    EXPECT_EQ(5, s->send(s->rec.last_node(), std::string("still")));
    std::string got;
    EXPECT_TRUE(clients[i]->read(5, got));
  }
  EXPECT_EQ(0u, s->rec.close_count());  // the closed ones were never taken up: no close reported
}

// The idle time counts from the last request, not from the accept: a connection nobody took up
// that asks for something well inside the idle time, again and again, is served for several idle
// times; once it stops, it is closed.
TEST(PumpClose, AConnectionThatKeepsAskingIsServedUntilItStops) {
  kvpump::tag_pump_settings settings;
  settings.idle_ms = 600;
  settings.sweep_ms = 30;
  auto s = Server::engine(1, settings);
  Client asker;
  ASSERT_TRUE(asker.connect(s->port));
  const auto opened = std::chrono::steady_clock::now();
  size_t sent = 0;
  bool closed_early = false;
  // One request every 50 ms, for four idle times.
  kvtest::eventually(
      [&] {
        closed_early = closed_early || !asker.send(packet(11, 20)) || !s->rec.wait_deliveries(++sent);
        return closed_early || std::chrono::steady_clock::now() - opened > 2400ms;
      },
      20000, 50);
  EXPECT_FALSE(closed_early) << "closed after " << sent << " requests";
  EXPECT_TRUE(asker.closed_by_peer());
  EXPECT_EQ(0u, s->rec.close_count());
}

// One address holds no more than the owner's limit of connections not taken up, and never more
// than a sixteenth of the descriptors the process may open; all addresses together leave a reserve
// of an eighth (at least 32) of them, however many connections were taken up. A connection past
// either is closed at once, before the owner sees it, and counted.
TEST(PumpBudget, AddressesHoldTheirShareOfTheDescriptors) {
  struct Row {
    const char* what;
    uint64_t descriptors;
    uint32_t per_address;
    int addresses;
    int each;
    bool taken_up;  // each is taken up (as a session) once its first packet arrived, before the next connects
    size_t served;
    uint64_t address_refusals;
    uint64_t budget_refusals;
  };
  const Row rows[] = {
      {"the owner's limit, well inside the budget", 100000, 3, 1, 5, false, 3, 2, 0},
      {"a sixteenth of a small budget", 128, 4096, 1, 12, false, 8, 4, 0},
      {"all addresses leave the reserve", 64, 4096, 10, 4, true, 32, 0, 8},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    kvpump::tag_pump_settings settings;
    settings.descriptor_limit = row.descriptors;
    settings.per_address = row.per_address;
    auto s = Server::engine(1, settings);
    kvpump::Ttcp_iocp* engine = s->eng.get();
    if (row.taken_up)
      s->rec.on_recv = [engine](tag_iocp_node* node, int) {
        engine->set_owner(node, kvpump::load_generation(node), 1, 0, 1);
      };
    std::vector<std::unique_ptr<Client>> clients;
    for (int a = 0; a < row.addresses; ++a) {
      const std::string from = "127.0.0." + std::to_string(2 + a);
      for (int i = 0; i < row.each; ++i) {
        clients.push_back(std::make_unique<Client>());
        ASSERT_TRUE(clients.back()->connect(s->port, from.c_str()));
        ASSERT_TRUE(clients.back()->send(packet(11, 20)));
        if (row.taken_up) {
          ASSERT_TRUE(kvtest::eventually([&] {
            return s->rec.delivery_count() + s->eng->budget_refusals() + s->eng->address_refusals() == clients.size();
          }));
        }
      }
    }
    EXPECT_TRUE(kvtest::eventually([&] {
      return s->eng->address_refusals() == row.address_refusals && s->eng->budget_refusals() == row.budget_refusals;
    })) << s->eng->address_refusals()
        << " refused for their address, " << s->eng->budget_refusals() << " for the budget";
    EXPECT_TRUE(s->rec.wait_deliveries(row.served));
    EXPECT_TRUE(kvtest::stays([&] {
      std::lock_guard<std::mutex> g(s->rec.lock);
      return s->rec.deliveries.size() == row.served;
    }));
    EXPECT_EQ(static_cast<int>(row.served), s->eng->open_connections());
  }
}

// An address's share counts only the connections nobody took up, and those together hold at most
// half of the budget: an office behind one address attaches more sessions than a sixteenth of the
// descriptors, and strangers' idle connections from many addresses never leave an attach without
// room (the quietest of them make room for it), whatever words the owner gave them in their
// receive calls. Small budget of 128 descriptors: 96 connections, 48 of them not taken up, 8 of
// those from one address. A connection sending 13 is taken up, as the kernel attaches a session;
// the others send their first packet and wait: a status (11) the owner leaves alone, a list
// request (15) for which the owner sets both words (as for a list or file transfer), or a sign-in
// (16) the owner holds for its answer (a state of its own, no owner word).
TEST(PumpBudget, ConnectionsTakenUpLeaveTheirAddressShare) {
  struct Row {
    const char* what;
    int sessions;        // taken up from 127.0.0.2, first
    int idle_addresses;  // then idle connections from 127.0.0.2, 127.0.0.3, ...
    int idle_each;
    uint32_t idle_command;  // the first packet of each idle connection
    int untaken;            // open connections not taken up at the end
    uint64_t address_refusals;
    uint64_t room_made;  // idle connections closed to make room
  };
  const Row rows[] = {
      {"one address attaches more sessions than a sixteenth of the budget, and still has its share", 20, 1, 10, 11, 8,
       2, 0},
      {"idle connections from many addresses hold at most half of the budget; an attach still succeeds", 0, 10, 8, 11,
       48, 0, 32},
      {"list readers from many addresses hold at most half of the budget; an attach still succeeds", 0, 10, 8, 15, 48,
       0, 32},
      {"sign-ins held from many addresses hold at most half of the budget; an attach still succeeds", 0, 10, 8, 16, 48,
       0, 32},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    kvpump::tag_pump_settings settings;
    settings.descriptor_limit = 128;
    auto s = Server::engine(1, settings);
    kvpump::Ttcp_iocp* engine = s->eng.get();
    std::mutex lock;
    std::vector<tag_iocp_node*> attached;
    s->rec.on_recv = [&, engine](tag_iocp_node* node, int) {
      const uint32_t command = kv::packet_command(node->buffer);
      if (command == 15) {
        kvpump::store_owner(node, 0x15);
        kvpump::store_state(node, 2);
      }
      if (command == 16) kvpump::store_state(node, 11);
      if (command != 13) return;
      ASSERT_EQ(1, engine->set_owner(node, kvpump::load_generation(node), 1, 0, 1));
      std::lock_guard<std::mutex> g(lock);
      attached.push_back(node);
    };
    auto attach = [&](Client& c, const char* from) {
      const size_t before = attached.size();
      if (!c.connect(s->port, from) || !c.send(packet(13, 24))) return false;
      return kvtest::eventually([&] {
        std::lock_guard<std::mutex> g(lock);
        return attached.size() > before;
      });
    };
    // Every session answers, in both directions.
    std::vector<std::unique_ptr<Client>> sessions;
    auto sessions_served = [&] {
      for (size_t i = 0; i < sessions.size(); ++i) {
        tag_iocp_node* node;
        {
          std::lock_guard<std::mutex> g(lock);
          node = attached[i];
        }
        std::string got;
        if (s->send(node, std::string("still")) != 5 || !sessions[i]->read(5, got)) return false;
      }
      return true;
    };
    for (int i = 0; i < row.sessions; ++i) {
      sessions.push_back(std::make_unique<Client>());
      ASSERT_TRUE(attach(*sessions.back(), "127.0.0.2")) << i;
    }
    std::vector<std::unique_ptr<Client>> idle;
    for (int a = 0; a < row.idle_addresses; ++a) {
      const std::string from = "127.0.0." + std::to_string(2 + a);
      for (int i = 0; i < row.idle_each; ++i) {
        idle.push_back(std::make_unique<Client>());
        ASSERT_TRUE(idle.back()->connect(s->port, from.c_str()));
        idle.back()->send(packet(row.idle_command, 20));
      }
    }
    EXPECT_TRUE(kvtest::eventually([&] {
      return s->eng->address_refusals() == row.address_refusals && s->eng->room_made() == row.room_made &&
             s->eng->untaken_connections() == row.untaken;
    })) << s->eng->address_refusals()
        << " refused for their address, " << s->eng->room_made() << " closed to make room, "
        << s->eng->untaken_connections() << " not taken up";
    EXPECT_EQ(0u, s->eng->budget_refusals());
    // An attach from another address, with the untaken part as full as the strangers make it.
    sessions.push_back(std::make_unique<Client>());
    ASSERT_TRUE(attach(*sessions.back(), "127.0.0.1"));
    EXPECT_TRUE(sessions_served());
    EXPECT_LE(s->eng->untaken_connections(), 48);
    EXPECT_TRUE(kvtest::eventually([&] {
      return s->eng->open_connections() == s->eng->untaken_connections() + static_cast<int>(sessions.size());
    })) << s->eng->open_connections()
        << " open";
  }
}

// A connection whose packet its owner is handling (a sign-in being checked) is not nobody's to
// shut down: strangers' connections that fill the untaken part while the check runs make room with
// others, and the sign-in gets its answer. Small budget of 128 descriptors: 48 connections not
// taken up at most, 8 of those from one address.
TEST(PumpBudget, AConnectionInItsReceiveCallIsNotClosedToMakeRoom) {
  kvpump::tag_pump_settings settings;
  settings.descriptor_limit = 128;
  auto s = Server::engine(2, settings);
  kvpump::Ttcp_iocp* engine = s->eng.get();
  std::mutex lock;
  std::condition_variable changed;
  bool checking = false, answer = false;
  s->rec.on_recv = [&, engine](tag_iocp_node* node, int) {
    if (kv::packet_command(node->buffer) != 12) return;
    std::unique_lock<std::mutex> g(lock);
    checking = true;
    changed.notify_all();
    changed.wait(g, [&] { return answer; });
    g.unlock();
    engine->set_owner(node, kvpump::load_generation(node), 1, 0, 1);
    s->send(node, std::string("ok"));
  };
  Client signing_in;
  ASSERT_TRUE(signing_in.connect(s->port, "127.0.0.1"));
  ASSERT_TRUE(signing_in.send(packet(12, 24)));
  {
    std::unique_lock<std::mutex> g(lock);
    ASSERT_TRUE(changed.wait_for(g, 10s, [&] { return checking; }));
  }
  std::vector<std::unique_ptr<Client>> strangers;
  for (int a = 0; a < 7; ++a) {
    const std::string from = "127.0.0." + std::to_string(2 + a);
    for (int i = 0; i < 8; ++i) {
      strangers.push_back(std::make_unique<Client>());
      ASSERT_TRUE(strangers.back()->connect(s->port, from.c_str()));
    }
  }
  EXPECT_TRUE(kvtest::eventually([&] { return s->eng->room_made() == 9u; })) << s->eng->room_made();
  {
    std::lock_guard<std::mutex> g(lock);
    answer = true;
  }
  changed.notify_all();
  std::string got;
  EXPECT_TRUE(signing_in.read(2, got)) << "the sign-in was closed to make room";
  EXPECT_EQ(got, "ok");
}

// A connection whose request has arrived but waits to be read (every worker busy in a long call)
// is not the quietest: strangers' connections that fill the untaken part meanwhile make room with
// others, and its request is handled once a worker is free. A connection that sent nothing gives
// its place as before. Small budget of 128 descriptors: 48 connections not taken up at most, 8 of
// those from one address.
TEST(PumpBudget, ARequestWaitingToBeReadKeepsItsPlace) {
  struct Row {
    const char* what;
    bool sends;  // the newcomer sends its attach before the strangers come
    bool stays;
  };
  const Row rows[] = {
      {"an attach waiting for a free worker keeps its place", true, true},
      {"a connection that sent nothing gives its place", false, false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    kvpump::tag_pump_settings settings;
    settings.descriptor_limit = 128;
    settings.processors = 1;
    auto s = Server::engine(1, settings);
    kvpump::Ttcp_iocp* engine = s->eng.get();
    ASSERT_TRUE(kvtest::eventually([&] { return engine->listening(); }));
    const int workers = engine->worker_count();
    ASSERT_GT(workers, 0);
    std::mutex lock;
    std::condition_variable changed;
    int busy = 0;
    bool release = false;
    s->rec.on_recv = [&, engine](tag_iocp_node* node, int) {
      const uint32_t command = kv::packet_command(node->buffer);
      if (command == 12) {  // a long call: it holds its worker until released
        std::unique_lock<std::mutex> g(lock);
        ++busy;
        changed.notify_all();
        changed.wait(g, [&] { return release; });
      }
      if (command == 13) {
        engine->set_owner(node, kvpump::load_generation(node), 1, 0, 1);
        s->send(node, std::string("ok"));
      }
    };
    std::vector<std::unique_ptr<Client>> long_calls;
    for (int i = 0; i < workers; ++i) {
      long_calls.push_back(std::make_unique<Client>());
      ASSERT_TRUE(long_calls.back()->connect(s->port, "127.0.0.1"));
      ASSERT_TRUE(long_calls.back()->send(packet(12, 20)));
    }
    {
      std::unique_lock<std::mutex> g(lock);
      ASSERT_TRUE(changed.wait_for(g, 10s, [&] { return busy == workers; }));
    }
    Client newcomer;
    ASSERT_TRUE(newcomer.connect(s->port, "127.0.0.9"));
    if (row.sends) {
      ASSERT_TRUE(newcomer.send(packet(13, 24)));
    }
    ASSERT_TRUE(kvtest::eventually([&] { return s->eng->untaken_connections() == workers + 1; }))
        << s->eng->untaken_connections() << " not taken up, " << workers << " workers";
    // Strangers fill the untaken part, and eight more come.
    const int strangers = 48 - (workers + 1) + 8;
    std::vector<std::unique_ptr<Client>> many;
    for (int i = 0; i < strangers; ++i) {
      const std::string from = "127.0.0." + std::to_string(20 + i / 8);
      many.push_back(std::make_unique<Client>());
      ASSERT_TRUE(many.back()->connect(s->port, from.c_str()));
    }
    EXPECT_TRUE(kvtest::eventually([&] { return s->eng->room_made() == 8u; }))
        << s->eng->room_made() << " made room, " << s->eng->budget_refusals() << " refused, "
        << s->eng->untaken_connections() << " not taken up";
    {
      std::lock_guard<std::mutex> g(lock);
      release = true;
    }
    changed.notify_all();
    if (row.stays) {
      std::string got;
      EXPECT_TRUE(newcomer.read(2, got)) << "the attach lost its place before it was read";
      EXPECT_EQ(got, "ok");
    } else {
      EXPECT_TRUE(newcomer.closed_by_peer()) << "the silent connection kept its place";
    }
  }
}

// When the untaken part is full, the connection not taken up that has been quiet longest gives its
// place to a newcomer: a list reader that asks for its next part stays ahead of the strangers'
// list connections opened after it, and one that stopped asking is the first to go. Small budget
// of 128 descriptors: 48 connections not taken up at most, 8 of those from one address.
TEST(PumpBudget, TheConnectionQuietLongestGivesItsPlace) {
  struct Row {
    const char* what;
    bool reader_asks_again;  // the reader asks for its next part after the strangers' connections
    bool reader_stays;
  };
  const Row rows[] = {
      {"a reader that asks for its next part stays; the first stranger gives its place", true, true},
      {"a reader that stopped asking is the quietest and gives its place", false, false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    kvpump::tag_pump_settings settings;
    settings.descriptor_limit = 128;
    auto s = Server::engine(1, settings);
    kvpump::Ttcp_iocp* engine = s->eng.get();
    s->rec.on_recv = [engine](tag_iocp_node* node, int first) {
      const uint32_t command = kv::packet_command(node->buffer);
      if (command == 15 && first) {  // a list transfer: both words, inside the call
        kvpump::store_owner(node, 0x15);
        kvpump::store_state(node, 2);
      }
      if (command == 13) engine->set_owner(node, kvpump::load_generation(node), 1, 0, 1);
    };
    Client reader;
    ASSERT_TRUE(reader.connect(s->port, "127.0.0.1"));
    ASSERT_TRUE(reader.send(packet(15, 20)));
    ASSERT_TRUE(s->rec.wait_deliveries(1));
    tag_iocp_node* reader_node = s->rec.node_of(0);
    // 47 strangers' list connections from 127.0.0.2 on, each served before the next connects.
    std::vector<std::unique_ptr<Client>> strangers;
    for (int i = 0; i < 47; ++i) {
      const std::string from = "127.0.0." + std::to_string(2 + i / 8);
      strangers.push_back(std::make_unique<Client>());
      ASSERT_TRUE(strangers.back()->connect(s->port, from.c_str()));
      ASSERT_TRUE(strangers.back()->send(packet(15, 20)));
      ASSERT_TRUE(s->rec.wait_deliveries(2 + static_cast<size_t>(i)));
    }
    ASSERT_EQ(48, s->eng->untaken_connections());
    size_t delivered = s->rec.delivery_count();
    if (row.reader_asks_again) {
      ASSERT_TRUE(reader.send(packet(15, 20)));
      ASSERT_TRUE(s->rec.wait_deliveries(++delivered));
    }
    Client attaching;
    ASSERT_TRUE(attaching.connect(s->port, "127.0.0.9"));
    ASSERT_TRUE(attaching.send(packet(13, 24)));
    ASSERT_TRUE(s->rec.wait_deliveries(delivered + 1)) << "the attach found no room";
    EXPECT_EQ(1u, s->eng->room_made());
    EXPECT_EQ(0u, s->eng->budget_refusals());
    if (row.reader_stays) {
      EXPECT_TRUE(strangers.front()->closed_by_peer()) << "the first stranger kept its place";
      std::string got;
      EXPECT_EQ(4, s->send(reader_node, std::string("part")));
      EXPECT_TRUE(reader.read(4, got)) << "the reader lost its place";
    } else {
      EXPECT_TRUE(reader.closed_by_peer()) << "the reader kept its place";
      std::string got;
      EXPECT_EQ(5, s->send(s->rec.node_of(1), std::string("first")));
      EXPECT_TRUE(strangers.front()->read(5, got)) << "the first stranger lost its place";
    }
  }
}

// Records are recycled, never freed, while the engine runs: a holder of any node of a closed
// connection, however many closed since, is refused by the generation check, never served from
// freed memory (AddressSanitizer).
TEST(PumpClose, HoldersOfManyClosedConnectionsAreRefused) {
  kvpump::tag_pump_settings settings;
  settings.sweep_ms = 20;
  auto s = Server::engine(1, settings);
  s->rec.on_recv = take_up;
  constexpr int kConnections = 60;  // well beyond the records a pool batch makes
  std::vector<std::unique_ptr<Client>> clients;
  for (int i = 0; i < kConnections; ++i) {
    clients.push_back(std::make_unique<Client>());
    ASSERT_TRUE(clients.back()->connect(s->port));
    ASSERT_TRUE(clients.back()->send(packet(11, 20)));
  }
  ASSERT_TRUE(s->rec.wait_deliveries(kConnections));
  std::vector<std::pair<tag_iocp_node*, uint32_t>> held;
  for (int i = 0; i < kConnections; ++i)
    held.emplace_back(s->rec.node_of(i), kvpump::load_generation(s->rec.node_of(i)));
  clients.clear();
  ASSERT_TRUE(s->rec.wait_closes(kConnections));
  // Back in the pool (see above).
  EXPECT_TRUE(kvtest::eventually([&] { return s->eng->free_records() >= kConnections; })) << s->eng->free_records();
  for (auto& [node, generation] : held) {
    EXPECT_EQ(0, s->send_gen(node, generation, std::string("late")));
    EXPECT_EQ(0, s->eng->set_owner(node, generation, 7, 0, 1));
    s->eng->close_node(node, true, generation);
  }
}

// A stranger who opens and closes connections fast holds only those he keeps open: a closed record
// is back in the pool at once, whoever closed it, so the records the engine makes follow the most
// connections open at one time (a few per address here), never the connections closed within the
// sweep's period (a second's worth of them, thousands). The sweep keeps its default period.
TEST(PumpClose, RecordsFollowTheOpenConnectionsNotTheClosedOnes) {
  enum class Ending { OwnerCloses, PeerClosesOnceAnswered, PeerResetsOnceAnswered, RefusedAtAccept };
  struct Row {
    const char* what;
    Ending ending;
  };
  const Row rows[] = {
      {"the owner closes each at its first packet, as a refused attach", Ending::OwnerCloses},
      {"the peer closes once answered, as a sign-in", Ending::PeerClosesOnceAnswered},
      {"the peer resets once answered, after half a packet", Ending::PeerResetsOnceAnswered},
      {"the address holds its share: each refused at accept", Ending::RefusedAtAccept},
  };
  constexpr int kAddresses = 4;
  constexpr int kEach = 300;  // connections per address, one after another
  // Connections one address has open at the engine at once (the last closing while the next opens,
  // with room for a slow worker) and the records one pool batch makes.
  constexpr uint64_t kMostRecords = kAddresses * 8 + 15;
  int first_address = 20;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    kvpump::tag_pump_settings settings;
    if (row.ending == Ending::RefusedAtAccept) settings.per_address = 1;
    auto s = Server::engine(1, settings);
    kvpump::Ttcp_iocp* engine = s->eng.get();
    const Ending ending = row.ending;
    s->rec.on_recv = [engine, ending](tag_iocp_node* node, int) {
      if (ending == Ending::OwnerCloses)
        engine->close_node(node, false, 0);
      else
        engine->send_message(node, "ok", 2, false, 0);
    };
    std::vector<std::string> from;
    for (int a = 0; a < kAddresses; ++a) from.push_back("127.0.0." + std::to_string(first_address + a));
    first_address += kAddresses;
    // The refused: each address keeps one connection open, and every later one is refused.
    std::vector<std::unique_ptr<Client>> kept;
    if (ending == Ending::RefusedAtAccept) {
      for (const std::string& f : from) {
        kept.push_back(std::make_unique<Client>());
        ASSERT_TRUE(kept.back()->connect(s->port, f.c_str()));
        ASSERT_TRUE(kept.back()->send(packet(11, 20)));
      }
      ASSERT_TRUE(s->rec.wait_deliveries(kAddresses));
    }
    const std::string request = packet(11, 20);
    std::atomic<int> failures{0};
    std::vector<std::thread> strangers;
    for (const std::string& f : from) {
      strangers.emplace_back([&, f] {
        for (int i = 0; i < kEach; ++i) {
          Client c;
          std::string answer;
          bool ok = c.connect(s->port, f.c_str());
          switch (ending) {
            case Ending::OwnerCloses:
              ok = ok && c.send(request) && c.closed_by_peer();
              break;
            case Ending::PeerClosesOnceAnswered:
              ok = ok && c.send(request) && c.read(2, answer) && answer == "ok";
              break;
            case Ending::PeerResetsOnceAnswered:
              ok = ok && c.send(request + request.substr(0, 7)) && c.read(2, answer) && answer == "ok";
              if (ok) {
                linger reset{1, 0};  // the close sends a reset, with half a packet unread
                ::setsockopt(c.fd(), SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
              }
              break;
            case Ending::RefusedAtAccept:
              ok = ok && c.closed_by_peer();
              break;
          }
          if (!ok) ++failures;
        }
      });
    }
    for (std::thread& t : strangers) t.join();
    EXPECT_EQ(0, failures.load());
    kept.clear();
    // Every record is back in the pool once the connections are closed: none lost, none twice.
    EXPECT_TRUE(kvtest::eventually([&] {
      return engine->open_connections() == 0 && static_cast<uint64_t>(engine->free_records()) == engine->records_made();
    })) << engine->open_connections()
        << " open, " << engine->free_records() << " free of " << engine->records_made();
    EXPECT_LE(engine->records_made(), kMostRecords);
    if (ending == Ending::RefusedAtAccept) {
      EXPECT_EQ(static_cast<uint64_t>(kAddresses * kEach), engine->address_refusals());
    }
  }
}

// Taking a node up from outside its receive call: only while it serves the same connection and is
// open; the close procedure then sees the owner.
TEST(PumpClose, OwnerSetOutsideTheReceiveCall) {
  auto s = Server::library(1);
  ASSERT_TRUE(s);
  Client a, b;
  ASSERT_TRUE(a.connect(s->port));
  ASSERT_TRUE(a.send(packet(11, 20)));
  ASSERT_TRUE(s->rec.wait_deliveries(1));
  tag_iocp_node* node = s->rec.node_of(0);
  uint32_t generation = kvpump::load_generation(node);
  EXPECT_EQ(0, s->obj->set_owner_gen(node, generation + 1, 5, 6, 1));  // another connection's generation
  EXPECT_EQ(1, s->obj->set_owner_gen(node, generation, 5, 6, 1));
  EXPECT_EQ(5u, kvpump::load_owner(node));
  EXPECT_EQ(6u, static_cast<uintptr_t>(node->owner2));
  EXPECT_EQ(1, kvpump::load_state(node));
  a.close();
  ASSERT_TRUE(s->rec.wait_closes(1));  // reported: the owner word was set
  // A connection shut down before it is taken up is not taken up: its close stays unreported.
  ASSERT_TRUE(b.connect(s->port));
  ASSERT_TRUE(b.send(packet(11, 20)));
  ASSERT_TRUE(s->rec.wait_deliveries(2));
  tag_iocp_node* other = s->rec.node_of(1);
  uint32_t other_generation = kvpump::load_generation(other);
  s->obj->close_node_gen(other, other_generation);
  EXPECT_EQ(0, s->obj->set_owner_gen(other, other_generation, 5, 6, 1));
  EXPECT_TRUE(b.closed_by_peer());
  EXPECT_TRUE(kvtest::eventually([&] { return kvpump::load_state(other) == kNodeStateClosed; }, 5000));
  EXPECT_EQ(1u, s->rec.close_count());
}

TEST(PumpClose, StopWithOpenConnections) {
  auto s = Server::library(1);
  ASSERT_TRUE(s);
  s->rec.on_recv = take_up;
  std::vector<std::unique_ptr<Client>> clients;
  for (int i = 0; i < 5; ++i) {
    clients.push_back(std::make_unique<Client>());
    ASSERT_TRUE(clients.back()->connect(s->port));
    ASSERT_TRUE(clients.back()->send(packet(11, 20)));
  }
  Client partial;  // one with half a packet waiting in its assembly buffer
  ASSERT_TRUE(partial.connect(s->port));
  ASSERT_TRUE(partial.send(packet(11, 20).substr(0, 9)));
  ASSERT_TRUE(s->rec.wait_deliveries(5));
  tag_iocp_node* node = s->rec.node_of(0);
  s->obj->stop();
  for (auto& c : clients) EXPECT_TRUE(c->closed_by_peer());
  EXPECT_TRUE(partial.closed_by_peer());
  EXPECT_EQ(0u, s->rec.close_count());
  EXPECT_EQ(0, s->send(node, std::string("after stop")));
  // A new engine can run in the same process afterwards.
  Tinf_kvpump* again = nullptr;
  ASSERT_EQ(1, s->api.create_iocp_obj(&again));
  int port = free_port();
  EXPECT_EQ(1, again->start("127.0.0.1", port, 1));
  again->set_fun_proc(on_recv, on_close, &s->rec);
  Client c;
  ASSERT_TRUE(c.connect(port));
  ASSERT_TRUE(c.send(packet(11, 20)));
  EXPECT_TRUE(s->rec.wait_deliveries(6));
  again->stop();
  s->api.delete_iocp_obj(&again);
}

// ---- every packet arrives ------------------------------------------------------------------------

// Packets the peer sent before it left are delivered even when a send to it fails in between: the
// receive procedure answers the first packet, the client sends the rest and closes without reading
// (a reset), then the procedure sends again, which fails.
struct LeavingPeerRow {
  const char* name;
  int later_packets;   // packets after the first one
  bool one_write;      // all later packets in one write, else one write each
};

TEST(PumpPacketMode, PacketsSentBeforeAFailedSendAreDelivered) {
  const LeavingPeerRow rows[] = {
      {"one acknowledgement behind the first packet", 1, true},
      {"several small packets in one write", 12, true},
      {"several small packets in separate writes", 12, false},
      {"more than one read of packets", 400, true},
  };
  for (const LeavingPeerRow& row : rows) {
    SCOPED_TRACE(row.name);
    auto s = Server::engine(1, {});
    Server* srv = s.get();
    std::atomic<bool> peer_gone{false};
    std::atomic<int> failed_send{1};
    std::atomic<bool> first_seen{false};
    s->rec.on_recv = [&](tag_iocp_node* node, int first) {
      kvpump::store_owner(node, 1);
      if (!first) return;
      first_seen = true;
      srv->send(node, packet(90, 20, 'r'));  // left unread by the client
      (void)kvtest::eventually([&] { return peer_gone.load(); }, 5000);
      int result = 0;
      for (int i = 0; i < 100 && result >= 0; ++i) {
        result = srv->send(node, packet(91, 20, 's'));
        if (result >= 0) std::this_thread::sleep_for(10ms);
      }
      failed_send = result;
    };
    std::vector<std::string> sent{packet(1002, 40, 'm')};
    for (int i = 0; i < row.later_packets; ++i) {
      std::string ack = packet(1003, 20 + i % 11, 'a');
      number_body(ack, {static_cast<uint32_t>(i)});
      sent.push_back(ack);
    }
    Client c;
    ASSERT_TRUE(c.connect(s->port));
    ASSERT_TRUE(c.send(sent[0]));
    ASSERT_TRUE(kvtest::eventually([&] { return first_seen.load(); }, 5000));
    std::string rest;
    for (size_t i = 1; i < sent.size(); ++i) {
      if (row.one_write) {
        rest += sent[i];
      } else {
        ASSERT_TRUE(c.send(sent[i]));
      }
    }
    if (!rest.empty()) {
      ASSERT_TRUE(c.send(rest));
    }
    std::this_thread::sleep_for(20ms);  // the packets are in the engine's socket (16 KiB) before the reset
    c.close();
    peer_gone = true;
    ASSERT_TRUE(s->rec.wait_closes(1));
    EXPECT_EQ(-1, failed_send.load());
    std::lock_guard<std::mutex> g(s->rec.lock);
    ASSERT_EQ(sent.size(), s->rec.deliveries.size());
    for (size_t i = 0; i < sent.size(); ++i) EXPECT_EQ(sent[i], s->rec.deliveries[i].data) << "packet " << i;
    EXPECT_EQ(kCloseSendFailed, s->rec.closes[0].reason);
  }
}

// Many connections, each sending small numbered packets in random splits and bursts while the
// receive procedure answers on the same connection and on a neighbour's: every packet arrives once
// and in order, and no connection's procedure is ever entered by two workers at once. Splits come
// from a fixed seed; waits are bounded.
struct StressRow {
  const char* name;
  int connections;
  int packets;       // per connection
  int max_burst;     // packets joined into one burst before it is cut into writes
  bool answer;       // the receive procedure sends a reply for every packet
};

TEST(PumpPacketMode, EveryPacketOfManyConnectionsArrives) {
  const StressRow rows[] = {
      {"small packets, whole writes", 32, 400, 1, false},
      {"bursts cut at random points", 64, 400, 6, false},
      {"bursts with answers from the procedure", 64, 300, 6, true},
      {"bursts larger than one read", 16, 6000, 2500, false},
  };
  for (const StressRow& row : rows) {
    SCOPED_TRACE(row.name);
    auto s = Server::engine(1, {});
    Server* srv = s.get();
    struct Seen {
      std::mutex lock;
      std::vector<int> next;       // per connection: next sequence number expected
      int out_of_order = 0;
      std::vector<tag_iocp_node*> nodes;
    } seen;
    seen.next.assign(static_cast<size_t>(row.connections), 0);
    seen.nodes.assign(static_cast<size_t>(row.connections), nullptr);
    std::vector<std::atomic<int>> inside(static_cast<size_t>(row.connections));
    std::atomic<int> overlaps{0};
    std::atomic<long> total{0};
    s->rec.on_recv = [&](tag_iocp_node* node, int) {
      uint32_t conn = 0, seq = 0;
      kv::TMemGet body(node->buffer, static_cast<uint32_t>(node->length), kv::kPacketHeadSize);
      if (!body.get_u32(conn) || !body.get_u32(seq)) return;
      if (conn >= inside.size()) return;
      // Another worker inside this connection's procedure now would be a fault.
      if (inside[conn].fetch_add(1) != 0) ++overlaps;
      if (seq % 64 == 0) std::this_thread::yield();
      struct Leave {
        std::atomic<int>& count;
        ~Leave() { --count; }
      } leave{inside[conn]};
      tag_iocp_node* neighbour = nullptr;
      {
        std::lock_guard<std::mutex> g(seen.lock);
        if (conn >= seen.next.size()) return;
        if (static_cast<int>(seq) != seen.next[conn]) ++seen.out_of_order;
        seen.next[conn] = static_cast<int>(seq) + 1;
        seen.nodes[conn] = node;
        neighbour = seen.nodes[conn ^ 1];
      }
      ++total;
      if (row.answer) {
        srv->send(node, packet(1003, 24, 'q'));
        if (neighbour) srv->send(neighbour, packet(1002, 60, 'n'));
      }
    };
    std::atomic<bool> done{false};
    std::vector<std::thread> clients;
    std::atomic<int> client_failures{0};
    for (int k = 0; k < row.connections; ++k) {
      clients.emplace_back([&, k] {
        Client c;
        if (!c.connect(s->port)) {
          ++client_failures;
          return;
        }
        std::mt19937 rnd(1234u + static_cast<unsigned>(k));
        // A reader drains the answers so that the engine's sends never stall.
        std::thread reader([&] {
          while (!done.load()) {
            pollfd p{c.fd(), POLLIN, 0};
            if (::poll(&p, 1, 20) > 0) {
              char buf[65536];
              if (::recv(c.fd(), buf, sizeof buf, MSG_DONTWAIT) == 0) break;
            }
          }
        });
        int seq = 0;
        while (seq < row.packets) {
          int burst = 1 + static_cast<int>(rnd() % static_cast<unsigned>(row.max_burst));
          std::string data;
          for (int b = 0; b < burst && seq < row.packets; ++b, ++seq) {
            std::string p = packet(1003, 20 + static_cast<uint32_t>(rnd() % 11), 'a');
            number_body(p, {static_cast<uint32_t>(k), static_cast<uint32_t>(seq)});
            data += p;
          }
          size_t at = 0;
          while (at < data.size()) {
            size_t piece = row.max_burst == 1 ? data.size() : 1 + rnd() % data.size();
            piece = std::min(piece, data.size() - at);
            if (!c.send(data.substr(at, piece))) {
              ++client_failures;
              done = true;
              break;
            }
            at += piece;
            if (rnd() % 4 == 0) std::this_thread::yield();
          }
        }
        // Stay connected until every packet has been counted (bounded).
        (void)kvtest::eventually([&] { return done.load(); }, 15000);
        done = true;
        reader.join();
      });
    }
    const long expected = static_cast<long>(row.connections) * row.packets;
    (void)kvtest::eventually([&] { return total.load() >= expected || client_failures.load() != 0; }, 15000);
    EXPECT_TRUE(kvtest::stays([&] { return total.load() <= expected; }, 50));
    // The last procedure call may still be leaving when the count is reached: the counters it
    // touches last are freed with this row.
    EXPECT_TRUE(kvtest::eventually([&] {
      for (auto& n : inside)
        if (n.load() != 0) return false;
      return true;
    }));
    done = true;
    for (auto& t : clients) t.join();
    // The engine stops before the row's counters go: a row cut short by its bound may still have
    // packets on their way into the procedure.
    s.reset();
    EXPECT_EQ(0, client_failures.load());
    EXPECT_EQ(expected, total.load());
    EXPECT_EQ(0, overlaps.load());
    std::lock_guard<std::mutex> g(seen.lock);
    EXPECT_EQ(0, seen.out_of_order);
    for (int k = 0; k < row.connections; ++k) EXPECT_EQ(row.packets, seen.next[static_cast<size_t>(k)]) << "connection " << k;
  }
}

// Sends from other threads while the connection closes (the peer leaves, or close_node): each send
// either goes out whole or is refused, the close is reported once, and later sends are refused.
TEST(PumpClose, SendsRacingTheClose) {
  const struct {
    const char* name;
    bool close_node;
  } rows[] = {{"peer leaves", false}, {"close_node", true}};
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    auto s = Server::engine(1, {});
    s->rec.on_recv = take_up;
    Client c;
    ASSERT_TRUE(c.connect(s->port));
    ASSERT_TRUE(c.send(packet(11, 20)));
    ASSERT_TRUE(s->rec.wait_deliveries(1));
    tag_iocp_node* node = s->rec.node_of(0);
    const uint32_t generation = kvpump::load_generation(node);
    std::atomic<bool> stop{false};
    std::atomic<int> odd_results{0};
    std::vector<std::thread> senders;
    const std::string p = packet(1002, 200, 's');
    for (int t = 0; t < 4; ++t) {
      senders.emplace_back([&] {
        while (!stop.load()) {
          int r = s->send_gen(node, generation, p);
          if (r != static_cast<int>(p.size()) && r != 0 && r != -1) ++odd_results;
        }
      });
    }
    // The client reads whatever comes until the connection ends, so that no send waits for room.
    std::atomic<long> received{0};
    std::thread reader([&] {
      char buf[65536];
      for (;;) {
        pollfd pf{c.fd(), POLLIN, 0};
        if (::poll(&pf, 1, 100) < 0 && errno != EINTR) break;
        if (stop.load()) break;
        ssize_t n = ::recv(c.fd(), buf, sizeof buf, MSG_DONTWAIT);
        if (n == 0 || (n < 0 && errno != EAGAIN && errno != EINTR)) break;
        if (n > 0) received += n;
      }
    });
    EXPECT_TRUE(kvtest::eventually([&] { return received.load() >= static_cast<long>(p.size()) * 8; }));
    if (row.close_node) {
      s->close_node(node);
    } else {
      ::shutdown(c.fd(), SHUT_RDWR);
    }
    EXPECT_TRUE(s->rec.wait_closes(1));
    EXPECT_TRUE(kvtest::eventually([&] { return s->send_gen(node, generation, p) == 0; }));
    stop = true;
    for (auto& t : senders) t.join();
    reader.join();
    EXPECT_EQ(0, odd_results.load());
    std::lock_guard<std::mutex> g(s->rec.lock);
    EXPECT_EQ(1u, s->rec.closes.size());
  }
}

TEST(PumpEngine, ListeningFailureIsNotReportedToTheCaller) {
  const char* rows[] = {"300.1.2.3", "not an address"};
  for (const char* ip : rows) {
    SCOPED_TRACE(ip);
    kvpump::Ttcp_iocp engine;
    EXPECT_TRUE(engine.start(ip, free_port(), 1));
    EXPECT_TRUE(kvtest::eventually([&] { return engine.run_ended(); }, 5000));
    EXPECT_FALSE(engine.listening());
    engine.stop();
  }
}

}  // namespace
