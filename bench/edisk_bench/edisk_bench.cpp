// edisk_bench: the cloud disk's listing of 100,000 entries made by the web service's listing
// script from a folder tree and parsed by the client into its cache; then 100 MiB up and down
// through the cloud-disk server over loopback with the client's transfer tasks (4096-byte blocks
// pulled one at a time, the session token checked by an access check of the benchmark's own).
// The file that came down is compared with the one that went up (corrupt: 1 when it differs).
//
//   edisk_bench [--folders F (100)] [--files N (999 per folder)] [--size-mib M (100)]
// Last line: "edisk_bench entries=N listing_ms=A parse_ms=B tcp_down_mb_per_s=C tcp_up_mb_per_s=D
// corrupt=0".
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>

#include "bench/common/bench_reaper.h"
#include "client/transfer/core/edisk_http.h"
#include "client/transfer/core/edisk_list.h"
#include "client/transfer/edisk_transfer.h"
#include "platform/paths.h"
#include "server/drive/tests/drive_harness.h"
#include "server/websvc/web_edisk.h"
#include "testkit/loopback.h"
#include "testkit/temp_dir.h"

namespace {

size_t g_folders = 100;
size_t g_files_per_folder = 999;  // with the folders: 100,000 entries
size_t g_size = 100u << 20;

double ms_since(std::chrono::steady_clock::time_point t0) {
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
}

class OpenAccess : public kv::drive::Tdrive_access {
 public:
  bool users_at(const std::string&, std::vector<uint32_t>& uids) override {
    uids = {1};
    return true;
  }
  bool any_member(uint32_t, const std::vector<uint32_t>&) override { return true; }
  uint32_t user_of_token(const std::string& token, const std::string&) override { return token == "tok" ? 1 : 0; }
  bool has_right(uint32_t, int) override { return true; }
  bool quota_mib(uint16_t, uint32_t, uint64_t& mib) override {
    mib = 1u << 20;
    return true;
  }
};

// Runs a task to its end; false when it did not finish well within five minutes.
bool finish(kv::Tfun_edisk_transfer& task, const kv::tag_upload_target& target) {
  if (!task.connect_to(target)) return false;
  for (int i = 0; i < 300000 && !task.done(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  return task.done();
}

}  // namespace

int main(int argc, char** argv) {
  for (int i = 1; i < argc; i += 2) {
    const std::string a = argv[i];
    const long v = i + 1 < argc ? std::atol(argv[i + 1]) : 0;
    if (a == "--folders" && v >= 1 && v <= 10000) {
      g_folders = static_cast<size_t>(v);
    } else if (a == "--files" && v >= 0 && v <= 100000) {
      g_files_per_folder = static_cast<size_t>(v);
    } else if (a == "--size-mib" && v >= 1 && v <= 4096) {
      g_size = static_cast<size_t>(v) << 20;
    } else {
      std::fprintf(stderr, "usage: edisk_bench [--folders F] [--files N] [--size-mib M]\n");
      return 2;
    }
  }
  std::string build = kv::dir_name(kv::dir_name(kv::module_path()));
  setenv("KORVU_BUILD_DIR", build.c_str(), 1);
  kvtest::TempDir tree("kvediskbench");
  if (!tree.ok()) return 1;
  // However the run ends, its folders go (the listing's and the transfers').
  const int tree_at_end = kvbench::at_end_run("rm -rf " + kvbench::shell_quote(tree.path()));

  // The listing.
  for (size_t f = 0; f < g_folders; ++f) {
    const std::string folder = tree.path() + "/folder " + std::to_string(f);
    if (!kv::make_dirs(folder)) return 1;
    for (size_t i = 0; i < g_files_per_folder; ++i) {
      if (!kv::write_file_atomic(folder + "/file " + std::to_string(i) + ".txt", "")) return 1;
    }
  }
  auto t0 = std::chrono::steady_clock::now();
  const std::string doc = kv::websvc::edisk_listing("", "", tree.path());
  const double listing_ms = ms_since(t0);
  kv::Trun_edisklist cache;
  t0 = std::chrono::steady_clock::now();
  const bool parsed = kv::parse_edisk_listing(doc, cache);
  const double parse_ms = ms_since(t0);
  const size_t entries = cache.count(kv::kDiskShared);
  if (!parsed || entries != g_folders * (g_files_per_folder + 1)) {
    std::fprintf(stderr, "edisk_bench: the listing gave %zu entries\n", entries);
    return 1;
  }

  // 100 MiB each way.
  drivetest::Drive drive;
  if (!drive.start(drivetest::settings_for(nullptr, 1),
                   "[edisk]\ndiskport=" + std::to_string(kvtest::free_base_port()) + "\nsharesize=100000\n", false,
                   std::make_unique<OpenAccess>())) {
    std::fprintf(stderr, "edisk_bench: the cloud-disk server did not start\n");
    return 1;
  }
  for (int i = 0; i < 1000; ++i) {
    int fd = kvtest::connect_loopback(drive.port);
    if (fd >= 0) {
      ::close(fd);
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  kv::tag_upload_target target;
  target.host = "127.0.0.1";
  target.port = static_cast<uint32_t>(drive.port);
  target.token = "tok";
  kvtest::TempDir local("kvediskbenchlocal");
  const int local_at_end = kvbench::at_end_run("rm -rf " + kvbench::shell_quote(local.path()));
  std::string data(g_size, '\0');
  for (size_t i = 0; i < g_size; ++i) data[i] = static_cast<char>((i * 2654435761u) >> 13);
  if (!kv::write_file_atomic(local.path() + "/up.bin", data)) return 1;

  kv::Tfun_edisk_transfer up(0, 0, 1, 0);
  up.prepare_upload(local.path() + "/up.bin", "\\bench.bin");
  t0 = std::chrono::steady_clock::now();
  const bool up_ok = finish(up, target) && up.get_result_text() == "bench.bin";
  const double up_ms = ms_since(t0);
  kv::Tfun_edisk_transfer down(0, 0, 1, 0);
  down.prepare_download(local.path() + "/down.bin", "\\bench.bin");
  t0 = std::chrono::steady_clock::now();
  bool down_ok = finish(down, target);
  const double down_ms = ms_since(t0);
  std::string got;
  down_ok = down_ok && kv::read_file(local.path() + "/down.bin", got) && got.size() == data.size();
  const bool corrupt = down_ok && got != data;
  if (!up_ok || !down_ok) {
    std::fprintf(stderr, "edisk_bench: a transfer failed (up %d, down %d)\n", up_ok, down_ok);
    return 1;
  }
  // Both folders go with their owners at the return.
  kvbench::at_end_forget(local_at_end);
  kvbench::at_end_forget(tree_at_end);
  const double mib = g_size / 1048576.0;
  std::printf("listing of %zu entries: made in %.0f ms (%zu bytes), parsed in %.0f ms\n", entries, listing_ms,
              doc.size(), parse_ms);
  std::printf(
      "edisk_bench entries=%zu listing_ms=%.0f parse_ms=%.0f tcp_down_mb_per_s=%.1f tcp_up_mb_per_s=%.1f corrupt=%d\n",
      entries, listing_ms, parse_ms, mib / (down_ms / 1000), mib / (up_ms / 1000), corrupt ? 1 : 0);
  return corrupt ? 1 : 0;
}
