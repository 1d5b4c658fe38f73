/*
 * Builds and reads packets as little-endian fields over plain byte buffers. The writer methods
 * check the space left, copy, then advance the position; finish stores the final position as the
 * length at offset 0, so it has to come after the last append. The sequential readers do the
 * reverse against the received length. A failure flag, once set, is not cleared by later successes
 * here, so one check after a run of calls covers the whole run.
 */
#include "framework/packet.h"

#include <cstdlib>

#include "framework/commands.h"

namespace kv {

void write_packet_head(void* packet, uint32_t command, uint32_t length) {
  uint8_t* b = static_cast<uint8_t*>(packet);
  store_u32(b, length);
  store_u32(b + 4, command);
  std::memcpy(b + 8, kPacketMarkerBytes, 4);
}

// Needs 16 writable bytes, since the second copy of the size lies just past the 12-byte head.
void write_fixed_head(void* packet, uint32_t command, uint32_t size) {
  write_packet_head(packet, command, size);
  store_u32(static_cast<uint8_t*>(packet) + 12, size);
}

void write_status_reply(uint8_t* out, bool db_alive, uint32_t charset_code) {
  write_fixed_head(out, kCmdStatus, kStatusReplySize);
  store_u32(out + 16, 0);
  store_u32(out + 20, db_alive ? 1 : 0);
  store_u32(out + 24, charset_code);
}

bool TMemPut::put_u16(uint16_t v) {
  uint8_t b[2];
  store_u16(b, v);
  return put_bytes(b, 2);
}

bool TMemPut::put_u32(uint32_t v) {
  uint8_t b[4];
  store_u32(b, v);
  return put_bytes(b, 4);
}

bool TMemPut::put_u64(uint32_t low, uint32_t high) {
  // Room for all 8 bytes is checked first, so a refusal never leaves the low word written without
  // the high one.
  if (capacity_ - position_ < 8 || position_ > capacity_) {
    failed_ = true;
    return false;
  }
  return put_u32(low) && put_u32(high);
}

bool TMemPut::put_bytes(const void* data, uint32_t n) {
  // Comparing n with the space left avoids the wrap that position_ + n could have. With capacity
  // 20 and position 18, a 4-byte append is refused and the position stays 18; a 2-byte append
  // would still succeed afterwards, with failed_ staying true.
  if (!buffer_ || position_ > capacity_ || n > capacity_ - position_) {
    failed_ = true;
    return false;
  }
  if (n) std::memcpy(buffer_ + position_, data, n);
  position_ += n;
  return true;
}

bool TMemPut::put_string(std::string_view s) {
  if (!buffer_ || position_ > capacity_ || s.size() + 1 > static_cast<size_t>(capacity_ - position_)) {
    failed_ = true;
    return false;
  }
  if (!s.empty()) std::memcpy(buffer_ + position_, s.data(), s.size());
  buffer_[position_ + s.size()] = 0;
  position_ += static_cast<uint32_t>(s.size() + 1);
  return true;
}

bool TMemPut::put_zeros(uint32_t n) {
  if (!buffer_ || position_ > capacity_ || n > capacity_ - position_) {
    failed_ = true;
    return false;
  }
  std::memset(buffer_ + position_, 0, n);
  position_ += n;
  return true;
}

uint8_t* TMemPut::finish() {
  // The stored length counts only the appends that fitted, so failed() has to be checked
  // separately.
  if (buffer_ && capacity_ >= 4) store_u32(buffer_, position_);
  return buffer_;
}

Tput_packet::Tput_packet(uint32_t command, uint32_t capacity) : command_(command) {
  if (capacity < kPacketHeadSize) capacity = kPacketHeadSize;
  buffer_ = static_cast<uint8_t*>(std::calloc(capacity, 1));
  // When the allocation fails, capacity 0 and the null buffer make later appends refuse, and
  // finish returns null.
  capacity_ = buffer_ ? capacity : 0;
  if (buffer_) {
    write_packet_head(buffer_, command, 0);
    position_ = kPacketHeadSize;
  } else {
    failed_ = true;
  }
}

Tput_packet::~Tput_packet() { std::free(buffer_); }

bool TMemGet::get_u8(uint8_t& v) {
  if (remaining() < 1) return fail();
  v = data_[position_++];
  return true;
}

bool TMemGet::get_u16(uint16_t& v) {
  if (remaining() < 2) return fail();
  v = load_u16(data_ + position_);
  position_ += 2;
  return true;
}

bool TMemGet::get_u32(uint32_t& v) {
  if (remaining() < 4) return fail();
  v = load_u32(data_ + position_);
  position_ += 4;
  return true;
}

bool TMemGet::get_u64(uint64_t& v) {
  if (remaining() < 8) return fail();
  v = uint64_t(load_u32(data_ + position_)) | uint64_t(load_u32(data_ + position_ + 4)) << 32;
  position_ += 8;
  return true;
}

bool TMemGet::get_bytes(void* out, uint32_t n) {
  if (remaining() < n) return fail();
  if (n) std::memcpy(out, data_ + position_, n);
  position_ += n;
  return true;
}

bool TMemGet::get_string(std::string& out) {
  if (remaining() == 0) return fail();
  const uint8_t* start = data_ + position_;
  const void* nul = std::memchr(start, 0, remaining());
  // The search is bounded by the bytes left, so an unterminated text fails without moving the
  // position.
  if (!nul) return fail();
  size_t n = static_cast<const uint8_t*>(nul) - start;
  out.assign(reinterpret_cast<const char*>(start), n);
  position_ += static_cast<uint32_t>(n + 1);
  return true;
}

bool TMemGet::get_string(char* out, size_t out_size) {
  if (remaining() == 0) return fail();
  const uint8_t* start = data_ + position_;
  const void* nul = std::memchr(start, 0, remaining());
  if (!nul) return fail();
  size_t n = static_cast<const uint8_t*>(nul) - start;
  // A 32-byte array takes at most 31 bytes of text plus the terminator.
  if (n + 1 > out_size) return fail();
  std::memcpy(out, start, n + 1);
  position_ += static_cast<uint32_t>(n + 1);
  return true;
}

bool TMemGet::get_view(const uint8_t*& p, uint32_t n) {
  if (remaining() < n) return fail();
  // The view points into the packet's own bytes, so it is valid only while that buffer lives.
  p = data_ + position_;
  position_ += n;
  return true;
}

bool TMemGet::skip(uint32_t n) {
  if (remaining() < n) return fail();
  position_ += n;
  return true;
}

bool TMemGet::seek(uint32_t position) {
  // Seeking exactly to the end is allowed, as is moving backwards; an earlier failure stays
  // recorded.
  if (position > length_) return fail();
  position_ = position;
  return true;
}

bool TMemGet::u32_at(uint32_t offset, uint32_t& v) const {
  // Testing the offset first keeps the subtraction from wrapping. A miss leaves failed_ alone, so
  // optional fields can be probed.
  if (offset > length_ || length_ - offset < 4) return false;
  v = load_u32(data_ + offset);
  return true;
}

bool TMemGet::u16_at(uint32_t offset, uint16_t& v) const {
  if (offset > length_ || length_ - offset < 2) return false;
  v = load_u16(data_ + offset);
  return true;
}

std::string fixed_text(const void* field, size_t size) {
  const char* p = static_cast<const char*>(field);
  const void* nul = std::memchr(p, 0, size);
  // A field filled to its last byte has no NUL and yields all size bytes.
  return std::string(p, nul ? static_cast<const char*>(nul) - p : size);
}

void set_fixed_text(void* field, size_t size, std::string_view text) {
  // A zero size would make size - 1 wrap to a huge limit.
  if (size == 0) return;
  char* p = static_cast<char*>(field);
  // For a 32-byte field, a 40-byte text keeps 31 bytes and one zero; a 3-byte text is followed by
  // 29 zeros, which overwrite older content.
  size_t n = text.size() < size - 1 ? text.size() : size - 1;
  std::memcpy(p, text.data(), n);
  std::memset(p + n, 0, size - n);
}

}  // namespace kv
