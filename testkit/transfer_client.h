// Test client of the chunked transfers (1500-1512) as the desktop client speaks them: one blocking
// loopback connection per transfer, pieces of 4096 bytes pulled by the server, bounded waits. Used
// by the cloud-disk and login-server tests and the transfer benchmark. One thread.
#pragma once
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "framework/packet.h"
#include "framework/transfer_protocol.h"

namespace transfertest {

class Conn {
 public:
  Conn(int port, const char* bind_ip = nullptr) {
    for (int attempt = 0; attempt < 100 && fd_ < 0; ++attempt) {
      if (attempt > 0) std::this_thread::sleep_for(std::chrono::milliseconds(50));
      int fd = socket(AF_INET, SOCK_STREAM, 0);
      int on = 1;
      setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
      if (bind_ip) {
        sockaddr_in local{};
        local.sin_family = AF_INET;
        inet_pton(AF_INET, bind_ip, &local.sin_addr);
        (void)bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local);
      }
      sockaddr_in a{};
      a.sin_family = AF_INET;
      a.sin_port = htons(static_cast<uint16_t>(port));
      a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) {
        fd_ = fd;
      } else {
        close(fd);
      }
    }
  }
  ~Conn() {
    if (fd_ >= 0) close(fd_);
  }
  bool ok() const { return fd_ >= 0; }
  bool send_raw(const std::vector<uint8_t>& p) {
    size_t done = 0;
    while (done < p.size()) {
      ssize_t n = ::send(fd_, p.data() + done, p.size() - done, MSG_NOSIGNAL);
      if (n <= 0) return false;
      done += static_cast<size_t>(n);
    }
    return true;
  }
  bool read_exact(uint8_t* out, size_t n, int timeout_ms) {
    size_t got = 0;
    while (got < n) {
      pollfd pfd{fd_, POLLIN, 0};
      if (poll(&pfd, 1, timeout_ms) <= 0) return false;
      ssize_t r = ::recv(fd_, out + got, n - got, 0);
      if (r <= 0) return false;
      got += static_cast<size_t>(r);
    }
    return true;
  }
  // One whole packet; empty when none came within the time or the peer closed.
  std::vector<uint8_t> read_packet(int timeout_ms = 5000) {
    uint8_t head[4];
    if (!read_exact(head, 4, timeout_ms)) return {};
    uint32_t len = kv::load_u32(head);
    if (len < 12 || len > 65536) return {};
    std::vector<uint8_t> p(len);
    std::memcpy(p.data(), head, 4);
    if (!read_exact(p.data() + 4, len - 4, timeout_ms)) return {};
    return p;
  }
  // True when the peer closes within the time (any data before the close is skipped).
  bool closed_by_peer(int timeout_ms = 5000) {
    auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    while (std::chrono::steady_clock::now() < until) {
      pollfd pfd{fd_, POLLIN, 0};
      if (poll(&pfd, 1, 100) < 0) return false;
      if (pfd.revents) {
        uint8_t b[256];
        ssize_t r = ::recv(fd_, b, sizeof b, 0);
        if (r <= 0) return true;
      }
    }
    return false;
  }

 private:
  int fd_ = -1;
};

inline std::vector<uint8_t> packet(uint32_t command, const std::vector<uint8_t>& body) {
  std::vector<uint8_t> p(12 + body.size());
  kv::write_packet_head(p.data(), command, static_cast<uint32_t>(p.size()));
  std::copy(body.begin(), body.end(), p.begin() + 12);
  return p;
}

struct Body {
  std::vector<uint8_t> b;
  Body& u16(uint16_t v) {
    b.push_back(static_cast<uint8_t>(v));
    b.push_back(static_cast<uint8_t>(v >> 8));
    return *this;
  }
  Body& u32(uint32_t v) {
    for (int i = 0; i < 4; ++i) b.push_back(static_cast<uint8_t>(v >> (8 * i)));
    return *this;
  }
  Body& u64(uint64_t v) {
    for (int i = 0; i < 8; ++i) b.push_back(static_cast<uint8_t>(v >> (8 * i)));
    return *this;
  }
  Body& text(const std::string& s) {
    b.insert(b.end(), s.begin(), s.end());
    b.push_back(0);
    return *this;
  }
  Body& bytes(const uint8_t* p, size_t n) {
    b.insert(b.end(), p, p + n);
    return *this;
  }
};

// What an upload came to.
struct UploadResult {
  bool accepted = false;   // 1505 arrived
  bool complete = false;   // 1511 arrived
  bool refused_1512 = false;
  std::string stored_name; // the text of the cloud-disk server's 1511
  std::string refusal;     // the text of a 1512
};

// The request's own fields, then the session token when there is one.
inline Body with_token(Body b, const std::string& token) {
  if (!token.empty()) b.text(token);
  return b;
}

