#include "server/kernel/snapshot.h"

#include <mysql.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <system_error>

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

bool Tlst_shared_lists::start(Tbuild build, Tready ready) {
  std::lock_guard<std::mutex> guard(lock_);
  if (running_) return false;
  build_ = std::move(build);
  ready_ = std::move(ready);
  stop_ = false;
  // Versions count from the start of the tables the lists show: a list of an earlier run shows none.
  latest_.reset();
  asked_ = false;
  wanted_ = 0;
  last_end_ = 0;
  try {
    thread_ = std::thread([this] { run(); });
  } catch (const std::system_error& e) {
    log_error("user-state lists: the builder thread could not be started: %s", e.what());
    return false;
  }
  running_ = true;
  return true;
}

void Tlst_shared_lists::stop() {
  {
    std::lock_guard<std::mutex> guard(lock_);
    if (!running_) return;
    stop_ = true;
  }
  changed_.notify_all();
  thread_.join();
  std::lock_guard<std::mutex> guard(lock_);
  running_ = false;
}

std::shared_ptr<const tag_list_snapshot> Tlst_shared_lists::find(uint64_t want) {
  {
    std::lock_guard<std::mutex> guard(lock_);
    if (latest_ && latest_->version >= want) return latest_;
    asked_ = true;
    wanted_ = std::max(wanted_, want);
  }
  changed_.notify_all();
  return nullptr;
}

size_t Tlst_shared_lists::live_bytes_locked(bool count_unheld_latest) {
  size_t bytes = 0, kept = 0;
  for (size_t i = 0; i < live_.size(); ++i) {
    auto list = live_[i].lock();
    if (!list) continue;
    // The newest, held by nobody but the set, goes once the next is built.
    if (count_unheld_latest || list != latest_ || list.use_count() > 2) bytes += live_sizes_[i];
    // Each list alive keeps its one entry; the lists gone leave.
    live_[kept] = live_[i];
    live_sizes_[kept] = live_sizes_[i];
    ++kept;
  }
  live_.resize(kept);
  live_sizes_.resize(kept);
  return bytes;
}

bool Tlst_shared_lists::may_build_locked(uint64_t now, uint64_t& wait_ms) {
  wait_ms = 0;  // until something changes
  if (!asked_ || (latest_ && latest_->version >= wanted_)) return false;
  if (last_end_ != 0 && now < last_end_ + kBuildGapMs) {
    wait_ms = last_end_ + kBuildGapMs - now;
    return false;
  }
  // Room for one more list about the size of the newest: the lists readers hold free theirs as
  // they finish, which nothing signals, so the builder looks again shortly.
  const size_t others = live_bytes_locked(false);
  const size_t next = latest_ ? latest_->size : 0;
  if (others != 0 && others + next > budget_.load()) {
    wait_ms = 50;
    return false;
  }
  return true;
}

void Tlst_shared_lists::run() {
  std::unique_lock<std::mutex> guard(lock_);
  while (!stop_) {
    uint64_t wait_ms = 0;
    if (!may_build_locked(get_tick_count64(), wait_ms)) {
      if (wait_ms == 0)
        changed_.wait(guard);
      else
        changed_.wait_for(guard, std::chrono::milliseconds(wait_ms));
      continue;
    }
    asked_ = false;
    auto build = build_;
    auto gate = gate_;
    guard.unlock();
    if (gate) gate();
    auto fresh = std::make_shared<tag_list_snapshot>();
    if (!build || !build(*fresh)) *fresh = tag_list_snapshot{};
    guard.lock();
    last_end_ = get_tick_count64();
    if (fresh->size != 0) {
      fresh->serial = ++built_;
      latest_ = fresh;
      live_bytes_locked(true);  // drops the lists gone
      live_.push_back(latest_);
      live_sizes_.push_back(fresh->data.capacity());
    }
    std::shared_ptr<const tag_list_snapshot> handed = fresh;
    auto ready = ready_;
    guard.unlock();
    // Every connection that asked before the build started is served by it (its version was read
    // at the start); one that asked during the build for a newer version asked for the next.
    if (ready) ready(handed);
    handed.reset();
    guard.lock();
  }
}

