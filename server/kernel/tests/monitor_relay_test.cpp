// Monitor, satellite registration, reload forwarding, notices and broadcasts over loopback.
#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <set>

#include "framework/ad_packets.h"
#include "framework/relay_packets.h"
#include "framework/satellite_packets.h"
#include "framework/session_packets.h"
#include "relay_harness.h"

namespace {

using kvrelay::Bytes;
using kvrelay::u32_at;
using kvtest::Peer;
using kvtest::SeamKernel;

// A packet a pair wrote, as the body a peer sends (the peer writes the first 12 bytes).
Bytes body_of(const std::vector<uint8_t>& p) { return Bytes().bytes(std::vector<uint8_t>(p.begin() + 12, p.end())); }

// A server's registration as the servers write it.
Bytes registration(uint32_t command, uint32_t size, uint32_t kind, uint8_t status1 = 0, uint8_t status2 = 0) {
  // The caller picks the size because the commands differ: 24 bytes for 6501 and 6701, 20 for
  // 6601. body_of then drops the 12 head bytes, so a 24-byte registration is sent as a 12-byte
  // body.
  std::vector<uint8_t> p(size);
  kv::write_register(p.data(), command, size, {kind, status1, status2});
  return body_of(p);
}

// Returns the whole packet with its head, unlike registration(), because it is compared byte for
// byte with a received packet and is never sent.
std::vector<uint8_t> registration_reply(uint32_t command, uint32_t size, uint32_t value) {
  std::vector<uint8_t> p(size);
  kv::write_register_reply(p.data(), command, size, value);
  return p;
}

// values must hold at least three entries, since the loop reads three whatever the vector's size.
// The defaults give a reload that names no club and carries zeros.
Bytes reload(uint16_t sub_type, uint32_t club = 0, std::vector<uint32_t> values = {0, 0, 0}) {
  kv::tag_reload r;
  r.sub_type = sub_type;
  r.club = club;
  for (size_t i = 0; i < 3; ++i) r.values[i] = values[i];
  std::vector<uint8_t> p(kv::kReloadPacketSize);
  kv::write_reload(p.data(), r);
  return body_of(p);
}

// A failed read is recorded by EXPECT_TRUE but does not stop the caller. The start value 0xFFFF is
// a sub-type no test row uses, so it cannot pass for an expected one.
uint16_t reload_sub_type(const std::vector<uint8_t>& p) {
  uint16_t sub_type = 0xFFFF;
  EXPECT_TRUE(kv::read_reload_sub_type(p.data(), p.size(), sub_type));
  return sub_type;
}

TEST(SatelliteRoles, RegistrationAndMonitorOnlyFromTrustedAddresses) {
  const std::vector<std::string> none;
  const std::vector<std::string> listed = {"10.1.2.3"};
  const struct {
    uint32_t command;
    int32_t state;
    const char* peer;
    // Points at one of the two lists above, so these must outlive the table.
    const std::vector<std::string>* trusted;
    bool allowed;
  } rows[] = {
      {6501, 0, "127.0.0.1", &none, true},   {6501, 0, "127.0.0.2", &none, true},
      {6501, 0, "10.1.2.3", &none, false},   {6501, 0, "10.1.2.3", &listed, true},
      {6601, 0, "192.168.0.9", &listed, false}, {6701, 0, "127.0.0.1", &none, true},
      {4001, 0, "10.1.2.4", &listed, false}, {4001, 0, "127.0.0.1", &none, true},
      {6501, 1, "127.0.0.1", &none, false},  {4003, 1, "127.0.0.1", &none, false},
      {4003, 3, "127.0.0.1", &none, true},   {4004, 1, "127.0.0.1", &none, false},
      {955, 1, "127.0.0.1", &none, false},   {4002, 7, "127.0.0.1", &none, true},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(std::to_string(r.command) + " state " + std::to_string(r.state) + " from " + r.peer);
    EXPECT_EQ(kv::role_allows(r.command, r.state, r.peer, *r.trusted), r.allowed);
  }
}

TEST(Satellites, RegistrationRepliesOverTheWire) {
  kvtest::TestDatabase db;
  KV_REQUIRE_DB(db);
  SeamKernel k(db);
  ASSERT_TRUE(k.ready());
  // The reply value depends on the command: the login and cloud-disk servers get 1 back, the SDK
  // server 800. An SDK registration carrying 801 gets no reply and its connection is closed.
  const struct {
    const char* name;
    uint32_t command;
    Bytes body;
    size_t reply_size;  // 0: closed without a reply
    uint32_t reply_value;
  } rows[] = {
      {"login server", 6501, registration(6501, 24, 1, 3, 4), 24, 1},
      {"cloud-disk server", 6601, registration(6601, 20, 1), 20, 1},
      {"SDK server", 6701, registration(6701, 24, kv::kLinkRegisterMagic), 24, 800},
      {"SDK server, wrong value", 6701, registration(6701, 24, 801), 0, 0},
  };
  std::vector<std::unique_ptr<Peer>> linked;  // kept open: a satellite's close clears its link
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    linked.push_back(k.peer());
    // Stays valid when the vector grows, because growing moves the unique_ptr and not the Peer it
    // owns.
    Peer* p = linked.back().get();
    ASSERT_TRUE(p->send(r.command, r.body));
    if (r.reply_size == 0) {
      EXPECT_TRUE(p->closed_by_peer());
      continue;
    }
    std::vector<uint8_t> reply = p->packet_of(r.command);
    ASSERT_EQ(reply.size(), r.reply_size);
    // Comparing with the writer's output checks every byte of the reply; reading it back
    // afterwards checks that the reader finds the value in those same bytes.
    EXPECT_EQ(reply, registration_reply(r.command, static_cast<uint32_t>(r.reply_size), r.reply_value));
    uint32_t value = 0;
    ASSERT_TRUE(kv::read_register_reply(reply.data(), reply.size(), value));
    EXPECT_EQ(value, r.reply_value);
  }
  // 3 and 4 are the status bytes of the login server's row. They are checked after the loop, so
  // this also shows that the later registrations, which carry zeros there, left them alone.
  EXPECT_EQ(k.kernel().worker()->gate_status1.load(), 3);
  EXPECT_EQ(k.kernel().worker()->gate_status2.load(), 4);
}

