// The cloud disk's web side: the listing parser's edge cases as tables of small documents, the
// three text forms of the listing file, the request addresses with their encoded values, and the
// changing scripts' replies over the real HTTP library and a local server.
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "client/platform/tests/test_app.h"
#include "client/transfer/core/dll_kvweb.h"
#include "client/transfer/core/edisk_http.h"
#include "client/transfer/core/edisk_list.h"
#include "client/transfer/tests/transfer_test_support.h"
#include "platform/codepage.h"
#include "platform/paths.h"
#include "testkit/temp_dir.h"

namespace kv {
namespace {

// "type:path:size" of every entry of an area, in list order.
std::vector<std::string> entries(const Trun_edisklist& cache, uint32_t type) {
  std::vector<std::string> out;
  for (size_t i = 0; i < cache.count(type); ++i) {
    const tag_edisk_node* e = cache.at(type, i);
    // Paths are held as UTF-16 and turned into UTF-8 here, so expected rows can be plain narrow
    // literals. The size comes last, which makes a folder read like "D:\docs:0".
    out.push_back(std::string(e->folder ? "D:" : "F:") + utf16_to_utf8(e->path) + ":" + std::to_string(e->size));
  }
  return out;
}

using Rows = std::vector<std::string>;

// The expected rows fix the order as well as the content: folders come first, then shorter paths,
// and "/big" and "/num", equally long, stay in document order. Slashes of the document become
// backslashes in the cache.
TEST(EdiskListing, ParsesTheDocumentAsTheServiceWritesIt) {
  const struct {
    const char* what;
    const char* doc;
    Rows share, dept, user;
  } rows[] = {
      {"each area, folders first then shorter paths",
       R"({"user":[{"type":"1","path":"/a/b.txt","size":"7","date":"d"}],
           "dept":[{"type":"1","path":"/docs/plan.txt","size":"2048","date":"d"}],
           "share":[{"type":"1","path":"/x.txt","size":"1","date":"d"},{"type":"0","path":"/docs","size":"0","date":"d"}]})",
       {"D:\\docs:0", "F:\\x.txt:1"},
       {"F:\\docs\\plan.txt:2048"},
       {"F:\\a\\b.txt:7"}},
      {"two top members: nothing", R"({"user":[{"type":"1","path":"/a","size":"1","date":"d"}],"x":1})", {}, {}, {}},
      {"four top members: one shared entry",
       R"({"type":"1","path":"/top","size":"3","date":"d"})",
       {"F:\\top:3"},
       {},
       {}},
      {"an entry of five members is skipped",
       R"({"user":[{"type":"1","path":"/a","size":"1","date":"d","x":0}],"dept":[],"share":[]})",
       {},
       {},
       {}},
      {"\"00\" is a file",
       R"({"user":[],"dept":[],"share":[{"type":"00","path":"/f","size":"0","date":"d"}]})",
       {"F:\\f:0"},
       {},
       {}},
      {"sizes: -1 is none, 12abc is 12, 5 GiB whole, numbers too",
       R"({"user":[],"dept":[],"share":[{"type":"1","path":"/m","size":"-1","date":"d"},
           {"type":"1","path":"/ab","size":"12abc","date":"d"},{"type":"1","path":"/big","size":"5368709120","date":"d"},
           {"type":"1","path":"/num","size":5368709121,"date":"d"}]})",
       {"F:\\m:0", "F:\\ab:12", "F:\\big:5368709120", "F:\\num:5368709121"},
       {},
       {}},
      {"another name lands on the shared disk",
       R"({"a":{"b":[{"type":"1","path":"/n","size":"2","date":"d"}],"c":[],"d":[]},"dept":[],"user":[]})",
       {"F:\\n:2"},
       {},
       {}},
      {"comments are allowed", "// listing\n{\"user\":[],\"dept\":[],\"share\":[]}", {}, {}, {}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    // Parsing adds to what a cache already holds, so each row needs a fresh one.
    Trun_edisklist cache;
    // The result only says that the document could be read. It is true even for rows that yield no
    // entry, such as the one with two top members, so the three lists below have to be compared
    // too.
    ASSERT_TRUE(parse_edisk_listing(row.doc, cache));
    EXPECT_EQ(entries(cache, kDiskShared), row.share);
    EXPECT_EQ(entries(cache, kDiskDept), row.dept);
    EXPECT_EQ(entries(cache, kDiskPersonal), row.user);
  }
}

