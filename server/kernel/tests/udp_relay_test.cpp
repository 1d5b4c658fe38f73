// The peer-to-peer UDP port: reassembly of split packets, the 2001 echo and relay, the forwarded
// 2004/2005 between endpoints of attached users, and the drop of everything else.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <thread>

#include "framework/command_rows.h"
#include "framework/relay_packets.h"
#include "relay_harness.h"
#include "server/kernel/udp_relay.h"
#include "server/kernel/worker.h"
#include "testkit/eventually.h"
#include "testkit/heap_in_use.h"

namespace {

using kvrelay::Bytes;
using kvrelay::UdpPeer;
using kvtest::SeamKernel;

std::vector<uint8_t> whole(uint32_t command, size_t body) {
  return kvrelay::packet_of(command, Bytes().zeros(body));
}

TEST(UdpSocket, SplitPacketsAreHandedOnOnceWhole) {
  using Chunks = std::vector<std::vector<uint8_t>>;
  std::vector<uint8_t> p = whole(2005, 300);
  std::vector<uint8_t> first(p.begin(), p.begin() + 100);
  std::vector<uint8_t> rest(p.begin() + 100, p.end());
  std::vector<uint8_t> garbage(40, 0xAB);
  const struct {
    const char* name;
    Chunks datagrams;
    std::vector<size_t> delivered;  // packet lengths handed on, in order
  } rows[] = {
      {"one whole packet", {p}, {312}},
      {"split over two datagrams", {first, rest}, {312}},
      {"only the first piece", {first}, {}},
      {"bytes that begin no packet, then a whole one", {garbage, p}, {312}},
      {"bytes that begin no packet, then a split one", {garbage, first, rest}, {312}},
      {"two packets in one datagram", {[&] {
         std::vector<uint8_t> two = p;
         two.insert(two.end(), p.begin(), p.end());
         return two;
       }()},
       {312, 312}},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    std::vector<size_t> got;
    auto proc = [](const char*, uint16_t, const uint8_t*, uint32_t length, void* context) {
      static_cast<std::vector<size_t>*>(context)->push_back(length);
    };
    kv::Tudp_socket socket("127.0.0.1", kv::find_free_port(true, 30000, "127.0.0.1"), proc, &got);
    ASSERT_TRUE(socket.bound());
    for (const auto& d : r.datagrams) socket.on_datagram("127.0.0.1", 1, d.data(), static_cast<uint32_t>(d.size()));
    EXPECT_EQ(got, r.delivered);
  }
}

// 2001 as a client sends it: sender, target, key 11, folder 12, the name, the size 14:13, own address.
std::vector<uint8_t> request(uint32_t sender, uint32_t target, const std::string& own_address, uint16_t own_port) {
  return kv::write_p2p_hello({sender, target, 11, 12, "offer", (uint64_t{14} << 32) | 13, own_address, own_port});
}

// 2004/2005 of the offer's two users: where a 2004 goes, where a 2005 goes (stamped into a 2004 by
// the relay); four bytes more than the layout, which travel with it.
std::vector<uint8_t> forward_of(uint32_t command, uint32_t first, uint32_t second, const std::string& a,
                                uint16_t a_port, const std::string& b, uint16_t b_port) {
  std::vector<uint8_t> p = kv::write_p2p_forward(command, {first, second, a, a_port, b, b_port});
  p.insert(p.end(), {99, 0, 0, 0});
  kv::write_packet_head(p.data(), command, static_cast<uint32_t>(p.size()));
  return p;
}
std::vector<uint8_t> forward(uint32_t command, const std::string& a, uint16_t a_port, const std::string& b,
                             uint16_t b_port) {
  return forward_of(command, 0, 0, a, a_port, b, b_port);
}

// The forwarded datagram as its receiver reads it.
kv::tag_p2p_forward_fields forwarded_fields(const std::vector<uint8_t>& got) {
  kv::tag_p2p_forward_fields f;
  EXPECT_TRUE(kv::read_p2p_forward(got.data(), got.size(), f));
  return f;
}

TEST(UdpRelay, OnlyBetweenEndpointsOfAttachedUsers) {
  kvtest::TestDatabase db;
  KV_REQUIRE_DB(db);
  SeamKernel k(db);
  ASSERT_TRUE(k.ready());
  ASSERT_NE(k.kernel().p2p(), nullptr);
  const int udp = k.kernel().p2p_port();
  auto tcp_a = k.session(501);
  auto tcp_b = k.session(502);
  UdpPeer a, b, stranger;

  const struct {
    const char* name;
    UdpPeer* from;
    std::function<std::vector<uint8_t>()> datagram;
    UdpPeer* reaches;     // the UDP peer that must receive the forwarded datagram (null: none)
    bool echoed;          // the sender gets its datagram back
    bool relayed_to_b;    // b's TCP session gets a 2002
    const char* refused = nullptr;  // the reason the kernel counts the refused datagram under
  } rows[] = {
      {"a's 2001 to b: echo and relay", &a, [&] { return request(501, 502, "", 7001); }, nullptr, true, true},
      {"b's 2001 to a", &b, [&] { return request(502, 501, "", 7002); }, nullptr, true, false},
      {"2001 of a user who is not attached: not even echoed", &stranger, [&] { return request(503, 502, "", 7003); },
       nullptr, false, false, kv::kDropP2pSender},
      {"2004 from a to b", &a, [&] { return forward(2004, "127.0.0.1", b.port(), "", 0); }, &b, false, false},
      {"2005 from b to a", &b, [&] { return forward(2005, "", 0, "127.0.0.1", a.port()); }, &a, false, false},
      {"2004 to an unknown endpoint", &a, [&] { return forward(2004, "127.0.0.1", stranger.port(), "", 0); }, nullptr,
       false, false, kv::kDropP2pTarget},
      {"2005 from an unknown endpoint", &stranger, [&] { return forward(2005, "", 0, "127.0.0.1", a.port()); }, nullptr,
       false, false, kv::kDropP2pSource},
      {"2004 to an address that is no address", &a, [&] { return forward(2004, "not-an-address", 1, "", 0); }, nullptr,
       false, false, kv::kDropP2pTarget},
      {"2004 cut short", &a, [&] { return kvrelay::packet_of(2004, Bytes().zeros(100)); }, nullptr, false, false,
       kv::kDropShort},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    std::vector<uint8_t> sent = r.datagram();
    const uint64_t forwarded = k.kernel().p2p()->forwarded(), dropped = k.kernel().p2p()->dropped();
    kv::Tdrop_counter& drops = k.kernel().worker()->drops();
    const uint32_t command = kv::packet_command(sent.data());
    const uint64_t counted = r.refused ? drops.count(command, r.refused) : 0;
    r.from->send_to(udp, sent);
    if (r.echoed) {
      EXPECT_EQ(r.from->receive(), sent);
    }
    if (r.relayed_to_b) {
      std::vector<uint8_t> relay = tcp_b->packet_of(2002);
      ASSERT_EQ(relay.size(), 944u);
      kv::tag_p2p_address_fields f;
      ASSERT_TRUE(kv::read_p2p_address(relay.data(), relay.size(), f));
      EXPECT_EQ(f.sender, 501u);
      EXPECT_EQ(f.receiver, 502u);
      EXPECT_EQ(f.key, 11u);
      EXPECT_EQ(f.folder, 12u);
      EXPECT_EQ(f.sender_seen, "127.0.0.1");
      EXPECT_EQ(f.seen_port, a.port());
      EXPECT_EQ(f.sender_own, "");
      EXPECT_EQ(f.lane_port, 7001u);
      EXPECT_EQ(f.receiver_seen, "127.0.0.1") << "b's desktop address";
      EXPECT_EQ(f.name, "offer");
      EXPECT_EQ(f.size, (uint64_t{14} << 32) | 13);
      std::vector<uint8_t> same(kv::kP2pAddressSize);
      kv::write_p2p_address(same.data(), f);
      EXPECT_EQ(relay, same) << "every other byte zero";
    } else {
      EXPECT_TRUE(tcp_b->quiet_of(2002));
    }
    if (r.reaches) {
      std::vector<uint8_t> got = r.reaches->receive();
      ASSERT_EQ(got.size(), sent.size());
      if (kv::packet_command(sent.data()) == 2004) {
        EXPECT_EQ(forwarded_fields(got).from_address, "127.0.0.1") << "the sender's public address stamped in";
        EXPECT_EQ(forwarded_fields(got).from_port, r.from->port());
      } else {
        EXPECT_EQ(got, sent);
      }
      EXPECT_EQ(k.kernel().p2p()->forwarded(), forwarded + 1);
    } else {
      EXPECT_EQ(k.kernel().p2p()->forwarded(), forwarded);
      for (UdpPeer* p : {&a, &b, &stranger}) EXPECT_TRUE(p->receive(kvrelay::kQuietMs).empty());
    }
    if (r.refused) {
      EXPECT_TRUE(kvtest::eventually([&] { return drops.count(command, r.refused) == counted + 1; }))
          << "not counted under its reason";
      EXPECT_EQ(k.kernel().p2p()->dropped(), dropped + 1);
    } else {
      EXPECT_EQ(k.kernel().p2p()->dropped(), dropped);
    }
  }
  // An address written in a 2001 never becomes an endpoint: a loopback client's own address is told
  // to the target, but a 2004 to it (at the client's port) is not forwarded.
  UdpPeer elsewhere("127.0.0.3", a.port());
  a.send_to(udp, request(501, 502, "127.0.0.3", 7001));
  EXPECT_FALSE(a.receive().empty());
  std::vector<uint8_t> told = tcp_b->packet_of(2002);
  kv::tag_p2p_address_fields told_fields;
  ASSERT_TRUE(kv::read_p2p_address(told.data(), told.size(), told_fields));
  EXPECT_EQ(told_fields.sender_seen, "127.0.0.3");
  EXPECT_EQ(told_fields.sender_own, "127.0.0.3");
  const uint64_t before = k.kernel().p2p()->forwarded();
  b.send_to(udp, forward(2004, "127.0.0.3", a.port(), "", 0));
  EXPECT_TRUE(elsewhere.receive(kvrelay::kQuietMs).empty());
  EXPECT_TRUE(a.receive(kvrelay::kQuietMs).empty());
  EXPECT_EQ(k.kernel().p2p()->forwarded(), before);

  // After b's session closes, b's endpoint no longer counts.
  tcp_b.reset();
  kvtest::eventually([&] { return k.kernel().userlist()->online_count() <= 1; }, 2000);
  a.send_to(udp, forward(2004, "127.0.0.1", b.port(), "", 0));
  EXPECT_TRUE(b.receive(kvrelay::kQuietMs).empty());
}

// The receiving side of an offer never sends a 2001: its first 2004 makes its source the endpoint
// of the user at +20, when that user is attached from the same address, so the sender's answers
// come back through the relay.
TEST(UdpRelay, AReceiversFirst2004RegistersItsEndpoint) {
  kvtest::TestDatabase db;
  KV_REQUIRE_DB(db);
  SeamKernel k(db);
  ASSERT_TRUE(k.ready());
  const int udp = k.kernel().p2p_port();
  auto tcp_s = k.session(601);
  auto tcp_r = k.session(602);
  UdpPeer s, r, stranger, elsewhere("127.0.0.3");
  s.send_to(udp, request(601, 602, "", 7001));
  ASSERT_FALSE(s.receive().empty()) << "the sender's endpoint is registered by its 2001";
  ASSERT_EQ(tcp_r->packet_of(2002).size(), 944u);

  const struct {
    const char* name;
    UdpPeer* from;
    std::function<std::vector<uint8_t>()> datagram;
    UdpPeer* reaches;
  } rows[] = {
      {"a 2004 naming a user who is not attached", &stranger,
       [&] { return forward_of(2004, 601, 603, "127.0.0.1", s.port(), "", 0); }, nullptr},
      {"nothing goes back to that source", &s,
       [&] { return forward_of(2005, 601, 603, "", 0, "127.0.0.1", stranger.port()); }, nullptr},
      {"a 2004 naming an attached user from another address", &elsewhere,
       [&] { return forward_of(2004, 601, 602, "127.0.0.1", s.port(), "", 0); }, nullptr},
      {"nothing goes back to that one either", &s,
       [&] { return forward_of(2005, 601, 602, "", 0, "127.0.0.3", elsewhere.port()); }, nullptr},
      {"the receiver's first 2004", &r, [&] { return forward_of(2004, 601, 602, "127.0.0.1", s.port(), "", 0); }, &s},
      {"the sender's 2005 back to it", &s,
       [&] { return forward_of(2005, 601, 602, "", 0, "127.0.0.1", r.port()); }, &r},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    const std::vector<uint8_t> sent = row.datagram();
    const uint64_t forwarded = k.kernel().p2p()->forwarded();
    row.from->send_to(udp, sent);
    if (row.reaches) {
      const std::vector<uint8_t> got = row.reaches->receive();
      ASSERT_EQ(got.size(), sent.size());
      if (kv::packet_command(sent.data()) == 2004) {
        EXPECT_EQ(forwarded_fields(got).from_address, "127.0.0.1");
        EXPECT_EQ(forwarded_fields(got).from_port, row.from->port()) << "the receiver's endpoint stamped in";
      }
      // The relay counts after its send: the datagram may arrive first.
      kvtest::eventually([&] { return k.kernel().p2p()->forwarded() != forwarded; }, 5000);
      EXPECT_EQ(k.kernel().p2p()->forwarded(), forwarded + 1);
    } else {
      for (UdpPeer* p : {&s, &r, &stranger, &elsewhere}) EXPECT_TRUE(p->receive(kvrelay::kQuietMs).empty());
      EXPECT_EQ(k.kernel().p2p()->forwarded(), forwarded);
    }
  }
}

// The transfer address filter: a target whose last login is outside the allowed list is refused
// with 2014 and the filter text; the echo is sent in either case.
TEST(UdpRelay, AddressFilterRefusesWithItsText) {
  kvtest::TestDatabase db;
  KV_REQUIRE_DB(db);
  SeamKernel k(db, "", "", [](const kvtest::ProgramFolder& f) {
    EXPECT_TRUE(kv::write_file_atomic(f.path() + "/config/filesetting.ini", "[setting]\nipfilter=1\n"));
    EXPECT_TRUE(kv::write_file_atomic(f.path() + "/config/filefilterip.dat", "192.168.*\r\n"));
    EXPECT_TRUE(kv::write_file_atomic(f.path() + "/config/filefiltermsg.dat", "no transfers"));
  });
  ASSERT_TRUE(k.ready());
  const struct {
    const char* name;
    const char* last_login;  // of the target; null: none recorded
    bool refused;
  } rows[] = {
      {"outside the list", "10.1.2.3", true},
      {"inside the list", "192.168.1.9", false},
      {"no login recorded", nullptr, false},
  };
  uint32_t target = 520;
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    ++target;
    if (r.last_login) {
      db.run("INSERT INTO t_kvgateinfo (uid,ip,port,ertype,dtime) VALUES (" + std::to_string(target) + ",'" +
             r.last_login + "',1,0,NOW())");
    }
    auto tcp_a = k.session(511);
    auto tcp_t = k.session(target);
    UdpPeer a;
    std::vector<uint8_t> sent = request(511, target, "", 1);
    a.send_to(k.kernel().p2p_port(), sent);
    EXPECT_EQ(a.receive(), sent);
    if (r.refused) {
      std::vector<uint8_t> refusal = tcp_a->packet_of(2014);
      ASSERT_EQ(refusal.size(), 28u + 12u);
      EXPECT_EQ(refusal, kv::write_p2p_refusal({511, target, "no transfers"}));
      EXPECT_TRUE(tcp_t->quiet_of(2002));
    } else {
      EXPECT_EQ(tcp_t->packet_of(2002).size(), 944u);
      EXPECT_TRUE(tcp_a->quiet_of(2014));
    }
  }
}

