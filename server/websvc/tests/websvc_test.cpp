// The web service in this process over loopback, with a token table of the test's own: the port
// it takes and announces, the body-size setting, a database that cannot be asked, and how a
// stored file is served (exact bytes, Last-Modified, a range). The whole road against the real
// installation and the kernel's tokens is the stack test of tests/e2e.
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/types.h>
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <random>
#include <string>

#include "framework/utils.h"
#include "platform/log.h"
#include "platform/paths.h"
#include "platform/profile.h"
#include "server/websvc/web_edisk.h"
#include "server/websvc/web_server.h"
#include "server/websvc/websvc.h"
#include "testkit/eventually.h"
#include "testkit/heap_in_use.h"
#include "testkit/loopback.h"
#include "testkit/temp_dir.h"

namespace {

using namespace kv::websvc;

// Tokens of the test: uid -> token; `down` answers that the database cannot be asked.
class TableTokens : public Tweb_tokens {
 public:
  explicit TableTokens(std::map<uint32_t, std::string> rows, bool down = false) : rows_(std::move(rows)), down_(down) {}
  tag_token_result check(uint32_t uid, std::string_view token) override {
    if (down_) return tag_token_result::unavailable;
    auto it = rows_.find(uid);
    return it != rows_.end() && it->second == token ? tag_token_result::valid : tag_token_result::refused;
  }

 private:
  std::map<uint32_t, std::string> rows_;
  bool down_;
};

class WebService : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(dir_.ok());
    ASSERT_TRUE(kv::make_dirs(root_ + "/config"));
    base_ = kvtest::free_base_port();
  }
  void TearDown() override { web_.stop(); }
  bool start(const std::string& extra, std::unique_ptr<Tweb_tokens> tokens, const tag_web_limits& limits = {}) {
    EXPECT_TRUE(kv::write_file_atomic(root_ + "/config/svrconfig.ini", "[base]\nwebport=" + std::to_string(base_) + "\n" + extra));
    tag_websvc_options o;
    o.bind_address = "127.0.0.1";
    o.limits = limits;
    o.tokens = std::move(tokens);
    return web_.start(root_, std::move(o));
  }
  httplib::Client client() { return httplib::Client("127.0.0.1", web_.port()); }

  kvtest::TempDir dir_{"kvwebsvc"};
  const std::string root_ = dir_.path();
  int base_ = 0;
  Tsvr_main web_;
};

std::string pattern(size_t n) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>(i * 31 + 7);
  return s;
}

// Files a folder holds (temporary ones included), "." and ".." aside.
size_t entries_of(const std::string& folder) {
  size_t n = 0;
  if (DIR* d = ::opendir(folder.c_str())) {
    while (dirent* e = ::readdir(d)) n += std::string(e->d_name) != "." && std::string(e->d_name) != ".." ? 1 : 0;
    ::closedir(d);
  }
  return n;
}

TEST_F(WebService, TakesTheFirstFreePortAndAnnouncesIt) {
  // The base is taken by another program: the service takes the next free one.
  httplib::Server other;
  ASSERT_TRUE(other.bind_to_port("127.0.0.1", base_));
  ASSERT_TRUE(start("", std::make_unique<TableTokens>(std::map<uint32_t, std::string>{})));
  EXPECT_GT(web_.port(), base_);
  EXPECT_EQ(kv::profile_get_int(root_ + "/config/svrconfig.ini", "base", "webport_run", 0), web_.port());
  for (const char* folder : {"/data/photo", "/data/object", "/data/temp", "/data/transfer", "/webroot/files"}) {
    EXPECT_TRUE(kv::dir_exists(root_ + folder)) << folder;
  }
  const int port = web_.port();
  web_.stop();
  httplib::Client c("127.0.0.1", port);
  c.set_connection_timeout(2);
  EXPECT_FALSE(c.Get("/files/x")) << "nothing answers after the stop";
}

TEST_F(WebService, WithoutSettingsNothingStarts) {
  tag_websvc_options o;
  o.tokens = std::make_unique<TableTokens>(std::map<uint32_t, std::string>{});
  EXPECT_FALSE(web_.start(root_, std::move(o)));
  EXPECT_EQ(web_.port(), 0);
}

TEST_F(WebService, ServesStoredBytesWithTheirTimeAndRanges) {
  ASSERT_TRUE(start("", std::make_unique<TableTokens>(std::map<uint32_t, std::string>{{7, "tok-7"}})));
  const std::string body = pattern(300000);
  ASSERT_TRUE(kv::write_file_atomic(root_ + "/data/transfer/big.bin", body));
  struct timeval times[2] = {{1463126829, 0}, {1463126829, 0}};
  ASSERT_EQ(::utimes((root_ + "/data/transfer/big.bin").c_str(), times), 0);
  auto c = client();
  auto r = c.Get("/data/fun_data_download.php?userid=7&userpw=tok-7&filename=transfer/big.bin");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  EXPECT_TRUE(r->body == body);
  EXPECT_EQ(r->get_header_value("Last-Modified"), "Fri, 13 May 2016 08:07:09 GMT");
  r = c.Get("/data/fun_data_download.php?userid=7&userpw=tok-7&filename=transfer/big.bin",
            httplib::Headers{{"Range", "bytes=1000-1999"}});
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 206);
  EXPECT_TRUE(r->body == body.substr(1000, 1000));
  // A folder is no file.
  ASSERT_TRUE(kv::make_dirs(root_ + "/data/transfer/sub"));
  r = c.Get("/data/fun_data_download.php?userid=7&userpw=tok-7&filename=transfer/sub");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 404);
}

