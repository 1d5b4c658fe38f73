// The rendezvous through the real kernel: a sending client attached from 127.0.0.2 and a receiving
// client attached from 127.0.0.3, each with its relayed-transfer object of bin/libkvlane.so bound
// to its own address, meet through the kernel's UDP relay with the direct probes lost; the file
// then crosses between the two objects.
#include <gtest/gtest.h>

#include <algorithm>
#include <deque>
#include <mutex>

#include "client/platform/tests/test_app.h"
#include "client/transfer/core/rendezvous.h"
#include "client/transfer/kvlane_loader.h"
#include "direct_test_support.h"
#include "framework/packet.h"
#include "server/kernel/tests/relay_harness.h"
#include "server/kernel/udp_relay.h"

namespace {

using directtest::Recorder;
using directtest::TempFolder;
using kv::Trendezvous_outcome;
using kv_test::pump_until;

constexpr uint32_t kSenderUid = 701;
constexpr uint32_t kReceiverUid = 702;
constexpr const char* kSenderAddress = "127.0.0.2";
constexpr const char* kReceiverAddress = "127.0.0.3";
constexpr int kRounds = 12000;

std::string library_file() {
  const char* build = std::getenv("KORVU_BUILD_DIR");
  return std::string(build != nullptr ? build : ".") + "/bin/libkvlane.so";
}

struct Datagram {
  std::string from;
  uint16_t port = 0;
  std::vector<uint8_t> bytes;
  uint32_t command() const { return kv::packet_command(bytes.data()); }
};

// The datagrams an object's callback handed on, taken by the test's thread (the node's part).
struct Inbox {
  std::mutex lock;
  std::deque<Datagram> queue;
  static void take(const char* address, uint16_t port, const uint8_t* packet, uint32_t length, void* context) {
    auto* self = static_cast<Inbox*>(context);
    std::lock_guard<std::mutex> g(self->lock);
    self->queue.push_back(Datagram{address, port, std::vector<uint8_t>(packet, packet + length)});
  }
  std::deque<Datagram> drain() {
    std::lock_guard<std::mutex> g(lock);
    return std::exchange(queue, {});
  }
};

// A node over one relayed-transfer object.
template <class Object>
struct LaneNode : kv::Irendezvous_node {
  Object* object = nullptr;
  Inbox inbox;
  uint64_t size = 0;
  void lane_set_peer(const std::string& host, uint16_t port) override { object->set_peer(host.c_str(), port); }
  void lane_send(const std::vector<uint8_t>& d) override { object->send(d.data(), static_cast<uint32_t>(d.size())); }
  void lane_set_file_size(uint64_t s) override {
    size = s;
    if constexpr (requires { object->set_file_size(s); }) object->set_file_size(s);
  }
  void lane_detach() override { object->set_packet_callback(nullptr, nullptr); }
  void timer_start(uint32_t) override {}
  void timer_stop() override {}
};

// The loader and the two objects; the objects (and their threads) end before the library is freed.
struct Lanes {
  kv::CkvlaneLoader loader;
  Recorder sender_window, receiver_window;
  LaneNode<IkvlaneSender> s;
  LaneNode<IkvlaneRecver> r;
  Lanes() {
    kv_test::core_app();
    EXPECT_TRUE(loader.load(library_file())) << library_file();
    loader.create_sender(&s.object);
    loader.create_recver(&r.object);
    s.object->init(sender_window.Handle(), kSenderAddress);
    r.object->init(receiver_window.Handle(), kReceiverAddress, 1400);
    s.object->set_packet_callback(&Inbox::take, &s.inbox);
    r.object->set_packet_callback(&Inbox::take, &r.inbox);
  }
  ~Lanes() {
    loader.delete_sender(&s.object);
    loader.delete_recver(&r.object);
    loader.unload();
  }
};

std::vector<uint8_t> with_uids(std::vector<uint8_t> d, uint32_t first, uint32_t second) {
  EXPECT_TRUE(kv::set_p2p_uids(d.data(), d.size(), first, second));
  return d;
}

// A datagram to an object from an address no user of the offer uses.
void send_from_elsewhere(const std::string& to, uint16_t port, const std::vector<uint8_t>& d) {
  const int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in local{}, remote{};
  local.sin_family = remote.sin_family = AF_INET;
  ::inet_pton(AF_INET, "127.0.0.4", &local.sin_addr);
  ::inet_pton(AF_INET, to.c_str(), &remote.sin_addr);
  remote.sin_port = htons(port);
  ::bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local);
  ::sendto(fd, d.data(), d.size(), 0, reinterpret_cast<sockaddr*>(&remote), sizeof remote);
  ::close(fd);
}