size_t Tlst_shared_lists::live() {
  std::lock_guard<std::mutex> guard(lock_);
  return static_cast<size_t>(std::count_if(live_.begin(), live_.end(), [](const auto& w) { return !w.expired(); }));
}

size_t Tlst_shared_lists::live_bytes() {
  std::lock_guard<std::mutex> guard(lock_);
  return live_bytes_locked(true);
}

uint64_t Tlst_shared_lists::built() {
  std::lock_guard<std::mutex> guard(lock_);
  return built_;
}

void Tlst_shared_lists::set_byte_budget(size_t bytes) {
  budget_ = bytes;
  changed_.notify_all();
}

uint64_t Tlst_shared_lists::read_time_ms(size_t bytes) const {
  const uint64_t rate = std::max<uint32_t>(read_floor_rate_.load(), 1);
  // Held to a day past the grace: no sum overflows however the deadline is set.
  const uint64_t at_rate = std::min<uint64_t>(bytes / rate * 1000 + bytes % rate * 1000 / rate, 86400000);
  return std::min<uint64_t>(read_grace_ms_.load(), UINT64_MAX / 4) + at_rate;
}

void Tlst_shared_lists::set_read_deadline(uint64_t grace_ms, uint32_t floor_rate) {
  read_grace_ms_ = grace_ms;
  read_floor_rate_ = floor_rate;
}

void Tlst_shared_lists::set_build_gate(std::function<void()> gate) {
  std::lock_guard<std::mutex> guard(lock_);
  gate_ = std::move(gate);
}

void Tfun_list_transfer::size_reply(std::vector<uint8_t>& reply) {
  const uint32_t size = snapshot_ ? snapshot_->size : 0;
  reply = transfer_size_reply32(size == 0 ? kTransferStatusNone : kTransferStatusOk, size);
  if (size == 0) {
    snapshot_.reset();
    return;
  }
  // The read deadline counts from here; the size first, so that a sweep seeing the time sees it.
  got_size = size;
  got_ms = std::max<uint64_t>(get_tick_count64(), 1);
}

bool Tfun_list_transfer::past_deadline(uint64_t now_ms, const std::function<uint64_t(size_t)>& read_time_ms) const {
  const uint64_t got = got_ms.load();
  if (got == 0 || now_ms <= got) return false;
  return now_ms - got > read_time_ms(got_size.load());
}

bool Tfun_list_transfer::hand(const std::shared_ptr<const tag_list_snapshot>& list, std::vector<uint8_t>& reply,
                              bool& over) {
  std::lock_guard<std::mutex> guard(lock_);
  const bool fits = list && (list->size == 0 || list->version >= want_);
  if (!waiting_ || !fits) return false;
  waiting_ = false;
  snapshot_ = list;
  size_reply(reply);
  over = !snapshot_;
  return true;
}