TEST_F(WebService, BodiesAboveTheSettingAreRefusedAndNotStored) {
  ASSERT_TRUE(start("[web]\nmaxbodymb=1\n", std::make_unique<TableTokens>(std::map<uint32_t, std::string>{{7, "tok-7"}})));
  EXPECT_EQ(web_.max_body(), 1u << 20);
  auto c = client();
  const struct {
    size_t bytes;
    int status;
  } rows[] = {{(1u << 20) + 1, 413}, {1000, 200}};
  for (const auto& row : rows) {
    SCOPED_TRACE(row.bytes);
    std::string name = "part-" + std::to_string(row.bytes) + ".bin";
    httplib::MultipartFormDataItems items = {{"korvu", pattern(row.bytes), name, "application/octet-stream"}};
    auto r = c.Post("/data/fun_data_uploadobject.php?userid=7&userpw=tok-7", items);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, row.status);
    EXPECT_EQ(kv::file_exists(root_ + "/data/object/" + name), row.status == 200);
  }
}

// What an upload gets: its exact bytes stored under the name asked for, never over a stored file,
// a plain name only, and the file part or no store at all; no temporary file stays behind.
TEST_F(WebService, UploadsStoreTheirExactBytesOnceUnderAPlainName) {
  ASSERT_TRUE(start("", std::make_unique<TableTokens>(std::map<uint32_t, std::string>{{7, "tok-7"}})));
  auto c = client();
  const std::string bytes = pattern(300000);
  struct Row {
    const char* what;
    std::string target;
    const char* field;
    const char* file_name;
    int status;
    const char* body;
    const char* stored;  // the file that then holds the bytes, or null
  };
  const Row rows[] = {
      {"a temporary file", "/data/fun_data_uploadtemp.php?savename=t1.bin&userid=7&userpw=tok-7", "korvu", "x.bin", 200,
       "OK", "/data/temp/t1.bin"},
      {"the same name again", "/data/fun_data_uploadtemp.php?savename=t1.bin&userid=7&userpw=tok-7", "korvu", "x.bin",
       409, "exists", "/data/temp/t1.bin"},
      {"a name with a folder", "/data/fun_data_uploadtemp.php?savename=..%2Ft2.bin&userid=7&userpw=tok-7", "korvu",
       "x.bin", 400, "bad name", nullptr},
      {"another field only", "/data/fun_data_uploadtemp.php?savename=t3.bin&userid=7&userpw=tok-7", "other", "x.bin",
       400, "no file", nullptr},
      {"an object under its part's name", "/data/fun_data_uploadobject.php?userid=7&userpw=tok-7", "korvu", "pic 1.png",
       200, "OK", "/data/object/pic 1.png"},
      {"an object without a file name", "/data/fun_data_uploadobject.php?userid=7&userpw=tok-7", "korvu", "", 400,
       "bad name", nullptr},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    httplib::MultipartFormDataItems items = {{row.field, bytes, row.file_name, "application/octet-stream"}};
    auto r = c.Post(row.target.c_str(), items);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, row.status);
    EXPECT_EQ(r->body, row.body);
    if (row.stored != nullptr) {
      std::string got;
      ASSERT_TRUE(kv::read_file(root_ + row.stored, got));
      EXPECT_TRUE(got == bytes);
    }
  }
  auto r = c.Post("/data/fun_data_uploadtemp.php?savename=t4.bin&userid=7&userpw=tok-7", "a=b",
                  "application/x-www-form-urlencoded");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 400);
  EXPECT_EQ(r->body, "no file");
  EXPECT_EQ(entries_of(root_ + "/data/temp"), 1u) << "a temporary file stays";
  EXPECT_EQ(entries_of(root_ + "/data/object"), 1u) << "a temporary file stays";
}

TEST_F(WebService, ADatabaseThatCannotBeAskedServesNoDataButFiles) {
  ASSERT_TRUE(start("", std::make_unique<TableTokens>(std::map<uint32_t, std::string>{{7, "tok-7"}}, true)));
  ASSERT_TRUE(kv::write_file_atomic(root_ + "/data/photo/7s", "png"));
  ASSERT_TRUE(kv::write_file_atomic(root_ + "/webroot/files/korvu_update.exe", "update"));
  auto c = client();
  auto r = c.Get("/data/fun_data_download.php?userid=7&userpw=tok-7&filename=photo/7s");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 503);
  r = c.Get("/files/korvu_update.exe");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(r->body, "update");
}

TEST_F(WebService, TheLogoIsServedWithoutSignInAndOnlyByAPlainName) {
  ASSERT_TRUE(start("", std::make_unique<TableTokens>(std::map<uint32_t, std::string>{})));
  ASSERT_TRUE(kv::write_file_atomic(root_ + "/webroot/img/logo.bmp", "BMlogo"));
  auto c = client();
  struct Row {
    const char* what;
    const char* path;
    int status;
    const char* body;
  };
  const Row rows[] = {
      {"the installation's logo", "/img/logo.bmp", 200, "BMlogo"},
      {"a picture the installation lacks", "/img/other.bmp", 404, nullptr},
      {"a way out of the folder", "/img/..%2Fconfig%2Fsvrconfig.ini", 400, nullptr},
      {"a sub-folder", "/img/a%2Fb.bmp", 400, nullptr},
  };
  for (const Row& row : rows) {
    auto r = c.Get(row.path);
    ASSERT_TRUE(r) << row.what;
    EXPECT_EQ(r->status, row.status) << row.what;
    if (row.body != nullptr) EXPECT_EQ(r->body, row.body) << row.what;
  }
}