// Uploads `data`. cloud_disk: the server answers the last piece with 1511 (with the stored
// name); otherwise (the login server) the client sends 1510 after the last piece. token: the
// session token of the attach reply, sent after the request's fields (none when empty).
inline UploadResult upload(int port, const char* bind_ip, uint32_t id, uint16_t kind, const std::string& name,
                           const std::vector<uint8_t>& data, bool cloud_disk, uint16_t finish_kind = 0,
                           const std::string& token = "") {
  UploadResult r;
  Conn c(port, bind_ip);
  if (!c.ok()) return r;
  if (!c.send_raw(packet(1504, with_token(Body().u32(id).u16(kind).u64(data.size()).text(name), token).b))) return r;
  size_t sent = 0;
  for (;;) {
    std::vector<uint8_t> p = c.read_packet();
    if (p.size() < 12) return r;
    uint32_t cmd = kv::packet_command(p.data());
    if (cmd == 1512) {
      r.refused_1512 = true;
      if (!kv::read_transfer_refusal(p.data(), static_cast<uint32_t>(p.size()), 0xFFFF, r.refusal)) r.refusal.clear();
      return r;
    }
    if (cmd == 1511) {
      r.complete = true;
      if (p.size() > 12) r.stored_name = std::string(reinterpret_cast<const char*>(p.data() + 12));
      return r;
    }
    if (cmd != 1505 && cmd != 1509) return r;
    if (cmd == 1505) r.accepted = true;
    uint64_t offset = 0;
    uint16_t want = 0;
    if (!kv::read_upload_ask(p.data(), static_cast<uint32_t>(p.size()), offset, want)) return r;
    size_t n = std::min<size_t>(want, data.size() - sent);
    if (n > 0) {
      if (!c.send_raw(packet(1508, Body().u64(offset).u16(static_cast<uint16_t>(n)).bytes(data.data() + sent, n).b)))
        return r;
      sent += n;
    }
    if (sent == data.size() && !cloud_disk) {
      std::string short_name = name.size() > 5 ? name.substr(0, name.size() - 5) : std::string();
      std::vector<uint8_t> field(64, 0);
      std::memcpy(field.data(), short_name.data(), std::min<size_t>(63, short_name.size()));
      if (!c.send_raw(packet(1510, Body().u16(131).u16(finish_kind).u32(id).bytes(field.data(), 64).b))) return r;
      std::vector<uint8_t> done = c.read_packet();
      r.complete = done.size() >= 12 && kv::packet_command(done.data()) == 1511;
      return r;
    }
  }
}

// What a download came to.
struct DownloadResult {
  bool found = false;       // 1501 with status 0
  bool answered = false;    // a 1501 arrived at all
  bool closed_after = false;
  uint64_t size = 0;
  std::vector<uint8_t> data;
};

// Downloads a file. wide_size: the 1501 size is a u64 (cloud disk), else a u32 (login server).
inline DownloadResult download(int port, const char* bind_ip, uint32_t id, uint16_t kind, const std::string& name,
                               bool wide_size, const std::string& token = "") {
  DownloadResult r;
  Conn c(port, bind_ip);
  if (!c.ok()) return r;
  if (!c.send_raw(packet(1500, with_token(Body().u32(id).u16(kind).text(name), token).b))) return r;
  std::vector<uint8_t> p = c.read_packet();
  if (p.size() < 14 || kv::packet_command(p.data()) != 1501) return r;
  r.answered = true;
  kv::tag_transfer_size64 wide;
  kv::tag_transfer_size narrow;
  if (!kv::read_transfer_size64(p.data(), static_cast<uint32_t>(p.size()), wide) ||
      !kv::read_transfer_size32(p.data(), static_cast<uint32_t>(p.size()), narrow) || wide.status != 0) {
    r.closed_after = c.closed_by_peer(3000);
    return r;
  }
  r.found = true;
  if (wide_size && wide.has_size) {
    r.size = wide.size;
  } else if (narrow.has_size) {
    r.size = narrow.size;
  }
  r.data.reserve(r.size);
  while (r.data.size() < r.size) {
    if (!c.send_raw(packet(1502, Body().u64(r.data.size()).u16(4096).b))) return r;
    std::vector<uint8_t> piece = c.read_packet();
    kv::tag_transfer_piece got;
    if (piece.size() < 22 || kv::packet_command(piece.data()) != 1503) return r;
    if (!kv::read_transfer_piece(piece.data(), static_cast<uint32_t>(piece.size()), got) || got.count == 0) return r;
    r.data.insert(r.data.end(), got.data, got.data + got.count);
  }
  r.closed_after = c.closed_by_peer(3000);
  return r;
}

// Bytes that differ from position to position.
inline std::vector<uint8_t> pattern(size_t n, uint32_t seed) {
  std::vector<uint8_t> v(n);
  uint32_t x = seed * 2654435761u + 1;
  for (size_t i = 0; i < n; ++i) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    v[i] = static_cast<uint8_t>(x);
  }
  return v;
}

}  // namespace transfertest
