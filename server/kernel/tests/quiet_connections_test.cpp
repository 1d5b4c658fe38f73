// Connections that say nothing for a long time, and one that stops reading, over loopback:
// - with the engine's idle time shortened, an attached session, the monitor and a registered
//   satellite stay connected past it, while a connection that never sent anything is closed, and
//   so is one that asked for something but was never taken up;
// - one client that stops reading holds back nobody else: while the kernel's send to it waits,
//   100 other clients exchange messages and every one is delivered.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <linux/sockios.h>
#include <netinet/in.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <thread>

#include "road_harness.h"
#include "testkit/eventually.h"
#include "testkit/heap_in_use.h"

namespace {

using kvtest::Bytes;
using roadtest::Packet;
using roadtest::Peer;
using roadtest::Road;

// A registration packet of a satellite: head, u32 size, u32 kind, zeros.
std::vector<uint8_t> register_body(uint32_t size) {
  Bytes b;
  b.u32(size).u32(1);
  b.zeros(size - 12 - b.size());  // size is at least 20
  return b.get();
}

// The echo 10000 comes back: the connection is open and served in both directions.
bool echoes(Peer& p) {
  if (!p.send(10000, {7, 7, 7})) return false;
  for (int i = 0; i < 20; ++i) {
    Packet r = p.read(5000);
    if (!r.ok()) return false;
    if (r.command == 10000) return r.bytes.size() == 15 && r.bytes[14] == 7;
  }
  return false;
}

TEST(QuietConnections, TakenUpConnectionsOutliveTheIdleTime) {
  ::setenv("KORVU_PUMP_IDLE_MS", "400", 1);
  kvtest::TestDatabase db;
  KV_REQUIRE_DB(db);
  Road road(db);
  ASSERT_TRUE(road.ready());
  road.add_user(1);
  std::unique_ptr<Peer> session = road.online(1);
  ASSERT_TRUE(session);
  Peer monitor(road.port());
  ASSERT_TRUE(monitor.send(4001, {}));
  ASSERT_EQ(monitor.read().command, 4001u);
  Peer satellite(road.port());
  ASSERT_TRUE(satellite.send(6501, register_body(24)));
  ASSERT_EQ(satellite.read().command, 6501u);
  ASSERT_TRUE(road.kernel().worker()->gate.attached.load());
  // A connection opened after all three and silent since: once it is closed for idleness, the
  // three have been quiet for longer than the idle time.
  kvtest::Client silent(road.port());
  ASSERT_TRUE(silent.connected());
  EXPECT_TRUE(silent.closed_by_peer(10000));
  EXPECT_TRUE(echoes(*session));
  EXPECT_TRUE(echoes(monitor));
  EXPECT_TRUE(echoes(satellite));
  EXPECT_TRUE(road.kernel().worker()->gate.attached.load());
  EXPECT_TRUE(road.kernel().worker()->monitor.attached.load());
  EXPECT_EQ(road.kernel().userlist()->online_count(), 1u);
}

// An attach held back by earlier failures waits longer than the idle time for its check: its
// connection is kept until its answer leaves, and the right proof then attaches it.
TEST(QuietConnections, AHeldBackAttachKeepsItsConnectionUntilItsAnswer) {
  ::setenv("KORVU_PUMP_IDLE_MS", "400", 1);
  kvtest::TestDatabase db;
  KV_REQUIRE_DB(db);
  Road road(db);
  ASSERT_TRUE(road.ready());
  road.add_user(31);
  kv::Tfun_delay_runner& held = road.kernel().worker()->attach_delays();
  // The sixth failure is already held back; the check after it waits longer still.
  for (int i = 0; i < 6; ++i) {
    Peer p(road.port());
    EXPECT_EQ(p.attach(31, roadtest::digest_of("typo")).u32(16), 1u) << i;
  }
  Peer late(road.port());
  ASSERT_TRUE(late.send(13, roadtest::attach_body(31, roadtest::digest_of("secret"))));
  ASSERT_TRUE(kvtest::eventually([&] { return held.pending() == 1; }));
  Packet r = late.read(10000);
  ASSERT_TRUE(r.ok()) << "closed before its answer";
  EXPECT_EQ(r.command, 13u);
  EXPECT_EQ(r.u32(16), 0u);
  EXPECT_TRUE(echoes(late));
  EXPECT_EQ(road.kernel().userlist()->online_count(), 1u);
}

// A list connection that opened the user-state list and asks for nothing more is closed after the
// idle time, its list freed; one that keeps asking for pieces is served on.
TEST(QuietConnections, AListConnectionThatAsksForNothingIsClosed) {
  ::setenv("KORVU_PUMP_IDLE_MS", "400", 1);
  kvtest::TestDatabase db;
  KV_REQUIRE_DB(db);
  Road road(db);
  ASSERT_TRUE(road.ready());
  for (uint32_t uid = 1; uid <= 200; ++uid) road.kernel().photocrc()->set(uid, std::to_string(1000000 + uid));
  auto open_list = [&](Peer& p) {
    if (!p.send(1500, Bytes().u32(1).u16(9).text("").get())) return 0u;
    Packet size = p.read();
    return size.command == 1501 && size.u16(12) == 0 ? size.u32(14) : 0u;
  };
  Peer quiet(road.port());
  ASSERT_GT(open_list(quiet), 0u);
  Peer reader(road.port());
  const uint32_t total = open_list(reader);
  ASSERT_GT(total, 8u);
  uint32_t offset = 0;
  auto read_piece = [&] {
    // A few bytes at a time, every 100 ms: always inside the idle time.
    if (offset + 4 >= total || !reader.send(1502, Bytes().u32(offset).u32(0).u16(4).get())) return false;
    Packet piece = reader.read();
    if (piece.command != 1503) return false;
    offset += piece.u16(20);
    return true;
  };
  ASSERT_TRUE(kvtest::eventually(
      [&] {
        if (!read_piece()) return true;  // ends the wait; checked below
        return road.kernel().list_transfers().size() == 1;
      },
      10000, 100));
  EXPECT_TRUE(quiet.closed_by_peer(5000));
  EXPECT_TRUE(read_piece()) << "the connection that reads is still served";
  EXPECT_EQ(road.kernel().list_transfers().size(), 1u);
}

// A stranger opening many list connections costs the kernel one user-state list, not one each:
// 400 connections opened together from one address grow the heap by far less than a list each and
// hold one list between them, and a connection opened right after a change sees the change.
TEST(QuietConnections, ListConnectionsOpenedTogetherShareOneList) {
  kvtest::TestDatabase db;
  KV_REQUIRE_DB(db);
  Road road(db);
  ASSERT_TRUE(road.ready());
  for (uint32_t uid = 1; uid <= 30000; ++uid)
    road.kernel().photocrc()->set(uid, std::to_string(1000000000 + uid * 7919));
  auto open_list = [&](Peer& p) {
    if (!p.send(1500, Bytes().u32(1).u16(9).text("").get())) return 0u;
    Packet head = p.read();
    return head.command == 1501 && head.u16(12) == 0 ? head.u32(14) : 0u;
  };
  constexpr size_t kConnections = 400;
  std::vector<std::unique_ptr<Peer>> peers;
  const size_t before = kvtest::heap_in_use();
  uint32_t size = 0;
  for (size_t i = 0; i < kConnections; ++i) {
    peers.push_back(std::make_unique<Peer>(road.port()));
    size = open_list(*peers.back());
    ASSERT_GT(size, 65536u) << i;
  }
  const size_t grown = kvtest::heap_in_use() - before;
  EXPECT_LT(grown / kConnections, size / 4) << "a connection holds no list of its own: " << grown << " bytes for "
                                            << kConnections << " connections, a list of " << size;
  EXPECT_EQ(road.kernel().state_lists().live(), 1u);
  EXPECT_EQ(road.kernel().list_transfers().size(), kConnections);
  road.kernel().photocrc()->set(30001, "2000000000");
  Peer later(road.port());
  EXPECT_GT(open_list(later), size) << "a list opened after the change shows it";
}

// The kernel port holds no list connection for nothing: transfers of a kind it does not serve and
// of an empty list are answered and ended at once, a list opened and left unread, a piece asked for
// without a list and a client's stray 1501 are closed after the idle time, while a client that
// reads the user-state list slowly, always inside the idle time, gets all of it.
TEST(QuietConnections, NoListConnectionIsHeldForNothing) {
  constexpr int kIdleMs = 1500;
  ::setenv("KORVU_PUMP_IDLE_MS", std::to_string(kIdleMs).c_str(), 1);
  kvtest::TestDatabase db;
  KV_REQUIRE_DB(db);
  Road road(db);
  ASSERT_TRUE(road.ready());
  for (uint32_t uid = 1; uid <= 2000; ++uid) road.kernel().photocrc()->set(uid, std::to_string(1000000 + uid));
  Peer reader(road.port());
  ASSERT_TRUE(reader.send(1500, Bytes().u32(1).u16(9).text("").get()));
  Packet head = reader.read();
  ASSERT_EQ(head.command, 1501u);
  const uint32_t total = head.u32(14);
  ASSERT_GT(total, 4096u);
  uint32_t offset = 0;
  // While the others are watched, 32 bytes a step: the download outlasts the idle time several
  // times, each wait between two requests short.
  uint16_t step = 32;
  auto read_some = [&] {
    if (!reader.send(1502, Bytes().u32(offset).u32(0).u16(step).get())) return true;
    Packet piece = reader.read();
    if (piece.command != 1503) return true;
    offset += piece.u16(20);
    return offset >= total;
  };

  const struct {
    const char* what;
    int count;
    uint32_t command;
    std::vector<uint8_t> body;
    uint32_t answer;  // the command the kernel answers with (0: none)
    bool at_once;     // ended with its answer; else closed after the idle time
  } rows[] = {
      {"a list of kind 8, which the login server serves", 1000, 1500, Bytes().u32(1).u16(8).text("").get(), 1501, true},
      {"a piece asked for before any list", 20, 1502, Bytes().u32(0).u32(0).u16(64).get(), 1503, true},
      {"a user-state list opened and never read", 20, 1500, Bytes().u32(1).u16(9).text("").get(), 1501, false},
      {"a 1501 sent by the client", 20, 1501, Bytes().u32(0).get(), 0, false},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    std::vector<std::unique_ptr<Peer>> peers;
    const auto opened = std::chrono::steady_clock::now();
    for (int i = 0; i < row.count; ++i) {
      peers.push_back(std::make_unique<Peer>(road.port()));
      ASSERT_TRUE(peers.back()->send(row.command, row.body)) << i;
      if (row.answer != 0) ASSERT_EQ(peers.back()->read().command, row.answer) << i;
      if (i % 100 == 99) ASSERT_FALSE(read_some()) << "the list ended early";
    }
    // The reader goes on reading while the others are watched, one closed connection at a time.
    const int budget = row.at_once ? kIdleMs : kIdleMs + 5000;
    size_t closed = 0;
    bool ended_early = false;
    kvtest::eventually(
        [&] {
          ended_early = ended_early || read_some();
          while (closed < peers.size() && peers[closed]->closed_by_peer(1)) ++closed;
          return closed == peers.size();
        },
        static_cast<unsigned>(std::max<int64_t>(100, budget - std::chrono::duration_cast<std::chrono::milliseconds>(
                                                                  std::chrono::steady_clock::now() - opened)
                                                                  .count())),
        50);
    EXPECT_EQ(closed, peers.size()) << "closed within " << budget << " ms of their open";
    ASSERT_FALSE(ended_early) << "the list ended early";
  }
  step = 4096;
  ASSERT_TRUE(kvtest::eventually(read_some, 60000, 100));
  EXPECT_EQ(offset, total) << "the honest slow download completes";
  EXPECT_TRUE(reader.closed_by_peer(5000));
  EXPECT_TRUE(kvtest::eventually([&] { return road.kernel().list_transfers().size() == 0; }, 5000));
}

// A stranger holds no connection by talking once: 1,000 connections (from four loopback addresses)
// that each asked for the status and were answered are all closed within twice the idle time of
// their answer, while a signed-in session that says nothing and a client reading the user-state
// list slowly, always inside the idle time, are kept and served.
TEST(QuietConnections, ConnectionsNobodyTookUpCloseHoweverMuchTheySaid) {
  constexpr int kIdleMs = 1500;
  ::setenv("KORVU_PUMP_IDLE_MS", std::to_string(kIdleMs).c_str(), 1);
  kvtest::TestDatabase db;
  KV_REQUIRE_DB(db);
  Road road(db);
  ASSERT_TRUE(road.ready());
  road.add_user(1);
  for (uint32_t uid = 1; uid <= 4000; ++uid) road.kernel().photocrc()->set(uid, std::to_string(1000000 + uid));
  std::unique_ptr<Peer> session = road.online(1);
  ASSERT_TRUE(session);
  Peer reader(road.port());
  ASSERT_TRUE(reader.send(1500, Bytes().u32(1).u16(9).text("").get()));
  Packet head = reader.read();
  ASSERT_EQ(head.command, 1501u);
  const uint32_t total = head.u32(14);
  ASSERT_GT(total, 8192u);
  uint32_t offset = 0;
  uint16_t step = 32;
  // True when the list ended or the connection failed.
  auto read_some = [&] {
    if (!reader.send(1502, Bytes().u32(offset).u32(0).u16(step).get())) return true;
    Packet piece = reader.read();
    if (piece.command != 1503) return true;
    offset += piece.u16(20);
    return offset >= total;
  };

  constexpr int kConnections = 1000;
  const char* const addresses[] = {"127.0.0.2", "127.0.0.3", "127.0.0.4", "127.0.0.5"};
  std::vector<std::unique_ptr<kvtest::Client>> strangers;
  for (int i = 0; i < kConnections; ++i) {
    strangers.push_back(std::make_unique<kvtest::Client>(road.port(), addresses[i % 4]));
    ASSERT_TRUE(strangers.back()->connected()) << i;
    ASSERT_EQ(strangers.back()->status().size(), 28u) << i;
    if (i % 50 == 49) {
      ASSERT_FALSE(read_some()) << "the list ended early";
    }
  }
  const auto answered = std::chrono::steady_clock::now();
  size_t closed = 0;
  bool ended_early = false;
  kvtest::eventually(
      [&] {
        ended_early = ended_early || read_some();
        while (closed < strangers.size() && strangers[closed]->closed_by_peer(1)) ++closed;
        return ended_early || closed == strangers.size() ||
               std::chrono::steady_clock::now() - answered > std::chrono::milliseconds(2 * kIdleMs);
      },
      60000, 50);
  EXPECT_EQ(closed, strangers.size()) << "closed within twice the idle time of the last answer";
  ASSERT_FALSE(ended_early) << "the list ended early, or its connection was closed";
  EXPECT_TRUE(echoes(*session)) << "the quiet session is kept";
  EXPECT_EQ(road.kernel().userlist()->online_count(), 1u);
  step = 4096;
  ASSERT_TRUE(kvtest::eventually(read_some, 60000, 100));
  EXPECT_EQ(offset, total) << "the slow list download completes";
}

// The status request, and the request that opens the user-state list (kind 9).
std::vector<uint8_t> status_request() {
  std::vector<uint8_t> p(12);
  kv::write_packet_head(p.data(), kv::kCmdStatus, 12);
  return p;
}
std::vector<uint8_t> list_request() {
  const std::vector<uint8_t> body = Bytes().u32(1).u16(9).text("").get();
  std::vector<uint8_t> p(12);
  p.insert(p.end(), body.begin(), body.end());
  kv::write_packet_head(p.data(), 1500, static_cast<uint32_t>(p.size()));
  return p;
}

// A process of its own that plays a stranger at one address: once it reads the kernel's port from
// `go`, it opens `count` connections from `address`, sends `request` (the status unless given) on
// each, and writes to `done` how many were answered (the others were closed, or neither within
// five seconds). It holds its connections until `go` is closed, then ends.
pid_t start_stranger(const char* address, int count, int* go_write, int* done_read,
                     const std::vector<uint8_t>& request = status_request()) {
  int go[2], done[2];
  if (::pipe(go) != 0 || ::pipe(done) != 0) return -1;
  const pid_t pid = ::fork();
  if (pid != 0) {
    ::close(go[0]);
    ::close(done[1]);
    *go_write = go[1];
    *done_read = done[0];
    return pid;
  }
  ::close(go[1]);
  ::close(done[0]);
  int port = 0;
  if (::read(go[0], &port, sizeof port) != sizeof port) ::_exit(1);
  rlimit rl{};
  if (::getrlimit(RLIMIT_NOFILE, &rl) == 0) {
    rl.rlim_cur = rl.rlim_max;
    ::setrlimit(RLIMIT_NOFILE, &rl);
  }
  std::vector<pollfd> fds;
  for (int i = 0; i < count; ++i) {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in from{}, to{};
    from.sin_family = to.sin_family = AF_INET;
    ::inet_pton(AF_INET, address, &from.sin_addr);
    ::inet_pton(AF_INET, "127.0.0.1", &to.sin_addr);
    to.sin_port = htons(static_cast<uint16_t>(port));
    if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&from), sizeof from) != 0 ||
        ::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) {
      if (fd >= 0) ::close(fd);
      continue;
    }
    ::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
    fds.push_back({fd, POLLIN, 0});
  }
  int answered = 0;
  size_t open = fds.size();
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (open > 0 && std::chrono::steady_clock::now() < end) {
    if (::poll(fds.data(), fds.size(), 100) <= 0) continue;
    for (pollfd& p : fds) {
      if (p.fd < 0 || p.revents == 0) continue;
      uint8_t reply[64];
      const ssize_t got = ::recv(p.fd, reply, sizeof reply, 0);
      if (got > 0) ++answered;
      p.events = 0;  // settled: answered, or closed
      p.fd = -p.fd - 1;
      --open;
    }
  }
  const ssize_t written = ::write(done[1], &answered, sizeof answered);
  if (written != sizeof answered) ::_exit(1);
  char c;
  while (::read(go[0], &c, 1) > 0) {
  }
  ::_exit(0);
}

