// Loopback plumbing shared by the fuzz targets that drive a server from its socket: a blocking
// TCP client with bounded waits that writes bytes in given cuts, reads whole packets and waits for
// the server to close, and a UDP sender. One thread; every wait is bounded so that a server that
// hangs shows as a failed wait, never as a stuck fuzzing run.
#pragma once
#include <arpa/inet.h>
#include <ftw.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "framework/packet.h"

namespace kvfuzz {

// A fault the fuzzer must report: printed, then the process aborts (libFuzzer keeps the input).
[[noreturn]] inline void fail(const char* what) {
  std::fprintf(stderr, "fuzz check failed: %s\n", what);
  std::abort();
}

// Writes the file plainly (no rename, no flush to disk: a fuzzing run writes thousands).
inline bool write_plain(const std::string& path, const std::string& bytes) {
  std::FILE* f = std::fopen(path.c_str(), "wb");
  if (!f) return false;
  bool ok = std::fwrite(bytes.data(), 1, bytes.size(), f) == bytes.size();
  return std::fclose(f) == 0 && ok;
}

// Removes a folder and everything in it (no links followed).
inline void remove_tree(const std::string& path) {
  auto remove_one = [](const char* p, const struct stat*, int, struct FTW*) {
    (void)::remove(p);
    return 0;
  };
  ::nftw(path.c_str(), remove_one, 16, FTW_DEPTH | FTW_PHYS);
}

// Reads the input as a little cursor: bytes, words and the rest.
struct InputCursor {
  const uint8_t* p;
  size_t n;
  uint8_t byte() {
    if (n == 0) return 0;
    --n;
    return *p++;
  }
  uint16_t u16() { return static_cast<uint16_t>(byte() | (byte() << 8)); }
  std::string rest() {
    std::string s(reinterpret_cast<const char*>(p), n);
    p += n;
    n = 0;
    return s;
  }
};

class WireClient {
 public:
  // bind_ip: the local address to connect from (any loopback address), or null.
  explicit WireClient(int port, const char* bind_ip = nullptr, int connect_ms = 5000, const char* ip = "127.0.0.1") {
    auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(connect_ms);
    do {
      fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
      sockaddr_in a{};
      a.sin_family = AF_INET;
      a.sin_port = htons(static_cast<uint16_t>(port));
      inet_pton(AF_INET, ip, &a.sin_addr);
      if (bind_ip) {
        sockaddr_in local{};
        local.sin_family = AF_INET;
        inet_pton(AF_INET, bind_ip, &local.sin_addr);
        (void)::bind(fd_, reinterpret_cast<sockaddr*>(&local), sizeof local);
      }
      if (::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) break;
      ::close(fd_);
      fd_ = -1;
      ::poll(nullptr, 0, 10);
    } while (std::chrono::steady_clock::now() < until);
    if (fd_ >= 0) {
      int one = 1;
      setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    }
  }
  ~WireClient() { close(); }
  WireClient(const WireClient&) = delete;
  WireClient& operator=(const WireClient&) = delete;

  bool connected() const { return fd_ >= 0; }
  void close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }
  // Writes everything; false when the server closed first.
  bool write(const void* data, size_t size) {
    const char* p = static_cast<const char*>(data);
    while (size > 0 && fd_ >= 0) {
      ssize_t n = ::send(fd_, p, size, MSG_NOSIGNAL);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return false;
      p += n;
      size -= static_cast<size_t>(n);
    }
    return size == 0;
  }
  bool write(const std::string& s) { return write(s.data(), s.size()); }
  // Writes the bytes in cuts of 1..max_cut bytes drawn from `seed`.
  bool write_cut(const std::string& s, uint32_t seed, size_t max_cut) {
    size_t at = 0;
    while (at < s.size()) {
      seed = seed * 1103515245u + 12345u;
      size_t cut = 1 + (seed >> 8) % max_cut;
      cut = std::min(cut, s.size() - at);
      if (!write(s.data() + at, cut)) return false;
      at += cut;
    }
    return true;
  }
  void shutdown_write() {
    if (fd_ >= 0) ::shutdown(fd_, SHUT_WR);
  }
  // Reads and drops whatever comes until the server closes; false when it is still open after
  // timeout_ms.
  bool wait_closed(int timeout_ms) {
    auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    char buf[16384];
    while (fd_ >= 0) {
      int left = static_cast<int>(
          std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now()).count());
      if (left <= 0) return false;
      pollfd pf{fd_, POLLIN, 0};
      int r = ::poll(&pf, 1, left);
      if (r < 0 && errno == EINTR) continue;
      if (r <= 0) return false;
      ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
      if (n <= 0) return true;
    }
    return true;
  }
  // The next whole packet whose command is `command` (others are read past); empty when the
  // server closed or none came within timeout_ms. closed tells which.
  std::vector<uint8_t> read_packet(uint32_t command, int timeout_ms, bool* closed = nullptr) {
    auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    if (closed) *closed = false;
    for (;;) {
      std::vector<uint8_t> head;
      int r = read_exact(head, kv::kPacketHeadSize, until);
      if (r <= 0) {
        if (closed) *closed = r < 0;
        return {};
      }
      uint32_t length = kv::load_u32(head.data());
      if (length < kv::kPacketHeadSize || length > 1u << 20) {
        if (closed) *closed = true;
        return {};
      }
      std::vector<uint8_t> rest;
      r = read_exact(rest, length - kv::kPacketHeadSize, until);
      if (r <= 0 && length > kv::kPacketHeadSize) {
        if (closed) *closed = r < 0;
        return {};
      }
      head.insert(head.end(), rest.begin(), rest.end());
      if (kv::load_u32(head.data() + 4) == command) return head;
    }
  }

 private:
  // 1 when read, 0 on time-out, -1 when the server closed.
  int read_exact(std::vector<uint8_t>& out, size_t size, std::chrono::steady_clock::time_point until) {
    out.resize(size);
    size_t got = 0;
    while (got < size) {
      if (fd_ < 0) return -1;
      int left = static_cast<int>(
          std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now()).count());
      if (left <= 0) return 0;
      pollfd pf{fd_, POLLIN, 0};
      int r = ::poll(&pf, 1, left);
      if (r < 0 && errno == EINTR) continue;
      if (r <= 0) return 0;
      ssize_t n = ::recv(fd_, out.data() + got, size - got, 0);
      if (n <= 0) return -1;
      got += static_cast<size_t>(n);
    }
    return 1;
  }
  int fd_ = -1;
};

