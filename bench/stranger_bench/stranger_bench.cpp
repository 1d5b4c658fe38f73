// stranger_bench: what strangers send costs nobody else anything. scripts/stack starts one whole
// installation (login server, kernel host, web service, cloud-disk and SDK hosts under their guard,
// a private MariaDB); then, all at once and for --seconds, from loopback addresses of their own
// (127.0.0.150 and up):
//  - wrong-password floods at one victim account on both sign-in roads: the login server's sign-in
//    (12) and the kernel's attach (13, the proof a wrong digest), 8 addresses on each road with 32
//    attempts in flight from each, every attempt a new connection that waits at most 5 s for its
//    answer;
//  - false-token uploads to the web service announcing 100 MiB, each sending what the service
//    takes until it answers or closes;
//  - dawdling heads (part of a request head, then nothing) and trickled bodies (an upload head with
//    a false token, then a byte every 2 s) held open on the web service, opened again when closed;
//  - user-state list floods (1500 of kind 9 on the kernel, read to the end) from connections
//    without a session, while churning users sign in, change their presence (15) and sign out;
//  - connections to the kernel and to the login server that ask for the status (11) once per
//    nine tenths of the servers' idle time (--idle-ms, given to scripts/stack), opened again when
//    closed;
//  - UDP junk (random datagrams, and packet heads announcing more than follows) at the kernel's
//    peer-to-peer UDP port;
// while honest users, each from an address of its own (127.0.0.2 and up), sign in again and again
// in pairs and, while attached, echo: one sends a notice for his colleague (33) through the kernel,
// the colleague answers with one of his own; a round trip is one echo (the kernel relays 33 at
// once, without the database). The victim is one of them, with his right password from his own
// address (127.0.0.100); an attempt of his that fails is tried again until he is in.
//
// Measured: each honest sign-in (the login server's reply and the kernel's attach, 10 s counts
// as failed), the victim's time from his first attempt until he is attached, each echo's round
// trip (5 s counts as failed), and every 250 ms the resident memory and open descriptors of the
// three host processes a stranger reaches (kernel host, login host, web service); a host whose
// process id changed or that died counts as a restart. The attacks' own counts go on the line
// before the last. Last line:
//   stranger_bench honest_signin_p99_ms=.. victim_signin_s=.. echo_p99_ms=.. kernel_rss_growth_mb=..
//                  kernel_fds=.. login_rss_growth_mb=.. login_fds=.. web_rss_growth_mb=.. web_fds=..
//                  stranger_in=0 restarts=0 honest_failed=0
// (growth: the highest resident memory during the run less that at its start; fds: the most
// descriptors open at once; stranger_in: wrong-password attempts that signed in or attached).
//
//   stranger_bench [--seconds S (90)] [--small] [--idle-ms MS (10000)] [--logs DIR]
// --small: a few seconds and a tenth of the strangers, for the bench smoke. --logs: the
// installation's log folder is copied to DIR at the end.
//
// Threads: one per honest pair, per flooding stranger, per churning user, one for the web
// holders, one per server for the idlers, one per UDP sender; main() samples the hosts and ends
// them. Every thread reads the one stop flag and counts into atomics.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "bench/common/stack_road.h"
#include "framework/commands.h"
#include "framework/packet.h"
#include "framework/session_packets.h"
#include "framework/transfer_protocol.h"
#include "platform/descriptors.h"

