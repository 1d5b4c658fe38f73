// libkvweb.so through its nine exports, as the kernel and the client bind it: downloads to files
// and memory on both transports, redirects, resume, the asynchronous mode, cancel, request,
// uploads, and the helper exports.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <condition_variable>
#include <cstring>
#include <fstream>
#include <mutex>
#include <sstream>
#include <vector>

#include "platform/binder.h"
#include "platform/codepage.h"
#include "server/web/kvweb.h"
#include "server/web/tests/web_test_server.h"
#include "testkit/temp_dir.h"

using kvweb_test::pattern;
namespace hr = kvweb;

namespace {

// Filled as a plain array of nine pointers by lib_.bind(), so the members must keep the order of
// kKvwebExportNames and nothing else may be put among them.
struct Exports {
  PfnCreateHttpDownload create_download;
  PfnDeleteHttpDownload delete_download;
  PfnCreateHttpUpload create_upload;
  PfnDeleteHttpUpload delete_upload;
  PfnTimeStringToFileTime time_string_to_file_time;
  PfnIsHasInternetConnection has_connection;
  PfnIsHasInternetConnectionEx has_connection_ex;
  PfnNavigateHttpUrl navigate;
  PfnHttpUrlEncode url_encode;
};

// Records the progress reports of one download; the callback may run on the download's thread.
struct Recorder {
  // Guards the fields the callback changes; a test takes it, directly or through the helpers, when
  // the download may still be running.
  std::mutex m;
  std::condition_variable cv;
  std::vector<std::array<int32_t, 3>> events;
  bool ended = false;
  int32_t end_a = -1;
  int stop_after_pieces = -1;  // kind 0 answers 0 after this many pieces
  int32_t resume_answer = 1;   // answer to kind 1
  int pieces = 0;

  // `user` is the Recorder's address, so the Recorder must outlive the download. Kind 2 is the end
  // report, kind 0 a piece and kind 1 the question whether to resume; an answer of 0 to the last
  // two stops the download.
  static int32_t callback(int32_t kind, int32_t a, int32_t b, uintptr_t user) {
    auto* r = reinterpret_cast<Recorder*>(user);
    std::lock_guard<std::mutex> l(r->m);
    r->events.push_back({kind, a, b});
    if (kind == 2) {
      r->ended = true;
      r->end_a = a;
      r->cv.notify_all();
    }
    if (kind == 0) {
      ++r->pieces;
      r->cv.notify_all();
      // The piece is counted before the test: with stop_after_pieces 3, three reports are answered
      // with 1 and the fourth with 0.
      if (r->stop_after_pieces >= 0 && r->pieces > r->stop_after_pieces) return 0;
    }
    if (kind == 1) return r->resume_answer;
    return 1;
  }
  bool wait_end() {
    std::unique_lock<std::mutex> l(m);
    // The limit turns a download that never ends into a failed test instead of a hang.
    return cv.wait_for(l, std::chrono::seconds(30), [this] { return ended; });
  }
  bool wait_pieces(int n) {
    std::unique_lock<std::mutex> l(m);
    // The end report also wakes this wait, so a download that fails early doesn't use up the 30
    // seconds. A true result therefore doesn't prove that n pieces came.
    return cv.wait_for(l, std::chrono::seconds(30), [this, n] { return pieces >= n || ended; });
  }
  int count(int32_t kind) {
    std::lock_guard<std::mutex> l(m);
    int n = 0;
    for (auto& e : events) n += e[0] == kind;
    return n;
  }
};

// A missing file reads as empty text, so the check that follows fails on the content.
std::string read_text(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::stringstream s;
  s << f.rdbuf();
  return s.str();
}

// The stream is a temporary and closes the file at the end of its statement. Setting the time must
// come after that, since a later write would replace it.
void write_text(const std::string& path, const std::string& data, int64_t mtime) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << data;
  timespec t[2] = {{mtime, 0}, {mtime, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), t, 0), 0);
}

int64_t mtime_of(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 ? st.st_mtim.tv_sec : -1;
}