// A packet of the command with the body after a well-formed head.
inline std::string make_packet(uint32_t command, const std::string& body) {
  std::string p(kv::kPacketHeadSize + body.size(), '\0');
  kv::write_packet_head(p.data(), command, static_cast<uint32_t>(p.size()));
  std::memcpy(p.data() + kv::kPacketHeadSize, body.data(), body.size());
  return p;
}

// The packets of an input to a packet server: after the mode byte, a command word and the body;
// with bit 1 of the mode byte set, the body is cut at each 0xFE 0xFE pair, each piece its own
// packet of the command word that follows the pair (at most 16 packets). Each packet has a
// well-formed head (the framing is the socket engine's target), its body cut to the largest
// packet.
inline std::vector<std::string> packets_of_input(uint8_t mode, InputCursor& in) {
  std::vector<std::string> packets;
  uint16_t command = in.u16();
  std::string body = in.rest();
  const size_t largest = 8192 - kv::kPacketHeadSize;
  if (mode & 2) {
    size_t at = 0;
    while (packets.size() < 16) {
      size_t cut = body.find("\xFE\xFE", at);
      std::string piece = body.substr(at, cut == std::string::npos ? std::string::npos : cut - at);
      packets.push_back(make_packet(command, piece.substr(0, largest)));
      if (cut == std::string::npos || cut + 4 > body.size()) break;
      command = static_cast<uint16_t>(static_cast<uint8_t>(body[cut + 2]) | (static_cast<uint8_t>(body[cut + 3]) << 8));
      at = cut + 4;
    }
  } else {
    packets.push_back(make_packet(command, body.substr(0, largest)));
  }
  return packets;
}

// Sends the packets on the connection, then the status request (11) every packet server answers
// with a 28-byte reply: 1 when the reply came, 0 when the server closed the connection, -1 when it
// did neither within timeout_ms.
inline int send_then_status(WireClient& c, const std::vector<std::string>& packets, int timeout_ms) {
  for (const std::string& p : packets) {
    if (!c.write(p)) return 0;
  }
  if (!c.write(make_packet(11, ""))) return 0;
  bool closed = false;
  if (!c.read_packet(11, timeout_ms, &closed).empty()) return 1;
  return closed ? 0 : -1;
}

// Sends the packets on a fresh connection and closes the sending side: every packet server
// closes a connection whose peer has finished, after everything before the end was handled. 1
// when the server closed within timeout_ms, 0 when it did not.
inline int send_then_close(WireClient& c, const std::vector<std::string>& packets, int timeout_ms) {
  for (const std::string& p : packets) {
    if (!c.write(p)) break;
  }
  c.shutdown_write();
  return c.wait_closed(timeout_ms) ? 1 : 0;
}

// A server that no longer answers its status request on a fresh connection is a finding.
inline void status_or_fail(int port, const char* who) {
  WireClient probe(port);
  if (send_then_status(probe, {}, 10000) != 1) {
    std::fprintf(stderr, "%s: ", who);
    fail("the server stopped answering its status request");
  }
}

// One datagram to the loopback port.
inline bool send_datagram(int port, const std::string& data, const char* ip = "127.0.0.1") {
  int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
  if (fd < 0) return false;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  inet_pton(AF_INET, ip, &a.sin_addr);
  bool ok = ::sendto(fd, data.data(), data.size(), 0, reinterpret_cast<sockaddr*>(&a), sizeof a) ==
            static_cast<ssize_t>(data.size());
  ::close(fd);
  return ok;
}

}  // namespace kvfuzz
