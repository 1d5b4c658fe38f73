// The client's packet writer and reader: the names the client's builders and handlers use, on the
// system's one packet writer and reader (framework/packet.h).
//
// Two body styles exist. A stream body appends fields from offset 12 with no alignment (TMemPut,
// Tput_protocol; read with Tget_protocol or TMemCursor). A fixed-layout body is a plain record
// that starts with the 16-byte tag_packet_head; the u32 at offset 12 is the size of the fixed part,
// where a variable part of a server packet starts (read with TMemCursor).
//
// Bounds: every append stays inside the builder's capacity (an append that does not fit is
// refused and marks the builder failed, so a failed builder is never sent) and every read stays
// inside the received packet, the decompressed bytes or the caller's array (a read that does not
// fit returns false and marks the reader failed). A handler reads all its fields, checks failed()
// once and drops a packet that is shorter than its fields.
//
// Value types; one thread at a time (each handler makes its own on the connection thread).
#pragma once
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "framework/packet.h"

namespace kv {

class Tdll_zlib;

static_assert(__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__, "fixed-layout records are stored as little-endian");

// The writer: kv::TMemPut (put_u8, put_u16, put_u32, put_u64(low, high), put_string, put_bytes,
// finish, length). The reader: kv::TMemGet (get_u8, get_u16, get_u32, get_u64, get_string,
// get_bytes). The position and the finish/length pair of a buffer are on each of them.

// A stream packet under construction. Owning form: a zeroed buffer of `capacity` bytes; caller's
// form: works in the caller's buffer of `capacity` bytes and never frees it. Both write the head
// (length filled in by finish(), command, marker) and leave the position at 12.
class Tput_protocol : public TMemPut {
 public:
  Tput_protocol(uint32_t command, uint32_t capacity);
  Tput_protocol(uint32_t command, uint8_t* buffer, uint32_t capacity);
  ~Tput_protocol() = default;
  Tput_protocol(const Tput_protocol&) = delete;
  Tput_protocol& operator=(const Tput_protocol&) = delete;

  uint32_t command() const { return command_; }
  bool owns_buffer() const { return owned_ != nullptr; }

 private:
  void write_head();
  uint32_t command_;
  std::unique_ptr<uint8_t[]> owned_;
};

// A received packet with its head parsed: total length, command and the marker bytes (stored, not
// compared); the position is then 12. Reads are bounded by the received length. A packet shorter
// than its head leaves the fields zero and the reader failed.
class Tget_protocol : public TMemGet {
 public:
  Tget_protocol(const void* packet, uint32_t length);

  uint32_t command = 0;
  uint8_t marker[4] = {0, 0, 0, 0};
  uint32_t total_length = 0;
};

// The 16-byte head of a fixed-layout record: total length = size, command, the marker, the size
// of the fixed part = size.
struct tag_packet_head {
  tag_packet_head() = default;
  tag_packet_head(uint32_t command_number, uint32_t size);
  uint32_t length = 0;
  uint32_t command = 0;
  uint8_t marker[4] = {0, 0, 0, 0};
  uint32_t fixed_size = 0;
};
static_assert(sizeof(tag_packet_head) == 16);

// A fixed-layout request made only of u32 fields after its head (the club and contact-group
// requests): 16 + 4 * fields bytes, zero-filled, the fields in the order given.
std::vector<uint8_t> make_id_request(uint32_t command, std::initializer_list<uint32_t> fields);

// The inline read cursor of handlers: a reader whose start is the body of a packet (or of the
// decompressed variable part); every read stays within the bytes given.
class TMemCursor : public TMemGet {
 public:
  TMemCursor() = default;
  // The cursor on packet[start .. length): failed at once when start lies beyond the packet.
  TMemCursor(const void* packet, uint32_t length, uint32_t start) : TMemGet(packet, length, start), start_(start) {}
  uint32_t start() const { return start_; }
  // A text into a fixed array, cut to the array (the rest up to the terminator skipped); false
  // when no terminator lies within the bytes.
  bool get_string_cut(char* out, size_t out_size);
  // A text as a string cut to at most limit - 1 bytes; false when no terminator lies within.
  bool get_string_cut(std::string& out, size_t limit);

 private:
  uint32_t start_ = 0;
};

// The variable part of a server packet of fixed layout (its head read by read_variable_part_head of
// framework/session_packets.h): compressed parts are inflated into `storage` (at most 8192
// bytes) and the cursor reads the inflated bytes; plain parts are read in place. False (cursor
// failed) when the packet is shorter than that head, when the part lies outside the packet,
// when no zlib binding is there or when inflating fails.
bool open_variable_part(const uint8_t* packet, uint32_t length, Tdll_zlib* zlib, std::vector<uint8_t>& storage,
                        TMemCursor& cursor);
constexpr uint32_t kVariablePartLimit = 8192;

// Reads a fixed-offset field of a received packet, checked against its length.
inline bool packet_u32_at(const uint8_t* packet, uint32_t length, uint32_t offset, uint32_t& v) {
  if (!packet || offset > length || length - offset < 4) return false;
  v = load_u32(packet + offset);
  return true;
}
inline bool packet_u16_at(const uint8_t* packet, uint32_t length, uint32_t offset, uint16_t& v) {
  if (!packet || offset > length || length - offset < 2) return false;
  v = load_u16(packet + offset);
  return true;
}
// A fixed text field at offset of `size` bytes; false when the field does not lie inside the packet.
inline bool packet_text_at(const uint8_t* packet, uint32_t length, uint32_t offset, uint32_t size, std::string& out) {
  if (!packet || offset > length || length - offset < size) return false;
  out = fixed_text(packet + offset, size);
  return true;
}

}  // namespace kv