// Each test gets a new object of this class, so the folder, the binding and the server's counters
// start fresh and no test depends on another.
class LibraryTest : public ::testing::Test {
 protected:
  // The environment is set before the library is bound, so none of its code can run with the
  // earlier values.
  void SetUp() override {
    ::unsetenv("http_proxy");
    ::unsetenv("HTTP_PROXY");
    ASSERT_TRUE(folder_.ok());
    ::setenv("KORVU_REGISTRY_FILE", (dir_ + "/registry.ini").c_str(), 1);
    const char* build = std::getenv("KORVU_BUILD_DIR");
    ASSERT_NE(build, nullptr);
    ASSERT_TRUE(lib_.bind(std::string(build) + "/bin/libkvweb.so", kKvwebExportNames, reinterpret_cast<void**>(&x_), 9))
        << lib_.error();
    ASSERT_TRUE(server_.start());
  }
  void TearDown() override {
    server_.stop();
  }
  // The result of init() is not looked at: NoTransportFailsEveryOperation needs an object whose
  // kind matches no transport. Returns null when creation fails.
  IHttpDownload* make(int32_t kind, bool async) {
    IHttpDownload* d = nullptr;
    x_.create_download(&d);
    if (d) d->init(kind, async);
    return d;
  }
  // close() comes first because it returns only after a running download has made its end report;
  // after that the callback no longer needs its Recorder. The caller's pointer is cleared through
  // the reference.
  void drop(IHttpDownload*& d) {
    d->close();
    x_.delete_download(&d);
    d = nullptr;
  }
  std::u16string url(const std::string& path) { return kv::utf8_to_utf16(server_.url(path)); }
  std::u16string file(const std::string& name) { return kv::utf8_to_utf16(dir_ + "/" + name); }
  std::string path(const std::string& name) { return dir_ + "/" + name; }

  // Must stand before dir_, which is initialised from it. Members are destroyed in reverse order,
  // so the server and the library are gone before the folder object is.
  kvtest::TempDir folder_{"kvweb_library"};
  const std::string dir_ = folder_.path();
  kv::Library lib_;
  Exports x_{};
  kvweb_test::TestServer server_;
};

// Each TEST_P below runs once per transport, with GetParam() giving the kind for make().
class DownloadTest : public LibraryTest, public ::testing::WithParamInterface<int32_t> {};
INSTANTIATE_TEST_SUITE_P(BothTransports, DownloadTest, ::testing::Values(hr::kTransportSocket, hr::kTransportSystem));

struct BodyRow {
  const char* path;
  size_t length;
};

// One download object serves all rows, both to a file and to memory, so state left from one
// transfer would show in the next.
TEST_P(DownloadTest, FileAndMemoryTargetsWithSizedAndChunkedBodies) {
  const BodyRow rows[] = {{"/sized/1", 1}, {"/sized/1024", 1024}, {"/sized/300001", 300001}, {"/chunked", 5000}};
  IHttpDownload* d = make(GetParam(), false);
  ASSERT_NE(d, nullptr);
  for (const auto& r : rows) {
    Recorder rec;
    ASSERT_EQ(d->download_file(url(r.path).c_str(), file("f.bin").c_str(), false, &Recorder::callback,
                               reinterpret_cast<uintptr_t>(&rec)),
              hr::S_OK)
        << r.path;
    // All rows write the same file. The 5000-byte chunked body follows one of 300001 bytes, so
    // this also shows that a download without resume leaves no old tail behind.
    EXPECT_EQ(read_text(path("f.bin")), pattern(r.length)) << r.path;
    EXPECT_EQ(mtime_of(path("f.bin")), kvweb_test::kServedTime);  // Last-Modified, taken as UTC
    ASSERT_FALSE(rec.events.empty());
    // The order of reports is fixed: kind 3 first, then the pieces, the last of them with the full
    // length in both numbers, then the end report with 1 for success.
    EXPECT_EQ(rec.events.front()[0], 3);
    const auto& last_piece = rec.events[rec.events.size() - 2];
    EXPECT_EQ(last_piece, (std::array<int32_t, 3>{0, int32_t(r.length), int32_t(r.length)}));
    EXPECT_EQ(rec.events.back(), (std::array<int32_t, 3>{2, 1, 0}));
    // One report for each started 1024 bytes and one more: 1 byte gives 1 + 1 = 2, 1024 bytes also
    // 2, and 300001 bytes 293 + 1 = 294.
    EXPECT_EQ(rec.count(0), int((r.length + 1023) / 1024) + 1);

    tag_http_stream stream{7, nullptr, 0};
    ASSERT_EQ(d->download_stream(url(r.path).c_str(), &stream, nullptr, 0), hr::S_OK);
    ASSERT_NE(stream.buffer, nullptr);
    // The value set before the call must come back unchanged.
    EXPECT_EQ(stream.reserved, 7u);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(stream.buffer), stream.size), pattern(r.length));
    // The buffer belongs to the caller, who releases it with free().
    free(stream.buffer);
  }
  drop(d);
}

