// upload_bench: the client's uploads of one 100 MiB file: to the login server as an offline file
// (Tfun_transferfile, 4096-byte pieces the server asks for one at a time, over loopback, after the
// session token of a signed-in user) and through the upload queue to a local web stub (the HTTP
// library bin/libkvweb.so posting the file as a form); and the file reader and writer of the
// transfers over 1 GiB handed in 4 KiB pieces, in memory-backed /dev/shm where there is one (so
// the figures are the code's, not the disk's under whatever else the machine writes). The
// database is the one named by KORVU_DB_* or one started here through scripts/db.
//
// The rates are wall time from the start of each upload to its end report (the login server's
// "stored", the queue's "done") and of the reader's and writer's loops (the writer's close
// included). The file the login server stored is compared with the one sent afterwards (corrupt:
// 1 when it differs). A leg that fails ends the run with 1 and no result line.
//
//   upload_bench [--size-mib N (100)] [--disk-mib M (1024)]
// Last line:
//   upload_bench size_mib=100 server_mb_per_s=A http_mb_per_s=B reader_gb_per_s=C writer_gb_per_s=D
//                corrupt=0
#include <QCoreApplication>
#include <QEventLoop>

#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "bench/common/bench_db.h"
#include "client/transfer/core/dll_kvweb.h"
#include "client/transfer/core/file_reader.h"
#include "client/transfer/core/file_writer.h"
#include "client/transfer/http_upload_queue.h"
#include "client/transfer/server_upload.h"
#include "client/transfer/tests/transfer_test_support.h"
#include "framework/tcp_socket.h"
#include "platform/binder.h"
#include "platform/codepage.h"
#include "platform/paths.h"
#include "server/gate/tests/gate_harness.h"
#include "testkit/temp_dir.h"
#include "testkit/transfer_client.h"

namespace {

uint64_t g_upload_size = 100u << 20;
uint64_t g_disk_size = 1ull << 30;
constexpr uint32_t kPiece = 4096;
constexpr const char* kToken = "bench-session-token";

using Clock = std::chrono::steady_clock;

double seconds_since(Clock::time_point t0) { return std::chrono::duration<double>(Clock::now() - t0).count(); }

// Runs the event loop until done() or the time is up; false on time-out.
bool pump_until(const std::function<bool()>& done, int timeout_ms) {
  const Clock::time_point end = Clock::now() + std::chrono::milliseconds(timeout_ms);
  while (!done()) {
    if (Clock::now() > end) return false;
    QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents, 50);
  }
  return true;
}

bool write_whole(const std::string& path, const std::vector<uint8_t>& data) {
  std::ofstream out(path, std::ios::binary);
  out.write(reinterpret_cast<const char*>(data.data()), static_cast<std::streamsize>(data.size()));
  return static_cast<bool>(out);
}

uint64_t file_size(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 ? static_cast<uint64_t>(st.st_size) : 0;
}

// Seconds of the upload to the login server; negative when it was not stored whole. `corrupt`
// tells whether the stored file differs from the one sent.
double server_upload(kvtest::TestDatabase& db, const std::string& local, bool& corrupt) {
  gatetest::Gate gate;
  if (!gatetest::load_fixture(db) ||
      !db.run(std::string("INSERT INTO gtimustate (uid,ustate,uguid,uip) VALUES (1,0,'") + kToken + "','127.0.0.1')") ||
      !gate.start(gatetest::gate_settings(db, gatetest::free_base_port(), 6866))) {
    std::fprintf(stderr, "upload_bench: the login server did not start\n");
    return -1;
  }
  kvtransfer_test::Recorder owner;
  kv::Tfun_transferfile upload(owner.Handle(), kv::kUploadKindValue, 1);
  const Clock::time_point t0 = Clock::now();
  if (!upload.prepare_upload(local, "0F2A-bench.trs", kv::kUploadOffline, 1) ||
      !upload.connect_to({"127.0.0.1", "127.0.0.1", static_cast<uint32_t>(gate.port), kToken})) {
    std::fprintf(stderr, "upload_bench: the upload to the login server did not start\n");
    return -1;
  }
  const bool ended = pump_until(
      [&] {
        return owner.count_of(kv::KVM_UPLOAD_STORED) + owner.count_of(kv::kTcpError) + owner.count_of(kv::kTcpClosed) >
               0;
      },
      600000);
  const double s = seconds_since(t0);
  const std::string stored = gate.folder.path() + "/data/transfer/0F2A-bench.trs";
  if (!ended || owner.count_of(kv::KVM_UPLOAD_STORED) != 1 || file_size(stored) != g_upload_size) {
    std::fprintf(stderr, "upload_bench: the login server did not store the file whole\n");
    return -1;
  }
  std::string sent, kept;
  corrupt =
      !kv::read_file(local, sent, g_upload_size + 1) || !kv::read_file(stored, kept, g_upload_size + 1) || sent != kept;
  return s;
}