// From a local address other than loopback: refused unless listed in [base] trustedip.
TEST(Satellites, RegistrationFromAnUntrustedAddressIsRefused) {
  std::string outside;
  for (const std::string& a : kv::host_addresses()) {
    if (a.rfind("127.", 0) != 0) outside = a;
  }
  // Loopback may register without being listed, so a host with no other address cannot produce the
  // refusal.
  if (outside.empty()) GTEST_SKIP() << "this host has no address besides loopback";
  kvtest::TestDatabase db;
  KV_REQUIRE_DB(db);
  const struct {
    const char* name;
    bool listed;
    bool answered;
  } rows[] = {{"not listed", false, false}, {"listed in trustedip", true, true}};
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    // The list is part of the settings text a kernel is started with, so each row needs a kernel
    // of its own. This also keeps the attached flag of one row out of the next.
    SeamKernel k(db, r.listed ? "trustedip=" + outside + "\n" : "");
    ASSERT_TRUE(k.ready());
    auto p = k.peer(outside.c_str());
    ASSERT_TRUE(p->send(6601, registration(6601, 20, 1)));
    if (r.answered) {
      EXPECT_EQ(p->packet_of(6601).size(), 20u);
    } else {
      // Silence alone would not tell a refused registration from an accepted one whose reply was
      // lost, so the kernel's own attached flag is checked too.
      EXPECT_TRUE(p->quiet_of(6601));
      EXPECT_FALSE(k.kernel().worker()->drive.attached.load());
    }
  }
}

