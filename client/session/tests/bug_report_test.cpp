// The crash-report upload against a local report host: report files go one a minute of the
// injected clock, each deleted only after its post was answered 2xx; a failing host keeps them; no
// host sends nothing; names reach the header without a folder and without quotes or line breaks.
#include <gtest/gtest.h>
#include <httplib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "client/session/bug_report.h"
#include "server/web/raw_post.h"
#include "testkit/eventually.h"
#include "testkit/temp_dir.h"

namespace {

struct Post {
  std::string name;
  std::string body;
};

// The report host: POST /bugclient.php answers `status` and keeps what came.
class ReportHost {
 public:
  explicit ReportHost(int status) : status_(status) {
    srv_.Post("/bugclient.php", [this](const httplib::Request& req, httplib::Response& res) {
      std::lock_guard<std::mutex> guard(lock_);
      posts_.push_back({req.get_header_value("Content-Disposition"), req.body});
      res.status = status_;
    });
    port_ = srv_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { srv_.listen_after_bind(); });
    kvtest::eventually([this] { return srv_.is_running(); });
  }
  ~ReportHost() {
    srv_.stop();
    thread_.join();
  }
  std::string host() const { return "127.0.0.1:" + std::to_string(port_); }
  std::vector<Post> posts() const {
    std::lock_guard<std::mutex> guard(lock_);
    return posts_;
  }

 private:
  httplib::Server srv_;
  int status_;
  int port_ = 0;
  std::thread thread_;
  mutable std::mutex lock_;
  std::vector<Post> posts_;
};

void write(const std::string& path, const std::string& text) { std::ofstream(path) << text; }
bool exists(const std::string& path) { return access(path.c_str(), F_OK) == 0; }

// A clock the test moves; it counts how often it was read (once per tick).
struct Clock {
  std::atomic<uint64_t> now{1000000};
  std::atomic<uint32_t> reads{0};
  std::function<uint64_t()> fn() {
    return [this] {
      ++reads;
      return now.load();
    };
  }
  // Lets a few ticks pass at the same time.
  bool ticks(uint32_t n) {
    const uint32_t until = reads.load() + n;
    return kvtest::eventually([&] { return reads.load() >= until; });
  }
};

TEST(BugReport, OneFileAMinuteEachDeletedAfterItsAnswer) {
  kvtest::TempDir logs;
  write(logs.path() + "/a.log", "first");
  write(logs.path() + "/B.log", "second");
  write(logs.path() + "/c\"x.log", "third");
  write(logs.path() + "/.hidden", "never");
  mkdir((logs.path() + "/folder").c_str(), 0700);
  ReportHost host(200);
  Clock clock;
  kv::Tfun_bugreport reporter(host.host(), "/bugclient.php", logs.path(), clock.fn());
  reporter.start(5);

  const std::vector<std::pair<std::string, std::string>> expected = {
      {"B.log", "second"}, {"a.log", "first"}, {"cx.log", "third"}};
  const std::vector<std::string> files = {"B.log", "a.log", "c\"x.log"};
  for (size_t i = 0; i < expected.size(); ++i) {
    SCOPED_TRACE(expected[i].first);
    ASSERT_TRUE(kvtest::eventually([&] { return reporter.posted() == i + 1; }));
    EXPECT_FALSE(exists(logs.path() + "/" + files[i]));
    std::vector<Post> got = host.posts();
    ASSERT_EQ(got.size(), i + 1);
    EXPECT_EQ(got[i].name, expected[i].first);
    EXPECT_EQ(got[i].body, expected[i].second);
    // Within the same minute nothing more goes.
    ASSERT_TRUE(clock.ticks(20));
    EXPECT_EQ(host.posts().size(), i + 1);
    clock.now += kv::Tfun_bugreport::kPeriodMs;
  }
  ASSERT_TRUE(clock.ticks(20));
  EXPECT_EQ(host.posts().size(), 3u);
  EXPECT_TRUE(exists(logs.path() + "/.hidden"));
}

TEST(BugReport, AFailingHostKeepsTheFilesAndNoHostSendsNothing) {
  kvtest::TempDir logs;
  write(logs.path() + "/a.log", "first");
  {
    ReportHost host(500);
    Clock clock;
    kv::Tfun_bugreport reporter(host.host(), "/bugclient.php", logs.path(), clock.fn());
    reporter.start(5);
    ASSERT_TRUE(kvtest::eventually([&] { return host.posts().size() == 1; }));
    clock.now += kv::Tfun_bugreport::kPeriodMs;
    ASSERT_TRUE(kvtest::eventually([&] { return host.posts().size() == 2; }));
    EXPECT_EQ(reporter.posted(), 0u);
    EXPECT_TRUE(exists(logs.path() + "/a.log"));
  }
  Clock clock;
  kv::Tfun_bugreport reporter("", "/bugclient.php", logs.path(), clock.fn());
  reporter.start(5);
  EXPECT_FALSE(reporter.step());
  EXPECT_EQ(clock.reads.load(), 0u);
  EXPECT_TRUE(exists(logs.path() + "/a.log"));
}

TEST(BugReport, RawPostOfNothingSendsNothing) {
  kvtest::TempDir dir;
  write(dir.path() + "/empty.log", "");
  ReportHost host(200);
  const std::string url = "http://" + host.host() + "/bugclient.php";
  EXPECT_FALSE(kv::post_raw_file(url, dir.path() + "/empty.log", "empty.log", 10).sent_all);
  EXPECT_FALSE(kv::post_raw_file(url, dir.path() + "/missing.log", "missing.log", 10).sent_all);
  EXPECT_TRUE(host.posts().empty());
  EXPECT_EQ(kv::disposition_name("a\r\nX-Evil: 1\".log"), "aX-Evil: 1.log");
}

}  // namespace
