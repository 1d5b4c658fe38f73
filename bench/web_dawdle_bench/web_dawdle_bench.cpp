// web_dawdle_bench: how long an honest request waits at the web service (in this process) while
// 400 connections from two loopback addresses (127.0.0.2 and 127.0.0.3) have sent part of a
// request head and then nothing, and 64 from four more (127.0.0.4-7, 16 each) send upload heads
// with a false token announcing 1,000 bytes and then feed their bodies a byte a second. 50 honest
// GETs of a small file from 127.0.0.1, one connection each, one after another, timed from the
// connect to the end of the answer (one that takes 10 s counts as unanswered; the GETs stop after
// three of those); then how many of the 400 dawdlers are still open (all of them: none was given
// up to make room) and how many of the 64 bodies. Last line:
// "web_dawdle_bench dawdlers=400 trickled=64 honest=50 answered=A honest_p50_ms=P honest_max_ms=M
//  dawdlers_open=D trickled_open=T".
//
//   web_dawdle_bench [--dawdlers D (400)] [--honest H (50)]
#include <poll.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "bench/common/stack_road.h"
#include "framework/utils.h"
#include "platform/descriptors.h"
#include "platform/paths.h"
#include "server/websvc/websvc.h"
#include "testkit/loopback.h"
#include "testkit/temp_dir.h"

namespace {

using kvbench::closed_by_peer;

int g_dawdlers = 400;
int g_honest = 50;
constexpr int kTrickled = 64;
constexpr int kHonestWaitMs = 10000;
constexpr int kUnansweredAtMost = 3;

class NoTokens : public kv::websvc::Tweb_tokens {
 public:
  kv::websvc::tag_token_result check(uint32_t, std::string_view) override {
    return kv::websvc::tag_token_result::refused;
  }
};

// One GET over a new connection; the milliseconds to the end of the answer, or -1.
double honest_get(int port) {
  const auto t0 = std::chrono::steady_clock::now();
  int fd = kvtest::connect_loopback(port);
  if (fd < 0) return -1;
  const std::string request = "GET /files/hello.txt HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
  std::string got;
  if (::send(fd, request.data(), request.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(request.size())) {
    for (;;) {
      pollfd p{fd, POLLIN, 0};
      const int left =
          kHonestWaitMs -
          static_cast<int>(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count());
      if (left <= 0 || ::poll(&p, 1, left) <= 0) break;
      char buf[4096];
      ssize_t n = ::recv(fd, buf, sizeof buf, 0);
      if (n <= 0) break;
      got.append(buf, static_cast<size_t>(n));
    }
  }
  ::close(fd);
  if (got.find("200 OK") == std::string::npos || got.find("hello") == std::string::npos) return -1;
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
}

}  // namespace

int main(int argc, char** argv) {
  for (int i = 1; i < argc; i += 2) {
    const std::string a = argv[i];
    const int v = i + 1 < argc ? std::atoi(argv[i + 1]) : 0;
    if (a == "--dawdlers" && v >= 2 && v <= 5000) {
      g_dawdlers = v;
    } else if (a == "--honest" && v >= 1 && v <= 10000) {
      g_honest = v;
    } else {
      std::fprintf(stderr, "usage: web_dawdle_bench [--dawdlers D] [--honest H]\n");
      return 2;
    }
  }
  kv::raise_descriptor_limit("web_dawdle_bench");
  kvtest::TempDir dir("kvwebdawdle");
  const std::string root = dir.path();
  kv::make_dirs(root + "/config");
  const int base = kvtest::free_base_port();
  if (!kv::write_file_atomic(root + "/config/svrconfig.ini", "[base]\nwebport=" + std::to_string(base) + "\n")) {
    std::fprintf(stderr, "web_dawdle_bench: the settings could not be written in %s\n", root.c_str());
    return 1;
  }
  kv::websvc::Tsvr_main web;
  kv::websvc::tag_websvc_options options;
  options.bind_address = "127.0.0.1";
  options.tokens = std::make_unique<NoTokens>();
  if (!web.start(root, std::move(options))) {
    std::fprintf(stderr, "web_dawdle_bench: the web service did not start\n");
    return 1;
  }
  if (!kv::write_file_atomic(root + "/webroot/files/hello.txt", "hello")) {
    std::fprintf(stderr, "web_dawdle_bench: the file to serve could not be written in %s\n", root.c_str());
    web.stop();
    return 1;
  }
  const std::string partial = "GET /files/hello.txt HTTP/1.1\r\nHost: 127.0.0.1\r\n";
  std::vector<int> dawdlers;
  for (int i = 0; i < g_dawdlers; ++i) {
    int fd = kvtest::connect_loopback(web.port(), i % 2 ? "127.0.0.2" : "127.0.0.3");
    if (fd < 0) continue;
    if (::send(fd, partial.data(), partial.size(), MSG_NOSIGNAL) < 0) {
      ::close(fd);
      continue;
    }
    dawdlers.push_back(fd);
  }
  const std::string upload =
      "POST /data/fun_data_uploadtemp.php?savename=a.bin&userid=7&userpw=x HTTP/1.1\r\nHost: 127.0.0.1\r\n"
      "Content-Type: multipart/form-data; boundary=xyz\r\nContent-Length: 1000\r\n\r\n-";
  std::vector<int> trickled;
  for (int i = 0; i < kTrickled; ++i) {
    const std::string from = "127.0.0." + std::to_string(4 + i % 4);
    int fd = kvtest::connect_loopback(web.port(), from.c_str());
    if (fd < 0) continue;
    if (::send(fd, upload.data(), upload.size(), MSG_NOSIGNAL) < 0) {
      ::close(fd);
      continue;
    }
    trickled.push_back(fd);
  }
  // A byte a second into each body until the honest requests are done.
  std::atomic<bool> done{false};
  std::thread feeder([&] {
    auto next = std::chrono::steady_clock::now();
    while (!done.load()) {
      if (std::chrono::steady_clock::now() >= next) {
        for (int fd : trickled) (void)::send(fd, "-", 1, MSG_NOSIGNAL | MSG_DONTWAIT);
        next += std::chrono::seconds(1);
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  });
  std::vector<double> times;
  int unanswered = 0;
  for (int i = 0; i < g_honest && unanswered < kUnansweredAtMost; ++i) {
    double ms = honest_get(web.port());
    if (ms >= 0)
      times.push_back(ms);
    else
      ++unanswered;
  }
  done = true;
  feeder.join();
  int open = 0;
  for (int fd : dawdlers) open += closed_by_peer(fd) ? 0 : 1;
  int trickled_open = 0;
  for (int fd : trickled) trickled_open += closed_by_peer(fd) ? 0 : 1;
  for (int fd : dawdlers) ::close(fd);
  for (int fd : trickled) ::close(fd);
  web.stop();
  std::sort(times.begin(), times.end());
  const double p50 = times.empty() ? -1 : times[times.size() / 2];
  const double max = times.empty() ? -1 : times.back();
  std::printf(
      "web_dawdle_bench dawdlers=%zu trickled=%zu honest=%d answered=%zu honest_p50_ms=%.1f honest_max_ms=%.1f "
      "dawdlers_open=%d trickled_open=%d\n",
      dawdlers.size(), trickled.size(), g_honest, times.size(), p50, max, open, trickled_open);
  return 0;
}
