// The TCP client against a local listener on loopback.
#include "framework/tcp_socket.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <cstring>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

#include "framework/packet.h"

namespace kv {
namespace {

// Runs the TCP client socket against a real listener on loopback and checks the events it reports:
// connecting, whole packets, errors, closes and name resolution. The socket's event procedure
// appends to a list guarded by a mutex, and the tests wait for a number of events before they look
// at the list. Connected opens the socket, accepts it and waits for the first event, so in tests
// built on it the connect result is event 0 and later events start at 1. Tests that expect nothing
// more sleep first, to give a surplus event time to show up.
struct Recorder {
  std::mutex m;
  std::condition_variable cv;
  std::vector<std::pair<uint32_t, std::string>> events;

  // Static, so it fits a plain function pointer; the recorder comes back through ctx. A packet is
  // copied by its length because it may hold zero bytes, while a resolved address is read as
  // zero-terminated text. Other events get an empty payload.
  static void proc(uint32_t event, const void* data, uint32_t length, void* ctx) {
    auto* self = static_cast<Recorder*>(ctx);
    std::string payload;
    if (event == kTcpPacket) payload.assign(static_cast<const char*>(data), length);
    if (event == kTcpResolved) payload = static_cast<const char*>(data);
    std::lock_guard<std::mutex> l(self->m);
    self->events.emplace_back(event, payload);
    self->cv.notify_all();
  }
  // True as soon as at least n events are there, counting those recorded before the call, so a
  // surplus passes unnoticed. False after ms milliseconds.
  bool wait_count(size_t n, int ms = 6000) {
    std::unique_lock<std::mutex> l(m);
    return cv.wait_for(l, std::chrono::milliseconds(ms), [&] { return events.size() >= n; });
  }
  size_t count(uint32_t event) {
    std::lock_guard<std::mutex> l(m);
    size_t c = 0;
    for (auto& e : events) c += e.first == event;
    return c;
  }
};

class Listener {
 public:
  Listener() {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    int one = 1;
    ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    // The bind above asked for port 0, which lets the kernel choose a free port; getsockname reads
    // back which one it was.
    socklen_t len = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    ::listen(fd_, 8);
  }
  ~Listener() {
    if (peer_ >= 0) ::close(peer_);
    ::close(fd_);
  }
  // The poll bounds the wait, so a client that never connects gives -1 after 5 seconds instead of
  // hanging the test in accept.
  int accept_one() {
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, 5000) != 1) return -1;
    peer_ = ::accept(fd_, nullptr, nullptr);
    return peer_;
  }
  void send_raw(const std::string& s) { ASSERT_EQ(::send(peer_, s.data(), s.size(), 0), (ssize_t)s.size()); }
  void close_peer() {
    ::close(peer_);
    // Without the reset the destructor would close the same descriptor number again, and by then
    // it could belong to another socket.
    peer_ = -1;
  }
  uint16_t port() const { return port_; }
  int peer() const { return peer_; }

 private:
  int fd_ = -1;
  int peer_ = -1;
  uint16_t port_ = 0;
};

// The length in the head covers head and body: "hello" gives 12 + 5 = 17.
std::string packet(uint32_t command, const std::string& body) {
  std::string p(12 + body.size(), '\0');
  write_packet_head(p.data(), command, static_cast<uint32_t>(p.size()));
  std::memcpy(p.data() + 12, body.data(), body.size());
  return p;
}

// Member order matters: destruction runs backwards, so the socket goes before the recorder its
// event procedure points to.
struct Connected {
  Listener listener;
  Recorder rec;
  Ttcp_socket sock;
  Connected() {
    // Set before open, so that the first event already has a place to go.
    sock.set_event_proc(&Recorder::proc, &rec);
    EXPECT_TRUE(sock.open("127.0.0.1", 0, "127.0.0.1", listener.port()));
    EXPECT_GE(listener.accept_one(), 0);
    EXPECT_TRUE(rec.wait_count(1));
  }
};

