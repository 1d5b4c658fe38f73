// A local HTTP server for the library's tests: cpp-httplib on 127.0.0.1 at a port found free at
// run time, serving the fixed routes the tests need. Owned by one test; its handlers run on the
// server's own threads (counters are atomics, the rest is fixed before start()).
#pragma once
#include <httplib.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <map>
#include <mutex>
#include <string>
#include <thread>

namespace kvweb_test {

// Body bytes of the sized routes: a repeating pattern so cut or shifted copies show.
inline std::string pattern(size_t n, size_t seed = 0) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>('A' + (i * 7 + seed) % 26);
  return s;
}

// Fixed Last-Modified of the served files: 2016-05-13 08:07:09 UTC.
constexpr int64_t kServedTime = 1463126829;
inline const char* kServedTimeText = "Fri, 13 May 2016 08:07:09 GMT";

class TestServer {
 public:
  TestServer() {
    using namespace httplib;
    srv_.Get(R"(/sized/(\d+))", [this](const Request& req, Response& res) {
      ++hits_;
      size_t n = std::stoul(req.matches[1]);
      res.set_header("Last-Modified", kServedTimeText);
      res.set_content(pattern(n), "application/octet-stream");
    });
    srv_.Get("/chunked", [this](const Request&, Response& res) {
      ++hits_;
      res.set_header("Last-Modified", kServedTimeText);
      res.set_chunked_content_provider("application/octet-stream", [](size_t, DataSink& sink) {
        std::string all = pattern(5000);
        // Pieces of 26, 1000 and the rest: the first chunk-size line reads 1a.
        sink.write(all.data(), 26);
        sink.write(all.data() + 26, 1000);
        sink.write(all.data() + 1026, all.size() - 1026);
        sink.done();
        return true;
      });
    });
    // Ignores Range: always the whole body with 200.
    srv_.Get("/norange", [this](const Request& req, Response& res) {
      ++hits_;
      const_cast<Request&>(req).ranges.clear();  // the server's own range handling is off here
      res.set_header("Last-Modified", kServedTimeText);
      std::string body = pattern(3000, 5);
      res.set_chunked_content_provider("application/octet-stream", [body](size_t, DataSink& sink) {
        sink.write(body.data(), body.size());
        sink.done();
        return true;
      });
    });
    srv_.Get("/redirect-abs", [](const Request&, Response& res) {
      res.status = 302;
      res.set_header("Location", "/sized/100");
    });
    srv_.Get("/dir/redirect-rel", [](const Request&, Response& res) {
      res.status = 302;
      res.set_header("Location", "next");
    });
    srv_.Get("/dir/next", [](const Request&, Response& res) { res.set_content(pattern(120), "text/plain"); });
    srv_.Get("/loop", [this](const Request&, Response& res) {
      ++loop_hits_;
      res.status = 302;
      res.set_header("Location", "/loop");
    });
    srv_.Get("/missing", [](const Request&, Response& res) { res.status = 404; });
    // A slow body: 20 pieces of 1000 bytes, 25 ms apart.
    srv_.Get(R"(/slow/(\d+))", [this](const Request&, Response& res) {
      ++hits_;
      res.set_content_provider(20000, "application/octet-stream", [](size_t offset, size_t, DataSink& sink) {
        std::this_thread::sleep_for(std::chrono::milliseconds(25));
        std::string piece = pattern(1000, offset);
        sink.write(piece.data(), piece.size());
        return true;
      });
    });
    // Answers only after a pause.
    srv_.Get("/stall", [](const Request&, Response& res) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1500));
      res.set_content("late", "text/plain");
    });
    srv_.Get("/echo", [](const Request& req, Response& res) {
      std::string text = "target=" + req.target + ";host=" + req.get_header_value("Host");
      res.set_content(text, "text/plain");
    });
    srv_.Post("/upload", [this](const Request& req, Response& res) {
      ++hits_;
      std::string out = "files=" + std::to_string(req.files.size());
      for (const auto& [name, file] : req.files) {
        out += ";name=" + name + ";filename=" + file.filename + ";type=" + file.content_type +
               ";size=" + std::to_string(file.content.size()) + ";ok=" +
               (file.content == expected_upload_ ? "1" : "0");
      }
      res.set_content(out, "text/plain");
    });
    srv_.Post("/reject", [](const Request&, Response& res) { res.status = 500; });
  }

  ~TestServer() { stop(); }

  // Binds a free port and serves on a thread of its own; false when no port could be bound.
  bool start() {
    port_ = srv_.bind_to_any_port("127.0.0.1");
    if (port_ <= 0) return false;
    thread_ = std::thread([this] { srv_.listen_after_bind(); });
    for (int i = 0; i < 200 && !srv_.is_running(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    return srv_.is_running();
  }
  void stop() {
    if (thread_.joinable()) {
      srv_.stop();
      thread_.join();
    }
  }

  std::string url(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(port_) + path; }
  int port() const { return port_; }
  int hits() const { return hits_.load(); }
  int loop_hits() const { return loop_hits_.load(); }
  httplib::Server& server() { return srv_; }
  void expect_upload(std::string content) { expected_upload_ = std::move(content); }

 private:
  httplib::Server srv_;
  std::thread thread_;
  int port_ = 0;
  std::atomic<int> hits_{0};
  std::atomic<int> loop_hits_{0};
  std::string expected_upload_;
};

// A tiny forward proxy: answers every request itself with the request target it was sent.
class TestProxy {
 public:
  TestProxy() {
    srv_.Get(".*", [this](const httplib::Request& req, httplib::Response& res) {
      ++hits_;
      res.set_content("proxied " + req.target, "text/plain");
    });
  }
  ~TestProxy() {
    if (thread_.joinable()) {
      srv_.stop();
      thread_.join();
    }
  }
  bool start() {
    port_ = srv_.bind_to_any_port("127.0.0.1");
    if (port_ <= 0) return false;
    thread_ = std::thread([this] { srv_.listen_after_bind(); });
    for (int i = 0; i < 200 && !srv_.is_running(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    return srv_.is_running();
  }
  int port() const { return port_; }
  int hits() const { return hits_.load(); }

 private:
  httplib::Server srv_;
  std::thread thread_;
  int port_ = 0;
  std::atomic<int> hits_{0};
};

}  // namespace kvweb_test
