// Every reader of the session under attack: each handler of the protocol's command table (one row
// each, taken from the table itself, so a new command is attacked without a new row) and each list
// parser over its unpacked bytes get bodies of every length up to past the longest layout, filled
// with zeros, with 0xFF (every count and offset huge) and with text bytes (no terminator
// anywhere), each in a buffer of its own length: nothing is read past the end (the address
// checker) and no allocation is sized by an unchecked count. The organisation list, whose counts
// size its lists, is also read with each count one past its entries and at its largest, and a
// packed list that states more bytes than its packed bytes can give is refused before anything is
// sized.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "client/foundation/dll_zlib.h"
#include "client/foundation/run_base.h"
#include "client/platform/tests/test_app.h"
#include "client/session/directory.h"
#include "client/session/directory_snapshot.h"
#include "client/session/msg_transceiver.h"
#include "client/session/packet_io.h"
#include "client/session/ptl_handlers.h"
#include "client/session/run_net.h"
#include "client/store/imdb.h"
#include "framework/packet.h"
#include "testkit/allocation_watch.h"
#include "testkit/temp_dir.h"

namespace kv {
namespace {

// Past the longest fixed layout a handler reads (the cloud-disk rename notice, 1052 bytes).
constexpr size_t kLongest = 1100;

// The largest single allocation reading n bytes may make: the handlers' fixed buffers (a message's
// payload, a document's body, a compressed part's 8 KiB) and copies of the bytes.
size_t allocation_bound(size_t n) { return 256 * 1024 + 2 * n; }

// A session as the connection thread sees it: a directory of two departments, three users, a
// club and a group, a store and a message transceiver, zlib bound.
struct World {
  kvtest::TempDir folder{"kvsess-readers"};
  std::unique_ptr<Trun_base> base;
  std::unique_ptr<Trun_net> net;
  std::unique_ptr<Tptl_protocol> protocol;
  std::unique_ptr<Tdbx_imdb> store;
  std::unique_ptr<Tfun_message_transceiver> transceiver;
  Tdirectory directory;
  Trun_findclubs club_results;
  Tdll_zlib zlib;

