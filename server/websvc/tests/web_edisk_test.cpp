// The cloud-disk scripts of the web service over loopback, with the kernel's presence, permission
// and department tables in a private database: who may list, download and change which area,
// whatever the request claims; names that would leave an area; the exact replies.
#include <gtest/gtest.h>
#include <httplib.h>
#include <json/json.h>
#include <mysql.h>

#include <map>
#include <set>
#include <string>

#include "framework/utils.h"
#include "platform/paths.h"
#include "platform/profile.h"
#include "server/kernel/database.h"
#include "server/websvc/web_edisk.h"
#include "server/websvc/websvc.h"
#include "testkit/loopback.h"
#include "testkit/temp_dir.h"
#include "testkit/test_database.h"

namespace {

using namespace kv::websvc;

// One download name and the area, owner id and path inside the area it must split into; the last
// three count only when ok is true.
struct SplitRow {
  const char* filename;
  bool ok;
  uint32_t type, owner;
  const char* relative;
};

// The first segment selects the area. depts and users need a numeric id as the second segment,
// while share has none and reports owner 0. An id of 0, one that is no number, or one too large
// for 32 bits is refused, and so are "..", an empty segment and an empty rest.
TEST(EdiskNames, DownloadNamesNameOneAreaAndStayInside) {
  const SplitRow rows[] = {
      {"share/docs/plan.txt", true, kEdiskShared, 0, "docs/plan.txt"},
      {"depts/5/a.txt", true, kEdiskDept, 5, "a.txt"},
      {"users/1001/x.doc", true, kEdiskPersonal, 1001, "x.doc"},
      {"users/1001/../1002/x.doc", false, 0, 0, ""},
      {"share/../users/1/x", false, 0, 0, ""},
      {"share//etc/passwd", false, 0, 0, ""},
      {"share/", false, 0, 0, ""},
      {"depts/0/a.txt", false, 0, 0, ""},
      {"depts/x/a.txt", false, 0, 0, ""},
      {"users/99999999999/a", false, 0, 0, ""},
      {"photo/a", false, 0, 0, ""},
      {"/share/a", false, 0, 0, ""},
  };
  for (const SplitRow& row : rows) {
    SCOPED_TRACE(row.filename);
    // Starts at 9, an owner no row expects, so the shared row with owner 0 passes only if the
    // function really writes it.
    uint32_t type = 9, owner = 9;
    std::string relative;
    ASSERT_EQ(split_edisk_name(row.filename, type, owner, relative), row.ok);
    if (!row.ok) continue;
    EXPECT_EQ(type, row.type);
    EXPECT_EQ(owner, row.owner);
    EXPECT_EQ(relative, row.relative);
  }
}

// Runs the real service on loopback against a private database and a temporary root folder. Users
// 1, 2 and 3 are A, B and C with the tokens tA, tB and tC; user 4 has a row but an empty token.
class EdiskScripts : public kvtest::DbTest {
 protected:
  // The tables must exist before the rows go in, and the ini file must be written before the
  // service starts. The base class goes first because it provides db.
  void SetUp() override {
    kvtest::DbTest::SetUp();
    ASSERT_TRUE(dir_.ok());
    MYSQL* h = mysql_init(nullptr);
    ASSERT_TRUE(mysql_real_connect(h, db.host().c_str(), db.user().c_str(), db.pass().c_str(), db.name().c_str(),
                                   db.port(), nullptr, 0));
    // The prefix "we" becomes the start of the table names, as in weimustate; the inserts below
    // and the prefix line of the ini file have to agree with it.
    kv::Tfun_database::db_create_tables(h, "we");
    mysql_close(h);
    // A (1) and B (2) in department 2, C (3) outside it; B lacks the delete flags 16 and 19, C is
    // signed out of nothing but has no department.
    ASSERT_TRUE(
        db.run("INSERT INTO weimustate (uid,ustate,uguid,uip) VALUES (1,1,'tA','127.0.0.1'),"
               "(2,1,'tB','127.0.0.2'),(3,1,'tC','127.0.0.3'),(4,4,'','')"));
    ASSERT_TRUE(db.run("INSERT INTO weimdeptuser (uid,did,sortid) VALUES (1,2,1),(2,2,1)"));
    // Only B gets a permission row. A and C have none, and the tests rely on a missing row leaving
    // the rights switched on.
    ASSERT_TRUE(db.run("INSERT INTO weimpermission (uid,edisk_share_delete,edisk_dept_delete) VALUES (2,0,0)"));
    ASSERT_TRUE(kv::make_dirs(root_ + "/config"));
    // Points the service at the same database the rows above went into, and at a port that was
    // free a moment ago.
    std::string ini = "[base]\nwebport=" + std::to_string(kvtest::free_base_port()) +
                      "\nthreads=2\n[db]\nhost=" + db.host() + "\nport=" + std::to_string(db.port()) +
                      "\nuser=" + db.user() + "\npswd=" + db.pass() + "\ndb=" + db.name() +
                      "\nprefix=we\ncharset=utf8\n";
    ASSERT_TRUE(kv::write_file_atomic(root_ + "/config/svrconfig.ini", ini));
    tag_websvc_options o;
    o.bind_address = "127.0.0.1";
    ASSERT_TRUE(web_.start(root_, std::move(o)));
    // One file per area: shared, department 2 and A's personal disk. Their byte counts (11, 4 and
    // 7) return as sizes in the listing test.
    put("/edisk/share/docs/plan.txt", "shared plan");
    put("/edisk/depts/2/team.txt", "team");
    put("/edisk/users/1/mine.txt", "A's own");
  }
  // Stops the service while its root folder still exists; the folder goes only when the members
  // are destroyed.
  void TearDown() override { web_.stop(); }