TEST(Monitor, UsageTextStatusAndSatelliteChanges) {
  kvtest::TestDatabase db;
  KV_REQUIRE_DB(db);
  SeamKernel k(db);
  ASSERT_TRUE(k.ready());
  auto gate = k.peer();
  ASSERT_TRUE(gate->send(6501, registration(6501, 24, 1, 7, 9)));
  ASSERT_EQ(gate->packet_of(6501).size(), 24u);
  // Sent while no monitor is attached, so the kernel has to keep the text for the one that comes
  // later.
  ASSERT_TRUE(gate->send(4009, Bytes().u32(0).text("users=42")));
  // The echo comes back only after the kernel has handled the 4009 before it on this connection.
  ASSERT_TRUE(gate->send(10000, Bytes().u32(7)));
  ASSERT_FALSE(gate->packet_of(10000).empty());

  // A monitor that attaches later gets the stored text first, then the status.
  auto monitor = k.peer();
  ASSERT_TRUE(monitor->send(4001, Bytes()));
  // packet() is not given a command, so the text has to be the first packet to arrive and the
  // status the second.
  std::vector<uint8_t> text = monitor->packet();
  std::vector<uint8_t> want_text(kv::kMonitorTextSize);
  kv::write_monitor_text(want_text.data(), "users=42");
  EXPECT_EQ(text, want_text);
  std::vector<uint8_t> status = monitor->packet();
  kv::tag_monitor_status want_status;
  // The login server is attached and registered with status bytes 7 and 9. Fields not set here,
  // such as drive and link, keep their defaults and are part of the byte comparison below.
  want_status.gate = 1;
  want_status.gate_status1 = 7;
  want_status.gate_status2 = 9;
  want_status.database = 1;
  std::vector<uint8_t> want(kv::kMonitorStatusSize);
  kv::write_monitor_status(want.data(), want_status);
  EXPECT_EQ(status, want);  // every byte: nothing held or lost, no other server attached

  // Each registration and each satellite's close sends the status again.
  const struct {
    const char* name;
    // Returns the peer so that the caller can keep it open; a peer destroyed inside the step would
    // close its connection and cause another status.
    std::function<std::unique_ptr<Peer>()> act;
    // A pointer to member lets one loop check a different field for each step: drive for the
    // first, link for the second.
    uint32_t kv::tag_monitor_status::*field;
    uint32_t value;
  } steps[] = {
      {"cloud-disk server registers",
       [&] {
         auto p = k.peer();
         p->send(6601, registration(6601, 20, 1));
         return p;
       },
       &kv::tag_monitor_status::drive, 1},
      {"SDK server registers",
       [&] {
         auto p = k.peer();
         p->send(6701, registration(6701, 24, kv::kLinkRegisterMagic));
         return p;
       },
       &kv::tag_monitor_status::link, 1},
  };
  std::vector<std::unique_ptr<Peer>> keep;
  for (const auto& s : steps) {
    SCOPED_TRACE(s.name);
    keep.push_back(s.act());
    // Each step's status is taken before the next step starts, so a status cannot be matched to
    // the wrong registration.
    std::vector<uint8_t> again = monitor->packet_of(4001);
    ASSERT_EQ(again.size(), 64u);
    kv::tag_monitor_status got;
    ASSERT_TRUE(kv::read_monitor_status(again.data(), again.size(), got));
    EXPECT_EQ(got.*s.field, s.value);
  }
  keep.clear();  // both close: the status is sent once for each
  // The first status may still show one of the two servers attached, depending on which close is
  // handled first. The second must show both gone, so the fields are read from that one.
  std::vector<uint8_t> after1 = monitor->packet_of(4001);
  std::vector<uint8_t> after2 = monitor->packet_of(4001);
  ASSERT_EQ(after2.size(), 64u);
  kv::tag_monitor_status closed;
  ASSERT_TRUE(kv::read_monitor_status(after2.data(), after2.size(), closed));
  EXPECT_EQ(closed.drive, 0u);
  EXPECT_EQ(closed.link, 0u);

  // A new usage text is forwarded to the attached monitor unchanged.
  ASSERT_TRUE(gate->send(4009, Bytes().u32(0).text("users=43")));
  std::vector<uint8_t> forwarded = monitor->packet_of(4009);
  std::string_view usage;
  ASSERT_TRUE(kv::read_usage_text(forwarded.data(), forwarded.size(), usage));
  EXPECT_EQ(usage, "users=43");
}

