// transfer_bench: 100 MiB up and down over loopback through the login server (an offline file,
// after a sign-in, sent as the user who signed in) and through the cloud-disk server (the user's
// own disk), each request carrying the session token the kernel's presence table holds for the
// user, with the desktop client's 4096-byte pieces pulled one at a time. The database is the one
// named by KORVU_DB_* or one started here through scripts/db. --small: 4 MiB.
// Every file must come back whole and equal. Last line: "transfer_bench upload_mb_per_s=X
// download_mb_per_s=Y mib=N failed=F corrupt=C" over both servers (F: transfers that did not
// complete; C: files that came back other than sent; the run then ends with 1). A run that could
// not measure (no database, a server that did not start) ends with 1 and no such line.
#include <mysql.h>
#include <signal.h>
#include <sys/wait.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <random>
#include <string>

#include "bench/common/bench_db.h"
#include "platform/paths.h"
#include "platform/profile.h"
#include "server/drive/drive.h"
#include "testkit/transfer_client.h"
#include "server/gate/gate.h"
#include "server/gate/tests/gate_harness.h"
#include "server/kernel/database.h"

namespace {

constexpr size_t kSize = 100u << 20;
constexpr size_t kSmallSize = 4u << 20;

double seconds_since(std::chrono::steady_clock::time_point t0) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

struct Figures {
  double up = 0, down = 0;  // seconds
  bool measured = false;    // the server started and the transfers ran
  bool complete = false;    // the upload completed and the download found the file
  bool equal = false;       // the file came back as sent
};

constexpr const char* kToken = "bench-session-token";

Figures measure(int port, uint32_t id, uint16_t kind, const std::string& name, bool cloud_disk,
                const std::vector<uint8_t>& data) {
  Figures f;
  f.measured = true;
  auto t0 = std::chrono::steady_clock::now();
  auto up = transfertest::upload(port, "127.0.0.1", id, kind, name, data, cloud_disk, 0, kToken);
  f.up = seconds_since(t0);
  if (!up.complete) return f;
  t0 = std::chrono::steady_clock::now();
  auto down = transfertest::download(port, "127.0.0.1", id, kind, name, cloud_disk, kToken);
  f.down = seconds_since(t0);
  f.complete = down.found;
  f.equal = down.found && down.data == data;
  return f;
}

}  // namespace

int main(int argc, char** argv) {
  size_t size = kSize;
  for (int i = 1; i < argc; ++i) {
    if (std::string(argv[i]) == "--small") {
      size = kSmallSize;
    } else {
      std::fprintf(stderr, "usage: transfer_bench [--small]\n");
      return 2;
    }
  }
  kvbench::BenchDatabase bdb;
  if (!kvbench::open_bench_database("transfer_bench", "/tmp/kvtransferbench-db-XXXXXX", bdb)) return 1;
  if (bdb.started_pid > 0) {
    setenv("KORVU_DB_HOST", bdb.host.c_str(), 1);
    setenv("KORVU_DB_PORT", bdb.port.c_str(), 1);
    setenv("KORVU_DB_USER", bdb.user.c_str(), 1);
    setenv("KORVU_DB_PASS", bdb.pass.c_str(), 1);
  }
  int rc = 1;
  {
    kvtest::TestDatabase db;
    if (!db.ok() || !gatetest::load_fixture(db) ||
        !db.run(std::string("INSERT INTO gtimustate (uid,ustate,uguid,uip) VALUES (1,1,'") + kToken + "','127.0.0.1')")) {
      std::fprintf(stderr, "transfer_bench: the fixture could not be made\n");
    } else {
      const std::vector<uint8_t> data = transfertest::pattern(size, 5);
      std::string build = kv::dir_name(kv::dir_name(kv::module_path()));
      setenv("KORVU_BUILD_DIR", build.c_str(), 1);
      Figures gate_f, drive_f;
      {
        gatetest::GateFolder folder;
        kvbench::AtEndScope folder_at_end(kvbench::at_end_run("rm -rf " + kvbench::shell_quote(folder.path())));
        folder.write("/config/svrconfig.ini", gatetest::gate_settings(db, gatetest::free_base_port(), 6866));
        kv::gate::Tsvr_main gate;
        kv::gate::tag_gate_options o;
        o.connect_core = false;
        if (gate.start(folder.path(), o)) {
          kvtest::Client c(gate.login_port(), "127.0.0.1");
          c.send_packet(12, gatetest::login_body("alice", gatetest::digest("secret")));
          gatetest::read_packet(c);
          gate_f = measure(gate.login_port(), 1, 7, "bench.trs", false, data);
        }
        gate.stop();
      }
      {
        gatetest::GateFolder folder;
        kvbench::AtEndScope folder_at_end(kvbench::at_end_run("rm -rf " + kvbench::shell_quote(folder.path())));
        folder.write("/config/svrconfig.ini", gatetest::gate_settings(db, gatetest::free_base_port(), 1));
        std::random_device rd;
        folder.write("/config/edisksvr.ini",
                     "[edisk]\ndiskport=" + std::to_string(gatetest::free_base_port()) + "\n");
        kv::drive::Tsvr_main drive;
        kv::drive::tag_drive_options o;
        o.connect_core = false;
        if (drive.start(folder.path(), o)) drive_f = measure(drive.disk_port(), 1, 15, "\\bench.bin", true, data);
        drive.stop();
      }
      const double mib = static_cast<double>(size) / 1048576.0;
      if (gate_f.measured && drive_f.measured) {
        const int failed = !gate_f.complete + !drive_f.complete;
        const int corrupt = (gate_f.complete && !gate_f.equal) + (drive_f.complete && !drive_f.equal);
        std::printf("login server: upload %.1f MiB/s, download %.1f MiB/s\n", mib / gate_f.up, mib / gate_f.down);
        std::printf("cloud-disk server: upload %.1f MiB/s, download %.1f MiB/s\n", mib / drive_f.up,
                    mib / drive_f.down);
        std::printf("transfer_bench upload_mb_per_s=%.1f download_mb_per_s=%.1f mib=%.0f failed=%d corrupt=%d\n",
                    2 * mib / (gate_f.up + drive_f.up), 2 * mib / (gate_f.down + drive_f.down), mib, failed, corrupt);
        rc = failed == 0 && corrupt == 0 ? 0 : 1;
      } else {
        std::fprintf(stderr, "transfer_bench: a server did not start (login server %d, cloud-disk server %d)\n",
                     gate_f.measured, drive_f.measured);
      }
    }
  }
  kvbench::close_bench_database(bdb);
  return rc;
}