TEST_P(DownloadTest, RedirectsAreFollowedAndBounded) {
  struct Row {
    int32_t follow;
    const char* path;
    hr::HRESULT result;
    size_t length;
  };
  // With `follow` 0 the redirect answer itself is the failure. The relative row starts below /dir,
  // so its target has to be resolved against the request's URL.
  const Row rows[] = {
      {1, "/redirect-abs", hr::S_OK, 100},
      {1, "/dir/redirect-rel", hr::S_OK, 120},
      {1, "/loop", hr::E_HANDLE, 0},
      {0, "/redirect-abs", hr::E_HANDLE, 0},
      {1, "/missing", hr::E_HANDLE, 0},
  };
  for (const auto& r : rows) {
    IHttpDownload* d = make(GetParam(), false);
    d->set_flag(r.follow);
    ::unlink(path("r.bin").c_str());
    // The file of the row before was removed, so a file found here was written by this download.
    EXPECT_EQ(d->download_file(url(r.path).c_str(), file("r.bin").c_str(), false, nullptr, 0), r.result) << r.path;
    if (r.result == hr::S_OK) {
      EXPECT_EQ(read_text(path("r.bin")), pattern(r.length)) << r.path;
    }
    drop(d);
  }
  // Ten redirects in a row are followed, on each of the two transports, then the loop stops.
  EXPECT_EQ(server_.loop_hits(), 2 * (hr::kTransportSocket + 1 + 10));
}

// The request counts show which way was taken. One request is enough when time and size match or
// the callback refuses; a restart or a ranged request makes a second. A kind 1 report comes only
// when the time matches and the size differs.
TEST_P(DownloadTest, Resume) {
  struct Row {
    const char* name;
    const char* path;
    std::string local;       // content of the local file before the download
    int64_t local_time;      // its last-write time
    int32_t resume_answer;   // the callback's answer to kind 1
    hr::HRESULT result;
    std::string want;        // the file afterwards
    int requests;            // requests the server saw
    int resume_reports;      // kind 1 reports
  };
  const int64_t t = kvweb_test::kServedTime;
  const std::string body = pattern(4000);
  // The 'z' bytes differ from what the server sends, so any local content that wrongly survives a
  // rewrite shows up. In the last row 4500 local bytes must shrink to 3000.
  const Row rows[] = {
      {"same time and size: nothing to do", "/sized/4000", body, t, 1, hr::S_OK, body, 1, 0},
      {"changed time: restart", "/sized/4000", std::string(900, 'z'), t + 60, 1, hr::S_OK, body, 2, 0},
      {"partial: ranged request", "/sized/4000", body.substr(0, 1500), t, 1, hr::S_OK, body, 2, 1},
      {"partial, refused by the callback", "/sized/4000", body.substr(0, 1500), t, 0, hr::E_ABORT,
       body.substr(0, 1500), 1, 1},
      {"200 to a range: rewritten", "/norange", std::string(2000, 'z'), t, 1, hr::S_OK, pattern(3000, 5), 2, 1},
      {"200 to a range, longer file: cut", "/norange", std::string(4500, 'z'), t, 1, hr::S_OK, pattern(3000, 5), 2, 1},
  };
  for (const auto& r : rows) {
    IHttpDownload* d = make(GetParam(), false);
    // The time decides between resuming and restarting: a file 60 seconds off is fetched again
    // from its start, even though it is shorter than the remote one.
    write_text(path("p.bin"), r.local, r.local_time);
    // The server counts over all rows, so each row is measured by the difference.
    const int before = server_.hits();
    Recorder rec;
    rec.resume_answer = r.resume_answer;
    EXPECT_EQ(d->download_file(url(r.path).c_str(), file("p.bin").c_str(), true, &Recorder::callback,
                               reinterpret_cast<uintptr_t>(&rec)),
              r.result)
        << r.name;
    const std::string got = read_text(path("p.bin"));
    // EXPECT_TRUE keeps a mismatch from printing whole bodies; the size and the first bytes are
    // enough to tell which case went wrong.
    EXPECT_TRUE(got == r.want) << r.name << ": " << got.size() << " bytes, first " << got.substr(0, 8);
    EXPECT_EQ(server_.hits() - before, r.requests) << r.name;
    EXPECT_EQ(rec.count(1), r.resume_reports) << r.name;
    drop(d);
  }
}

