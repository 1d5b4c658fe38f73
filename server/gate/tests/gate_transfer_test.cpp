// The login server's transfer connections, self-registration and reports over real loopback
// sockets against a fixture directory: a 100 MiB offline file up and down byte for byte, only for
// addresses with a signed-in user, names kept inside their folder, photos only for their owner,
// registration in each account mode followed by a sign-in, the usage report and the crash-report
// upload against a local web stub.
#include <gtest/gtest.h>
#include <httplib.h>
#include <zlib.h>

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <memory>
#include <mutex>
#include <thread>

#include "framework/account_packets.h"
#include "framework/transfer_protocol.h"
#include "platform/clock.h"
#include "platform/profile.h"
#include "server/gate/extras.h"
#include "server/gate/gate.h"
#include "server/gate/tests/gate_harness.h"
#include "testkit/eventually.h"
#include "testkit/heap_in_use.h"
#include "testkit/transfer_client.h"

namespace {

using gatetest::GateFolder;
using kvtest::Client;
using transfertest::download;
using transfertest::upload;

using gatetest::Gate;

// Sessions the kernel keeps (its presence table): alice at 127.0.0.1, bob at 127.0.0.2, and grace
// and o'neil behind one address, 127.0.0.5, each with the token of its attach reply.
bool add_sessions(kvtest::TestDatabase& db) {
  return db.run("INSERT INTO gtimustate (uid,ustate,uguid,uip) VALUES (1,0,'token-alice','127.0.0.1'),"
                "(2,0,'token-bob','127.0.0.2'),(7,0,'token-grace','127.0.0.5'),(6,0,'token-oneil','127.0.0.5')");
}

TEST(GateTransfer, HundredMebibytesOnlyForSignedInAddressesAndNamesStayInside) {
  kvtest::TestDatabase db;
  KV_REQUIRE_DB(db);
  ASSERT_TRUE(gatetest::load_fixture(db));
  Gate gate;
  ASSERT_TRUE(gate.start(gatetest::gate_settings(db, gatetest::free_base_port(), 6866)));
  const std::vector<uint8_t> small = transfertest::pattern(3000, 2);
  // Nobody signed in yet: nothing is served.
  EXPECT_FALSE(upload(gate.port, "127.0.0.1", 1, 7, "x.trs", small, false, 0, "token-alice").accepted);
  ASSERT_TRUE(add_sessions(db));

  // alice sends an offline file of 100 MiB; it comes back byte for byte.
  const std::vector<uint8_t> big = transfertest::pattern(100u << 20, 11);
  auto up = upload(gate.port, "127.0.0.1", 1, 7, "0F2A-big.trs", big, false, 0, "token-alice");
  ASSERT_TRUE(up.accepted);
  ASSERT_TRUE(up.complete);
  auto down = download(gate.port, "127.0.0.1", 1, 7, "0F2A-big.trs", false, "token-alice");
  ASSERT_TRUE(down.found);
  EXPECT_EQ(down.size, big.size());
  EXPECT_TRUE(down.data == big);
  EXPECT_TRUE(down.closed_after);
  // bob cannot put another file in its place; without a session token nobody reads it.
  auto over = upload(gate.port, "127.0.0.2", 2, 7, "0F2A-big.trs", small, false, 0, "token-bob");
  EXPECT_TRUE(over.accepted);
  EXPECT_FALSE(over.complete);
  auto stranger = download(gate.port, "127.0.0.3", 2, 7, "0F2A-big.trs", false);
  EXPECT_FALSE(stranger.found);
  EXPECT_TRUE(stranger.closed_after);
  EXPECT_FALSE(download(gate.port, "127.0.0.1", 1, 7, "0F2A-big.trs", false).found);
  auto again = download(gate.port, "127.0.0.1", 1, 7, "0F2A-big.trs", false, "token-alice");
  EXPECT_TRUE(again.data == big);

  struct NameRow {
    const char* name;
    uint16_t kind;
  };
  const NameRow bad[] = {{"../x", 7}, {"/etc/passwd", 0}, {"..", 2}, {"a/b", 7}, {"a\\b", 0}, {"", 7}};
  for (const NameRow& row : bad) {
    auto w = upload(gate.port, "127.0.0.1", 1, row.kind, row.name, small, false, 0, "token-alice");
    EXPECT_FALSE(w.accepted) << row.name;
    auto r = download(gate.port, "127.0.0.1", 1, row.kind, row.name, false, "token-alice");
    EXPECT_TRUE(r.answered) << row.name;
    EXPECT_FALSE(r.found) << row.name;
  }
  EXPECT_FALSE(kv::file_exists(gate.folder.path() + "/data/x"));

  // Photos: only the owner's own, under the owner's id.
  struct PhotoRow {
    const char* what;
    const char* from;
    uint32_t id;
    const char* name;
    const char* token;
    bool stored;
  };
  const PhotoRow photos[] = {
      {"alice's own photo", "127.0.0.1", 1, "1", "token-alice", true},
      {"alice's photo again replaces it", "127.0.0.1", 1, "1", "token-alice", true},
      {"bob over alice's photo", "127.0.0.2", 1, "1", "token-bob", false},
      {"bob names alice's file with his id", "127.0.0.2", 2, "1", "token-bob", false},
      {"bob with alice's token from his address", "127.0.0.2", 1, "1", "token-alice", false},
      {"bob without a token", "127.0.0.2", 2, "2", "", false},
      {"bob's own photo", "127.0.0.2", 2, "2", "token-bob", true},
  };
  for (const PhotoRow& row : photos) {
    auto w = upload(gate.port, row.from, row.id, 2, row.name, transfertest::pattern(500, row.id), false, 2, row.token);
    EXPECT_EQ(w.complete, row.stored) << row.what;
  }
  auto photo = download(gate.port, "127.0.0.2", 0, 2, "1", false);
  EXPECT_TRUE(photo.data == transfertest::pattern(500, 1));

  // Snapshots that name a user are that user's alone.
  struct SnapRow {
    const char* what;
    const char* from;
    uint32_t id;
    uint16_t kind;
    bool served;
  };
  const SnapRow snaps[] = {
      {"alice's organisation", "127.0.0.1", 1, 8, true},
      {"bob's organisation from alice's address", "127.0.0.1", 2, 8, false},
      {"texts from a signed-in address", "127.0.0.2", 0, 10, true},
      {"texts from a stranger", "127.0.0.3", 0, 10, false},
      {"alice's clubs", "127.0.0.1", 1, 11, true},
  };
  for (const SnapRow& row : snaps) {
    auto r = download(gate.port, row.from, row.id, row.kind, "", false);
    EXPECT_EQ(r.found, row.served) << row.what;
    if (row.served) {
      ASSERT_GE(r.data.size(), 4u) << row.what;
      std::vector<uint8_t> raw(kv::load_u32(r.data.data()));
      uLongf n = raw.size();
      EXPECT_EQ(::uncompress(raw.data(), &n, r.data.data() + 4, r.data.size() - 4), Z_OK) << row.what;
    }
  }
}

// The monotonic clock of the servers in this process, moved on by the test.
class MovedClock : public kv::Clock {
 public:
  std::atomic<uint64_t> ahead_ms{0};
  uint64_t tick_ms() override {
    return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                     std::chrono::steady_clock::now().time_since_epoch())
                                     .count()) +
           ahead_ms.load();
  }
  int64_t unix_time() override {
    return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
  }
};

