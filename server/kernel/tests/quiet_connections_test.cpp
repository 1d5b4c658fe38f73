// Connections that say nothing for a long time, and one that stops reading, over loopback:
// - with the engine's idle time shortened, an attached session, the monitor and a registered
//   satellite stay connected past it, while a connection that never sent anything is closed;
// - one client that stops reading holds back nobody else: while the kernel's send to it waits,
//   100 other clients exchange messages and every one is delivered.
#include <gtest/gtest.h>
#include <linux/sockios.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/ioctl.h>
#include <sys/socket.h>

#include <chrono>
#include <thread>

#include "road_harness.h"
#include "testkit/eventually.h"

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