  // rel starts with a slash and is appended to the root; missing parent folders are made first. A
  // failed assertion leaves only this helper, so the calling test is marked as failed but runs on.
  void put(const std::string& rel, const std::string& bytes) {
    ASSERT_TRUE(kv::make_dirs(kv::dir_name(root_ + rel)));
    ASSERT_TRUE(kv::write_file_atomic(root_ + rel, bytes));
  }
  // status and body of a GET.
  std::pair<int, std::string> get(const std::string& target) {
    httplib::Client c("127.0.0.1", web_.port());
    auto r = c.Get(target);
    // No answer at all becomes status 0, which no test expects, so a dead service fails the
    // comparison instead of crashing on an empty result.
    if (!r) return {0, ""};
    return {r->status, r->body};
  }
  // Builds the sign-in part of a query. The token follows from the user number: 2 gives 'A' + 1,
  // so "userpw=tB", matching the weimustate rows of SetUp.
  static std::string who(int user) {
    return "userid=" + std::to_string(user) + "&userpw=t" + std::string(1, static_cast<char>('A' + user - 1));
  }
  // The paths of each member of the listing user U gets asking for department D.
  std::map<std::string, std::set<std::string>> listing(int user, int dept) {
    // All three areas are always asked for, so whatever is absent from the reply was held back by
    // the service and not by the request.
    auto [status, body] = get("/edisk/fun_clouds_fullview.php?" + who(user) + "&deptid=" + std::to_string(dept) +
                              "&guidfn=g&dsuser=1&dsdept=1&dsshare=1");
    EXPECT_EQ(status, 200) << body;
    Json::Value root;
    Json::Reader reader;
    EXPECT_TRUE(reader.parse(body, root)) << body;
    std::map<std::string, std::set<std::string>> out;
    for (const char* m : {"user", "dept", "share"}) {
      // Creates the key even when the area is empty, so the result has all three members in every
      // case.
      out[m];
      for (const Json::Value& e : root[m]) {
        EXPECT_EQ(e.size(), 4u);
        // Flattens an entry to type:path:size, where type 1 is a file and 0 a folder: A's file
        // becomes "1:/mine.txt:7". A set makes the comparison independent of the order in the
        // reply.
        out[m].insert(e["type"].asString() + ":" + e["path"].asString() + ":" + e["size"].asString());
      }
    }
    return out;
  }

