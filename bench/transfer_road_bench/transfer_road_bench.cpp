// transfer_road_bench: one file of 50 MiB (--size-mib) sent between two real client programs
// through their chat windows against the whole system of scripts/stack, by each path a transfer
// can take, timed from the user's click to the last byte in place:
//   plain         the same bytes copied file to file through one plain loopback TCP socket;
//   direct        Ben receives from Anna's transfer listener;
//   relayed       Anna's listener reaches nobody, so Ben falls back to the kernel's relay and the
//                 data flows between the two clients' lanes;
//   offline up    Anna switches an offer to the server: her upload to the login server;
//   offline down  Ben fetches that file from the web service.
// Every received file is compared with the sent one: those that differ are counted (corrupt), as
// are the transfers that took another path than the one wanted (wrong_path); either fails the run.
// A leg that did not end fails it without a result line.
// Last line: "transfer_road_bench size_mib=50 plain_mb_per_s=P direct_mb_per_s=D
// relayed_mb_per_s=R offline_up_mb_per_s=U offline_down_mb_per_s=W corrupt=C wrong_path=X".
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <map>
#include <string>
#include <thread>

#include "bench/common/bench_reaper.h"
#include "platform/paths.h"
#include "testkit/loopback.h"
#include "tests/e2e/transfer_road.h"