// A raw connection that sends what it is given and is then left alone.
class Dawdler {
 public:
  Dawdler(int port, const char* from, const std::string& sent) : fd_(kvtest::connect_loopback(port, from)) {
    if (fd_ >= 0 && ::send(fd_, sent.data(), sent.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(sent.size())) {
      ::close(fd_);
      fd_ = -1;
    }
  }
  ~Dawdler() {
    if (fd_ >= 0) ::close(fd_);
  }
  Dawdler(const Dawdler&) = delete;
  Dawdler& operator=(const Dawdler&) = delete;
  bool ok() const { return fd_ >= 0; }
  bool send(const std::string& more) {
    return ::send(fd_, more.data(), more.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(more.size());
  }
  // The server ended the connection (end of stream or reset); what it sent before is collected.
  bool closed() {
    for (;;) {
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, 0) <= 0) return false;
      char buf[4096];
      ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
      if (n <= 0) return true;
      got_.append(buf, static_cast<size_t>(n));
    }
  }
  const std::string& got() const { return got_; }
  int fd() const { return fd_; }

 private:
  int fd_;
  std::string got_;
};

const std::string kPartialHead = "GET /files/hello.txt HTTP/1.1\r\nHost: 127.0.0.1\r\n";

// Sends up to `bytes` of body to the connection, a piece at a time, until the peer stops taking
// them (it closed, or took nothing for a second); the bytes it took.
size_t push_body(int fd, size_t bytes) {
  timeval wait{1, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &wait, sizeof wait);
  const std::string piece(64 * 1024, 'b');
  size_t sent = 0;
  while (sent < bytes) {
    ssize_t n = ::send(fd, piece.data(), std::min(piece.size(), bytes - sent), MSG_NOSIGNAL);
    if (n <= 0) break;
    sent += static_cast<size_t>(n);
  }
  return sent;
}

// A request whose token is false, or whose path is unknown, is answered from its head: the body
// it announces (64 MiB, within the body bound) is never taken in, so the service's heap does not
// grow by it, and the connection is closed. Nothing is stored.
TEST_F(WebService, ARefusedUploadIsAnsweredFromItsHeadWithoutItsBody) {
  ASSERT_TRUE(start("", std::make_unique<TableTokens>(std::map<uint32_t, std::string>{{7, "tok-7"}})));
  struct Row {
    const char* what;
    const char* target;
    const char* status;  // the status line's start
    const char* body;    // what the answer ends with
  };
  const Row rows[] = {
      {"a temporary upload with a false token", "/data/fun_data_uploadtemp.php?savename=a.bin&userid=7&userpw=x",
       "HTTP/1.1 403", "forbidden"},
      {"an object upload with a false token", "/data/fun_data_uploadobject.php?userid=7&userpw=x", "HTTP/1.1 403",
       "forbidden"},
      {"an upload without a user", "/data/fun_data_uploadtemp.php?savename=a.bin", "HTTP/1.1 403", "forbidden"},
      {"a path the service does not have", "/data/other.php?userid=7&userpw=tok-7", "HTTP/1.1 404", ""},
  };
  constexpr size_t kAnnounced = 64u << 20;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    const size_t heap_before = kvtest::heap_in_use();
    Dawdler d(web_.port(), "127.0.0.2",
              std::string("POST ") + row.target +
                  " HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: multipart/form-data; boundary=xyz\r\n"
                  "Content-Length: " +
                  std::to_string(kAnnounced) +
                  "\r\n\r\n--xyz\r\nContent-Disposition: form-data; name=\"korvu\"; filename=\"a.bin\"\r\n\r\n");
    ASSERT_TRUE(d.ok());
    const size_t taken = push_body(d.fd(), 16u << 20);
    const size_t heap_after = kvtest::heap_in_use();
    EXPECT_LT(heap_after, heap_before + (4u << 20))
        << "heap grew from " << heap_before << " to " << heap_after << " with " << taken << " body bytes sent";
    ASSERT_TRUE(kvtest::eventually([&] { return d.closed(); })) << "still open after " << taken << " body bytes";
    EXPECT_EQ(d.got().rfind(row.status, 0), 0u) << d.got();
    EXPECT_EQ(d.got().substr(d.got().size() - std::min(d.got().size(), std::strlen(row.body))), row.body) << d.got();
  }
  EXPECT_EQ(entries_of(root_ + "/data/temp"), 0u);
  EXPECT_EQ(entries_of(root_ + "/data/object"), 0u);
}

// A flood of refused requests (false tokens, unknown paths) writes a bounded number of log lines
// in a window of time, not a line each.
TEST_F(WebService, AFloodOfRefusedRequestsWritesABoundedLog) {
  ASSERT_TRUE(start("", std::make_unique<TableTokens>(std::map<uint32_t, std::string>{{7, "tok-7"}})));
  std::mutex lock;
  size_t lines = 0;
  kv::set_debug_sink([&](std::string_view line) {
    std::lock_guard<std::mutex> l(lock);
    if (line.find("kvwebsvc: POST") != std::string_view::npos) ++lines;
  });
  const struct {
    const char* what;
    const char* target;
    int status;
  } rows[] = {
      {"a temporary upload with a false token", "/data/fun_data_uploadtemp.php?savename=a.bin&userid=7&userpw=x", 403},
      {"a path the service does not have", "/data/other.php?userid=7&userpw=tok-7", 404},
  };
  int answered = 0;
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    for (int i = 0; i < 30; ++i) {
      httplib::Client c = client();
      auto r = c.Post(row.target, "x", "text/plain");
      ASSERT_TRUE(r);
      EXPECT_EQ(r->status, row.status);
      ++answered;
    }
  }
  kv::set_debug_sink(nullptr);
  EXPECT_EQ(answered, 60);
  EXPECT_GE(lines, 1u) << "refusals are still logged";
  EXPECT_LE(lines, 20u) << "60 refused requests wrote a line each";
}

