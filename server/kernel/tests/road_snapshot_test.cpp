// List snapshots: the piece protocol of a list connection (1500/1501/1502/1503) on snapshots of
// chosen sizes, and the user-state snapshot of a running kernel fetched over loopback.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "framework/session_packets.h"
#include "framework/transfer_protocol.h"
#include "platform/zlib_binder.h"
#include "road_harness.h"
#include "server/kernel/photocrc.h"
#include "server/kernel/snapshot.h"
#include "testkit/eventually.h"

namespace {

using kvtest::Bytes;
using roadtest::Packet;
using roadtest::Peer;

std::vector<uint8_t> packet(uint32_t command, const std::vector<uint8_t>& body) {
  std::vector<uint8_t> p(12 + body.size());
  kv::write_packet_head(p.data(), command, static_cast<uint32_t>(p.size()));
  std::copy(body.begin(), body.end(), p.begin() + 12);
  return p;
}

std::vector<uint8_t> piece_request(uint32_t offset, uint16_t wanted) {
  return kv::transfer_piece_request({offset, 0, wanted});
}

// Raw bytes whose snapshot (length word and zlib stream) is exactly `size` bytes.
bool raw_for_size(const kv::ZlibApi& z, uint32_t size, std::vector<uint8_t>& raw, kv::tag_list_snapshot& snap) {
  std::mt19937 gen(size);
  std::vector<uint8_t> noise(size);
  for (auto& b : noise) b = static_cast<uint8_t>(gen());
  for (uint32_t n = size > 400 ? size - 400 : 1; n < size; ++n) {
    if (!kv::compress_snapshot(&z, noise.data(), n, kv::kStateWorkArea, snap)) return false;
    if (snap.size == size) {
      raw.assign(noise.begin(), noise.begin() + n);
      return true;
    }
  }
  return false;
}

std::vector<uint8_t> inflate(const kv::ZlibApi& z, const std::vector<uint8_t>& data) {
  if (data.size() < 4) return {};
  std::vector<uint8_t> out(kv::load_u32(data.data()));
  unsigned long n = out.size();
  if (z.uncompress(out.data(), &n, data.data() + 4, data.size() - 4) != 0) return {};
  out.resize(n);
  return out;
}

TEST(RoadSnapshot, PiecesOfAChosenSizeInflateToWhatWasBuilt) {
  kv::ZlibBinding zlib;
  ASSERT_TRUE(zlib.bind("/nonexistent"));  // the system's zlib
  const struct {
    uint32_t size;
    std::vector<uint32_t> pieces;  // lengths of the 1503 answers; the last one ends the transfer
  } rows[] = {
      {10000, {4096, 4096, 1808}},
      {8192, {4096, 4096, 0}},
      {4096, {4096, 0}},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.size);
    std::vector<uint8_t> raw;
    kv::tag_list_snapshot built;
    ASSERT_TRUE(raw_for_size(zlib.api(), r.size, raw, built));
    kv::Tfun_list_transfer transfer(
        [&](uint16_t kind, kv::tag_list_snapshot& out) {
          EXPECT_EQ(kind, 9);
          out = built;
          return true;
        },
        nullptr, 0, 0);
    std::vector<uint8_t> reply;
    EXPECT_FALSE(transfer.send_list_snapshot(packet(1500, Bytes().u32(7).u16(9).text("").get()).data(),
                                             static_cast<uint32_t>(12 + 4 + 2 + 1), reply));
    ASSERT_EQ(reply.size(), 18u);
    EXPECT_EQ(kv::load_u32(reply.data() + 4), 1501u);
    kv::tag_transfer_size size;
    ASSERT_TRUE(kv::read_transfer_size32(reply.data(), static_cast<uint32_t>(reply.size()), size));
    EXPECT_EQ(size.status, 0u);
    ASSERT_TRUE(size.has_size);
    EXPECT_EQ(size.size, r.size);
    std::vector<uint8_t> fetched;
    for (size_t i = 0; i < r.pieces.size(); ++i) {
      std::vector<uint8_t> ask = piece_request(static_cast<uint32_t>(fetched.size()), 4096);
      bool last = transfer.send_list_snapshot(ask.data(), static_cast<uint32_t>(ask.size()), reply);
      EXPECT_EQ(last, i + 1 == r.pieces.size());
      ASSERT_EQ(kv::load_u32(reply.data() + 4), 1503u);
      kv::tag_transfer_piece piece;
      ASSERT_TRUE(kv::read_transfer_piece(reply.data(), static_cast<uint32_t>(reply.size()), piece));
      EXPECT_EQ(piece.offset, fetched.size());
      ASSERT_EQ(piece.count, r.pieces[i]);
      ASSERT_EQ(reply.size(), kv::kTransferDataHead + r.pieces[i]);
      fetched.insert(fetched.end(), piece.data, piece.data + piece.count);
    }
    EXPECT_EQ(fetched, built.data);
    EXPECT_EQ(inflate(zlib.api(), fetched), raw);
  }
}

