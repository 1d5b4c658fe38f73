// Two clients signed in on one kernel (the real login server and kernel against the test MariaDB):
// what one does reaches the other's lists through the kernel's notices - a presence change, a name
// change, a club created, joined and left - and the contact-group requests come back into the
// asker's own group list.
#include <functional>
#include <vector>

#include "client/session/tests/directory_road_support.h"
#include "framework/session_packets.h"

namespace {

using dirroad::DirClient;

// A request of fixed layout: zeroed, its fixed head written.
struct Request {
  std::vector<uint8_t> b;
  Request(uint32_t command, uint32_t size) : b(size, 0) { kv::write_fixed_head(b.data(), command, size); }
  // The own presence change as the main window sends it.
  static Request state(uint32_t uid, uint16_t state) {
    Request r(kv::kCmdStateChange, kv::kStateChangeSize);
    kv::tag_state_change_fields f;
    f.uid = uid;
    f.state = state;
    f.detail = 1;
    kv::write_state_change(r.b.data(), f);
    return r;
  }
  Request& u32(uint32_t at, uint32_t v) {
    kv::store_u32(b.data() + at, v);
    return *this;
  }
  Request& u16(uint32_t at, uint16_t v) {
    kv::store_u16(b.data() + at, v);
    return *this;
  }
  Request& text(uint32_t at, uint32_t size, const std::string& s) {
    kv::set_fixed_text(b.data() + at, size, s);
    return *this;
  }
  bool send(DirClient& c) const {
    return c.c.net->send(b.data(), static_cast<uint32_t>(b.size())) == b.size();
  }
};

class DirectoryChanges : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dirroad::Seed seed;
    seed.users = 40;
    seed.depts = 4;
    seed.clubs = 2;
    seed.groups_of_1 = 1;
    world_.start(seed);
  }
  static void TearDownTestSuite() { world_.stop(); }
  void SetUp() override {
    // scripts/test starts the database: without it this road fails rather than passing unseen.
    ASSERT_TRUE(kvtest::db_env_present()) << "no test MariaDB: KORVU_DB_HOST/PORT/USER unset";
    ASSERT_TRUE(world_.ready) << "the directory was not seeded or the servers did not start";
  }

  static dirroad::World world_;
};

dirroad::World DirectoryChanges::world_;

// Pumps both clients' messages until the condition, read under the directory lock, holds.
bool until(kv::Tdirectory& dir, const std::function<bool()>& done) {
  return kv_test::pump_until([&] {
    kv::Tread_guard g(dir.lock);
    return done();
  });
}