// A request must end within its deadline: the head time from its arrival plus what its announced
// body takes at the floor rate. A signed-in user's body fed a byte at a time, a body that never
// comes and a head that never ends are closed past it, and what came of the body is not kept;
// meanwhile another address is answered, and whole heads from the same address are answered too.
TEST_F(WebService, ARequestPastItsDeadlineIsClosedWhileOthersAreServed) {
  tag_web_limits limits;
  limits.head_timeout_ms = 1000;
  ASSERT_TRUE(start("", std::make_unique<TableTokens>(std::map<uint32_t, std::string>{{7, "tok-7"}}), limits));
  ASSERT_TRUE(kv::write_file_atomic(root_ + "/webroot/files/hello.txt", "hello"));
  const std::string upload_head =
      "POST /data/fun_data_uploadtemp.php?savename=slow.bin&userid=7&userpw=tok-7 HTTP/1.1\r\nHost: 127.0.0.1\r\n"
      "Content-Type: multipart/form-data; boundary=xyz\r\nContent-Length: 1000\r\n\r\n"
      "--xyz\r\nContent-Disposition: form-data; name=\"korvu\"; filename=\"slow.bin\"\r\n\r\n";
  struct Row {
    const char* what;
    const char* from;
    std::string sent;
    bool trickle;  // one more byte at every look
  };
  const Row rows[] = {
      {"an upload body fed a byte at a time", "127.0.0.2", upload_head, true},
      {"an upload body that stops after its first part", "127.0.0.3", upload_head, false},
      {"a head that never ends", "127.0.0.4", kPartialHead, false},
      {"a head fed a byte at a time", "127.0.0.5", kPartialHead + "X-Slow: ", true},
  };
  std::vector<std::unique_ptr<Dawdler>> slow;
  for (const Row& row : rows) {
    for (int i = 0; i < 16; ++i) {
      slow.push_back(std::make_unique<Dawdler>(web_.port(), row.from, row.sent));
      ASSERT_TRUE(slow.back()->ok()) << row.what;
    }
  }
  // Whole heads from an address whose bodies dawdle are answered, and so is another address.
  for (const char* from : {"127.0.0.2", "127.0.0.1"}) {
    Dawdler whole(web_.port(), from, kPartialHead + "\r\n");
    ASSERT_TRUE(whole.ok());
    ASSERT_TRUE(kvtest::eventually([&] { return whole.closed(); })) << from;
    EXPECT_NE(whole.got().find("hello"), std::string::npos) << from << ": " << whole.got();
  }
  for (size_t r = 0; r < std::size(rows); ++r) {
    SCOPED_TRACE(rows[r].what);
    for (size_t i = r * 16; i < (r + 1) * 16; ++i) {
      EXPECT_TRUE(kvtest::eventually(
          [&] {
            if (slow[i]->closed()) return true;
            if (rows[r].trickle) slow[i]->send("a");
            return false;
          },
          15000, 50));
      EXPECT_EQ(slow[i]->got().find("200 OK"), std::string::npos) << slow[i]->got();
    }
  }
  EXPECT_FALSE(kv::file_exists(root_ + "/data/temp/slow.bin"));
  EXPECT_EQ(entries_of(root_ + "/data/temp"), 0u) << "a part of a body is kept";
}

// 400 connections from two addresses send part of a request head and then nothing: an honest
// request is answered while every one of them is still open, so it waited for none of them to be
// given up (the head time is a minute here, so that a slow run gives none up either).
TEST_F(WebService, HonestRequestsAreAnsweredWhileStrangersDawdle) {
  tag_web_limits limits;
  limits.head_timeout_ms = 60000;
  ASSERT_TRUE(start("", std::make_unique<TableTokens>(std::map<uint32_t, std::string>{}), limits));
  ASSERT_TRUE(kv::write_file_atomic(root_ + "/webroot/files/hello.txt", "hello"));
  std::vector<std::unique_ptr<Dawdler>> dawdlers;
  for (int i = 0; i < 400; ++i) {
    dawdlers.push_back(std::make_unique<Dawdler>(web_.port(), i % 2 ? "127.0.0.2" : "127.0.0.3", kPartialHead));
    ASSERT_TRUE(dawdlers.back()->ok()) << i;
  }
  auto c = client();
  c.set_read_timeout(120);
  auto r = c.Get("/files/hello.txt");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(r->body, "hello");
  size_t open = 0;
  for (auto& d : dawdlers) open += d->closed() ? 0 : 1;
  EXPECT_EQ(open, dawdlers.size()) << "the answer came only once dawdlers were given up";
}

// Tokens whose check waits, for one user, until the test lets it go: a database that answers
// slowly.
class SlowTokens : public Tweb_tokens {
 public:
  tag_token_result check(uint32_t uid, std::string_view token) override {
    if (uid == 9) {
      std::unique_lock<std::mutex> g(lock_);
      ++waiting_;
      go_.wait(g, [this] { return released_; });
      --waiting_;
      return tag_token_result::refused;
    }
    return uid == 7 && token == "tok-7" ? tag_token_result::valid : tag_token_result::refused;
  }
  int waiting() {
    std::lock_guard<std::mutex> g(lock_);
    return waiting_;
  }
  void release() {
    std::lock_guard<std::mutex> g(lock_);
    released_ = true;
    go_.notify_all();
  }

