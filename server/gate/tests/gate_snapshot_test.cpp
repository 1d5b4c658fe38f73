// Directory snapshots of every kind for the fixture directory: each blob inflates to the byte
// layout the client reads, and the data version rises once per change.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "platform/profile.h"
#include "platform/zlib_binder.h"
#include "server/gate/gate_db.h"
#include "server/gate/snapshot.h"
#include "server/gate/tests/gate_harness.h"
#include "testkit/eventually.h"

namespace {

using namespace kv::gate;

// Expected bytes, little-endian, texts with their zero.
struct Bytes {
  // Grows by appending. Each writer returns *this, so a chain of calls reads in the same order as
  // the bytes it lays down.
  std::vector<uint8_t> b;
  Bytes& u8(uint8_t v) {
    b.push_back(v);
    return *this;
  }
  Bytes& u16(uint16_t v) {
    // The low byte goes first, and the cast drops the high one: 0x1234 is stored as 34 12.
    b.push_back(static_cast<uint8_t>(v));
    b.push_back(static_cast<uint8_t>(v >> 8));
    return *this;
  }
  Bytes& u32(uint32_t v) {
    for (int i = 0; i < 4; ++i) b.push_back(static_cast<uint8_t>(v >> (8 * i)));
    return *this;
  }
  Bytes& i64(int64_t v) {
    // Converted to unsigned before the shift, so a negative value keeps its two's complement bits:
    // -1 becomes eight FF bytes, 255 becomes FF and seven zeros. The low half is written first.
    uint64_t u = static_cast<uint64_t>(v);
    return u32(static_cast<uint32_t>(u)).u32(static_cast<uint32_t>(u >> 32));
  }
  Bytes& str(const std::string& s) {
    b.insert(b.end(), s.begin(), s.end());
    b.push_back(0);
    return *this;
  }
  // No closing zero, unlike str(); for text whose length is written in front of it.
  Bytes& raw(const std::string& s) {
    b.insert(b.end(), s.begin(), s.end());
    return *this;
  }
  Bytes& sized(const Bytes& part) {
    // The length counts the bytes of the part alone, not its own four bytes, so an empty part is
    // sent as four zero bytes.
    u32(static_cast<uint32_t>(part.b.size()));
    b.insert(b.end(), part.b.begin(), part.b.end());
    return *this;
  }
};

// The three length-prefixed lists that open every kind-8 row below: departments, users,
// memberships. None of it depends on the user asked for, so the rows add only their remarks and
// department text. walk_company steps over the same layout, so a change to an entry's fields must
// be made in both.
Bytes company_part() {
  Bytes depts;
  // A 16-bit count, then per department ten fixed bytes, the name and ten more fixed bytes.
  // Department 2 comes before department 1, so the list is not in id order, and the byte
  // comparison pins that.
  depts.u16(2).u32(2).u32(1).u16(2).str("R&D").i64(-1).u16(1).u32(1).u32(0).u16(1).str("Sales").i64(255).u16(2);
  Bytes users;
  users.u16(8);
  struct U {
    uint32_t uid;
    const char *account, *name;
    int64_t tcolor;
    const char* show;
    char sex;
  } us[] = {{1, "alice", "Alice", 16, "hello", '1'}, {2, "bob", "Bob", 0, "", '0'},      {3, "carol", "Carol", 0, "", '1'},
            {4, "dave", "Dave", 0, "", '1'},         {5, "frank", "Frank", 0, "", '1'},  {6, "o'neil", "Oneil", 0, "", '1'},
            {7, "grace", "Grace", 0, "", '1'},       {1000, "erin", "Erin", 0, "", '1'}};
  // The first user takes 4 + 6 + 6 + 8 + 6 + 1 = 31 bytes. The last byte is the character '0' or
  // '1' (0x30 or 0x31), not the number.
  for (const U& u : us) users.u32(u.uid).str(u.account).str(u.name).i64(u.tcolor).str(u.show).u8(static_cast<uint8_t>(u.sex));
  Bytes members;
  // Entries of 4 + 4 + 2 bytes without text, so with the count this list is 22 bytes long.
  members.u16(2).u32(2).u32(2).u16(1).u32(1).u32(1).u16(3);
  Bytes all;
  all.sized(depts).sized(users).sized(members);
  return all;
}

struct KindRow {
  const char* what;
  uint16_t kind;
  uint32_t id;
  // Search text for kind 17; the other kinds' rows leave it empty.
  std::string text;
  // True when no blob at all must come back; expected is then not looked at.
  bool empty;
  // The inflated content only, without the four-byte size that stands before the compressed data.
  Bytes expected;
};

std::vector<KindRow> kind_rows() {
  std::vector<KindRow> rows;
  {
    Bytes e = company_part();
    Bytes remarks;
    remarks.u16(1).u32(2).str("Bobby");
    // The department text is counted and has no closing zero: length 7, then the seven characters
    // of "1,15,16".
    e.sized(remarks).u32(7).raw("1,15,16");
    rows.push_back({"organisation of a user with a department text", 8, 1, "", false, e});
  }
  {
    Bytes e = company_part();
    Bytes remarks;
    remarks.u16(1).u32(1).str("Al");
    // Without a text the length is 0, yet one zero byte still follows it, so this tail is five
    // bytes long, not four.
    e.sized(remarks).u32(0).u8(0);
    rows.push_back({"organisation, department without text", 8, 2, "", false, e});
  }
  {
    Bytes e = company_part();
    Bytes remarks;
    // A user with no remarks still gets the list, holding a zero count: length 2, then two zero
    // bytes.
    remarks.u16(0);
    e.sized(remarks).u32(0).u8(0);
    rows.push_back({"organisation of a user without a department", 8, 3, "", false, e});
  }
  {
    Bytes list;
    // The count here is 32 bits wide, unlike the 16-bit counts of the company lists. Empty texts
    // still take their zero, so the second entry is 4 + 1 + 4 + 1 = 10 bytes.
    list.u32(2).u32(1).str("123").str("456").str("dev").u32(2).str("").str("789").str("");
    Bytes e;
    e.sized(list);
    rows.push_back({"extended fields", 10, 0, "", false, e});
  }
  {
    Bytes e;
    // The club's record comes first, then its id again as the key of its member list: a 16-bit
    // count of 2, and a 32-bit user id with a 16-bit type for each member.
    e.u16(1).u32(7).u32(2).u16(1).str("Chess club").u16(0).u32(7).u16(2).u32(1).u16(0).u32(2).u16(1);
    rows.push_back({"clubs of a user with members", 11, 2, "", false, e});
  }
  rows.push_back({"clubs of a user without clubs", 11, 3, "", true, {}});
  {
    Bytes e;
    // A search sends a 32-bit member count per club in place of the member list of kind 11.
    e.u16(1).u32(7).u32(2).u16(1).str("Chess club").u16(0).u32(7).u32(2);
    rows.push_back({"club search by name", 17, 1, "club", false, e});
  }
  {
    Bytes e;
    // As a LIKE wildcard '%' would also bring in "Chess club"; only the name that contains the
    // character may match. The club has no members and is still listed, with count 0.
    e.u16(1).u32(11).u32(2).u16(0).str("50%_off").u16(0).u32(11).u32(0);
    rows.push_back({"club search: '%' matches itself", 17, 1, "%", false, e});
  }
  {
    Bytes e;
    e.u16(2).u32(7).u32(2).u16(1).str("Chess club").u16(0).u32(11).u32(2).u16(0).str("50%_off").u16(0);
    // The id and count pairs follow after all the records, not after each one.
    e.u32(7).u32(2).u32(11).u32(0);
    rows.push_back({"club search with an empty text", 17, 1, "", false, e});
  }
  rows.push_back({"club search of the owner's only club", 17, 1, "Go", true, {}});
  {
    Bytes e;
    e.u16(2).u32(1).str("Friends").u16(2).u16(0).u32(2).str("Work").u16(1).u16(3);
    // Contacts form a second counted list behind the groups. The id 70000 does not fit 16 bits (it
    // would be cut to 4464), so this row fails if the field is ever narrowed.
    e.u16(2).u32(1).u32(70000).u32(2).u32(2);
    rows.push_back({"contact groups", 22, 1, "", false, e});
  }
  {
    Bytes e;
    // Two zero counts make a real four-byte snapshot, whereas a user without clubs gets no blob at
    // all.
    e.u16(0).u16(0);
    rows.push_back({"contact groups of a user without any", 22, 5, "", false, e});
  }
  rows.push_back({"display order is never served here", 12, 1, "", true, {}});
  rows.push_back({"registration list is not served here", 18, 0, "", true, {}});
  rows.push_back({"unknown kind", 99, 1, "", true, {}});
  return rows;
}

TEST(GateSnapshot, EveryKindInflatesToItsLayout) {
  kvtest::TestDatabase db;
  KV_REQUIRE_DB(db);
  ASSERT_TRUE(gatetest::load_fixture(db));
  gatetest::GateFolder folder;
  folder.write("/config/svrconfig.ini", "");
  Tfun_gatedb gdb;
  kv::tag_db_settings s = db.settings(gatetest::kPrefix, 2);
  ASSERT_TRUE(gdb.reconnect(s));
  kv::ZlibBinding zlib;
  ASSERT_TRUE(zlib.bind(folder.path()));
  Tlst_orgdata org(folder.settings());
  Tlst_clubtable clubs;
  tag_snapshot_context ctx;
  // The context holds plain pointers to the locals above, which must outlive every build_snapshot
  // call made with it.
  ctx.db = &gdb;
  ctx.zlib = &zlib.api();
  ctx.orgdata = &org;
  ctx.clubs = &clubs;

  for (const KindRow& row : kind_rows()) {
    SCOPED_TRACE(row.what);
    std::vector<uint8_t> blob = build_snapshot(ctx, row.kind, row.id, row.text);
    if (row.empty) {
      EXPECT_TRUE(blob.empty());
      continue;
    }
    // Four bytes of inflated size come first and the zlib stream starts at offset 4, so a blob of
    // four bytes or fewer holds no data.
    ASSERT_GT(blob.size(), 4u);
    uint32_t raw_size = kv::load_u32(blob.data());
    // Checked before inflating, so a wrong size stops the test here instead of setting the size of
    // the buffer below.
    ASSERT_EQ(raw_size, row.expected.b.size());
    std::vector<uint8_t> raw(raw_size);
    // In and out for uncompress: the room in the buffer on entry, the bytes produced on return. A
    // return value of 0 is Z_OK.
    unsigned long out_len = raw_size;
    ASSERT_EQ(zlib.api().uncompress(raw.data(), &out_len, blob.data() + 4, blob.size() - 4), 0);
    ASSERT_EQ(out_len, raw_size);
    EXPECT_EQ(raw, row.expected.b);
  }
  // Club 7's members were stored in the club table by the club list.
  uint32_t count = 0;
  EXPECT_TRUE(clubs.member_count(7, count));
  EXPECT_EQ(count, 2u);
  {
    SCOPED_TRACE("a search after a join the club table has not seen counts the member table");
    // Written straight to the database, so clubs still holds 2 members for club 7 while the table
    // now has 3; the search must answer 3.
    ASSERT_TRUE(db.run("INSERT INTO " + std::string(gatetest::kPrefix) + "imclubuser (cid,uid,type) VALUES (7,3,0)"));
    Bytes e;
    e.u16(1).u32(7).u32(2).u16(1).str("Chess club").u16(0).u32(7).u32(3);
    std::vector<uint8_t> blob = build_snapshot(ctx, 17, 1, "club");
    ASSERT_GT(blob.size(), 4u);
    std::vector<uint8_t> raw(kv::load_u32(blob.data()));
    unsigned long out_len = raw.size();
    ASSERT_EQ(zlib.api().uncompress(raw.data(), &out_len, blob.data() + 4, blob.size() - 4), 0);
    EXPECT_EQ(raw, e.b);
  }

  // Without zlib every snapshot is empty.
  tag_snapshot_context no_zlib = ctx;
  no_zlib.zlib = nullptr;
  EXPECT_TRUE(build_snapshot(no_zlib, 10, 0, "").empty());
}

TEST(GateSnapshot, DataVersionRisesOncePerChange) {
  kvtest::TestDatabase db;
  KV_REQUIRE_DB(db);
  ASSERT_TRUE(gatetest::load_fixture(db));
  gatetest::GateFolder folder;
  folder.write("/config/svrconfig.ini", "[dataversion]\nbasedata=9\n");
  Tfun_gatedb gdb;
  kv::tag_db_settings s = db.settings(gatetest::kPrefix, 1);
  s.charset.clear();  // the connection's default character set
  ASSERT_TRUE(gdb.reconnect(s));
  Tlst_orgdata org(folder.settings());
  struct Step {
    const char* what;
    bool build;  // a kind-8 build between the changes
    int marks;
    uint32_t version;
  } steps[] = {
      {"open", false, 0, 10},
      {"change before the first build raises nothing", false, 1, 10},
      {"build, then two changes", true, 2, 11},
      {"build, then one change", true, 1, 12},
      {"no build, one change", false, 1, 12},
  };
  for (const Step& st : steps) {
    SCOPED_TRACE(st.what);
    if (st.build) {
      EXPECT_FALSE(org.copy_company_part(gdb).empty());
    }
    for (int i = 0; i < st.marks; ++i) org.mark_changed();
    EXPECT_EQ(org.data_version(), st.version);
    // The file is read again each time, since the raised number must be stored as well as held in
    // memory.
    EXPECT_EQ(kv::profile_get_int(folder.settings(), "dataversion", "basedata", 0), static_cast<int>(st.version));
  }
  // A company part built after a change holds the new rows.
  ASSERT_TRUE(db.run("INSERT INTO gtimdept (did,pdid,level,name,tcolor,displayorder,createtime) VALUES (3,0,1,'New',0,9,NOW())"));
  org.mark_changed();
  std::vector<uint8_t> part = org.copy_company_part(gdb);
  // Offset 4 skips the department list's length and lands on its 16-bit count: the fixture's 2
  // plus the new one.
  EXPECT_EQ(kv::load_u16(part.data() + 4), 3u);
}

// A change stored while a worker reads the company's rows for a build (a sign-up on one worker
// while another builds the list) is in the next list handed out, under a raised version: the
// build's rows may predate it, and clients keep a list as long as its version stays. The build
// is held inside a later list by a table lock of another connection; the department list, read
// before, has missed the new department.
TEST(GateSnapshot, AChangeStoredDuringABuildIsInTheNextList) {
  struct Row {
    const char* what;
    const char* held;   // the table whose read the build waits on
    const char* query;  // the start of the build's query that waits
  } rows[] = {
      {"while the user list is read", "gtimuser", "select `uid`,`account`"},
      {"while the membership list is read", "gtimdeptuser", "select ud.uid"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    kvtest::TestDatabase db;
    KV_REQUIRE_DB(db);
    ASSERT_TRUE(gatetest::load_fixture(db));
    gatetest::GateFolder folder;
    Tfun_gatedb gdb;
    kv::tag_db_settings s = db.settings(gatetest::kPrefix, 1);
    s.charset.clear();
    ASSERT_TRUE(gdb.reconnect(s));
    Tlst_orgdata org(folder.settings());
    // A change before the first build raises nothing, so one build has to come first for the mark
    // below to count.
    EXPECT_FALSE(org.copy_company_part(gdb).empty());
    org.mark_changed();
    // Later compared relative to this value, because this test writes no starting version to the
    // settings file.
    const uint32_t before = org.data_version();

    MYSQL* holder = mysql_init(nullptr);
    ASSERT_TRUE(mysql_real_connect(holder, db.host().c_str(), db.user().c_str(), db.pass().c_str(), db.name().c_str(),
                                   db.port(), nullptr, 0));
    // The lock needs its own connection: a WRITE lock stops other sessions but not its owner. The
    // owner in turn may reach only the tables it locked, so the new department is inserted through
    // db.
    ASSERT_EQ(mysql_query(holder, (std::string("LOCK TABLES ") + row.held + " WRITE").c_str()), 0);
    std::thread build([&] { org.copy_company_part(gdb); });
    // Matches only a session of this database that is waiting inside the chosen query. Once it
    // shows up, the department list has been read, so the insert below is too late for this build.
    const std::string waiting = "SELECT COUNT(*) FROM information_schema.processlist WHERE db = '" + db.name() +
                                "' AND state LIKE 'Waiting%' AND info LIKE '" + row.query + "%'";
    EXPECT_TRUE(kvtest::eventually([&] { return db.column(waiting) == std::vector<std::string>{"1"}; }));
    ASSERT_TRUE(
        db.run("INSERT INTO gtimdept (did,pdid,level,name,tcolor,displayorder,createtime) VALUES "
               "(3,0,1,'New',0,9,NOW())"));
    std::atomic<bool> marking{false}, marked{false};
    std::thread mark([&] {
      // Set before the call and marked after it, so the test can tell a mark that has begun from
      // one that has returned.
      marking = true;
      org.mark_changed();
      marked = true;
    });
    // The change is marked while the build still waits (as long as marking lets it).
    EXPECT_TRUE(kvtest::eventually([&] { return marking.load(); }));
    // The result is not checked: mark_changed may wait for the build or return at once, and the
    // checks below must hold either way.
    kvtest::stays([&] { return !marked.load(); });
    // Must come before the joins: the build waits for this lock and the mark may wait for the
    // build, so joining first could hang.
    EXPECT_EQ(mysql_query(holder, "UNLOCK TABLES"), 0);
    build.join();
    mark.join();
    mysql_close(holder);

    // One step above the version before the build: the change made during it is counted, and
    // counted once.
    EXPECT_EQ(org.data_version(), next_data_version(before));
    std::vector<uint8_t> part = org.copy_company_part(gdb);
    ASSERT_GE(part.size(), 6u);
    EXPECT_EQ(kv::load_u16(part.data() + 4), 3u);
  }
}

// The company part of a kind-8 snapshot, walked as the client walks it: the counts of the three
// lists (-1 for a list sent as no bytes) and the highest user id in the user list.
struct CompanyCounts {
  int depts = -1, users = -1, members = -1;
  // Stays 0 when no user entry was read.
  uint32_t last_uid = 0;
  bool walked = false;  // every list's entries end exactly at its length
};

CompanyCounts walk_company(const std::vector<uint8_t>& raw) {
  CompanyCounts c;
  size_t at = 0;
  // Moves p past the next zero and tells whether one was found before end. When none is found p
  // ends beyond end, so the exact-length check fails too.
  auto text = [&](size_t& p, size_t end) {
    while (p < end && raw[p] != 0) ++p;
    return p++ < end;
  };
  int* counts[] = {&c.depts, &c.users, &c.members};
  c.walked = true;
  for (int list = 0; list < 3; ++list) {
    // The comma expression clears the flag first and then returns c with the counts gathered so
    // far.
    if (at + 4 > raw.size()) return c.walked = false, c;
    const size_t length = kv::load_u32(raw.data() + at);
    at += 4;
    const size_t end = at + length;
    if (end > raw.size()) return c.walked = false, c;
    // Length 0 leaves the count at -1, which sets a refused list apart from an empty one, whose
    // length is 2 and count 0.
    if (length == 0) continue;
    const int n = kv::load_u16(raw.data() + at);
    size_t p = at + 2;
    for (int i = 0; i < n && c.walked; ++i) {
      if (list == 0) {
        // The fixed skips are not checked on their own; a skip past the end is caught by text() or
        // by the comparison with end.
        p += 10;
        c.walked = text(p, end);
        p += 10;
      } else if (list == 1) {
        // The id is read from the buffer, not just skipped, so its four bytes must be checked
        // beforehand.
        if (p + 4 > end) return c.walked = false, c;
        c.last_uid = std::max(c.last_uid, kv::load_u32(raw.data() + p));
        p += 4;
        c.walked = text(p, end) && text(p, end);
        p += 8;
        c.walked = c.walked && text(p, end);
        p += 1;
      } else {
        p += 10;
      }
    }
    // Both leftover bytes and an overrun fail here, so a count that disagrees with the entries
    // sent cannot pass.
    c.walked = c.walked && p == end;
    *counts[list] = n;
    // Goes by the stated length, not by p, so the later lists are still counted when this one did
    // not fit its entries.
    at = end;
  }
  return c;
}

// Companies around the size that once passed the 512 KiB work buffer (about 11,000 users): every
// user and membership is in the snapshot. Under a bound the user list does not fit, that list is
// refused whole (length 0) while the others stay whole.
TEST(GateSnapshot, CompanyPartHoldsEveryRowAroundTheOldBufferSize) {
  kvtest::TestDatabase db;
  KV_REQUIRE_DB(db);
  ASSERT_TRUE(gatetest::load_fixture(db));
  gatetest::GateFolder folder;
  folder.write("/config/svrconfig.ini", "");
  Tfun_gatedb gdb;
  ASSERT_TRUE(gdb.reconnect(db.settings(gatetest::kPrefix, 2)));
  kv::ZlibBinding zlib;
  ASSERT_TRUE(zlib.bind(folder.path()));
  Tlst_orgdata org(folder.settings());
  tag_snapshot_context ctx;
  ctx.db = &gdb;
  ctx.zlib = &zlib.api();
  ctx.orgdata = &org;
  // An added user takes 4 + 11 + 17 + 8 + 8 + 1 = 49 bytes: 10,000 make 490,000, below 524,288,
  // and 11,000 make 539,000, above it. In the last row 12,000 users need 588,000 bytes against a
  // bound of 262,144, while their memberships need only 120,000 and fit.
  const struct {
    int added;
    size_t limit;
    bool users_whole;
  } rows[] = {
      {10000, kSnapshotLimit, true}, {11000, kSnapshotLimit, true}, {12000, kSnapshotLimit, true},
      {20000, kSnapshotLimit, true}, {12000, 256 * 1024, false},
  };
  const std::string p = gatetest::kPrefix;
  for (const auto& row : rows) {
    SCOPED_TRACE(std::to_string(row.added) + " users added, bound " + std::to_string(row.limit));
    // Clears what the previous row added; the fixture's highest user id is 1000, so its own rows
    // stay.
    ASSERT_TRUE(db.run("DELETE FROM " + p + "imdeptuser WHERE uid >= 100000"));
    ASSERT_TRUE(db.run("DELETE FROM " + p + "imuser WHERE uid >= 100000"));
    // The sequence includes both ends, hence the minus one: 10,000 users are 100000 to 109999.
    const std::string last = std::to_string(100000 + row.added - 1);
    // The seq_..._to_... tables come from MariaDB's Sequence engine, which the test server must
    // have. Every id has six digits, so all added entries are equally long.
    ASSERT_TRUE(db.run("INSERT INTO " + p +
                       "imuser (uid,account,name,`show`,sex,password,salt) SELECT seq, CONCAT('load', seq), "
                       "CONCAT('Load user ', seq), 'at work', 1, '', '' FROM seq_100000_to_" +
                       last));
    // Alternates between departments 1 and 2, which the fixture has. The remainder keeps sortid
    // within the 16 bits it is sent in: 100000 becomes 40000.
    ASSERT_TRUE(db.run("INSERT INTO " + p +
                       "imdeptuser (uid,did,sortid) SELECT seq, 1 + seq % 2, seq % 60000 FROM seq_100000_to_" + last));
    // The rows were added by plain SQL, which org does not see, so it has to be told before the
    // next build.
    org.mark_changed();
    ctx.limit = row.limit;
    std::vector<uint8_t> blob = build_snapshot(ctx, kSnapOrganisation, 1, "");
    ASSERT_GT(blob.size(), 4u);
    EXPECT_LE(blob.size(), row.limit);
    std::vector<uint8_t> raw(kv::load_u32(blob.data()));
    unsigned long n = raw.size();
    ASSERT_EQ(zlib.api().uncompress(raw.data(), &n, blob.data() + 4, blob.size() - 4), 0);
    ASSERT_EQ(n, raw.size());
    CompanyCounts c = walk_company(raw);
    EXPECT_TRUE(c.walked);
    EXPECT_EQ(c.depts, 2);
    EXPECT_EQ(c.members, 2 + row.added);
    if (row.users_whole) {
      EXPECT_EQ(c.users, 8 + row.added);
      // The highest id shows that the end of the list arrived, which a count alone would not
      // prove.
      EXPECT_EQ(c.last_uid, static_cast<uint32_t>(100000 + row.added - 1));
    } else {
      EXPECT_EQ(c.users, -1);  // refused: no bytes, never a part of the list
    }
  }
}

}  // namespace
