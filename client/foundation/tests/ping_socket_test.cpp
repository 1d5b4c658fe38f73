// The reachability probe against loopback: one answer per start, and the name look-up rules.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

#include "client/foundation/ping_socket.h"

namespace kv {
namespace {

// A loopback listener on a port found free at run time.
struct Listener {
  int fd = -1;
  uint16_t port = 0;
  Listener() {
    fd = ::socket(AF_INET, SOCK_STREAM, 0);
    // The address starts out zeroed, so sin_port is 0 and bind lets the kernel pick a free port.
    // The number is unknown until getsockname reads it back after the bind.
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(fd, 8);
    // len is read as well as written: it must hold the size of the buffer before the call.
    socklen_t len = sizeof a;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    // The address holds the port in network byte order, while set_port gets it in host order.
    port = ntohs(a.sin_port);
  }
  ~Listener() { ::close(fd); }
};

// A port that refuses: bound, then closed again.
uint16_t refused_port() {
  // The port is copied into the return value before l is destroyed, so the socket is already
  // closed when the caller gets the number and a connection to it is refused.
  Listener l;
  return l.port;
}

// Collects the answers of one probe. The results are guarded by m because an answer can arrive
// while the test thread is waiting.
struct Recorder : Tping_notify {
  std::mutex m;
  std::condition_variable cv;
  std::vector<uint32_t> results;
  void post_ping_result(uint32_t message, uint32_t result, Tfun_ping_socket* probe) override {
    EXPECT_EQ(message, 2244u);
    EXPECT_NE(probe, nullptr);
    std::lock_guard<std::mutex> g(m);
    results.push_back(result);
    cv.notify_all();
  }
  // Waits (bounded) until n answers are there.
  bool wait_for(size_t n) {
    std::unique_lock<std::mutex> g(m);
    // The condition is tested under the lock before sleeping, so an answer posted before the wait
    // began still counts. After 8 seconds without enough answers this returns false.
    return cv.wait_for(g, std::chrono::seconds(8), [&] { return results.size() >= n; });
  }
  size_t count() {
    std::lock_guard<std::mutex> g(m);
    return results.size();
  }
};

TEST(PingSocket, OneAnswerPerStart) {
  Listener listener;
  struct Case {
    const char* host;
    bool listening;
    uint32_t expect;
  } cases[] = {
      {"127.0.0.1", true, 1},
      {"127.0.0.1", false, 0},   // refused
      {"localhost", true, 1},    // resolved first
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.host);
    Recorder rec;
    Tfun_ping_socket probe(&rec, 2244);
    probe.set_port(c.listening ? listener.port : refused_port());
    // The first round hands the host to ping; the second calls start_test without one, so it has
    // to reuse the host and port from before. The answers add up: one after round 1, two after
    // round 2.
    for (int start = 1; start <= 2; ++start) {
      if (start == 1) probe.ping(c.host);
      else probe.start_test();
      // ASSERT leaves the test on a timeout, because back() on an empty vector below would be
      // undefined.
      ASSERT_TRUE(rec.wait_for(static_cast<size_t>(start)));
      EXPECT_EQ(rec.results.back(), c.expect);
      EXPECT_TRUE(probe.reported());
    }
    // Close the probe's connection and let every late event pass: still one answer per start.
    probe.stop();
    probe.release_socket();
    EXPECT_EQ(rec.count(), 2u);
  }
}

TEST(PingSocket, LateEventsPostNothing) {
  Recorder rec;
  Tfun_ping_socket probe(&rec, 2244);
  // This first event is itself the one answer, a 0, although no start came before it. The seven
  // events that follow, 7025 among them again, must add nothing.
  probe.on_socket_event(7025, nullptr, 0);
  struct Case {
    uint32_t event;
  } later[] = {{7024}, {7025}, {7026}, {7029}, {7035}, {7027}, {7036}};
  for (const Case& c : later) probe.on_socket_event(c.event, nullptr, 0);
  EXPECT_EQ(rec.count(), 1u);
  EXPECT_EQ(rec.results[0], 0u);
}

TEST(SockDns, HostNameRuleAndLookUp) {
  struct Case {
    const char* text;
    bool name;
  } cases[] = {{"192.168.1.10", false}, {"SERVER", false}, {"Server1", true}, {"", false}, {"a", true}};
  // The rows pin the role of letter case: "SERVER" is not taken for a host name, "Server1" and "a"
  // are.
  for (const Case& c : cases) EXPECT_EQ(Tfun_sock_dns_s::is_host_name(c.text, 0), c.name) << c.text;
  EXPECT_FALSE(Tfun_sock_dns_s::is_host_name(nullptr));
  Tfun_sock_dns_s dns;
  EXPECT_STREQ(dns.resolve("localhost"), "127.0.0.1");
  // A failed look-up gives an empty string and not a null pointer; EXPECT_STREQ tells the two
  // apart. The top-level name "invalid" is reserved, so it does not resolve.
  EXPECT_STREQ(dns.resolve("no-such-host.invalid"), "");
  EXPECT_STREQ(dns.resolve(""), "");
}

}  // namespace
}  // namespace kv