// The process may open only 256 descriptors. One address that opens 400 connections, each asking
// for the status, is answered on no more than its share of them (the rest are closed at once), and
// a user signs in from another address while it holds them.
TEST(QuietConnections, OneAddressAtItsShareLeavesRoomForASignIn) {
  int go = -1, done = -1;
  // Forked before the kernel runs, while this process has a single thread.
  const pid_t stranger = start_stranger("127.0.0.2", 400, &go, &done);
  ASSERT_GT(stranger, 0);
  struct Ending {
    pid_t pid;
    int& go;
    int& done;
    ~Ending() {
      if (go >= 0) ::close(go);
      if (done >= 0) ::close(done);
      int status = 0;
      ::waitpid(pid, &status, 0);
    }
  } ending{stranger, go, done};
  rlimit saved{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &saved), 0);
  rlimit low = saved;
  low.rlim_cur = 256;
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);
  struct Restore {
    rlimit limit;
    ~Restore() { ::setrlimit(RLIMIT_NOFILE, &limit); }
  } restore{saved};
  kvtest::TestDatabase db;
  KV_REQUIRE_DB(db);
  Road road(db);
  ASSERT_TRUE(road.ready());
  road.add_user(1);
  const int port = road.port();
  ASSERT_TRUE(kvtest::Client(port).connected());  // the kernel listens
  ASSERT_EQ(::write(go, &port, sizeof port), static_cast<ssize_t>(sizeof port));
  int answered = -1;
  pollfd p{done, POLLIN, 0};
  ASSERT_EQ(::poll(&p, 1, 60000), 1) << "the stranger reports";
  ASSERT_EQ(::read(done, &answered, sizeof answered), static_cast<ssize_t>(sizeof answered));
  EXPECT_GT(answered, 0);
  EXPECT_LE(answered, 256 / 16) << "one address holds no more than its share of the descriptors";
  std::unique_ptr<Peer> session = road.online(1);
  ASSERT_TRUE(session) << "a sign-in from another address";
  EXPECT_TRUE(echoes(*session));
}