// A list is read once, in order, each piece moving the reader on: a piece of no bytes (which would
// keep a list alive without reading it) ends the transfer unanswered, wherever it is asked.
TEST(RoadSnapshot, APieceOfNoBytesEndsTheTransfer) {
  kv::tag_list_snapshot built;
  built.data.assign(10000, 7);
  built.size = 10000;
  const struct {
    const char* what;
    uint32_t read_first;  // bytes read in pieces of 4096 before
  } rows[] = {
      {"at the start", 0},
      {"midway", 4096},
      {"before the last piece", 8192},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.what);
    kv::Tfun_list_transfer transfer(
        [&](uint16_t, kv::tag_list_snapshot& out) {
          out = built;
          return true;
        },
        nullptr, 0, 0);
    std::vector<uint8_t> reply;
    const std::vector<uint8_t> open = packet(1500, Bytes().u32(7).u16(9).text("").get());
    ASSERT_FALSE(transfer.send_list_snapshot(open.data(), static_cast<uint32_t>(open.size()), reply));
    uint32_t offset = 0;
    while (offset < r.read_first) {
      std::vector<uint8_t> ask = piece_request(offset, 4096);
      ASSERT_FALSE(transfer.send_list_snapshot(ask.data(), static_cast<uint32_t>(ask.size()), reply));
      kv::tag_transfer_piece piece;
      ASSERT_TRUE(kv::read_transfer_piece(reply.data(), static_cast<uint32_t>(reply.size()), piece));
      offset += piece.count;
    }
    std::vector<uint8_t> nothing = piece_request(offset, 0);
    EXPECT_TRUE(transfer.send_list_snapshot(nothing.data(), static_cast<uint32_t>(nothing.size()), reply))
        << "the list stays held";
    EXPECT_TRUE(reply.empty());
  }
}

// A list connection opens one list: a second open (which would keep the connection and a list
// without reading it) ends the transfer unanswered, whether the first list was read from or not.
TEST(RoadSnapshot, ASecondOpenEndsTheTransfer) {
  kv::tag_list_snapshot built;
  built.data.assign(10000, 7);
  built.size = 10000;
  const struct {
    const char* what;
    bool read_a_piece;
  } rows[] = {
      {"right after the first", false},
      {"after a piece was read", true},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.what);
    kv::Tfun_list_transfer transfer(
        [&](uint16_t, kv::tag_list_snapshot& out) {
          out = built;
          return true;
        },
        nullptr, 0, 0);
    std::vector<uint8_t> reply;
    const std::vector<uint8_t> open = packet(1500, Bytes().u32(7).u16(9).text("").get());
    ASSERT_FALSE(transfer.send_list_snapshot(open.data(), static_cast<uint32_t>(open.size()), reply));
    if (r.read_a_piece) {
      std::vector<uint8_t> ask = piece_request(0, 4096);
      ASSERT_FALSE(transfer.send_list_snapshot(ask.data(), static_cast<uint32_t>(ask.size()), reply));
    }
    EXPECT_TRUE(transfer.send_list_snapshot(open.data(), static_cast<uint32_t>(open.size()), reply))
        << "the connection goes on holding a list";
    EXPECT_TRUE(reply.empty());
  }
}

// A transfer with nothing to serve gets its answer and ends (its connection is closed).
TEST(RoadSnapshot, OtherKindsAndPiecesWithoutASnapshot) {
  const struct {
    const char* name;
    std::vector<std::vector<uint8_t>> packets;
    size_t last_reply_size;
    bool last_done;
  } rows[] = {
      {"1500 of kind 8 answers the head alone and ends", {packet(1500, Bytes().u32(1).u16(8).get())}, 12, true},
      {"1502 after kind 8 gets zero bytes and ends",
       {packet(1500, Bytes().u32(1).u16(8).get()), piece_request(0, 100)},
       122,
       true},
      {"an empty list of kind 9 answers none and ends", {packet(1500, Bytes().u32(1).u16(9).get())}, 18, true},
      {"1502 before any 1500 ends", {piece_request(0, 4096)}, 22 + 4096, true},
      {"a piece asked larger than 4096 gets 4096", {piece_request(0, 9000)}, 22 + 4096, true},
      {"1501 from the client gets nothing", {packet(1501, {})}, 0, false},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    kv::Tfun_list_transfer transfer(nullptr, nullptr, 0, 0);
    std::vector<uint8_t> reply;
    bool done = false;
    for (const auto& p : r.packets) done = transfer.send_list_snapshot(p.data(), static_cast<uint32_t>(p.size()), reply);
    EXPECT_EQ(reply.size(), r.last_reply_size);
    EXPECT_EQ(done, r.last_done);
    for (size_t i = 22; i < reply.size(); ++i) ASSERT_EQ(reply[i], 0);
  }
}

