// bin/libkvremotehub.so: holds the remote-desktop port of the login server. It listens on the
// port it is given and serves nothing: every connection it accepts is closed at once.
//
// Entries (C names): CreateKvdeskServer(port) -> the server object (null when the port cannot be
// taken; a second create returns the running object); DeleteKvdeskServer() stops it.
// Threads: create and delete on the owner's thread; the server runs one accept thread of its own.
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <mutex>
#include <thread>

#include "platform/log.h"

namespace {

class Tkvdesk_server {
 public:
  bool open(int port) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd_ < 0) {
      kv::log_syscall_error("socket", errno, "kvremotehub");
      return false;
    }
    int on = 1;
    ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_ANY);
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
      kv::log_syscall_error("bind", errno, "kvremotehub");
      return false;
    }
    if (::listen(fd_, 16) != 0) {
      kv::log_syscall_error("listen", errno, "kvremotehub");
      return false;
    }
    thread_ = std::thread([this] { loop(); });
    return true;
  }
  ~Tkvdesk_server() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    if (fd_ >= 0) ::close(fd_);
  }

 private:
  void loop() {
    while (!stop_) {
      pollfd p{fd_, POLLIN, 0};
      int r = ::poll(&p, 1, 100);
      if (r <= 0) continue;
      int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c >= 0) ::close(c);
    }
  }
  int fd_ = -1;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

std::mutex g_lock;
Tkvdesk_server* g_server = nullptr;

}  // namespace

extern "C" {

__attribute__((visibility("default"))) void* CreateKvdeskServer(int port) {
  std::lock_guard<std::mutex> guard(g_lock);
  if (g_server) return g_server;
  if (port < 1 || port > 65535) return nullptr;
  auto* s = new Tkvdesk_server();
  if (!s->open(port)) {
    delete s;
    return nullptr;
  }
  g_server = s;
  return s;
}

__attribute__((visibility("default"))) void DeleteKvdeskServer() {
  std::lock_guard<std::mutex> guard(g_lock);
  delete g_server;
  g_server = nullptr;
}

}  // extern "C"