TEST(Reload, SubTypesReachTheSatellitesTheyName) {
  kvtest::TestDatabase db;
  KV_REQUIRE_DB(db);
  SeamKernel k(db);
  ASSERT_TRUE(k.ready());
  auto gate = k.peer();
  gate->send(6501, registration(6501, 24, 1));
  // Each registration's reply is awaited before going on, so all three satellites are attached
  // when the first reload is sent.
  ASSERT_EQ(gate->packet_of(6501).size(), 24u);
  auto drive = k.peer();
  drive->send(6601, registration(6601, 20, 1));
  ASSERT_EQ(drive->packet_of(6601).size(), 20u);
  auto link = k.peer();
  link->send(6701, registration(6701, 24, kv::kLinkRegisterMagic));
  ASSERT_EQ(link->packet_of(6701).size(), 24u);
  auto user = k.session(601, 7);
  // The club that the sub-type 9 row names; its deleted column is read after the loop.
  db.run("INSERT INTO t_imclub (cid,name,rootuid) VALUES (12,'c12',601)");

  // Sub-type 14 is the row with two packets: the login server must get two 4003s, both with
  // sub-type 14. Sub-type 18 is the one row that also reaches the SDK server.
  const struct {
    uint16_t sub_type;
    std::vector<uint16_t> gate_sees;  // sub-types of the 4003s the login server receives, in order
    bool link_sees;
    uint32_t user_command;  // what every online user gets (0: nothing)
  } rows[] = {
      {18, {18}, true, 0},     {14, {14, 14}, false, 0}, {7, {7}, false, 954}, {8, {8}, false, 954},
      {3, {3}, false, 1008},   {16, {16}, false, 4010},  {9, {9}, false, 0},    {10, {10}, false, 0},
      {0, {0}, false, 0},      {25, {25}, false, 0},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE("sub-type " + std::to_string(r.sub_type));
    // Sent by the SDK server, as its update request does.
    ASSERT_TRUE(link->send(4003, reload(r.sub_type, r.sub_type == 9 ? 12 : 0, {5, 6, 7})));
    // Takes exactly as many 4003s as the row lists, so the quiet check after it catches a surplus
    // one, such as a third for sub-type 14.
    for (uint16_t expected : r.gate_sees) {
      std::vector<uint8_t> p = gate->packet_of(4003);
      ASSERT_EQ(p.size(), 36u);
      EXPECT_EQ(reload_sub_type(p), expected);
    }
    EXPECT_TRUE(gate->quiet_of(4003)) << "no further 4003 at the login server";
    if (r.link_sees) {
      // The SDK server sent this reload itself, so sub-type 18 comes back to its own sender.
      EXPECT_EQ(reload_sub_type(link->packet_of(4003)), r.sub_type);
    } else {
      EXPECT_TRUE(link->quiet_of(4003));
    }
    if (r.user_command) {
      std::vector<uint8_t> p = user->packet_of(r.user_command);
      ASSERT_FALSE(p.empty());
      // The reload was sent with the values 5, 6, 7; the first and last must arrive in the same
      // places.
      if (r.user_command == 4010) {
        uint32_t values[3] = {};
        ASSERT_TRUE(kv::read_user_moved(p.data(), p.size(), values));
        EXPECT_EQ(values[0], 5u);
        EXPECT_EQ(values[2], 7u);
      }
      // The notice's kind is the reload's sub-type: 7 arrives as 7 and 8 as 8.
      if (r.user_command == 954) {
        uint32_t kind = 0;
        ASSERT_TRUE(kv::read_ad_notice(p.data(), static_cast<uint32_t>(p.size()), kind));
        EXPECT_EQ(kind, r.sub_type);
      }
    }
  }
  EXPECT_TRUE(drive->quiet_of(4003)) << "the cloud-disk server takes no reload";
  // Sub-type 9 was the one row sent with club 12, the others carrying club 0, so that reload is
  // what marked the club deleted.
  EXPECT_EQ(k.value("SELECT deleted FROM t_imclub WHERE cid = 12"), "1");
  // A client session may not send a reload.
  ASSERT_TRUE(user->send(4003, reload(18)));
  // The login server is the one to watch, because sub-type 18 does reach it when the SDK server
  // sends it.
  EXPECT_TRUE(gate->quiet_of(4003));
}