// A sign-in on the login port (the kernel's presence table empty) opens its user's lists at its
// own address for the grace time after it, and nothing else: not another user's lists, not the
// lists at another address, not an offline file without a session token; a failed sign-in opens
// nothing. A sign-out or a new password told to the kernel does not end what the address may
// open before the grace time does.
TEST(GateTransfer, ASignInOpensItsUsersListsAtItsAddressForTheGraceTime) {
  MovedClock clock;
  kv::set_clock_for_test(&clock);
  struct ClockBack {
    ~ClockBack() { kv::set_clock_for_test(nullptr); }
  } clock_back;
  kvtest::TestDatabase db;
  KV_REQUIRE_DB(db);
  ASSERT_TRUE(gatetest::load_fixture(db));
  Gate gate;
  ASSERT_TRUE(gate.start(gatetest::gate_settings(db, gatetest::free_base_port(), 6866)));
  ASSERT_TRUE(kv::make_dirs(gate.folder.path() + "/data/transfer"));
  {
    FILE* f = std::fopen((gate.folder.path() + "/data/transfer/5D1C-held.trs").c_str(), "wb");
    ASSERT_NE(f, nullptr);
    std::fputs("an offline file", f);
    std::fclose(f);
  }
  EXPECT_EQ(gate.sign_in("127.0.0.21", "alice", "secret"), 1u);
  EXPECT_EQ(gate.sign_in("127.0.0.23", "bob", "wrong"), 0u);

  struct Row {
    const char* what;
    const char* from;
    uint32_t id;
    uint16_t kind;
    const char* name;
    const char* token;
    bool served;
  };
  const Row signed_in[] = {
      {"alice's organisation at her address", "127.0.0.21", 1, 8, "", "", true},
      {"alice's clubs at her address", "127.0.0.21", 1, 11, "", "", true},
      {"alice's contact groups at her address", "127.0.0.21", 1, 22, "", "", true},
      {"the users' texts at her address", "127.0.0.21", 0, 10, "", "", true},
      {"alice's organisation at another address", "127.0.0.22", 1, 8, "", "", false},
      {"alice's contact groups at another address", "127.0.0.22", 1, 22, "", "", false},
      {"the users' texts at another address", "127.0.0.22", 0, 10, "", "", false},
      {"bob's organisation at alice's address", "127.0.0.21", 2, 8, "", "", false},
      {"bob's contact groups at alice's address", "127.0.0.21", 2, 22, "", "", false},
      {"bob's organisation where he failed", "127.0.0.23", 2, 8, "", "", false},
      {"an offline file at alice's address without a token", "127.0.0.21", 1, 7, "5D1C-held.trs", "", false},
      {"an offline file at alice's address with a made-up token", "127.0.0.21", 1, 7, "5D1C-held.trs", "token-x",
       false},
  };
  const Row past_grace[] = {
      {"alice's organisation at her address past the grace time", "127.0.0.21", 1, 8, "", "", false},
      {"the users' texts at her address past the grace time", "127.0.0.21", 0, 10, "", "", false},
  };
  const auto check = [&](const Row& row) {
    auto r = download(gate.port, row.from, row.id, row.kind, row.name, false, row.token);
    EXPECT_TRUE(r.answered) << row.what;
    EXPECT_EQ(r.found, row.served) << row.what;
    if (!row.served) {
      EXPECT_TRUE(r.closed_after) << row.what;
    }
  };
  for (const Row& row : signed_in) check(row);
  // The grace time counts from the sign-in, whatever the kernel says of the session since.
  ASSERT_TRUE(db.run("INSERT INTO gtimustate (uid,ustate,uguid,uip) VALUES (1,4,'token-alice','127.0.0.21')"));
  ASSERT_TRUE(db.run("UPDATE gtimuser SET password = 'changed' WHERE uid = 1"));
  clock.ahead_ms = kv::gate::kSignInGraceMs - 60 * 1000;
  check(signed_in[0]);
  clock.ahead_ms = kv::gate::kSignInGraceMs + 1000;
  for (const Row& row : past_grace) check(row);
}

