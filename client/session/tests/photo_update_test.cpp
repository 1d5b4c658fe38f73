// The photo update worker: which ids leave in which packets of command 36, run on its own thread
// and sent through the client's one sender, recorded.
#include <gtest/gtest.h>

#include <algorithm>
#include <numeric>
#include <vector>

#include "client/session/photo_update.h"
#include "client/session/tests/packet_recorder.h"
#include "framework/commands.h"
#include "framework/packet.h"
#include "testkit/eventually.h"

namespace {

using namespace kv;

// One recorded packet, split into fields. The declared length and count come from the packet
// itself, while length and ids come from the bytes present, so a test can check one against the
// other.
struct Sent {
  uint32_t length = 0;
  uint32_t declared = 0;
  uint32_t command = 0;
  bool marker = false;
  uint16_t count = 0;
  std::vector<uint32_t> ids;
};

// The packets of a recorder, read.
std::vector<Sent> read_all(const kvtest::PacketRecorder& rec) {
  std::vector<Sent> out;
  for (const std::vector<uint8_t>& p : rec.packets()) {
    const auto length = static_cast<uint32_t>(p.size());
    // Reading starts at byte 12, past the packet head, where the 16-bit count sits ahead of the
    // 32-bit ids.
    TMemGet in(p.data(), length, 12);
    Sent s;
    s.length = length;
    s.declared = packet_length(p.data());
    s.command = packet_command(p.data());
    s.marker = packet_marker_ok(p.data());
    in.get_u16(s.count);
    // Ids are read until the bytes run out, not until the count is reached, so a wrong count shows
    // up as a mismatch with ids.size().
    uint32_t id = 0;
    while (in.get_u32(id)) s.ids.push_back(id);
    out.push_back(s);
  }
  return out;
}

// Gives n consecutive ids: ids_from(1000, 253) is 1000 to 1252.
std::vector<uint32_t> ids_from(uint32_t first, uint32_t n) {
  std::vector<uint32_t> v(n);
  std::iota(v.begin(), v.end(), first);
  return v;
}

TEST(PhotoUpdate, PendingIdsLeaveOnceEachInPacketsOfAtMost253) {
  const struct {
    const char* what;
    std::vector<uint32_t> added;
    std::vector<uint16_t> counts;  // per packet
  } rows[] = {
      {"one id", {42}, {1}},
      {"an id queued twice leaves once", {5, 9, 5, 9, 5}, {2}},
      {"253 fit one packet", ids_from(1000, 253), {253}},
      {"254 need two", ids_from(1000, 254), {253, 1}},
      {"300 leave as 253 and 47", ids_from(1, 300), {253, 47}},
      {"600 leave as three", ids_from(1, 600), {253, 253, 94}},
      {"id 0 is no user", {0}, {}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    // Declared before the worker, so it is destroyed after it and stays installed as the sender
    // for the worker's whole life.
    kvtest::PacketRecorder rec;
    Tfun_updatephotothread worker(77);
    for (uint32_t id : row.added) worker.add_user(id);
    worker.start();
    // An empty queue alone is not enough, since ids may be taken before their packet is recorded.
    // The matching packet count also keeps row.counts[i] below in range.
    ASSERT_TRUE(kvtest::eventually([&] { return worker.pending_count() == 0 && rec.count() == row.counts.size(); }));
    std::vector<uint32_t> all;
    const std::vector<Sent> sent = read_all(rec);
    for (size_t i = 0; i < sent.size(); ++i) {
      const Sent& s = sent[i];
      EXPECT_EQ(s.command, kCmdPhotoFiles);
      EXPECT_TRUE(s.marker);
      EXPECT_EQ(s.declared, s.length);
      EXPECT_EQ(s.count, row.counts[i]);
      EXPECT_EQ(s.ids.size(), s.count);
      EXPECT_EQ(s.length, 14u + 4u * s.count);
      // A full packet: 14 + 4 * 253 = 1026 bytes.
      EXPECT_LE(s.length, 1026u);
      all.insert(all.end(), s.ids.begin(), s.ids.end());
    }
    // In arrival order, without the repeats.
    std::vector<uint32_t> want;
    // For 5, 9, 5, 9, 5 this builds 5, 9: the first appearance fixes the place.
    for (uint32_t id : row.added) {
      if (id != 0 && std::find(want.begin(), want.end(), id) == want.end()) want.push_back(id);
    }
    EXPECT_EQ(all, want);
  }
}

// Ids taken for a packet the session refused are dropped; a later start sends only new ids.
TEST(PhotoUpdate, RefusedPacketsAreNotQueuedAgain) {
  kvtest::PacketRecorder rec;
  rec.refuse = true;
  Tfun_updatephotothread worker(0);
  for (uint32_t id : ids_from(1, 260)) worker.add_user(id);
  worker.start();
  // Refused packets are still recorded, so 260 ids show as two packets, 253 and 7.
  ASSERT_TRUE(kvtest::eventually([&] { return rec.count() == 2; }));
  EXPECT_EQ(worker.pending_count(), 0u);
  rec.refuse = false;
  // 3 was among the refused ids, so this also shows that an id already taken can be queued again.
  worker.add_user(3);
  worker.add_user(999);
  worker.start();
  ASSERT_TRUE(kvtest::eventually([&] { return rec.count() == 3; }));
  // Index 2 is the first packet after the refusals; any id put back from them would appear here
  // too.
  EXPECT_EQ(read_all(rec).at(2).ids, (std::vector<uint32_t>{3, 999}));
}

// Without a session (no recorder, no connection) the ids are dropped, nothing crashes.
TEST(PhotoUpdate, WithoutASessionTheIdsAreDropped) {
  Tfun_updatephotothread worker(0);
  worker.add_user(8);
  worker.add_user(8);
  // Checked before start(), while no thread is taking ids: the repeat is already dropped on
  // adding.
  EXPECT_EQ(worker.pending_count(), 1u);
  worker.start();
  ASSERT_TRUE(kvtest::eventually([&] { return worker.pending_count() == 0; }));
}

}  // namespace
