// Fuzz target over everything of the client session that reads bytes from the network. The input
// is taken three ways:
//   1. as one received packet: read field by field with the reader and the cursor, its variable
//      part opened (plain or compressed), sent through the dispatcher, and handed to every
//      handler of the command table whatever its command, with a directory of departments,
//      users, clubs and groups, a message transceiver and its store attached;
//   2. as the packets (cut at their declared lengths) a list download receives: size and piece
//      replies; when they make a whole blob, the parser of every list kind reads it;
//   3. as an unpacked snapshot of every list kind, read by every snapshot parser.
// Nothing may read or write outside the input or the buffers the code sized for it.
#include <stdlib.h>

#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "client/foundation/dll_zlib.h"
#include "client/foundation/run_base.h"
#include "client/session/directory.h"
#include "client/session/directory_snapshot.h"
#include "client/session/msg_transceiver.h"
#include "client/session/packet_io.h"
#include "client/session/ptl_handlers.h"
#include "client/session/run_net.h"
#include "client/store/imdb.h"
#include "testkit/temp_dir.h"
#include "tests/fuzz/fuzz_world.h"

namespace {

struct FuzzWorld {
  std::string folder;
  std::unique_ptr<kv::Trun_base> base;
  std::unique_ptr<kv::Trun_net> net;
  std::unique_ptr<kv::Tptl_protocol> protocol;
  std::unique_ptr<kv::Tdbx_imdb> store;
  std::unique_ptr<kv::Tfun_message_transceiver> transceiver;
  kv::Tdirectory directory;
  kv::Trun_findclubs club_results;
  kv::Tdll_zlib zlib;

  FuzzWorld() {
    folder = kvtest::make_temp_dir("kvsess-fuzz");
    base = std::make_unique<kv::Trun_base>(folder, folder);
    base->my_uid = 1001;
    net = std::make_unique<kv::Trun_net>(0, base.get(), nullptr);
    zlib.load(u"");
    protocol = std::make_unique<kv::Tptl_protocol>(0, net.get(), base.get(), &zlib);
    protocol->local_version = "1.0";
    protocol->set_directory(&directory);
    protocol->club_search_results = &club_results;
    net->set_protocol(protocol.get());
    store = std::make_unique<kv::Tdbx_imdb>();
    store->open_utf8(folder + "/msg.db");
    protocol->set_store(store.get());
    transceiver = std::make_unique<kv::Tfun_message_transceiver>(0, protocol.get(), store.get(), &directory);
  }
  ~FuzzWorld() {
    net.reset();
    transceiver.reset();
    protocol.reset();
    store.reset();
    std::string cmd = "rm -rf '" + folder + "'";
    if (folder != "/tmp") (void)std::system(cmd.c_str());
  }

  // The same small directory before every input: two departments, three users, a club, a group.
  void seed() {
    directory.clear();
    kv::Twrite_guard g(directory.lock);
    for (uint32_t did : {10u, 11u}) {
      auto* d = new kv::tag_dept_data();
      d->did = did;
      d->pdid = did == 11 ? 10 : 0;
      d->present = 1;
      if (!directory.depts.update_dept(d)) delete d;
    }
    for (uint32_t uid : {1001u, 1002u, 1003u}) {
      auto* u = new kv::tag_user_data();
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

// Every list parser of the protocol object over one finished download.
void parse_download(FuzzWorld& w, kv::Tmem_download& item) {
  w.seed();
  for (const kv::tag_ptl_work_route& r : kv::Tptl_protocol::work_routes()) r.parser(w.protocol.get(), &item);
}

}  // namespace

KV_FUZZ_WORLD(FuzzWorld)

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 65536) return 0;
  // A copy of exactly the input, so that any read past it is caught.
  std::vector<uint8_t> packet(data, data + size);
  const uint8_t* p = packet.empty() ? nullptr : packet.data();
  uint32_t length = static_cast<uint32_t>(packet.size());
  FuzzWorld& w = kvfuzz::world<FuzzWorld>();
  w.seed();

  // 1. One received packet.
  kv::Tget_protocol g(p, length);
  for (int i = 0; i < 64 && !g.failed(); ++i) {
    std::string s;
    uint32_t v32;
    uint16_t v16;
    uint64_t v64;
    switch (i % 4) {
      case 0: g.get_string(s); break;
      case 1: g.get_u32(v32); break;
      case 2: g.get_u16(v16); break;
      default: g.get_u64(v64); break;
    }
  }
  std::vector<uint8_t> storage;
  kv::TMemCursor c;
  if (kv::open_variable_part(p, length, &w.zlib, storage, c)) {
    std::string s;
    char small[16];
    while (c.get_string_cut(small, sizeof small) && c.get_string_cut(s, 64)) {
    }
  }
  for (uint32_t state : {kv::kNetLogin, kv::kNetKernel, kv::kNetAttached})
    w.protocol->dispatch_command(p, length, state);
  for (const kv::tag_ptl_route& r : kv::Tptl_protocol::default_routes()) r.handler(w.protocol.get(), p, length);

  // 2. The replies of a list download, packet after packet.
  {
    kv::Tmem_download item(0, 8, nullptr);
    item.sender = [](const void*, uint32_t) { return true; };
    uint32_t at = 0;
    while (length - at >= kv::kPacketHeadSize) {
      uint32_t n = kv::load_u32(p + at);
      if (n < kv::kPacketHeadSize || n > length - at) break;
      item.on_reply(p + at, n);
      at += n;
    }
    if (item.complete) parse_download(w, item);
  }

  // 3. The input as the unpacked bytes of every list kind.
  w.seed();
  kv::apply_organisation(w.directory, p, length);
  kv::apply_presence(w.directory, p, length);
  kv::apply_user_texts(w.directory, p, length);
  uint32_t clubs = 0;
  kv::apply_clubs(w.directory, p, length, clubs);
  kv::apply_org_order(w.directory, p, length);
  kv::apply_groups(w.directory, p, length);
  kv::apply_club_search(w.club_results, p, length);
  std::vector<uint8_t> unpacked;
  bool exact = false;
  kv::unpack_snapshot(w.zlib, p, length, unpacked, exact);

  w.protocol->recreate_queue();
  return 0;
}