 private:
  std::mutex lock_;
  std::condition_variable go_;
  int waiting_ = 0;
  bool released_ = false;
};

// Token checks that wait on a slow database hold no polling thread: with more of them waiting
// than there are polling threads (and route threads), a file is served meanwhile, and a signed-in
// user's upload goes on; every waiting request is answered once the database answers.
TEST_F(WebService, TokenChecksWaitingOnTheDatabaseLeaveFilesServed) {
  auto owned = std::make_unique<SlowTokens>();
  SlowTokens* tokens = owned.get();
  tag_web_limits limits;
  limits.workers = 2;
  limits.route_threads = 4;
  ASSERT_TRUE(start("", std::move(owned), limits));
  ASSERT_TRUE(kv::write_file_atomic(root_ + "/webroot/files/hello.txt", "hello"));
  ASSERT_TRUE(kv::write_file_atomic(root_ + "/data/photo/9s", "photo"));
  std::vector<std::unique_ptr<Dawdler>> waiting;
  for (int i = 0; i < 6; ++i) {
    waiting.push_back(std::make_unique<Dawdler>(
        web_.port(), "127.0.0.2",
        "GET /data/fun_data_download.php?userid=9&userpw=t&filename=photo/9s HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"));
    ASSERT_TRUE(waiting.back()->ok());
  }
  ASSERT_TRUE(kvtest::eventually([&] { return tokens->waiting() == 4; })) << tokens->waiting() << " checks waiting";
  Dawdler file(web_.port(), "127.0.0.3", kPartialHead + "\r\n");
  ASSERT_TRUE(file.ok());
  EXPECT_TRUE(kvtest::eventually([&] { return file.closed(); }));
  EXPECT_NE(file.got().find("hello"), std::string::npos) << file.got();
  for (auto& d : waiting) EXPECT_FALSE(d->closed()) << "answered before the database answered";
  tokens->release();
  for (auto& d : waiting) {
    ASSERT_TRUE(kvtest::eventually([&] { return d->closed(); }));
    EXPECT_EQ(d->got().rfind("HTTP/1.1 403", 0), 0u) << d->got();
  }
}

// Uploads from one address whose heads came whole but whose bodies come slower than the head (a
// large upload announced, one byte sent, then nothing) each wait for their body on no thread of
// their own: a request from another address is answered while every one of them is still open,
// with as few polling threads as there are slow bodies from that address.
TEST_F(WebService, SlowBodiesFromOneAddressLeaveOthersServed) {
  tag_web_limits limits;
  limits.workers = 4;
  limits.head_timeout_ms = 60000;
  ASSERT_TRUE(start("", std::make_unique<TableTokens>(std::map<uint32_t, std::string>{{7, "tok-7"}}), limits));
  ASSERT_TRUE(kv::write_file_atomic(root_ + "/webroot/files/hello.txt", "hello"));
  const std::string slow_body =
      "POST /data/fun_data_uploadtemp.php?savename=a.bin&userid=7&userpw=tok-7 HTTP/1.1\r\nHost: 127.0.0.1\r\n"
      "Content-Type: multipart/form-data; boundary=xyz\r\nContent-Length: 1000000\r\n\r\n-";
  std::vector<std::unique_ptr<Dawdler>> dawdlers;
  for (int i = 0; i < 16; ++i) {
    dawdlers.push_back(std::make_unique<Dawdler>(web_.port(), "127.0.0.2", slow_body));
    ASSERT_TRUE(dawdlers.back()->ok()) << i;
  }
  auto c = client();
  c.set_read_timeout(120);
  auto r = c.Get("/files/hello.txt");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body, "hello");
  size_t open = 0;
  for (auto& d : dawdlers) open += d->closed() ? 0 : 1;
  EXPECT_EQ(open, dawdlers.size()) << "the answer came only once slow bodies were given up";
}

// One address holds its share of open connections: past it a connection is closed at once, and
// another address is served meanwhile.
TEST_F(WebService, OneAddressHoldsOnlyItsShare) {
  tag_web_limits limits;
  limits.per_address = 8;
  limits.head_timeout_ms = 60000;  // only the share closes a connection here
  ASSERT_TRUE(start("", std::make_unique<TableTokens>(std::map<uint32_t, std::string>{}), limits));
  ASSERT_TRUE(kv::write_file_atomic(root_ + "/webroot/files/hello.txt", "hello"));
  std::vector<std::unique_ptr<Dawdler>> dawdlers;
  for (int i = 0; i < 12; ++i) {
    dawdlers.push_back(std::make_unique<Dawdler>(web_.port(), "127.0.0.2", kPartialHead));
    ASSERT_TRUE(dawdlers.back()->ok()) << i;
  }
  size_t closed = 0;
  auto count_closed = [&] {
    closed = 0;
    for (auto& d : dawdlers) closed += d->closed() ? 1 : 0;
    return closed;
  };
  EXPECT_TRUE(kvtest::eventually([&] { return count_closed() >= 4; }));
  EXPECT_TRUE(kvtest::stays([&] { return count_closed() == 4; })) << closed << " closed";
  auto r = client().Get("/files/hello.txt");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body, "hello");
}

