// The kernel over real loopback sockets: status reply, the closing rule, roles of the dispatch
// table, start and stop of the main object.
#include <gtest/gtest.h>

#include <random>

#include "framework/command_rows.h"
#include "framework/commands.h"
#include "kernel_harness.h"
#include "platform/profile.h"
#include "server/kernel/kernel.h"
#include "server/kernel/worker.h"
#include "testkit/test_database.h"

namespace {

// A running kernel in its own program folder; db_port 0 leaves [db] db empty.
struct RunningKernel {
  // Members are destroyed in reverse order, so the kernel goes before the folder it runs in.
  // Swapping the two would remove the folder under a running kernel.
  kvtest::ProgramFolder folder;
  kv::Tsvr_main kernel;
  // The port is passed apart from db so that a test can put a relay between the kernel and the
  // database; the other connection settings come from db, or are empty when it is null.
  explicit RunningKernel(const kvtest::TestDatabase* db, int db_port, const std::string& extra_base = "") {
    int base = kvtest::free_base_port();
    int p2p = kvtest::free_base_port(true);
    folder.write_settings(kvtest::settings_text(base, p2p, db ? db->host() : "", db_port, db ? db->user() : "",
                                                db ? db->pass() : "", db && db_port ? db->name() : "", extra_base));
    kv::tag_kernel_options options;
    // The web part is asked for only when its library is in the folder, so a build without it can
    // still start the kernel.
    options.bind_web = folder.has_lib("libkvweb.so");
    kernel.start(folder.path(), options);
  }
  // Asks the running kernel instead of keeping the base port from the settings, since the kernel
  // moves to another port when that one is taken.
  int port() const { return kernel.kernel_port(); }
};

// The whole 28-byte packet, numbers with the low byte first: length 0x1C = 28 at offset 0, command
// 0x0B = 11 at offset 4, the database flag at offset 20, and A9 03 at offset 24, which is 3 * 256
// + 169 = 937.
std::vector<uint8_t> expected_status(uint8_t alive) {
  return {0x1C, 0, 0, 0, 0x0B, 0, 0, 0, 0x1C, 0x1F, 0x1E, 0x1D, 0x1C, 0, 0, 0,
          0,    0, 0, 0, alive, 0, 0, 0, 0xA9, 0x03, 0, 0};  // 937: the character set is not gbk
}

// The status reply to an 11 on a connection that may also get the kernel's status pushes: an
// attached monitor is sent one whenever a satellite comes or goes (such as the login server of
// an earlier connection, whose close the kernel may handle only now).
std::vector<uint8_t> status_past_pushes(kvtest::Client& c) {
  // The empty result of a failed send can't equal a 28-byte status, so the caller's comparison
  // fails.
  if (!c.send_packet(11)) return {};
  for (;;) {
    std::vector<uint8_t> head = c.read(12);
    if (head.size() < 12) return head;
    uint32_t length = kv::load_u32(head.data());
    // The length counts the 12 header bytes, so a status of 28 leaves 16 to read. A length below
    // 12 would wrap around in the subtraction below; such a head is returned as it is and fails
    // the caller's comparison.
    if (length < 12 || length > 65536) return head;
    std::vector<uint8_t> rest = c.read(length - 12);
    head.insert(head.end(), rest.begin(), rest.end());
    if (kv::load_u32(head.data() + 4) != kv::kCmdMonitorAttach /* the monitor's status push */) return head;
  }
}

// The kernel reaches the database through the relay, so cutting the relay looks to it like a
// database that stopped while the kernel was running.
TEST(Kernel, StatusReplyByteForByte) {
  kvtest::TestDatabase db;
  KV_REQUIRE_DB(db);
  kvtest::Relay relay(static_cast<int>(db.port()));
  RunningKernel k(&db, relay.port());
  ASSERT_NE(k.kernel.engine(), nullptr) << "libkvpump.so not found in " << kvtest::build_dir();
  // Without a pool from the start, the first row would fail for a reason that has nothing to do
  // with the status reply.
  ASSERT_TRUE(k.kernel.worker()->db().has_pool());

  const struct {
    const char* name;
    bool cut_database;
    uint8_t alive;
  } rows[] = {
      {"database answering", false, 1},
      {"database stopped", true, 0},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    // The cut is not undone, so a row that needs the database must come before this one.
    if (r.cut_database) relay.cut();
    kvtest::Client c(k.port());
    ASSERT_TRUE(c.connected());
    EXPECT_EQ(c.status(), expected_status(r.alive));
    // Answered again on the same connection, with the same bytes.
    EXPECT_EQ(c.status(), expected_status(r.alive));
  }
}

// With no database configured the kernel must still start and answer, with the flag at 0.
TEST(Kernel, StatusWithoutDatabase) {
  RunningKernel k(nullptr, 0);
  ASSERT_NE(k.kernel.engine(), nullptr);
  kvtest::Client c(k.port());
  EXPECT_EQ(c.status(), expected_status(0));
}

TEST(Kernel, ClosingRuleAndRolesOverTheWire) {
  kvtest::TestDatabase db;
  KV_REQUIRE_DB(db);
  RunningKernel k(&db, static_cast<int>(db.port()));
  ASSERT_NE(k.kernel.engine(), nullptr);
  kv::Tfun_worker* w = k.kernel.worker();

  // Each row: one command on a fresh connection, then a status request.
  const struct {
    const char* name;
    uint32_t command;
    bool closes;
    int dropped;     // added to the drop counter
    int dispatched;  // added to the dispatch counter
    size_t reply = 0;  // bytes the handler answers before the status
    // Such a command is counted in drops() alone: 12 raises its own count there by one and leaves
    // dropped() unchanged.
    bool unknown = false;  // counted as a number no row of the table names
  } rows[] = {
      {"11003 closes without a reply", 11003, true, 0, 0},
      {"0xFFFFFFFF closes", 0xFFFFFFFFu, true, 0, 0},
      {"11002 before attach is dropped, the connection stays", 11002, false, 1, 0},
      {"15 before attach is dropped", 15, false, 1, 0},
      {"1002 before attach is dropped", 1002, false, 1, 0},
      {"5004 from a client connection is dropped", 5004, false, 1, 0},
      {"12 is not a kernel command: dropped as unknown", 12, false, 0, 0, 0, true},
      {"4007 is not served: dropped as unknown", 4007, false, 0, 0, 0, true},
      {"6501 from loopback reaches its handler", 6501, false, 0, 1, 24},
      {"4001 from loopback reaches its handler", 4001, false, 0, 1, 64},
      {"13 attach reaches its handler", 13, false, 0, 1},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    // The counters run on across the rows, which share one kernel, so each row compares
    // differences.
    uint64_t dropped = w->dropped(), dispatched = w->dispatched();
    const uint64_t unknown = w->drops().count(r.command, kv::kDropUnknownCommand);
    kvtest::Client c(k.port());
    ASSERT_TRUE(c.connected());
    ASSERT_TRUE(c.send_packet(r.command, std::vector<uint8_t>(12, 0)));
    if (r.closes) {
      EXPECT_TRUE(c.closed_by_peer());
      // A closed connection can't answer the status request, so the counters are not compared for
      // these rows.
      continue;
    }
    // The handler's bytes come first on the stream. Left unread, the 64 of command 4001 would be
    // taken for the start of the status.
    if (r.reply) {
      EXPECT_EQ(c.read(r.reply).size(), r.reply);
    }
    // The answer shows that the connection survived, and it comes after the row's command, so the
    // counters are read once that is handled. The 11 itself adds to neither: 11002 expects 0
    // dispatched.
    EXPECT_EQ(status_past_pushes(c), expected_status(1));
    EXPECT_EQ(w->dropped() - dropped, static_cast<uint64_t>(r.dropped));
    EXPECT_EQ(w->dispatched() - dispatched, static_cast<uint64_t>(r.dispatched));
    EXPECT_EQ(w->drops().count(r.command, kv::kDropUnknownCommand) - unknown, r.unknown ? 1u : 0u);
  }

  // The echo comes back unchanged.
  kvtest::Client c(k.port());
  ASSERT_TRUE(c.send_packet(10000, {1, 2, 3}));
  // 12 header bytes and the 3 sent make 15, so the last body byte is at index 14.
  std::vector<uint8_t> echo = c.read(15);
  ASSERT_EQ(echo.size(), 15u);
  EXPECT_EQ(kv::load_u32(&echo[4]), 10000u);
  EXPECT_EQ(echo[14], 3);
}

// Calls the rule directly, without a kernel, so rows can use peer addresses and connection states
// that a loopback client could not easily produce.
TEST(Kernel, RoleTable) {
  const std::vector<std::string> trusted = {"10.0.0.9"};
  const struct {
    const char* name;
    uint32_t command;
    int32_t state;
    const char* peer;
    bool allowed;
  } rows[] = {
      {"satellite registration from loopback", 6501, kv::kStateFresh, "127.0.0.1", true},
      {"satellite registration from 127.0.0.2", 6601, kv::kStateFresh, "127.0.0.2", true},
      {"satellite registration from the network", 6501, kv::kStateFresh, "192.168.1.20", false},
      {"SDK registration from the network", 6701, kv::kStateFresh, "10.0.0.8", false},
      {"satellite registration from a trusted address", 6701, kv::kStateFresh, "10.0.0.9", true},
      {"monitor attach from the network", 4001, kv::kStateFresh, "192.168.1.20", false},
      {"monitor attach from loopback", 4001, kv::kStateFresh, "127.0.0.1", true},
      {"registration on an attached session", 6501, kv::kStateSession, "127.0.0.1", false},
      {"client attach from the network", 13, kv::kStateFresh, "192.168.1.20", true},
      {"second attach on a session", 13, kv::kStateSession, "192.168.1.20", false},
      {"presence before attach", 15, kv::kStateFresh, "127.0.0.1", false},
      {"presence on a session", 15, kv::kStateSession, "192.168.1.20", true},
      {"message from the SDK link", 1002, kv::kStateLink, "127.0.0.1", true},
      {"message from the login server", 1002, kv::kStateGate, "127.0.0.1", false},
      {"department delete from a session", 5004, kv::kStateSession, "127.0.0.1", false},
      {"department delete from the monitor", 5004, kv::kStateMonitor, "127.0.0.1", true},
      {"reload from the SDK link", 4003, kv::kStateLink, "127.0.0.1", true},
      {"reload from a session", 4003, kv::kStateSession, "127.0.0.1", false},
      {"broadcast 4004 from a session", 4004, kv::kStateSession, "127.0.0.1", false},
      {"broadcast 2505 from a session", 2505, kv::kStateSession, "192.168.1.20", true},
      {"advert 955 from a session", 955, kv::kStateSession, "127.0.0.1", false},
      {"new account from the login server", 1013, kv::kStateGate, "127.0.0.1", true},
      {"new account from the SDK link", 1013, kv::kStateLink, "127.0.0.1", false},
      {"echo on a closing connection", 10000, kv::kStateClosing, "127.0.0.1", false},
      {"anything on a transfer connection", 15, kv::kStateTransfer, "127.0.0.1", false},
      {"a command outside the table", 12, kv::kStateSession, "127.0.0.1", false},
      {"mobile badge reset on a session", 11002, kv::kStateSession, "127.0.0.1", true},
  };
  for (const auto& r : rows) {
    EXPECT_EQ(kv::role_allows(r.command, r.state, r.peer, trusted), r.allowed) << r.name;
  }
}

TEST(Kernel, StopWithClientsConnectedLeavesNoThread) {
  kvtest::TestDatabase db;
  KV_REQUIRE_DB(db);
  {  // the process's timer thread and the client library are set up once
    RunningKernel warm(&db, static_cast<int>(db.port()));
  }
  // Taken after the warm-up kernel is gone; earlier, the threads that stay for the process would
  // count as left over.
  int before = kvtest::thread_count();
  {
    RunningKernel k(&db, static_cast<int>(db.port()));
    ASSERT_NE(k.kernel.engine(), nullptr);
    std::vector<std::unique_ptr<kvtest::Client>> clients;
    for (int i = 0; i < 4; ++i) {
      clients.push_back(std::make_unique<kvtest::Client>(k.port()));
      // A full reply proves that the kernel is serving this connection, so the stop below really
      // meets four live clients.
      EXPECT_EQ(clients.back()->status().size(), 28u);
    }
    // Shows that the count does see the kernel's threads; otherwise the equalities below would
    // prove nothing.
    EXPECT_GT(kvtest::thread_count(), before);
    k.kernel.stop();
    // Counted while the kernel object and its clients still exist, so stop() itself must have
    // ended the threads, not the destructor.
    EXPECT_EQ(kvtest::thread_count(), before);
  }
  // The destructor runs after an explicit stop() here and must leave no thread either.
  EXPECT_EQ(kvtest::thread_count(), before);
}

}  // namespace