// The process may open only 256 descriptors: 224 connections, 112 of them not taken up, 16 of those
// from one address. Strangers at eight addresses each open their share of connections, list
// connections (each holding the user-state list open) or status requests, more than the untaken
// part holds; the quietest give their places to the later ones, and then a user signs in from
// another address, while the monitor and a satellite registered before them stay served.
TEST(QuietConnections, StrangersAtManyAddressesLeaveRoomForASignIn) {
  struct Row {
    const char* what;
    const char* address;
    bool list;  // list connections, else status requests
  };
  const Row rows[] = {
      {"list connections", "127.0.0.2", true}, {"list connections", "127.0.0.3", true},
      {"list connections", "127.0.0.4", true}, {"list connections", "127.0.0.5", true},
      {"list connections", "127.0.0.6", true}, {"list connections", "127.0.0.7", true},
      {"list connections", "127.0.0.8", true}, {"status requests", "127.0.0.9", false},
  };
  struct Stranger {
    const Row* row;
    pid_t pid = -1;
    int go = -1;
    int done = -1;
  };
  std::vector<Stranger> strangers;
  struct Ending {
    std::vector<Stranger>& all;
    // A stranger forked later holds the earlier ones' pipes too: the last ends first.
    ~Ending() {
      for (Stranger& s : all) {
        if (s.go >= 0) ::close(s.go);
        if (s.done >= 0) ::close(s.done);
      }
      for (auto s = all.rbegin(); s != all.rend(); ++s) {
        int status = 0;
        if (s->pid > 0) ::waitpid(s->pid, &status, 0);
      }
    }
  } ending{strangers};
  // Forked before the kernel runs, while this process has a single thread.
  for (const Row& row : rows) {
    Stranger s{&row};
    s.pid = start_stranger(row.address, 16, &s.go, &s.done, row.list ? list_request() : status_request());
    ASSERT_GT(s.pid, 0) << row.address;
    strangers.push_back(s);
  }
  rlimit saved{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &saved), 0);
  rlimit low = saved;
  low.rlim_cur = 256;
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);
  struct Restore {
    rlimit limit;
    ~Restore() { ::setrlimit(RLIMIT_NOFILE, &limit); }
  } restore{saved};
  ::unsetenv("KORVU_PUMP_IDLE_MS");  // nothing here is closed for being quiet
  kvtest::TestDatabase db;
  KV_REQUIRE_DB(db);
  Road road(db);
  ASSERT_TRUE(road.ready());
  road.add_user(1);
  for (uint32_t uid = 2; uid <= 50; ++uid) road.kernel().photocrc()->set(uid, std::to_string(1000000 + uid));
  const int port = road.port();
  Peer monitor(port);
  ASSERT_TRUE(monitor.send(4001, {}));
  ASSERT_EQ(monitor.read().command, 4001u);
  Peer satellite(port);
  ASSERT_TRUE(satellite.send(6501, register_body(24)));
  ASSERT_EQ(satellite.read().command, 6501u);
  for (Stranger& s : strangers) {
    SCOPED_TRACE(std::string(s.row->what) + " from " + s.row->address);
    ASSERT_EQ(::write(s.go, &port, sizeof port), static_cast<ssize_t>(sizeof port));
    int answered = -1;
    pollfd p{s.done, POLLIN, 0};
    ASSERT_EQ(::poll(&p, 1, 60000), 1) << "the stranger reports";
    ASSERT_EQ(::read(s.done, &answered, sizeof answered), static_cast<ssize_t>(sizeof answered));
    EXPECT_GT(answered, 0);
  }
  EXPECT_LE(road.kernel().list_transfers().size(), 112u);
  std::unique_ptr<Peer> session = road.online(1);
  ASSERT_TRUE(session) << "a sign-in from another address";
  EXPECT_TRUE(echoes(*session));
  EXPECT_TRUE(echoes(monitor)) << "the monitor lost its place";
  EXPECT_TRUE(echoes(satellite)) << "the satellite lost its place";
  EXPECT_TRUE(road.kernel().worker()->gate.attached.load());
  EXPECT_TRUE(road.kernel().worker()->monitor.attached.load());
}

