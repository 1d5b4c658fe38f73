// Every kernel handler that reads a body counts a packet too short for it under kDropShort for its
// command, whoever sent it, and the connection goes on being served. (A cloud-disk notice is
// relayed as it came once it holds the fields the kernel routes it by.)
#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "framework/commands.h"
#include "framework/drop_counter.h"
#include "seam_kernel.h"
#include "testkit/eventually.h"

namespace {

using kvtest::Bytes;
using kvtest::Peer;
using kvtest::SeamKernel;

constexpr uint32_t kMe = 71;

enum class From { session, monitor, stranger };

TEST(ShortPackets, EveryHandlerCountsAPacketTooShortForIt) {
  kvtest::TestDatabase db;
  KV_REQUIRE_DB(db);
  SeamKernel k(db);
  ASSERT_TRUE(k.ready());
  // Each body is cut after the field dispatch checks (the own user where the row names one).
  const struct {
    const char* what;
    From from;
    uint32_t command;
    Bytes body;
  } rows[] = {
      {"601 without its contact and group", From::session, kv::kCmdGroupMemberAdd, Bytes().u32(28).u32(kMe)},
      {"602 without its contact and group", From::session, kv::kCmdGroupMemberRemove, Bytes().u32(28).u32(kMe)},
      {"603 without its contact and group", From::session, kv::kCmdGroupMemberMove, Bytes().u32(28).u32(kMe)},
      {"604 without its name", From::session, kv::kCmdGroupCreate, Bytes().u32(156).u32(kMe).u32(0).u32(3)},
      {"605 without its group", From::session, kv::kCmdGroupDelete, Bytes().u32(24).u32(kMe)},
      {"606 without its name", From::session, kv::kCmdGroupRename, Bytes().u32(156).u32(kMe).u32(9).u32(0)},
      {"1003 without its message", From::session, kv::kCmdMessageAck, Bytes().u16(1)},
      {"36 without its count", From::session, kv::kCmdPhotoFiles, Bytes().u8(1)},
      {"2505 without its sender", From::session, kv::kCmdDiskFileNotice, Bytes().u32(540)},
      {"2506 without its sender", From::session, kv::kCmdDiskShareNotice, Bytes().u32(544).u32(1)},
      {"4002 without its list", From::monitor, kv::kCmdRelayToList, Bytes().u32(16)},
      {"4002 whose part runs past the packet", From::monitor, kv::kCmdRelayToList, Bytes().u32(400).u32(0)},
      {"4008 without its flags", From::monitor, kv::kCmdNoticeToList, Bytes().u32(18).u16(1)},
      {"4003 without its kind", From::monitor, kv::kCmdReload, Bytes().u16(1)},
      {"955 whose address never ends", From::monitor, kv::kCmdMultiRelay,
       Bytes().u16(0).u16(1).u16(0).u16(0).u16(0).u8('h').u8('t')},
      {"13 without its user", From::stranger, kv::kCmdAttach, Bytes().u16(1)},
  };
  auto me = k.session(kMe);
  auto monitor = k.monitor();
  kv::Tdrop_counter& drops = k.kernel().worker()->drops();
  for (const auto& r : rows) {
    SCOPED_TRACE(r.what);
    std::unique_ptr<Peer> stranger;
    Peer* peer = me.get();
    if (r.from == From::monitor) peer = monitor.get();
    if (r.from == From::stranger) {
      stranger = k.peer();
      peer = stranger.get();
    }
    const uint64_t before = drops.count(r.command, kv::kDropShort);
    ASSERT_TRUE(peer->send(r.command, r.body));
    EXPECT_TRUE(kvtest::eventually([&] { return drops.count(r.command, kv::kDropShort) == before + 1; }))
        << "counted " << drops.count(r.command, kv::kDropShort) - before;
  }
  // The senders are still served.
  for (Peer* p : {me.get(), monitor.get()}) {
    ASSERT_TRUE(p->send(kv::kCmdEcho, Bytes().u32(5)));
    EXPECT_FALSE(p->packet_of(kv::kCmdEcho).empty());
  }
}

}  // namespace