// Many addresses each at their share: the open connections stay within the descriptors the
// process may open less a reserve for the files it serves and its database connections, and a
// connection past that is closed at once.
TEST_F(WebService, ManyAddressesLeaveTheDescriptorReserve) {
  tag_web_limits limits;
  limits.descriptor_limit = 64;  // a share of 4 from one address, 32 connections at most
  limits.head_timeout_ms = 60000;
  ASSERT_TRUE(start("", std::make_unique<TableTokens>(std::map<uint32_t, std::string>{}), limits));
  std::vector<std::unique_ptr<Dawdler>> dawdlers;
  for (int i = 0; i < 48; ++i) {
    const std::string from = "127.0.0." + std::to_string(2 + i / 4);
    dawdlers.push_back(std::make_unique<Dawdler>(web_.port(), from.c_str(), kPartialHead));
    ASSERT_TRUE(dawdlers.back()->ok()) << i;
  }
  size_t closed = 0;
  auto count_closed = [&] {
    closed = 0;
    for (auto& d : dawdlers) closed += d->closed() ? 1 : 0;
    return closed;
  };
  EXPECT_TRUE(kvtest::eventually([&] { return count_closed() >= 16; })) << closed << " closed";
  EXPECT_TRUE(kvtest::stays([&] { return count_closed() == 16; })) << closed << " closed";
}

// Heads that trickle in a byte at a time, 20 of 6,000 bytes each: each is answered once whole.
TEST_F(WebService, TrickledHeadsAreAnsweredOnceWhole) {
  tag_web_limits limits;
  limits.head_timeout_ms = 60000;
  ASSERT_TRUE(start("", std::make_unique<TableTokens>(std::map<uint32_t, std::string>{}), limits));
  ASSERT_TRUE(kv::write_file_atomic(root_ + "/webroot/files/hello.txt", "hello"));
  std::vector<std::unique_ptr<Dawdler>> dawdlers;
  for (int i = 0; i < 20; ++i) {
    dawdlers.push_back(std::make_unique<Dawdler>(web_.port(), "127.0.0.2", kPartialHead + "X-Slow: "));
    ASSERT_TRUE(dawdlers.back()->ok()) << i;
  }
  for (int round = 0; round < 6000; ++round) {
    for (auto& d : dawdlers) ASSERT_TRUE(d->send("a"));
  }
  for (auto& d : dawdlers) ASSERT_TRUE(d->send("\r\n\r\n"));
  for (auto& d : dawdlers) {
    ASSERT_TRUE(kvtest::eventually([&] { return d->closed(); }, 30000));
    EXPECT_NE(d->got().find("hello"), std::string::npos) << d->got();
  }
}

// A request head must come whole within the head time of the accept, however it trickles in,
// and within its bound; one that comes in pieces in time is answered.
TEST_F(WebService, AHeadLateOrTooLongIsRefused) {
  tag_web_limits limits;
  limits.head_timeout_ms = 400;
  limits.head_max = 1024;
  ASSERT_TRUE(start("", std::make_unique<TableTokens>(std::map<uint32_t, std::string>{}), limits));
  ASSERT_TRUE(kv::write_file_atomic(root_ + "/webroot/files/hello.txt", "hello"));
  struct Row {
    const char* what;
    std::string first;
    std::string rest;  // sent right after the first part
    bool trickle;      // then one more byte of a header value at every look
    bool answered;
  };
  const Row rows[] = {
      {"a head that trickles in and is never whole", kPartialHead + "X-Slow: ", "", true, false},
      {"a head longer than its bound", kPartialHead + "X-Long: " + std::string(2000, 'a'), "", true, false},
      {"a head in two pieces, whole in time", kPartialHead, "\r\n", false, true},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    Dawdler d(web_.port(), "127.0.0.2", row.first);
    ASSERT_TRUE(d.ok());
    if (!row.rest.empty()) {
      ASSERT_TRUE(d.send(row.rest));
    }
    ASSERT_TRUE(kvtest::eventually(
        [&] {
          if (d.closed()) return true;
          if (row.trickle) d.send("a");
          return false;
        },
        10000, 50));
    EXPECT_EQ(d.got().find("hello") != std::string::npos, row.answered) << d.got();
  }
}

// Sends a whole request on a fresh connection from `from` and collects what comes back until the
// service closes it ("" when it never did).
std::string exchange(int port, const char* from, const std::string& request) {
  Dawdler d(port, from, request);
  if (!d.ok() || !kvtest::eventually([&] { return d.closed(); })) return {};
  return d.got();
}

std::string chunked(const std::string& body, size_t piece) {
  std::string out;
  for (size_t at = 0; at < body.size(); at += piece) {
    const size_t n = std::min(piece, body.size() - at);
    char size[32];
    std::snprintf(size, sizeof size, "%zx\r\n", n);
    out += size + body.substr(at, n) + "\r\n";
  }
  return out + "0\r\n\r\n";
}

