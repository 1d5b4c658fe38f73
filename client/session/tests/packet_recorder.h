// kvtest::PacketRecorder: every packet the client's windows send, recorded in place of the session's
// connection (client/session/packet_sender.h) for the recorder's life. A test makes one where it
// would have connected and reads what the main window, a dialog, a chat window or a worker sent,
// in order. Thread-safe: the photo worker and the transfer nodes send from their own threads.
#pragma once
#include <atomic>
#include <cstdint>
#include <mutex>
#include <vector>

#include "client/session/packet_sender.h"
#include "framework/packet.h"

namespace kvtest {

class PacketRecorder : public kv::Tpacket_sender {
 public:
  PacketRecorder() : scope_(this) {}

  uint32_t send(const void* packet, uint32_t length) override {
    if (packet == nullptr || length == 0) return 0;
    std::lock_guard<std::mutex> g(lock_);
    const auto* p = static_cast<const uint8_t*>(packet);
    packets_.emplace_back(p, p + length);
    return refuse ? 0 : length;
  }
  using kv::Tpacket_sender::send;

  std::vector<std::vector<uint8_t>> packets() const {
    std::lock_guard<std::mutex> g(lock_);
    return packets_;
  }
  // The packets of one command, in order.
  std::vector<std::vector<uint8_t>> packets_of(uint32_t command) const {
    std::lock_guard<std::mutex> g(lock_);
    std::vector<std::vector<uint8_t>> out;
    for (const auto& p : packets_)
      if (p.size() >= 12 && kv::packet_command(p.data()) == command) out.push_back(p);
    return out;
  }
  // The command of each packet sent, in order.
  std::vector<uint32_t> commands() const {
    std::lock_guard<std::mutex> g(lock_);
    std::vector<uint32_t> out;
    for (const auto& p : packets_) out.push_back(p.size() >= 12 ? kv::packet_command(p.data()) : 0);
    return out;
  }
  size_t count() const {
    std::lock_guard<std::mutex> g(lock_);
    return packets_.size();
  }
  void clear() {
    std::lock_guard<std::mutex> g(lock_);
    packets_.clear();
  }

  // Answers 0 (nothing sent), as a session that is offline; the packet is still recorded.
  std::atomic<bool> refuse{false};

 private:
  mutable std::mutex lock_;
  std::vector<std::vector<uint8_t>> packets_;
  kv::Tpacket_sender_scope scope_;  // last: uninstalled before the list goes
};

}  // namespace kvtest
