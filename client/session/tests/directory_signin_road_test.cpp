// The whole sign-in chain against the real login server and kernel with a seeded directory of
// 2,000 users in 100 departments, clubs and contact groups: every list downloaded over its own
// short connection, parsed into the directory, the client online with the database's counts, a
// second client's presence shown to the first.
#include "client/session/tests/directory_road_support.h"
#include "framework/session_packets.h"

namespace {

using dirroad::DirClient;

class DirectorySignin : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { world_.start(dirroad::Seed{}); }
  static void TearDownTestSuite() { world_.stop(); }
  void SetUp() override {
    // scripts/test starts the database: without it this road fails rather than passing unseen.
    ASSERT_TRUE(kvtest::db_env_present()) << "no test MariaDB: KORVU_DB_HOST/PORT/USER unset";
    ASSERT_TRUE(world_.ready) << "the directory was not seeded or the servers did not start";
  }

  static dirroad::World world_;
};

dirroad::World DirectorySignin::world_;

TEST_F(DirectorySignin, ReachesOnlineWithTheDatabasesCounts) {
  DirClient a;
  a.sign_in(world_.servers->login_port, "u1", u"pw1");
  ASSERT_TRUE(a.wait_online()) << "refused: " << a.c.receiver.has(kv::KVM_LOGIN_REFUSED);
  // The groups follow the contact texts; both come after the online message or with it.
  ASSERT_TRUE(a.c.receiver.wait_for(kv::KVM_GROUPS_LOADED));
  const std::string p = gatetest::kPrefix;
  struct Row {
    const char* what;
    size_t client;
    size_t database;
  };
  const Row rows[] = {
      {"users", a.dir.users.count(), dirroad::count_of(*world_.db, "SELECT COUNT(*) FROM " + p + "imuser")},
      {"departments", a.dir.depts.count(), dirroad::count_of(*world_.db, "SELECT COUNT(*) FROM " + p + "imdept")},
      {"clubs of user 1", a.dir.clubs.count(),
       dirroad::count_of(*world_.db, "SELECT COUNT(DISTINCT c.cid) FROM " + p + "imclub c JOIN " + p +
                                         "imclubuser m ON m.cid=c.cid WHERE m.uid=1 AND c.deleted=0")},
      {"contact groups of user 1", a.dir.groups.count(),
       dirroad::count_of(*world_.db, "SELECT COUNT(*) FROM " + p + "imgroup WHERE ouid=1")},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.what);
    EXPECT_GT(r.database, 0u);
    EXPECT_EQ(r.client, r.database);
  }
  EXPECT_EQ(a.dir.users.count(), 2000u);
  EXPECT_EQ(a.dir.depts.count(), 100u);
  // Memberships: user 1 in its own department and the last one; the root counts every user.
  {
    kv::Tread_guard g(a.dir.lock);
    kv::tag_user_data* u1 = a.dir.users.find_user(1);
    ASSERT_NE(u1, nullptr);
    EXPECT_EQ(u1->memberships.size(), 2u);
    EXPECT_EQ(u1->name, u"User 1");
    kv::tag_dept_data* root = a.dir.depts.find_dept(1);
    ASSERT_NE(root, nullptr);
    EXPECT_EQ(root->members.size(), 20u);
    EXPECT_GE(root->member_count, 2000u);
    kv::tag_group_data* g1 = a.dir.groups.find_group(1);
    ASSERT_NE(g1, nullptr);
    EXPECT_EQ(g1->uids, std::vector<uint32_t>{11});
    kv::tag_ui_clubdata* club = a.dir.clubs.find_club(1);
    ASSERT_NE(club, nullptr);
    EXPECT_EQ(club->members, (std::set<uint32_t>{1, 2, 3}));
  }
  // The own user is online in the presence list; the version is kept after the list arrived.
  EXPECT_EQ(a.c.protocol->org_version.load(), a.c.protocol->org_version_pending.load());
  EXPECT_FALSE(a.c.receiver.has(kv::KVM_LOGIN_REFUSED));
  // Every finished download removed its own entry.
  EXPECT_TRUE(kv_test::pump_until([&] { return a.c.protocol->queue()->count() == 0; }));

  // A second client signs in: its presence reaches the first through the kernel's push.
  DirClient b;
  b.sign_in(world_.servers->login_port, "u2", u"pw2");
  ASSERT_TRUE(b.wait_online());
  // On the online message the main window announces its status (15: online, from a desktop).
  {
    uint8_t state[kv::kStateChangeSize];
    kv::tag_state_change_fields f;
    f.uid = 2;
    f.detail = 1;
    kv::write_state_change(state, f);
    ASSERT_EQ(b.c.net->send(state, sizeof state), sizeof state);
  }
  bool shown = kv_test::pump_until([&] {
    kv::Tread_guard g(a.dir.lock);
    kv::tag_user_data* u2 = a.dir.users.find_user(2);
    return u2 && u2->status == 0;
  });
  ASSERT_TRUE(shown);
  // The second's presence list shows the first online.
  {
    kv::Tread_guard g(b.dir.lock);
    kv::tag_user_data* u1 = b.dir.users.find_user(1);
    ASSERT_NE(u1, nullptr);
    EXPECT_EQ(u1->status, 0);
  }
  a.c.net->close();
  b.c.net->close();
  // Records still on their way are handed to (and freed by) the receivers.
  kv_test::pump_until([] { return false; }, 20);
}

}  // namespace