TEST_P(DownloadTest, AsyncDownloadTwiceWithOneUrlDownloadsOnce) {
  IHttpDownload* d = make(GetParam(), true);
  Recorder rec;
  const uintptr_t user = reinterpret_cast<uintptr_t>(&rec);
  EXPECT_EQ(d->set_options(nullptr, 0), hr::E_FAIL);  // refused in asynchronous mode
  // The slow path keeps the job running while the next two calls arrive. The same URL again is
  // accepted and joins the running job, and another URL is refused.
  ASSERT_EQ(d->download_file(url("/slow/1").c_str(), file("a.bin").c_str(), false, &Recorder::callback, user), hr::S_OK);
  EXPECT_EQ(d->download_file(url("/slow/1").c_str(), file("a.bin").c_str(), false, &Recorder::callback, user), hr::S_OK);
  EXPECT_EQ(d->download_file(url("/slow/2").c_str(), file("b.bin").c_str(), false, &Recorder::callback, user), hr::E_FAIL);
  ASSERT_TRUE(rec.wait_end());
  EXPECT_EQ(rec.end_a, 1);
  // Two accepted calls but one request: the second started no transfer of its own.
  EXPECT_EQ(server_.hits(), 1);
  EXPECT_EQ(read_text(path("a.bin")).size(), 20000u);
  // The job is over: a new one may start.
  Recorder rec2;
  // A second Recorder is needed because `ended` stays true in the first, and waiting on that one
  // would return at once.
  ASSERT_EQ(d->download_file(url("/sized/10").c_str(), file("c.bin").c_str(), false, &Recorder::callback,
                             reinterpret_cast<uintptr_t>(&rec2)),
            hr::S_OK);
  ASSERT_TRUE(rec2.wait_end());
  EXPECT_EQ(read_text(path("c.bin")), pattern(10));
  drop(d);
}

TEST_P(DownloadTest, Cancel) {
  struct Row {
    const char* name;
    bool async;
    bool resume;
    int stop_after;          // -1: close() from this thread instead
    hr::HRESULT result;      // synchronous rows
    bool file_kept;
  };
  const Row rows[] = {
      {"close() during an asynchronous download", true, false, -1, hr::S_OK, false},
      {"callback stop", false, false, 3, hr::E_ABORT, false},
      {"callback stop with resume keeps the part", false, true, 3, hr::S_FALSE, true},
  };
  for (const auto& r : rows) {
    ::unlink(path("c.bin").c_str());
    IHttpDownload* d = make(GetParam(), r.async);
    Recorder rec;
    rec.stop_after_pieces = r.stop_after;
    // No local file exists at this point, so the resume row also starts from nothing and what is
    // kept comes from this transfer alone.
    hr::HRESULT res = d->download_file(url("/slow/3").c_str(), file("c.bin").c_str(), r.resume, &Recorder::callback,
                                       reinterpret_cast<uintptr_t>(&rec));
    if (r.async) {
      ASSERT_EQ(res, hr::S_OK);
      // Two pieces make sure that the close falls into the middle of the transfer and not before
      // its start.
      ASSERT_TRUE(rec.wait_pieces(2));
      d->close();  // returns after the end report
      std::lock_guard<std::mutex> l(rec.m);
      EXPECT_TRUE(rec.ended) << r.name;
      EXPECT_EQ(rec.end_a, 0) << r.name;
    } else {
      EXPECT_EQ(res, r.result) << r.name;
      // Failure codes are negative. S_FALSE, a stopped download whose part is kept, therefore
      // still reports 1 at the end, while E_ABORT reports 0.
      EXPECT_EQ(rec.end_a, res >= 0 ? 1 : 0) << r.name;
    }
    struct stat st;
    const bool exists = ::stat(path("c.bin").c_str(), &st) == 0;
    EXPECT_EQ(exists, r.file_kept) << r.name;
    if (exists) {
      // The slow body has 20000 bytes; a kept part must hold some of it but not all.
      EXPECT_GT(st.st_size, 0);
      EXPECT_LT(st.st_size, 20000);
    }
    drop(d);
  }
}

