#include "server/kernel/snapshot.h"

#include <mysql.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "framework/config.h"
#include "framework/packet.h"
#include "framework/transfer_protocol.h"
#include "platform/clock.h"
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
  // zlib's bound for a stream of this size, held to the limit.
  const size_t bound = raw_length + (raw_length >> 12) + (raw_length >> 14) + (raw_length >> 25) + 13;
  const size_t room = std::min(bound, limit);
  out.data.assign(4 + room, 0);
  unsigned long dest_length = static_cast<unsigned long>(room);
  if (zlib->compress(out.data.data() + 4, &dest_length, raw, static_cast<unsigned long>(raw_length)) != 0 ||
      dest_length > room) {
    out.data.clear();
    return false;
  }
  store_u32(out.data.data(), static_cast<uint32_t>(raw_length));
  out.size = static_cast<uint32_t>(dest_length) + 4;
  out.data.resize(out.size);
  out.data.shrink_to_fit();  // the room asked of zlib is about the raw size: only the stream stays
  return true;
}

std::shared_ptr<const tag_list_snapshot> Tlst_shared_lists::get(const Tbuild& build, uint64_t want) {
  std::lock_guard<std::mutex> guard(lock_);
  if (latest_ && latest_->version >= want) return latest_;
  auto fresh = std::make_shared<tag_list_snapshot>();
  if (!build || !build(*fresh)) *fresh = tag_list_snapshot{};
  if (fresh->size == 0) return fresh;
  fresh->serial = ++built_;
  latest_ = fresh;
  live_.erase(std::remove_if(live_.begin(), live_.end(), [](const auto& w) { return w.expired(); }), live_.end());
  live_.push_back(latest_);
  return latest_;
}

size_t Tlst_shared_lists::live() {
  std::lock_guard<std::mutex> guard(lock_);
  return static_cast<size_t>(std::count_if(live_.begin(), live_.end(), [](const auto& w) { return !w.expired(); }));
}

uint64_t Tlst_shared_lists::built() {
  std::lock_guard<std::mutex> guard(lock_);
  return built_;
}

uint64_t Tlst_shared_lists::oldest_kept() {
  std::lock_guard<std::mutex> guard(lock_);
  std::vector<uint64_t> serials;
  serials.reserve(live_.size());
  for (const auto& w : live_) {
    if (auto list = w.lock()) serials.push_back(list->serial);
  }
  if (serials.size() <= kLiveLimit) return 0;
  std::sort(serials.begin(), serials.end());
  return serials[serials.size() - kLiveLimit];
}

bool Tfun_list_transfer::send_list_snapshot(const uint8_t* packet, uint32_t length, std::vector<uint8_t>& reply) {
  reply.clear();
  TMemGet in(packet, length);
  uint32_t command = 0;
  if (!in.u32_at(4, command)) return false;
  if (command == kCmdTransferOpen) {
    tag_transfer_open open;
    if (!read_transfer_open(packet, length, open)) return false;  // too short: dropped
    const uint16_t kind = open.kind;
    kind_ = kind;
    if (kind != kListKindUserState) {
      // Other kinds are served by the login server: the kernel answers the head alone and, having
      // nothing to serve, ends the transfer.
      snapshot_.reset();
      Tput_packet out(kCmdTransferSize, kPacketHeadSize);
      out.finish();
      reply.assign(out.data(), out.data() + out.length());
      return true;
    }
    done_ = false;
    if (source_) {
      snapshot_ = source_(kind);
    } else {
      auto own = std::make_shared<tag_list_snapshot>();
      if (!builder_ || !builder_(kind, *own)) own->size = 0;
      snapshot_ = std::move(own);
    }
    const uint32_t size = snapshot_ ? snapshot_->size : 0;
    list_serial = size != 0 ? snapshot_->serial : 0;
    reply = transfer_size_reply32(size == 0 ? kTransferStatusNone : kTransferStatusOk, size);
    if (size != 0) return false;
    snapshot_.reset();
    return true;  // an empty list: nothing to serve
  }
  if (command == kCmdTransferPiece) {
    tag_piece_request request;
    if (!read_piece_request(packet, length, request)) return false;
    // A piece is at most 4096 bytes; a larger request gets 4096. Without a snapshot the piece is
    // zeros of the length asked for, and the transfer, having nothing to serve, ends.
    uint32_t want = request.want > kListPieceSize ? kListPieceSize : request.want;
    if (kind_ != kListKindUserState || !snapshot_) {
      reply = transfer_piece_reply(request, nullptr, want);
      return true;
    }
    uint32_t offset = request.offset < snapshot_->size ? request.offset : snapshot_->size;
    uint32_t got = 0;
    bool end = false;
    if (blob_piece(snapshot_->size, offset, want, got, end) && end) done_ = true;
    reply = transfer_piece_reply(request, snapshot_->data.data() + offset, got);
    return done_;
  }
  return false;
}

size_t snapshot_limit(const Tsvr_main& main) {
  return main.config() ? main.config()->snapshot_limit() : kSnapshotLimit;
}

bool compress_state_snapshot(Tsvr_main& main, tag_list_snapshot& out) {
  const size_t limit = snapshot_limit(main);
  std::vector<uint8_t> raw(2, 0);
  uint16_t count = 0;
  uint64_t version = presence_version(main.userlist(), nullptr);
  if (Tlst_photocrc* map = main.photocrc()) {
    raw.reserve(2 + map->size() * 24);
    if (!map->build_state_snapshot(main.userlist(), raw, limit, count, &version)) {
      log_error("user-state list: more than %zu bytes or 65535 entries ([base] snapshotsize); the list is refused",
                limit);
      out = tag_list_snapshot{};
      return false;
    }
  }
  store_u16(raw.data(), count);
  const ZlibApi* zlib = main.zlib().bound() ? &main.zlib().api() : nullptr;
  if (compress_snapshot(zlib, raw.data(), raw.size(), limit - 4, out)) {
    out.version = version;
    return true;
  }
  if (zlib)
    log_error("user-state list: %zu raw bytes do not compress within %zu bytes; the list is refused", raw.size(),
              limit);
  return false;
}

