// The rendezvous: its messages as they travel, the same-network rule, and the sequence between a
// sending and a receiving node with the datagrams carried by hand.
#include <gtest/gtest.h>

#include <deque>

#include "client/transfer/core/rendezvous.h"
#include "framework/packet.h"

namespace {

using kv::Trendezvous_outcome;

TEST(RendezvousMessages, LayoutsAsTheyTravel) {
  kv::tag_lane_offer offer;
  offer.own_uid = 7;
  offer.peer_uid = 8;
  offer.key = 0xA1B2C3D4;
  offer.folder = true;
  offer.name = "docs";
  offer.size = 0x1122334455ull;
  offer.own_address = "192.168.1.5";
  offer.lane_port = 4321;
  const std::vector<uint8_t> p2001 = kv::build_lane_offer(offer);
  ASSERT_EQ(p2001.size(), 688u);
  EXPECT_EQ(kv::packet_length(p2001.data()), 688u);
  EXPECT_EQ(kv::packet_command(p2001.data()), 2001u);
  EXPECT_EQ(kv::load_u32(&p2001[12]), 688u);
  EXPECT_EQ(kv::load_u32(&p2001[24]), 0xA1B2C3D4u);
  EXPECT_EQ(kv::load_u32(&p2001[28]), 1u);
  EXPECT_EQ(kv::fixed_text(&p2001[32], 512), "docs");
  EXPECT_EQ(kv::load_u32(&p2001[544]), 0x22334455u);
  EXPECT_EQ(kv::load_u32(&p2001[548]), 0x11u);
  EXPECT_EQ(kv::fixed_text(&p2001[552], 128), "192.168.1.5");
  EXPECT_EQ(kv::load_u16(&p2001[680]), 4321u);

  // The 2002 the kernel makes of it becomes the 928-byte offer record.
  std::vector<uint8_t> p2002(944, 0);
  kv::write_packet_head(p2002.data(), 2002, 944);
  kv::store_u32(&p2002[12], 944);
  kv::store_u32(&p2002[16], 7);
  kv::store_u32(&p2002[20], 8);
  kv::store_u32(&p2002[24], 0xA1B2C3D4);
  kv::store_u32(&p2002[28], 1);
  kv::set_fixed_text(&p2002[32], 128, "203.0.113.7");
  kv::store_u16(&p2002[160], 5555);
  kv::set_fixed_text(&p2002[162], 128, "192.168.1.5");
  kv::store_u16(&p2002[290], 4321);
  kv::set_fixed_text(&p2002[292], 128, "203.0.113.7");
  kv::set_fixed_text(&p2002[420], 504, "docs");
  kv::store_u32(&p2002[936], 0x22334455);
  kv::store_u32(&p2002[940], 0x11);
  kv::tag_file_offer record;
  ASSERT_TRUE(kv::parse_offer_delivered(p2002.data(), 944, record));
  const uint8_t* r = reinterpret_cast<const uint8_t*>(&record);
  EXPECT_EQ(kv::load_u32(r + 8), 0xA1B2C3D4u);
  EXPECT_EQ(kv::fixed_text(r + 16, 128), "192.168.1.5");
  EXPECT_EQ(kv::load_u16(r + 144), 4321u);
  EXPECT_EQ(kv::fixed_text(r + 146, 128), "203.0.113.7");
  EXPECT_EQ(kv::load_u16(r + 274), 5555u);
  EXPECT_EQ(kv::fixed_text(r + 276, 128), "203.0.113.7");
  EXPECT_EQ(kv::fixed_text(r + 404, 516), "docs");
  EXPECT_EQ(record.size, 0x1122334455ull);
  EXPECT_FALSE(kv::parse_offer_delivered(p2002.data(), 943, record)) << "a short 2002 makes no offer";

  const struct {
    const char* name;
    std::vector<uint8_t> packet;
    uint32_t command, size;
  } fixed[] = {
      {"probe", kv::build_lane_probe({}), 2003, 412},
      {"forward", kv::build_lane_forward(2004, {}), 2004, 284},
      {"forward back", kv::build_lane_forward(2005, {}), 2005, 284},
      {"reach", kv::build_lane_answer(2006, 1, 2), 2006, 24},
      {"probe answer", kv::build_lane_answer(2007, 1, 2), 2007, 24},
      {"ready", kv::build_lane_answer(2008, 1, 2), 2008, 24},
      {"keep-alive", kv::build_lane_keep_alive(1), 10000, 20},
      {"refused", kv::build_offer_refused(2, 1, 9, true), 2011, 32},
      {"cancelled", kv::build_offer_cancelled(2, 1, 9, false), 2012, 32},
      {"offline", kv::build_offer_offline(2, 1, 9), 2013, 28},
  };
  for (const auto& f : fixed) {
    SCOPED_TRACE(f.name);
    ASSERT_EQ(f.packet.size(), f.size);
    EXPECT_EQ(kv::packet_command(f.packet.data()), f.command);
    EXPECT_EQ(kv::load_u32(&f.packet[12]), f.size);
  }
  kv::tag_offer_signal signal;
  ASSERT_TRUE(kv::parse_offer_signal(fixed[7].packet.data(), 32, signal));
  EXPECT_EQ(signal.first_uid, 2u);
  EXPECT_EQ(signal.second_uid, 1u);
  EXPECT_EQ(signal.key, 9u);
  EXPECT_EQ(signal.flag, 1u);

  // The relay's refusal: its text is read no further than the bytes that came.
  std::vector<uint8_t> p2014(28 + 5, 0);
  kv::write_packet_head(p2014.data(), 2014, 33);
  kv::store_u32(&p2014[12], 28);
  kv::store_u16(&p2014[24], 200);
  std::memcpy(&p2014[28], "no go", 5);
  kv::tag_lane_refusal refusal;
  ASSERT_TRUE(kv::parse_lane_refusal(p2014.data(), 33, refusal));
  EXPECT_EQ(refusal.text, "no go");
}

TEST(RendezvousMessages, SameNetworkRule) {
  const struct {
    const char *a, *b, *c, *own;
    bool same;
  } rows[] = {
      // Behind one address translator: the relay saw both at one public address.
      {"203.0.113.7", "203.0.113.7", "192.168.1.9", "192.168.1.5", true},
      {"203.0.113.7", "203.0.113.7", "192.168.2.9", "192.168.1.5", false},
      {"203.0.113.7", "198.51.100.4", "192.168.1.9", "192.168.1.5", false},
      // One network without translation: all four share a prefix.
      {"10.0.0.5", "10.0.0.9", "10.0.0.9", "10.0.0.5", true},
      {"10.0.0.5", "10.0.1.9", "10.0.1.9", "10.0.0.5", false},
      {"127.0.0.2", "127.0.0.3", "127.0.0.3", "127.0.0.2", true},
      // Texts without a dot are compared whole.
      {"gw", "gw", "host", "host", true},
      {"gw", "gw", "host", "hosts", false},
      {"gw", "other", "host", "host", false},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(std::string(r.a) + " " + r.b + " " + r.c + " " + r.own);
    EXPECT_EQ(kv::is_same_lan(r.a, r.b, r.c, r.own), r.same);
  }
  EXPECT_NE(kv::new_offer_key(), 0u);
  EXPECT_NE(kv::new_offer_key(), kv::new_offer_key());
}

// A node of the sequence: it keeps what it sends, to whom, and its timer.
struct Node : kv::Irendezvous_node {
  struct Sent {
    std::string host;
    uint16_t port;
    std::vector<uint8_t> datagram;
  };
  std::string peer_host;
  uint16_t peer_port = 0;
  std::deque<Sent> sent;
  uint32_t timer = 0;  // 0: stopped
  bool detached = false;
  bool same_lan = false;
  uint64_t file_size = 0;
  void lane_set_peer(const std::string& host, uint16_t port) override {
    peer_host = host;
    peer_port = port;
  }
  void lane_send(const std::vector<uint8_t>& d) override { sent.push_back({peer_host, peer_port, d}); }
  void lane_set_same_lan(bool same) override { same_lan = same; }
  void lane_set_file_size(uint64_t size) override { file_size = size; }
  void lane_detach() override { detached = true; }
  void timer_start(uint32_t ms) override { timer = ms; }
  void timer_stop() override { timer = 0; }
  uint32_t command(size_t i) const { return kv::packet_command(sent[i].datagram.data()); }
};

// S at 192.168.1.5 (lane port 4000, seen by the relay as 203.0.113.7:5000), R at 10.1.1.9 (lane
// port 6000, seen as 198.51.100.4:7000); the relay at 198.18.0.1:9000.
struct Sequence {
  Node s, r;
  kv::tag_lane_offer lane;
  kv::tag_file_offer record;
  std::unique_ptr<kv::Tlgc_offer_rendezvous> sender;
  std::unique_ptr<kv::Tlgc_accept_rendezvous> receiver;
  Sequence() {
    lane.own_uid = 7;
    lane.peer_uid = 8;
    lane.key = 99;
    lane.name = "a.bin";
    lane.size = 1234;
    lane.own_address = "192.168.1.5";
    lane.lane_port = 4000;
    sender = std::make_unique<kv::Tlgc_offer_rendezvous>(s, lane, "198.18.0.1", 9000);
    record.sender_uid = 7;
    record.receiver_uid = 8;
    record.key = 99;
    record.size = 1234;
    kv::set_fixed_text(record.sender_own, sizeof record.sender_own, "192.168.1.5");
    record.lane_port = 4000;
    kv::set_fixed_text(record.sender_seen, sizeof record.sender_seen, "203.0.113.7");
    record.seen_port = 5000;
    kv::set_fixed_text(record.receiver_seen, sizeof record.receiver_seen, "198.51.100.4");
    receiver = std::make_unique<kv::Tlgc_accept_rendezvous>(r, record, "10.1.1.9", 6000, "198.18.0.1", 9000);
  }
};

TEST(RendezvousSequence, ThroughTheRelayWhenDirectProbesAreLost) {
  Sequence q;
  q.sender->offer();
  ASSERT_EQ(q.s.sent.size(), 1u);
  EXPECT_EQ(q.s.command(0), 2001u);
  EXPECT_EQ(q.s.sent[0].host, "198.18.0.1");
  EXPECT_EQ(q.s.timer, kv::kKeepAlivePeriodMs);
  q.sender->on_tick();
  EXPECT_EQ(q.s.command(1), 10000u);

  q.receiver->start();
  // Kind 0 to the sender's own address, kind 1 to its relay-seen one, 2004 to the relay.
  ASSERT_EQ(q.r.sent.size(), 3u);
  EXPECT_EQ(q.r.command(0), 2003u);
  EXPECT_EQ(q.r.sent[0].host, "192.168.1.5");
  EXPECT_EQ(q.r.sent[0].port, 4000);
  EXPECT_EQ(kv::load_u16(&q.r.sent[0].datagram[24]), kv::kProbeOwnAddress);
  EXPECT_EQ(q.r.sent[1].host, "203.0.113.7");
  EXPECT_EQ(kv::load_u16(&q.r.sent[1].datagram[24]), kv::kProbeSeenAddress);
  EXPECT_EQ(q.r.command(2), 2004u);
  EXPECT_EQ(q.r.sent[2].host, "198.18.0.1");
  EXPECT_EQ(q.r.timer, kv::kProbePeriodMs);
  // The probes are lost; the relay stamps R's address into the 2004 and hands it to S.
  std::vector<uint8_t> forward = q.r.sent[2].datagram;
  kv::set_fixed_text(&forward[154], 128, "198.51.100.4");
  kv::store_u16(&forward[282], 7000);
  q.s.sent.clear();
  EXPECT_EQ(q.sender->on_datagram("198.18.0.1", 9000, forward.data(), 284), Trendezvous_outcome::kHandled);
  ASSERT_EQ(q.s.sent.size(), 2u);
  EXPECT_EQ(q.s.command(0), 2005u);
  EXPECT_EQ(q.s.sent[0].host, "198.18.0.1");
  EXPECT_EQ(q.s.command(1), 2006u);
  EXPECT_EQ(q.s.sent[1].host, "198.51.100.4");
  EXPECT_EQ(q.s.sent[1].port, 7000);
  // R answers 2006 with a probe of kind 3 to where it came from.
  q.r.sent.clear();
  EXPECT_EQ(q.receiver->on_datagram("203.0.113.7", 5000, q.s.sent[1].datagram.data(), 24), Trendezvous_outcome::kHandled);
  EXPECT_EQ(q.r.timer, 0u);
  ASSERT_EQ(q.r.sent.size(), 1u);
  EXPECT_EQ(kv::load_u16(&q.r.sent[0].datagram[24]), kv::kProbeAnswer);
  EXPECT_EQ(q.r.sent[0].host, "203.0.113.7");
  // S: the first probe; another network, so its peer is the datagram's source; 2007.
  q.s.sent.clear();
  EXPECT_EQ(q.sender->on_datagram("198.51.100.4", 7000, q.r.sent[0].datagram.data(), 412), Trendezvous_outcome::kHandled);
  EXPECT_FALSE(q.s.same_lan);
  EXPECT_EQ(q.s.peer_host, "198.51.100.4");
  EXPECT_EQ(q.s.peer_port, 7000);
  ASSERT_EQ(q.s.sent.size(), 1u);
  EXPECT_EQ(q.s.command(0), 2007u);
  EXPECT_EQ(q.sender->on_datagram("198.51.100.4", 7000, q.r.sent[0].datagram.data(), 412), Trendezvous_outcome::kIgnored)
      << "later probes are ignored";
  // R on 2007: its peer, the size, 2008; S on 2008 starts.
  q.r.sent.clear();
  EXPECT_EQ(q.receiver->on_datagram("203.0.113.7", 5000, q.s.sent[0].datagram.data(), 24), Trendezvous_outcome::kConnected);
  EXPECT_TRUE(q.r.detached);
  EXPECT_EQ(q.r.file_size, 1234u);
  EXPECT_EQ(q.r.peer_host, "203.0.113.7");
  ASSERT_EQ(q.r.sent.size(), 1u);
  EXPECT_EQ(q.r.command(0), 2008u);
  EXPECT_EQ(q.sender->on_datagram("198.51.100.4", 7000, q.r.sent[0].datagram.data(), 24), Trendezvous_outcome::kStart);
  EXPECT_TRUE(q.s.detached);
  EXPECT_EQ(q.s.timer, 0u);
  EXPECT_EQ(q.sender->state(), kv::Tlgc_offer_rendezvous::kStarted);
}

TEST(RendezvousSequence, OneNetworkGoesToTheOwnAddressAndForeignUsersAreIgnored) {
  Sequence q;
  q.sender->offer();
  q.receiver->start();
  // Foreign users: a probe of another sender, of another receiver, and cut short.
  std::vector<uint8_t> probe = q.r.sent[0].datagram;
  std::vector<uint8_t> other_sender = probe, other_receiver = probe;
  kv::store_u32(&other_sender[16], 70);
  kv::store_u32(&other_receiver[20], 80);
  for (const auto* d : {&other_sender, &other_receiver}) {
    EXPECT_EQ(q.sender->on_datagram("10.1.1.9", 6000, d->data(), 412), Trendezvous_outcome::kIgnored);
  }
  EXPECT_EQ(q.sender->on_datagram("10.1.1.9", 6000, probe.data(), 20), Trendezvous_outcome::kIgnored);
  std::vector<uint8_t> foreign_answer = kv::build_lane_answer(2007, 7, 81);
  EXPECT_EQ(q.receiver->on_datagram("192.168.1.5", 4000, foreign_answer.data(), 24), Trendezvous_outcome::kIgnored);
  EXPECT_EQ(q.s.timer, kv::kKeepAlivePeriodMs);
  // The same network: R's own address and port from the probe.
  kv::set_fixed_text(&probe[154], 128, "203.0.113.7");  // the kernel saw R at S's public address
  kv::set_fixed_text(&probe[282], 128, "192.168.1.9");
  q.s.sent.clear();
  EXPECT_EQ(q.sender->on_datagram("203.0.113.7", 6001, probe.data(), 412), Trendezvous_outcome::kHandled);
  EXPECT_TRUE(q.s.same_lan);
  EXPECT_EQ(q.s.peer_host, "192.168.1.9");
  EXPECT_EQ(q.s.peer_port, 6000);
}

TEST(RendezvousSequence, ProbesRepeatFiveTimes) {
  Sequence q;
  kv::set_fixed_text(q.record.sender_seen, sizeof q.record.sender_seen, "192.168.1.5");
  kv::tag_file_offer no_own = q.record;
  std::memset(no_own.sender_own, 0, sizeof no_own.sender_own);
  const struct {
    const char* name;
    kv::tag_file_offer record;
    size_t first_probes;
  } rows[] = {
      {"the relay saw the sender's own address: no kind 1", q.record, 1},
      {"no own address: no kind 0", no_own, 1},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    Node r;
    kv::Tlgc_accept_rendezvous receiver(r, row.record, "10.1.1.9", 6000, "198.18.0.1", 9000);
    receiver.start();
    ASSERT_EQ(r.sent.size(), row.first_probes + 1);
    r.sent.clear();
    for (int i = 0; i < 6; ++i) receiver.on_tick();
    ASSERT_EQ(r.sent.size(), 5u);
    for (const auto& s : r.sent) EXPECT_EQ(kv::load_u16(&s.datagram[24]), kv::kProbeRepeat);
    EXPECT_EQ(r.timer, 0u) << "the sixth tick stops the timer";
    EXPECT_EQ(receiver.ticks(), 0);
  }
}

}  // namespace