// Who receives a notice: the packet each named user gets exactly once, and nobody else.
TEST(Notices, ReachTheUsersAndDepartmentsTheyNameOnce) {
  kvtest::TestDatabase db;
  KV_REQUIRE_DB(db);
  SeamKernel k(db);
  ASSERT_TRUE(k.ready());
  auto monitor = k.peer();
  monitor->send(4001, Bytes());
  ASSERT_EQ(monitor->packet_of(4001).size(), 64u);
  std::map<uint32_t, std::unique_ptr<Peer>> users;
  // Pairs of user id and the department the session is opened with.
  const uint32_t depts[][2] = {{701, 7}, {702, 7}, {703, 8}, {704, 8}};
  for (const auto& u : depts) users[u[0]] = k.session(u[0], u[1]);
  // A department's disk notices come from its members (704 is in department 7 as well).
  ASSERT_TRUE(db.run("INSERT INTO t_imdeptuser (uid,did,sortid) VALUES (701,7,1),(702,7,2),(703,8,1),(704,8,2),(704,7,3)"));

  // 4002 with F = 40 sends the first 40 bytes with the length field set to 40.
  Bytes perm = Bytes().u32(40).zeros(24).u32(4).u32(701).u32(703).u32(701).u32(999999);
  // 702 is listed twice but must get one notice.
  Bytes rights = Bytes().u32(20).u16(2).u16(0).u8(1).u8(0).u8(1).u8(0).u8(1).u8(0).u8(1).u16(500).u32(702).u32(702);
  // Names departments 7, 7 and 9: the first is repeated and the last has no user here. The
  // expected 25 bytes leave 13 after the head, too few for the 14 bytes of count and departments,
  // so that list is not passed on.
  Bytes advert = Bytes().u16(3).u32(7).u32(7).u32(9).u16(1).u16(2).u16(3).u16(4).text("sale");
  const struct {
    const char* name;
    Peer* from;  // null: the monitor
    uint32_t command;
    Bytes body;
    // A sender is not among those its own notice reaches. 955 to department 7 leaves out 704,
    // whose session was opened with department 8 although t_imdeptuser lists it in 7 too. The last
    // row reaches nobody: 701 sends it, but it names 702.
    std::set<uint32_t> reached;
    uint32_t length;  // expected packet length (0: as sent)
  } rows[] = {
      {"4002 to a uid list", nullptr, 4002, perm, {701, 703}, 40},
      {"4008 to a uid list", nullptr, 4008, rights, {702}, 32},
      {"955 to departments", nullptr, 955, advert, {701, 702}, 25},
      {"4004 to everybody", nullptr, 4004, Bytes().u32(0), {701, 702, 703, 704}, 0},
      {"2505 from 701", users[701].get(), 2505, Bytes().u32(0).u32(701), {702, 703, 704}, 0},
      {"2506 from 703 to department 8", users[703].get(), 2506, Bytes().u32(0).u32(8).u32(703), {704}, 0},
      {"2507 department 0", users[702].get(), 2507, Bytes().u32(0).u32(0).u32(702).u16(0), {701, 703, 704}, 0},
      {"2507 department 7", users[704].get(), 2507, Bytes().u32(0).u32(7).u32(704).u16(1), {701, 702}, 0},
      {"2505 skipping another user", users[701].get(), 2505, Bytes().u32(0).u32(702), {}, 0},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    Peer* from = r.from ? r.from : monitor.get();
    ASSERT_TRUE(from->send(r.command, r.body));
    // Visits every user, not just the reached ones. A reached user's packet is taken first, so the
    // quiet check at the end means no second copy for them and no copy at all for the others.
    for (auto& [uid, peer] : users) {
      SCOPED_TRACE("user " + std::to_string(uid));
      if (r.reached.count(uid)) {
        std::vector<uint8_t> p = peer->packet_of(r.command);
        ASSERT_FALSE(p.empty());
        // With no length given the packet must arrive as long as it was sent: a 2505 with an
        // 8-byte body is 20 bytes. The length field at offset 0 must agree with the size received.
        uint32_t expected = r.length ? r.length : static_cast<uint32_t>(12 + r.body.size());
        EXPECT_EQ(p.size(), expected);
        EXPECT_EQ(u32_at(p, 0), expected);
        if (r.command == 4008) {
          kv::tag_rights_notice notice;
          ASSERT_TRUE(kv::read_rights_notice(p.data(), p.size(), notice));
          EXPECT_EQ(notice.uid, uid);
          EXPECT_EQ(notice.value, 500u);
          EXPECT_EQ(notice.flags[0], 1);
          EXPECT_EQ(notice.flags[1], 0);
        }
        if (r.command == 955) {
          kv::tag_ad_settings settings;
          ASSERT_TRUE(kv::read_ad_settings(p.data(), static_cast<uint32_t>(p.size()), settings));
          // The text and the first and last of the four 16-bit values, 1 and 4, show that the
          // settings are still read correctly once the department list is gone.
          EXPECT_EQ(settings.address, "sale");
          EXPECT_EQ(settings.enabled, 1);
          EXPECT_EQ(settings.refresh, 4);
        }
      }
      EXPECT_TRUE(peer->quiet_of(r.command)) << "at most once";
    }
  }
}