namespace {

using namespace kv;
using namespace kv::transfer_road;
using Clock = std::chrono::steady_clock;

constexpr int kLegTimeoutMs = 600000;

double mb_per_s(qint64 bytes, Clock::time_point t0, Clock::time_point t1) {
  const double s = std::chrono::duration<double>(t1 - t0).count();
  return s > 0 ? static_cast<double>(bytes) / 1e6 / s : 0;
}

// The file copied through one loopback TCP connection into a second file; MB/s, 0 on failure.
double plain_copy(const QString& from, const QString& to, qint64 size) {
  int port = 0;
  const int listener = kvtest::listen_loopback(&port);
  if (listener < 0) return 0;
  const Clock::time_point t0 = Clock::now();
  std::thread writer([&] {
    const int out = kvtest::connect_loopback(port);
    QFile in(from);
    if (out < 0 || !in.open(QIODevice::ReadOnly)) {
      if (out >= 0) ::close(out);
      return;
    }
    QByteArray block(1 << 16, '\0');
    for (qint64 n; (n = in.read(block.data(), block.size())) > 0;) {
      for (qint64 sent = 0; sent < n;) {
        const ssize_t k = ::send(out, block.constData() + sent, static_cast<size_t>(n - sent), MSG_NOSIGNAL);
        if (k <= 0) break;
        sent += k;
      }
    }
    ::close(out);
  });
  qint64 got = 0;
  const int in = ::accept(listener, nullptr, nullptr);
  QFile out(to);
  if (in >= 0 && out.open(QIODevice::WriteOnly)) {
    QByteArray block(1 << 16, '\0');
    for (ssize_t k; (k = ::recv(in, block.data(), static_cast<size_t>(block.size()), 0)) > 0;) {
      if (out.write(block.constData(), k) != k) break;
      got += k;
    }
    out.close();
  }
  writer.join();
  const Clock::time_point t1 = Clock::now();
  if (in >= 0) ::close(in);
  ::close(listener);
  return got == size ? mb_per_s(size, t0, t1) : 0;
}

// Waits for `done`, looking every millisecond: a leg lasts a few tens of milliseconds, so the
// pause between two looks must not weigh in its figure. False after timeout_ms.
bool wait_closely(const std::function<bool()>& done, int timeout_ms) {
  const Clock::time_point end = Clock::now() + std::chrono::milliseconds(timeout_ms);
  while (!done()) {
    if (Clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

// Ben's newest node of that name that matches `wanted` (empty when none).
QJsonObject ben_node(Pair& p, const QString& name, const std::function<bool(const QJsonObject&)>& wanted) {
  QJsonObject found;
  for (const QJsonValue& v : nodes_of(*p.ben_)) {
    const QJsonObject n = v.toObject();
    if (n.value(QStringLiteral("name")).toString() == name && wanted(n)) found = n;
  }
  return found;
}

// Ben takes Anna's offer of that file and receives it; MB/s from his click, 0 when it did not
// arrive. A file that came by the wrong path or with other bytes counts in wrong_path or corrupt.
double receive_offer(Pair& p, const QString& sent, const QString& name, qint64 size, bool want_relayed, int& wrong_path,
                     int& corrupt) {
  const QJsonObject offer = p.ben_gets(name);
  if (offer.isEmpty()) return 0;
  const Clock::time_point t0 = Clock::now();
  if (!(*p.ben_)->control().click(kChat, offer.value(QStringLiteral("receive_button")).toString())) return 0;
  QString got;
  // The file in place (looked for here), then Ben's node finished (asked of his program).
  const bool done = wait_closely(
      [&] {
        return !(got = received_file(*p.ben_, name, size)).isEmpty() &&
               node_named(*p.ben_, name).value(QStringLiteral("state")).toInt() == 4;
      },
      kLegTimeoutMs);
  const Clock::time_point t1 = Clock::now();
  if (!done) {
    std::fprintf(stderr, "%s did not arrive: %s\n", name.toUtf8().constData(), nodes_described(*p.ben_).c_str());
    return 0;
  }
  if (node_named(*p.ben_, name).value(QStringLiteral("relayed")).toBool() != want_relayed) {
    std::fprintf(stderr, "%s took the wrong path\n", name.toUtf8().constData());
    ++wrong_path;
  }
  if (contents(got) != contents(sent)) {
    std::fprintf(stderr, "%s arrived with other bytes\n", name.toUtf8().constData());
    ++corrupt;
  }
  return mb_per_s(size, t0, t1);
}

}  // namespace

int main(int argc, char** argv) {
  int size_mib = 50;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string a = argv[i];
    if (a == "--size-mib") {
      size_mib = std::atoi(argv[i + 1]);
    } else {
      std::fprintf(stderr, "usage: transfer_road_bench [--size-mib N]\n");
      return 2;
    }
  }
  if (size_mib < 1 || size_mib > 4096) {
    std::fprintf(stderr, "usage: transfer_road_bench [--size-mib N (1-4096)]\n");
    return 2;
  }
  // The stack's programs and the client come from this build.
  ::setenv("KORVU_BUILD_DIR", dir_name(dir_name(module_path())).c_str(), 0);
  const qint64 size = static_cast<qint64>(size_mib) << 20;

  // However the run ends, every client program started ends and the clients' folders go (the
  // stack's watchdog stops the installation).
  std::map<qint64, int> clients_at_end;
  ControlledClient::started_hook() = [&](qint64 pid) {
    clients_at_end[pid] = kvbench::at_end_kill(static_cast<pid_t>(pid));
  };
  auto stopped = [&](Client& c) {
    const qint64 pid = c->pid();
    c->stop();
    if (clients_at_end.count(pid) != 0) kvbench::at_end_forget(clients_at_end[pid]);
    clients_at_end.erase(pid);
  };
  Pair p;
  std::vector<int> folders_at_end;
  for (const QTemporaryDir* d : {&p.anna_dir_, &p.ben_dir_, &p.files_})
    if (d->isValid())
      folders_at_end.push_back(kvbench::at_end_run("rm -rf " + kvbench::shell_quote(d->path().toStdString())));
  if (!p.ready()) {
    std::fprintf(stderr, "transfer_road_bench: the system did not come up\n");
    return 1;
  }
  const QString files = p.files_.path();
  const QString direct = make_file(files, QStringLiteral("direct.bin"), size);
  const QString relayed = make_file(files, QStringLiteral("relayed.bin"), size);
  const QString offline = make_file(files, QStringLiteral("offline.bin"), size);
  if (direct.isEmpty() || relayed.isEmpty() || offline.isEmpty()) return 1;

  int corrupt = 0, wrong_path = 0;
  const QString plain_to = files + QStringLiteral("/plain copy.bin");
  const double plain = plain_copy(direct, plain_to, size);
  if (plain > 0 && contents(plain_to) != contents(direct)) {
    std::fprintf(stderr, "the plain copy has other bytes\n");
    ++corrupt;
  }

  // Direct: Ben receives from Anna's listener.
  if (!p.start(p.ben_, p.ben_dir_, 1) || !p.start(p.anna_, p.anna_dir_, 0) || !p.open_window_for_ben() ||
      !p.anna_sends(direct))
    return 1;
  const double d = receive_offer(p, direct, QStringLiteral("direct.bin"), size, false, wrong_path, corrupt);

  // Relayed: Anna again, with a listener nobody reaches.
  stopped(*p.anna_);
  if (!p.start(p.anna_, p.anna_dir_, 0, true) || !p.open_window_for_ben() || !p.anna_sends(relayed)) return 1;
  const double r = receive_offer(p, relayed, QStringLiteral("relayed.bin"), size, true, wrong_path, corrupt);

  // Offline: Anna switches her offer to the server and uploads it; Ben fetches it.
  if (!p.anna_sends(offline)) return 1;
  const QString name = QStringLiteral("offline.bin");
  if (p.ben_gets(name).isEmpty()) return 1;
  const Clock::time_point up0 = Clock::now();
  if (!p.anna_switches_to_server(name)) return 1;
  const bool uploaded = (*p.anna_)->wait_until(
      [&] {
        const QJsonObject mine = node_named(*p.anna_, name);
        return mine.value(QStringLiteral("offline")).toBool() && mine.value(QStringLiteral("stopped")).toBool();
      },
      kLegTimeoutMs);
  const Clock::time_point up1 = Clock::now();
  double u = uploaded ? mb_per_s(size, up0, up1) : 0;
  if (!uploaded) std::fprintf(stderr, "the upload did not end: %s\n", nodes_described(*p.anna_).c_str());
  double w = 0;
  QJsonObject waiting;
  const auto is_waiting = [](const QJsonObject& n) {
    return n.value(QStringLiteral("offline")).toBool() && !n.value(QStringLiteral("stopped")).toBool();
  };
  if (uploaded &&
      (*p.ben_)->wait_until([&] { return !(waiting = ben_node(p, name, is_waiting)).isEmpty(); }, kLegTimeoutMs)) {
    const Clock::time_point t0 = Clock::now();
    QString got;
    const auto fetched = [](const QJsonObject& n) {
      return n.value(QStringLiteral("offline")).toBool() && n.value(QStringLiteral("state")).toInt() == 4;
    };
    if ((*p.ben_)->control().click(kChat, waiting.value(QStringLiteral("receive_button")).toString()) &&
        (*p.ben_)->wait_until(
            [&] {
              return !ben_node(p, name, fetched).isEmpty() && !(got = received_file(*p.ben_, name, size)).isEmpty();
            },
            kLegTimeoutMs)) {
      const Clock::time_point t1 = Clock::now();
      w = mb_per_s(size, t0, t1);
      if (contents(got) != contents(offline)) {
        std::fprintf(stderr, "the fetched file has other bytes\n");
        ++corrupt;
      }
    }
  }
  if (w == 0) std::fprintf(stderr, "the download did not end: %s\n", nodes_described(*p.ben_).c_str());

  // Ended here, as the pair's end would: nothing of them is left for the watcher.
  stopped(*p.ben_);
  stopped(*p.anna_);
  for (int h : folders_at_end) kvbench::at_end_forget(h);
  if (plain <= 0 || d <= 0 || r <= 0 || u <= 0 || w <= 0) {
    std::fprintf(stderr,
                 "transfer_road_bench: a leg did not end (plain %.1f, direct %.1f, relayed %.1f, offline up %.1f, "
                 "offline down %.1f MB/s)\n",
                 plain, d, r, u, w);
    return 1;
  }
  std::printf(
      "transfer_road_bench size_mib=%d plain_mb_per_s=%.1f direct_mb_per_s=%.1f relayed_mb_per_s=%.1f "
      "offline_up_mb_per_s=%.1f offline_down_mb_per_s=%.1f corrupt=%d wrong_path=%d\n",
      size_mib, plain, d, r, u, w, corrupt, wrong_path);
  std::fflush(stdout);
  return corrupt == 0 && wrong_path == 0 ? 0 : 1;
}