// The inner 1002 of a message with a payload of n bytes.
std::vector<uint8_t> message_to(uint32_t from, uint32_t to, size_t n, char fill) {
  return roadtest::outer_body(from, {to}, roadtest::inner_packet(std::string(n, fill)));
}

// The kernel's send to a client that stopped reading may wait (here for as long as the test
// runs: the send time-out is ten minutes); it holds back only the worker that sends to it.
TEST(QuietConnections, AClientThatStopsReadingHoldsBackNobodyElse) {
  ::setenv("KORVU_PUMP_SEND_TIMEOUT_MS", "600000", 1);
  kvtest::TestDatabase db;
  KV_REQUIRE_DB(db);
  Road road(db);
  ASSERT_TRUE(road.ready());
  constexpr uint32_t kStuck = 1, kFlooder = 2, kFirst = 3, kOthers = 100;
  for (uint32_t uid = kStuck; uid < kFirst + kOthers; ++uid) road.add_user(uid);
  std::vector<std::unique_ptr<Peer>> others;
  for (uint32_t uid = kFirst; uid < kFirst + kOthers; ++uid) {
    others.push_back(road.online(uid));
    ASSERT_TRUE(others.back()) << uid;
  }
  std::unique_ptr<Peer> flooder = road.online(kFlooder);
  ASSERT_TRUE(flooder);
  std::unique_ptr<Peer> stuck = road.online(kStuck);  // never reads again
  ASSERT_TRUE(stuck);
  // Once the kernel's socket to the stuck client takes no more (it stays unwritable while more of
  // the flood waits), the thread that tells the flood waits in its send.
  int server_fd = -1;
  road.kernel().userlist()->with_user(kStuck, [&](kv::tag_user_record* u) {
    if (u && !u->sessions.empty() && u->sessions[0]->node) server_fd = static_cast<int>(u->sessions[0]->node->socket);
  });
  ASSERT_GT(server_fd, 0);
  // The flood goes out on a thread of its own: once the kernel stops reading the flooder, its
  // sends wait too, until the stuck client goes at the end. 4 MB, far more than the socket buffers
  // between the kernel and the stuck client and the flooder's messages waiting to be told: the
  // receive buffer of a client that never reads may still take several hundred kilobytes.
  constexpr int kFlood = 1000;
  std::thread flood([&] {
    for (int i = 0; i < kFlood; ++i) {
      if (!flooder->send(1002, message_to(kFlooder, kStuck, 4000, 'f'))) break;
    }
  });
  struct Joiner {
    std::thread& t;
    std::unique_ptr<Peer>& stuck;
    ~Joiner() {
      stuck.reset();  // the waiting send ends with the connection, and the flood drains
      if (t.joinable()) t.join();
    }
  } joiner{flood, stuck};
  bool waiting = false, full = false;
  int stored = 0;
  for (int i = 0; i < 1200 && !waiting; ++i) {
    pollfd p{server_fd, POLLOUT, 0};
    full = ::poll(&p, 1, 0) == 0;
    stored = std::atoi(road.count("select count(*) from t_immess where sid=" + std::to_string(kFlooder)).c_str());
    waiting = full && stored > 0 && stored < kFlood;
    if (!waiting) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  int unsent = -1;
  ::ioctl(server_fd, SIOCOUTQ, &unsent);
  ASSERT_TRUE(waiting) << "the kernel's send to the stuck client never filled up: full " << full << ", stored "
                       << stored << ", unsent " << unsent;
  // Everybody else exchanges messages in pairs, and every message arrives.
  for (uint32_t i = 0; i + 1 < kOthers; i += 2) {
    uint32_t a = kFirst + i, b = kFirst + i + 1;
    ASSERT_TRUE(others[i]->send(1002, message_to(a, b, 40, 'a')));
    ASSERT_TRUE(others[i + 1]->send(1002, message_to(b, a, 40, 'b')));
  }
  int delivered = 0;
  for (uint32_t i = 0; i < kOthers; ++i) {
    Packet p;
    // Presence notices of the users who came online later may arrive first.
    for (int k = 0; k < 400; ++k) {
      p = others[i]->read(20000);
      if (!p.ok() || p.command == 1002) break;
    }
    if (p.command == 1002) ++delivered;
  }
  EXPECT_EQ(delivered, static_cast<int>(kOthers));
}

}  // namespace