// Two users signed in behind one address: neither writes the other's photo or offline file with
// his own token; every upload is bounded by the login reply's limit of a file sent through the
// server; a kind-0 upload never lands where the web service publishes files.
TEST(GateTransfer, TwoUsersBehindOneAddressAndUploadLimits) {
  kvtest::TestDatabase db;
  KV_REQUIRE_DB(db);
  ASSERT_TRUE(gatetest::load_fixture(db));
  ASSERT_TRUE(add_sessions(db));
  Gate gate;
  gate.folder.write("/config/filesetting.ini", "[setting]\nofflinemaxsize=1\n");
  ASSERT_TRUE(gate.start(gatetest::gate_settings(db, gatetest::free_base_port(), 6866)));
  const std::vector<uint8_t> small = transfertest::pattern(4000, 5);
  struct Row {
    const char* what;
    uint32_t id;
    uint16_t kind;
    const char* name;
    size_t size;
    const char* token;
    bool stored;
  };
  const Row rows[] = {
      {"grace's own photo", 7, 2, "7", 4000, "token-grace", true},
      {"grace writes o'neil's photo", 6, 2, "6", 4000, "token-grace", false},
      {"o'neil's own photo", 6, 2, "6", 4000, "token-oneil", true},
      {"grace's offline file", 7, 7, "g.trs", 4000, "token-grace", true},
      {"grace sends as o'neil", 6, 7, "o.trs", 4000, "token-grace", false},
      {"an offline file without a token", 7, 7, "n.trs", 4000, "", false},
      {"an offline file of exactly the limit", 7, 7, "limit.trs", 1u << 20, "token-grace", true},
      {"an offline file past the limit", 7, 7, "over.trs", (1u << 20) + 1, "token-grace", false},
      {"a file of kind 0", 7, 0, "korvu_update.exe", 4000, "token-grace", true},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.what);
    auto w = upload(gate.port, "127.0.0.5", r.id, r.kind, r.name, transfertest::pattern(r.size, r.id), false,
                    r.kind == 2 ? 2 : 0, r.token);
    EXPECT_EQ(w.complete, r.stored);
  }
  // o'neil's photo is his own, not grace's attempt.
  EXPECT_TRUE(download(gate.port, "127.0.0.5", 0, 2, "6", false).data == transfertest::pattern(4000, 6));
  // Offline files are read with a token of a user signed in from the address.
  EXPECT_TRUE(download(gate.port, "127.0.0.5", 7, 7, "g.trs", false, "token-oneil").found);
  EXPECT_FALSE(download(gate.port, "127.0.0.5", 7, 7, "g.trs", false, "token-bob").found);
  // The kind-0 file is nowhere the web service serves from.
  EXPECT_FALSE(kv::file_exists(gate.folder.path() + "/webroot/files/korvu_update.exe"));
  EXPECT_TRUE(kv::file_exists(gate.folder.path() + "/data/upload/korvu_update.exe"));
}

// --- self-registration

// The body of a 1011 as the client's sign-up form writes it (the packet less its head).
std::vector<uint8_t> register_body(uint32_t mode, uint32_t did, const std::string& account, const std::string& name,
                                   const std::string& password, uint32_t first, uint32_t last) {
  kv::tag_register_request_fields f;
  f.mode = mode;
  f.did = did;
  f.account = account;
  f.name = name;
  f.first_sex = true;
  f.password = gatetest::digest(password);
  f.first = first;
  f.last = last;
  uint8_t packet[kv::kRegisterRequestSize];
  kv::write_register_request(packet, f);
  return std::vector<uint8_t>(packet + kv::kPacketHeadSize, packet + kv::kRegisterRequestSize);
}

struct RegResult {
  uint32_t failed = 9, code = 9, uid = 0;
  std::string account;
};

RegResult do_register(int port, const std::vector<uint8_t>& body) {
  RegResult r;
  Client c(port);
  if (!c.send_packet(1011, body)) return r;
  auto p = gatetest::read_packet(c);
  kv::tag_register_reply_fields reply;
  if (p.size() != 92 || kv::packet_command(p.data()) != 1012 || !kv::read_register_reply(p.data(), p.size(), reply))
    return r;
  r.failed = reply.failed ? 1 : 0;
  r.code = reply.code;
  r.uid = reply.uid;
  r.account = reply.account;
  return r;
}

using kvtest::heap_in_use;

// A company of 30,000 users whose names hardly compress: a company list of about a MiB.
bool add_large_company(kvtest::TestDatabase& db) {
  return db.run(
             "insert into gtimuser (uid,account,name,password,salt) select 20000 + seq, concat('load', 20000 + seq), "
             "concat(md5(rand()), md5(rand())), '', '' from seq_0_to_29999") &&
         db.run("insert into gtimdeptuser (uid,did,sortid) select 20000 + seq, 1 + seq % 2, seq from seq_0_to_29999");
}

// Opens a company-list transfer (kind 8) for alice and reads its size reply; 0 when refused.
uint32_t open_company_list(transfertest::Conn& c) {
  if (!c.ok() || !c.send_raw(transfertest::packet(1500, transfertest::Body().u32(1).u16(8).text("").b))) return 0;
  std::vector<uint8_t> p = c.read_packet(20000);
  kv::tag_transfer_size size;
  if (p.size() < 12 || kv::packet_command(p.data()) != 1501 ||
      !kv::read_transfer_size32(p.data(), static_cast<uint32_t>(p.size()), size) || size.status != 0 || !size.has_size)
    return 0;
  return size.size;
}

// A thousand connections that ask for the company list and never read it hold the one cached
// list between them, not a copy each.
TEST(GateTransfer, AThousandCompanyListsNeverReadHoldOneList) {
  kvtest::TestDatabase db;
  KV_REQUIRE_DB(db);
  ASSERT_TRUE(gatetest::load_fixture(db));
  ASSERT_TRUE(add_large_company(db));
  Gate gate;
  ASSERT_TRUE(gate.start(gatetest::gate_settings(db, gatetest::free_base_port(), 6866)));
  ASSERT_TRUE(add_sessions(db));
  // The first asker has the list built and compressed; everyone after shares it.
  size_t blob = 0;
  {
    transfertest::Conn first(gate.port, "127.0.0.1");
    blob = open_company_list(first);
  }
  ASSERT_GT(blob, size_t{512} << 10) << "the list must be large enough to tell one from many";

  constexpr int kConnections = 1000;
  const size_t before = heap_in_use();
  std::vector<std::unique_ptr<transfertest::Conn>> held;
  for (int i = 0; i < kConnections; ++i) {
    held.push_back(std::make_unique<transfertest::Conn>(gate.port, "127.0.0.1"));
    ASSERT_EQ(open_company_list(*held.back()), blob) << "connection " << i;
  }
  const size_t after = heap_in_use();
  std::printf("%d unread lists of %zu bytes: the heap grew by %zu bytes\n", kConnections, blob,
              after - std::min(after, before));
  EXPECT_EQ(gate.main->extras()->open_transfers(), static_cast<size_t>(kConnections));
  EXPECT_LT(after - std::min(after, before), blob + (size_t{16} << 20))
      << kConnections << " unread lists of " << blob << " bytes grew the heap by " << (after - before) << " bytes";
}