// One byte of the buffer is reserved for the terminator: size 1024 takes 1023 bytes of the body,
// and size 1 holds the terminator alone. A cut body still counts as success.
TEST_P(DownloadTest, RequestCutsAndTerminates) {
  struct Row {
    const char* path;
    uint32_t size;
    hr::HRESULT result;
    std::string want;
  };
  const Row rows[] = {
      {"/sized/5000", 1024, hr::S_OK, pattern(1023)},
      {"/sized/5000", 8000, hr::S_OK, pattern(5000)},
      {"/chunked", 100, hr::S_OK, pattern(99)},
      {"/sized/5000", 1, hr::S_OK, ""},
      {"/missing", 64, hr::E_FAIL, ""},
  };
  IHttpDownload* d = make(GetParam(), false);
  for (const auto& r : rows) {
    // Sixteen bytes beyond the announced size keep the fill value, so a write past the end is seen
    // without leaving the vector.
    std::vector<uint8_t> buf(r.size + 16, 0xEE);
    EXPECT_EQ(d->request(url(r.path).c_str(), buf.data(), r.size), r.result) << r.path;
    if (r.result != hr::S_OK) continue;
    // The text is read up to its terminator, so a missing or misplaced one fails the comparison as
    // well.
    EXPECT_EQ(std::string(reinterpret_cast<char*>(buf.data())), r.want) << r.path;
    EXPECT_EQ(buf[r.size], 0xEE) << "wrote past the buffer";
  }
  drop(d);
}

// A space, CR or LF in the URL could split the request line or add header lines. The hit count of
// 0 proves that the refusal comes before anything is requested.
TEST_P(DownloadTest, UncleanUrlIsRefusedWithoutARequest) {
  IHttpDownload* d = make(GetParam(), false);
  const char* bad[] = {"/sized/1 HTTP/1.0\r\nX: y", "/sized/1\r\n", "/sized/ 1"};
  for (const char* p : bad) {
    EXPECT_LT(d->download_file(url(p).c_str(), file("u.bin").c_str(), false, nullptr, 0), 0) << p;
  }
  EXPECT_EQ(server_.hits(), 0);
  EXPECT_EQ(d->download_file(nullptr, file("u.bin").c_str(), false, nullptr, 0), hr::E_FAIL);
  EXPECT_EQ(d->download_stream(url("/sized/1").c_str(), nullptr, nullptr, 0), hr::E_FAIL);
  drop(d);
}

// Kind 7 selects no transport. The object must still exist, answer each operation with E_FAIL and
// be closed and deleted in the usual way.
TEST_F(LibraryTest, NoTransportFailsEveryOperation) {
  IHttpDownload* d = make(7, false);
  uint8_t buf[8];
  EXPECT_EQ(d->request(url("/sized/1").c_str(), buf, sizeof buf), hr::E_FAIL);
  EXPECT_EQ(d->download_file(url("/sized/1").c_str(), file("n.bin").c_str(), false, nullptr, 0), hr::E_FAIL);
  drop(d);
  IHttpDownload* none = nullptr;
  x_.delete_download(&none);  // nothing held: nothing happens
}

