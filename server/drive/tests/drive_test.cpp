// The cloud-disk server over real loopback sockets: names that stay inside their area, the "(n)"
// names of repeated uploads, a 100 MiB upload and download that come back byte for byte, the
// sign-in check per area against the kernel's presence table in a private database, 64-bit sizes,
// the storage folders and port written back, the status reply and the kernel link.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <dirent.h>

#include <atomic>
#include <memory>
#include <thread>

#include "framework/satellite_packets.h"
#include "framework/transfer_file.h"
#include "framework/transfer_protocol.h"
#include "platform/paths.h"
#include "platform/profile.h"
#include "server/drive/drive.h"
#include "server/drive/tests/drive_harness.h"
#include "server/kernel/database.h"
#include "testkit/eventually.h"
#include "testkit/loopback.h"
#include "testkit/packet_peer.h"
#include "testkit/program_folder.h"
#include "testkit/test_database.h"
#include "testkit/transfer_client.h"

namespace {

using namespace drivetest;

using transfertest::download;
using transfertest::upload;

struct NameRow {
  const char* name;
  bool ok;
  const char* relative;
};

const NameRow kNameRows[] = {
    {"\\report.txt", true, "report.txt"},
    {"\\docs\\plan.txt", true, "docs/plan.txt"},
    {"docs/plan.txt", true, "docs/plan.txt"},
    {"../x", false, ""},
    {"\\..\\x", false, ""},
    {"\\docs\\..\\..\\x", false, ""},
    {"\\.\\x", false, ""},
    {"/etc/passwd", false, ""},
    {"\\\\server\\share\\x", false, ""},
    {"C:\\x.txt", false, ""},
    {"\\docs\\\\x", false, ""},
    {"\\docs\\", false, ""},
    {"", false, ""},
    {"\\", false, ""},
    {"\\a\tb", false, ""},
};

TEST(DriveNames, AreaPathsStayInsideTheirArea) {
  for (const NameRow& row : kNameRows) {
    std::string out;
    EXPECT_EQ(kv::area_relative_path(row.name, out), row.ok) << row.name;
    if (row.ok) {
      EXPECT_EQ(out, row.relative) << row.name;
    }
  }
}

struct UniqueRow {
  const char* wanted;
  const char* next;
};

const UniqueRow kUniqueRows[] = {
    {"/d/report.txt", "/d/report(1).txt"},
    {"/d/report(1).txt", "/d/report(2).txt"},
    {"/d/photo(3).jpg", "/d/photo(4).jpg"},
    {"/d/photo(9).jpg", "/d/photo(10).jpg"},
    {"/d/README", "/d/README(1)"},
    {"/d.x/README", "/d.x/README(1)"},
    {"/d/a(b).txt", "/d/a(b)(1).txt"},
    {"/d/.profile", "/d/.profile(1)"},
    {"/d/x.tar.gz", "/d/x.tar(1).gz"},
};

TEST(DriveNames, NextUniqueName) {
  for (const UniqueRow& row : kUniqueRows) EXPECT_EQ(kv::drive::next_unique_name(row.wanted), row.next) << row.wanted;
}


TEST(DriveServer, HundredMebibytesRoundTripAndAreasOfOthersStayClosed) {
  kvtest::TestDatabase db;
  KV_REQUIRE_DB(db);
  ASSERT_TRUE(load_fixture(db));
  Drive d;
  ASSERT_TRUE(d.start(settings_for(&db, 1), "[edisk]\ndiskport=" + std::to_string(kvtest::free_base_port()) + "\n"));

  // alice stores 100 MiB on her own disk and reads it back byte for byte.
  const std::vector<uint8_t> big = transfertest::pattern(100u << 20, 7);
  auto up = upload(d.port, "127.0.0.1", 1, kv::drive::kAreaUser, "\\big.bin", big, true, 0, "g1");
  ASSERT_TRUE(up.complete);
  EXPECT_EQ(up.stored_name, "big.bin");
  EXPECT_TRUE(kv::file_exists(d.main->folders().user + "/1/big.bin"));
  auto down = download(d.port, "127.0.0.1", 1, kv::drive::kAreaUser, "\\big.bin", true, "g1");
  ASSERT_TRUE(down.found);
  EXPECT_EQ(down.size, big.size());
  EXPECT_TRUE(down.data == big);
  EXPECT_TRUE(down.closed_after);

  // Who may read and write what.
  struct AccessRow {
    const char* what;
    const char* from;
    uint32_t owner;
    uint16_t kind;
    const char* token;
    bool allowed;
  };
  const AccessRow rows[] = {
      {"bob reads alice's disk", "127.0.0.2", 1, kv::drive::kAreaUser, "g2", false},
      {"alice's token from bob's address", "127.0.0.2", 1, kv::drive::kAreaUser, "g1", false},
      {"alice's disk without a token", "127.0.0.1", 1, kv::drive::kAreaUser, "", false},
      {"nobody signed in at the address", "127.0.0.3", 1, kv::drive::kAreaShare, "", false},
      {"offline carol's address", "127.0.0.4", 3, kv::drive::kAreaUser, "", false},
      {"bob in a department he is not in", "127.0.0.2", 5, kv::drive::kAreaDept, "g2", false},
      {"alice in her department", "127.0.0.1", 5, kv::drive::kAreaDept, "g1", true},
      {"bob on the shared disk", "127.0.0.2", 0, kv::drive::kAreaShare, "g2", true},
      {"an unknown area kind", "127.0.0.1", 1, 7, "g1", false},
  };
  const std::vector<uint8_t> small = transfertest::pattern(5000, 3);
  for (const AccessRow& row : rows) {
    auto w = upload(d.port, row.from, row.owner, row.kind, "\\note.txt", small, true, 0, row.token);
    EXPECT_EQ(w.complete, row.allowed) << row.what;
    auto r = download(d.port, row.from, row.owner, row.kind, "\\note.txt", true, row.token);
    EXPECT_EQ(r.found, row.allowed) << row.what;
    EXPECT_TRUE(r.answered) << row.what;
    if (!row.allowed) {
      EXPECT_TRUE(r.closed_after) << row.what;
    } else {
      EXPECT_TRUE(r.data == small) << row.what;
    }
  }
  // bob cannot overwrite alice's file either: nothing of hers changed.
  auto again = download(d.port, "127.0.0.1", 1, kv::drive::kAreaUser, "\\big.bin", true, "g1");
  EXPECT_TRUE(again.data == big);
}

TEST(DriveServer, RepeatedNamesRefusedNamesAndEmptyFiles) {
  kvtest::TestDatabase db;
  KV_REQUIRE_DB(db);
  ASSERT_TRUE(load_fixture(db));
  Drive d;
  ASSERT_TRUE(d.start(settings_for(&db, 1), "[edisk]\ndiskport=" + std::to_string(kvtest::free_base_port()) + "\n"));
  const char* expected[] = {"report.txt", "report(1).txt", "report(2).txt"};
  for (int i = 0; i < 3; ++i) {
    auto up = upload(d.port, "127.0.0.1", 1, kv::drive::kAreaShare, "\\report.txt", transfertest::pattern(100 + i, i),
                     true, 0, "g1");
    ASSERT_TRUE(up.complete);
    EXPECT_EQ(up.stored_name, expected[i]);
  }
  for (int i = 0; i < 3; ++i) {
    auto r = download(d.port, "127.0.0.1", 1, kv::drive::kAreaShare, std::string("\\") + expected[i], true);
    EXPECT_TRUE(r.data == transfertest::pattern(100 + i, i)) << expected[i];
  }
  // A file in a sub-folder, and an empty one.
  auto sub = upload(d.port, "127.0.0.1", 5, kv::drive::kAreaDept, "\\docs\\plan.txt", transfertest::pattern(9, 1), true, 0, "g1");
  EXPECT_TRUE(sub.complete);
  EXPECT_EQ(sub.stored_name, "plan.txt");
  EXPECT_TRUE(kv::file_exists(d.main->folders().dept + "/5/docs/plan.txt"));
  auto empty = upload(d.port, "127.0.0.1", 1, kv::drive::kAreaShare, "\\empty.txt", {}, true, 0, "g1");
  EXPECT_TRUE(empty.accepted);
  EXPECT_TRUE(empty.complete);

  // Names that leave their area: reading answers status 1, writing ends the transfer.
  for (const char* bad : {"../x", "\\..\\x", "/etc/passwd", "C:\\x", "\\\\host\\x"}) {
    auto w = upload(d.port, "127.0.0.1", 1, kv::drive::kAreaShare, bad, transfertest::pattern(10, 1), true, 0, "g1");
    EXPECT_FALSE(w.accepted) << bad;
    EXPECT_FALSE(w.complete) << bad;
    auto r = download(d.port, "127.0.0.1", 1, kv::drive::kAreaShare, bad, true);
    EXPECT_TRUE(r.answered) << bad;
    EXPECT_FALSE(r.found) << bad;
  }
  EXPECT_FALSE(kv::file_exists(d.folder.path() + "/edisk/x"));
  // A missing file.
  auto missing = download(d.port, "127.0.0.1", 1, kv::drive::kAreaShare, "\\nothing.txt", true);
  EXPECT_TRUE(missing.answered);
  EXPECT_FALSE(missing.found);
  EXPECT_TRUE(missing.closed_after);
}

// Two users behind one address, each with the token of its own session: neither reaches the
// other's disk. Writes need the upload right on the disk and stay within its quota.
TEST(DriveServer, TokensRightsAndQuotas) {
  kvtest::TestDatabase db;
  KV_REQUIRE_DB(db);
  ASSERT_TRUE(load_fixture(db));
  // dave (4) and erin (5) share 127.0.0.9; erin may not write to shared or department disks.
  ASSERT_TRUE(db.run("INSERT INTO dtimustate (uid,ustate,uguid,uip) VALUES (4,0,'g4','127.0.0.9'),(5,0,'g5','127.0.0.9')"));
  ASSERT_TRUE(db.run("INSERT INTO dtimuser (uid,account,name,password,salt,edisksize) VALUES (4,'dave','Dave','','',1),"
                     "(5,'erin','Erin','','',1)"));
  ASSERT_TRUE(db.run("INSERT INTO dtimdeptuser (uid,did,sortid) VALUES (4,6,2),(5,6,3)"));
  ASSERT_TRUE(db.run("INSERT INTO dtimpermission (uid,edisk_share_write,edisk_dept_write) VALUES (5,0,0)"));
  Drive d;
  ASSERT_TRUE(d.start(settings_for(&db, 1), "[edisk]\ndiskport=" + std::to_string(kvtest::free_base_port()) + "\nsharesize=2\n"));
  const auto kb600 = transfertest::pattern(600u << 10, 4);
  const struct {
    const char* what;
    uint32_t owner;
    uint16_t kind;
    const char* name;
    size_t size;
    const char* token;
    bool stored;
  } rows[] = {
      {"dave on his own disk", 4, kv::drive::kAreaUser, "\\a.bin", 600u << 10, "g4", true},
      {"dave past his quota of 1 MB", 4, kv::drive::kAreaUser, "\\b.bin", 600u << 10, "g4", false},
      {"erin on dave's disk with her token", 4, kv::drive::kAreaUser, "\\c.bin", 10, "g5", false},
      {"erin on her own disk", 5, kv::drive::kAreaUser, "\\c.bin", 10, "g5", true},
      {"erin on the shared disk without the right", 0, kv::drive::kAreaShare, "\\d.bin", 10, "g5", false},
      {"erin on her department's disk without the right", 6, kv::drive::kAreaDept, "\\d.bin", 10, "g5", false},
      {"dave on his department's disk", 6, kv::drive::kAreaDept, "\\d.bin", 10, "g4", true},
      {"dave on the shared disk", 0, kv::drive::kAreaShare, "\\e.bin", 600u << 10, "g4", true},
      {"one file larger than the shared disk", 0, kv::drive::kAreaShare, "\\f.bin", 3u << 20, "g4", false},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.what);
    auto w = upload(d.port, "127.0.0.9", r.owner, r.kind, r.name, transfertest::pattern(r.size, 4), true, 0, r.token);
    EXPECT_EQ(w.complete, r.stored);
  }
  // Reading follows the same tokens: dave reads his disk, erin does not.
  EXPECT_TRUE(download(d.port, "127.0.0.9", 4, kv::drive::kAreaUser, "\\a.bin", true, "g4").data == kb600);
  EXPECT_FALSE(download(d.port, "127.0.0.9", 4, kv::drive::kAreaUser, "\\a.bin", true, "g5").found);
  EXPECT_FALSE(download(d.port, "127.0.0.9", 4, kv::drive::kAreaUser, "\\a.bin", true).found);
  // The shared disk is read by every user signed in at the address.
  EXPECT_TRUE(download(d.port, "127.0.0.9", 0, kv::drive::kAreaShare, "\\e.bin", true).found);
}

