// A loopback relay in front of one server port for the road tests: every connection made to the
// relay is carried on to the server, byte for byte, except that packets the client sends with a
// held command are swallowed while the hold is on (the server never sees them, so its answer is
// withheld). The client's stream is read packet by packet (the 12-byte head's length); a stream
// that does not look like packets is carried on unread from there. Packets of a recorded command
// are kept whole, in the order they passed, per direction.
//
// Owned by the test; one accepting thread and two carrying threads per connection, all joined by
// the destructor (which closes every socket first). hold(), release(), record(), the counts and
// the recorded packets are thread-safe.
#pragma once
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include "framework/commands.h"
#include "framework/packet.h"
#include "framework/transfer_protocol.h"
#include "testkit/loopback.h"

namespace kvstack {

class PacketRelay {
 public:
  // spoil_first_piece: the first piece of every list download the server sends (1503 at offset 0)
  // reaches the client with its first word raised by one, so that the list it holds cannot be read.
  explicit PacketRelay(int server_port, bool spoil_first_piece = false)
      : server_port_(server_port), spoil_first_piece_(spoil_first_piece) {
    listener_ = kvtest::listen_loopback(&port_);
    if (listener_ >= 0) accepting_ = std::thread([this] { accept_loop(); });
  }
  ~PacketRelay() {
    stop_ = true;
    if (listener_ >= 0) ::shutdown(listener_, SHUT_RDWR);
    if (accepting_.joinable()) accepting_.join();
    {
      std::lock_guard<std::mutex> l(lock_);
      for (int fd : sockets_) ::shutdown(fd, SHUT_RDWR);
    }
    for (std::thread& t : carriers_) t.join();
    for (int fd : sockets_) ::close(fd);
    if (listener_ >= 0) ::close(listener_);
  }
  PacketRelay(const PacketRelay&) = delete;
  PacketRelay& operator=(const PacketRelay&) = delete;

  bool ok() const { return listener_ >= 0; }
  int port() const { return port_; }
  // Packets of this command from clients are swallowed until release().
  void hold(uint32_t command) {
    std::lock_guard<std::mutex> l(lock_);
    held_.insert(command);
  }
  void release(uint32_t command) {
    std::lock_guard<std::mutex> l(lock_);
    held_.erase(command);
  }
  // How many packets of this command clients sent (swallowed or carried on).
  int seen(uint32_t command) const {
    std::lock_guard<std::mutex> l(lock_);
    auto it = seen_.find(command);
    return it == seen_.end() ? 0 : it->second;
  }
  // Packets of this command are kept from now on, whole (head included), in both directions.
  void record(uint32_t command) {
    std::lock_guard<std::mutex> l(lock_);
    recorded_.insert(command);
  }
  // The packets of a recorded command that passed so far: from clients, or from the server.
  std::vector<std::vector<uint8_t>> recorded(uint32_t command, bool from_client) const {
    std::lock_guard<std::mutex> l(lock_);
    auto& kept = from_client ? from_clients_ : from_server_;
    auto it = kept.find(command);
    return it == kept.end() ? std::vector<std::vector<uint8_t>>() : it->second;
  }
  int swallowed(uint32_t command) const {
    std::lock_guard<std::mutex> l(lock_);
    auto it = swallowed_.find(command);
    return it == swallowed_.end() ? 0 : it->second;
  }

  // Download pieces spoilt so far.
  int spoilt() const { return spoilt_.load(); }

 private:
  void accept_loop() {
    while (!stop_) {
      pollfd p{listener_, POLLIN, 0};
      if (::poll(&p, 1, 200) <= 0) continue;
      const int client = ::accept(listener_, nullptr, nullptr);
      if (client < 0) continue;
      const int server = kvtest::connect_loopback(server_port_);
      if (server < 0) {
        ::close(client);
        continue;
      }
      std::lock_guard<std::mutex> l(lock_);
      sockets_.insert(client);
      sockets_.insert(server);
      carriers_.emplace_back([this, client, server] { carry_packets(client, server, true); });
      carriers_.emplace_back([this, client, server] { carry_packets(server, client, false); });
    }
  }
  static bool send_all(int fd, const uint8_t* data, size_t n) {
    while (n > 0) {
      const ssize_t sent = ::send(fd, data, n, MSG_NOSIGNAL);
      if (sent <= 0) return false;
      data += sent;
      n -= static_cast<size_t>(sent);
    }
    return true;
  }
  // Packet by packet: from the client the held ones swallowed, from the server the first piece of
  // a download spoilt when asked.
  void carry_packets(int from, int to, bool from_client) {
    std::vector<uint8_t> pending;
    bool framed = true;
    uint8_t buf[16384];
    for (;;) {
      const ssize_t got = ::recv(from, buf, sizeof buf, 0);
      if (got <= 0) break;
      pending.insert(pending.end(), buf, buf + got);
      bool failed = false;
      while (!failed && !pending.empty()) {
        if (!framed) {
          failed = !send_all(to, pending.data(), pending.size());
          pending.clear();
          break;
        }
        if (pending.size() < 12) break;
        const uint32_t length = kv::load_u32(pending.data());
        if (length < 12 || length > (1u << 24)) {
          framed = false;
          continue;
        }
        if (pending.size() < length) break;
        const uint32_t command = kv::load_u32(pending.data() + 4);
        {
          std::lock_guard<std::mutex> l(lock_);
          if (recorded_.count(command) != 0)
            (from_client ? from_clients_ : from_server_)[command].emplace_back(pending.begin(),
                                                                               pending.begin() + length);
        }
        if (!from_client) {
          kv::tag_transfer_piece piece;
          if (spoil_first_piece_ && command == kv::kCmdTransferData &&
              kv::read_transfer_piece(pending.data(), length, piece) && piece.offset == 0 && piece.cookie == 0 &&
              piece.count >= 4) {
            uint8_t* first = pending.data() + kv::kTransferDataHead;
            kv::store_u32(first, kv::load_u32(first) + 1);
            ++spoilt_;
          }
          failed = !send_all(to, pending.data(), length);
          pending.erase(pending.begin(), pending.begin() + length);
          continue;
        }
        bool swallow = false;
        {
          std::lock_guard<std::mutex> l(lock_);
          ++seen_[command];
          swallow = held_.count(command) != 0;
          if (swallow) ++swallowed_[command];
        }
        if (!swallow) failed = !send_all(to, pending.data(), length);
        pending.erase(pending.begin(), pending.begin() + length);
      }
      if (failed) break;
    }
    ::shutdown(to, SHUT_RDWR);
    ::shutdown(from, SHUT_RDWR);
  }

  const int server_port_;
  const bool spoil_first_piece_;
  std::atomic<int> spoilt_{0};
  int port_ = 0;
  int listener_ = -1;
  std::atomic<bool> stop_{false};
  std::thread accepting_;
  mutable std::mutex lock_;
  std::set<uint32_t> held_;
  std::map<uint32_t, int> seen_, swallowed_;
  std::set<uint32_t> recorded_;
  std::map<uint32_t, std::vector<std::vector<uint8_t>>> from_clients_, from_server_;
  std::set<int> sockets_;
  std::vector<std::thread> carriers_;  // added by the accepting thread only, joined after it ended
};

}  // namespace kvstack