// A stranger who sends datagrams of ever new unknown commands grows nothing: they are all counted
// under one key, the kernel's heap stays where it was and the summary its tick logs stays a line.
TEST(UdpRelay, DistinctUnknownCommandsGrowNothing) {
  kvtest::TestDatabase db;
  KV_REQUIRE_DB(db);
  SeamKernel k(db);
  ASSERT_TRUE(k.ready());
  const int udp = k.kernel().p2p_port();
  kv::Tdrop_counter& drops = k.kernel().worker()->drops();
  UdpPeer stranger;
  // Numbers below and above the largest command, none of them a relay datagram.
  uint32_t next = 1;
  auto next_command = [&] {
    uint32_t c = next++;
    if (c == 2001 || c == 2004 || c == 2005) c = next++ + 100000000u;
    return c < 11000 ? c : c + 7000000u;
  };
  // Sends `count` datagrams, never more than a few ahead of what the kernel has counted (its
  // receive buffer is small); returns how many it counted.
  auto send_unknown = [&](uint32_t count) {
    const uint64_t start = drops.total();
    uint64_t sent = 0, written_off = 0;
    while (sent < count) {
      const uint64_t done = drops.total() - start + written_off;
      if (sent < done + 16) {
        stranger.send_to(udp, kvrelay::packet_of(next_command(), Bytes()));
        ++sent;
        continue;
      }
      // A datagram the full buffer lost is never counted: those still out are written off.
      const uint64_t seen = drops.total();
      if (!kvtest::eventually([&] { return drops.total() != seen; }, 200, 0)) written_off += sent - done;
    }
    kvtest::eventually([&] { return drops.total() - start >= sent; }, 2000, 1);
    return drops.total() - start;
  };
  // The first datagrams make the key and whatever the first drop allocates once.
  ASSERT_GE(send_unknown(1000), 990u);
  const size_t keys = drops.keys();
  const size_t before = kvtest::heap_in_use();
  constexpr uint32_t kDatagrams = 200000;
  const uint64_t counted = send_unknown(kDatagrams);
  const size_t after = kvtest::heap_in_use();
  const std::string summary = drops.summary();
  std::printf("%llu of %u datagrams counted; the heap grew by %zd bytes; the summary is %zu bytes\n",
              static_cast<unsigned long long>(counted), kDatagrams,
              static_cast<ssize_t>(after) - static_cast<ssize_t>(before), summary.size());
  EXPECT_GE(counted, kDatagrams - kDatagrams / 100) << "the test must reach the kernel with nearly all of them";
  EXPECT_LT(after, before + (size_t{64} << 10)) << "the heap grew by " << (after - before) << " bytes";
  EXPECT_EQ(drops.keys(), keys) << "no new key";
  EXPECT_LT(summary.size(), 1024u) << summary.substr(0, 200);
  EXPECT_GE(drops.count(123456789, kv::kDropUnknownCommand), counted) << "counted under the one key";
}

}  // namespace
