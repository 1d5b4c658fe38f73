// The login server over real loopback sockets against a fixture directory in the private
// database: every result code of sign-in 12, the success reply field by field, the status reply,
// the closing rule, the deny list with its reload, the login records and the slow-down of
// repeated failures.
#include <gtest/gtest.h>

#include <functional>

#include <stdlib.h>

#include <chrono>
#include <memory>
#include <thread>

#include "framework/account_packets.h"
#include "framework/command_rows.h"
#include "framework/login_packets.h"
#include "framework/satellite_packets.h"
#include "framework/session_packets.h"
#include "platform/profile.h"
#include "platform/version.h"
#include "server/gate/gate.h"
#include "server/gate/tests/gate_harness.h"
#include "testkit/eventually.h"

namespace {

using gatetest::GateFolder;
using kvtest::Client;

struct Gate {
  GateFolder folder;
  std::unique_ptr<kv::gate::Tsvr_main> main;
  int port = 0;
  bool start(const std::string& settings) {
    folder.write("/config/svrconfig.ini", settings);
    folder.write("/config/preconfig.ini", "[config]\ncompanyname=Example Co\n");
    main = std::make_unique<kv::gate::Tsvr_main>();
    kv::gate::tag_gate_options o;
    o.connect_core = false;
    if (!main->start(folder.path(), o)) return false;
    port = kv::profile_get_int(folder.settings(), "base", "port_run", 0);
    return port > 0 && port == main->login_port();
  }
  ~Gate() {
    if (main) main->stop();
  }
};

std::vector<uint8_t> login(Client& c, const std::string& account, const std::string& password) {
  if (!c.send_packet(12, gatetest::login_body(account, gatetest::digest(password)))) return {};
  return gatetest::read_packet(c);
}

std::vector<uint8_t> reload_packet(uint16_t sub) {
  std::vector<uint8_t> p(kv::kReloadPacketSize, 0);
  kv::write_reload(p.data(), {sub});
  return p;
}

struct CodeRow {
  const char* what;
  const char* account;
  const char* password;
  uint32_t code;
};

const CodeRow kCodeRows[] = {
    {"good password", "alice", "secret", 0},
    {"user id equal to listsize", "erin", "erinpw", 2},
    {"wrong password", "alice", "wrong", 3},
    {"account without password or salt", "frank", "", 3},
    {"login right off", "carol", "carolpw", 7},
    {"no such account", "nobody", "x", 7},
    {"quote in the account is a value, not SQL", "o'neil", "quote", 0},
    {"injection text finds no account", "alice' OR '1'='1", "x", 7},
    {"expires today", "dave", "davepw", 11},
    {"expires tomorrow", "grace", "gracepw", 0},
    {"no permission row: default string", "bob", "b0b-pass", 0},
};

TEST(GateLogin, EveryResultCodeAndTheSuccessReply) {
  kvtest::TestDatabase db;
  KV_REQUIRE_DB(db);
  ASSERT_TRUE(gatetest::load_fixture(db));
  Gate gate;
  int kernel_port = 6866;
  ASSERT_TRUE(gate.start(gatetest::gate_settings(db, gatetest::free_base_port(), kernel_port)));
  Client c(gate.port);
  ASSERT_TRUE(c.connected());

  for (const CodeRow& row : kCodeRows) {
    SCOPED_TRACE(row.what);
    std::vector<uint8_t> reply = login(c, row.account, row.password);
    ASSERT_GE(reply.size(), 28u);
    EXPECT_EQ(kv::packet_command(reply.data()), 12u);
    gatetest::LoginReply r = gatetest::decode_login_reply(reply);
    EXPECT_EQ(r.fixed, 540u);
    EXPECT_EQ(r.result, row.code == 0 ? 0u : 1u);
    EXPECT_EQ(r.code, row.code);
    EXPECT_TRUE(r.complete);
    if (row.code != 0) {
      EXPECT_EQ(r.uid, 0u);
    }
  }

  // The success reply, field by field.
  std::string version;
  ASSERT_TRUE(kv::read_file_version(gate.folder.path() + "/bin/libkvgate.so", version));
  int major = 0, minor = 0;
  std::sscanf(version.c_str(), "%d.%d", &major, &minor);
  std::string version_text = std::to_string(major) + "." + std::to_string(minor);

  gatetest::LoginReply a = gatetest::decode_login_reply(login(c, "alice", "secret"));
  ASSERT_TRUE(a.complete);
  EXPECT_EQ(a.uid, 1u);
  EXPECT_EQ(a.name, "Alice");
  EXPECT_EQ(a.show, "hello");
  EXPECT_EQ(a.sex, "1");
  EXPECT_EQ(a.version, version_text);
  EXPECT_EQ(a.update, "");
  EXPECT_EQ(a.p2pport, 7001);
  EXPECT_EQ(a.maxsize, 1000);
  EXPECT_EQ(a.offlinemaxsize, 1000);
  EXPECT_EQ(a.groupmaxsize, 10);
  EXPECT_EQ(a.forcett, 0u);
  EXPECT_EQ(a.edisk_user, 100u);  // NULL edisksize
  EXPECT_EQ(a.edisk_dept, 2000u);
  EXPECT_EQ(a.sharesize, 5000u);
  EXPECT_EQ(a.permission, "111111111111111111111110");
  EXPECT_EQ(a.company, "Example Co");
  EXPECT_EQ(a.report, "");
  EXPECT_EQ(a.edisk_off, 0u);
  EXPECT_EQ(a.clear, 0u);
  EXPECT_EQ(a.fileserver, "");
  EXPECT_EQ(a.diskport, 6888);
  EXPECT_EQ(a.reserved1, 0u);
  EXPECT_EQ(a.reserved2, 0u);
  EXPECT_EQ(a.kvdeskport, 0);
  EXPECT_EQ(a.lwmsg + a.club + a.emoji, 0u);
  EXPECT_EQ(a.dataversion, 1u);
  EXPECT_EQ(a.kernelport, kernel_port);
  EXPECT_EQ(a.ad_on, 1u);
  EXPECT_EQ(a.ad_url, "http://ad.example/a");
  EXPECT_EQ(a.ad_width, 120);
  EXPECT_EQ(a.ad_vscrl, 1u);
  EXPECT_EQ(a.ad_refint, 30u);
  EXPECT_EQ(a.webport, 7002);

  gatetest::LoginReply b = gatetest::decode_login_reply(login(c, "bob", "b0b-pass"));
  ASSERT_TRUE(b.complete);
  EXPECT_EQ(b.uid, 2u);
  EXPECT_EQ(b.show, "");
  EXPECT_EQ(b.sex, "0");
  EXPECT_EQ(b.permission, "1101111111111111111111100");
  EXPECT_EQ(b.edisk_user, 300u);
  EXPECT_EQ(b.edisk_dept, 3000u);
  EXPECT_EQ(b.ad_on, 0u);
  EXPECT_EQ(b.ad_url, "");

  // The port the cloud-disk server got is announced, not its configured base.
  gate.folder.write("/config/edisksvr.ini", "[edisk]\ndiskport=6888\ndiskport_run=6891\n");
  EXPECT_EQ(gatetest::decode_login_reply(login(c, "alice", "secret")).diskport, 6891);

  // The cloud disk switched off: fields 18 to 20 are absent; the share size is re-read.
  gate.folder.write("/config/edisksvr.ini", "[edisk]\nsharesize=42\n[base]\ndisable=1\n");
  gatetest::LoginReply off = gatetest::decode_login_reply(login(c, "alice", "secret"));
  EXPECT_TRUE(off.complete);
  EXPECT_EQ(off.edisk_off, 1u);
  EXPECT_EQ(off.sharesize, 42u);
  EXPECT_EQ(off.webport, 7002);

  // p2pport_run missing: 6800.
  kv::profile_write_string(gate.folder.settings(), "base", "p2pport_run", nullptr);
  EXPECT_EQ(gatetest::decode_login_reply(login(c, "alice", "secret")).p2pport, 6800);

  // Login records: one per answered request, with its code.
  std::vector<std::string> codes = db.column("SELECT ertype FROM gtkvgateinfo WHERE uid = 1 ORDER BY rid");
  EXPECT_GE(codes.size(), 4u);
  EXPECT_EQ(db.column("SELECT COUNT(*) FROM gtkvgateinfo WHERE ertype = 11 AND uid = 4").at(0), "1");

  // A permission read that cannot run is a database failure, not a pass.
  ASSERT_TRUE(db.run("DROP TABLE gtimpermission"));
  gatetest::LoginReply down = gatetest::decode_login_reply(login(c, "alice", "secret"));
  EXPECT_EQ(down.result, 1u);
  EXPECT_EQ(down.code, 5u);
}

TEST(GateLogin, StatusShortRequestClosingRuleAndDenyList) {
  kvtest::TestDatabase db;
  KV_REQUIRE_DB(db);
  ASSERT_TRUE(gatetest::load_fixture(db));
  Gate gate;
  ASSERT_TRUE(gate.start(gatetest::gate_settings(db, gatetest::free_base_port(), 6866)));
  Client c(gate.port);
  ASSERT_TRUE(c.connected());

  std::vector<uint8_t> s = c.status();
  ASSERT_EQ(s.size(), 28u);
  EXPECT_EQ(kv::load_u32(s.data()), 28u);
  EXPECT_EQ(kv::load_u32(s.data() + 4), 11u);
  EXPECT_EQ(kv::load_u32(s.data() + 8), kv::kPacketMarker);
  uint8_t want[kv::kStatusReplySize];
  kv::write_status_reply(want, true, 937);
  EXPECT_EQ(s, std::vector<uint8_t>(want, want + sizeof want));
  kv::tag_status_reply status;
  ASSERT_TRUE(kv::read_status_reply(s.data(), s.size(), status));
  EXPECT_TRUE(status.db_alive);
  EXPECT_EQ(status.charset_code, 937u);

  // A request shorter than its 344-byte layout gets no answer; the connection stays usable.
  struct ShortRow {
    uint32_t size;
  } short_rows[] = {{12}, {200}, {343}};
  for (const ShortRow& row : short_rows) {
    SCOPED_TRACE(row.size);
    std::vector<uint8_t> body(row.size - 12, 0);
    if (body.size() >= 4 + 128) kv::set_fixed_text(body.data() + 4, 128, "alice");
    ASSERT_TRUE(c.send_packet(12, body));
    EXPECT_EQ(c.status().size(), 28u);  // the next packet answered is the status
  }

  // Deny list through the reload: the 28-byte refusal with code 6.
  gate.folder.write("/config/ipfilter.dat", "10.1.2.3\r\n127.0.0.*\n");
  std::vector<uint8_t> r14 = reload_packet(14);
  gate.main->worker()->on_reload(r14.data(), static_cast<uint32_t>(r14.size()));
  std::vector<uint8_t> refused = login(c, "alice", "secret");
  ASSERT_EQ(refused.size(), 28u);
  const gatetest::LoginReply refusal = gatetest::decode_login_reply(refused);
  EXPECT_EQ(refusal.fixed, 540u);
  EXPECT_EQ(refusal.result, 1u);
  EXPECT_EQ(refusal.code, 6u);
  EXPECT_EQ(refusal.uid, 0u);
  EXPECT_EQ(db.column("SELECT COUNT(*) FROM gtkvgateinfo WHERE ertype = 6 AND uid = 1").at(0), "1");

  // A command above 11002 closes the connection.
  Client d(gate.port);
  ASSERT_TRUE(d.send_packet(11003));
  EXPECT_TRUE(d.closed_by_peer());
}

// What the login port leaves unhandled is counted under its command and reason; the connection
// stays and its next status request is answered.
TEST(GateLogin, DroppedPacketsAreCountedByCommandAndReason) {
  kvtest::TestDatabase db;
  KV_REQUIRE_DB(db);
  ASSERT_TRUE(gatetest::load_fixture(db));
  Gate gate;
  ASSERT_TRUE(gate.start(gatetest::gate_settings(db, gatetest::free_base_port(), 6866)));
  kv::Tdrop_counter& drops = gate.main->worker()->drops();
  const struct {
    const char* what;
    uint32_t command;
    size_t body;  // bytes after the packet head
    const char* reason;
  } rows[] = {
      {"a sign-in shorter than its layout", kv::kCmdLogin, 200, kv::kDropShort},
      {"a self-registration shorter than its layout", kv::kCmdRegisterAccount, 20, kv::kDropShort},
      {"a number no row of the login port names", 4007, 12, kv::kDropUnknownCommand},
      {"a kernel command sent to the login port", kv::kCmdAttach, 40, kv::kDropUnknownCommand},
      {"a transfer number no transfer row names", 1600, 12, kv::kDropUnknownCommand},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    const uint64_t counted = drops.count(row.command, row.reason), total = drops.total();
    Client c(gate.port);
    ASSERT_TRUE(c.connected());
    ASSERT_TRUE(c.send_packet(row.command, std::vector<uint8_t>(row.body, 0)));
    EXPECT_EQ(c.status().size(), 28u);  // handled in order: the packet before it is done
    EXPECT_EQ(drops.count(row.command, row.reason), counted + 1);
    EXPECT_EQ(drops.total(), total + 1);
  }
  // A sign-in of the full layout is handled, not dropped.
  const uint64_t total = drops.total();
  Client c(gate.port);
  EXPECT_FALSE(login(c, "alice", "secret").empty());
  EXPECT_EQ(drops.total(), total);
}

TEST(GateLogin, DatabaseDownGivesCodeFiveAndStatusZero) {
  kvtest::TestDatabase db;  // only for the settings' host and user; the port has no server
  KV_REQUIRE_DB(db);
  Gate gate;
  std::string settings = gatetest::gate_settings(db, gatetest::free_base_port(), 6866);
  int dead = kv::find_free_port(false, 40000, "");
  settings.replace(settings.find("port=" + std::to_string(db.port())), 5 + std::to_string(db.port()).size(),
                   "port=" + std::to_string(dead));
  ASSERT_TRUE(gate.start(settings));
  Client c(gate.port);
  ASSERT_TRUE(c.connected());
  gatetest::LoginReply r = gatetest::decode_login_reply(login(c, "alice", "secret"));
  EXPECT_TRUE(r.complete);
  EXPECT_EQ(r.code, 5u);
  std::vector<uint8_t> s = c.status();
  ASSERT_EQ(s.size(), 28u);
  kv::tag_status_reply status;
  ASSERT_TRUE(kv::read_status_reply(s.data(), s.size(), status));
  EXPECT_FALSE(status.db_alive);
}

TEST(GateLogin, RepeatedFailuresAreSlowedNotChanged) {
  kvtest::TestDatabase db;
  KV_REQUIRE_DB(db);
  ASSERT_TRUE(gatetest::load_fixture(db));
  Gate gate;
  ASSERT_TRUE(gate.start(gatetest::gate_settings(db, gatetest::free_base_port(), 6866)));
  Client c(gate.port);
  ASSERT_TRUE(c.connected());
  // Past the free failures the answer is held back, and stays the same answer.
  for (int i = 0; i < 7; ++i) {
    SCOPED_TRACE(i);
    gatetest::LoginReply r = gatetest::decode_login_reply(login(c, "bob", "guess" + std::to_string(i)));
    EXPECT_EQ(r.code, 3u);
    EXPECT_TRUE(r.complete);
  }
  EXPECT_EQ(gate.main->worker()->throttle().failures("127.0.0.1", "2"), 7u);  // bob's user id
  EXPECT_EQ(gate.main->worker()->throttle().failures("127.0.0.1", ""), 7u);
}

// Remote desktop does not run here: with a remote-desktop port configured the login server still
// reports it off, announces no port to the clients, and nothing listens there.
TEST(GateLogin, RemoteDesktopIsReportedOff) {
  kvtest::TestDatabase db;
  KV_REQUIRE_DB(db);
  ASSERT_TRUE(gatetest::load_fixture(db));
  int desk = kv::find_free_port(false, gatetest::free_base_port(), "");
  std::string settings = gatetest::gate_settings(db, gatetest::free_base_port(), 6866);
  settings.replace(settings.find("kvdeskport=0"), 12, "kvdeskport=" + std::to_string(desk));
  Gate gate;
  ASSERT_TRUE(gate.start(settings));
  EXPECT_FALSE(gate.main->worker()->remote_desktop_on());
  Client c(gate.port);
  gatetest::LoginReply r = gatetest::decode_login_reply(login(c, "alice", "secret"));
  ASSERT_EQ(r.code, 0u);
  EXPECT_EQ(r.kvdeskport, 0);
  int port = kv::profile_get_int(gate.folder.settings(), "base", "kvdeskport_run", 0);
  ASSERT_GT(port, 0);
  kvtest::Client probe(port);
  EXPECT_FALSE(probe.connected());
}

// Waits (bounded) until the delay thread has run n held-back checks to their end.
bool wait_completed(kv::Tfun_delay_runner& held, uint64_t n) {
  return kvtest::eventually([&] { return held.completed() >= n; });
}

// Ten users sign in from one address (a NAT, a terminal server); one of them mistypes six times.
// Only that account is slowed: the nine others are answered at once, none of them held back.
TEST(GateLogin, OneMistypingUserDoesNotHoldBackTheOthersAtHisAddress) {
  kvtest::TestDatabase db;
  KV_REQUIRE_DB(db);
  ASSERT_TRUE(gatetest::load_fixture(db));
  std::string rows;
  for (int uid = 11; uid <= 20; ++uid) {
    std::string salt = "salt" + std::to_string(uid);
    rows += std::string(rows.empty() ? "" : ",") + "(" + std::to_string(uid) + ",'u" + std::to_string(uid) + "','U','" +
            gatetest::stored_password("pw" + std::to_string(uid), salt) + "','" + salt + "')";
  }
  ASSERT_TRUE(db.run("INSERT INTO gtimuser (uid,account,name,password,salt) VALUES " + rows));
  Gate gate;
  ASSERT_TRUE(gate.start(gatetest::gate_settings(db, gatetest::free_base_port(), 6866)));
  kv::Tfun_delay_runner& held = gate.main->worker()->delays();
  {
    Client c(gate.port);
    for (int i = 0; i < 6; ++i) EXPECT_EQ(gatetest::decode_login_reply(login(c, "u11", "typo")).code, 3u);
  }
  for (int uid = 12; uid <= 20; ++uid) {
    SCOPED_TRACE(uid);
    Client c(gate.port);
    EXPECT_EQ(gatetest::decode_login_reply(login(c, "u" + std::to_string(uid), "pw" + std::to_string(uid))).code, 0u);
  }
  EXPECT_EQ(held.pending() + held.completed(), 0u) << "a sign-in of another user was held back";
  // The mistyping account itself is held: its next check runs later on the delay thread.
  Client again(gate.port);
  EXPECT_EQ(gatetest::decode_login_reply(login(again, "u11", "pw11")).code, 0u);
  EXPECT_TRUE(wait_completed(held, 1));
}

// A stranger sends wrong passwords for an account from one address, each on a connection of its
// own, far more than the delay thread takes from one address (the others are refused at the
// door). The account's owner signing in from another address meanwhile is answered within the
// account's longest delay; his password is checked, not held.
TEST(GateLogin, AFloodOfWrongPasswordsKeepsNobodyFromSigningInElsewhere) {
  kvtest::TestDatabase db;
  KV_REQUIRE_DB(db);
  ASSERT_TRUE(gatetest::load_fixture(db));
  Gate gate;
  ASSERT_TRUE(gate.start(gatetest::gate_settings(db, gatetest::free_base_port(), 6866)));
  kv::Tfun_delay_runner& held = gate.main->worker()->delays();
  const int longest = static_cast<int>(kv::Tlst_login_throttle::tag_policy{}.account.max_delay_ms);
  {
    Client c(gate.port, "127.0.0.2");
    for (int i = 0; i < 6; ++i) EXPECT_EQ(gatetest::decode_login_reply(login(c, "bob", "guess")).code, 3u);
  }
  const int flood = 200;
  std::vector<std::unique_ptr<Client>> attempts;
  for (int i = 0; i < flood; ++i) {
    attempts.push_back(std::make_unique<Client>(gate.port, "127.0.0.2"));
    ASSERT_TRUE(attempts.back()->send_packet(12, gatetest::login_body("bob", gatetest::digest("guess"))));
  }
  ASSERT_TRUE(kvtest::eventually([&] { return held.taken() + held.refused() == static_cast<uint64_t>(flood); }, 30000));
  EXPECT_GT(held.refused(), 0u) << "the delay thread took the whole flood";
  EXPECT_EQ(gate.main->worker()->drops().count(kv::kCmdLogin, kv::kDropHeldBackFull), held.refused())
      << "every attempt refused at the door is counted among the drops";
  Client owner(gate.port, "127.0.0.3");
  ASSERT_TRUE(owner.send_packet(12, gatetest::login_body("bob", gatetest::digest("b0b-pass"))));
  const std::vector<uint8_t> reply = gatetest::read_packet(owner, longest);
  ASSERT_FALSE(reply.empty()) << "no answer within the account's longest delay";
  EXPECT_EQ(gatetest::decode_login_reply(reply).code, 0u);
}

// The database finds an account whatever the case of its letters and the spaces after it. A
// stranger past the account's free failures at his address who spells it otherwise is still held
// to the account's delays there: each of his guesses waits its turn on the delay thread.
TEST(GateLogin, AnotherSpellingOfAnAccountIsHeldAsTheAccount) {
  kvtest::TestDatabase db;
  KV_REQUIRE_DB(db);
  ASSERT_TRUE(gatetest::load_fixture(db));
  Gate gate;
  ASSERT_TRUE(gate.start(gatetest::gate_settings(db, gatetest::free_base_port(), 6866)));
  kv::Tfun_delay_runner& held = gate.main->worker()->delays();
  {
    Client owner(gate.port, "127.0.0.3");
    ASSERT_EQ(gatetest::decode_login_reply(login(owner, "BoB", "b0b-pass")).code, 0u) << "the spelling finds bob";
  }
  Client c(gate.port, "127.0.0.2");
  // The free failures, and the one that starts the hold.
  const uint32_t free_failures = kv::Tlst_login_throttle::tag_policy{}.account.free_failures;
  for (uint32_t i = 0; i <= free_failures; ++i)
    EXPECT_EQ(gatetest::decode_login_reply(login(c, "bob", "guess")).code, 3u);
  ASSERT_EQ(held.taken(), 0u);
  const int longest = static_cast<int>(kv::Tlst_login_throttle::tag_policy{}.account.max_delay_ms);
  struct Row {
    const char* what;
    const char* account;
  };
  const Row rows[] = {
      {"capitals", "BOB"},
      {"mixed case", "bOb"},
      {"spaces after it", "bob   "},
  };
  uint64_t taken = 0;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    ASSERT_TRUE(c.send_packet(12, gatetest::login_body(row.account, gatetest::digest("guess"))));
    EXPECT_EQ(gatetest::decode_login_reply(gatetest::read_packet(c, longest)).code, 3u);
    EXPECT_EQ(held.taken(), ++taken) << "the guess was checked at once";
  }
}