// Seconds of the upload through the queue to the web stub; negative when the stub did not get the
// whole file.
double http_upload(const std::string& local) {
  kvweb_test::TestServer web;
  web.server().set_payload_max_length(g_upload_size * 2);
  std::atomic<uint64_t> received{0};
  // The stub counts the form's file bytes as they stream in and keeps none of them.
  web.server().Post("/data/fun_data_uploadobject.php",
                    [&](const httplib::Request&, httplib::Response& res, const httplib::ContentReader& reader) {
                      uint64_t n = 0;
                      reader([&](const httplib::MultipartFormData&) { return true; },
                             [&](const char*, size_t length) {
                               n += length;
                               return true;
                             });
                      received = n;
                      res.set_content("1", "text/plain");
                    });
  if (!web.start()) {
    std::fprintf(stderr, "upload_bench: the web stub did not start\n");
    return -1;
  }
  const std::string program = kvtransfer_test::build_dir();
  kv::Tdll_kvweb library;
  if (!library.load(kv::library_path(program, "kvweb"))) {
    std::fprintf(stderr, "upload_bench: bin/libkvweb.so did not load from %s\n", program.c_str());
    return -1;
  }
  const std::string base = web.url("/");
  kv::Thttp_upload_queue queue([&] { return kv::utf8_to_utf16(base); }, &library);
  kvtransfer_test::Recorder owner;
  const Clock::time_point t0 = Clock::now();
  queue.add(1, kv::utf8_to_utf16(local), u"userid=1&userpw=bench", nullptr, owner.Handle());
  const bool ended = pump_until(
      [&] { return owner.count_of(kv::KVM_UPLOAD_DONE) + owner.count_of(kv::KVM_UPLOAD_FAILED) > 0; }, 600000);
  const double s = seconds_since(t0);
  for (const kvtransfer_test::Received& r : owner.got)
    if (r.msg == kv::KVM_UPLOAD_DONE || r.msg == kv::KVM_UPLOAD_FAILED)
      queue.remove(reinterpret_cast<kv::Thttp_upload*>(r.lparam));
  if (!ended || owner.count_of(kv::KVM_UPLOAD_DONE) != 1 || received.load() != g_upload_size) {
    std::fprintf(stderr, "upload_bench: the web stub did not get the whole file (%llu bytes; done %zu, failed %zu)\n",
                 static_cast<unsigned long long>(received.load()), owner.count_of(kv::KVM_UPLOAD_DONE),
                 owner.count_of(kv::KVM_UPLOAD_FAILED));
    return -1;
  }
  return s;
}

// Seconds to write g_disk_size bytes in pieces through the writer; negative on a failure.
double write_disk(const std::string& path) {
  std::vector<uint8_t> piece(kPiece);
  for (uint32_t i = 0; i < kPiece; ++i) piece[i] = static_cast<uint8_t>(i * 7 + 1);
  const Clock::time_point t0 = Clock::now();
  kv::Tfun_writefile writer;
  if (!writer.open(path)) return -1;
  writer.set_expected_size(g_disk_size);
  bool complete = false;
  for (uint64_t done = 0; done < g_disk_size; done += kPiece) {
    if (!writer.write(piece.data(), kPiece, complete)) return -1;
  }
  writer.close();
  const double s = seconds_since(t0);
  return complete && file_size(path) == g_disk_size ? s : -1;
}

// Seconds to read the file back in pieces through the reader; negative on a failure.
double read_disk(const std::string& path) {
  std::vector<uint8_t> piece(kPiece);
  const Clock::time_point t0 = Clock::now();
  kv::Tfun_readfile reader(kv::kReadFileBuffer);
  if (!reader.open(path)) return -1;
  uint64_t total = 0;
  uint64_t sum = 0;
  bool end = false;
  while (!end) {
    uint32_t got = 0;
    if (!reader.read(piece.data(), kPiece, got, end)) return -1;
    total += got;
    sum += piece[0];
  }
  reader.close();
  const double s = seconds_since(t0);
  return total == g_disk_size && sum > 0 ? s : -1;
}

}  // namespace