void serve_list_transfer(Tsvr_main& main, tag_iocp_node* node, int first) {
  Tfun_list_transfer* transfer = nullptr;
  if (kvpump::load_owner(node) == 0 && first == 1 && kvpump::load_state(node) == kStateFresh) {
    transfer = main.list_transfers().make(nullptr, node, kvpump::load_generation(node), get_tick_count64());
    // Connections opened together read one list between them, as long as nothing it shows has
    // changed before they asked.
    transfer->serve_from([&main](uint16_t) {
      const uint64_t want = presence_version(main.userlist(), main.photocrc());
      return main.state_lists().get([&main](tag_list_snapshot& out) { return compress_state_snapshot(main, out); },
                                    want);
    });
    kvpump::store_owner(node, reinterpret_cast<uintptr_t>(transfer));
    kvpump::store_state(node, kStateTransfer);
  } else if (kvpump::load_state(node) == kStateTransfer && kvpump::load_owner(node) != 0 && first == 0) {
    transfer = reinterpret_cast<Tfun_list_transfer*>(kvpump::load_owner(node));
  } else {
    return;
  }
  transfer->last_ms = get_tick_count64();
  transfer->busy = true;
  std::vector<uint8_t> reply;
  bool last = transfer->send_list_snapshot(node->buffer, static_cast<uint32_t>(node->length), reply);
  if (!reply.empty()) main.send_to_node(node, reply.data(), static_cast<uint32_t>(reply.size()));
  if (last) {
    kvpump::store_state(node, kStateTransferDone);
    kvpump::store_owner(node, 0);
    main.list_transfers().free(transfer);
    main.close_node(node);
    return;
  }
  transfer->last_ms = get_tick_count64();  // a list built slowly counts from its end
  transfer->busy = false;
  if (first == 1) close_list_transfers_past_limit(main, transfer->last_ms.load());
}

size_t close_list_transfers_past_limit(Tsvr_main& main, uint64_t now_ms) {
  const uint64_t keep_from = main.state_lists().oldest_kept();
  if (keep_from == 0) return 0;
  std::vector<std::pair<tag_iocp_node*, uint32_t>> old;
  main.list_transfers().for_each([&](Tfun_list_transfer& t) {
    const uint64_t serial = t.list_serial.load();
    const uint64_t last = t.last_ms.load();
    const bool stalled = now_ms > last && now_ms - last >= kStalledListMs;
    if (!t.busy.load() && serial != 0 && serial < keep_from && stalled) old.emplace_back(t.node, t.generation);
  });
  // By generation, as the quiet sweep: a record that serves another connection by now is left alone.
  for (const auto& [node, generation] : old) main.close_node(node, generation);
  return old.size();
}

size_t close_quiet_list_transfers(Tsvr_main& main, uint64_t now_ms, uint32_t idle_ms) {
  std::vector<std::pair<tag_iocp_node*, uint32_t>> quiet;
  main.list_transfers().for_each([&](Tfun_list_transfer& t) {
    const uint64_t last = t.last_ms.load();
    if (!t.busy.load() && now_ms > last && now_ms - last >= idle_ms) quiet.emplace_back(t.node, t.generation);
  });
  // By generation: a record that serves another connection by now is left alone.
  for (const auto& [node, generation] : quiet) main.close_node(node, generation);
  return quiet.size();
}

void free_transfer_object(Tsvr_main& main, tag_iocp_node* node) {
  auto* transfer = reinterpret_cast<Tfun_list_transfer*>(kvpump::load_owner(node));
  kvpump::store_owner(node, 0);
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
  // The tree is sent whole or not at all: past what its u16 counts say or the snapshot bound, the
  // snapshot is empty and the log says why.
  const size_t limit = snapshot_limit(main_);
  const size_t dept_count = depts.size();
  const size_t member_count = members.size();
  const size_t raw_size = 6 + dept_count * 12 + member_count * 10;
  if (dept_count + member_count > 0xFFFF || raw_size > limit) {
    log_error(
        "department snapshot: %zu departments and %zu memberships pass what it holds (65535 rows, %zu bytes, "
        "[base] snapshotsize); it is refused",
        dept_count, member_count, limit);
    std::lock_guard<std::mutex> guard(snapshot_lock_);
    snapshot_.clear();
    return false;
  }
  std::vector<uint8_t> raw(raw_size, 0);
  TMemPut put(raw.data(), static_cast<uint32_t>(raw.size()));
  put.put_u16(static_cast<uint16_t>(dept_count + member_count));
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
  bool ok = compress_snapshot(zlib, raw.data(), put.length(), limit - 4, built);
  if (!ok && zlib)
    log_error("department snapshot: %u raw bytes do not compress within %zu bytes; it is refused", put.length(), limit);
  std::lock_guard<std::mutex> guard(snapshot_lock_);
  snapshot_.clear();
  if (ok) snapshot_.swap(built.data);
  return !snapshot_.empty();
}

void Tfun_worker::with_dept_snapshot(const std::function<void(const uint8_t* data, size_t size)>& fn) {
  std::lock_guard<std::mutex> guard(snapshot_lock_);
  fn(snapshot_.empty() ? nullptr : snapshot_.data(), snapshot_.size());
}

}  // namespace kv