// A signed-in connection is kept however quiet it is and leaves its address's share, so one
// account's sign-ins are bounded by the user: past kSignedInPerUser connections signed in as one
// user, the oldest is closed. Another user's sign-ins from the same address keep theirs.
TEST(GateLogin, OneUsersSignedInConnectionsAreBounded) {
  kvtest::TestDatabase db;
  KV_REQUIRE_DB(db);
  ASSERT_TRUE(gatetest::load_fixture(db));
  Gate gate;
  ASSERT_TRUE(gate.start(gatetest::gate_settings(db, gatetest::free_base_port(), 6866)));
  const size_t bound = kv::gate::kSignedInPerUser;
  std::unique_ptr<Client> other = std::make_unique<Client>(gate.port, "127.0.0.4");
  ASSERT_EQ(gatetest::decode_login_reply(login(*other, "bob", "b0b-pass")).code, 0u);
  std::vector<std::unique_ptr<Client>> alice;
  for (size_t i = 0; i < bound + 2; ++i) {
    alice.push_back(std::make_unique<Client>(gate.port, "127.0.0.4"));
    ASSERT_EQ(gatetest::decode_login_reply(login(*alice.back(), "alice", "secret")).code, 0u) << i;
  }
  const struct {
    const char* what;
    Client* connection;
    bool kept;
  } rows[] = {
      {"the oldest of the user's connections", alice[0].get(), false}, {"the second oldest", alice[1].get(), false},
      {"the third, within the bound", alice[2].get(), true},           {"the newest", alice.back().get(), true},
      {"another user's at the same address", other.get(), true},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    if (row.kept)
      EXPECT_EQ(row.connection->status().size(), 28u) << "not served";
    else
      EXPECT_TRUE(row.connection->closed_by_peer(5000)) << "kept";
  }
}

