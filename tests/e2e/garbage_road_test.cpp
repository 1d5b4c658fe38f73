// Garbage on the wire against the whole system under the guard (scripts/stack on loopback): while
// two signed-in clients exchange 1,000 messages, 1,000 connections send the kernel, login,
// cloud-disk and SDK ports random and truncated packets (valid markers with wrong lengths,
// lengths past the buffer, known commands with short bodies, unknown commands) and the relay port
// gets random datagrams. Every message arrives once, no host is started again by the guard, the
// kernel's resident memory ends within 10% of where it began, every connection with a framing
// error is closed by its server, and once the test has closed its side no connection is left in
// the servers' tables.
//
// One process; the messages run on a thread of their own, the garbage on eight (plus the stack's
// watchdog process).
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <cstdio>
#include <fstream>
#include <mutex>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/e2e/stack_fixture.h"
#include "tests/fuzz/fuzz_wire.h"

namespace {

using namespace kvstack;

constexpr int kMessages = 1000;
constexpr int kGarbageConnections = 1000;
constexpr int kGarbageThreads = 8;
constexpr int kDatagrams = 2000;

long rss_kb(pid_t pid) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(f, line)) {
    if (line.rfind("VmRSS:", 0) == 0) return std::atol(line.c_str() + 6);
  }
  return -1;
}

// Connections the servers hold on their ports: sockets bound to one of the ports that are
// established or closed by the peer and not yet by the server.
int server_connections(const std::vector<int>& ports) {
  int n = 0;
  std::ifstream f("/proc/net/tcp");
  std::string line;
  std::getline(f, line);
  while (std::getline(f, line)) {
    std::istringstream in(line);
    std::string slot, local, remote, state;
    in >> slot >> local >> remote >> state;
    if (state != "01" && state != "08") continue;
    int port = static_cast<int>(std::strtol(local.substr(local.find(':') + 1).c_str(), nullptr, 16));
    for (int p : ports) n += port == p ? 1 : 0;
  }
  return n;
}

std::string head(uint32_t length, uint32_t command, bool marker) {
  std::string p(12, '\0');
  kv::store_u32(p.data(), length);
  kv::store_u32(p.data() + 4, command);
  if (marker) std::memcpy(p.data() + 8, kv::kPacketMarkerBytes, 4);
  else kv::store_u32(p.data() + 8, 0x41424344u);
  return p;
}

std::string random_bytes(std::mt19937& rng, size_t n) {
  std::string s(n, '\0');
  for (char& c : s) c = static_cast<char>(rng());
  return s;
}

// One garbage connection to a packet port. Returns false when the server did not close a
// connection it had to close.
struct GarbageStats {
  std::atomic<int> framing{0}, framing_closed{0}, other{0}, other_closed{0};
};

void garbage_connection(int port, std::mt19937& rng, GarbageStats& st) {
  static const uint32_t kKnown[] = {11, 12, 13, 15, 25, 37, 1002, 1003, 1009, 1011, 1500, 1504, 1506, 2001, 4001,
                                    4003, 6501, 6601, 6701, 10000, 11002};
  kvfuzz::WireClient c(port);
  if (!c.connected()) return;
  std::string data;
  bool framing_error = false;
  switch (rng() % 5) {
    case 0: {  // a valid marker with a length below the head or above the largest packet
      uint32_t lengths[] = {0, 1, 11, 8193, 65536, 0xffffffffu};
      data = head(lengths[rng() % 6], kKnown[rng() % std::size(kKnown)], true) + random_bytes(rng, rng() % 64);
      framing_error = true;
      break;
    }
    case 1:  // no marker
      data = head(12 + rng() % 100, kKnown[rng() % std::size(kKnown)], false) + random_bytes(rng, 100);
      framing_error = true;
      break;
    case 2:  // a length past what is sent
      data = head(200 + rng() % 7900, kKnown[rng() % std::size(kKnown)], true) + random_bytes(rng, rng() % 150);
      break;
    case 3: {  // a known command with a short body
      uint32_t body = rng() % 24;
      data = head(12 + body, kKnown[rng() % std::size(kKnown)], true) + random_bytes(rng, body);
      break;
    }
    default: {  // an unknown command
      uint32_t body = rng() % 64;
      data = head(12 + body, 11003 + rng() % 50000, true) + random_bytes(rng, body);
      break;
    }
  }
  c.write_cut(data, static_cast<uint32_t>(rng()), 1 + rng() % 64);
  if (framing_error) {
    ++st.framing;
    if (c.wait_closed(15000)) ++st.framing_closed;
  } else {
    ++st.other;
    c.shutdown_write();
    if (c.wait_closed(15000)) ++st.other_closed;
  }
}