bool Tfun_list_transfer::send_list_snapshot(const uint8_t* packet, uint32_t length, std::vector<uint8_t>& reply) {
  reply.clear();
  TMemGet in(packet, length);
  uint32_t command = 0;
  if (!in.u32_at(4, command)) return false;
  std::unique_lock<std::mutex> guard(lock_);
  if (command == kCmdTransferOpen) {
    tag_transfer_open open;
    if (!read_transfer_open(packet, length, open)) return false;  // too short: dropped
    // A connection opens one list: another open (waiting or not) would hold the connection and a
    // list without reading it, and ends the transfer unanswered.
    if (kind_ != -1) return true;
    const uint16_t kind = open.kind;
    kind_ = kind;
    done_ = false;
    next_ = 0;
    snapshot_.reset();
    if (kind != kListKindUserState) {
      // Other kinds are served by the login server: the kernel answers the head alone and, having
      // nothing to serve, ends the transfer.
      Tput_packet out(kCmdTransferSize, kPacketHeadSize);
      out.finish();
      reply.assign(out.data(), out.data() + out.length());
      return true;
    }
    if (!source_) {
      auto own = std::make_shared<tag_list_snapshot>();
      if (!builder_ || !builder_(kind, *own)) own->size = 0;
      snapshot_ = std::move(own);
      size_reply(reply);
      return !snapshot_;  // an empty list: nothing to serve
    }
    // Waiting from here: the builder hands a list only to a connection whose version is read, and
    // the version is read only after it waits, so that no build ending meanwhile passes it by.
    waiting_ = true;
    want_ = UINT64_MAX;
    guard.unlock();
    const uint64_t want = version_ ? version_() : 0;
    guard.lock();
    if (!waiting_) return false;
    want_ = want;
    guard.unlock();
    auto list = source_(kind, want);
    guard.lock();
    if (!list || !waiting_) return false;  // the builder hands it (or has handed it) over
    waiting_ = false;
    snapshot_ = std::move(list);
    size_reply(reply);
    return !snapshot_;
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
    // A list is read once, in order: a piece asked for elsewhere (the same one again, to keep a list
    // alive) or of no bytes (to keep it alive without reading it) ends the transfer unanswered.
    if (request.offset != next_ || want == 0) return true;
    uint32_t offset = request.offset < snapshot_->size ? request.offset : snapshot_->size;
    uint32_t got = 0;
    bool end = false;
    if (blob_piece(snapshot_->size, offset, want, got, end) && end) done_ = true;
    reply = transfer_piece_reply(request, snapshot_->data.data() + offset, got);
    next_ = offset + got;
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
    // changed before they asked; the others wait for the builder, holding no worker.
    transfer->serve_from([&main](uint16_t, uint64_t want) { return main.state_lists().find(want); },
                         [&main] { return presence_version(main.userlist(), main.photocrc()); });
    kvpump::store_owner(node, reinterpret_cast<uintptr_t>(transfer));
    kvpump::store_state(node, kStateTransfer);
  } else if (kvpump::load_state(node) == kStateTransfer && kvpump::load_owner(node) != 0 && first == 0) {
    transfer = reinterpret_cast<Tfun_list_transfer*>(kvpump::load_owner(node));
  } else {
    return;
  }
  const uint64_t now = get_tick_count64();
  transfer->last_ms = now;
  transfer->busy = true;
  std::vector<uint8_t> reply;
  // A piece asked for past the read deadline gets no answer: the transfer ends, its list let go.
  Tlst_shared_lists& lists = main.state_lists();
  bool last = transfer->past_deadline(now, [&lists](size_t bytes) { return lists.read_time_ms(bytes); });
  if (!last) last = transfer->send_list_snapshot(node->buffer, static_cast<uint32_t>(node->length), reply);
  if (!reply.empty()) main.send_to_node(node, reply.data(), static_cast<uint32_t>(reply.size()));
  if (last) {
    kvpump::store_state(node, kStateTransferDone);
    kvpump::store_owner(node, 0);
    main.list_transfers().free(transfer);
    main.close_node(node);
    return;
  }
  transfer->last_ms = get_tick_count64();
  transfer->busy = false;
}

void hand_built_list(Tsvr_main& main, const std::shared_ptr<const tag_list_snapshot>& list) {
  struct Handed {
    tag_iocp_node* node;
    uint32_t generation;
    std::vector<uint8_t> reply;
    bool over;
  };
  std::vector<Handed> handed;
  main.list_transfers().for_each([&](Tfun_list_transfer& t) {
    Handed h{t.node, t.generation, {}, false};
    if (t.hand(list, h.reply, h.over)) handed.push_back(std::move(h));
  });
  // By generation: a connection closed meanwhile (its transfer freed) is left alone. One with
  // nothing to serve is closed after its answer; its close event frees its transfer.
  for (Handed& h : handed) {
    main.send(h.node, h.generation, h.reply.data(), static_cast<uint32_t>(h.reply.size()));
    if (h.over) main.close_node(h.node, h.generation);
  }
}

size_t close_quiet_list_transfers(Tsvr_main& main, uint64_t now_ms, uint32_t idle_ms) {
  std::vector<std::pair<tag_iocp_node*, uint32_t>> quiet;
  Tlst_shared_lists& lists = main.state_lists();
  const auto read_time = [&lists](size_t bytes) { return lists.read_time_ms(bytes); };
  main.list_transfers().for_each([&](Tfun_list_transfer& t) {
    // One whose piece is being handled is left to that request, which checks the deadline itself.
    if (t.busy.load()) return;
    const uint64_t last = t.last_ms.load();
    if ((now_ms > last && now_ms - last >= idle_ms) || t.past_deadline(now_ms, read_time))
      quiet.emplace_back(t.node, t.generation);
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
