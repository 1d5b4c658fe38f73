// direct_bench: one file of size_mib MiB (default 1024) moved between two clients on loopback, each
// from its own 127.0.0.x address, four ways in one run:
//   plain:  a thread reads the file and writes it to a plain loopback TCP socket, another reads the
//           socket and writes the copy (the yardstick);
//   direct: the transfer listener, its sender and the receiver, as two clients use them;
//   kvlane: the relayed-transfer library bin/libkvlane.so, sender and receiver addressing each
//           other;
//   kvlane_loss: the same through a relay on loopback that loses 2% of the datagrams.
// Each copy is compared with the file (corrupt: how many differ); dirty pages are written back
// before each run. A copy that does not end ends the run with 1 and no result line. Last line:
// "direct_bench size_mib=N plain_mb_per_s=P direct_mb_per_s=D kvlane_mb_per_s=L kvlane_loss_mb_per_s=M
// corrupt=C" (MB = 10^6 bytes).
#include <QCoreApplication>
#include <QEventLoop>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>
#include <thread>

#include "bench/common/bench_reaper.h"
#include "client/platform/messages.h"
#include "client/transfer/core/rendezvous.h"
#include "client/transfer/kvlane_loader.h"
#include "client/transfer/socket_calls.h"
#include "client/transfer/tcp_recver.h"
#include "client/transfer/tcp_server.h"
#include "client/transfer/tests/direct_test_support.h"
#include "platform/paths.h"