TEST(Relays, FocusEchoAndPeerAddress) {
  kvtest::TestDatabase db;
  KV_REQUIRE_DB(db);
  SeamKernel k(db, "", "[focus]\nenabled=1\n", [](const kvtest::ProgramFolder& f) {
    kv::make_dirs(f.path() + "/data/ad");
    EXPECT_TRUE(kv::write_file_atomic(f.path() + "/data/ad/focus.ini", "focus-text"));
  });
  ASSERT_TRUE(k.ready());
  auto a = k.session(801);
  auto b = k.session(802);

  ASSERT_TRUE(a->send(951, Bytes().u32(0).u32(801)));
  std::vector<uint8_t> focus = a->packet_of(952);
  ASSERT_EQ(focus.size(), 30u);
  std::string_view focus_text;
  ASSERT_TRUE(kv::read_ad_focus(focus.data(), static_cast<uint32_t>(focus.size()), focus_text));
  EXPECT_EQ(focus_text, "focus-text");

  ASSERT_TRUE(a->send(10000, Bytes().u32(77)));
  // The echoed number sits at offset 12, directly after the head.
  EXPECT_EQ(u32_at(a->packet_of(10000), 12), 77u);

  // 2002 from 801 to 802: the target's desktop address is written at +292.
  Bytes offer = Bytes().u32(944).u32(801).u32(802).u32(5).u32(0).field("file", 128).u16(1).field("", 128).u16(2)
                    .field("stale", 128).field("text", 504).zeros(12).u32(8).u32(9);
  // 932 and the 12 head bytes make the 944 written in the first field. In the packet the "stale"
  // field starts at 12 + 280 = 292, the place the kernel fills in.
  ASSERT_EQ(offer.size(), 932u);
  ASSERT_TRUE(a->send(2002, offer));
  std::vector<uint8_t> got = b->packet_of(2002);
  ASSERT_EQ(got.size(), 944u);
  kv::tag_p2p_route route;
  ASSERT_TRUE(kv::read_p2p_route(got.data(), got.size(), route));
  // The sender's "stale" must have been replaced by the loopback address 802 is connected from.
  EXPECT_EQ(route.target_address, "127.0.0.1");
  // The text field starts at 292 + 128 = 420, directly after the address, so finding it intact
  // shows that the address did not run over its field.
  EXPECT_EQ(kvrelay::text_at(got, 420, 504), "text");
  // Naming another sender is dropped.
  Bytes forged = offer;
  ASSERT_TRUE(b->send(2002, forged));
  EXPECT_TRUE(a->quiet_of(2002));
}

}  // namespace
