// The rendezvous: its messages as they travel, the same-network rule, and the sequence between a
// sending and a receiving node with the datagrams carried by hand.
#include <gtest/gtest.h>

#include <deque>

#include "client/transfer/core/rendezvous.h"
#include "framework/packet.h"
#include "framework/relay_packets.h"

namespace {

using kv::Trendezvous_outcome;

TEST(RendezvousMessages, LayoutsAsTheyTravel) {
  kv::tag_lane_offer offer;
  offer.own_uid = 7;
  offer.peer_uid = 8;
  // The key has its top bit set, so a build or parse that handled it as a signed number on the way
  // could show here.
  offer.key = 0xA1B2C3D4;
  offer.folder = true;
  offer.name = "docs";
  // This size needs more than 32 bits, so a field cut to four bytes would come back as 0x22334455
  // and fail the checks below.
  offer.size = 0x1122334455ull;
  offer.own_address = "192.168.1.5";
  offer.lane_port = 4321;
  // The offer goes out in the one layout the relay reads (its bytes are pinned with the pair).
  const std::vector<uint8_t> p2001 = kv::build_lane_offer(offer);
  EXPECT_EQ(p2001, kv::write_p2p_hello({7, 8, 0xA1B2C3D4, 1, "docs", 0x1122334455ull, "192.168.1.5", 4321}));
  kv::tag_p2p_hello_fields hello;
  ASSERT_TRUE(kv::read_p2p_hello(p2001.data(), p2001.size(), hello));
  EXPECT_EQ(hello.key, 0xA1B2C3D4u);
  EXPECT_EQ(hello.folder, 1u);
  EXPECT_EQ(hello.name, "docs");
  EXPECT_EQ(hello.size, 0x1122334455ull);
  EXPECT_EQ(hello.own_address, "192.168.1.5");
  EXPECT_EQ(hello.own_port, 4321u);

  // The 2002 the kernel makes of it becomes the 928-byte offer record.
  std::vector<uint8_t> p2002(kv::kP2pAddressSize);
  // The seen address with port 5555 comes before the sender's own with port 4321. The ports
  // differ, so a parser that swapped the two pairs would fail on lane_port and seen_port.
  kv::write_p2p_address(p2002.data(), {7, 8, 0xA1B2C3D4, 1, "203.0.113.7", 5555, "192.168.1.5", 4321, "203.0.113.7",
                                       "docs", 0x1122334455ull});
  kv::tag_file_offer record;
  ASSERT_TRUE(kv::parse_offer_delivered(p2002.data(), 944, record));
  EXPECT_EQ(record.sender_uid, 7u);
  EXPECT_EQ(record.receiver_uid, 8u);
  EXPECT_EQ(record.key, 0xA1B2C3D4u);
  EXPECT_EQ(record.folder, 1u);
  EXPECT_EQ(kv::fixed_text(record.sender_own, sizeof record.sender_own), "192.168.1.5");
  EXPECT_EQ(record.lane_port, 4321u);
  EXPECT_EQ(kv::fixed_text(record.sender_seen, sizeof record.sender_seen), "203.0.113.7");
  EXPECT_EQ(record.seen_port, 5555u);
  EXPECT_EQ(kv::fixed_text(record.receiver_seen, sizeof record.receiver_seen), "203.0.113.7");
  EXPECT_EQ(kv::fixed_text(record.name, sizeof record.name), "docs");
  EXPECT_EQ(record.size, 0x1122334455ull);
  EXPECT_FALSE(kv::parse_offer_delivered(p2002.data(), 943, record)) << "a short 2002 makes no offer";
  // The copy keeps its full length and differs in the command at byte 4 alone, so the command must
  // be the reason it is turned down.
  std::vector<uint8_t> other = p2002;
  kv::store_u32(&other[4], kv::kCmdP2pHello);
  EXPECT_FALSE(kv::parse_offer_delivered(other.data(), 944, record)) << "another command makes no offer";

  // Commands and sizes are written as plain numbers, so a changed constant in the headers fails
  // here. The checks after the loop pick rows by index; a new row belongs at the end, or those
  // indexes must move with it.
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
    // This one is an ASSERT because the next two lines read the header straight from the bytes,
    // which must be there.
    ASSERT_EQ(f.packet.size(), f.size);
    EXPECT_EQ(kv::packet_command(f.packet.data()), f.command);
    EXPECT_EQ(kv::packet_length(f.packet.data()), f.size);
  }
  // Each builder writes the pair's layout.
  EXPECT_EQ(fixed[0].packet, kv::write_p2p_probe({}));
  EXPECT_EQ(fixed[1].packet, kv::write_p2p_forward(2004, {}));
  EXPECT_EQ(fixed[3].packet, kv::write_p2p_answer(2006, 1, 2));
  EXPECT_EQ(fixed[6].packet, kv::write_p2p_keep_alive(1));
  // The builder's last argument travels as the flag: true gives 1 for the refusal, false gives 0
  // for the cancel in the next line.
  EXPECT_EQ(fixed[7].packet, kv::write_file_offer_signal(2011, {2, 1, 9, 1}));
  EXPECT_EQ(fixed[8].packet, kv::write_file_offer_signal(2012, {2, 1, 9, 0}));
  EXPECT_EQ(fixed[9].packet, kv::write_file_offer_signal(2013, {2, 1, 9, 0}));
  kv::tag_offer_signal signal;
  ASSERT_TRUE(kv::parse_offer_signal(fixed[7].packet.data(), 32, signal));
  EXPECT_EQ(signal.first_uid, 2u);
  EXPECT_EQ(signal.second_uid, 1u);
  EXPECT_EQ(signal.key, 9u);
  EXPECT_EQ(signal.flag, 1u);
  // The buffer still holds all 32 bytes, but the length passed is one short. The parser must go by
  // that length and not by what the header says.
  EXPECT_FALSE(kv::parse_offer_signal(fixed[7].packet.data(), 31, signal));
  // An offline signal is 28 bytes, four fewer than the other two, and brings no flag of its own.
  // The struct is reused after a refusal whose flag was 1, so the 0 expected next must come from
  // this parse.
  ASSERT_TRUE(kv::parse_offer_signal(fixed[9].packet.data(), 28, signal));
  EXPECT_EQ(signal.flag, 0u);
  EXPECT_FALSE(kv::parse_offer_signal(fixed[0].packet.data(), 412, signal)) << "a probe is no offer signal";