  World() {
    base = std::make_unique<Trun_base>(folder.path(), folder.path());
    base->my_uid = 1001;
    net = std::make_unique<Trun_net>(0, base.get(), nullptr);
    zlib.load(u"");
    protocol = std::make_unique<Tptl_protocol>(0, net.get(), base.get(), &zlib);
    protocol->set_directory(&directory);
    protocol->club_search_results = &club_results;
    net->set_protocol(protocol.get());
    store = std::make_unique<Tdbx_imdb>();
    store->open_utf8(folder.file("msg.db"));
    protocol->set_store(store.get());
    transceiver = std::make_unique<Tfun_message_transceiver>(0, protocol.get(), store.get(), &directory);
  }
  ~World() {
    net.reset();
    transceiver.reset();
    protocol.reset();
    store.reset();
  }
  void seed() {
    directory.clear();
    Twrite_guard g(directory.lock);
    for (uint32_t did : {10u, 11u}) {
      auto* d = new tag_dept_data();
      d->did = did;
      d->pdid = did == 11 ? 10 : 0;
      d->present = 1;
      if (!directory.depts.update_dept(d)) delete d;
    }
    for (uint32_t uid : {1001u, 1002u, 1003u}) {
      auto* u = new tag_user_data();
      u->uid = uid;
      u->name = u"user";
      directory.users.add_or_update(u);
      directory.depts.add_membership(uid == 1003 ? 11 : 10, uid, uid - 1000);
    }
    directory.clubs.add_or_update_club(500, 1001, "club", "", 0, 0);
    directory.clubs.add_member_id(500, 1002);
    directory.groups.add_group(70, 0, "group", 0);
    directory.groups.add_member(70, 1003);
    directory.permission.set_from_text("111111111111111111111111");
  }
};

struct Reader {
  std::string what;
  bool packet;  // a whole packet with its head (a handler), else the unpacked bytes of a list
  std::function<void(World&, const uint8_t*, uint32_t)> read;
};

std::vector<Reader> readers() {
  std::vector<Reader> out;
  for (const tag_ptl_route& r : Tptl_protocol::default_routes()) {
    const ptl_handler handler = r.handler;
    out.push_back({std::to_string(r.number) + " " + r.what, true,
                   [handler](World& w, const uint8_t* p, uint32_t n) { handler(w.protocol.get(), p, n); }});
  }
  out.push_back({"the organisation list", false,
                 [](World& w, const uint8_t* p, uint32_t n) { apply_organisation(w.directory, p, n); }});
  out.push_back(
      {"the presence list", false, [](World& w, const uint8_t* p, uint32_t n) { apply_presence(w.directory, p, n); }});
  out.push_back(
      {"the users' texts", false, [](World& w, const uint8_t* p, uint32_t n) { apply_user_texts(w.directory, p, n); }});
  out.push_back({"the club list", false, [](World& w, const uint8_t* p, uint32_t n) {
                   uint32_t clubs = 0;
                   apply_clubs(w.directory, p, n, clubs);
                 }});
  out.push_back({"the organisation's order", false,
                 [](World& w, const uint8_t* p, uint32_t n) { apply_org_order(w.directory, p, n); }});
  out.push_back(
      {"the group list", false, [](World& w, const uint8_t* p, uint32_t n) { apply_groups(w.directory, p, n); }});
  out.push_back({"a club search's list", false,
                 [](World& w, const uint8_t* p, uint32_t n) { apply_club_search(w.club_results, p, n); }});
  out.push_back({"a packed list", false, [](World& w, const uint8_t* p, uint32_t n) {
                   std::vector<uint8_t> unpacked;
                   bool exact = false;
                   unpack_snapshot(w.zlib, p, n, unpacked, exact);
                 }});
  return out;
}

// Reads `bytes` alone in a buffer of their length; the largest allocation meanwhile.
size_t read_alone(World& w, const Reader& r, const std::vector<uint8_t>& bytes) {
  const std::vector<uint8_t> own(bytes);
  kvtest::AllocationWatch watch;
  r.read(w, own.empty() ? nullptr : own.data(), static_cast<uint32_t>(own.size()));
  return watch.available() ? watch.largest() : 0;
}

TEST(SessionReaders, EveryHandlerAndListParserReadsOnlyItsBytes) {
  kv_test::core_app();
  World w;
  for (const Reader& r : readers()) {
    SCOPED_TRACE(r.what);
    const uint32_t number = r.packet ? static_cast<uint32_t>(std::stoul(r.what)) : 0;
    for (uint8_t fill : {uint8_t{0}, uint8_t{0xFF}, uint8_t{'x'}}) {
      for (size_t n = 0; n <= kLongest; ++n) {
        std::vector<uint8_t> bytes(n, fill);
        if (r.packet && n >= kPacketHeadSize) write_packet_head(bytes.data(), number, static_cast<uint32_t>(n));
        w.seed();
        const size_t largest = read_alone(w, r, bytes);
        if (largest > allocation_bound(n)) {
          ADD_FAILURE() << n << " bytes of " << int(fill) << ": an allocation of " << largest << " bytes";
          break;
        }
      }
    }
    w.protocol->recreate_queue();
  }
}

// The organisation list: sections of a u32 length and their bytes, each list a u16 count and its
// entries.
struct Organisation {
  std::vector<uint8_t> bytes;
  std::vector<size_t> counts;  // where each list's count lies
};

void put_u16(std::vector<uint8_t>& b, uint16_t v) {
  b.push_back(static_cast<uint8_t>(v));
  b.push_back(static_cast<uint8_t>(v >> 8));
}
void put_u32(std::vector<uint8_t>& b, uint32_t v) {
  for (int i = 0; i < 4; ++i) b.push_back(static_cast<uint8_t>(v >> (8 * i)));
}
void put_text(std::vector<uint8_t>& b, const char* text) { b.insert(b.end(), text, text + std::strlen(text) + 1); }

Organisation organisation() {
  std::vector<std::vector<uint8_t>> sections(5);
  std::vector<uint8_t>& depts = sections[0];
  put_u16(depts, 1);
  put_u32(depts, 10);
  put_u32(depts, 0);
  put_u16(depts, 1);
  put_text(depts, "Sales");
  put_u32(depts, 0);
  put_u32(depts, 0);
  put_u16(depts, 1);
  std::vector<uint8_t>& users = sections[1];
  put_u16(users, 2);
  for (uint32_t uid : {1001u, 1002u}) {
    put_u32(users, uid);
    put_text(users, "anna");
    put_text(users, "Anna");
    put_u32(users, 0);
    put_u32(users, 0);
    put_text(users, "hello");
    users.push_back('1');
  }
  std::vector<uint8_t>& members = sections[2];
  put_u16(members, 2);
  for (uint32_t uid : {1001u, 1002u}) {
    put_u32(members, uid);
    put_u32(members, 10);
    put_u16(members, static_cast<uint16_t>(uid - 1000));
  }
  std::vector<uint8_t>& remarks = sections[3];
  put_u16(remarks, 1);
  put_u32(remarks, 1002);
  put_text(remarks, "boss");
  put_text(sections[4], "0");
  Organisation out;
  for (const std::vector<uint8_t>& s : sections) {
    put_u32(out.bytes, static_cast<uint32_t>(s.size()));
    if (&s != &sections[4]) out.counts.push_back(out.bytes.size());
    out.bytes.insert(out.bytes.end(), s.begin(), s.end());
  }
  return out;
}

TEST(SessionReaders, TheOrganisationListRefusesACountItsBytesDoNotHold) {
  const Organisation org = organisation();
  {
    tag_org_snapshot whole;
    ASSERT_TRUE(parse_organisation(org.bytes.data(), org.bytes.size(), whole)) << "the list as written";
    EXPECT_EQ(whole.users.size(), 2u);
    EXPECT_EQ(whole.members.size(), 2u);
  }
  for (size_t at : org.counts) {
    for (bool largest : {false, true}) {
      SCOPED_TRACE("the count at " + std::to_string(at) + (largest ? " at its largest" : " one past"));
      std::vector<uint8_t> b = org.bytes;
      const uint16_t count = load_u16(&b[at]);
      store_u16(&b[at], largest ? uint16_t{0xFFFF} : static_cast<uint16_t>(count + 1));
      tag_org_snapshot got;
      bool whole = true;
      size_t biggest = 0;
      bool watched = false;
      {
        kvtest::AllocationWatch watch;
        whole = parse_organisation(b.data(), b.size(), got);
        biggest = watch.largest();
        watched = watch.available();
      }
      EXPECT_FALSE(whole) << "a list its bytes do not hold is not whole";
      if (watched) {
        EXPECT_LE(biggest, allocation_bound(b.size())) << "nothing sized by the count";
      }
    }
  }
  for (size_t n = 0; n < org.bytes.size(); ++n) {
    const std::vector<uint8_t> cut(org.bytes.begin(), org.bytes.begin() + static_cast<long>(n));
    tag_org_snapshot got;
    EXPECT_FALSE(parse_organisation(cut.empty() ? nullptr : cut.data(), n, got)) << "cut at " << n;
  }
}

TEST(SessionReaders, APackedListStatingMoreThanItsBytesCanGiveIsRefused) {
  Tdll_zlib zlib;
  ASSERT_TRUE(zlib.load(u""));
  struct Row {
    const char* what;
    uint32_t stated;
    size_t packed;  // bytes after the stated size
    bool taken;
  } rows[] = {
      {"the largest list, from 16 bytes", kMaxSnapshot, 16, false},
      {"a megabyte, from 64 bytes", 1u << 20, 64, false},
      {"a kilobyte, from 64 bytes", 1024, 64, true},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.what);
    std::vector<uint8_t> blob(4 + r.packed, 0);
    store_u32(blob.data(), r.stated);
    std::vector<uint8_t> out;
    bool exact = false, taken = false;
    size_t biggest = 0;
    bool watched = false;
    {
      kvtest::AllocationWatch watch;
      taken = unpack_snapshot(zlib, blob.data(), blob.size(), out, exact);
      biggest = watch.largest();
      watched = watch.available();
    }
    EXPECT_EQ(taken, r.taken);
    EXPECT_FALSE(exact) << "the bytes are no deflate stream";
    if (watched) {
      EXPECT_LE(biggest, std::max<size_t>(r.taken ? r.stated : 0, 64 * 1024)) << "sized by the bytes";
    }
  }
}

}  // namespace
}  // namespace kv