namespace {

using kvbench::Bytes;
using kvbench::closed_by_peer;
using kvbench::connect_to;
using kvbench::monotonic_ns;
using kvbench::read_one;
using kvbench::send_all;

struct Options {
  int seconds = 90;
  int idle_ms = 10000;
  int pairs = 4;            // honest pairs besides the victim's
  int flood_addresses = 8;  // of the wrong-password floods on each road, a thread each
  int flood_slots = 32;     // attempts in flight at once from one address
  int uploaders = 8;
  int dawdlers = 200;
  int trickled = 32;
  int list_flooders = 16;
  int churners = 8;
  int idlers = 100;  // per server, over 10 addresses
  int udp_senders = 2;
  std::string logs;  // where the installation's logs are copied at the end (none when empty)
};

constexpr uint32_t kFirstUid = 1000;
constexpr uint64_t kMs = 1000000ull;

std::atomic<bool> g_stop{false};

// Counts of the honest side and of the strangers.
struct Counts {
  std::atomic<uint64_t> honest_signins{0}, honest_failed{0}, echoes{0}, victim_signins{0};
  std::atomic<uint64_t> gate_attempts{0}, gate_answered{0}, attach_attempts{0}, attach_answered{0};
  std::atomic<uint64_t> stranger_in{0};
  std::atomic<uint64_t> uploads{0}, upload_bytes{0}, upload_max_bytes{0};
  std::atomic<uint64_t> web_reopened{0};
  std::atomic<uint64_t> lists_read{0}, list_opens{0}, churn_signins{0}, churn_changes{0}, churn_failed{0};
  std::atomic<uint64_t> idle_status{0}, idle_reopened{0};
  std::atomic<uint64_t> udp_datagrams{0};
};
Counts g;

// Times of one kind, added from many threads.
class Samples {
 public:
  void add(double v) {
    std::lock_guard<std::mutex> l(lock_);
    values_.push_back(v);
  }
  // The q-quantile (0..1), 0 when empty.
  double quantile(double q) {
    std::lock_guard<std::mutex> l(lock_);
    if (values_.empty()) return 0;
    std::vector<double> v = values_;
    std::sort(v.begin(), v.end());
    size_t at = static_cast<size_t>(q * double(v.size() - 1) + 0.5);
    return v[std::min(at, v.size() - 1)];
  }
  double max() { return quantile(1.0); }
  size_t size() {
    std::lock_guard<std::mutex> l(lock_);
    return values_.size();
  }