// Reads of a stored file (kind 0) opened and left after their first piece hold no read-ahead chunk
// each: 200 of them grow the heap by far less than a chunk (128 KiB) a connection.
TEST(GateTransfer, FileReadsLeftAfterAPieceHoldNoChunkEach) {
  kvtest::TestDatabase db;
  KV_REQUIRE_DB(db);
  ASSERT_TRUE(gatetest::load_fixture(db));
  Gate gate;
  ASSERT_TRUE(gate.start(gatetest::gate_settings(db, gatetest::free_base_port(), 6866)));
  ASSERT_TRUE(add_sessions(db));
  gate.folder.write("/webroot/files/update.bin", std::string(1 << 20, 'u'));
  using transfertest::Body;
  using transfertest::packet;
  constexpr int kConnections = 200;
  std::vector<std::unique_ptr<transfertest::Conn>> held;
  const size_t before = heap_in_use();
  for (int i = 0; i < kConnections; ++i) {
    held.push_back(std::make_unique<transfertest::Conn>(gate.port, "127.0.0.1"));
    transfertest::Conn& c = *held.back();
    ASSERT_TRUE(c.send_raw(packet(1500, Body().u32(1).u16(0).text("update.bin").b))) << i;
    std::vector<uint8_t> size = c.read_packet();
    ASSERT_TRUE(size.size() >= 12 && kv::packet_command(size.data()) == 1501) << i;
    ASSERT_TRUE(c.send_raw(packet(1502, Body().u32(0).u32(0).u16(4096).b))) << i;
    std::vector<uint8_t> piece = c.read_packet();
    ASSERT_EQ(piece.size(), 22u + 4096u) << i;
  }
  const size_t after = heap_in_use();
  EXPECT_EQ(gate.main->extras()->open_transfers(), static_cast<size_t>(kConnections));
  EXPECT_LT(after - std::min(after, before), size_t{kConnections} * 32 * 1024)
      << kConnections << " file reads left open grew the heap by " << (after - before) << " bytes";
}

// A transfer connection that holds a list and asks for nothing is closed after the idle time; one
// that keeps asking for pieces is not.
TEST(GateTransfer, AQuietConnectionHoldingAListIsClosed) {
  ::setenv("KORVU_PUMP_IDLE_MS", "1500", 1);
  kvtest::TestDatabase db;
  KV_REQUIRE_DB(db);
  ASSERT_TRUE(gatetest::load_fixture(db));
  ASSERT_TRUE(add_large_company(db));
  Gate gate;
  ASSERT_TRUE(gate.start(gatetest::gate_settings(db, gatetest::free_base_port(), 6866)));
  ASSERT_TRUE(add_sessions(db));
  std::vector<std::unique_ptr<transfertest::Conn>> quiet;
  for (int i = 0; i < 20; ++i) {
    quiet.push_back(std::make_unique<transfertest::Conn>(gate.port, "127.0.0.1"));
    ASSERT_GT(open_company_list(*quiet.back()), 0u);
  }
  transfertest::Conn reader(gate.port, "127.0.0.1");
  const uint32_t size = open_company_list(reader);
  ASSERT_GT(size, 0u);
  // The reader asks for a piece every 300 ms: well inside the idle time each time.
  uint32_t offset = 0;
  auto read_piece = [&] {
    if (!reader.send_raw(transfertest::packet(1502, transfertest::Body().u32(offset).u32(0).u16(4096).b))) return false;
    std::vector<uint8_t> piece = reader.read_packet();
    kv::tag_transfer_piece got;
    if (piece.size() < 22 || kv::packet_command(piece.data()) != 1503 ||
        !kv::read_transfer_piece(piece.data(), static_cast<uint32_t>(piece.size()), got))
      return false;
    offset += got.count;
    return true;
  };
  ASSERT_TRUE(kvtest::eventually(
      [&] {
        if (!read_piece()) return true;  // ends the wait; checked below
        return gate.main->extras()->open_transfers() == 1;
      },
      30000, 300));
  EXPECT_TRUE(read_piece()) << "the connection that reads is still served";
  for (auto& c : quiet) EXPECT_TRUE(c->closed_by_peer(5000));
  EXPECT_EQ(gate.main->extras()->open_transfers(), 1u);
}

// A stranger holds no connection of the login port for nothing: a thousand transfers of a kind the
// port does not serve (12) are answered and ended at once, and a transfer that holds a file, an
// upload or a piece request without a list is closed once it has asked for nothing for the idle
// time; meanwhile an honest client downloads the large company list slowly, a piece at a time
// always inside the idle time, and gets all of it.
TEST(GateTransfer, NothingHoldsAConnectionForNothing) {
  constexpr int kIdleMs = 1500;
  ::setenv("KORVU_PUMP_IDLE_MS", std::to_string(kIdleMs).c_str(), 1);
  kvtest::TestDatabase db;
  KV_REQUIRE_DB(db);
  ASSERT_TRUE(gatetest::load_fixture(db));
  ASSERT_TRUE(add_large_company(db));
  Gate gate;
  ASSERT_TRUE(gate.start(gatetest::gate_settings(db, gatetest::free_base_port(), 6866)));
  ASSERT_TRUE(add_sessions(db));
  gate.folder.write("/webroot/files/update.bin", std::string(100000, 'u'));
  using transfertest::Body;
  using transfertest::packet;

  transfertest::Conn reader(gate.port, "127.0.0.1");
  const uint32_t size = open_company_list(reader);
  ASSERT_GT(size, uint32_t{512} << 10);
  std::vector<uint8_t> list;
  // Eight pieces a step, a step every 300 ms: the download takes many idle times, each wait short.
  auto read_some = [&] {
    for (int i = 0; i < 8 && list.size() < size; ++i) {
      if (!reader.send_raw(packet(1502, Body().u32(static_cast<uint32_t>(list.size())).u32(0).u16(4096).b)))
        return true;
      std::vector<uint8_t> piece = reader.read_packet();
      if (piece.size() < 22 || kv::packet_command(piece.data()) != 1503) return true;
      list.insert(list.end(), piece.begin() + 22, piece.end());
    }
    return list.size() >= size;
  };

  // A thousand transfers of the order list, which the login server does not keep.
  constexpr int kStrangers = 1000;
  std::vector<std::unique_ptr<transfertest::Conn>> strangers;
  std::vector<std::chrono::steady_clock::time_point> opened;
  for (int i = 0; i < kStrangers; ++i) {
    strangers.push_back(std::make_unique<transfertest::Conn>(gate.port, "127.0.0.1"));
    opened.push_back(std::chrono::steady_clock::now());
    ASSERT_TRUE(strangers.back()->send_raw(packet(1500, Body().u32(1).u16(12).text("").b))) << i;
    if (i % 100 == 99) {
      ASSERT_FALSE(read_some()) << "the list ended early";
    }
  }
  int ended = 0;
  for (int i = 0; i < kStrangers; ++i) {
    // Within the idle time of its own open (a tenth of a second more to look at an early close).
    auto left = [&] {
      const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
          opened[i] + std::chrono::milliseconds(kIdleMs) - std::chrono::steady_clock::now());
      return static_cast<int>(std::max<int64_t>(ms.count(), 100));
    };
    std::vector<uint8_t> answer = strangers[i]->read_packet(left());
    kv::tag_transfer_size size;
    if (answer.size() == 18 && kv::read_transfer_size32(answer.data(), 18, size) &&
        size.status == kv::kTransferStatusNone && strangers[i]->closed_by_peer(left()))
      ++ended;
  }
  EXPECT_EQ(ended, kStrangers) << "transfers of kind 12 answered and closed within the idle time";

  // Transfers that hold something and go quiet.
  const struct {
    const char* what;
    std::vector<uint8_t> first;  // the connection's first packet
  } quiet_rows[] = {
      {"a file opened for reading", packet(1500, Body().u32(1).u16(0).text("update.bin").b)},
      {"an upload opened",
       packet(1504, transfertest::with_token(Body().u32(1).u16(7).u64(100000).text("q.trs"), "token-alice").b)},
      {"a piece asked for before anything was opened", packet(1502, Body().u32(0).u32(0).u16(16).b)},
  };
  std::vector<std::unique_ptr<transfertest::Conn>> quiet;
  for (const auto& row : quiet_rows) {
    quiet.push_back(std::make_unique<transfertest::Conn>(gate.port, "127.0.0.1"));
    ASSERT_TRUE(quiet.back()->send_raw(row.first)) << row.what;
  }
  ASSERT_TRUE(kvtest::eventually(read_some, 60000, 300));
  EXPECT_EQ(list.size(), size) << "the honest slow download completes";
  for (size_t i = 0; i < quiet.size(); ++i) {
    EXPECT_TRUE(quiet[i]->closed_by_peer(kIdleMs + 5000)) << quiet_rows[i].what;
  }
  EXPECT_TRUE(kvtest::eventually([&] { return gate.main->extras()->open_transfers() == 0; }, 5000));
}

