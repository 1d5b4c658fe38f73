// Support of the client transfer tests: a window that records the messages it gets, a local HTTP
// server with the routes the queue tests need, and the program folder of the build.
//
// One test owns each; the recorder lives on the test's (user interface) thread, the server's
// handlers run on its own threads (counters are atomics).
#pragma once
#include <httplib.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "client/platform/messages.h"
#include "server/web/tests/web_test_server.h"

namespace kvtransfer_test {

// The program folder of the build (bin/libkvweb.so, bin/libkvremote.so).
inline std::string build_dir() {
  const char* d = std::getenv("KORVU_BUILD_DIR");
  return d ? d : ".";
}

struct Received {
  kv::UINT msg;
  kv::WPARAM wparam;
  kv::LPARAM lparam;
};

// A message-only window that keeps every message it is sent or posted, in order.
class Recorder : public kv::TMsgWindow {
 public:
  std::vector<Received> got;
  size_t count_of(kv::UINT msg) const {
    size_t n = 0;
    for (const Received& r : got) n += r.msg == msg;
    return n;
  }

 protected:
  void WndProc(kv::TMessage& m) override { got.push_back({m.Msg, m.WParam, m.LParam}); }
};

using kvweb_test::pattern;

// The HTTP library's test server (GET /sized/N: N bytes, /missing: 404, ...) with one route more:
// GET /trickle, a long body in pieces of 1000 bytes 20 ms apart, until the client goes away.
class QueueServer {
 public:
  QueueServer() {
    web_.server().Get("/trickle", [this](const httplib::Request&, httplib::Response& res) {
      ++trickles_;
      res.set_content_provider(50u << 20, "application/octet-stream",
                               [](size_t offset, size_t, httplib::DataSink& sink) {
                                 std::this_thread::sleep_for(std::chrono::milliseconds(20));
                                 std::string piece = pattern(1000, offset);
                                 return sink.write(piece.data(), piece.size());
                               });
    });
  }
  bool start() { return web_.start(); }
  std::u16string url(const std::string& path) const {
    std::string u = web_.url(path);
    return std::u16string(u.begin(), u.end());
  }
  int trickles() const { return trickles_.load(); }

 private:
  kvweb_test::TestServer web_;
  std::atomic<int> trickles_{0};
};

}  // namespace kvtransfer_test