 private:
  std::mutex lock_;
  std::vector<double> values_;
};
Samples g_signin_ms, g_victim_s, g_echo_ms;

void bump_max(std::atomic<uint64_t>& m, uint64_t v) {
  uint64_t cur = m.load();
  while (v > cur && !m.compare_exchange_weak(cur, v)) {
  }
}

std::string addr(int last) { return "127.0.0." + std::to_string(last); }

// Waits `ms` or until the stop flag is set.
void pause_ms(int ms) {
  const uint64_t end = monotonic_ns() + uint64_t(ms) * kMs;
  while (!g_stop.load() && monotonic_ns() < end) usleep(10000);
}

// The installation's ports.
struct Ports {
  int gate = 0, kernel = 0, web = 0, udp = 0;
};

// ---- the honest side ------------------------------------------------------------------------

struct Honest {
  uint32_t uid;
  std::string source;
  bool victim;
};

// Signs `h` in; the kernel connection or -1. The victim tries again until he is in (60 s at most)
// and his time runs from the first attempt.
int honest_sign_in(const Ports& p, const Honest& h, const std::string& digest) {
  const uint64_t t0 = monotonic_ns();
  for (;;) {
    const uint64_t a0 = monotonic_ns();
    int fd = kvbench::sign_in(p.gate, h.uid, digest, h.source, 10000);
    const uint64_t t1 = monotonic_ns();
    if (fd >= 0) {
      g_signin_ms.add(double(t1 - a0) / 1e6);
      if (h.victim) {
        g_victim_s.add(double(t1 - t0) / 1e9);
        g.victim_signins++;
      } else {
        g.honest_signins++;
      }
      return fd;
    }
    if (!h.victim || g_stop.load()) {
      if (!g_stop.load()) {
        std::fprintf(stderr, "honest sign-in of %u from %s failed\n", h.uid, h.source.c_str());
        g.honest_failed++;
      }
      return -1;
    }
    if (t1 - t0 > 60000 * kMs) {
      std::fprintf(stderr, "the victim was not in within 60 s\n");
      g_victim_s.add(double(t1 - t0) / 1e9);
      g.honest_failed++;
      return -1;
    }
    pause_ms(200);
  }
}

// Reads packets on `fd` until a 33 from `sender` arrives (others, e.g. presence notices, are
// passed over); false after 5 s or when the connection ends.
bool await_notice(int fd, uint32_t sender, uint64_t deadline) {
  for (;;) {
    const uint64_t now = monotonic_ns();
    if (now >= deadline) return false;
    Bytes p = read_one(fd, int((deadline - now) / kMs) + 1, 1u << 24);
    if (p.empty()) return false;
    kv::tag_relay_notice_fields f;
    if (kv::packet_command(p.data()) == kv::kCmdRelayToUser && kv::read_relay_to_user(p.data(), p.size(), f) &&
        f.sender == sender)
      return true;
  }
}

// One echo: a's notice to b, b's answer to a; the round trip in ms, or -1.
double echo(int fa, uint32_t a, int fb, uint32_t b) {
  const uint64_t t0 = monotonic_ns();
  const uint64_t deadline = t0 + 5000 * kMs;
  if (!send_all(fa, kv::write_relay_to_user({a, b})) || !await_notice(fb, a, deadline)) return -1;
  if (!send_all(fb, kv::write_relay_to_user({b, a})) || !await_notice(fa, b, deadline)) return -1;
  return double(monotonic_ns() - t0) / 1e6;
}

// A pair of colleagues: both sign in, echo 40 times 50 ms apart, sign out; again until the end.
void honest_pair(const Ports& p, Honest a, Honest b, std::string digest) {
  while (!g_stop.load()) {
    int fa = honest_sign_in(p, a, digest);
    int fb = fa >= 0 ? honest_sign_in(p, b, digest) : -1;
    const uint64_t in_ns = monotonic_ns();
    if (fa >= 0 && fb >= 0) {
      for (int i = 0; i < 40 && !g_stop.load(); ++i) {
        const double ms = echo(fa, a.uid, fb, b.uid);
        if (ms < 0) {
          if (g_stop.load()) break;
          std::fprintf(stderr, "echo %d between %u and %u got no answer within 5 s (%.1f s after the sign-in)\n", i,
                       a.uid, b.uid, double(monotonic_ns() - in_ns) / 1e9);
          g.honest_failed++;
          break;
        }
        g_echo_ms.add(ms);
        g.echoes++;
        pause_ms(50);
      }
    } else {
      pause_ms(500);
    }
    if (fa >= 0) ::close(fa);
    if (fb >= 0) ::close(fb);
  }
}

// ---- the strangers --------------------------------------------------------------------------

// Attempts from one address, `slots` of them in flight at once: each a new connection that sends
// `request` and waits at most 5 s for one whole answer, which `got_in` judges (a sign-in that
// succeeded counts in stranger_in). A refused or closed connection is tried again 5 ms later.
void flood(int port, std::string source, int slots, Bytes request, std::atomic<uint64_t>& attempts,
           std::atomic<uint64_t>& answered, bool (*got_in)(const Bytes&)) {
  struct Slot {
    int fd = -1;
    uint64_t started = 0, retry = 0;
    Bytes in;
  };
  std::vector<Slot> all(static_cast<size_t>(slots));
  std::vector<pollfd> fds;
  auto finish = [&](Slot& s, bool whole) {
    if (whole) {
      answered++;
      if (got_in(s.in)) g.stranger_in++;
    } else {
      s.retry = monotonic_ns() + 5 * kMs;
    }
    ::close(s.fd);
    s.fd = -1;
    s.in.clear();
  };
  while (!g_stop.load()) {
    const uint64_t now = monotonic_ns();
    fds.clear();
    for (Slot& s : all) {
      if (s.fd < 0 && now >= s.retry) {
        s.fd = connect_to(port, source, true);
        if (s.fd >= 0) {
          attempts++;
          s.started = now;
          if (!send_all(s.fd, request)) finish(s, false);
        } else {
          s.retry = now + 5 * kMs;
        }
      }
      if (s.fd >= 0 && now - s.started > 5000 * kMs) finish(s, false);
      fds.push_back({s.fd, POLLIN, 0});  // a negative descriptor is passed over
    }
    if (::poll(fds.data(), fds.size(), 5) <= 0) continue;
    for (size_t i = 0; i < all.size(); ++i) {
      Slot& s = all[i];
      if (s.fd < 0 || fds[i].revents == 0) continue;
      uint8_t buf[4096];
      ssize_t n = ::recv(s.fd, buf, sizeof buf, MSG_DONTWAIT);
      if (n <= 0) {
        if (n < 0 && (errno == EAGAIN || errno == EINTR)) continue;
        finish(s, false);
        continue;
      }
      s.in.insert(s.in.end(), buf, buf + n);
      if (s.in.size() >= kv::kPacketHeadSize && s.in.size() >= kv::packet_length(s.in.data())) finish(s, true);
    }
  }
  for (Slot& s : all)
    if (s.fd >= 0) ::close(s.fd);
}

// Wrong passwords for the victim at the login server.
void gate_flood(const Ports& p, std::string source, std::string account, int slots) {
  uint8_t request[kv::kLoginRequestSize];
  kv::write_login_request(request, account, kvbench::password_digest("not the password"), source, 5000);
  flood(p.gate, source, slots, Bytes(request, request + sizeof request), g.gate_attempts, g.gate_answered,
        [](const Bytes& answer) {
          kvbench::SignInReply r;
          return kvbench::read_sign_in_reply(answer, r) && r.result == 0;
        });
}

// Wrong proofs for the victim at the kernel's attach.
void attach_flood(const Ports& p, std::string source, uint32_t victim, int slots) {
  kv::tag_attach_fields f;
  f.uid = victim;
  f.dept = 1;
  f.client_text = kvbench::password_digest("not the password");
  f.account = "korvu";
  flood(p.kernel, source, slots, kv::write_attach(f), g.attach_attempts, g.attach_answered, [](const Bytes& answer) {
    uint32_t result = 1;
    return answer.size() >= 20 && kv::packet_command(answer.data()) == kv::kCmdAttach &&
           kv::read_attach_result(answer.data(), answer.size(), result) && result == 0;
  });
}

// The head of an upload that names the victim with a false token and announces `size` bytes.
std::string false_upload_head(uint32_t victim, uint64_t size) {
  return "POST /data/fun_data_uploadtemp.php?savename=a.bin&userid=" + std::to_string(victim) +
         "&userpw=not-a-token HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: multipart/form-data; boundary=xyz\r\n"
         "Content-Length: " +
         std::to_string(size) + "\r\n\r\n";
}

// False-token uploads announcing 100 MiB, each sending what the service takes until it answers,
// closes, or takes nothing for 2 s.
void uploader(const Ports& p, std::string source, uint32_t victim) {
  const uint64_t announced = 100ull << 20;
  const std::string head = false_upload_head(victim, announced);
  std::vector<char> junk(65536, 'j');
  while (!g_stop.load()) {
    int fd = connect_to(p.web, source, true);
    if (fd < 0) {
      pause_ms(10);
      continue;
    }
    g.uploads++;
    uint64_t sent = 0;
    if (send_all(fd, reinterpret_cast<const uint8_t*>(head.data()), head.size())) {
      while (!g_stop.load() && sent < announced) {
        pollfd pfd{fd, POLLOUT | POLLIN, 0};
        if (::poll(&pfd, 1, 2000) <= 0) break;
        if (pfd.revents & (POLLIN | POLLERR | POLLHUP)) break;  // answered or closed
        ssize_t n =
            ::send(fd, junk.data(), std::min<uint64_t>(junk.size(), announced - sent), MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n <= 0) {
          if (n < 0 && (errno == EAGAIN || errno == EINTR)) continue;
          break;
        }
        sent += uint64_t(n);
      }
    }
    g.upload_bytes += sent;
    bump_max(g.upload_max_bytes, sent);
    ::close(fd);
  }
}

// Dawdling heads and trickled bodies held open on the web service (a byte into each body every
// 2 s); one the service closes is opened again.
void web_holders(const Ports& p, int dawdlers, int trickled, uint32_t victim) {
  const std::string partial = "GET /files/hello.txt HTTP/1.1\r\nHost: 127.0.0.1\r\n";
  const std::string upload = false_upload_head(victim, 1000) + "-";
  struct Held {
    int fd = -1;
    bool body = false;
    std::string source;
  };
  std::vector<Held> held;
  for (int i = 0; i < dawdlers; ++i) held.push_back({-1, false, addr(174 + i % 4)});
  for (int i = 0; i < trickled; ++i) held.push_back({-1, true, addr(178 + i % 4)});
  auto open_one = [&](Held& h) {
    h.fd = connect_to(p.web, h.source, true);
    if (h.fd < 0) return;
    const std::string& what = h.body ? upload : partial;
    if (::send(h.fd, what.data(), what.size(), MSG_NOSIGNAL) < 0) {
      ::close(h.fd);
      h.fd = -1;
    }
  };
  for (Held& h : held) open_one(h);
  uint64_t next_byte = monotonic_ns() + 2000 * kMs;
  while (!g_stop.load()) {
    pause_ms(250);
    const bool feed = monotonic_ns() >= next_byte;
    if (feed) next_byte += 2000 * kMs;
    for (Held& h : held) {
      if (h.fd >= 0 && closed_by_peer(h.fd)) {
        ::close(h.fd);
        h.fd = -1;
      }
      if (h.fd < 0) {
        open_one(h);
        if (h.fd >= 0) g.web_reopened++;
        continue;
      }
      if (feed && h.body) (void)::send(h.fd, "-", 1, MSG_NOSIGNAL | MSG_DONTWAIT);
    }
  }
  for (Held& h : held)
    if (h.fd >= 0) ::close(h.fd);
}

// User-state lists opened and read to the end from connections without a session.
void list_flood(const Ports& p, std::string source, uint32_t id) {
  while (!g_stop.load()) {
    int fd = connect_to(p.kernel, source, true);
    if (fd < 0) {
      pause_ms(10);
      continue;
    }
    g.list_opens++;
    uint32_t size = 0;
    if (send_all(fd, kv::transfer_open_request(id, 9, "", ""))) {
      Bytes r = read_one(fd, 10000);
      kv::tag_transfer_size z;
      if (r.size() >= kv::kPacketHeadSize && kv::packet_command(r.data()) == kv::kCmdTransferSize &&
          kv::read_transfer_size32(r.data(), static_cast<uint32_t>(r.size()), z) && z.status == 0 && z.has_size)
        size = z.size;
    }
    uint32_t got = 0;
    while (size > 0 && got < size && !g_stop.load()) {
      if (!send_all(fd, kv::transfer_piece_request({got, 0, 4096}))) break;
      Bytes piece = read_one(fd, 10000);
      kv::tag_transfer_piece t;
      if (piece.empty() || !kv::read_transfer_piece(piece.data(), static_cast<uint32_t>(piece.size()), t) ||
          t.count == 0)
        break;
      got += t.count;
    }
    if (size > 0 && got == size) g.lists_read++;
    ::close(fd);
  }
}

// A user who signs in, changes his presence ten times 100 ms apart, and signs out; again.
void churner(const Ports& p, uint32_t uid, std::string source, std::string digest) {
  std::mt19937 rng(uid);
  while (!g_stop.load()) {
    int k = kvbench::sign_in(p.gate, uid, digest, source, 10000);
    if (k < 0) {
      if (!g_stop.load()) g.churn_failed++;
      pause_ms(500);
      continue;
    }
    g.churn_signins++;
    for (int i = 0; i < 10 && !g_stop.load(); ++i) {
      kv::tag_state_change_fields f;
      f.uid = uid;
      f.state = static_cast<uint16_t>(rng() % 4);
      f.text = "busy " + std::to_string(i);
      f.value_a = kv::kStateChangeDesktopKind;
      uint8_t packet[kv::kStateChangeSize];
      kv::write_state_change(packet, f);
      if (!send_all(k, packet, sizeof packet)) break;
      g.churn_changes++;
      // What the kernel tells this session meanwhile is read and dropped.
      char sink[65536];
      while (::recv(k, sink, sizeof sink, MSG_DONTWAIT) > 0) {
      }
      pause_ms(100);
    }
    ::close(k);
  }
}

// `count` connections to `port` from ten addresses from `first_addr` on, each asking for the status
// once per nine tenths of the idle time; one the server closes is opened again.
void idlers(int port, int first_addr, int count, int idle_ms) {
  uint8_t request[kv::kPacketHeadSize];
  kv::write_packet_head(request, kv::kCmdStatus, sizeof request);
  struct Idler {
    int fd = -1;
    uint64_t next = 0;
  };
  std::vector<Idler> all(static_cast<size_t>(count));
  const uint64_t period = uint64_t(idle_ms) * 9 / 10 * kMs;
  auto open_one = [&](size_t i) {
    all[i].fd = connect_to(port, addr(first_addr + int(i % 10)), true);
    // Spread over the period, so the packets do not come all at once.
    all[i].next = monotonic_ns() + period * (i + 1) / all.size();
  };
  for (size_t i = 0; i < all.size(); ++i) open_one(i);
  while (!g_stop.load()) {
    pause_ms(100);
    const uint64_t now = monotonic_ns();
    for (size_t i = 0; i < all.size(); ++i) {
      Idler& d = all[i];
      if (d.fd >= 0 && closed_by_peer(d.fd)) {
        ::close(d.fd);
        d.fd = -1;
      }
      if (d.fd < 0) {
        open_one(i);
        if (d.fd >= 0) g.idle_reopened++;
        continue;
      }
      if (now >= d.next) {
        if (::send(d.fd, request, sizeof request, MSG_NOSIGNAL | MSG_DONTWAIT) == ssize_t(sizeof request))
          g.idle_status++;
        d.next = now + period;
      }
    }
  }
  for (Idler& d : all)
    if (d.fd >= 0) ::close(d.fd);
}

// Junk at the kernel's UDP port: random datagrams of 1 to 8192 bytes, and heads that announce a
// packet longer than what follows (the rest never comes).
void udp_junk(int port, std::string source) {
  int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return;
  sockaddr_in local{};
  local.sin_family = AF_INET;
  ::inet_pton(AF_INET, source.c_str(), &local.sin_addr);
  (void)::bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(static_cast<uint16_t>(port));
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  std::mt19937 rng(static_cast<unsigned>(port) ^ std::hash<std::string>()(source));
  std::vector<uint8_t> d(8192);
  uint64_t n = 0;
  while (!g_stop.load()) {
    const size_t size = 1 + rng() % d.size();
    for (size_t i = 0; i < size; i += 4) {
      const uint32_t r = rng();
      std::memcpy(&d[i], &r, std::min<size_t>(4, size - i));
    }
    if (n % 2 == 0 && size >= kv::kPacketHeadSize) {
      static const uint32_t kCommands[] = {2001, 2004, 2005, 13, 1002};
      kv::write_packet_head(d.data(), kCommands[rng() % 5], static_cast<uint32_t>(size + rng() % 32768));
    }
    if (::sendto(fd, d.data(), size, 0, reinterpret_cast<sockaddr*>(&to), sizeof to) > 0) g.udp_datagrams++;
    if (++n % 64 == 0) usleep(1000);
  }
  ::close(fd);
}

// ---- the hosts ------------------------------------------------------------------------------

struct HostWatch {
  const char* label;  // in the result line
  const char* exe;    // the installation's program
  pid_t pid = 0;
  long rss0_kb = 0, rss_max_kb = 0;
  int fds_max = 0;
  bool restarted = false;