// The total needs 64 bits: 5368709120 + 3 = 5368709123, which cut to 32 bits would be 1073741827.
// The folder's size of 99 is left out of it.
TEST(EdiskListing, TotalsFilesAndKeepsTheCacheOnABrokenDocument) {
  Trun_edisklist cache;
  ASSERT_TRUE(parse_edisk_listing(
      R"({"user":[],"dept":[],"share":[{"type":"1","path":"/a","size":"5368709120","date":"d"},
          {"type":"1","path":"/b","size":"3","date":"d"},{"type":"0","path":"/c","size":"99","date":"d"}]})",
      cache));
  EXPECT_EQ(cache.used(kDiskShared), 5368709123u);
  // The document breaks off inside its first array. The parser must answer false and leave the
  // three entries of the earlier listing in place.
  EXPECT_FALSE(parse_edisk_listing("{\"user\":[", cache));
  EXPECT_EQ(cache.count(kDiskShared), 3u);
}

// The parser fills the cache on its worker while the interface thread searches it (run under the
// thread sanitizer too).
TEST(EdiskListing, SearchingWhileTheParserFillsTheCache) {
  // The document is made large so that parsing lasts long enough to overlap with many searches.
  std::string doc = "{\"user\":[],\"dept\":[],\"share\":[";
  for (int i = 0; i < 2000; ++i) {
    if (i) doc += ",";
    doc += "{\"type\":\"1\",\"path\":\"/Dir/File" + std::to_string(i) + ".txt\",\"size\":\"1\",\"date\":\"d\"}";
  }
  doc += "]}";
  Trun_edisklist cache;
  std::atomic<bool> parsed{false};
  // The thread works on doc, cache and parsed by reference, so it has to be joined before they go
  // out of scope. The loop below uses only EXPECT checks for that reason: a failing ASSERT would
  // return early and destroy a thread that is still joinable, which ends the whole process.
  std::thread parser([&] {
    // Nothing is merged between rounds, so the same 2000 paths are added five times.
    for (int round = 0; round < 5; ++round) EXPECT_TRUE(parse_edisk_listing(doc, cache));
    parsed = true;
  });
  size_t searches = 0;
  // The second condition guarantees one search even if the parser finishes before this thread gets
  // here.
  while (!parsed || searches == 0) {
    std::vector<tag_edisk_node*> out;
    cache.search(u"FILE1", out);
    EXPECT_LE(out.size(), Trun_edisklist::kSearchLimit);
    // The entries are read after search() has returned, while the parser may still be adding more.
    // This works only if an entry keeps its address and its path as the cache grows. The stored
    // spelling "File1" is looked for because the search text differs from it in case.
    for (const tag_edisk_node* e : out) EXPECT_NE(e->path.find(u"File1"), std::u16string::npos);
    ++searches;
  }
  parser.join();
  // 5 rounds of 2000 entries give 10000, and with one byte each the used total is the same number.
  // Both are read after the join, when nothing is being added.
  EXPECT_EQ(cache.count(kDiskShared), 10000u);
  EXPECT_EQ(cache.used(kDiskShared), 10000u);
}