  // The relay's refusal: its text is read no further than the bytes that came.
  std::vector<uint8_t> p2014 = kv::write_p2p_refusal({0, 0, "no go" + std::string(195, 'x')});
  kv::tag_lane_refusal refusal;
  // Of the 200 characters written, 33 bytes take in just the first five, as the text starts after
  // 28 bytes. The 195 x's lie in the buffer behind them and must not be read.
  ASSERT_TRUE(kv::parse_lane_refusal(p2014.data(), 33, refusal));
  EXPECT_EQ(refusal.text, "no go");
}

// Two ways lead to true: a equals b while c and own share a prefix, or all four share one. In the
// second row a equals b, but 192.168.2 and 192.168.1 differ, so the answer is false. In the third
// the private prefixes agree, yet the public addresses differ: separate networks often use the
// same private range.
TEST(RendezvousMessages, SameNetworkRule) {
  const struct {
    // The first two are the addresses the relay saw, the last two those the sides hold themselves.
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
  // Offer signals name an offer by two uids and a key, so two offers between the same users need
  // different keys to be told apart.
  EXPECT_NE(kv::new_offer_key(), 0u);
  EXPECT_NE(kv::new_offer_key(), kv::new_offer_key());
}

// A node of the sequence: it keeps what it sends, to whom, and its timer.
struct Node : kv::Irendezvous_node {
  // lane_send is given no address, so each record takes the peer that was set when the datagram
  // left.
  struct Sent {
    std::string host;
    uint16_t port;
    std::vector<uint8_t> datagram;
  };
  // The peer changes with every lane_set_peer, so after a step it holds the last one set. The
  // tests read it to see where the file's datagrams would go.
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
  // No clock runs here: the period is only kept, and the tests call on_tick themselves.
  void timer_start(uint32_t ms) override { timer = ms; }
  void timer_stop() override { timer = 0; }
  uint32_t command(size_t i) const { return kv::packet_command(sent[i].datagram.data()); }
};

// The kind of a probe as the sender reads it.
uint16_t probe_kind(const std::vector<uint8_t>& datagram) {
  kv::tag_lane_probe probe;
  // EXPECT is used because an ASSERT cannot stand in a function that returns a value. After a
  // failed parse the kind returned means nothing, but the test has already failed.
  EXPECT_TRUE(kv::parse_lane_probe(datagram.data(), static_cast<uint32_t>(datagram.size()), probe));
  return probe.kind;
}

// S at 192.168.1.5 (lane port 4000, seen by the relay as 203.0.113.7:5000), R at 10.1.1.9 (lane
// port 6000, seen as 198.51.100.4:7000); the relay at 198.18.0.1:9000.
struct Sequence {
  // The nodes are declared before the two rendezvous objects that use them, so they are destroyed
  // after them.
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
    // The record is filled by hand where a 2002 would be parsed. Its uids, key and size must
    // repeat those of the lane above: a side ignores datagrams that carry other uids.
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
  // A tick before any probe has come sends the keep-alive.
  q.sender->on_tick();
  EXPECT_EQ(q.s.command(1), 10000u);

  q.receiver->start();
  // Kind 0 to the sender's own address, kind 1 to its relay-seen one, 2004 to the relay.
  ASSERT_EQ(q.r.sent.size(), 3u);
  EXPECT_EQ(q.r.command(0), 2003u);
  EXPECT_EQ(q.r.sent[0].host, "192.168.1.5");
  EXPECT_EQ(q.r.sent[0].port, 4000);
  EXPECT_EQ(probe_kind(q.r.sent[0].datagram), kv::kProbeOwnAddress);
  EXPECT_EQ(q.r.sent[1].host, "203.0.113.7");
  EXPECT_EQ(probe_kind(q.r.sent[1].datagram), kv::kProbeSeenAddress);
  EXPECT_EQ(q.r.command(2), 2004u);
  EXPECT_EQ(q.r.sent[2].host, "198.18.0.1");
  EXPECT_EQ(q.r.timer, kv::kProbePeriodMs);
  // The probes are lost; the relay stamps R's address into the 2004 and hands it to S.
  std::vector<uint8_t> forward = q.r.sent[2].datagram;
  ASSERT_TRUE(kv::stamp_p2p_forward_source(forward.data(), forward.size(), "198.51.100.4", 7000));
  q.s.sent.clear();
  // One 2004 brings two answers: a 2005 back through the relay, and a 2006 straight to the stamped
  // address, which tries the direct way from S's side.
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
  // The 2006 shows that S can reach R, so the periodic probes stop here.
  EXPECT_EQ(q.r.timer, 0u);
  ASSERT_EQ(q.r.sent.size(), 1u);
  EXPECT_EQ(probe_kind(q.r.sent[0].datagram), kv::kProbeAnswer);
  EXPECT_EQ(q.r.sent[0].host, "203.0.113.7");
  // S: the first probe; another network, so its peer is the datagram's source; 2007.
  q.s.sent.clear();
  EXPECT_EQ(q.sender->on_datagram("198.51.100.4", 7000, q.r.sent[0].datagram.data(), 412), Trendezvous_outcome::kHandled);
  EXPECT_FALSE(q.s.same_lan);
  EXPECT_EQ(q.s.peer_host, "198.51.100.4");
  EXPECT_EQ(q.s.peer_port, 7000);
  ASSERT_EQ(q.s.sent.size(), 1u);
  EXPECT_EQ(q.s.command(0), 2007u);
  // The same bytes come a second time. The first probe has settled the peer, so a repeat must not
  // settle it again.
  EXPECT_EQ(q.sender->on_datagram("198.51.100.4", 7000, q.r.sent[0].datagram.data(), 412), Trendezvous_outcome::kIgnored)
      << "later probes are ignored";
  // R on 2007: its peer, the size, 2008; S on 2008 starts.
  q.r.sent.clear();
  EXPECT_EQ(q.receiver->on_datagram("203.0.113.7", 5000, q.s.sent[0].datagram.data(), 24), Trendezvous_outcome::kConnected);
  EXPECT_TRUE(q.r.detached);
  // The size comes from the offer record; the 2007 itself is 24 bytes with the two uids.
  EXPECT_EQ(q.r.file_size, 1234u);
  EXPECT_EQ(q.r.peer_host, "203.0.113.7");
  ASSERT_EQ(q.r.sent.size(), 1u);
  EXPECT_EQ(q.r.command(0), 2008u);
  // S has known its peer since the probe but starts only on the 2008, when R has taken its size
  // and peer and is ready for data.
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
  kv::tag_lane_probe fields;
  ASSERT_TRUE(kv::parse_lane_probe(probe.data(), static_cast<uint32_t>(probe.size()), fields));
  // Each altered probe starts again from the good fields, so exactly one uid is wrong in it and
  // that uid alone explains the refusal.
  kv::tag_lane_probe changed = fields;
  changed.sender_uid = 70;
  const std::vector<uint8_t> other_sender = kv::build_lane_probe(changed);
  changed = fields;
  changed.receiver_uid = 80;
  const std::vector<uint8_t> other_receiver = kv::build_lane_probe(changed);
  for (const auto* d : {&other_sender, &other_receiver}) {
    EXPECT_EQ(q.sender->on_datagram("10.1.1.9", 6000, d->data(), 412), Trendezvous_outcome::kIgnored);
  }
  EXPECT_EQ(q.sender->on_datagram("10.1.1.9", 6000, probe.data(), 20), Trendezvous_outcome::kIgnored);
  // An answer names the sender first and the receiver second: 7 is right, 81 is not R's 8.
  std::vector<uint8_t> foreign_answer = kv::build_lane_answer(2007, 7, 81);
  EXPECT_EQ(q.receiver->on_datagram("192.168.1.5", 4000, foreign_answer.data(), 24), Trendezvous_outcome::kIgnored);
  // The ignored datagrams left S as it was: its keep-alive still runs, and the good probe below is
  // still taken as the first.
  EXPECT_EQ(q.s.timer, kv::kKeepAlivePeriodMs);
  // The same network: R's own address and port from the probe.
  fields.receiver_seen = "203.0.113.7";  // the kernel saw R at S's public address
  fields.receiver_own = "192.168.1.9";
  probe = kv::build_lane_probe(fields);
  q.s.sent.clear();
  EXPECT_EQ(q.sender->on_datagram("203.0.113.7", 6001, probe.data(), 412), Trendezvous_outcome::kHandled);
  EXPECT_TRUE(q.s.same_lan);
  EXPECT_EQ(q.s.peer_host, "192.168.1.9");
  EXPECT_EQ(q.s.peer_port, 6000);
}

TEST(RendezvousSequence, ProbesRepeatFiveTimes) {
  Sequence q;
  // The record changes after the fixture made its receiver, so each row below builds a receiver of
  // its own. The seen address now equals the own one, and a kind 1 probe would only repeat kind 0.
  kv::set_fixed_text(q.record.sender_seen, sizeof q.record.sender_seen, "192.168.1.5");
  kv::tag_file_offer no_own = q.record;
  // With the own address emptied, the seen address is the one left to probe, so this row also
  // sends a single first probe.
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
    // The one more is the 2004 to the relay, which goes out whichever probes are left out.
    ASSERT_EQ(r.sent.size(), row.first_probes + 1);
    r.sent.clear();
    // Six ticks give five datagrams: ticks one to five send one repeat each, and the sixth sends
    // nothing.
    for (int i = 0; i < 6; ++i) receiver.on_tick();
    ASSERT_EQ(r.sent.size(), 5u);
    for (const auto& s : r.sent) EXPECT_EQ(probe_kind(s.datagram), kv::kProbeRepeat);
    EXPECT_EQ(r.timer, 0u) << "the sixth tick stops the timer";
    // The count is back at 0 after the stop, not left at five or six.
    EXPECT_EQ(receiver.ticks(), 0);
  }
}

}  // namespace