  kvtest::TempDir dir_{"kvwebedisk"};
  const std::string root_ = dir_.path();
  // Declared last and therefore destroyed first, before the folder it serves from.
  Tsvr_main web_;
};

using Paths = std::set<std::string>;

TEST_F(EdiskScripts, EachListingShowsWhatTheUsersRightsAllow) {
  auto a = listing(1, 2);
  EXPECT_EQ(a["user"], Paths({"1:/mine.txt:7"}));
  EXPECT_EQ(a["dept"], Paths({"1:/team.txt:4"}));
  // The shared area is listed with its subfolders: the folder itself with size 0, and the file in
  // it with its path from the top of the area.
  EXPECT_EQ(a["share"], Paths({"0:/docs:0", "1:/docs/plan.txt:11"}));
  // C asks for department 2 without being a member: no department entries.
  auto c = listing(3, 2);
  EXPECT_TRUE(c["dept"].empty());
  EXPECT_TRUE(c["user"].empty());
  // The shared disk needs no department, so C sees both of its entries, the folder and the file.
  EXPECT_EQ(c["share"].size(), 2u);
  // Without flag 14 the shared disk is not listed.
  ASSERT_TRUE(db.run("INSERT INTO weimpermission (uid,edisk_share_switch) VALUES (3,0)"));
  EXPECT_TRUE(listing(3, 0)["share"].empty());
  // A wrong token lists nothing.
  EXPECT_EQ(get("/edisk/fun_clouds_fullview.php?userid=1&userpw=tB&dsshare=1").first, 403);
}

// The statuses separate the reasons: 400 for a name that is not acceptable, 403 for a missing
// right, 404 for a file that is not there. A itself asks for users/1/../2/x, so owning users/1
// does not help and the name alone is the ground for refusal.
TEST_F(EdiskScripts, DownloadsOnlyFromAreasTheUserMayRead) {
  const struct {
    int user;
    const char* filename;
    int status;
    const char* body;
  } rows[] = {
      {2, "share/docs/plan.txt", 200, "shared plan"}, {2, "depts/2/team.txt", 200, "team"},
      {3, "depts/2/team.txt", 403, "ERR no right"},   {2, "users/1/mine.txt", 403, "ERR no right"},
      {3, "users/1/mine.txt", 403, "ERR no right"},   {1, "users/1/mine.txt", 200, "A's own"},
      {1, "users/1/../2/x", 400, "ERR bad name"},     {1, "share/nothing.txt", 404, "not found"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.filename);
    // The names in the rows go into the query unescaped, which works only as long as they hold no
    // characters with a meaning there.
    auto [status, body] = get("/edisk/fun_clouds_download.php?" + who(row.user) + "&filename=" + row.filename);
    EXPECT_EQ(status, row.status);
    EXPECT_EQ(body, row.body);
  }
}

// The rows run in order on one file tree and build on each other: /new is made and then found to
// exist, team.txt has to survive two refusals before it is renamed, and plan.txt must still be
// there until /docs is deleted. Moving or inserting a row can change what later rows expect.
TEST_F(EdiskScripts, FolderChangesNeedTheDeleteFlagsWhateverTheClientAsks) {
  const struct {
    const char* what;
    // disktype picks the area and flagid its owner: disktype=1 with flagid=2 is department 2,
    // disktype=2 with flagid=1 is A's disk. Rights must come from the signed-in userid, so C gains
    // nothing by sending flagid=1.
    std::string target;
    int status;
    const char* body;
    const char* exists;  // a path that exists afterwards (empty: none checked)
    const char* gone;
  } rows[] = {
      {"A makes a shared folder", "fun_clouds_mkdir.php?" + who(1) + "&flagid=1&disktype=0&pathname=/new", 200, "OK",
       "/edisk/share/new", ""},
      {"again: it exists", "fun_clouds_mkdir.php?" + who(1) + "&flagid=1&disktype=0&pathname=/new", 409, "ERR exists",
       "", ""},
      {"B lacks flag 16", "fun_clouds_mkdir.php?" + who(2) + "&flagid=2&disktype=0&pathname=/b", 403, "ERR no right",
       "", "/edisk/share/b"},
      {"B lacks flag 19", "fun_clouds_mkdir.php?" + who(2) + "&flagid=2&disktype=1&pathname=/b", 403, "ERR no right",
       "", "/edisk/depts/2/b"},
      {"C is no member", "fun_clouds_delete.php?" + who(3) + "&flagid=2&isdir=0&disktype=1&filename=/team.txt", 403,
       "ERR no right", "/edisk/depts/2/team.txt", ""},
      {"C in A's disk", "fun_clouds_delete.php?" + who(3) + "&flagid=1&isdir=0&disktype=2&filename=/mine.txt", 403,
       "ERR no right", "/edisk/users/1/mine.txt", ""},
      {"traversal", "fun_clouds_mkdir.php?" + who(1) + "&flagid=1&disktype=0&pathname=/../../x", 400, "ERR bad name",
       "", "/x"},
      {"a rename never replaces",
       "fun_clouds_rename.php?" + who(1) + "&flagid=2&isdir=0&disktype=1&oldname=/team.txt&newname=/team.txt", 409,
       "ERR exists", "/edisk/depts/2/team.txt", ""},
      {"A renames in the department",
       "fun_clouds_rename.php?" + who(1) + "&flagid=2&isdir=0&disktype=1&oldname=/team.txt&newname=/team2.txt", 200,
       "OK", "/edisk/depts/2/team2.txt", "/edisk/depts/2/team.txt"},
      {"a file is no folder",
       "fun_clouds_delete.php?" + who(1) + "&flagid=1&isdir=1&disktype=0&filename=/docs/plan.txt", 404, "ERR not found",
       "/edisk/share/docs/plan.txt", ""},
      {"A deletes a folder with its files",
       "fun_clouds_delete.php?" + who(1) + "&flagid=1&isdir=1&disktype=0&filename=/docs", 200, "OK", "",
       "/edisk/share/docs"},
      {"a stale token", "fun_clouds_mkdir.php?userid=4&userpw=x&flagid=4&disktype=2&pathname=/y", 403,
       "ERR not signed in", "", "/edisk/users/4/y"},
      {"no cache is kept", "fun_clouds_rmcache.php?cachefile=g.txt", 200, "OK", "", ""},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    auto [status, body] = get("/edisk/" + row.target);
    EXPECT_EQ(status, row.status);
    EXPECT_EQ(body, row.body);
    // The first character decides whether there is anything to check; an empty path would
    // otherwise test the root folder, which always exists.
    if (*row.exists) {
      EXPECT_TRUE(kv::file_exists(root_ + row.exists) || kv::dir_exists(root_ + row.exists));
    }
    // Shows that a refused request left no trace and that a rename or delete took effect. For the
    // traversal row, /edisk/share followed by /../../x would end at /x directly under the root, so
    // that is the place to look.
    if (*row.gone) {
      EXPECT_FALSE(kv::file_exists(root_ + row.gone) || kv::dir_exists(root_ + row.gone));
    }
  }
}

TEST_F(EdiskScripts, NamesWithQueryCharactersArriveIntact) {
  // Holds characters that would change the query if sent raw: & would end the value, # would start
  // a fragment, + could be read as a blank and % as an escape. The two Chinese characters add
  // multi-byte UTF-8.
  const std::string name = "a&b#c+d%e 文件.txt";
  // The file is stored under the plain name; escaping belongs to the request alone.
  put("/edisk/share/" + name, "odd");
  auto [status, body] = get("/edisk/fun_clouds_download.php?" + who(2) +
                            "&filename=" + httplib::detail::encode_query_param("share/" + name));
  EXPECT_EQ(status, 200);
  EXPECT_EQ(body, "odd");
  // The listing must return the name unescaped as well, with the 3 bytes of "odd" as its size.
  EXPECT_TRUE(listing(2, 2)["share"].count("1:/" + name + ":3"));
}

}  // namespace