// The quiet sweep runs on the timer thread while a connection's worker opens a list again on the
// same connection, replacing what the transfer serves: the sweep reads only what the worker never
// replaces (a thread checker watches this one).
TEST(GateTransfer, TheSweepReadsNothingASecondOpenReplaces) {
  kvtest::TestDatabase db;
  KV_REQUIRE_DB(db);
  ASSERT_TRUE(gatetest::load_fixture(db));
  Gate gate;
  ASSERT_TRUE(gate.start(gatetest::gate_settings(db, gatetest::free_base_port(), 6866)));
  ASSERT_TRUE(add_sessions(db));
  transfertest::Conn c(gate.port, "127.0.0.1");
  ASSERT_GT(open_company_list(c), 0u);
  std::atomic<bool> opening{true};
  std::atomic<int> sweeps{0};
  std::thread sweep([&] {
    // Nothing is quiet for a day: the sweep looks at every transfer and closes none.
    while (opening.load()) {
      EXPECT_EQ(gate.main->extras()->close_quiet_transfers(kv::get_tick_count64(), 86400000u), 0u);
      ++sweeps;
    }
  });
  int opened = 0;
  for (int i = 0; i < 200; ++i) opened += open_company_list(c) > 0 ? 1 : 0;
  opening = false;
  sweep.join();
  EXPECT_EQ(opened, 200) << "every second open is served on the same connection";
  EXPECT_GT(sweeps.load(), 0);
  EXPECT_EQ(gate.main->extras()->open_transfers(), 1u);
}

// A sign-in sent on a transfer connection is not taken: the connection stays the transfer's, which
// goes on serving it, and its close frees the transfer.
TEST(GateTransfer, ASignInOnATransferConnectionLeavesItTheTransfers) {
  kvtest::TestDatabase db;
  KV_REQUIRE_DB(db);
  ASSERT_TRUE(gatetest::load_fixture(db));
  Gate gate;
  ASSERT_TRUE(gate.start(gatetest::gate_settings(db, gatetest::free_base_port(), 6866)));
  ASSERT_TRUE(add_sessions(db));
  kv::Tdrop_counter& drops = gate.main->worker()->drops();
  {
    transfertest::Conn c(gate.port, "127.0.0.1");
    ASSERT_GT(open_company_list(c), 0u);
    EXPECT_EQ(gate.main->extras()->open_transfers(), 1u);
    ASSERT_TRUE(c.send_raw(transfertest::packet(12, gatetest::login_body("alice", gatetest::digest("secret")))));
    ASSERT_TRUE(c.send_raw(transfertest::packet(1502, transfertest::Body().u32(0).u32(0).u16(64).b)));
    std::vector<uint8_t> piece = c.read_packet();
    ASSERT_GE(piece.size(), 12u);
    EXPECT_EQ(kv::packet_command(piece.data()), 1503u) << "the transfer is served on after the sign-in";
    EXPECT_EQ(drops.count(12, kv::kDropState), 1u);
  }
  EXPECT_TRUE(kvtest::eventually([&] { return gate.main->extras()->open_transfers() == 0; }, 5000))
      << "the transfer outlives its connection";
}