TEST(EdiskListing, TheThreeFileFormsGiveTheSameEntries) {
  const std::string doc =
      "{\"user\":[],\"dept\":[],\"share\":[{\"type\":\"1\",\"path\":\"/报告.txt\",\"size\":\"4\",\"date\":\"d\"}]}";
  std::u16string wide = utf8_to_utf16(doc);
  // FF FE is the byte order mark of little-endian UTF-16.
  std::string utf16le = "\xFF\xFE";
  for (char16_t c : wide) {
    // The low byte goes first: U+62A5, the first character of the file name, becomes A5 62.
    utf16le += static_cast<char>(c & 0xFF);
    utf16le += static_cast<char>(c >> 8);
  }
  // The first two forms announce themselves with a byte order mark; the ANSI form has none and
  // must be told apart without it. Its row also needs an ANSI code page that contains both Chinese
  // characters, or the name would not survive the conversion.
  const std::string forms[] = {"\xEF\xBB\xBF" + doc, utf16le, utf8_to_ansi(doc)};
  for (const std::string& bytes : forms) {
    Trun_edisklist cache;
    ASSERT_TRUE(parse_edisk_listing(edisk_listing_text(bytes), cache));
    EXPECT_EQ(entries(cache, kDiskShared), Rows({"F:\\报告.txt:4"}));
  }
  EXPECT_EQ(edisk_listing_text(""), "");
}

TEST(EdiskRequests, ValuesAreEncodedAndAreasNamed) {
  // A plain "+" in a query is commonly read as a space, so it must become %2B, and the space
  // itself is written as %20. The Chinese character is encoded as its three UTF-8 bytes.
  EXPECT_EQ(edisk_query_value(std::string_view("a&b#c+d%e 文")), u"a%26b%23c%2Bd%25e%20%E6%96%87");
  // Slashes stay as they are, so an encoded path keeps its folder structure.
  EXPECT_EQ(edisk_query_value(std::string_view("/docs/x-1_2.~")), u"/docs/x-1_2.~");
  const struct {
    uint32_t type;
    const char16_t* path;
    const char16_t* filename;
  } rows[] = {{kDiskPersonal, u"\\x.doc", u"users/1001/x.doc"},
              {kDiskShared, u"\\docs\\plan.txt", u"share/docs/plan.txt"},
              {kDiskDept, u"\\a b.txt", u"depts/2/a%20b.txt"}};
  // Each call passes user 1001 and department 2, and the area decides which of them enters the
  // file name. For the department row, "\a b.txt" loses its leading backslash, gets "depts/2/" in
  // front and has its space encoded, giving "depts/2/a%20b.txt".
  for (const auto& row : rows) {
    std::u16string url = edisk_download_url(u"http://h:1/", 1001, "tok+1", row.type, 2, row.path);
    EXPECT_EQ(url, u"http://h:1/edisk/fun_clouds_download.php?userid=1001&userpw=tok%2B1&filename=" +
                       std::u16string(row.filename));
  }
  // The false argument shows up as dsdept=0: a flag that is off is still written, not dropped from
  // the address.
  EXPECT_EQ(
      edisk_listing_url(u"http://h:1/", 7, 2, "t", u"g-1", true, false, true),
      u"http://h:1/edisk/fun_clouds_fullview.php?userid=7&deptid=2&userpw=t&guidfn=g-1&dsuser=1&dsdept=0&dsshare=1");
}

TEST(EdiskRequests, OnlyARepliesStartingWithOkSucceed) {
  const struct {
    const char* reply;
    bool ok;
  } rows[] = {{"OK", true},      {"OK\r\n", true}, {" \r\nOK", true}, {"", false}, {"ERR no right", false},
              {"NOT OK", false}, {"xxOK", false},  {"O", false}};
  // Blanks and line breaks before the word are skipped and text after it is tolerated, but any
  // other text in front makes the reply a failure. "O" covers a reply shorter than the word
  // itself.
  for (const auto& row : rows) EXPECT_EQ(edisk_reply_ok(row.reply), row.ok) << row.reply;
}

// Runs requests through the real kvweb library against a local server whose one script answers
// with whatever the query asks for, so each test row chooses its own reply and status.
class EdiskExecute : public ::testing::Test {
 protected:
  // A failed ASSERT in here keeps the test body from running, so the tests can rely on a loaded
  // library and a listening server.
  void SetUp() override {
    kv_test::core_app();
    ASSERT_TRUE(web_.load(library_path(kvtransfer_test::build_dir(), "kvweb"))) << web_.library.error();
    server_.server().Get("/edisk/reply", [](const httplib::Request& req, httplib::Response& res) {
      // Without a status parameter the script answers 200, so only the row that asks for 500 sees
      // a failing status.
      res.status = req.has_param("status") ? std::stoi(req.get_param_value("status")) : 200;
      res.set_content(req.get_param_value("text"), "text/plain");
    });
    ASSERT_TRUE(server_.start());
  }
  std::u16string script() const {
    std::string u = server_.url("/edisk/reply");
    // Widening character by character is enough because the address is plain ASCII.
    return std::u16string(u.begin(), u.end());
  }