TEST_F(DirectoryChanges, ChangesReachTheOtherClientsLists) {
  DirClient a, b;
  a.sign_in(world_.servers->login_port, "u1", u"pw1");
  ASSERT_TRUE(a.wait_online());
  b.sign_in(world_.servers->login_port, "u2", u"pw2");
  ASSERT_TRUE(b.wait_online());
  ASSERT_TRUE(a.c.receiver.wait_for(kv::KVM_GROUPS_LOADED));
  ASSERT_TRUE(b.c.receiver.wait_for(kv::KVM_GROUPS_LOADED));
  const uint32_t ua = 1, ub = 2;

  // Each step: what B (or A) sends, and what then holds in the named client's lists.
  struct Step {
    const char* what;
    DirClient* sender;
    Request request;
    DirClient* watcher;
    std::function<bool(kv::Tdirectory&)> holds;
  };
  uint32_t cid = 0;  // the club B creates, known from B's list once created
  auto club_of_b = [&](kv::Tdirectory& d) {
    for (auto& [id, club] : d.clubs.clubs) {
      if (club->name == u"Team's \"room\"" && club->creator == ub) cid = id;
    }
    return cid != 0;
  };
  std::vector<Step> steps;
  steps.push_back({"B comes online", &b, Request::state(ub, 0), &a,
                   [&](kv::Tdirectory& d) { return d.users.find_user(ub)->status == 0; }});
  steps.push_back({"B turns away", &b, Request::state(ub, 1), &a,
                   [&](kv::Tdirectory& d) { return d.users.find_user(ub)->status == 1; }});
  steps.push_back({"B renames itself", &b,
                   Request(16, 668).u32(16, ub).text(20, 128, "Bea Two").text(148, 512, "at lunch"), &a,
                   [&](kv::Tdirectory& d) {
                     kv::tag_user_data* u = d.users.find_user(ub);
                     return u->name == u"Bea Two" && u->show == u"at lunch";
                   }});
  steps.push_back({"B creates a club", &b,
                   Request(300, 672).u32(16, ub).text(20, 128, "Team's \"room\"").text(148, 512, "notes").u16(660, 0),
                   &b, [&](kv::Tdirectory& d) { return club_of_b(d) && d.clubs.is_member(cid, ub); }});
  for (const Step& s : steps) {
    SCOPED_TRACE(s.what);
    ASSERT_TRUE(s.request.send(*s.sender));
    ASSERT_TRUE(until(s.watcher->dir, [&] { return s.holds(s.watcher->dir); }));
  }
  EXPECT_TRUE(b.c.receiver.wait_for(kv::KVM_CLUB_CREATED));
  ASSERT_NE(cid, 0u);

  // A joins B's club: A learns the club and asks for its members (one 308), B sees A as a member.
  steps.clear();
  steps.push_back({"A joins the club (A's list)", &a,
                   Request(310, 40).u32(16, cid).u32(20, ub).u32(24, ua).u16(30, 0).text(32, 8, "Team"), &a,
                   [&](kv::Tdirectory& d) {
                     return d.clubs.find_club(cid) && d.clubs.is_member(cid, ua) && d.clubs.is_member(cid, ub);
                   }});
  steps.push_back({"A joins the club (B's list)", nullptr, Request(0, 16), &b,
                   [&](kv::Tdirectory& d) { return d.clubs.is_member(cid, ua); }});
  steps.push_back({"A leaves the club", &a, Request(302, 28).u32(16, cid).u32(20, ua), &b,
                   [&](kv::Tdirectory& d) { return !d.clubs.is_member(cid, ua) && d.clubs.is_member(cid, ub); }});
  // B's contact groups: created, a contact added, renamed, the contact removed.
  uint32_t gid = 0;
  auto group_of_b = [&](kv::Tdirectory& d) {
    for (kv::tag_group_data* g : d.groups.groups) {
      if (g->gname == u"Friends") gid = g->gid;
    }
    return gid != 0;
  };
  steps.push_back({"B creates a group", &b, Request(604, 156).u32(16, ub).text(28, 128, "Friends"), &b,
                   [&](kv::Tdirectory& d) { return group_of_b(d); }});
  for (Step& s : steps) {
    SCOPED_TRACE(s.what);
    if (s.sender) {
      ASSERT_TRUE(s.request.send(*s.sender));
    }
    ASSERT_TRUE(until(s.watcher->dir, [&] { return s.holds(s.watcher->dir); }));
  }
  EXPECT_TRUE(a.c.receiver.wait_for(kv::KVM_CLUB_JOINED_NEW));
  EXPECT_TRUE(b.c.receiver.wait_for(kv::KVM_CLUB_MEMBER_JOINED));
  EXPECT_TRUE(a.c.receiver.wait_for(kv::KVM_CLUB_MEMBER_GONE));
  {
    // The join asked once for the members: one member list arrived for the club.
    size_t lists = 0;
    for (const sesstest::Recorded& r : a.c.receiver.got) lists += r.msg == kv::KVM_CLUB_MEMBERS && r.wparam == cid;
    EXPECT_EQ(lists, 1u);
  }
  ASSERT_NE(gid, 0u);

  steps.clear();
  steps.push_back({"B adds A to the group", &b, Request(601, 28).u32(16, ub).u32(20, ua).u32(24, gid), &b,
                   [&](kv::Tdirectory& d) { return d.groups.find_group(gid)->uids == std::vector<uint32_t>{ua}; }});
  steps.push_back({"B renames the group", &b,
                   Request(606, 156).u32(16, ub).u32(20, gid).text(28, 128, "Close friends"), &b,
                   [&](kv::Tdirectory& d) { return d.groups.find_group(gid)->gname == u"Close friends"; }});
  steps.push_back({"B takes A out of the group", &b, Request(602, 28).u32(16, ub).u32(20, ua).u32(24, gid), &b,
                   [&](kv::Tdirectory& d) { return d.groups.find_group(gid)->uids.empty(); }});
  for (Step& s : steps) {
    SCOPED_TRACE(s.what);
    ASSERT_TRUE(s.request.send(*s.sender));
    ASSERT_TRUE(until(s.watcher->dir, [&] { return s.holds(s.watcher->dir); }));
  }
  const std::string p = gatetest::kPrefix;
  EXPECT_EQ(
      dirroad::count_of(*world_.db, "SELECT COUNT(*) FROM " + p + "imgroup WHERE ouid=2 AND gname='Close friends'"),
      1u);

  a.c.net->close();
  b.c.net->close();
  kv_test::pump_until([] { return false; }, 20);
}

// The login server gone in the middle of a list download (the proxy in front of it cuts each
// connection at the first piece it sends): the sign-in ends with a failure, bounded in time.
TEST_F(DirectoryChanges, LoginServerGoneInTheMiddleOfADownloadEndsTheSignIn) {
  dirroad::CuttingProxy proxy(world_.servers->login_port, 1503);
  ASSERT_GT(proxy.port(), 0);
  DirClient c;
  c.sign_in(proxy.port(), "u3", u"pw3");
  bool ended = kv_test::pump_until(
      [&] { return c.c.receiver.has(kv::KVM_ONLINE) || c.c.receiver.has(kv::KVM_LOGIN_REFUSED); }, 3000);
  ASSERT_TRUE(ended) << "the sign-in neither failed nor went online";
  EXPECT_FALSE(c.c.receiver.has(kv::KVM_ONLINE));
  const sesstest::Recorded* refused = c.c.receiver.first(kv::KVM_LOGIN_REFUSED);
  ASSERT_NE(refused, nullptr);
  EXPECT_EQ(refused->wparam, kv::kLoginReasonListFailed);
  EXPECT_EQ(refused->lparam, 8);  // the organisation list
  EXPECT_GE(proxy.cuts(), 1);
  // The organisation version is not taken from a list that never arrived.
  EXPECT_EQ(c.c.protocol->org_version.load(), 0u);
  c.c.net->close();
  kv_test::pump_until([] { return false; }, 20);
}

}  // namespace
