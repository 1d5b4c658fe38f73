// The relayed-transfer library bin/libkvlane.so, loaded as the client loads it: a file and a folder
// tree moved between a sender on 127.0.0.2 and a receiver on 127.0.0.3 through a relay that loses
// and reorders datagrams; system datagrams reach the packet callback.
#include <gtest/gtest.h>

#include <dlfcn.h>
#include <sys/stat.h>

#include <atomic>
#include <cstdlib>

#include "client/platform/tests/test_app.h"
#include "client/transfer/core/rendezvous.h"
#include "client/transfer/kvlane_loader.h"
#include "direct_test_support.h"
#include "framework/packet.h"

namespace {

using directtest::Recorder;
using directtest::TempFolder;
using kv_test::pump_until;

std::string library_file() {
  const char* build = std::getenv("KORVU_BUILD_DIR");
  return std::string(build != nullptr ? build : ".") + "/bin/libkvlane.so";
}

struct Lane {
  kv::CkvlaneLoader loader;
  IkvlaneSender* sender = nullptr;
  IkvlaneRecver* recver = nullptr;
  Recorder sender_node, receiver_node;
  Lane() {
    kv_test::core_app();
    EXPECT_TRUE(loader.load(library_file())) << library_file();
    loader.create_sender(&sender);
    loader.create_recver(&recver);
    sender->init(sender_node.Handle(), "127.0.0.2");
    recver->init(receiver_node.Handle(), "127.0.0.3", 1400);
  }
  ~Lane() {
    loader.delete_sender(&sender);
    loader.delete_recver(&recver);
    kv_test::pump_until([] { return false; }, 2);  // reports posted before the end are handled
  }
};

uint64_t size_of(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 ? static_cast<uint64_t>(st.st_size) : 0;
}

TEST(Kvlane, FilesAndTreesCrossALossyPath) {
  TempFolder t;
  ASSERT_TRUE(directtest::write_file(t / "data.bin", 6ull << 20, 4));
  ASSERT_TRUE(directtest::make_sample_tree(t / "docs"));
  uint64_t tree_total = 0;
  for (const auto& [n, b] : directtest::tree_of(t / "docs")) tree_total += b == "d" ? 0 : b.size();
  ASSERT_TRUE(directtest::make_folder(t / "in"));
  const struct {
    const char* name;
    bool folder;
    double loss;
  } rows[] = {
      {"a file, 5% lost and 5% reordered", false, 0.05},
      {"a tree, 5% lost and 5% reordered", true, 0.05},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    directtest::LossyRelay relay(r.loss, 0.05);
    Lane lane;
    const uint64_t total = r.folder ? tree_total : size_of(t / "data.bin");
    if (r.folder) lane.recver->set_save_folder((t / "in").c_str());
    else lane.recver->set_save_file((t / "in/data.bin").c_str());
    lane.recver->set_file_size(total);
    lane.recver->start();
    lane.sender->set_peer("127.0.0.1", relay.a_port());
    lane.recver->set_peer("127.0.0.1", relay.b_port());
    // Each side speaks first through the relay, as 2007 and 2008 do.
    const std::vector<uint8_t> hello_s = kv::build_lane_answer(kv::kCmdLaneProbeAnswer, 1, 2);
    const std::vector<uint8_t> hello_r = kv::build_lane_answer(kv::kCmdLaneReady, 1, 2);
    lane.sender->send(hello_s.data(), static_cast<uint32_t>(hello_s.size()));
    lane.recver->send(hello_r.data(), static_cast<uint32_t>(hello_r.size()));
    ASSERT_TRUE(pump_until([&] { return relay.knows_both(); }));
    if (r.folder) lane.sender->send_folder((t / "docs").c_str());
    else lane.sender->send_file((t / "data.bin").c_str());
    ASSERT_TRUE(pump_until([&] {
      return lane.receiver_node.whole_reports() > 0 && lane.sender_node.whole_reports() > 0;
    }, 12000));
    EXPECT_GT(relay.dropped(), 0u);
    if (r.folder) {
      EXPECT_EQ(directtest::tree_of(t / "in/docs"), directtest::tree_of(t / "docs"));
      char name[64];
      lane.recver->get_folder_name(name, sizeof name);
      EXPECT_STREQ(name, "docs");
    } else {
      EXPECT_TRUE(directtest::same_file(t / "in/data.bin", t / "data.bin"));
      char path[512];
      lane.recver->get_file_path(path, sizeof path);
      EXPECT_EQ(std::string(path), t / "in/data.bin");
    }
    lane.loader.delete_sender(&lane.sender);
    lane.loader.delete_recver(&lane.recver);
    pump_until([] { return false; }, 2);
    EXPECT_EQ(lane.receiver_node.whole_reports(), 1) << "done equals total once";
    EXPECT_EQ(lane.sender_node.whole_reports(), 1);
    EXPECT_EQ(lane.receiver_node.progress.back().total, total);
    EXPECT_EQ(lane.receiver_node.progress.back().flag, 1);
  }
}

// The library's seam for the longest wait of an idle object's thread (milliseconds).
void set_idle_wait(uint32_t ms) {
  void* module = ::dlopen(library_file().c_str(), RTLD_NOW | RTLD_LOCAL);  // the loaded one
  ASSERT_NE(module, nullptr) << library_file();
  auto set = reinterpret_cast<void (*)(uint32_t)>(::dlsym(module, "kvlaneSetIdleWait"));
  ASSERT_NE(set, nullptr);
  set(ms);
  ::dlclose(module);
}

// A send queued while both threads wait with nothing to do leaves at once: with the idle wait an
// hour long, only the wake-up of the sending thread can carry these transfers, run straight
// between the two objects (whole runs of datagrams on loopback) to the same bytes.
TEST(Kvlane, ASendQueuedWhileIdleLeavesAtOnce) {
  TempFolder t;
  const struct {
    const char* name;
    uint64_t size;
  } rows[] = {
      {"one segment", 1000},
      {"runs of whole datagrams and a short last one", (3ull << 20) + 777},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    ASSERT_TRUE(directtest::write_file(t / "data.bin", r.size, 9));
    std::unique_ptr<Lane> lane = std::make_unique<Lane>();  // loads the library
    set_idle_wait(3600000);
    lane = std::make_unique<Lane>();  // threads that wait an hour when idle
    lane->recver->set_save_file((t / "got.bin").c_str());
    lane->recver->set_file_size(r.size);
    lane->recver->start();
    lane->sender->set_peer("127.0.0.3", lane->recver->local_port());
    lane->recver->set_peer("127.0.0.2", lane->sender->local_port());
    lane->sender->send_file((t / "data.bin").c_str());
    const bool whole = pump_until(
        [&] { return lane->receiver_node.whole_reports() > 0 && lane->sender_node.whole_reports() > 0; }, 12000);
    lane.reset();  // deleting an idle object does not wait for its hour either
    set_idle_wait(0);
    ASSERT_TRUE(whole);
    EXPECT_TRUE(directtest::same_file(t / "got.bin", t / "data.bin"));
    ASSERT_EQ(::unlink((t / "got.bin").c_str()), 0);
  }
}

// System datagrams go to the callback (with their source), until it is detached.
TEST(Kvlane, SystemDatagramsReachTheCallback) {
  Lane lane;
  static std::atomic<int> calls{0};
  static std::atomic<uint32_t> command{0};
  calls = 0;
  lane.sender->set_packet_callback(
      [](const char* address, uint16_t, const uint8_t* packet, uint32_t length, void*) {
        if (std::string(address) == "127.0.0.3") {
          command = kv::packet_command(packet);
          ++calls;
        }
      },
      nullptr);
  lane.recver->set_peer("127.0.0.2", lane.sender->local_port());
  const std::vector<uint8_t> probe = kv::build_lane_probe({});
  lane.recver->send(probe.data(), static_cast<uint32_t>(probe.size()));
  ASSERT_TRUE(pump_until([] { return calls.load() == 1; }));
  EXPECT_EQ(command.load(), kv::kCmdLaneProbe);
  lane.sender->set_packet_callback(nullptr, nullptr);
  const std::vector<uint8_t> bad = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13};
  lane.recver->send(bad.data(), static_cast<uint32_t>(bad.size()));
  lane.recver->send(probe.data(), static_cast<uint32_t>(probe.size()));
  // A second callback, then a last datagram: once that one arrived, the two before it have been
  // read (one socket reads in order); the first callback saw neither, and bytes that are no packet
  // reach no callback.
  static std::atomic<int> later{0};
  static std::atomic<int> junk{0};
  later = junk = 0;
  lane.sender->set_packet_callback(
      [](const char*, uint16_t, const uint8_t* packet, uint32_t length, void*) {
        if (length == 13) ++junk;
        else if (kv::packet_command(packet) == kv::kCmdLaneReady) ++later;
      },
      nullptr);
  const std::vector<uint8_t> last = kv::build_lane_answer(kv::kCmdLaneReady, 1, 2);
  lane.recver->send(last.data(), static_cast<uint32_t>(last.size()));
  ASSERT_TRUE(pump_until([] { return later.load() >= 1; }));
  EXPECT_EQ(junk.load(), 0);
  EXPECT_EQ(calls.load(), 1);
}

}  // namespace