// Random request text to the SDK port (a text port: no framing).
void sdk_garbage(int port, std::mt19937& rng) {
  kvfuzz::WireClient c(port);
  if (!c.connected()) return;
  static const char* kStarts[] = {"GET /post.sdk?recv=", "GET /notify.sdk?", "GET /getuid.sdk?dept=", "", "POST / HTTP/1.1\r\n"};
  std::string text = std::string(kStarts[rng() % 5]) + random_bytes(rng, rng() % 300);
  c.write_cut(text, static_cast<uint32_t>(rng()), 64);
  c.shutdown_write();
  c.wait_closed(15000);
}

TEST(GarbageRoad, ServersShrugOffGarbageWhileTwoClientsTalk) {
  // The sanitizer build keeps freed memory in quarantine (256 MiB by default), which would show as
  // growth; without it, freed memory is reused and what stays resident is what the kernel holds.
  std::string asan = std::getenv("ASAN_OPTIONS") ? std::getenv("ASAN_OPTIONS") : "";
  setenv("ASAN_OPTIONS", (asan + (asan.empty() ? "" : ":") + "quarantine_size_mb=0").c_str(), 1);
  Stack s;
  ASSERT_TRUE(s.up());
  ASSERT_GE(s.accounts().size(), 2u);
  const int kernel = s.port("kernelport_run");
  const int login = s.port("port_run");
  const int sdk = s.port("sdkport_run");
  const int relay = s.port("p2pport_run");
  const int disk = kv::profile_get_int(s.folder() + "/config/edisksvr.ini", "edisk", "diskport_run", 0);
  ASSERT_GT(kernel, 0);
  ASSERT_GT(login, 0);
  ASSERT_GT(sdk, 0);
  ASSERT_GT(relay, 0);
  ASSERT_GT(disk, 0);
  const std::vector<int> packet_ports = {kernel, login, disk};
  const std::vector<int> all_ports = {kernel, login, disk, sdk};

  std::vector<std::string> hosts = {"korvuhost", "kvgatehost", "kvdrivehost", "kvlinkhost"};
  std::vector<pid_t> pids;
  for (const std::string& h : hosts) {
    std::vector<pid_t> p = processes_of(s.folder() + "/bin/" + h);
    ASSERT_EQ(p.size(), 1u) << h;
    pids.push_back(p[0]);
  }

  User anna{s.accounts()[0].first, s.accounts()[0].second};
  User ben{s.accounts()[1].first, s.accounts()[1].second};
  ASSERT_TRUE(sign_in(s, anna, kernel));
  ASSERT_TRUE(sign_in(s, ben, kernel));

  // A first round of both warms the servers' pools and caches up, so that the memory compared is
  // the steady one.
  GarbageStats warm;
  {
    std::mt19937 rng(7);
    for (int i = 0; i < 300; ++i) garbage_connection(packet_ports[i % 3], rng, warm);
    for (int i = 0; i < 200; ++i) {
      User& from = i % 2 ? ben : anna;
      User& to = i % 2 ? anna : ben;
      ASSERT_TRUE(from.session->send_packet(1002, to_users(from.uid, {to.uid}, "warm-up")));
      Bytes got = packet_of(*to.session, 1002, 30000);
      ASSERT_FALSE(got.empty());
      ASSERT_TRUE(to.session->send_packet(1003, ack_body(delivered_id(got))));
    }
  }
  EXPECT_EQ(warm.framing_closed.load(), warm.framing.load());
  const int held_before = server_connections(all_ports);
  const long rss_before = rss_kb(pids[0]);
  ASSERT_GT(rss_before, 0);

  // The two clients' messages, each acknowledged, alternately each way.
  std::multiset<std::string> received;
  std::string talk_failure;
  std::thread talk([&] {
    for (int i = 0; i < kMessages && talk_failure.empty(); ++i) {
      User& from = i % 2 ? ben : anna;
      User& to = i % 2 ? anna : ben;
      std::string text = "message " + std::to_string(i);
      if (!from.session->send_packet(1002, to_users(from.uid, {to.uid}, text))) {
        talk_failure = "send " + text;
        break;
      }
      Bytes got = packet_of(*to.session, 1002, 30000);
      if (got.empty()) {
        talk_failure = "nothing came for " + text;
        break;
      }
      received.insert(delivered_text(got));
      if (!to.session->send_packet(1003, ack_body(delivered_id(got)))) talk_failure = "ack " + text;
    }
  });

  GarbageStats st;
  std::vector<std::thread> garbage;
  for (int t = 0; t < kGarbageThreads; ++t) {
    garbage.emplace_back([&, t] {
      std::mt19937 rng(1000 + t);
      for (int i = t; i < kGarbageConnections; i += kGarbageThreads) {
        if (i % 10 == 9) sdk_garbage(sdk, rng);
        else garbage_connection(packet_ports[rng() % 3], rng, st);
      }
    });
  }
  {
    std::mt19937 rng(99);
    for (int i = 0; i < kDatagrams; ++i) {
      std::string d = i % 3 == 0 ? head(12 + rng() % 4000, 2001 + rng() % 5, true) + random_bytes(rng, rng() % 200)
                                 : random_bytes(rng, 1 + rng() % 1400);
      kvfuzz::send_datagram(relay, d);
    }
  }
  for (std::thread& t : garbage) t.join();
  talk.join();
  ASSERT_EQ(talk_failure, "");

  // Every message once: a last one each way ends the conversation, and nothing but it may come
  // before it.
  ASSERT_TRUE(anna.session->send_packet(1002, to_users(anna.uid, {ben.uid}, "the end")));
  ASSERT_TRUE(ben.session->send_packet(1002, to_users(ben.uid, {anna.uid}, "the end")));
  for (User* u : {&anna, &ben}) {
    Bytes got = packet_of(*u->session, 1002, 30000);
    EXPECT_EQ(delivered_text(got), "the end") << u->account << " got a message twice";
  }
  EXPECT_EQ(received.size(), static_cast<size_t>(kMessages));
  for (int i = 0; i < kMessages; ++i) EXPECT_EQ(received.count("message " + std::to_string(i)), 1u) << i;

  // Framing errors closed by the servers; the other connections closed after the test's end.
  EXPECT_GT(st.framing.load(), 100);
  EXPECT_EQ(st.framing_closed.load(), st.framing.load());
  EXPECT_EQ(st.other_closed.load(), st.other.load());
  EXPECT_TRUE(kvtest::eventually([&] { return server_connections(all_ports) <= held_before; }, 30000))
      << server_connections(all_ports) << " connections held, " << held_before << " before";

  // No host started again by the guard; the kernel's memory where it was.
  for (size_t i = 0; i < hosts.size(); ++i) {
    std::vector<pid_t> p = processes_of(s.folder() + "/bin/" + hosts[i]);
    EXPECT_EQ(p, std::vector<pid_t>{pids[i]}) << hosts[i] << " was started again";
  }
  const long rss_after = rss_kb(pids[0]);
  std::printf("kernel rss before %ld kB, after %ld kB\n", rss_before, rss_after);
  EXPECT_LE(rss_after, rss_before + rss_before / 10);
}

}  // namespace