  Tdll_kvweb web_;
  kvweb_test::TestServer server_;
};

TEST_F(EdiskExecute, ReportsSuccessOnlyForAnOkReply) {
  const struct {
    const char* what;
    std::u16string query;
    UINT expect;
  } rows[] = {
      {"OK", u"text=OK", KVM_WEB_REQUEST_DONE},
      {"OK and a line break", u"text=OK%0D%0A", KVM_WEB_REQUEST_DONE},
      {"an error text", u"text=ERR%20no%20right", KVM_WEB_REQUEST_FAILED},
      {"an empty reply", u"text=", KVM_WEB_REQUEST_FAILED},
      {"OK with a failing status", u"text=OK&status=500", KVM_WEB_REQUEST_FAILED},
      {"too long: never sent", u"text=OK&pad=" + std::u16string(1100, u'x'), KVM_WEB_REQUEST_FAILED},
  };
  // The server would answer OK to the overlong query as well, so its failure shows that the length
  // was refused. The row with status 500 shows that an OK text alone is not enough.
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    kvtransfer_test::Recorder owner;
    // Held by a plain pointer because the receiver of the report deletes the request, using the
    // address it gets in lparam.
    auto* request = new Thttp_execute(&web_);
    ASSERT_TRUE(request->has_downloader());
    request->set_owner(owner.Handle());
    request->start(script(), row.query, 3);
    // The report arrives as a window message, so this thread has to pump until the recorder has
    // one.
    ASSERT_TRUE(kv_test::pump_until([&] { return !owner.got.empty(); }));
    EXPECT_EQ(owner.got[0].msg, row.expect);
    EXPECT_EQ(owner.got[0].wparam, 3u);
    EXPECT_EQ(owner.got[0].lparam, reinterpret_cast<LPARAM>(request));
    delete request;  // as the receiver of the report does
  }
}

TEST_F(EdiskExecute, TheParserFillsTheCacheAndTellsItsOwner) {
  kvtest::TempDir dir("kvedisk");
  ASSERT_TRUE(dir.ok());
  const std::string good = dir.path() + "/good.txt", bad = dir.path() + "/bad.txt";
  ASSERT_TRUE(write_file_atomic(good,
                                "\xEF\xBB\xBF{\"user\":[],\"dept\":[],\"share\":[{\"type\":\"0\",\"path\":\"/"
                                "d\",\"size\":\"0\",\"date\":\"x\"}]}"));
  ASSERT_TRUE(write_file_atomic(bad, "{"));
  kvtransfer_test::Recorder owner;
  Trun_edisklist cache;
  // Declared after the recorder and the cache, so it is destroyed before the two objects it was
  // given.
  Thttp_Cloudsdisk parser(owner.Handle(), &cache);
  parser.start(good);
  // One good listing posts this message three times, so the second good run below is complete at
  // six.
  ASSERT_TRUE(kv_test::pump_until([&] { return owner.count_of(KVM_EDISK_LISTED) == 3; }));
  EXPECT_EQ(entries(cache, kDiskShared), Rows({"D:\\d:0"}));
  parser.start(bad);
  ASSERT_TRUE(kv_test::pump_until([&] { return owner.count_of(KVM_EDISK_LIST_BROKEN) == 1; }));
  // The broken file is reported once and leaves the earlier entry alone.
  EXPECT_EQ(cache.count(kDiskShared), 1u);
  parser.start(dir.path() + "/missing.txt");  // nothing happens; the next run still works
  parser.start(good);
  ASSERT_TRUE(kv_test::pump_until([&] { return owner.count_of(KVM_EDISK_LISTED) == 6; }));
  EXPECT_EQ(cache.count(kDiskShared), 2u) << "the parser adds to what the cache holds";
}

}  // namespace
}  // namespace kv