// Only a connection that signed in is kept however quiet it is: one that asked for the status,
// failed a sign-in or sent nothing is closed once quiet for the idle time.
TEST(GateLogin, OnlyASignedInConnectionStaysWhenQuiet) {
  ::setenv("KORVU_PUMP_IDLE_MS", "600", 1);
  kvtest::TestDatabase db;
  KV_REQUIRE_DB(db);
  ASSERT_TRUE(gatetest::load_fixture(db));
  Gate gate;
  ASSERT_TRUE(gate.start(gatetest::gate_settings(db, gatetest::free_base_port(), 6866)));
  Client signed_in(gate.port);
  ASSERT_EQ(gatetest::decode_login_reply(login(signed_in, "alice", "secret")).code, 0u);
  const struct {
    const char* what;
    std::function<bool(Client&)> act;
  } rows[] = {
      {"asked for the status", [](Client& c) { return c.status().size() == 28; }},
      {"failed a sign-in", [](Client& c) { return gatetest::decode_login_reply(login(c, "bob", "wrong")).code == 3; }},
      {"sent nothing", [](Client&) { return true; }},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    Client c(gate.port);
    ASSERT_TRUE(row.act(c));
    EXPECT_TRUE(c.closed_by_peer(10000));
  }
  EXPECT_EQ(signed_in.status().size(), 28u) << "the quiet signed-in connection is still served";
}