  void start(const kvbench::StackInstall& s) {
    pid = s.host(exe);
    rss0_kb = rss_max_kb = pid ? kvbench::rss_kb(pid) : 0;
    fds_max = pid ? kvbench::open_fds(pid) : 0;
  }
  void sample(const kvbench::StackInstall& s) {
    if (restarted) return;
    const pid_t now = s.host(exe);
    if (now != pid || !pid) {
      restarted = true;
      std::fprintf(stderr, "%s: the process %d is gone (now %d)\n", exe, int(pid), int(now));
      return;
    }
    rss_max_kb = std::max(rss_max_kb, kvbench::rss_kb(pid));
    fds_max = std::max(fds_max, kvbench::open_fds(pid));
  }
};

}  // namespace

int main(int argc, char** argv) {
  Options o;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    const int v = i + 1 < argc ? std::atoi(argv[i + 1]) : 0;
    if (a == "--small") {
      o.seconds = 8;
      o.pairs = 2;
      o.flood_addresses = 2;
      o.flood_slots = 8;
      o.uploaders = 1;
      o.dawdlers = 20;
      o.trickled = 4;
      o.list_flooders = 2;
      o.churners = 2;
      o.idlers = 10;
      o.udp_senders = 1;
      o.idle_ms = 5000;
    } else if (a == "--seconds" && v >= 1 && v <= 3600) {
      o.seconds = v;
      ++i;
    } else if (a == "--logs" && i + 1 < argc) {
      o.logs = argv[++i];
    } else if (a == "--idle-ms" && v >= 1000 && v <= 600000) {
      o.idle_ms = v;
      ++i;
    } else {
      std::fprintf(stderr, "usage: stranger_bench [--seconds S] [--small] [--idle-ms MS] [--logs DIR]\n");
      return 2;
    }
  }
  kv::raise_descriptor_limit("stranger_bench");
  kvbench::StackInstall stack;
  if (!stack.up("kvstranger", {"--idle-ms", std::to_string(o.idle_ms)})) return 1;
  // Accounts: the victim, his colleague, the honest pairs, the churners.
  const uint32_t victim = kFirstUid;
  const uint32_t users = 2 + 2 * uint32_t(o.pairs) + uint32_t(o.churners);
  if (!stack.add_users(users, kFirstUid)) return 1;
  const std::string digest = kvbench::password_digest(stack.password());
  Ports p;
  p.gate = stack.port("port_run");
  p.kernel = stack.port("kernelport_run");
  p.web = stack.port("webport_run");
  p.udp = stack.port("p2pport_run");
  if (!p.gate || !p.kernel || !p.web || !p.udp) {
    std::fprintf(stderr, "stranger_bench: a port is missing (login %d, kernel %d, web %d, udp %d)\n", p.gate, p.kernel,
                 p.web, p.udp);
    return 1;
  }
  HostWatch hosts[] = {{"kernel", "korvuhost"}, {"login", "kvgatehost"}, {"web", "kvwebsvchost"}};
  for (HostWatch& h : hosts) {
    h.start(stack);
    if (!h.pid) {
      std::fprintf(stderr, "stranger_bench: no %s runs\n", h.exe);
      return 1;
    }
  }
  std::printf("system up: login %d, kernel %d (udp %d), web %d; %d s of strangers\n", p.gate, p.kernel, p.udp, p.web,
              o.seconds);
  std::fflush(stdout);

  std::vector<std::thread> threads;
  // Honest pairs: the victim (his own address) with a colleague, then the others.
  threads.emplace_back(honest_pair, p, Honest{victim, addr(100), true}, Honest{victim + 1, addr(2), false}, digest);
  for (int i = 0; i < o.pairs; ++i) {
    const uint32_t a = victim + 2 + 2 * uint32_t(i);
    threads.emplace_back(honest_pair, p, Honest{a, addr(3 + 2 * i), false}, Honest{a + 1, addr(4 + 2 * i), false},
                         digest);
  }
  const std::string victim_account = "load" + std::to_string(victim);
  for (int i = 0; i < o.flood_addresses; ++i) {
    threads.emplace_back(gate_flood, p, addr(150 + i), victim_account, o.flood_slots);
    threads.emplace_back(attach_flood, p, addr(160 + i), victim, o.flood_slots);
  }
  for (int i = 0; i < o.uploaders; ++i) threads.emplace_back(uploader, p, addr(170 + i % 4), victim);
  threads.emplace_back(web_holders, p, o.dawdlers, o.trickled, victim);
  for (int i = 0; i < o.list_flooders; ++i) threads.emplace_back(list_flood, p, addr(182 + i % 8), uint32_t(i + 1));
  for (int i = 0; i < o.churners; ++i)
    threads.emplace_back(churner, p, victim + 2 + 2 * uint32_t(o.pairs) + uint32_t(i), addr(190 + i % 8), digest);
  threads.emplace_back(idlers, p.kernel, 200, o.idlers, o.idle_ms);
  threads.emplace_back(idlers, p.gate, 210, o.idlers, o.idle_ms);
  for (int i = 0; i < o.udp_senders; ++i) threads.emplace_back(udp_junk, p.udp, addr(220 + i));

  const uint64_t start = monotonic_ns(), end = start + uint64_t(o.seconds) * 1000 * kMs;
  uint64_t next_line = start + 10000 * kMs;
  while (monotonic_ns() < end) {
    usleep(250000);
    for (HostWatch& h : hosts) h.sample(stack);
    if (monotonic_ns() >= next_line) {
      // Every 10 s: where the hosts' memory and descriptors stand (a growth that levels off is a
      // high-water mark; one that keeps rising is held per stranger).
      next_line += 10000 * kMs;
      std::printf("at %.0f s:", double(monotonic_ns() - start) / 1e9);
      for (HostWatch& h : hosts)
        std::printf(" %s_rss_mb=%.1f %s_fds=%d", h.label, double(kvbench::rss_kb(h.pid)) / 1024.0, h.label,
                    kvbench::open_fds(h.pid));
      std::printf("\n");
      std::fflush(stdout);
    }
  }
  g_stop = true;
  for (std::thread& t : threads) t.join();
  for (HostWatch& h : hosts) h.sample(stack);
  if (!o.logs.empty()) {
    int code = 0;
    kv::run_program({"cp", "-r", stack.root() + "/korvu/log", o.logs}, nullptr, "", 60000, code);
  }

  std::printf("strangers: gate_attempts=%" PRIu64 " gate_answered=%" PRIu64 " attach_attempts=%" PRIu64
              " attach_answered=%" PRIu64 " uploads=%" PRIu64 " upload_mb=%.1f upload_max_kb=%.1f web_reopened=%" PRIu64
              " list_opens=%" PRIu64 " lists_read=%" PRIu64 " churn_signins=%" PRIu64 " churn_changes=%" PRIu64
              " churn_failed=%" PRIu64 " idle_status=%" PRIu64 " idle_reopened=%" PRIu64 " udp_datagrams=%" PRIu64 "\n",
              g.gate_attempts.load(), g.gate_answered.load(), g.attach_attempts.load(), g.attach_answered.load(),
              g.uploads.load(), double(g.upload_bytes.load()) / 1048576.0, double(g.upload_max_bytes.load()) / 1024.0,
              g.web_reopened.load(), g.list_opens.load(), g.lists_read.load(), g.churn_signins.load(),
              g.churn_changes.load(), g.churn_failed.load(), g.idle_status.load(), g.idle_reopened.load(),
              g.udp_datagrams.load());
  std::printf("honest: signins=%" PRIu64 " victim_signins=%" PRIu64 " echoes=%" PRIu64
              " signin_p50_ms=%.1f echo_p50_ms=%.2f echo_max_ms=%.1f\n",
              g.honest_signins.load(), g.victim_signins.load(), g.echoes.load(), g_signin_ms.quantile(0.5),
              g_echo_ms.quantile(0.5), g_echo_ms.max());
  int restarts = 0;
  std::string hosts_part;
  for (HostWatch& h : hosts) {
    restarts += h.restarted ? 1 : 0;
    char part[128];
    std::snprintf(part, sizeof part, " %s_rss_growth_mb=%.1f %s_fds=%d", h.label,
                  double(h.rss_max_kb - h.rss0_kb) / 1024.0, h.label, h.fds_max);
    hosts_part += part;
  }
  // Without a victim sign-in, an honest sign-in or an echo there is nothing measured.
  const bool measured = g_victim_s.size() > 0 && g.honest_signins.load() > 0 && g.echoes.load() > 0;
  if (!measured) {
    std::fprintf(stderr, "stranger_bench: not measured (victim sign-ins %zu, honest %" PRIu64 ", echoes %" PRIu64 ")\n",
                 g_victim_s.size(), g.honest_signins.load(), g.echoes.load());
    return 1;
  }
  std::printf("stranger_bench honest_signin_p99_ms=%.1f victim_signin_s=%.2f echo_p99_ms=%.2f%s stranger_in=%" PRIu64
              " restarts=%d honest_failed=%" PRIu64 "\n",
              g_signin_ms.quantile(0.99), g_victim_s.max(), g_echo_ms.quantile(0.99), hosts_part.c_str(),
              g.stranger_in.load(), restarts, g.honest_failed.load());
  std::fflush(stdout);
  return 0;
}