// An access check that lets everybody in: the transfers alone.
class OpenAccess : public kv::drive::Tdrive_access {
 public:
  bool users_at(const std::string&, std::vector<uint32_t>& uids) override {
    uids = {1};
    return true;
  }
  bool any_member(uint32_t, const std::vector<uint32_t>&) override { return true; }
  uint32_t user_of_token(const std::string&, const std::string&) override { return 1; }
  bool has_right(uint32_t, int) override { return true; }
  bool quota_mib(uint16_t, uint32_t, uint64_t& mib) override {
    mib = 1u << 20;
    return true;
  }
};

TEST(DriveServer, BrokenUploadLeavesNothingAndWideSizesCarry) {
  Drive d;
  ASSERT_TRUE(d.start(settings_for(nullptr, 1),
                      "[edisk]\ndiskport=" + std::to_string(kvtest::free_base_port()) + "\nsharesize=10000\n", false,
                      std::make_unique<OpenAccess>()));
  {
    transfertest::Conn c(d.port, "127.0.0.1");
    ASSERT_TRUE(c.ok());
    // A 6 GiB upload announced: the size is taken whole; two pieces, then the client goes.
    const uint64_t six = 6ull << 30;
    ASSERT_TRUE(c.send_raw(transfertest::packet(1504, transfertest::Body().u32(1).u16(14).u64(six).text("\\cut.bin").b)));
    auto p = c.read_packet();
    ASSERT_GE(p.size(), 22u);
    EXPECT_EQ(kv::packet_command(p.data()), 1505u);
    std::vector<uint8_t> piece(4096, 1);
    ASSERT_TRUE(c.send_raw(transfertest::packet(1508, transfertest::Body().u64(0).u16(4096).bytes(piece.data(), 4096).b)));
    p = c.read_packet();
    ASSERT_GE(p.size(), 22u);
    EXPECT_EQ(kv::packet_command(p.data()), 1509u);
    uint64_t received = 0;
    uint16_t want = 0;
    ASSERT_TRUE(kv::read_upload_ask(p.data(), static_cast<uint32_t>(p.size()), received, want));
    EXPECT_EQ(received, 4096u);
  }
  // The connection is gone: no stored file and no temporary file remain.
  kvtest::eventually([&] { return !kv::file_exists(d.main->folders().share + "/cut.bin"); }, 1000);
  EXPECT_FALSE(kv::file_exists(d.main->folders().share + "/cut.bin"));
  std::string listing;
  kvtest::eventually(
      [&] {
        listing.clear();
        if (DIR* dir = opendir(d.main->folders().share.c_str())) {
          while (dirent* e = readdir(dir)) {
            if (e->d_name[0] != '.' || std::string(e->d_name).rfind(".kvpart", 0) == 0) listing += e->d_name;
          }
          closedir(dir);
        }
        return listing.find(".kvpart") == std::string::npos;
      },
      2000, 20);
  EXPECT_EQ(listing.find(".kvpart"), std::string::npos) << listing;

  // Status 11, a command above 10000 closes, commands outside the transfers are ignored.
  kvtest::Client c(d.port);
  auto status = c.status();
  uint8_t want[kv::kStatusReplySize];
  kv::write_status_reply(want, true, 937);
  EXPECT_EQ(status, std::vector<uint8_t>(want, want + sizeof want)) << "the database answers; code page 937";
  c.send_packet(10001);
  EXPECT_TRUE(c.closed_by_peer());
}