// The shared user-state lists: a list serves every connection that asks for no newer presence
// version than it shows, however old it is and however many lists are alive; one asked for after
// a change is built anew on the builder's thread and handed over, and connections that ask while a
// build is under way share the next one.
TEST(RoadSnapshot, SharedListsAreBuiltAgainOnlyAfterAChange) {
  std::atomic<uint64_t> version{1};
  std::atomic<int> builds{0};
  std::atomic<bool> hold{false}, fail{false};
  auto build = [&](kv::tag_list_snapshot& out) {
    out.version = version.load();
    ++builds;
    while (hold.load()) std::this_thread::yield();
    if (fail.load()) return false;
    out.data.assign(8, 1);
    out.size = 8;
    return true;
  };
  std::mutex lock;
  std::vector<std::shared_ptr<const kv::tag_list_snapshot>> handed;
  kv::Tlst_shared_lists lists;
  ASSERT_TRUE(lists.start(build, [&](const std::shared_ptr<const kv::tag_list_snapshot>& list) {
    std::lock_guard<std::mutex> g(lock);
    handed.push_back(list);
  }));
  // The list a connection asking at `want` gets: at once, or the next one handed with that version.
  auto fetch = [&](uint64_t want) -> std::shared_ptr<const kv::tag_list_snapshot> {
    if (auto list = lists.find(want)) return list;
    std::shared_ptr<const kv::tag_list_snapshot> got;
    kvtest::eventually(
        [&] {
          std::lock_guard<std::mutex> g(lock);
          for (const auto& l : handed)
            if (l->size == 0 || l->version >= want) got = l;
          return got != nullptr;
        },
        10000, 1);
    return got;
  };
  auto first = fetch(version.load());
  ASSERT_TRUE(first);
  {
    SCOPED_TRACE("nothing changed: the same list, and kept lists do not matter");
    std::vector<std::shared_ptr<const kv::tag_list_snapshot>> held(20, fetch(version.load()));
    EXPECT_EQ(held.back(), first);
    EXPECT_EQ(builds.load(), 1);
  }
  {
    SCOPED_TRACE("asked for after a change: a list built after it");
    version = 2;
    auto second = fetch(version.load());
    ASSERT_TRUE(second);
    EXPECT_NE(second, first);
    EXPECT_EQ(second->version, 2u);
    EXPECT_EQ(fetch(2), second);
    EXPECT_EQ(builds.load(), 2);
  }
  {
    SCOPED_TRACE("a failed build hands out an empty list and keeps none");
    version = 3;
    fail = true;
    auto failed = fetch(3);
    ASSERT_TRUE(failed);
    EXPECT_EQ(failed->size, 0u);
    fail = false;
    {
      std::lock_guard<std::mutex> g(lock);
      handed.clear();
    }
    EXPECT_EQ(fetch(3)->version, 3u);
    EXPECT_EQ(builds.load(), 4);
  }
  {
    SCOPED_TRACE("eight connections asking after a change made during a build share one more build");
    {
      std::lock_guard<std::mutex> g(lock);
      handed.clear();
    }
    version = 4;
    hold = true;
    EXPECT_FALSE(lists.find(4));
    ASSERT_TRUE(kvtest::eventually([&] { return builds.load() == 5; }, 10000, 1));
    version = 5;
    for (int i = 0; i < 8; ++i) EXPECT_FALSE(lists.find(5));
    hold = false;
    auto shared = fetch(5);
    ASSERT_TRUE(shared);
    EXPECT_EQ(shared->version, 5u);
    EXPECT_TRUE(kvtest::stays([&] { return builds.load() == 6; }));
  }
  EXPECT_EQ(lists.built(), 5u);
  lists.stop();
}

// One entry of the user-state list.
struct StateEntry {
  uint32_t uid = 0;
  uint16_t state = 0, kind = 0;
  std::string name;
  uint16_t client_class = 0;
  std::string crc;
};

// Opens a list connection for the user-state list; the size it announces (0 when refused).
uint32_t open_state_list(Peer& list) {
  if (!list.send(1500, Bytes().u32(100).u16(9).text("").get())) return 0;
  Packet size = list.read();
  if (size.command != 1501u || size.bytes.size() != 18u || size.u16(12) != 0u) return 0;
  return size.u32(14);
}

// Fetches the user-state list of the kernel on `port` piece by piece and reads its entries; false
// when it did not come whole, or its connection stayed open after the last piece.
bool fetch_state_list(int port, std::vector<StateEntry>& entries) {
  entries.clear();
  Peer list(port);
  const uint32_t total = open_state_list(list);
  if (total == 0) return false;
  std::vector<uint8_t> data;
  for (int i = 0; i < 1000 && data.size() < total; ++i) {
    if (!list.send(1502, Bytes().u32(static_cast<uint32_t>(data.size())).u32(0).u16(4096).get())) return false;
    Packet piece = list.read();
    if (piece.command != 1503u || piece.bytes.size() < 22u) return false;
    uint16_t n = piece.u16(20);
    if (piece.bytes.size() < 22u + n) return false;
    data.insert(data.end(), piece.bytes.begin() + 22, piece.bytes.begin() + 22 + n);
    if (n < 4096) break;
  }
  if (data.size() != total || !list.closed_by_peer()) return false;
  kv::ZlibBinding zlib;
  if (!zlib.bind("/nonexistent")) return false;  // the system's zlib
  std::vector<uint8_t> raw = inflate(zlib.api(), data);
  kv::TMemGet in(raw.data(), static_cast<uint32_t>(raw.size()));
  uint16_t count = 0;
  if (!in.get_u16(count)) return false;
  for (uint16_t i = 0; i < count; ++i) {
    StateEntry e;
    if (!(in.get_u32(e.uid) && in.get_u16(e.state) && in.get_u16(e.kind) && in.get_string(e.name) &&
          in.get_u16(e.client_class) && in.get_string(e.crc)))
      return false;
    entries.push_back(e);
  }
  return in.remaining() == 0;
}

const StateEntry* entry_of(const std::vector<StateEntry>& entries, uint32_t uid) {
  for (const StateEntry& e : entries)
    if (e.uid == uid) return &e;
  return nullptr;
}

