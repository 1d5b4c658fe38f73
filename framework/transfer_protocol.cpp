/*
 * Builds and parses the packets of the chunked transfer and runs one connection's piece-by-piece
 * exchange. The builders size a zero-filled packet, write the head with the final length and put
 * the fields at fixed offsets, while the readers walk a TMemGet from just past the head and return
 * false when a required field is missing. Ttransfer_state joins the two: serve_piece answers a
 * piece request from a blob or from the open reader, and take_piece feeds uploaded bytes to the
 * writer and acknowledges them. Each builder's field order has to match the reader of the same
 * command.
 */
#include "framework/transfer_protocol.h"

#include <cstring>

#include "framework/commands.h"
#include "framework/packet.h"

namespace kv {

namespace {

// The caller has already reserved the head with put_zeros, so the body's length counts it and the
// real head is written over those zeros.
Tbytes packet_of(uint32_t command, const TMemPut& body) {
  Tbytes out(body.data(), body.data() + body.length());
  write_packet_head(out.data(), command, static_cast<uint32_t>(out.size()));
  return out;
}

}  // namespace

// The id and the kind are required, the rest is optional. The token follows the name, so a packet
// without a readable name is accepted without looking for a token.
bool read_transfer_open(const uint8_t* packet, uint32_t length, tag_transfer_open& out) {
  TMemGet g(packet, length, kPacketHeadSize);
  if (!(g.get_u32(out.id) && g.get_u16(out.kind))) return false;
  if (!g.get_string(out.name)) {
    out.name.clear();
    return true;
  }
  out.token = transfer_token(g);
  return true;
}

// Unlike the open request, an upload must carry a name. A missing or overlong token is no failure:
// it comes back empty.
bool read_transfer_write(const uint8_t* packet, uint32_t length, tag_transfer_write& out) {
  TMemGet g(packet, length, kPacketHeadSize);
  if (!(g.get_u32(out.id) && g.get_u16(out.kind) && g.get_u64(out.size) && g.get_string(out.name))) return false;
  out.token = transfer_token(g);
  return true;
}

bool read_transfer_finish(const uint8_t* packet, uint32_t length, tag_transfer_finish& out) {
  TMemGet g(packet, length, kPacketHeadSize);
  if (!(g.get_u16(out.kind_value) && g.get_u16(out.kind) && g.get_u32(out.id))) return false;
  // A name without its terminator does not fail the request; it is handed on as empty.
  if (!g.get_string(out.name)) out.name.clear();
  return true;
}

bool read_piece_request(const uint8_t* packet, uint32_t length, tag_piece_request& out) {
  TMemGet g(packet, length, kPacketHeadSize);
  return g.get_u32(out.offset) && g.get_u32(out.cookie) && g.get_u16(out.want);
}

Tbytes transfer_open_request(uint32_t id, uint16_t kind, const std::string& name, const std::string& token) {
  // The 6 bytes are id and kind. The zero fill supplies the terminators, so only the characters
  // are copied: name "a.txt" with token "abc" gives 12 + 6 + 6 + 4 = 28 bytes. An empty name still
  // leaves its terminator, which keeps the token in second place.
  Tbytes out(kPacketHeadSize + 6 + name.size() + 1 + (token.empty() ? 0 : token.size() + 1), 0);
  write_packet_head(out.data(), kCmdTransferOpen, static_cast<uint32_t>(out.size()));
  uint8_t* p = out.data() + kPacketHeadSize;
  store_u32(p, id);
  store_u16(p + 4, kind);
  std::memcpy(p + 6, name.data(), name.size());
  if (!token.empty()) std::memcpy(p + 6 + name.size() + 1, token.data(), token.size());
  return out;
}

Tbytes transfer_piece_request(const tag_piece_request& request) {
  Tbytes out(kPacketHeadSize + 10, 0);
  TMemPut p(out.data(), static_cast<uint32_t>(out.size()));
  p.put_zeros(kPacketHeadSize);
  p.put_u32(request.offset);
  p.put_u32(request.cookie);
  p.put_u16(request.want);
  // Written last, because put_zeros has just filled the head's place.
  write_packet_head(out.data(), kCmdTransferPiece, static_cast<uint32_t>(out.size()));
  return out;
}

bool blob_piece(size_t blob_size, uint32_t offset, uint32_t want, uint32_t& got, bool& end) {
  got = 0;
  end = false;
  if (offset > blob_size) return false;
  uint32_t left = static_cast<uint32_t>(blob_size - offset);
  got = want;
  // Only a short piece ends a blob. With 8192 bytes and requests of 4096, the piece at offset 4096
  // is full and not the end; the request at 8192 is still allowed and gets 0 bytes with `end` set.
  if (left < want) {
    got = left;
    end = true;
  }
  return true;
}

// `got` must fit the 16-bit count field; serve_piece ensures this because it never exceeds the
// request's `want`.
Tbytes transfer_piece_reply(const tag_piece_request& request, const uint8_t* data, uint32_t got) {
  Tbytes out(kTransferDataHead + got, 0);
  write_packet_head(out.data(), kCmdTransferData, static_cast<uint32_t>(out.size()));
  store_u32(out.data() + 12, request.offset);
  store_u32(out.data() + 16, request.cookie);
  store_u16(out.data() + 20, static_cast<uint16_t>(got));
  if (data && got) std::memcpy(out.data() + kTransferDataHead, data, got);
  return out;
}

bool read_transfer_size32(const uint8_t* packet, uint32_t length, tag_transfer_size& out) {
  TMemGet g(packet, length, kPacketHeadSize);
  if (!g.get_u16(out.status)) return false;
  // A reply that stops after the status is still valid, so the missing size is reported in
  // `has_size` and not as a failure.
  out.has_size = g.get_u32(out.size);
  return true;
}

bool read_transfer_size64(const uint8_t* packet, uint32_t length, tag_transfer_size64& out) {
  TMemGet g(packet, length, kPacketHeadSize);
  if (!g.get_u16(out.status)) return false;
  out.has_size = g.get_u64(out.size);
  return true;
}

// `out.data` points into the packet, so the packet must outlive its use.
bool read_transfer_piece(const uint8_t* packet, uint32_t length, tag_transfer_piece& out) {
  TMemGet g(packet, length, kPacketHeadSize);
  return g.get_u32(out.offset) && g.get_u32(out.cookie) && g.get_u16(out.count) && g.get_view(out.data, out.count);
}

Tbytes transfer_size_reply(uint16_t status) {
  uint8_t b[14] = {};
  TMemPut p(b, sizeof b);
  p.put_zeros(kPacketHeadSize);
  p.put_u16(status);
  return packet_of(kCmdTransferSize, p);
}

Tbytes transfer_size_reply32(uint16_t status, uint32_t size) {
  uint8_t b[18] = {};
  TMemPut p(b, sizeof b);
  p.put_zeros(kPacketHeadSize);
  p.put_u16(status);
  p.put_u32(size);
  return packet_of(kCmdTransferSize, p);
}

Tbytes transfer_size_reply64(uint16_t status, uint64_t size) {
  uint8_t b[22] = {};
  TMemPut p(b, sizeof b);
  p.put_zeros(kPacketHeadSize);
  p.put_u16(status);
  p.put_u64(size);
  return packet_of(kCmdTransferSize, p);
}

// The offset goes out as two 32-bit halves, low half first: 0x100001000 is stored as 0x1000 at 12
// and 1 at 16. read_upload_ask takes them back as one u64.
Tbytes transfer_upload_ask(uint32_t command, uint64_t offset, uint16_t want) {
  Tbytes out(22, 0);
  write_packet_head(out.data(), command, static_cast<uint32_t>(out.size()));
  store_u32(out.data() + 12, static_cast<uint32_t>(offset));
  store_u32(out.data() + 16, static_cast<uint32_t>(offset >> 32));
  store_u16(out.data() + 20, want);
  return out;
}

// The first ask is for offset 0. `piece` has to fit 16 bits, as kTransferPieceMax does.
Tbytes transfer_ready_reply(uint32_t piece) {
  return transfer_upload_ask(kCmdTransferWriteReady, 0, static_cast<uint16_t>(piece));
}

Tbytes transfer_upload_ack(uint64_t received, uint32_t piece) {
  return transfer_upload_ask(kCmdTransferUploadAck, received, static_cast<uint16_t>(piece));
}

Tbytes transfer_stored_reply(const std::string* name) {
  // No name gives a bare head; an empty name gives the head and one zero byte.
  Tbytes out(kPacketHeadSize + (name ? name->size() + 1 : 0), 0);
  write_packet_head(out.data(), kCmdTransferStored, static_cast<uint32_t>(out.size()));
  if (name && !name->empty()) std::memcpy(out.data() + kPacketHeadSize, name->data(), name->size());
  return out;
}

Tbytes transfer_refusal_reply(std::string_view text) {
  // The cap keeps the length within its 16-bit field, so the count and the bytes that follow
  // agree.
  const size_t n = text.size() < 0xFFFF ? text.size() : 0xFFFF;
  Tbytes out(kPacketHeadSize + 2 + n, 0);
  write_packet_head(out.data(), kCmdTransferRefused, static_cast<uint32_t>(out.size()));
  store_u16(out.data() + kPacketHeadSize, static_cast<uint16_t>(n));
  if (n) std::memcpy(out.data() + kPacketHeadSize + 2, text.data(), n);
  return out;
}

Tbytes transfer_write_request(uint32_t id, uint16_t kind, uint64_t size, const std::string& name,
                              const std::string& token) {
  // The 14 bytes are id, kind and the 64-bit size. As in the open request, the zero fill
  // terminates both texts.
  Tbytes out(kPacketHeadSize + 14 + name.size() + 1 + (token.empty() ? 0 : token.size() + 1), 0);
  write_packet_head(out.data(), kCmdTransferWrite, static_cast<uint32_t>(out.size()));
  uint8_t* p = out.data() + kPacketHeadSize;
  store_u32(p, id);
  store_u16(p + 4, kind);
  store_u32(p + 6, static_cast<uint32_t>(size));
  store_u32(p + 10, static_cast<uint32_t>(size >> 32));
  std::memcpy(p + 14, name.data(), name.size());
  if (!token.empty()) std::memcpy(p + 14 + name.size() + 1, token.data(), token.size());
  return out;
}

Tbytes transfer_upload_piece(uint64_t offset, const uint8_t* data, uint16_t count) {
  Tbytes out(kPacketHeadSize + 10 + count, 0);
  write_packet_head(out.data(), kCmdTransferUpload, static_cast<uint32_t>(out.size()));
  store_u32(out.data() + 12, static_cast<uint32_t>(offset));
  store_u32(out.data() + 16, static_cast<uint32_t>(offset >> 32));
  store_u16(out.data() + 20, count);
  if (count) std::memcpy(out.data() + 22, data, count);
  return out;
}

Tbytes transfer_finish_request(uint16_t kind_value, uint16_t type, uint32_t id, const std::string& name) {
  // The field always has room for a terminator: a 10-byte name gets 64 bytes, a 64-byte name gets
  // 65.
  size_t field = name.size() + 1 > 64 ? name.size() + 1 : 64;
  Tbytes out(kPacketHeadSize + 8 + field, 0);
  write_packet_head(out.data(), kCmdTransferFinish, static_cast<uint32_t>(out.size()));
  store_u16(out.data() + 12, kind_value);
  store_u16(out.data() + 14, type);
  store_u32(out.data() + 16, id);
  std::memcpy(out.data() + 20, name.data(), name.size());
  return out;
}

bool read_upload_ask(const uint8_t* packet, uint32_t length, uint64_t& offset, uint16_t& want) {
  TMemGet g(packet, length, kPacketHeadSize);
  return g.get_u64(offset) && g.get_u16(want);
}

bool read_transfer_refusal(const uint8_t* packet, uint32_t length, size_t limit, std::string& text) {
  text.clear();
  TMemGet g(packet, length, kPacketHeadSize);
  uint16_t n = 0;
  if (!g.get_u16(n)) return false;
  // The announced length is not relied on: the smallest of it, the bytes present and `limit`
  // counts. With n = 100, 20 bytes present and a limit of 16, at most 16 are read, and strnlen
  // stops earlier at a zero byte.
  size_t avail = length > kPacketHeadSize + 2 ? length - kPacketHeadSize - 2 : 0;
  size_t take = n < avail ? n : avail;
  if (take > limit) take = limit;
  const char* from = reinterpret_cast<const char*>(packet + kPacketHeadSize + 2);
  text.assign(from, strnlen(from, take));
  return true;
}

// `reply` is filled only when a piece is served; a refusal leaves it empty.
Ttransfer_step Ttransfer_state::serve_piece(const uint8_t* packet, uint32_t length, uint32_t piece_max,
                                            Tbytes& reply) {
  reply.clear();
  tag_piece_request request;
  if (!read_piece_request(packet, length, request) || request.want > piece_max) return Ttransfer_step::refused;
  uint32_t got = 0;
  bool end = false;
  if (from_blob) {
    if (!blob_piece(blob_size(), request.offset, request.want, got, end)) return Ttransfer_step::refused;
    reply = transfer_piece_reply(request, blob ? blob->data() + request.offset : nullptr, got);
  } else {
    if (!reader.is_open()) return Ttransfer_step::refused;
    // The reader copies straight into the packet behind the head, which spares a second buffer.
    // The packet is sized for the full request and shrunk afterwards: with 1000 bytes left of a
    // wanted 4096, it goes from 4118 to 1022 bytes, and the head is written only then because it
    // holds the final length.
    reply.assign(kTransferDataHead + request.want, 0);
    if (!reader.read(reply.data() + kTransferDataHead, request.want, got, end)) {
      reply.clear();
      return Ttransfer_step::refused;
    }
    reply.resize(kTransferDataHead + got);
    write_packet_head(reply.data(), kCmdTransferData, static_cast<uint32_t>(reply.size()));
    store_u32(reply.data() + 12, request.offset);
    store_u32(reply.data() + 16, request.cookie);
    store_u16(reply.data() + 20, static_cast<uint16_t>(got));
    // Gives the descriptor back at once; a further file request is then refused by the is_open()
    // check.
    if (end) reader.close();
  }
  return end ? Ttransfer_step::last : Ttransfer_step::more;
}

Ttransfer_step Ttransfer_state::take_piece(const uint8_t* packet, uint32_t length, uint32_t piece_max, Tbytes& reply) {
  reply.clear();
  if (!writer.is_open()) return Ttransfer_step::refused;
  TMemGet g(packet, length, kPacketHeadSize);
  uint64_t offset = 0;
  uint16_t bytes = 0;
  const uint8_t* data = nullptr;
  if (!(g.get_u64(offset) && g.get_u16(bytes) && g.get_view(data, bytes))) return Ttransfer_step::refused;
  // done() is tested first because write() drops bytes beyond the expected size and still returns
  // true, so a late piece would pass unnoticed. An upload announced with 0 bytes is done from the
  // start and takes no piece.
  if (writer.done() || !writer.write(data, bytes)) return Ttransfer_step::refused;
  // The last piece gets no acknowledgement, and the upload still sits in its temporary file until
  // the caller commits it.
  if (writer.done()) return Ttransfer_step::last;
  reply = transfer_upload_ack(writer.received(), piece_max);
  return Ttransfer_step::more;
}

}  // namespace kv