// What the disk port leaves unhandled is counted under its command and reason; the connection
// stays and its next status request is answered.
TEST(DriveServer, DroppedPacketsAreCountedByCommandAndReason) {
  Drive d;
  ASSERT_TRUE(d.start(settings_for(nullptr, 1), "[edisk]\ndiskport=" + std::to_string(kvtest::free_base_port()) + "\n",
                      false, std::make_unique<OpenAccess>()));
  kv::Tdrop_counter& drops = d.main->drops();
  const struct {
    const char* what;
    bool status_first;  // the connection's first packet is a status request
    uint32_t command;
    const char* reason;
  } rows[] = {
      {"a command outside the transfers", false, 4007, kv::kDropUnknownCommand},
      {"a transfer number no row names", false, 1600, kv::kDropUnknownCommand},
      {"a piece asked for on a connection that opened no transfer", true, kv::kCmdTransferPiece, kv::kDropState},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    const uint64_t counted = drops.count(row.command, row.reason), total = drops.total();
    kvtest::Client c(d.port);
    ASSERT_TRUE(c.connected());
    if (row.status_first) {
      ASSERT_EQ(c.status().size(), 28u);
    }
    ASSERT_TRUE(c.send_packet(row.command, std::vector<uint8_t>(16, 0)));
    EXPECT_EQ(c.status().size(), 28u);  // handled in order: the packet before it is done
    EXPECT_EQ(drops.count(row.command, row.reason), counted + 1);
    EXPECT_EQ(drops.total(), total + 1);
  }
}