// A held-back sign-in whose connection closed before its reply: while it waits, connections come
// and go (their records recycled many times over); the late reply reaches no connection and
// touches no freed memory (AddressSanitizer), and the server goes on serving.
TEST(GateLogin, HeldBackReplyAfterItsConnectionClosed) {
  ::setenv("KORVU_PUMP_IDLE_MS", "600", 1);  // the engine sweeps closed records every 200 ms
  kvtest::TestDatabase db;
  KV_REQUIRE_DB(db);
  ASSERT_TRUE(gatetest::load_fixture(db));
  Gate gate;
  ASSERT_TRUE(gate.start(gatetest::gate_settings(db, gatetest::free_base_port(), 6866)));
  kv::Tfun_delay_runner& held = gate.main->worker()->delays();
  {
    Client c(gate.port);
    for (int i = 0; i < 7; ++i) EXPECT_EQ(gatetest::decode_login_reply(login(c, "bob", "guess")).code, 3u);
  }
  ASSERT_TRUE(wait_completed(held, 1));  // the seventh was held already
  {
    Client gone(gate.port);
    ASSERT_TRUE(gone.send_packet(12, gatetest::login_body("bob", gatetest::digest("b0b-pass"))));
    ASSERT_TRUE(kvtest::eventually([&] { return held.pending() != 0; }, 2000));
    ASSERT_EQ(held.pending(), 1u);
  }
  // Rounds of forty connections at once until the held check has run.
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  int rounds = 0;
  while (held.completed() < 2 && std::chrono::steady_clock::now() < deadline) {
    std::vector<std::unique_ptr<Client>> many;
    for (int i = 0; i < 40; ++i) {
      many.push_back(std::make_unique<Client>(gate.port));
      EXPECT_EQ(many.back()->status().size(), 28u);
    }
    many.clear();
    ++rounds;
  }
  EXPECT_EQ(held.completed(), 2u) << "after " << rounds << " rounds";
  Client after(gate.port);
  EXPECT_EQ(gatetest::decode_login_reply(login(after, "alice", "secret")).code, 0u);
}

}  // namespace