// Each list alive counts once in the budget however readers come and go: lists let go before one
// that is still read leave room for the next list (the budget holds the list read and one more).
TEST(RoadSnapshot, AListLetGoBeforeOneStillReadLeavesRoomForTheNext) {
  std::atomic<uint64_t> version{1};
  auto build = [&](kv::tag_list_snapshot& out) {
    out.version = version.load();
    out.data.assign(1000, 1);
    out.size = 1000;
    return true;
  };
  std::mutex lock;
  std::shared_ptr<const kv::tag_list_snapshot> handed;
  kv::Tlst_shared_lists lists;
  lists.set_byte_budget(2500);
  ASSERT_TRUE(lists.start(build, [&](const std::shared_ptr<const kv::tag_list_snapshot>& list) {
    std::lock_guard<std::mutex> g(lock);
    handed = list;
  }));
  // The reader's list for `want`: at once, or the one handed over (only the reader holds it).
  auto fetch = [&](uint64_t want) -> std::shared_ptr<const kv::tag_list_snapshot> {
    if (auto list = lists.find(want)) return list;
    std::shared_ptr<const kv::tag_list_snapshot> got;
    kvtest::eventually(
        [&] {
          std::lock_guard<std::mutex> g(lock);
          if (handed && handed->version >= want) got = std::move(handed);
          handed.reset();
          return got != nullptr;
        },
        5000, 1);
    return got;
  };
  // A reader of list 1 finishes while one of list 2 goes on reading; list 3 is read to its end.
  std::shared_ptr<const kv::tag_list_snapshot> first = fetch(1);
  ASSERT_TRUE(first);
  version = 2;
  std::shared_ptr<const kv::tag_list_snapshot> read_long = fetch(2);
  ASSERT_TRUE(read_long);
  first.reset();
  version = 3;
  ASSERT_TRUE(fetch(3)) << "no list built, " << lists.live_bytes() << " bytes alive";
  // Alive: list 2 (read) and list 3 (the newest, read by nobody): list 4 fits beside list 2.
  version = 4;
  std::shared_ptr<const kv::tag_list_snapshot> fourth = fetch(4);
  ASSERT_TRUE(fourth) << "no list built, " << lists.live_bytes() << " bytes alive";
  EXPECT_EQ(fourth->version, 4u);
  lists.stop();
}

TEST(RoadSnapshot, UserStateSnapshotOverALoopbackListConnection) {
  kvtest::TestDatabase db;
  KV_REQUIRE_DB(db);
  roadtest::Road road(db);
  ASSERT_TRUE(road.ready());
  road.add_user(100);
  road.add_user(101);
  road.add_user(102);
  auto desktop = road.online(100);
  auto phone = road.online(102, 3);
  ASSERT_TRUE(desktop && phone);
  road.kernel().photocrc()->set(101, "305419896");
  road.kernel().photocrc()->set(102, "17");

  std::vector<StateEntry> entries;
  ASSERT_TRUE(fetch_state_list(road.port(), entries));
  const struct {
    uint32_t uid;
    uint16_t state, kind, client_class;
    const char* crc;
  } expected[] = {
      {100, 0, 1, 5, ""},
      {101, 4, 0, 0, "305419896"},
      {102, 0, 3, 5, "17"},
  };
  ASSERT_EQ(entries.size(), std::size(expected));
  for (size_t i = 0; i < entries.size(); ++i) {
    SCOPED_TRACE(expected[i].uid);
    EXPECT_EQ(entries[i].uid, expected[i].uid);
    EXPECT_EQ(entries[i].state, expected[i].state);
    EXPECT_EQ(entries[i].kind, expected[i].kind);
    EXPECT_EQ(entries[i].name, "");
    EXPECT_EQ(entries[i].client_class, expected[i].client_class);
    EXPECT_EQ(entries[i].crc, expected[i].crc);
  }
}

// A colleague signing in reads the present: a list asked for right after a change shows it, however
// soon after the last list was built and however many lists connections still hold. Each row
// fetches a list (which the next connection could share), makes its change, waits until the
// kernel has made it, and fetches again at once.
TEST(RoadSnapshot, AListAskedForAfterAChangeShowsIt) {
  kvtest::TestDatabase db;
  KV_REQUIRE_DB(db);
  roadtest::Road road(db);
  ASSERT_TRUE(road.ready());
  for (uint32_t uid = 300; uid <= 305; ++uid) road.add_user(uid);
  kv::Tsvr_main& kernel = road.kernel();
  auto observer = road.online(305);
  ASSERT_TRUE(observer);
  std::unique_ptr<Peer> anna;
  std::vector<std::unique_ptr<Peer>> holders;  // list connections that keep their lists
  auto online = [&](uint32_t uid) {
    bool found = false;
    kernel.userlist()->with_user(uid, [&](kv::tag_user_record* u) { found = u != nullptr; });
    return found;
  };
  const struct {
    const char* what;
    uint32_t uid;                  // whose entry shows the change
    std::function<bool()> change;  // makes the change; true once the kernel has made it
    std::function<bool(const StateEntry*)> shows;
  } rows[] = {
      {"an attach", 300,
       [&] {
         anna = road.online(300);
         return anna != nullptr;
       },
       [](const StateEntry* e) { return e && e->state == 0 && e->kind == 1; }},
      {"a presence change", 300,
       [&] {
         kv::tag_state_change_fields f;
         f.uid = 300;
         f.state = 1;
         uint8_t packet[kv::kStateChangeSize];
         kv::write_state_change(packet, f);
         if (!anna->send(kv::kCmdStateChange, std::vector<uint8_t>(packet + 12, packet + sizeof packet))) return false;
         // The colleague online gets the notice once the kernel has made the change.
         for (int i = 0; i < 20; ++i) {
           Packet p = observer->read(5000);
           if (!p.ok()) return false;
           if (p.command == kv::kCmdUserState && p.u32(16) == 300) return true;
         }
         return false;
       },
       [](const StateEntry* e) { return e && e->state == 1; }},
      {"a photo checksum", 301,
       [&] {
         kernel.photocrc()->set(301, "4242");
         return true;
       },
       [](const StateEntry* e) { return e && e->crc == "4242"; }},
      {"a checksum again, with 16 lists held by connections", 301,
       [&] {
         for (int i = 0; i < 16; ++i) {
           kernel.photocrc()->set(301, std::to_string(5000 + i));
           holders.push_back(std::make_unique<Peer>(road.port()));
           if (open_state_list(*holders.back()) == 0) return false;
         }
         if (kernel.state_lists().live() < 16) return false;
         kernel.photocrc()->set(301, "6000");
         return true;
       },
       [](const StateEntry* e) { return e && e->crc == "6000"; }},
      {"a reload of the photo map (the user table holds no checksum for 301)", 301,
       [&] {
         kernel.photocrc()->load(kernel.worker()->db());
         return true;
       },
       [](const StateEntry* e) { return e == nullptr; }},
      {"a sign-out: the connection closes", 300,
       [&] {
         anna.reset();
         return kvtest::eventually([&] { return !online(300); }, 10000, 10);
       },
       [](const StateEntry* e) { return e == nullptr || e->state == 4; }},
  };
  std::vector<StateEntry> entries;
  for (size_t i = 0; i < std::size(rows); ++i) {
    SCOPED_TRACE(rows[i].what);
    ASSERT_TRUE(fetch_state_list(road.port(), entries));
    ASSERT_FALSE(rows[i].shows(entry_of(entries, rows[i].uid))) << "shown before the change";
    ASSERT_TRUE(rows[i].change());
    ASSERT_TRUE(fetch_state_list(road.port(), entries));
    EXPECT_TRUE(rows[i].shows(entry_of(entries, rows[i].uid)));
  }
}