int main(int argc, char** argv) {
  for (int i = 1; i < argc; i += 2) {
    const std::string a = argv[i];
    const long long v = i + 1 < argc ? std::atoll(argv[i + 1]) : 0;
    if (a == "--size-mib" && v >= 1 && v <= 4096) {
      g_upload_size = static_cast<uint64_t>(v) << 20;
    } else if (a == "--disk-mib" && v >= 1 && v <= 65536) {
      g_disk_size = static_cast<uint64_t>(v) << 20;
    } else {
      std::fprintf(stderr, "usage: upload_bench [--size-mib N (1-4096)] [--disk-mib M (1-65536)]\n");
      return 2;
    }
  }
  QCoreApplication app(argc, argv);
  kvbench::BenchDatabase bdb;
  if (!kvbench::open_bench_database("upload_bench", "/tmp/kvuploadbench-db-XXXXXX", bdb)) return 1;
  if (bdb.started_pid > 0) {
    setenv("KORVU_DB_HOST", bdb.host.c_str(), 1);
    setenv("KORVU_DB_PORT", bdb.port.c_str(), 1);
    setenv("KORVU_DB_USER", bdb.user.c_str(), 1);
    setenv("KORVU_DB_PASS", bdb.pass.c_str(), 1);
  }
  const std::string build = kv::dir_name(kv::dir_name(kv::module_path()));
  setenv("KORVU_BUILD_DIR", build.c_str(), 1);
  int rc = 1;
  {
    kvtest::TempDir dir("upload_bench");
    const std::string local = dir.file("upload.bin");
    std::string disk = dir.file("disk.bin");
    char shm[] = "/dev/shm/upload_bench-XXXXXX";
    const bool in_memory = ::mkdtemp(shm) != nullptr;
    if (in_memory) disk = std::string(shm) + "/disk.bin";
    // However the run ends, its files go (in memory they would hold the memory until a restart).
    const int dir_at_end = kvbench::at_end_run("rm -rf " + kvbench::shell_quote(dir.path()));
    const int shm_at_end = in_memory ? kvbench::at_end_run("rm -rf " + kvbench::shell_quote(std::string(shm))) : -1;
    double server_s = -1, http_s = -1, write_s = -1, read_s = -1;
    bool corrupt = false;
    if (!write_whole(local, transfertest::pattern(g_upload_size, 9))) {
      std::fprintf(stderr, "upload_bench: the file to upload could not be written\n");
    } else {
      kvtest::TestDatabase db;
      if (!db.ok()) {
        std::fprintf(stderr, "upload_bench: no test database\n");
      } else {
        server_s = server_upload(db, local, corrupt);
      }
      http_s = http_upload(local);
      write_s = write_disk(disk);
      read_s = write_s > 0 ? read_disk(disk) : -1;
    }
    if (in_memory) {
      ::unlink(disk.c_str());
      ::rmdir(shm);
    }
    kvbench::at_end_forget(shm_at_end);
    kvbench::at_end_forget(dir_at_end);
    const double mb = static_cast<double>(g_upload_size) / 1e6;
    const double gb = static_cast<double>(g_disk_size) / 1e9;
    // A leg that failed shows as "none" on the closing line of standard error.
    auto rate = [](double amount, double s, const char* format) {
      char text[32];
      if (s <= 0) return std::string("none");
      std::snprintf(text, sizeof text, format, amount / s);
      return std::string(text);
    };
    char figures[256];
    std::snprintf(figures, sizeof figures,
                  "size_mib=%llu server_mb_per_s=%s http_mb_per_s=%s reader_gb_per_s=%s writer_gb_per_s=%s corrupt=%d",
                  static_cast<unsigned long long>(g_upload_size >> 20), rate(mb, server_s, "%.1f").c_str(),
                  rate(mb, http_s, "%.1f").c_str(), rate(gb, read_s, "%.2f").c_str(), rate(gb, write_s, "%.2f").c_str(),
                  corrupt ? 1 : 0);
    const bool measured = server_s > 0 && http_s > 0 && write_s > 0 && read_s > 0;
    if (measured)
      std::printf("upload_bench %s\n", figures);
    else
      std::fprintf(stderr, "upload_bench: a leg failed: %s\n", figures);
    rc = measured && !corrupt ? 0 : 1;
  }
  kvbench::close_bench_database(bdb);
  return rc;
}