TEST(TcpSocket, ConnectsAndCutsPackets) {
  struct Case {
    const char* name;
    std::vector<std::string> reads;  // what the peer sends, one send each (with pauses)
    std::vector<std::string> packets;
  };
  // The sizes are 17, 312 and 12 bytes. The cuts below fall inside the head as well as the body: b
  // goes out as 5, 100 and 207 bytes, and a is split after byte 7.
  std::string a = packet(27, "hello"), b = packet(28, std::string(300, 'x')), c = packet(29, "");
  std::vector<Case> cases = {
      {"one packet", {a}, {a}},
      {"two packets in one read", {a + b}, {a, b}},
      {"one packet in three reads", {b.substr(0, 5), b.substr(5, 100), b.substr(105)}, {b}},
      {"header-only packet", {c}, {c}},
      {"whole packet after a partial one", {a.substr(0, 7), a.substr(7) + c}, {a, c}},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    Connected k;
    ASSERT_EQ(k.rec.events[0].first, kTcpConnected);
    for (const std::string& r : tc.reads) {
      k.listener.send_raw(r);
      // TCP keeps no message boundaries; the pause makes it likely that each send reaches the
      // client as a read of its own.
      std::this_thread::sleep_for(std::chrono::milliseconds(30));
    }
    ASSERT_TRUE(k.rec.wait_count(1 + tc.packets.size()));
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    std::lock_guard<std::mutex> l(k.rec.m);
    ASSERT_EQ(k.rec.events.size(), 1 + tc.packets.size());
    for (size_t i = 0; i < tc.packets.size(); ++i) {
      EXPECT_EQ(k.rec.events[1 + i].first, kTcpPacket);
      // The payload of a packet event is the whole packet, head included.
      EXPECT_EQ(k.rec.events[1 + i].second, tc.packets[i]);
    }
  }
}

TEST(TcpSocket, MalformedDataEndsWithError) {
  std::string good = packet(27, "x");
  std::string wrong_marker = good;
  wrong_marker[8] = 0x1D;
  std::string short_len = good;
  // The low byte of the length: 13 becomes 11, less than the head alone.
  short_len[0] = 11;
  std::string huge = good;
  // Only 13 bytes are sent, so the error has to come from the announced length and not from
  // waiting for the rest.
  store_u32(huge.data(), 16385);
  for (const std::string& bad : {wrong_marker, short_len, huge}) {
    Connected k;
    k.listener.send_raw(bad);
    ASSERT_TRUE(k.rec.wait_count(2));
    EXPECT_EQ(k.rec.events[1].first, kTcpError);
  }
}

TEST(TcpSocket, PeerCloseGivesOneClosed) {
  Connected k;
  k.listener.close_peer();
  ASSERT_TRUE(k.rec.wait_count(2));
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(k.rec.count(kTcpClosed), 1u);
}

TEST(TcpSocket, OwnerCloseGivesNoClosed) {
  Connected k;
  k.sock.close();
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_EQ(k.rec.count(kTcpClosed), 0u);
}

TEST(TcpSocket, RefusedConnectGivesError) {
  uint16_t port;
  {
    Listener l;
    port = l.port();
  }  // closed: nothing listens there now
  Recorder rec;
  Ttcp_socket sock;
  sock.set_event_proc(&Recorder::proc, &rec);
  auto t0 = std::chrono::steady_clock::now();
  // open succeeds even though nobody listens; the refusal arrives later as an event.
  ASSERT_TRUE(sock.open("127.0.0.1", 0, "127.0.0.1", port));
  ASSERT_TRUE(rec.wait_count(1, 6000));
  EXPECT_EQ(rec.events[0].first, kTcpError);
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(6));
}

