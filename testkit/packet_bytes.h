// Packet bytes for the tests of servers and clients: a little-endian builder of bodies or of whole
// packets, and bounded field readers. Value types; used from the test's thread only.
#pragma once
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "framework/packet.h"

namespace kvtest {

class Bytes {
 public:
  // A whole packet: the head of `command` (length, command, marker), then the fields appended;
  // done() stores its length.
  static Bytes packet(uint32_t command) {
    Bytes p;
    p.b_.resize(12, 0);
    kv::write_packet_head(p.b_.data(), command, 12);
    return p;
  }
  Bytes& u8(uint8_t v) {
    b_.push_back(v);
    return *this;
  }
  Bytes& u16(uint16_t v) {
    b_.push_back(static_cast<uint8_t>(v));
    b_.push_back(static_cast<uint8_t>(v >> 8));
    return *this;
  }
  Bytes& u32(uint32_t v) {
    for (int i = 0; i < 4; ++i) b_.push_back(static_cast<uint8_t>(v >> (8 * i)));
    return *this;
  }
  // A text with its NUL.
  Bytes& text(const std::string& s) {
    b_.insert(b_.end(), s.begin(), s.end());
    b_.push_back(0);
    return *this;
  }
  // A fixed field of `size` bytes, zero-padded.
  Bytes& field(const std::string& s, size_t size) {
    std::vector<uint8_t> f(size, 0);
    std::copy(s.begin(), s.begin() + static_cast<std::ptrdiff_t>(std::min(s.size(), size - 1)), f.begin());
    b_.insert(b_.end(), f.begin(), f.end());
    return *this;
  }
  Bytes& zeros(size_t n) {
    b_.insert(b_.end(), n, 0);
    return *this;
  }
  Bytes& bytes(const std::vector<uint8_t>& v) {
    b_.insert(b_.end(), v.begin(), v.end());
    return *this;
  }
  const std::vector<uint8_t>& get() const { return b_; }
  // The bytes of a packet begun by packet(), its length stored at offset 0.
  std::vector<uint8_t> done() const {
    std::vector<uint8_t> out = b_;
    if (out.size() >= 4) kv::store_u32(out.data(), static_cast<uint32_t>(out.size()));
    return out;
  }
  size_t size() const { return b_.size(); }

 private:
  std::vector<uint8_t> b_;
};

// Fields of a received packet; 0 or empty past its end.
inline uint32_t u32_at(const std::vector<uint8_t>& p, size_t off) { return off + 4 <= p.size() ? kv::load_u32(&p[off]) : 0; }
inline uint16_t u16_at(const std::vector<uint8_t>& p, size_t off) { return off + 2 <= p.size() ? kv::load_u16(&p[off]) : 0; }
inline std::string text_at(const std::vector<uint8_t>& p, size_t off, size_t size) {
  return off < p.size() ? kv::fixed_text(&p[off], std::min(size, p.size() - off)) : std::string();
}

}  // namespace kvtest