// Reads the rest of a list connection's list in order, a piece of `step` bytes at a time (pausing
// `pause` before each but the first); false when it did not come whole or the connection stayed
// open after the last piece.
bool read_list(Peer& list, uint32_t total, uint16_t step, std::chrono::milliseconds pause = {}) {
  uint32_t offset = 0;
  while (offset < total) {
    if (offset != 0 && pause.count() != 0) std::this_thread::sleep_for(pause);  // the client is slow, on purpose
    if (!list.send(1502, Bytes().u32(offset).u32(0).u16(step).get())) return false;
    Packet piece = list.read();
    if (piece.command != 1503u || piece.bytes.size() < 22u || piece.u32(12) != offset) return false;
    offset += piece.u16(20);
  }
  return offset == total && list.closed_by_peer();
}

// A photo checksum that compresses about as badly as real ones.
std::string scattered_crc(uint32_t uid) {
  return std::to_string(1000000000ull + (uid * 2654435761ull) % 1000000000ull);
}

// The size a list connection announces, within `timeout_ms`; 0 when none came.
uint32_t list_size(Peer& list, int timeout_ms) {
  Packet size = list.read(timeout_ms);
  return size.command == 1501u && size.bytes.size() == 18u && size.u16(12) == 0u ? size.u32(14) : 0;
}

// A stranger who opens list connections between changes and keeps them holds the bytes of their
// lists; the lists alive never pass the byte budget: past it, new opens wait for their list (they
// hold no worker) until readers finish theirs. A holder that asks for a piece again (to keep its
// list alive) is closed; the honest ones read their lists whole, and the connections that waited
// then get lists that show the last change.
TEST(RoadSnapshot, BytesOfListsAliveStayWithinTheBudget) {
  kvtest::TestDatabase db;
  KV_REQUIRE_DB(db);
  roadtest::Road road(db);
  ASSERT_TRUE(road.ready());
  kv::Tsvr_main& kernel = road.kernel();
  for (uint32_t uid = 1; uid <= 2000; ++uid) kernel.photocrc()->set(uid, scattered_crc(uid));
  std::vector<StateEntry> entries;
  ASSERT_TRUE(fetch_state_list(road.port(), entries));
  const size_t one = kernel.state_lists().live_bytes();
  ASSERT_GT(one, 8192u);
  constexpr size_t kLists = 4, kHolders = 12;
  const size_t budget = kLists * one + kLists * 64;  // four lists, and the few bytes a checksum adds
  kernel.state_lists().set_byte_budget(budget);
  std::atomic<bool> watching{true};
  std::atomic<size_t> most{0};
  std::thread watch([&] {
    while (watching.load()) {
      const size_t now = kernel.state_lists().live_bytes();
      if (now > most.load()) most = now;
      std::this_thread::yield();
    }
  });
  std::vector<std::unique_ptr<Peer>> holders;
  std::vector<uint32_t> sizes(kHolders, 0);
  for (size_t i = 0; i < kHolders; ++i) {
    kernel.photocrc()->set(1, std::to_string(7000000 + i));
    holders.push_back(std::make_unique<Peer>(road.port()));
    ASSERT_TRUE(holders.back()->send(1500, Bytes().u32(100).u16(9).text("").get()));
    if (i < kLists) {
      sizes[i] = list_size(*holders.back(), 5000);
      ASSERT_NE(sizes[i], 0u) << i;
    }
  }
  {
    SCOPED_TRACE("past the budget, opens wait");
    EXPECT_TRUE(kvtest::stays([&] {
      const uint32_t got = list_size(*holders[kLists], 1);
      if (got != 0) sizes[kLists] = got;
      return got == 0;
    }));
    EXPECT_LE(kernel.state_lists().live_bytes(), budget);
  }
  {
    SCOPED_TRACE("a holder asking for its first piece again is closed");
    Peer& again = *holders[0];
    ASSERT_TRUE(again.send(1502, Bytes().u32(0).u32(0).u16(4096).get()));
    EXPECT_EQ(again.read().command, 1503u);
    ASSERT_TRUE(again.send(1502, Bytes().u32(0).u32(0).u16(4096).get()));
    EXPECT_TRUE(again.closed_by_peer());
  }
  // The others read their lists whole; the ones that waited get theirs as lists are freed.
  for (size_t i = 1; i < kHolders; ++i) {
    SCOPED_TRACE(i);
    if (sizes[i] == 0) sizes[i] = list_size(*holders[i], 10000);
    ASSERT_NE(sizes[i], 0u);
    ASSERT_TRUE(read_list(*holders[i], sizes[i], 4096));
  }
  watching = false;
  watch.join();
  EXPECT_LE(most.load(), budget) << "bytes of lists alive at most";
  ASSERT_TRUE(fetch_state_list(road.port(), entries));
  const StateEntry* e = entry_of(entries, 1);
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(e->crc, std::to_string(7000000 + kHolders - 1));
}