// The local port is in use by a live connection to the same peer (clients on one host pick their
// ports at random): the connect fails with EADDRNOTAVAIL, and the socket binds the next free port
// and connects, a one-shot socket (a list download's) as well as a lasting one.
TEST(TcpSocket, ALocalPortInUseToThePeerIsReplaced) {
  for (bool one_shot : {true, false}) {
    SCOPED_TRACE(one_shot ? "one-shot" : "lasting");
    Listener l;
    // Another connection from 127.0.0.1:P to the listener, as another client's would be.
    int other = ::socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_GE(other, 0);
    int one = 1;
    ::setsockopt(other, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::bind(other, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    a.sin_port = htons(l.port());
    ASSERT_EQ(::connect(other, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    socklen_t len = sizeof a;
    // The same struct held the listener's address for the connect; now it takes the local address
    // the kernel gave the other connection.
    ASSERT_EQ(::getsockname(other, reinterpret_cast<sockaddr*>(&a), &len), 0);
    const uint16_t taken = ntohs(a.sin_port);
    // Takes the other connection off the queue. The socket under test is never accepted: the
    // listen backlog is enough for its connect to complete.
    ASSERT_GE(l.accept_one(), 0);

    Recorder rec;
    Ttcp_socket sock(one_shot);
    sock.set_event_proc(&Recorder::proc, &rec);
    ASSERT_TRUE(sock.open("127.0.0.1", taken, "127.0.0.1", l.port()));
    ASSERT_TRUE(rec.wait_count(1)) << "no event: the connect was never tried again";
    EXPECT_EQ(rec.events[0].first, kTcpConnected);
    EXPECT_NE(sock.last_local_port(), taken);
    sock.close();
    ::close(other);
  }
}

TEST(TcpSocket, ResolvesLowerCaseNames) {
  Listener l;
  Recorder rec;
  Ttcp_socket sock;
  sock.set_event_proc(&Recorder::proc, &rec);
  ASSERT_TRUE(sock.open("", 0, "localhost", l.port()));
  // A name adds an event: the resolved address comes first and the connect second.
  ASSERT_TRUE(rec.wait_count(2));
  EXPECT_EQ(rec.events[0].first, kTcpResolved);
  EXPECT_EQ(rec.events[0].second, "127.0.0.1");
  EXPECT_EQ(rec.events[1].first, kTcpConnected);
}

TEST(TcpSocket, SendsFromManyThreadsNeverInterleave) {
  Connected k;
  constexpr int kThreads = 8, kEach = 50;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      // Each thread has its own command and letter, so a mixed packet can be told from a whole
      // one.
      std::string p = packet(100 + t, std::string(4000, static_cast<char>('a' + t)));
      for (int i = 0; i < kEach; ++i) EXPECT_EQ(k.sock.send_bytes(p.data(), p.size()), (int)p.size());
    });
  }
  std::string got;
  size_t want = size_t(kThreads) * kEach * (12 + 4000);
  char buf[65536];
  // Reading goes on while the threads send: 8 * 50 * 4012 = 1604800 bytes may not fit in the
  // socket buffers, and the senders could then block.
  while (got.size() < want) {
    pollfd p{k.listener.peer(), POLLIN, 0};
    ASSERT_EQ(::poll(&p, 1, 5000), 1);
    ssize_t n = ::recv(k.listener.peer(), buf, sizeof buf, 0);
    ASSERT_GT(n, 0);
    got.append(buf, n);
  }
  for (auto& t : threads) t.join();
  // Fixed steps of 4012 find a head each time only if no packet was split by another. Command 103,
  // for example, must be followed by 4000 times 'd'.
  for (size_t off = 0; off < got.size(); off += 4012) {
    uint32_t cmd = load_u32(got.data() + off + 4);
    ASSERT_EQ(load_u32(got.data() + off), 4012u);
    char ch = static_cast<char>('a' + (cmd - 100));
    ASSERT_EQ(got.substr(off + 12, 4000), std::string(4000, ch));
  }
}

}  // namespace
}  // namespace kv