namespace {

using directtest::Recorder;
using Clock = std::chrono::steady_clock;

constexpr const char* kSenderAddress = "127.0.0.2";
constexpr const char* kReceiverAddress = "127.0.0.3";
constexpr double kLimitSeconds = 600;

double seconds_since(Clock::time_point t0) { return std::chrono::duration<double>(Clock::now() - t0).count(); }

// Runs the event loop until done() or the limit; false at the limit.
bool pump_until(const std::function<bool()>& done) {
  const auto t0 = Clock::now();
  while (!done()) {
    if (seconds_since(t0) > kLimitSeconds) return false;
    QCoreApplication::processEvents(QEventLoop::AllEvents);
    if (!done()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

// Compares two files in 1 MiB pieces.
bool same_file(const std::string& a, const std::string& b) {
  const int fa = ::open(a.c_str(), O_RDONLY), fb = ::open(b.c_str(), O_RDONLY);
  bool same = fa >= 0 && fb >= 0;
  std::vector<char> x(1 << 20), y(1 << 20);
  while (same) {
    const ssize_t n = ::read(fa, x.data(), x.size());
    const ssize_t m = ::read(fb, y.data(), y.size());
    if (n != m || n < 0) same = false;
    else if (n == 0) break;
    else same = std::memcmp(x.data(), y.data(), static_cast<size_t>(n)) == 0;
  }
  if (fa >= 0) ::close(fa);
  if (fb >= 0) ::close(fb);
  return same;
}

// The yardstick: read(2) and send(2) on one side, recv(2) and write(2) on the other.
double plain_copy(const std::string& from, const std::string& to) {
  const int listener = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  kv::make_ipv4_address(kSenderAddress, 0, a);
  if (::bind(listener, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(listener, 1) != 0) return -1;
  const uint16_t port = kv::bound_port_of(listener);
  const auto t0 = Clock::now();
  std::thread sender([&] {
    const int peer = ::accept(listener, nullptr, nullptr);
    const int in = ::open(from.c_str(), O_RDONLY);
    std::vector<char> buffer(1 << 20);
    ssize_t n;
    while ((n = ::read(in, buffer.data(), buffer.size())) > 0) {
      for (ssize_t done = 0; done < n;) {
        const ssize_t sent = ::send(peer, buffer.data() + done, static_cast<size_t>(n - done), MSG_NOSIGNAL);
        if (sent <= 0) break;
        done += sent;
      }
    }
    ::close(in);
    ::close(peer);
  });
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in local{}, remote{};
  kv::make_ipv4_address(kReceiverAddress, 0, local);
  kv::make_ipv4_address(kSenderAddress, port, remote);
  ::bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local);
  double seconds = -1;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&remote), sizeof remote) == 0) {
    const int out = ::open(to.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    std::vector<char> buffer(1 << 20);
    ssize_t n;
    while ((n = ::recv(fd, buffer.data(), buffer.size(), 0)) > 0) {
      if (::write(out, buffer.data(), static_cast<size_t>(n)) != n) break;
    }
    ::close(out);
    seconds = seconds_since(t0);
  }
  ::close(fd);
  sender.join();
  ::close(listener);
  return seconds;
}

// The direct transfer: the sending client's listener on 127.0.0.2, the receiver from 127.0.0.3.
double direct_copy(const std::string& from, const std::string& to, uint64_t size) {
  Recorder sender_main, sender_node, receiver_node;
  kv::Ttcp_windows host(sender_main.Handle());
  host.create_window("korvu_tcp_server_windows_class");
  if (!host.start_server(3600, kSenderAddress)) return -1;
  kv::Ttcp_recver recver(receiver_node.Handle());
  receiver_node.on_socket = [&](kv::WPARAM w, kv::LPARAM l) { recver.on_socket_event(w, l); };
  kv::tag_file_offer offer;
  offer.sender_uid = 1;
  offer.receiver_uid = 2;
  offer.key = kv::new_offer_key();
  offer.size = size;
  host.server()->add_offer(offer.key, offer.sender_uid, offer.receiver_uid);
  recver.prepare_file(to);
  recver.set_request(offer);
  recver.set_bind_address(kReceiverAddress);
  const auto t0 = Clock::now();
  if (!recver.connect(kSenderAddress, host.server()->port())) return -1;
  if (!pump_until([&] { return !sender_main.requests.empty(); })) return -1;
  if (!host.server()->start_send(sender_main.requests.back().connection_id, from, false, sender_node.Handle())) return -1;
  if (!pump_until([&] { return recver.state() != kv::kJobRunning && receiver_node.whole_reports() > 0; })) return -1;
  const double seconds = seconds_since(t0);
  if (recver.state() != kv::kJobCompleted) return -1;
  pump_until([&] { return host.server()->connection_count() == 0; });
  return seconds;
}

// The relayed-transfer library; through a relay that loses `loss` of the datagrams when above 0.
double kvlane_copy(kv::CkvlaneLoader& loader, const std::string& from, const std::string& to, uint64_t size,
                   double loss) {
  Recorder sender_node, receiver_node;
  IkvlaneSender* sender = nullptr;
  IkvlaneRecver* recver = nullptr;
  loader.create_sender(&sender);
  loader.create_recver(&recver);
  sender->init(sender_node.Handle(), kSenderAddress);
  recver->init(receiver_node.Handle(), kReceiverAddress, 1400);
  recver->set_save_file(to.c_str());
  recver->set_file_size(size);
  recver->start();
  std::unique_ptr<directtest::LossyRelay> relay;
  if (loss > 0) {
    relay = std::make_unique<directtest::LossyRelay>(loss, 0.0);
    sender->set_peer("127.0.0.1", relay->a_port());
    recver->set_peer("127.0.0.1", relay->b_port());
    // Each side speaks first, as the rendezvous' last two answers do, so the relay knows both.
    const std::vector<uint8_t> s = kv::build_lane_answer(kv::kCmdLaneProbeAnswer, 1, 2);
    const std::vector<uint8_t> r = kv::build_lane_answer(kv::kCmdLaneReady, 1, 2);
    pump_until([&] {
      sender->send(s.data(), static_cast<uint32_t>(s.size()));
      recver->send(r.data(), static_cast<uint32_t>(r.size()));
      return relay->knows_both();
    });
  } else {
    sender->set_peer(kReceiverAddress, recver->local_port());
    recver->set_peer(kSenderAddress, sender->local_port());
  }
  const auto t0 = Clock::now();
  sender->send_file(from.c_str());
  const bool whole = pump_until([&] { return receiver_node.whole_reports() > 0 && sender_node.whole_reports() > 0; });
  const double seconds = seconds_since(t0);
  loader.delete_sender(&sender);
  loader.delete_recver(&recver);
  return whole ? seconds : -1;
}

double mb_per_s(uint64_t bytes, double seconds) { return seconds > 0 ? bytes / seconds / 1e6 : 0; }

}  // namespace

int main(int argc, char** argv) {
  uint64_t size_mib = 1024;
  for (int i = 1; i + 1 < argc; ++i) {
    if (std::string(argv[i]) == "--size-mib") size_mib = std::strtoull(argv[i + 1], nullptr, 10);
  }
  QCoreApplication app(argc, argv);
  kv::watch_application_quit();
  const std::string build = kv::dir_name(kv::dir_name(kv::module_path()));
  kv::CkvlaneLoader loader;
  if (!loader.load(build + "/bin/libkvlane.so")) {
    std::fprintf(stderr, "cannot load %s/bin/libkvlane.so\n", build.c_str());
    return 1;
  }
  directtest::TempFolder t;
  // However the run ends, its files go; the folder goes with `t` at the return.
  const int folder_at_end = kvbench::at_end_run("rm -rf " + kvbench::shell_quote(t.path()));
  const uint64_t size = size_mib << 20;
  const std::string source = t / "source.bin";
  if (!directtest::write_file(source, size, 11)) {
    std::fprintf(stderr, "cannot write %s\n", source.c_str());
    return 1;
  }
  const struct {
    const char* name;
    std::function<double(const std::string&)> copy;
  } runs[] = {
      {"plain", [&](const std::string& to) { return plain_copy(source, to); }},
      {"direct", [&](const std::string& to) { return direct_copy(source, to, size); }},
      {"kvlane", [&](const std::string& to) { return kvlane_copy(loader, source, to, size, 0); }},
      {"kvlane_loss", [&](const std::string& to) { return kvlane_copy(loader, source, to, size, 0.02); }},
  };
  double figures[4] = {};
  int i = 0;
  int corrupt = 0;
  for (const auto& run : runs) {
    const std::string to = t / (std::string(run.name) + ".bin");
    ::sync();  // no run pays for writing back what an earlier one left dirty
    const double seconds = run.copy(to);
    if (seconds <= 0) {
      std::fprintf(stderr, "%s: the copy failed\n", run.name);
      return 1;
    }
    if (!same_file(source, to)) {
      std::fprintf(stderr, "%s: the copy differs from the file\n", run.name);
      ++corrupt;
    }
    figures[i++] = mb_per_s(size, seconds);
    std::printf("%s: %.2f s, %.1f MB/s\n", run.name, seconds, mb_per_s(size, seconds));
    std::fflush(stdout);
    ::unlink(to.c_str());
  }
  kvbench::at_end_forget(folder_at_end);
  std::printf(
      "direct_bench size_mib=%llu plain_mb_per_s=%.1f direct_mb_per_s=%.1f kvlane_mb_per_s=%.1f "
      "kvlane_loss_mb_per_s=%.1f corrupt=%d\n",
      static_cast<unsigned long long>(size_mib), figures[0], figures[1], figures[2], figures[3], corrupt);
  return corrupt == 0 ? 0 : 1;
}