// An address holds at most [base] maxperaddress connections of the login port that are not signed
// in: one more is closed at once and counted, other addresses are served, and a closed connection
// makes room again.
TEST(GateTransfer, AnAddressHoldsAtMostItsConnections) {
  kvtest::TestDatabase db;
  KV_REQUIRE_DB(db);
  ASSERT_TRUE(gatetest::load_fixture(db));
  Gate gate;
  ASSERT_TRUE(gate.start(gatetest::gate_settings(db, gatetest::free_base_port(), 6866, "maxperaddress=3\n")));
  kv::Tdrop_counter& drops = gate.main->worker()->drops();
  const uint64_t refused_before = drops.count(0, kv::kDropAddressLimit);
  // A status request is answered on a connection the server took.
  auto served = [&](transfertest::Conn& c) {
    if (!c.ok() || !c.send_raw(transfertest::packet(kv::kCmdStatus, {}))) return false;
    std::vector<uint8_t> reply = c.read_packet();
    return reply.size() >= 12 && kv::packet_command(reply.data()) == kv::kCmdStatus;
  };
  std::vector<std::unique_ptr<transfertest::Conn>> held;
  for (int i = 0; i < 3; ++i) {
    held.push_back(std::make_unique<transfertest::Conn>(gate.port, "127.0.0.1"));
    ASSERT_TRUE(served(*held.back())) << "connection " << i << " of the address";
  }
  {
    transfertest::Conn fourth(gate.port, "127.0.0.1");
    EXPECT_TRUE(fourth.closed_by_peer(5000)) << "a fourth connection of the address is refused";
  }
  transfertest::Conn other(gate.port, "127.0.0.2");
  EXPECT_TRUE(served(other)) << "another address is served";
  EXPECT_TRUE(kvtest::eventually([&] { return drops.count(0, kv::kDropAddressLimit) == refused_before + 1; }, 10000))
      << "the refusal is counted";
  held.pop_back();
  bool room = kvtest::eventually(
      [&] {
        transfertest::Conn again(gate.port, "127.0.0.1");
        return served(again);
      },
      5000, 50);
  EXPECT_TRUE(room) << "a closed connection makes room for another";
  // Signed-in connections leave their address's share: an office behind one address signs in
  // more users than the share, and the address still has its share for connections not signed in.
  std::vector<std::unique_ptr<kvtest::Client>> signed_in;
  for (int i = 0; i < 5; ++i) {
    signed_in.push_back(std::make_unique<kvtest::Client>(gate.port, "127.0.0.3"));
    ASSERT_TRUE(signed_in.back()->send_packet(12, gatetest::login_body("alice", gatetest::digest("secret"))));
    const auto reply = gatetest::decode_login_reply(gatetest::read_packet(*signed_in.back()));
    ASSERT_TRUE(reply.result == 0 && reply.code == 0) << "sign-in " << i << " of the address";
  }
  std::vector<std::unique_ptr<transfertest::Conn>> besides;
  for (int i = 0; i < 3; ++i) {
    besides.push_back(std::make_unique<transfertest::Conn>(gate.port, "127.0.0.3"));
    EXPECT_TRUE(served(*besides.back())) << "connection " << i << " besides the sign-ins";
  }
}

TEST(GateRegister, EachModeCreatesAnAccountThatSignsIn) {
  kvtest::TestDatabase db;
  KV_REQUIRE_DB(db);
  ASSERT_TRUE(gatetest::load_fixture(db));
  ASSERT_TRUE(db.run("UPDATE gtimdept SET regswitch=1, regtype=0 WHERE did=1"));
  ASSERT_TRUE(db.run("INSERT INTO gtimdept (did,pdid,level,name,displayorder,regswitch,regtype,regprefix,regbegin,"
                     "regend,createtime) VALUES (3,0,1,'Temps',3,1,2,'',1000,1002,NOW()),"
                     "(4,0,1,'Agents',4,1,1,'abc',0,0,NOW())"));
  // New ids stay below the sign-in range limit (listsize 1000) of the settings.
  ASSERT_TRUE(db.run("DELETE FROM gtimuser WHERE uid=1000"));
  ASSERT_TRUE(db.run("INSERT INTO gtimuser (uid,account,name,password,salt) VALUES (8,'1000','x','',''),(9,'1001','y','','')"));
  ASSERT_TRUE(db.run("ALTER TABLE gtimuser AUTO_INCREMENT = 10"));
  Gate gate;
  ASSERT_TRUE(gate.start(gatetest::gate_settings(db, gatetest::free_base_port(), 6866, "",
                                                 "[regid]\nswitch=1\n[defaultpurview]\nnewuser=1101111111111111111111100\n")));

  struct Row {
    const char* what;
    uint32_t mode, did;
    const char* account;
    uint32_t first, last;
    uint32_t code;
    const char* created;  // the account that comes back
  };
  const Row rows[] = {
      {"typed account", 0, 1, "newbie", 0, 0, 0, "newbie"},
      {"prefixed account", 1, 4, "abc12", 0, 0, 0, "abc12"},
      {"numbered account: 1000 and 1001 are taken", 2, 3, "", 1000, 1002, 0, "1002"},
      {"numbered account: the range is full", 2, 3, "", 1000, 1002, 1, ""},
      {"a range beyond the department's is bounded by it", 2, 3, "", 1003, 900000, 1, ""},
      {"account exists", 0, 1, "alice", 0, 0, 2, ""},
      {"department closed for registration", 0, 2, "closed1", 0, 0, 5, ""},
      {"department missing", 0, 77, "nowhere", 0, 0, 5, ""},
      {"empty account", 0, 1, "", 0, 0, 1, ""},
      {"quote in the account is a value", 0, 1, "o'hara", 0, 0, 0, "o'hara"},
  };
  for (const Row& row : rows) {
    RegResult r = do_register(gate.port, register_body(row.mode, row.did, row.account, "New Person", "pw-1234",
                                                       row.first, row.last));
    EXPECT_EQ(r.code, row.code) << row.what;
    EXPECT_EQ(r.failed, row.code == 0 ? 0u : 1u) << row.what;
    if (row.code != 0) {
      EXPECT_EQ(r.uid, 0u) << row.what;
      continue;
    }
    EXPECT_EQ(r.account, row.created) << row.what;
    // In the directory, in the department, and able to sign in.
    EXPECT_EQ(db.column("SELECT uid FROM gtimuser WHERE account='" + std::string(row.created[0] == 'o' ? "o''hara" : row.created) + "'"),
              std::vector<std::string>{std::to_string(r.uid)})
        << row.what;
    EXPECT_EQ(db.column("SELECT did FROM gtimdeptuser WHERE uid=" + std::to_string(r.uid)),
              std::vector<std::string>{std::to_string(row.did)})
        << row.what;
    EXPECT_EQ(gate.sign_in("127.0.0.1", row.created, "pw-1234"), r.uid) << row.what;
  }
  EXPECT_EQ(db.column("SELECT count(*) FROM gtimuser WHERE account='closed1'"), std::vector<std::string>{"0"});

  // The department list: 1010 and the kind-18 download need no sign-in.
  Client c(gate.port, "127.0.0.9");
  uint8_t ask[kv::kRegisterInfoRequestSize];
  kv::write_register_info_request(ask);
  ASSERT_TRUE(c.send_packet(1009, std::vector<uint8_t>(ask + kv::kPacketHeadSize, ask + sizeof ask)));
  auto list = gatetest::read_packet(c);
  ASSERT_GE(list.size(), 32u);
  EXPECT_EQ(kv::packet_command(list.data()), 1010u);
  kv::tag_register_info_fields info;
  ASSERT_TRUE(kv::read_register_info(list.data(), list.size(), info));
  EXPECT_TRUE(info.open);
  EXPECT_EQ(info.count, 4u);
  std::vector<uint8_t> raw(8192);
  if (info.compressed) {
    uLongf n = raw.size();
    ASSERT_LE(info.packed_length, list.size() - info.head);
    ASSERT_EQ(::uncompress(raw.data(), &n, list.data() + info.head, info.packed_length), Z_OK);
    raw.resize(n);
  } else {
    raw.assign(list.begin() + info.head, list.end());
  }
  ASSERT_GE(raw.size(), 4u);
  EXPECT_EQ(kv::load_u32(raw.data()), 4u);
  auto blob = download(gate.port, "127.0.0.9", 0, 18, "", false);
  ASSERT_TRUE(blob.found);
  std::vector<uint8_t> raw18(kv::load_u32(blob.data.data()));
  uLongf n18 = raw18.size();
  ASSERT_EQ(::uncompress(raw18.data(), &n18, blob.data.data() + 4, blob.data.size() - 4), Z_OK);
  EXPECT_TRUE(raw18 == raw);
}