// A multipart body is taken only once it ends with its closing boundary: a body cut short (its
// closing boundary missing, a Content-Length short of it, chunks that stop early) or one whose
// parts carry another boundary stores nothing; a second part of the field is not appended to the
// first; whole bodies, by length or in chunks, store their exact bytes.
TEST_F(WebService, AnUploadIsStoredOnlyFromAWholeMultipartBody) {
  ASSERT_TRUE(start("", std::make_unique<TableTokens>(std::map<uint32_t, std::string>{{7, "tok-7"}})));
  const std::string data = pattern(200000), other = pattern(5000).substr(1000);
  auto part = [](const char* boundary, const char* field, const std::string& bytes) {
    return std::string("--") + boundary + "\r\nContent-Disposition: form-data; name=\"" + field +
           "\"; filename=\"a.bin\"\r\nContent-Type: application/octet-stream\r\n\r\n" + bytes + "\r\n";
  };
  const std::string whole = part("xyz", "korvu", data) + "--xyz--\r\n";
  struct Row {
    const char* what;
    std::string body;
    long length_off;  // added to the body's length in Content-Length
    size_t chunk;     // > 0: sent in chunks of this size, with a Content-Length only when length_off is set
    const char* status;
    const std::string* stored;  // the bytes then stored, or null
  };
  const Row rows[] = {
      {"a whole body", whole, 0, 0, "HTTP/1.1 200", &data},
      {"a whole body without the last line end", part("xyz", "korvu", data) + "--xyz--", 0, 0, "HTTP/1.1 200", &data},
      {"a whole body in chunks", whole, 0, 7000, "HTTP/1.1 200", &data},
      {"a whole body in chunks beside a longer Content-Length", whole, 10000000, 7000, "HTTP/1.1 200", &data},
      {"a second part of the field", part("xyz", "korvu", data) + part("xyz", "korvu", other) + "--xyz--\r\n", 0, 0,
       "HTTP/1.1 200", &data},
      {"the closing boundary missing", part("xyz", "korvu", data), 0, 0, "HTTP/1.1 400", nullptr},
      {"the part's own end missing", part("xyz", "korvu", data).substr(0, 150000), 0, 0, "HTTP/1.1 400", nullptr},
      {"a Content-Length short of the closing boundary", whole, -12, 0, "HTTP/1.1 400", nullptr},
      {"chunks that stop before the closing boundary", part("xyz", "korvu", data), 0, 7000, "HTTP/1.1 400", nullptr},
      {"parts under another boundary", part("abc", "korvu", data) + "--abc--\r\n", 0, 0, "HTTP/1.1 400", nullptr},
  };
  int n = 0;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    const std::string name = "m" + std::to_string(++n) + ".bin";
    std::string request = "POST /data/fun_data_uploadtemp.php?savename=" + name +
                          "&userid=7&userpw=tok-7 HTTP/1.1\r\nHost: 127.0.0.1\r\n"
                          "Content-Type: multipart/form-data; boundary=xyz\r\n";
    if (row.chunk > 0) {
      if (row.length_off != 0)
        request += "Content-Length: " + std::to_string(static_cast<long>(row.body.size()) + row.length_off) + "\r\n";
      request += "Transfer-Encoding: chunked\r\n\r\n" + chunked(row.body, row.chunk);
    } else {
      request += "Content-Length: " + std::to_string(static_cast<long>(row.body.size()) + row.length_off) + "\r\n\r\n" +
                 row.body;
    }
    const std::string got = exchange(web_.port(), "127.0.0.2", request);
    EXPECT_EQ(got.rfind(row.status, 0), 0u) << got.substr(0, 200);
    std::string stored;
    const bool found = kv::read_file(root_ + "/data/temp/" + name, stored);
    EXPECT_EQ(found, row.stored != nullptr);
    if (found && row.stored != nullptr) {
      EXPECT_TRUE(stored == *row.stored) << stored.size() << " bytes stored";
    }
  }
  EXPECT_TRUE(kvtest::eventually([&] {
    size_t temporary = 0;
    if (DIR* d = ::opendir((root_ + "/data/temp").c_str())) {
      while (dirent* e = ::readdir(d)) temporary += std::string(e->d_name).rfind(".upload-", 0) == 0 ? 1 : 0;
      ::closedir(d);
    }
    return temporary == 0;
  })) << "a temporary file stays";
}