// The cloud-disk port keeps only its transfers: a connection that asked for the status, or sent
// nothing, is closed once quiet for the idle time.
TEST(DriveServer, AConnectionThatAskedOnlyForTheStatusIsClosed) {
  ::setenv("KORVU_PUMP_IDLE_MS", "600", 1);
  Drive d;
  ASSERT_TRUE(d.start(settings_for(nullptr, 1), "[edisk]\ndiskport=" + std::to_string(kvtest::free_base_port()) + "\n",
                      false, std::make_unique<OpenAccess>()));
  kvtest::Client asked(d.port), silent(d.port);
  ASSERT_EQ(asked.status().size(), 28u);
  EXPECT_TRUE(asked.closed_by_peer(10000));
  EXPECT_TRUE(silent.closed_by_peer(10000));
}

// A connection of the disk port holds nothing for ever: a stranger's transfer whose first packet
// no row names, a file opened for reading and an upload opened, each left quiet, are closed once
// they have asked for nothing for the idle time; meanwhile an honest slow reader, asking for the
// next piece always inside the idle time, gets the whole file.
TEST(DriveServer, AQuietTransferIsClosedAfterTheIdleTime) {
  constexpr int kIdleMs = 1500;
  ::setenv("KORVU_PUMP_IDLE_MS", std::to_string(kIdleMs).c_str(), 1);
  Drive d;
  ASSERT_TRUE(d.start(settings_for(nullptr, 1), "[edisk]\ndiskport=" + std::to_string(kvtest::free_base_port()) + "\n",
                      false, std::make_unique<OpenAccess>()));
  const std::vector<uint8_t> file = transfertest::pattern(256u << 10, 3);
  ASSERT_TRUE(upload(d.port, "127.0.0.1", 1, kv::drive::kAreaShare, "\\slow.bin", file, true).complete);
  using transfertest::Body;
  using transfertest::packet;

  transfertest::Conn reader(d.port, "127.0.0.1");
  ASSERT_TRUE(reader.send_raw(packet(1500, Body().u32(1).u16(kv::drive::kAreaShare).text("\\slow.bin").b)));
  std::vector<uint8_t> head = reader.read_packet();
  ASSERT_GE(head.size(), 22u);
  kv::tag_transfer_size opened;
  ASSERT_TRUE(kv::read_transfer_size32(head.data(), static_cast<uint32_t>(head.size()), opened));
  ASSERT_EQ(opened.status, kv::kTransferStatusOk);
  std::vector<uint8_t> got;
  // Four pieces a step, a step every 300 ms: the download takes several idle times.
  auto read_some = [&] {
    for (int i = 0; i < 4 && got.size() < file.size(); ++i) {
      if (!reader.send_raw(packet(1502, Body().u64(got.size()).u16(4096).b))) return true;
      std::vector<uint8_t> piece = reader.read_packet();
      if (piece.size() < 22 || kv::packet_command(piece.data()) != 1503) return true;
      got.insert(got.end(), piece.begin() + 22, piece.end());
    }
    return got.size() >= file.size();
  };

  const struct {
    const char* what;
    std::vector<uint8_t> first;  // the connection's first packet
  } quiet_rows[] = {
      {"a stranger's packet no row names", packet(1600, std::vector<uint8_t>(16, 0))},
      {"a file opened for reading", packet(1500, Body().u32(1).u16(kv::drive::kAreaShare).text("\\slow.bin").b)},
      {"an upload opened", packet(1504, Body().u32(1).u16(kv::drive::kAreaShare).u64(100000).text("\\q.bin").b)},
  };
  std::vector<std::unique_ptr<transfertest::Conn>> quiet;
  for (const auto& row : quiet_rows) {
    quiet.push_back(std::make_unique<transfertest::Conn>(d.port, "127.0.0.1"));
    ASSERT_TRUE(quiet.back()->send_raw(row.first)) << row.what;
  }
  ASSERT_TRUE(kvtest::eventually(read_some, 60000, 300));
  EXPECT_TRUE(got == file) << "the honest slow download completes";
  for (size_t i = 0; i < quiet.size(); ++i) {
    EXPECT_TRUE(quiet[i]->closed_by_peer(kIdleMs + 5000)) << quiet_rows[i].what;
  }
  EXPECT_TRUE(kvtest::eventually([&] { return d.main->open_transfers() == 0; }, 5000));
  ::unsetenv("KORVU_PUMP_IDLE_MS");
}

