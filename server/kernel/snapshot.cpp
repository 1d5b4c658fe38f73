#include "server/kernel/snapshot.h"

#include <mysql.h>

#include <cstdlib>
#include <cstring>

#include "framework/packet.h"
#include "framework/transfer_protocol.h"
#include "platform/log.h"
#include "server/kernel/kernel.h"
#include "server/kernel/photocrc.h"
#include "server/kernel/worker.h"

namespace kv {

bool compress_snapshot(const ZlibApi* zlib, const uint8_t* raw, size_t raw_length, size_t limit,
                       tag_list_snapshot& out) {
  out.data.clear();
  out.size = 0;
  out.done = false;
  if (!zlib || !zlib->compress) return false;
  out.data.assign(4 + limit, 0);
  unsigned long dest_length = static_cast<unsigned long>(limit);
  if (zlib->compress(out.data.data() + 4, &dest_length, raw, static_cast<unsigned long>(raw_length)) != 0 ||
      dest_length > limit) {
    out.data.clear();
    return false;
  }
  store_u32(out.data.data(), static_cast<uint32_t>(raw_length));
  out.size = static_cast<uint32_t>(dest_length) + 4;
  out.data.resize(out.size);
  return true;
}

bool Tfun_list_transfer::send_list_snapshot(const uint8_t* packet, uint32_t length, std::vector<uint8_t>& reply) {
  reply.clear();
  TMemGet in(packet, length);
  uint32_t command = 0;
  if (!in.u32_at(4, command)) return false;
  if (command == kCmdTransferOpen) {
    uint16_t kind = 0;
    if (!in.u16_at(16, kind)) return false;  // too short: dropped
    kind_ = kind;
    if (kind != kListKindUserState) {
      // Other kinds are served by the login server: the kernel answers the head alone.
      Tput_packet out(kCmdTransferSize, kPacketHeadSize);
      out.finish();
      reply.assign(out.data(), out.data() + out.length());
      return false;
    }
    snapshot_ = std::make_unique<tag_list_snapshot>();
    if (!builder_ || !builder_(kind, *snapshot_)) snapshot_->size = 0;
    reply = transfer_size_reply32(snapshot_->size == 0 ? kTransferStatusNone : kTransferStatusOk, snapshot_->size);
    if (snapshot_->size == 0) snapshot_.reset();
    return false;
  }
  if (command == kCmdTransferPiece) {
    tag_piece_request request;
    if (!read_piece_request(packet, length, request)) return false;
    // A piece is at most 4096 bytes; a larger request gets 4096. Without a snapshot the piece is
    // zeros of the length asked for.
    uint32_t want = request.want > kListPieceSize ? kListPieceSize : request.want;
    if (kind_ != kListKindUserState || !snapshot_) {
      reply = transfer_piece_reply(request, nullptr, want);
      return false;
    }
    uint32_t offset = request.offset < snapshot_->size ? request.offset : snapshot_->size;
    uint32_t got = 0;
    bool end = false;
    if (blob_piece(snapshot_->size, offset, want, got, end) && end) snapshot_->done = true;
    reply = transfer_piece_reply(request, snapshot_->data.data() + offset, got);
    return snapshot_->done;
  }
  return false;
}

bool compress_state_snapshot(Tsvr_main& main, tag_list_snapshot& out) {
  std::vector<uint8_t> raw(kStateWorkArea, 0);
  size_t used = 0;
  uint16_t count = 0;
  if (Tlst_photocrc* map = main.photocrc()) count = map->build_state_snapshot(main.userlist(), raw.data() + 2, raw.size() - 2, used);
  store_u16(raw.data(), count);
  const ZlibApi* zlib = main.zlib().bound() ? &main.zlib().api() : nullptr;
  return compress_snapshot(zlib, raw.data(), used + 2, kStateWorkArea, out);
}

void serve_list_transfer(Tsvr_main& main, tag_iocp_node* node, int first) {
  Tfun_list_transfer* transfer = nullptr;
  if (node->owner == 0 && first == 1 && node->state == kStateFresh) {
    transfer = main.list_transfers().make(
        [&main](uint16_t, tag_list_snapshot& out) { return compress_state_snapshot(main, out); });
    node->owner = reinterpret_cast<uintptr_t>(transfer);
    node->state = kStateTransfer;
  } else if (node->state == kStateTransfer && node->owner != 0 && first == 0) {
    transfer = reinterpret_cast<Tfun_list_transfer*>(node->owner);
  } else {
    return;
  }
  std::vector<uint8_t> reply;
  bool last = transfer->send_list_snapshot(node->buffer, static_cast<uint32_t>(node->length), reply);
  if (!reply.empty()) main.send_to_node(node, reply.data(), static_cast<uint32_t>(reply.size()));
  if (last) {
    node->state = kStateTransferDone;
    node->owner = 0;
    main.list_transfers().free(transfer);
    main.close_node(node);
  }
}

void free_transfer_object(Tsvr_main& main, tag_iocp_node* node) {
  auto* transfer = reinterpret_cast<Tfun_list_transfer*>(node->owner);
  node->owner = 0;
  main.list_transfers().free(transfer);
}

// The department tree: u16 total rows, then (when imdept has rows) u16 count and per department
// u32 did, u32 pdid, u16 level, u16 displayorder, then (when imdeptuser has rows) u16 count and per
// membership u32 uid, u32 did, u16 sortid.
bool Tfun_worker::build_dept_snapshot() {
  std::vector<tag_sql_row> depts, members;
  std::string dept_table = db_->table_name("imdept");
  std::string member_table = db_->table_name("imdeptuser");
  // A table that cannot be read counts as empty.
  db_->query_rows([&](MYSQL*) { return "select did,pdid,level,displayorder from `" + dept_table + "`;"; }, depts);
  db_->query_rows([&](MYSQL*) { return "select `uid`,`did`,`sortid` from `" + member_table + "`;"; }, members);
  auto num = [](const std::optional<std::string>& v) -> uint32_t {
    return v ? static_cast<uint32_t>(std::strtoll(v->c_str(), nullptr, 10)) : 0;
  };
  std::vector<uint8_t> raw(kSnapshotSize, 0);
  TMemPut put(raw.data(), static_cast<uint32_t>(raw.size()));
  size_t dept_count = std::min<size_t>(depts.size(), 0xFFFF);
  size_t member_count = std::min<size_t>(members.size(), 0xFFFF);
  // The work area bounds the rows taken.
  size_t room = kSnapshotSize - 6;
  if (dept_count * 12 > room) dept_count = room / 12;
  room -= dept_count * 12;
  if (member_count * 10 > room) member_count = room / 10;
  put.put_u16(static_cast<uint16_t>(std::min<size_t>(dept_count + member_count, 0xFFFF)));
  if (dept_count > 0) {
    put.put_u16(static_cast<uint16_t>(dept_count));
    for (size_t i = 0; i < dept_count; ++i) {
      const tag_sql_row& r = depts[i];
      put.put_u32(num(r[0]));
      put.put_u32(num(r[1]));
      put.put_u16(static_cast<uint16_t>(num(r[2])));
      put.put_u16(static_cast<uint16_t>(num(r[3])));
    }
  }
  if (member_count > 0) {
    put.put_u16(static_cast<uint16_t>(member_count));
    for (size_t i = 0; i < member_count; ++i) {
      const tag_sql_row& r = members[i];
      put.put_u32(num(r[0]));
      put.put_u32(num(r[1]));
      put.put_u16(static_cast<uint16_t>(num(r[2])));
    }
  }
  tag_list_snapshot built;
  const ZlibApi* zlib = main_.zlib().bound() ? &main_.zlib().api() : nullptr;
  bool ok = compress_snapshot(zlib, raw.data(), put.length(), kSnapshotSize - 4, built);
  std::lock_guard<std::mutex> guard(snapshot_lock_);
  snapshot_length_ = 0;
  if (ok) {
    std::memcpy(snapshot_.get(), built.data.data(), built.size);
    snapshot_length_ = built.size;
  }
  return snapshot_length_ != 0;
}

void Tfun_worker::with_dept_snapshot(const std::function<void(const uint8_t* data, size_t size)>& fn) {
  std::lock_guard<std::mutex> guard(snapshot_lock_);
  fn(snapshot_.get(), snapshot_length_);
}

}  // namespace kv