// Self-registration needs no sign-in: one address registers 20 accounts, then it is held back,
// while another address still registers.
TEST(GateRegister, ThrottledPerAddress) {
  kvtest::TestDatabase db;
  KV_REQUIRE_DB(db);
  ASSERT_TRUE(gatetest::load_fixture(db));
  ASSERT_TRUE(db.run("UPDATE gtimdept SET regswitch=1, regtype=0 WHERE did=1"));
  ASSERT_TRUE(db.run("ALTER TABLE gtimuser AUTO_INCREMENT = 100"));
  Gate gate;
  ASSERT_TRUE(gate.start(gatetest::gate_settings(db, gatetest::free_base_port(), 6866, "",
                                                 "[regid]\nswitch=1\n")));
  auto register_from = [&](const char* from, const std::string& account) {
    RegResult r;
    Client c(gate.port, from);
    if (!c.send_packet(1011, register_body(0, 1, account, "Someone", "pw-1234", 0, 0))) return r;
    auto p = gatetest::read_packet(c);
    kv::tag_register_reply_fields reply;
    if (p.size() == 92 && kv::read_register_reply(p.data(), p.size(), reply)) r.code = reply.code;
    return r;
  };
  for (int i = 0; i < 20; ++i) EXPECT_EQ(register_from("127.0.0.3", "flood" + std::to_string(i)).code, 0u) << i;
  EXPECT_EQ(register_from("127.0.0.3", "flood20").code, 1u);
  EXPECT_EQ(db.column("SELECT count(*) FROM gtimuser WHERE account='flood20'"), std::vector<std::string>{"0"});
  EXPECT_EQ(register_from("127.0.0.4", "elsewhere").code, 0u);
}

// A registration either makes a whole account (user row, permission row, membership) or none, and
// an installation without a [defaultpurview] newuser gives new accounts the rights of a user
// without a permission row, not every right.
TEST(GateRegister, WholeAccountsOnlyAndNeverAllRights) {
  kvtest::TestDatabase db;
  KV_REQUIRE_DB(db);
  ASSERT_TRUE(gatetest::load_fixture(db));
  ASSERT_TRUE(db.run("UPDATE gtimdept SET regswitch=1, regtype=0 WHERE did=1"));
  ASSERT_TRUE(db.run("ALTER TABLE gtimuser AUTO_INCREMENT = 100"));
  Gate gate;
  ASSERT_TRUE(gate.start(gatetest::gate_settings(db, gatetest::free_base_port(), 6866, "", "[regid]\nswitch=1\n")));
  const struct {
    const char* what;
    const char* account;
    bool membership_fails;
    uint32_t code;
  } rows[] = {
      {"no newuser setting: the default rights", "plain", false, 0},
      {"the membership row cannot be written: failure, nothing left", "orphan", true, 1},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    if (row.membership_fails) {
      ASSERT_TRUE(
          db.run("CREATE TRIGGER gt_no_member BEFORE INSERT ON gtimdeptuser FOR EACH ROW "
                 "SIGNAL SQLSTATE '45000' SET MESSAGE_TEXT = 'refused'"));
    }
    RegResult r = do_register(gate.port, register_body(0, 1, row.account, "New Person", "pw-1234", 0, 0));
    EXPECT_EQ(r.code, row.code);
    EXPECT_EQ(r.failed, row.code == 0 ? 0u : 1u);
    const std::string users = "SELECT count(*) FROM gtimuser WHERE account='" + std::string(row.account) + "'";
    if (row.code != 0) {
      EXPECT_EQ(r.uid, 0u);
      EXPECT_EQ(db.column(users), std::vector<std::string>{"0"});
      EXPECT_EQ(db.column("SELECT count(*) FROM gtimpermission WHERE uid >= 100"), std::vector<std::string>{"1"})
          << "only the first account's row";
      continue;
    }
    EXPECT_EQ(db.column(users), std::vector<std::string>{"1"});
    EXPECT_EQ(db.column("SELECT concat(login_login, login_viewhide, edit_name, adva_remotemgr) FROM gtimpermission "
                        "WHERE uid=" +
                        std::to_string(r.uid)),
              std::vector<std::string>{"1010"});
  }
}

TEST(GateRegister, SwitchedOff) {
  kvtest::TestDatabase db;
  KV_REQUIRE_DB(db);
  ASSERT_TRUE(gatetest::load_fixture(db));
  Gate gate;
  ASSERT_TRUE(gate.start(gatetest::gate_settings(db, gatetest::free_base_port(), 6866)));
  RegResult r = do_register(gate.port, register_body(0, 1, "someone", "S", "pw-1234", 0, 0));
  EXPECT_EQ(r.code, 4u);
  Client c(gate.port);
  ASSERT_TRUE(c.send_packet(1009));
  auto list = gatetest::read_packet(c);
  ASSERT_EQ(list.size(), 32u);
  kv::tag_register_info_fields info;
  ASSERT_TRUE(kv::read_register_info(list.data(), list.size(), info));
  EXPECT_FALSE(info.open);
  auto blob = download(gate.port, "127.0.0.1", 0, 18, "", false);
  EXPECT_FALSE(blob.found);
}

// --- reports against a local web stub

