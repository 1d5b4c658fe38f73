// Fuzz target of the HTTP transports' response parsing: a loopback server answers every request
// with the input's bytes and closes; the transport the input's first byte picks (the socket
// transport or the system-stack one) fetches a URL from it and reads everything a caller reads:
// the status, the length, the Location and Last-Modified headers, a named header and the body.
// Nothing may read or write outside its buffers, and every call must come back.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>

#include "platform/codepage.h"
#include "server/web/http_base.h"
#include "tests/fuzz/fuzz_wire.h"
#include "tests/fuzz/fuzz_world.h"

namespace {

class AnswerServer {
 public:
  AnswerServer() {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    int one = 1;
    setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd_, 16) != 0 ||
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
      kvfuzz::fail("answer server");
    }
    port_ = ntohs(a.sin_port);
    thread_ = std::thread([this] { loop(); });
  }
  ~AnswerServer() {
    stop_ = true;
    thread_.join();
    ::close(fd_);
  }
  int port() const { return port_; }
  void set_answer(std::string a) {
    std::lock_guard<std::mutex> g(lock_);
    answer_ = std::move(a);
  }

 private:
  void loop() {
    while (!stop_) {
      pollfd pf{fd_, POLLIN, 0};
      if (::poll(&pf, 1, 50) <= 0) continue;
      int c = ::accept(fd_, nullptr, nullptr);
      if (c < 0) continue;
      // The request up to its blank line (bounded), then the answer, then the end.
      std::string request;
      char buf[4096];
      while (request.find("\r\n\r\n") == std::string::npos && request.size() < 65536) {
        pollfd cp{c, POLLIN, 0};
        if (::poll(&cp, 1, 2000) <= 0) break;
        ssize_t n = ::recv(c, buf, sizeof buf, 0);
        if (n <= 0) break;
        request.append(buf, static_cast<size_t>(n));
      }
      std::string answer;
      {
        std::lock_guard<std::mutex> g(lock_);
        answer = answer_;
      }
      size_t at = 0;
      while (at < answer.size()) {
        ssize_t n = ::send(c, answer.data() + at, answer.size() - at, MSG_NOSIGNAL);
        if (n <= 0) break;
        at += static_cast<size_t>(n);
      }
      ::shutdown(c, SHUT_WR);
      ::close(c);
    }
  }
  int fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::mutex lock_;
  std::string answer_;
  std::thread thread_;
};


}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  ::unsetenv("http_proxy");
  ::unsetenv("HTTP_PROXY");
  return 0;
}

KV_FUZZ_WORLD(AnswerServer)

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 65536) return 0;
  AnswerServer& world = kvfuzz::world<AnswerServer>();
  kvfuzz::InputCursor in{data, size};
  uint8_t mode = in.byte();
  world.set_answer(in.rest());
  auto transport = kvweb::make_transport((mode & 1) ? kvweb::kTransportSystem : kvweb::kTransportSocket);
  if (!transport) kvfuzz::fail("no transport");
  transport->set_timeout(3000);
  std::u16string url = kv::utf8_to_utf16("http://127.0.0.1:" + std::to_string(world.port()) + "/data/x.bin");
  if (transport->open(url.c_str()) != kvweb::S_OK) return 0;
  if (transport->send_get(true) != kvweb::S_OK) return 0;
  (void)transport->status_code();
  uint32_t length = transport->content_length();
  std::u16string where;
  (void)transport->location(where);
  KvFileTime when{};
  (void)transport->last_modified(when);
  char16_t value[64];
  uint32_t value_size = 64;
  (void)transport->query_header(u"Content-Type", value, &value_size);
  uint8_t buf[1500];
  size_t total = 0;
  while (total < (1u << 20)) {
    uint32_t n = transport->read(buf, sizeof buf);
    if (n == 0) break;
    if (n > sizeof buf) kvfuzz::fail("a read beyond the buffer's size");
    total += n;
  }
  if (length > 0 && total > length) kvfuzz::fail("a body longer than its announced length");
  transport->close();
  return 0;
}