TEST(RendezvousThroughTheKernel, TheRelayBringsTheTwoSidesTogetherWhenDirectProbesAreLost) {
  kvtest::TestDatabase db;
  KV_REQUIRE_DB(db);
  kvtest::SeamKernel k(db);
  ASSERT_TRUE(k.ready());
  const uint16_t relay_port = static_cast<uint16_t>(k.kernel().p2p_port());
  auto tcp_s = k.peer(kSenderAddress);
  auto tcp_r = k.peer(kReceiverAddress);
  ASSERT_TRUE(tcp_s->become(kSenderUid, kvtest::kSeamSession));
  ASSERT_TRUE(tcp_r->become(kReceiverUid, kvtest::kSeamSession));
  TempFolder t;
  ASSERT_TRUE(directtest::write_file(t / "a.bin", 300000, 8));
  Lanes lanes;

  // The sender offers: 2001 to the relay; the receiver's session gets the 2002.
  kv::tag_lane_offer offer;
  offer.own_uid = kSenderUid;
  offer.peer_uid = kReceiverUid;
  offer.key = kv::new_offer_key();
  offer.name = "a.bin";
  offer.size = 300000;
  offer.own_address = kv::own_address_text(kSenderAddress);
  offer.lane_port = lanes.s.object->local_port();
  kv::Tlgc_offer_rendezvous sender(lanes.s, offer, "127.0.0.1", relay_port);
  sender.offer();
  const std::vector<uint8_t> delivered = tcp_r->packet_of(kv::kCmdLaneOfferDelivered);
  kv::tag_file_offer record;
  ASSERT_TRUE(kv::parse_offer_delivered(delivered.data(), static_cast<uint32_t>(delivered.size()), record));
  EXPECT_EQ(record.key, offer.key);
  EXPECT_EQ(record.size, offer.size);
  EXPECT_EQ(kv::fixed_text(record.sender_seen, sizeof record.sender_seen), kSenderAddress);
  EXPECT_EQ(record.seen_port, offer.lane_port);
  EXPECT_EQ(kv::fixed_text(record.receiver_seen, sizeof record.receiver_seen), kReceiverAddress);

  // The receiver makes and starts its object and probes.
  lanes.r.object->set_save_file((t / "got.bin").c_str());
  lanes.r.object->start();
  kv::Tlgc_accept_rendezvous receiver(lanes.r, record, kReceiverAddress, lanes.r.object->local_port(), "127.0.0.1",
                                      relay_port);
  receiver.start();
  // Datagrams of other users reach both objects too.
  send_from_elsewhere(kSenderAddress, offer.lane_port,
                      with_uids(kv::build_lane_probe({}), kSenderUid, kReceiverUid + 1));
  send_from_elsewhere(kReceiverAddress, lanes.r.object->local_port(),
                      kv::build_lane_answer(kv::kCmdLaneProbeAnswer, kSenderUid + 1, kReceiverUid));

  // What each side's node saw, in order: "2004 handled", "2003/0 lost", ...
  std::vector<std::string> s_saw, r_saw;
  int foreign_taken = 0;
  bool started = false, connected = false, relayed_answer = false, answer_taken = false;
  const auto outcome_text = [](Trendezvous_outcome o) {
    switch (o) {
      case Trendezvous_outcome::kIgnored: return "ignored";
      case Trendezvous_outcome::kHandled: return "handled";
      case Trendezvous_outcome::kStart: return "start";
      case Trendezvous_outcome::kConnected: return "connected";
    }
    return "";
  };
  const bool met = pump_until([&] {
    for (const Datagram& d : lanes.s.inbox.drain()) {
      const uint32_t length = static_cast<uint32_t>(d.bytes.size());
      kv::tag_lane_probe probe;
      if (kv::parse_lane_probe(d.bytes.data(), length, probe) && probe.kind != kv::kProbeAnswer) {
        s_saw.push_back("2003/" + std::to_string(probe.kind) + " lost");  // the direct probes
        if (d.from != "127.0.0.4") continue;
      }
      const Trendezvous_outcome o = sender.on_datagram(d.from.c_str(), d.port, d.bytes.data(), length);
      if (d.from == "127.0.0.4") {
        foreign_taken += o == Trendezvous_outcome::kIgnored ? 0 : 1;
        continue;
      }
      s_saw.push_back(std::to_string(d.command()) + " " + outcome_text(o));
      if (o == Trendezvous_outcome::kStart) {
        started = true;
        lanes.s.object->send_file((t / "a.bin").c_str());
      }
    }
    for (const Datagram& d : lanes.r.inbox.drain()) {
      const Trendezvous_outcome o = receiver.on_datagram(d.from.c_str(), d.port, d.bytes.data(),
                                                         static_cast<uint32_t>(d.bytes.size()));
      if (d.from == "127.0.0.4") {
        foreign_taken += o == Trendezvous_outcome::kIgnored ? 0 : 1;
        continue;
      }
      r_saw.push_back(std::to_string(d.command()) + " " + outcome_text(o));
      connected = connected || o == Trendezvous_outcome::kConnected;
      relayed_answer = relayed_answer || d.command() == kv::kCmdLaneForwardBack;
      answer_taken = answer_taken || (d.command() == kv::kCmdLaneForwardBack && o != Trendezvous_outcome::kIgnored);
    }
    // The sender answers each 2004 that came through the relay with a 2005 the same way back. It
    // may come after the two sides have met directly, or not at all: a datagram, it may be lost
    // once the file's datagrams keep the receiver's socket full. The relay's count says it went on.
    const uint64_t relayed_2004 = static_cast<uint64_t>(
        std::count_if(s_saw.begin(), s_saw.end(), [](const std::string& x) { return x.rfind("2004 ", 0) == 0; }));
    relayed_answer = relayed_answer || (relayed_2004 > 0 && k.kernel().p2p()->forwarded() > relayed_2004);
    return started && connected && relayed_answer;
  }, kRounds);
  auto joined = [](const std::vector<std::string>& v) {
    std::string s;
    for (const auto& x : v) s += x + "; ";
    return s;
  };
  ASSERT_TRUE(met) << "sender saw: " << joined(s_saw) << "\nreceiver saw: " << joined(r_saw) << "\nrelay forwarded "
                   << k.kernel().p2p()->forwarded() << ", dropped " << k.kernel().p2p()->dropped();
  const auto saw = [](const std::vector<std::string>& v, const std::string& what) {
    return std::find(v.begin(), v.end(), what) != v.end();
  };
  EXPECT_TRUE(saw(s_saw, "2003/0 lost")) << joined(s_saw);
  EXPECT_TRUE(saw(s_saw, "2004 handled")) << "the receiver's 2004 came through the relay: " << joined(s_saw);
  EXPECT_FALSE(answer_taken) << "the sender's 2005 is only for the relay's way back: " << joined(r_saw);
  EXPECT_TRUE(saw(r_saw, "2006 handled")) << joined(r_saw);
  EXPECT_TRUE(saw(s_saw, "2003 handled")) << "the probe of kind 3: " << joined(s_saw);
  EXPECT_TRUE(saw(r_saw, "2007 connected")) << joined(r_saw);
  EXPECT_TRUE(saw(s_saw, "2008 start")) << joined(s_saw);
  EXPECT_EQ(foreign_taken, 0) << "datagrams of other users are ignored";
  EXPECT_EQ(lanes.r.size, offer.size);

  // The file crosses between the two objects.
  ASSERT_TRUE(pump_until([&] {
    return lanes.receiver_window.whole_reports() > 0 && lanes.sender_window.whole_reports() > 0;
  }, kRounds));
  EXPECT_TRUE(directtest::same_file(t / "got.bin", t / "a.bin"));
}

}  // namespace