struct WebStub {
  httplib::Server server;
  std::thread thread;
  int port = 0;
  std::mutex lock;
  std::vector<std::string> queries;
  std::vector<std::pair<std::string, std::string>> posts;  // disposition, body
  std::string answer = "OKhello";
  // While held, a crash upload is taken in and left unanswered.
  std::atomic<bool> hold{false};
  std::atomic<int> posts_begun{0};
  WebStub() {
    server.Get("/live/svrlive.php", [this](const httplib::Request& req, httplib::Response& res) {
      std::lock_guard<std::mutex> g(lock);
      queries.push_back(req.target);
      res.set_content(answer, "text/plain");
    });
    server.Post("/bugserver.php", [this](const httplib::Request& req, httplib::Response& res) {
      ++posts_begun;
      kvtest::eventually([&] { return !hold.load(); }, 60000);
      std::lock_guard<std::mutex> g(lock);
      posts.emplace_back(req.get_header_value("Content-Disposition"), req.body);
      res.set_content("done", "text/plain");
    });
    port = server.bind_to_any_port("127.0.0.1");
    thread = std::thread([this] { server.listen_after_bind(); });
    (void)kvtest::eventually([&] { return server.is_running(); }, 2000);
  }
  ~WebStub() {
    hold = false;
    server.stop();
    thread.join();
  }
};

TEST(GateReports, UsageReportAndCrashUploadGoToTheConfiguredHostsOnly) {
  kvtest::TestDatabase db;
  KV_REQUIRE_DB(db);
  ASSERT_TRUE(gatetest::load_fixture(db));
  WebStub stub;
  {
    // No hosts configured: nothing is sent and the crash files stay.
    Gate quiet;
    ASSERT_TRUE(quiet.start(gatetest::gate_settings(db, gatetest::free_base_port(), 6866)));
    kv::make_dirs(quiet.folder.path() + "/crash");
    quiet.folder.write("/crash/a.dmp", "dump");
    EXPECT_FALSE(quiet.main->extras()->netlive().report());
    EXPECT_EQ(quiet.main->extras()->bugreport().step(), 0);
    EXPECT_TRUE(kv::file_exists(quiet.folder.path() + "/crash/a.dmp"));
  }
  EXPECT_TRUE(stub.queries.empty());
  EXPECT_TRUE(stub.posts.empty());

  Gate gate;
  std::string host = "127.0.0.1:" + std::to_string(stub.port);
  ASSERT_TRUE(gate.start(gatetest::gate_settings(db, gatetest::free_base_port(), 6866, "",
                                                 "[report]\nlivehost=" + host + "\nbughost=" + host + "\n")));
  struct AnswerRow {
    const char* answer;
    const char* kept;
  };
  const AnswerRow answers[] = {{"OKhello", "hello"}, {"okignored", "hello"}, {"nothing", "hello"}, {"OKnext", "next"}};
  for (const AnswerRow& a : answers) {
    {
      std::lock_guard<std::mutex> g(stub.lock);
      stub.answer = a.answer;
    }
    EXPECT_TRUE(gate.main->extras()->netlive().report()) << a.answer;
    EXPECT_EQ(gate.main->worker()->report_text(), a.kept) << a.answer;
  }
  ASSERT_EQ(stub.queries.size(), 4u);
  const std::string& q = stub.queries[0];
  EXPECT_EQ(q.rfind("/live/svrlive.php?uuid=", 0), 0u) << q;
  EXPECT_NE(q.find("&dcnt=2&ucnt=8"), std::string::npos) << q;
  EXPECT_NE(q.find("&ver="), std::string::npos) << q;

  kv::make_dirs(gate.folder.path() + "/crash");
  gate.folder.write("/crash/one.dmp", "first dump");
  gate.folder.write("/crash/two.dmp", "second dump");
  int uploaded = 0;
  for (int i = 0; i < 4; ++i) uploaded += gate.main->extras()->bugreport().step();
  EXPECT_EQ(uploaded, 2);
  EXPECT_FALSE(kv::file_exists(gate.folder.path() + "/crash/one.dmp"));
  EXPECT_FALSE(kv::file_exists(gate.folder.path() + "/crash/two.dmp"));
  ASSERT_EQ(stub.posts.size(), 2u);
  EXPECT_EQ(stub.posts[0].first, "one.dmp");
  EXPECT_EQ(stub.posts[0].second, "first dump");
  EXPECT_EQ(stub.posts[1].first, "two.dmp");
  EXPECT_EQ(stub.posts[1].second, "second dump");
}

// The crash upload runs beside the timers, never on their thread: while a slow report host holds
// an upload, the other timers of the process (the kernel link's tick, the database ping) keep
// their pace.
TEST(GateReports, CrashUploadLeavesTheTimerThreadFree) {
  kvtest::TestDatabase db;
  KV_REQUIRE_DB(db);
  ASSERT_TRUE(gatetest::load_fixture(db));
  WebStub stub;
  stub.hold = true;
  Gate gate;
  std::string host = "127.0.0.1:" + std::to_string(stub.port);
  ASSERT_TRUE(gate.start(
      gatetest::gate_settings(db, gatetest::free_base_port(), 6866, "", "[report]\nbughost=" + host + "\n")));
  kv::make_dirs(gate.folder.path() + "/crash");
  gate.folder.write("/crash/slow.dmp", "a dump");

  // Another timer of the process, as the link's tick is.
  struct Probe : kv::Tgui_timer {
    std::atomic<int> ticks{0};
    void tick() override { ++ticks; }
    ~Probe() override { disarm(); }
  } probe;
  probe.arm(10);
  gate.main->extras()->bugreport().arm(20);
  ASSERT_TRUE(kvtest::eventually([&] { return stub.posts_begun.load() == 1; }, 10000)) << "no upload began";
  const int before = probe.ticks.load();
  EXPECT_TRUE(kvtest::eventually([&] { return probe.ticks.load() >= before + 10; }, 5000))
      << "the timers stood still while the upload was held";
  stub.hold = false;
  EXPECT_TRUE(kvtest::eventually([&] { return !kv::file_exists(gate.folder.path() + "/crash/slow.dmp"); }, 10000));
  gate.main->extras()->bugreport().disarm();
  probe.disarm();
  std::lock_guard<std::mutex> g(stub.lock);
  ASSERT_EQ(stub.posts.size(), 1u);
  EXPECT_EQ(stub.posts[0].second, "a dump");
}

}  // namespace
