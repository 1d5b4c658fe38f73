/*
 * Builds and opens the session's packets. Builders start with a head of length, command and
 * marker, and the reader takes these off in the same order. Behind the head, open_variable_part
 * sets a cursor on the variable part, inflating it first when it is compressed.
 */
#include "client/session/packet_io.h"

#include <cstring>

#include "client/foundation/dll_zlib.h"
#include "framework/session_packets.h"

namespace kv {

Tput_protocol::Tput_protocol(uint32_t command, uint32_t capacity) : command_(command) {
  // A capacity below the head size is raised, so the head fits in an owned buffer.
  if (capacity < kPacketHeadSize) capacity = kPacketHeadSize;
  owned_.reset(new uint8_t[capacity]());
  buffer_ = owned_.get();
  capacity_ = capacity;
  write_head();
}

Tput_protocol::Tput_protocol(uint32_t command, uint8_t* buffer, uint32_t capacity) : command_(command) {
  buffer_ = buffer;
  capacity_ = buffer ? capacity : 0;
  write_head();
}

void Tput_protocol::write_head() {
  // The length is stored by finish(); the head is appended so that a buffer too small for it
  // leaves the builder failed.
  put_u32(0);
  put_u32(command_);
  put_bytes(kPacketMarkerBytes, 4);
}

Tget_protocol::Tget_protocol(const void* packet, uint32_t length) : TMemGet(packet, packet ? length : 0) {
  // A null packet counts as length 0, and a field is read only if the one before it was.
  if (get_u32(total_length) && get_u32(command)) get_bytes(marker, 4);
}

tag_packet_head::tag_packet_head(uint32_t command_number, uint32_t size)
    : length(size), command(command_number), fixed_size(size) {
  std::memcpy(marker, kPacketMarkerBytes, 4);
}

std::vector<uint8_t> make_id_request(uint32_t command, std::initializer_list<uint32_t> fields) {
  // The size covers head and fields, four bytes each, and goes into both length and fixed_size of
  // the head.
  const uint32_t size = static_cast<uint32_t>(sizeof(tag_packet_head) + 4 * fields.size());
  std::vector<uint8_t> packet(size, 0);
  const tag_packet_head head(command, size);
  std::memcpy(packet.data(), &head, sizeof head);
  uint8_t* at = packet.data() + sizeof head;
  for (uint32_t v : fields) {
    store_u32(at, v);
    at += 4;
  }
  return packet;
}

bool TMemCursor::get_string_cut(char* out, size_t out_size) {
  std::string text;
  if (!get_string(text)) return false;
  if (out && out_size > 0) set_fixed_text(out, out_size, text);
  return true;
}

bool TMemCursor::get_string_cut(std::string& out, size_t limit) {
  if (!get_string(out)) return false;
  // The limit counts a terminator: 64 keeps at most 63 bytes, and 0 means no cut.
  if (limit > 0 && out.size() > limit - 1) out.resize(limit - 1);
  return true;
}

bool open_variable_part(const uint8_t* packet, uint32_t length, Tdll_zlib* zlib, std::vector<uint8_t>& storage,
                        TMemCursor& cursor) {
  tag_variable_part_head head;
  // Refusing a start beyond the packet here keeps the later length - start from wrapping around.
  if (!read_variable_part_head(packet, length, head) || head.start > length) {
    cursor = TMemCursor(packet, 0, 1);  // failed
    return false;
  }
  const uint32_t start = head.start, compressed_length = head.compressed_length;
  if (head.compressed == 0) {
    cursor = TMemCursor(packet, length, start);
    return true;
  }
  if (compressed_length > length - start || !zlib || !zlib->uncompress) {
    cursor = TMemCursor(packet, 0, 1);
    return false;
  }
  // The cursor will point into this caller-owned storage, so the storage must outlive it and not
  // be resized meanwhile; an uncompressed part is read from the packet itself.
  storage.assign(kVariablePartLimit, 0);
  // Goes in as the room available and comes back as the bytes produced; zlib returns an error when
  // the output does not fit.
  unsigned long out_length = kVariablePartLimit;
  int rc = zlib->uncompress(storage.data(), &out_length, packet + start, compressed_length);
  if (rc != 0 || out_length > kVariablePartLimit) {  // 0 is zlib's Z_OK
    storage.clear();
    cursor = TMemCursor(packet, 0, 1);
    return false;
  }
  cursor = TMemCursor(storage.data(), static_cast<uint32_t>(out_length), 0);
  return true;
}

}  // namespace kv
