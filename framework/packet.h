// The packet format of every TCP port and UDP datagram of the system, and the one writer and
// reader of it, shared by the servers and the client.
//
// Head: u32 total length (head included), u32 command, the marker bytes 1C 1F 1E 1D; body from
// offset 12. All integers little-endian, fields packed with no alignment.
//
// Writers never grow their buffer and never write past its capacity: an append that does not fit
// is refused, leaves the position where it was and marks the writer failed. Readers never read past
// the received length: a read that does not fit returns false, leaves the position where it was
// and marks the reader failed, so a handler can read several fields and check once.
// Value types; one thread at a time.
#pragma once
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

namespace kv {

constexpr uint32_t kPacketHeadSize = 12;
constexpr uint32_t kPacketMarker = 0x1D1E1F1Cu;  // the bytes 1C 1F 1E 1D read as a little-endian u32
constexpr uint8_t kPacketMarkerBytes[4] = {0x1C, 0x1F, 0x1E, 0x1D};

inline uint16_t load_u16(const void* p) {
  const uint8_t* b = static_cast<const uint8_t*>(p);
  return static_cast<uint16_t>(b[0] | (b[1] << 8));
}
inline uint32_t load_u32(const void* p) {
  const uint8_t* b = static_cast<const uint8_t*>(p);
  return uint32_t(b[0]) | uint32_t(b[1]) << 8 | uint32_t(b[2]) << 16 | uint32_t(b[3]) << 24;
}
inline void store_u16(void* p, uint16_t v) {
  uint8_t* b = static_cast<uint8_t*>(p);
  b[0] = static_cast<uint8_t>(v);
  b[1] = static_cast<uint8_t>(v >> 8);
}
inline void store_u32(void* p, uint32_t v) {
  uint8_t* b = static_cast<uint8_t*>(p);
  for (int i = 0; i < 4; ++i) b[i] = static_cast<uint8_t>(v >> (8 * i));
}

// True when bytes 8..11 of the packet are the marker, compared byte by byte.
inline bool packet_marker_ok(const void* packet) {
  return std::memcmp(static_cast<const uint8_t*>(packet) + 8, kPacketMarkerBytes, 4) == 0;
}
inline uint32_t packet_length(const void* packet) { return load_u32(packet); }
inline uint32_t packet_command(const void* packet) { return load_u32(static_cast<const uint8_t*>(packet) + 4); }

// Writes a head: length, command, marker.
void write_packet_head(void* packet, uint32_t command, uint32_t length);
// Writes the head of a fixed-size packet: the head, then the size again at +12.
void write_fixed_head(void* packet, uint32_t command, uint32_t size);

// A server's answer to the status request (kCmdStatus), 28 bytes: the head, the size again, 0,
// 1 when the server's database answers (a server without one always says 1), and the code page
// of its database text.
constexpr uint32_t kStatusReplySize = 28;
void write_status_reply(uint8_t* out, bool db_alive, uint32_t charset_code);

// Appends fields into a buffer of fixed capacity.
class TMemPut {
 public:
  TMemPut() = default;
  TMemPut(uint8_t* buffer, uint32_t capacity) : buffer_(buffer), capacity_(capacity) {}

  bool put_u8(uint8_t v) { return put_bytes(&v, 1); }
  bool put_u16(uint16_t v);
  bool put_u32(uint32_t v);
  bool put_u64(uint32_t low, uint32_t high);  // low word first
  bool put_u64(uint64_t v) { return put_u64(static_cast<uint32_t>(v), static_cast<uint32_t>(v >> 32)); }
  bool put_bytes(const void* data, uint32_t n);
  // The text and its terminating zero.
  bool put_string(std::string_view s);
  // Reserves n zero bytes (a fixed field written later through data()).
  bool put_zeros(uint32_t n);

  // Stores the position as the total length at offset 0 and returns the buffer.
  uint8_t* finish();

  uint8_t* data() const { return buffer_; }
  uint32_t length() const { return position_; }
  uint32_t position() const { return position_; }
  uint32_t capacity() const { return capacity_; }
  bool failed() const { return failed_; }

 protected:
  uint8_t* buffer_ = nullptr;
  uint32_t capacity_ = 0;
  uint32_t position_ = 0;
  bool failed_ = false;
};

// The server's packet builder: owns a zeroed buffer of `capacity` bytes with the head written and
// the position at 12. finish() then send(data(), length()).
class Tput_packet : public TMemPut {
 public:
  Tput_packet(uint32_t command, uint32_t capacity);
  ~Tput_packet();
  Tput_packet(const Tput_packet&) = delete;
  Tput_packet& operator=(const Tput_packet&) = delete;

  uint32_t command() const { return command_; }

 private:
  uint32_t command_;
};

// Reads fields of a received packet (or any byte run) without ever passing its length.
class TMemGet {
 public:
  TMemGet() = default;
  TMemGet(const void* data, uint32_t length, uint32_t position = 0)
      : data_(static_cast<const uint8_t*>(data)), length_(length), position_(position > length ? length : position),
        failed_(position > length) {}

  bool get_u8(uint8_t& v);
  bool get_u16(uint16_t& v);
  bool get_u32(uint32_t& v);
  bool get_u64(uint64_t& v);  // low word first
  bool get_bytes(void* out, uint32_t n);
  // A zero-terminated text; false when no terminator lies within the packet. The position moves
  // past the terminator.
  bool get_string(std::string& out);
  // Into a fixed array: false (nothing copied) when the text and its terminator do not fit.
  bool get_string(char* out, size_t out_size);
  // A view of the next n bytes.
  bool get_view(const uint8_t*& p, uint32_t n);
  bool skip(uint32_t n);
  bool seek(uint32_t position);

  uint32_t position() const { return position_; }
  uint32_t length() const { return length_; }
  uint32_t remaining() const { return length_ - position_; }
  const uint8_t* data() const { return data_; }
  const uint8_t* current() const { return data_ + position_; }
  bool failed() const { return failed_; }

  // Fixed-offset reads from the start of the data (no position change).
  bool u32_at(uint32_t offset, uint32_t& v) const;
  bool u16_at(uint32_t offset, uint16_t& v) const;

 private:
  bool fail() {
    failed_ = true;
    return false;
  }
  const uint8_t* data_ = nullptr;
  uint32_t length_ = 0;
  uint32_t position_ = 0;
  bool failed_ = false;
};

// Reads a fixed-size text field (a NUL-padded byte array inside a record) as a string, stopping at
// the first NUL or at the end of the field.
std::string fixed_text(const void* field, size_t size);
// Copies a text into a fixed-size field, cut to size-1 bytes and NUL-padded.
void set_fixed_text(void* field, size_t size, std::string_view text);

}  // namespace kv