// A %00 in a request's path or query ends no name or token early: the name asked for is not the
// name before it, and the request is refused.
TEST_F(WebService, ANulInTheTargetNamesNothing) {
  ASSERT_TRUE(start("", std::make_unique<TableTokens>(std::map<uint32_t, std::string>{{7, "tok-7"}})));
  ASSERT_TRUE(kv::write_file_atomic(root_ + "/webroot/files/hello.txt", "hello"));
  ASSERT_TRUE(kv::write_file_atomic(root_ + "/data/photo/7s", "photo"));
  struct Row {
    const char* what;
    const char* target;
    const char* status;
  };
  const Row rows[] = {
      {"a public file with more after a NUL", "/files/hello.txt%00.png", "HTTP/1.1 400"},
      {"a data file with more after a NUL",
       "/data/fun_data_download.php?userid=7&userpw=tok-7&filename=photo/7s%00.png", "HTTP/1.1 400"},
      {"a token with more after a NUL", "/data/fun_data_download.php?userid=7&userpw=tok-7%00x&filename=photo/7s",
       "HTTP/1.1 400"},
      {"a user id with more after a NUL", "/data/fun_data_download.php?userid=7%001&userpw=tok-7&filename=photo/7s",
       "HTTP/1.1 400"},
      {"the same file, honestly", "/files/hello.txt", "HTTP/1.1 200"},
      {"the same data file, honestly", "/data/fun_data_download.php?userid=7&userpw=tok-7&filename=photo/7s",
       "HTTP/1.1 200"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    const std::string got =
        exchange(web_.port(), "127.0.0.2", std::string("GET ") + row.target + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
    EXPECT_EQ(got.rfind(row.status, 0), 0u) << got.substr(0, 200);
  }
  const std::string upload =
      "--xyz\r\nContent-Disposition: form-data; name=\"korvu\"; filename=\"a\"\r\n\r\nbytes\r\n--xyz--\r\n";
  const std::string got = exchange(web_.port(), "127.0.0.2",
                                   "POST /data/fun_data_uploadtemp.php?savename=t.bin%00.exe&userid=7&userpw=tok-7 "
                                   "HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: multipart/form-data; boundary=xyz\r\n"
                                   "Content-Length: " +
                                       std::to_string(upload.size()) + "\r\n\r\n" + upload);
  EXPECT_EQ(got.rfind("HTTP/1.1 400", 0), 0u) << got.substr(0, 200);
  EXPECT_EQ(entries_of(root_ + "/data/temp"), 0u);
}

// An answer must be taken within the head time plus its length at the floor rate: a reader that
// takes a large file slowly, yet often enough never to be idle (a stranger's public file, a
// signed-in user's data file), is closed past it before the file is all sent, while a reader that
// keeps up gets every byte.
TEST_F(WebService, ASlowReaderOfALargeAnswerIsClosedPastItsDeadline) {
  tag_web_limits limits;
  limits.body_floor_bytes_per_s = 16u << 20;  // 16 MiB: a deadline 11 s after the head
  ASSERT_TRUE(start("", std::make_unique<TableTokens>(std::map<uint32_t, std::string>{{7, "tok-7"}}), limits));
  const std::string big = pattern(16u << 20);
  ASSERT_TRUE(kv::write_file_atomic(root_ + "/webroot/files/big.bin", big));
  ASSERT_TRUE(kv::write_file_atomic(root_ + "/data/transfer/big.bin", big));
  struct Row {
    const char* what;
    const char* target;
    bool slow;  // takes 8 KiB at every look (every 50 ms): never idle, a hundredth of the floor rate
  };
  const Row rows[] = {
      {"a stranger reading a public file slowly", "/files/big.bin", true},
      {"a signed-in user reading a data file slowly",
       "/data/fun_data_download.php?userid=7&userpw=tok-7&filename=transfer/big.bin", true},
      {"a reader that keeps up", "/files/big.bin", false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    Dawdler d(web_.port(), "127.0.0.2", std::string("GET ") + row.target + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
    ASSERT_TRUE(d.ok());
    const int fd = d.fd();
    // Read as the row says until the service gives the connection up past its deadline (the slow
    // ones) or it ends; then what is still on its way is taken at once.
    const uint64_t closes_before = web_.deadline_closes();
    size_t got = 0;
    bool ended = false;
    auto take = [&](bool slow) {
      char piece[8 * 1024];
      for (;;) {
        ssize_t n = ::recv(fd, piece, sizeof piece, MSG_DONTWAIT);
        if (n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK)) ended = true;
        if (n <= 0) break;
        got += static_cast<size_t>(n);
        if (slow) break;
      }
    };
    EXPECT_TRUE(kvtest::eventually(
        [&] {
          take(row.slow);
          return row.slow ? web_.deadline_closes() > closes_before : ended;
        },
        40000, row.slow ? 50 : 1));
    EXPECT_TRUE(kvtest::eventually([&] {
      take(false);
      return ended;
    }));
    if (row.slow) {
      EXPECT_LT(got, big.size()) << "the whole file was sent to a slow reader";
    } else {
      EXPECT_GT(got, big.size()) << "a reader that keeps up lost bytes";
    }
  }
}

// A file the process cannot open for want of descriptors is not called missing: it gets 503 (ask
// again) while the descriptors are short, whether or not it is there, and is served once they are
// back.
TEST(ServeFile, AFileNotOpenedForWantOfDescriptorsIsNotCalledMissing) {
  kvtest::TempDir dir("kvservefile");
  ASSERT_TRUE(dir.ok());
  ASSERT_TRUE(kv::write_file_atomic(dir.path() + "/hello.txt", "hello"));
  // A name that cannot be opened for another reason, logged as such: the log's path is taken once
  // before the descriptors run short.
  ASSERT_EQ(::symlink("loop", (dir.path() + "/loop").c_str()), 0);
  tag_web_request req;
  {
    tag_web_answer warm;
    serve_file(dir.path() + "/loop", req, warm);
    EXPECT_EQ(warm.status, 404);
  }
  const struct {
    const char* what;
    const char* name;
    int status_after;
  } rows[] = {
      {"a file that is there", "/hello.txt", 200},
      {"a file that is not", "/other.txt", 404},
  };
  rlimit before{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &before), 0);
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    // Every descriptor number below the lowered limit is taken.
    std::vector<int> fillers;
    int highest = 0;
    if (DIR* d = ::opendir("/proc/self/fd")) {
      while (dirent* e = ::readdir(d)) highest = std::max(highest, std::atoi(e->d_name));
      ::closedir(d);
    }
    for (int fd = -1; fd < highest;) {
      fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
      ASSERT_GE(fd, 0);
      fillers.push_back(fd);
    }
    rlimit lowered = before;
    lowered.rlim_cur = static_cast<rlim_t>(fillers.back() + 1);
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &lowered), 0);
    tag_web_answer starved;
    serve_file(dir.path() + row.name, req, starved);
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &before), 0);
    for (int fd : fillers) ::close(fd);
    EXPECT_EQ(starved.status, 503);
    EXPECT_EQ(starved.body, "unavailable");
    tag_web_answer again;
    serve_file(dir.path() + row.name, req, again);
    EXPECT_EQ(again.status, row.status_after);
  }
}

}  // namespace
