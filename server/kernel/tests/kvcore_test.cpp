// bin/libkvcore.so loaded the way a host program loads it: kvcoreStart with the host's file in a
// temporary program folder, kvcoreStop.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <random>

#include "kernel_harness.h"
#include "platform/profile.h"
#include "testkit/loopback.h"
#include "testkit/test_database.h"

namespace {

using StartFn = uint8_t (*)(const char16_t*);
using StopFn = void (*)();

std::u16string wide(const std::string& s) { return std::u16string(s.begin(), s.end()); }

TEST(Kvcore, StartCreatesFoldersWritesPortsAndStopsClean) {
  kvtest::TestDatabase db;
  KV_REQUIRE_DB(db);
  kvtest::ProgramFolder folder;
  ASSERT_TRUE(folder.has_lib("libkvcore.so")) << "build kvcore first";
  int base = kvtest::free_base_port();
  int p2p = kvtest::free_base_port(true);
  // The base kernel port is taken: the kernel takes the next free one.
  int holder = kvtest::listen_loopback(nullptr, base, 1);
  ASSERT_GE(holder, 0);
  folder.write_settings(kvtest::settings_text(base, p2p, db.host(), db.port(), db.user(), db.pass(), db.name()));

  void* lib = dlopen((folder.path() + "/bin/libkvcore.so").c_str(), RTLD_NOW | RTLD_LOCAL);
  ASSERT_NE(lib, nullptr) << dlerror();
  auto start = reinterpret_cast<StartFn>(dlsym(lib, "kvcoreStart"));
  auto stop = reinterpret_cast<StopFn>(dlsym(lib, "kvcoreStop"));
  ASSERT_TRUE(start && stop);
  EXPECT_EQ(dlsym(lib, "_ZN2kv9Tsvr_main4stopEv"), nullptr);  // nothing else is exported

  int before = kvtest::thread_count();
  EXPECT_EQ(start(wide(folder.path() + "/bin/korvuhost").c_str()), 1);

  for (const char* sub : {"config", "log", "data", "webroot/files", "data/object", "data/photo", "data/ad",
                          "data/channel", "data/transfer"}) {
    EXPECT_TRUE(kv::dir_exists(folder.path() + "/" + sub)) << sub;
  }
  int kernel_run = kv::profile_get_int(folder.settings(), "base", "kernelport_run", 0);
  int p2p_run = kv::profile_get_int(folder.settings(), "base", "p2pport_run", 0);
  EXPECT_GT(kernel_run, base);  // base + 1 unless that one was taken too
  EXPECT_GE(p2p_run, p2p);
  // The schema is there.
  EXPECT_EQ(db.tables().size(), 18u);

  {
    // Clients stay connected through the stop.
    kvtest::Client c1(kernel_run), c2(kernel_run);
    ASSERT_TRUE(c1.connected());
    EXPECT_EQ(c1.status().size(), 28u);
    EXPECT_EQ(c2.status().size(), 28u);
    stop();
    EXPECT_TRUE(c1.closed_by_peer());
  }
  // The library's timer thread stays for the process; the engine's threads are gone.
  EXPECT_LE(kvtest::thread_count(), before + 1);
  close(holder);
  // A second start in the same process is not made (the host calls each entry once).
}

}  // namespace