TEST_F(LibraryTest, UploadMultipartBodies) {
  struct Row {
    const char* name;
    const char* route;
    std::u16string field;
    bool from_file;
    std::string content;
    uint32_t answer_size;
    hr::HRESULT result;
    std::string answer;  // "" = not checked
  };
  const std::string big = pattern(70000);
  // The expected text is the server's own account of the multipart body it parsed. A file is named
  // by the last part of its path, a buffer by "UploadData". The quote, CR and LF in a field name
  // arrive as %22, %0D and %0A, so they can't end the quoted name or its header line. An answer
  // size of 8 leaves 7 characters and the terminator: "files=1".
  const Row rows[] = {
      {"file", "/upload", u"userfile", true, big, 512, hr::S_OK,
       "files=1;name=userfile;filename=photo 1.jpg;type=application/octet-stream;size=70000;ok=1"},
      {"buffer", "/upload", u"data", false, "hello", 512, hr::S_OK,
       "files=1;name=data;filename=UploadData;type=application/octet-stream;size=5;ok=1"},
      {"empty buffer", "/upload", u"data", false, "", 512, hr::S_OK,
       "files=1;name=data;filename=UploadData;type=application/octet-stream;size=0;ok=1"},
      {"escaped field name", "/upload", u"we\"ird\r\nX", false, "x", 512, hr::S_OK,
       "files=1;name=we%22ird%0D%0AX;filename=UploadData;type=application/octet-stream;size=1;ok=1"},
      {"answer cut", "/upload", u"data", false, "abc", 8, hr::S_OK, "files=1"},
      {"refused", "/reject", u"data", false, "abc", 64, hr::E_FAIL, ""},
  };
  for (const auto& r : rows) {
    IHttpUpload* u = nullptr;
    x_.create_upload(&u);
    ASSERT_NE(u, nullptr);
    u->init();
    // Has to be set before the upload, so that the server can compare the received content and
    // answer ok=1.
    server_.expect_upload(r.content);
    std::vector<uint8_t> answer(r.answer_size + 8, 0xEE);
    std::u16string target = url(r.route);
    hr::HRESULT res;
    if (r.from_file) {
      // The temporary stream is closed at the end of the statement, so the upload finds the
      // complete file.
      std::ofstream(path("photo 1.jpg"), std::ios::binary) << r.content;
      res = u->upload_file(target.c_str(), r.field.c_str(), file("photo 1.jpg").c_str(), answer.data(), r.answer_size);
    } else {
      res = u->upload_data(target.c_str(), r.field.c_str(), reinterpret_cast<const uint8_t*>(r.content.data()),
                           static_cast<uint32_t>(r.content.size()), answer.data(), r.answer_size);
    }
    EXPECT_EQ(res, r.result) << r.name;
    if (!r.answer.empty()) {
      EXPECT_EQ(std::string(reinterpret_cast<char*>(answer.data())), r.answer) << r.name;
    }
    EXPECT_EQ(answer[r.answer_size], 0xEE) << r.name;
    u->close();
    x_.delete_upload(&u);
  }
  IHttpUpload* u = nullptr;
  x_.create_upload(&u);
  u->init();
  EXPECT_EQ(u->upload_file(url("/upload").c_str(), u"f", file("absent.bin").c_str(), nullptr, 0), hr::E_FAIL);
  // An empty name gives the path of the test folder itself, so this row covers a path that exists
  // but is no regular file.
  EXPECT_EQ(u->upload_file(url("/upload").c_str(), u"f", file("").c_str(), nullptr, 0), hr::E_FAIL);
  u->close();
  x_.delete_upload(&u);
}

TEST_F(LibraryTest, HelperExports) {
  char16_t out[8];
  out[7] = u'#';
  EXPECT_EQ(x_.url_encode(u"a b", out, 6), 5);
  EXPECT_EQ(std::u16string(out), u"a%20b");
  // Seven places leave six characters and the terminator. After "a%20b" one character is still
  // free, but the next escape needs three and is never split, so the result stays at 5.
  EXPECT_EQ(x_.url_encode(u"a b c", out, 7), 5);
  EXPECT_EQ(std::u16string(out), u"a%20b");
  // Index 7 lies beyond both sizes passed above, so the mark shows that neither call wrote too
  // far.
  EXPECT_EQ(out[7], u'#');

  KvFileTime ft{};
  EXPECT_EQ(x_.time_string_to_file_time(u"Fri, 13 May 2016 08:07:09 GMT", &ft), 1);
  const uint64_t v = (uint64_t(ft.high) << 32) | ft.low;
  // A file time counts 100 ns steps from 1601: seconds times 10000000, plus the steps between 1601
  // and 1970.
  EXPECT_EQ(v, uint64_t(kvweb_test::kServedTime) * 10000000ull + 116444736000000000ull);
  EXPECT_EQ(x_.time_string_to_file_time(u"not a date", &ft), 0);

  EXPECT_EQ(x_.navigate(url("/sized/1").c_str(), 0, 0), 1);
  EXPECT_EQ(x_.navigate(url("/sized/1").c_str(), 1, 1), 1);  // asynchronous: true at once
  // Counts on nothing listening on port 1 of the loopback address, so the connection is refused at
  // once.
  EXPECT_EQ(x_.navigate(u"http://127.0.0.1:1/x", 0, 0), 0);
  EXPECT_EQ(x_.navigate(u"not a url", 0, 1), 0);
  (void)x_.has_connection();
  // Without a probe host setting the name test is left out.
  EXPECT_EQ(x_.has_connection_ex(), x_.has_connection());
}

}  // namespace