// Lists are built on a thread of their own: while a build is under way (held here), the
// connections waiting for it hold no engine worker, so a signed-in session's echo and another
// connection's status request are answered at once; once the build is done, every connection
// that waited gets the one list, which shows the change made before they asked.
TEST(RoadSnapshot, OtherConnectionsAreServedWhileAListIsBuilt) {
  kvtest::TestDatabase db;
  KV_REQUIRE_DB(db);
  roadtest::Road road(db);
  ASSERT_TRUE(road.ready());
  road.add_user(700);
  kv::Tsvr_main& kernel = road.kernel();
  auto anna = road.online(700);
  ASSERT_TRUE(anna);
  std::atomic<bool> hold{true}, building{false};
  kernel.state_lists().set_build_gate([&] {
    building = true;
    while (hold.load()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    building = false;
  });
  const uint64_t built = kernel.state_lists().built();
  kernel.photocrc()->set(701, "4242");
  constexpr size_t kWaiting = 12;  // more than the engine's workers
  std::vector<std::unique_ptr<Peer>> waiting;
  for (size_t i = 0; i < kWaiting; ++i) {
    waiting.push_back(std::make_unique<Peer>(road.port()));
    ASSERT_TRUE(waiting.back()->send(1500, Bytes().u32(100).u16(9).text("").get()));
  }
  ASSERT_TRUE(kvtest::eventually([&] { return building.load(); }, 10000, 1));
  {
    SCOPED_TRACE("while the build is held");
    ASSERT_TRUE(anna->send(10000, {7, 7, 7}));
    Packet echo = anna->read(5000);
    EXPECT_EQ(echo.command, 10000u);
    Peer other(road.port());
    ASSERT_TRUE(other.send(11, Bytes().zeros(8).get()));
    EXPECT_EQ(other.read(5000).command, 11u);
    EXPECT_TRUE(building.load());
  }
  hold = false;
  for (size_t i = 0; i < kWaiting; ++i) {
    SCOPED_TRACE(i);
    const uint32_t size = list_size(*waiting[i], 10000);
    ASSERT_NE(size, 0u);
    ASSERT_TRUE(read_list(*waiting[i], size, 4096));
  }
  EXPECT_EQ(kernel.state_lists().built(), built + 1) << "one build for every connection that waited";
  kernel.state_lists().set_build_gate(nullptr);
  std::vector<StateEntry> entries;
  ASSERT_TRUE(fetch_state_list(road.port(), entries));
  const StateEntry* e = entry_of(entries, 701);
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(e->crc, "4242");
}

// A client on a slow link pauses between pieces for longer than a second while many lists are
// alive (a morning's sign-ins, each a change): it still reads its list whole.
TEST(RoadSnapshot, AReaderThatPausesFinishesItsListWhileManyAreAlive) {
  kvtest::TestDatabase db;
  KV_REQUIRE_DB(db);
  roadtest::Road road(db);
  ASSERT_TRUE(road.ready());
  kv::Tsvr_main& kernel = road.kernel();
  for (uint32_t uid = 1; uid <= 1000; ++uid) kernel.photocrc()->set(uid, scattered_crc(uid));
  kernel.photocrc()->set(1, "5000");
  Peer slow(road.port());
  ASSERT_TRUE(slow.send(1500, Bytes().u32(100).u16(9).text("").get()));
  const uint32_t total = list_size(slow, 5000);
  ASSERT_GT(total, 2u * 4096u);
  std::vector<std::unique_ptr<Peer>> others;
  for (int i = 0; i < 24; ++i) {
    kernel.photocrc()->set(1, std::to_string(6000 + i));
    others.push_back(std::make_unique<Peer>(road.port()));
    ASSERT_TRUE(others.back()->send(1500, Bytes().u32(100).u16(9).text("").get()));
    ASSERT_NE(list_size(*others.back(), 5000), 0u) << i;
  }
  ASSERT_GT(kernel.state_lists().live(), 20u);
  EXPECT_TRUE(read_list(slow, total, 4096, std::chrono::milliseconds(1500)));
}

// Readers that hold lists without reading them (a few bytes per request, each inside the idle
// time, or nothing after the size) fill the byte budget, and an honest reader's open waits; once
// their read deadline passes they are closed (at their next request or by the quiet sweep), their
// lists leave the budget, and the honest reader gets a list showing the last change and reads it
// whole.
TEST(RoadSnapshot, ListsHeldPastTheirReadDeadlineAreLetGo) {
  kvtest::TestDatabase db;
  KV_REQUIRE_DB(db);
  roadtest::Road road(db);
  ASSERT_TRUE(road.ready());
  kv::Tsvr_main& kernel = road.kernel();
  for (uint32_t uid = 1; uid <= 2000; ++uid) kernel.photocrc()->set(uid, scattered_crc(uid));
  std::vector<StateEntry> entries;
  ASSERT_TRUE(fetch_state_list(road.port(), entries));
  const size_t one = kernel.state_lists().live_bytes();
  ASSERT_GT(one, 8192u);
  struct Row {
    const char* what;
    uint16_t step;  // bytes asked per request; 0: asks for nothing after the size
  };
  const Row rows[] = {
      {"asks for one byte at a time", 1},
      {"asks for sixteen bytes at a time", 16},
      {"asks for nothing after the size, inside the idle time", 0},
  };
  constexpr size_t kRows = sizeof(rows) / sizeof(rows[0]);
  const size_t budget = kRows * one + kRows * 64;  // their lists, and the few bytes a checksum adds
  kernel.state_lists().set_byte_budget(budget);
  struct Holder {
    std::unique_ptr<Peer> peer;
    uint32_t offset = 0;
    bool closed = false;
  };
  std::vector<Holder> holders(kRows);
  for (size_t i = 0; i < kRows; ++i) {
    SCOPED_TRACE(rows[i].what);
    kernel.photocrc()->set(1, std::to_string(8000000 + i));
    holders[i].peer = std::make_unique<Peer>(road.port());
    ASSERT_TRUE(holders[i].peer->send(1500, Bytes().u32(100).u16(9).text("").get()));
    ASSERT_NE(list_size(*holders[i].peer, 5000), 0u);
  }
  // One request of each holder that still asks; false once the connection is closed.
  auto trickle = [&](size_t i) {
    Holder& h = holders[i];
    if (h.closed) return false;
    if (rows[i].step != 0 && h.peer->send(1502, Bytes().u32(h.offset).u32(0).u16(rows[i].step).get())) {
      Packet piece = h.peer->read(2000);
      if (piece.command == 1503u && piece.bytes.size() >= 22u) {
        h.offset += piece.u16(20);
        return true;
      }
    }
    h.closed = h.peer->closed_by_peer(rows[i].step == 0 ? 1 : 2000);
    return !h.closed;
  };
  kernel.photocrc()->set(1, "8100000");
  Peer honest(road.port());
  ASSERT_TRUE(honest.send(1500, Bytes().u32(100).u16(9).text("").get()));
  uint32_t size = 0;
  {
    SCOPED_TRACE("while the holders keep asking within the deadline, the honest open waits");
    EXPECT_TRUE(kvtest::stays(
        [&] {
          for (size_t i = 0; i < kRows; ++i) EXPECT_TRUE(trickle(i)) << rows[i].what;
          size = list_size(honest, 1);
          return size == 0;
        },
        500, 50));
    EXPECT_LE(kernel.state_lists().live_bytes(), budget);
  }
  // A short deadline from here (it holds for lists already handed out): a grace of 2 s and the
  // list's size at 64 KiB a second; the holders keep trickling until each is closed.
  kernel.state_lists().set_read_deadline(2000, 64 * 1024);
  EXPECT_TRUE(kvtest::eventually(
      [&] {
        bool open = false;
        for (size_t i = 0; i < kRows; ++i) open = trickle(i) || open;
        return !open;
      },
      15000, 50));
  // The kernel's own deadline again before the honest reader reads, so that a slow machine never
  // lets his list go too: it comes once the holders' bytes have left the budget.
  kernel.state_lists().set_read_deadline(kv::Tlst_shared_lists::kReadGraceMs, kv::Tlst_shared_lists::kReadFloorRate);
  bool whole = false;
  EXPECT_TRUE(kvtest::eventually(
      [&] {
        if (size == 0) size = list_size(honest, 1);
        if (size != 0 && !whole) whole = read_list(honest, size, 4096);
        return whole;
      },
      15000, 50));
  for (size_t i = 0; i < kRows; ++i) {
    SCOPED_TRACE(rows[i].what);
    EXPECT_TRUE(holders[i].closed) << "still served past its deadline";
    EXPECT_LT(holders[i].offset, one) << "read but a part of its list";
  }
  EXPECT_TRUE(whole) << "the honest reader's list";
  ASSERT_TRUE(fetch_state_list(road.port(), entries));
  const StateEntry* e = entry_of(entries, 1);
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(e->crc, "8100000");
}

// Presence changes, photo checksums and list connections from many threads at once: every list
// comes whole, and once the changes have stopped a list shows the last of each (the ThreadSanitizer
// build runs it for the order of the photo map's, the online table's and the shared lists' locks).
TEST(RoadSnapshot, ChangesAndListOpensTogetherEndWithTheLastChange) {
  kvtest::TestDatabase db;
  KV_REQUIRE_DB(db);
  roadtest::Road road(db);
  ASSERT_TRUE(road.ready());
  constexpr uint32_t kFirst = 500, kUsers = 4;
  constexpr int kChanges = 40, kFetches = 12;
  for (uint32_t uid = kFirst; uid < kFirst + kUsers; ++uid) road.add_user(uid);
  std::vector<std::unique_ptr<Peer>> users;
  for (uint32_t uid = kFirst; uid < kFirst + kUsers; ++uid) {
    users.push_back(road.online(uid));
    ASSERT_TRUE(users.back());
  }
  kv::Tsvr_main& kernel = road.kernel();
  std::atomic<int> whole{0};
  std::vector<std::thread> threads;
  for (uint32_t i = 0; i < kUsers; ++i) {
    threads.emplace_back([&, i] {
      for (int n = 1; n <= kChanges; ++n) {
        kv::tag_state_change_fields f;
        f.uid = kFirst + i;
        f.state = static_cast<uint16_t>(n % 4);
        uint8_t packet[kv::kStateChangeSize];
        kv::write_state_change(packet, f);
        users[i]->send(kv::kCmdStateChange, std::vector<uint8_t>(packet + 12, packet + sizeof packet));
        kernel.photocrc()->set(kFirst + i, std::to_string(n));
      }
    });
  }
  for (int t = 0; t < 3; ++t) {
    threads.emplace_back([&] {
      std::vector<StateEntry> entries;
      for (int n = 0; n < kFetches; ++n)
        if (fetch_state_list(road.port(), entries)) ++whole;
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(whole.load(), 3 * kFetches);
  // Once the kernel has made the last changes, the next list shows them.
  auto made = [&] {
    bool all = true;
    for (uint32_t uid = kFirst; uid < kFirst + kUsers; ++uid) {
      kernel.userlist()->with_user(uid, [&](kv::tag_user_record* u) {
        all = all && u && !u->sessions.empty() && u->sessions.front()->state == kChanges % 4;
      });
    }
    return all;
  };
  ASSERT_TRUE(kvtest::eventually(made, 10000, 10));
  std::vector<StateEntry> entries;
  ASSERT_TRUE(fetch_state_list(road.port(), entries));
  for (uint32_t uid = kFirst; uid < kFirst + kUsers; ++uid) {
    SCOPED_TRACE(uid);
    const StateEntry* e = entry_of(entries, uid);
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(e->state, kChanges % 4);
    EXPECT_EQ(e->crc, std::to_string(kChanges));
  }
  EXPECT_LE(kernel.state_lists().live_bytes(), kernel.state_lists().byte_budget());
}

// A reload of the photo map (the kernel's database opened again) reads the user table, which may
// take a while: meanwhile the lists show what they showed before, and a checksum set while it
// reads is kept once it is done. The test holds the reload in its read with a
// lock on the user table.
TEST(RoadSnapshot, AReloadOfThePhotoMapKeepsWhatChangesWhileItReads) {
  kvtest::TestDatabase db;
  KV_REQUIRE_DB(db);
  roadtest::Road road(db);
  ASSERT_TRUE(road.ready());
  for (uint32_t uid = 600; uid <= 601; ++uid) road.add_user(uid);
  kv::Tsvr_main& kernel = road.kernel();
  auto anna = road.online(600);
  ASSERT_TRUE(anna);
  const std::string users = kernel.worker()->db().table_name("imuser");
  ASSERT_TRUE(db.run("LOCK TABLES `" + users + "` WRITE"));
  std::thread reload([&] { kernel.photocrc()->load(kernel.worker()->db()); });
  const bool waiting = kvtest::eventually(
      [&] {
        const auto n = db.column(
            "select count(*) from information_schema.processlist where info like 'select uid,photocrc from%'");
        return !n.empty() && n[0] == "1";
      },
      10000, 10);
  std::vector<StateEntry> during;
  const bool fetched = waiting && fetch_state_list(road.port(), during);
  kernel.photocrc()->set(601, "4242");
  db.run("UNLOCK TABLES");
  reload.join();
  ASSERT_TRUE(waiting);
  ASSERT_TRUE(fetched);
  {
    SCOPED_TRACE("while the reload reads");
    const StateEntry* e = entry_of(during, 600);
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(e->state, 0u);
  }
  std::vector<StateEntry> after;
  ASSERT_TRUE(fetch_state_list(road.port(), after));
  const struct {
    uint32_t uid;
    uint16_t state;
    const char* crc;
  } rows[] = {{600, 0, ""}, {601, 4, "4242"}};
  for (const auto& r : rows) {
    SCOPED_TRACE(r.uid);
    const StateEntry* e = entry_of(after, r.uid);
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(e->state, r.state);
    EXPECT_EQ(e->crc, r.crc);
  }
}

// The user-state list of a large company: every user with a photo is in it, far past the old
// 32 KB area; past the bound, or past 65535 entries (its u16 count), it is refused whole.
TEST(RoadSnapshot, UserStateListHoldsEveryUserOrIsRefusedWhole) {
  kv::ZlibBinding zlib;
  ASSERT_TRUE(zlib.bind("/nonexistent"));  // the system's zlib
  const struct {
    uint32_t users;
    size_t limit;
    bool whole;
  } rows[] = {
      {2000, kv::kSnapshotLimit, true},   {50000, kv::kSnapshotLimit, true},  {65535, kv::kSnapshotLimit, true},
      {65536, kv::kSnapshotLimit, false}, {50000, kv::kStateWorkArea, false},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(std::to_string(row.users) + " users with photos, bound " + std::to_string(row.limit));
    kv::Tlst_photocrc photos("/nonexistent");
    for (uint32_t uid = 1; uid <= row.users; ++uid) photos.set(uid, std::to_string(3000000000u + uid));
    std::vector<uint8_t> raw = {0xAB};  // what the list is appended to stays
    uint16_t count = 0;
    ASSERT_EQ(photos.build_state_snapshot(nullptr, raw, row.limit, count), row.whole);
    if (!row.whole) {
      EXPECT_EQ(raw, std::vector<uint8_t>{0xAB});
      continue;
    }
    EXPECT_EQ(count, row.users);
    // Every entry: uid, offline state 4, kind 0, an empty name, class 0, the checksum.
    size_t at = 1;
    for (uint32_t uid = 1; uid <= row.users; ++uid) {
      ASSERT_LE(at + 11, raw.size());
      ASSERT_EQ(kv::load_u32(raw.data() + at), uid);
      EXPECT_EQ(kv::load_u16(raw.data() + at + 4), 4u);
      at += 9 + 2;
      const std::string crc = std::to_string(3000000000u + uid);
      ASSERT_EQ(std::string(reinterpret_cast<const char*>(raw.data() + at)), crc);
      at += crc.size() + 1;
    }
    EXPECT_EQ(at, raw.size());
    kv::tag_list_snapshot snap;
    EXPECT_TRUE(kv::compress_snapshot(&zlib.api(), raw.data(), raw.size(), row.limit, snap));
  }
}

}  // namespace