// A peer choosing the numbers grows no count: after a status request, two thousand distinct numbers
// no row names, on the connection that opened no transfer, add one key to the drop counter.
TEST(DriveServer, DistinctUnknownNumbersCountUnderOneKey) {
  Drive d;
  ASSERT_TRUE(d.start(settings_for(nullptr, 1), "[edisk]\ndiskport=" + std::to_string(kvtest::free_base_port()) + "\n",
                      false, std::make_unique<OpenAccess>()));
  kv::Tdrop_counter& drops = d.main->drops();
  const size_t keys = drops.keys();
  kvtest::Client c(d.port);
  ASSERT_TRUE(c.connected());
  ASSERT_EQ(c.status().size(), 28u);
  constexpr uint32_t kNumbers = 2000;
  for (uint32_t n = 2000; n < 2000 + kNumbers; ++n) ASSERT_TRUE(c.send_packet(n, std::vector<uint8_t>(4, 0))) << n;
  EXPECT_EQ(c.status().size(), 28u);  // handled in order: every number before it is counted
  EXPECT_EQ(drops.count(kv::kDropAnyUnknown, kv::kDropUnknownCommand), kNumbers);
  EXPECT_LE(drops.keys(), keys + 1) << drops.summary().substr(0, 200);
}

TEST(DriveServer, FoldersAndPortWrittenBackAndTheLinkRegisters) {
  // A stand-in kernel that answers 6601.
  int kernel_port = 0;
  int listener = kvtest::listen_loopback(&kernel_port, 0, 4);
  ASSERT_GE(listener, 0);
  std::vector<uint8_t> got;
  std::jthread kernel([&] {
    pollfd pfd{listener, POLLIN, 0};
    if (poll(&pfd, 1, 5000) <= 0) return;
    int c = accept(listener, nullptr, nullptr);
    uint8_t buf[20];
    size_t n = 0;
    while (n < 20) {
      pollfd q{c, POLLIN, 0};
      if (poll(&q, 1, 5000) <= 0) break;
      ssize_t r = recv(c, buf + n, 20 - n, 0);
      if (r <= 0) break;
      n += static_cast<size_t>(r);
    }
    got.assign(buf, buf + n);
    uint8_t reply[kv::kDriveAttachReplySize];
    kv::write_register_reply(reply, kv::kCmdDriveAttach, sizeof reply, 1);
    (void)send(c, reply, sizeof reply, MSG_NOSIGNAL);
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    close(c);
  });

  // The disk port taken: the next one is used.
  int base = kvtest::free_base_port();
  int blocker = kvtest::listen_loopback(nullptr, base, 1);
  ASSERT_GE(blocker, 0);

  Drive d;
  ASSERT_TRUE(d.start(settings_for(nullptr, kernel_port),
                      "[dir]\nshare=/nonexistent/kvdrive-share\n[edisk]\ndiskport=" + std::to_string(base) + "\n", true,
                      std::make_unique<OpenAccess>()));
  EXPECT_GT(d.port, base);
  std::string ini = d.folder.path() + "/config/edisksvr.ini";
  EXPECT_EQ(kv::profile_get_string(ini, "dir", "share", ""), d.folder.path() + "/edisk/share");
  EXPECT_TRUE(kv::dir_exists(d.folder.path() + "/edisk/share"));
  EXPECT_TRUE(kv::dir_exists(d.folder.path() + "/edisk/users"));
  EXPECT_TRUE(kv::dir_exists(d.folder.path() + "/edisk/depts"));
  EXPECT_TRUE(kvtest::eventually([&] { return d.main->registered(); }, 5000));
  kernel.join();
  ASSERT_EQ(got.size(), 20u);
  uint8_t registration[20];
  kv::tag_register_fields fields;
  fields.kind = 1;
  kv::write_register(registration, kv::kCmdDriveAttach, sizeof registration, fields);
  EXPECT_EQ(got, std::vector<uint8_t>(registration, registration + sizeof registration));
  d.main->stop();
  close(blocker);
  close(listener);
}

}  // namespace
