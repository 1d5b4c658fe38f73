// kvpump_bench: holds 10,000 idle connections on the socket engine and measures the resident
// memory they cost, then measures the echo rate and round-trip times of 100 connections echoing
// 64-byte packets for 5 s, and the echo rate of a plain single-threaded epoll echo loop for
// comparison. --connections N and --seconds S set the idle connections and the echo time (a small
// run: --connections 200 --seconds 1).
//
// The load comes from child processes of this program (one process may hold only so many
// descriptors): "--idle PORT COUNT FIRST PER" holds COUNT connections, "--echo PORT CONNS MS" echoes
// for MS milliseconds. The engine takes every connection up at its first packet, as a server takes
// up a session, so only its budget bounds them. The idle connections come from several loopback
// addresses all the same (127.0.0.2 on, PER connections each from the FIRST address of the process
// on, no address more than half the engine's share of one address, a sixteenth of its descriptor
// limit), so that each holds less than its share even before its first packet is in; the echo
// connections come from 127.0.0.1. This process raises its descriptor limit to the hard limit: 10,000
// idle connections need a hard limit of at least 11,600 (the engine keeps an eighth in reserve).
// Loopback only; every wait is bounded, and a child that does not answer in time ends the run with
// no result line.
//
// Every echoed packet is checked: lost (sent and not back within 5 s of the end), duplicated (back
// with none in flight), corrupt (back with other bytes), errors (an echo connection that could not
// be made or was closed). Last line:
//   kvpump_bench connections=N rss_kb_per_conn=X echo_per_s=Y rtt_p50_us=A rtt_p99_us=B cpu_us_per_echo=C
//               switches_per_echo=W baseline_echo_per_s=Z lost=L duplicated=D corrupt=K errors=E
// (C: CPU time of this process, which holds the engine, per echo; W: its context switches per echo;
// L, D, K and E over the engine's and the loop's runs.)
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <sys/epoll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "bench/common/bench_reaper.h"
#include "framework/packet.h"
#include "platform/paths.h"
#include "server/pump/kvpump_binder.h"

namespace {

constexpr int kIdleConnections = 10000;
constexpr int kIdleProcesses = 4;
constexpr int kEchoConnections = 100;
constexpr int kEchoProcesses = 4;
constexpr int kEchoMs = 5000;
constexpr int kDrainMs = 5000;  // after the echo time: how long the packets in flight may take to come back
constexpr int kPacket = 64;
constexpr int kHistogramUs = 100000;  // round trips are counted per microsecond up to 100 ms

using Clock = std::chrono::steady_clock;

int64_t now_us() {
  return std::chrono::duration_cast<std::chrono::microseconds>(Clock::now().time_since_epoch()).count();
}

void raise_descriptor_limit() {
  rlimit r{};
  if (::getrlimit(RLIMIT_NOFILE, &r) == 0 && r.rlim_cur < r.rlim_max) {
    r.rlim_cur = r.rlim_max;
    if (::setrlimit(RLIMIT_NOFILE, &r) != 0) std::perror("setrlimit");
  }
}

long rss_kb() {
  FILE* f = std::fopen("/proc/self/status", "r");
  if (!f) return 0;
  char line[256];
  long kb = 0;
  while (std::fgets(line, sizeof line, f))
    if (std::strncmp(line, "VmRSS:", 6) == 0) kb = std::strtol(line + 6, nullptr, 10);
  std::fclose(f);
  return kb;
}

int free_port() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  int port = 0;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) == 0)
    port = ntohs(a.sin_port);
  ::close(fd);
  return port;
}

// The loopback source address of index `i` (0: 127.0.0.2): 250 to a /24, none ending in 0, 1 or 255.
in_addr_t source_address(int i) {
  return htonl(0x7f000000u | (static_cast<uint32_t>(i / 250) << 8) | static_cast<uint32_t>(2 + i % 250));
}

// A connection to the port on loopback; from `source` (network order) when not 0.
int connect_loopback(int port, in_addr_t source = 0) {
  for (int attempt = 0; attempt < 300; ++attempt) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    if (source != 0) {
      int one = 1;
      ::setsockopt(fd, IPPROTO_IP, IP_BIND_ADDRESS_NO_PORT, &one, sizeof one);
      sockaddr_in local{};
      local.sin_family = AF_INET;
      local.sin_addr.s_addr = source;
      if (::bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0) {
        std::perror("bind");
        ::close(fd);
        return -1;
      }
    }
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) {
      int one = 1;
      ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
      return fd;
    }
    ::close(fd);
    ::usleep(10000);
  }
  return -1;
}

std::string echo_packet() {
  std::string p(kPacket, 'e');
  kv::write_packet_head(p.data(), 10000, kPacket);
  return p;
}

// ---- child processes -----------------------------------------------------------------------------

// Holds `count` connections, each having sent one packet and read its echo, `per_address` from each
// source address from the one of index `first` on; reports "held N" and keeps them until standard
// input closes.
int run_idle(int port, int count, int first, int per_address) {
  raise_descriptor_limit();
  std::vector<int> fds;
  std::string p = echo_packet();
  timeval tv{5, 0};
  if (per_address < 1) per_address = 1;
  for (int i = 0; i < count; ++i) {
    int fd = connect_loopback(port, source_address(first + i / per_address));
    if (fd < 0) break;
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    char buf[kPacket];
    int got = 0;
    if (::send(fd, p.data(), p.size(), MSG_NOSIGNAL) != kPacket) {
      ::close(fd);
      break;
    }
    while (got < kPacket) {
      ssize_t n = ::recv(fd, buf + got, sizeof buf - got, 0);
      if (n <= 0) break;
      got += static_cast<int>(n);
    }
    if (got != kPacket) {
      ::close(fd);
      break;
    }
    fds.push_back(fd);
  }
  std::printf("held %zu\n", fds.size());
  std::fflush(stdout);
  char c;
  while (::read(0, &c, 1) > 0) {
  }
  for (int fd : fds) ::close(fd);
  return 0;
}

// Echoes on `conns` connections for `ms` milliseconds once a byte arrives on standard input, one
// packet in flight on each, then waits up to kDrainMs for those in flight; reports "count N",
// "checks LOST DUPLICATED CORRUPT ERRORS" and "h US COUNT" for every non-empty microsecond of the
// round-trip histogram.
int run_echo(int port, int conns, int ms) {
  raise_descriptor_limit();
  struct Conn {
    int fd;
    bool in_flight;
    int got;  // bytes of the echo being read
    int64_t sent_at;
    char echo[kPacket];
  };
  std::vector<Conn> cs;
  uint64_t errors = 0, lost = 0, duplicated = 0, corrupt = 0;
  int ep = ::epoll_create1(EPOLL_CLOEXEC);
  for (int i = 0; i < conns; ++i) {
    int fd = connect_loopback(port);
    if (fd < 0) {
      ++errors;
      continue;
    }
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
    cs.push_back({fd, false, 0, 0, {}});
  }
  for (size_t i = 0; i < cs.size(); ++i) {
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.u64 = i;
    ::epoll_ctl(ep, EPOLL_CTL_ADD, cs[i].fd, &ev);
  }
  std::printf("ready %zu\n", cs.size());
  std::fflush(stdout);
  char go;
  if (::read(0, &go, 1) != 1) return 1;
  std::vector<uint64_t> hist(kHistogramUs + 1, 0);
  uint64_t count = 0;
  const std::string p = echo_packet();
  auto send_one = [&](Conn& c, int64_t t) {
    c.sent_at = t;
    c.in_flight = true;
    c.got = 0;
    // 64 bytes into an empty socket buffer go whole or not at all.
    if (::send(c.fd, p.data(), p.size(), MSG_NOSIGNAL) != kPacket) {
      ++errors;
      ::epoll_ctl(ep, EPOLL_CTL_DEL, c.fd, nullptr);
      c.in_flight = false;
    }
  };
  const int64_t end = now_us() + int64_t(ms) * 1000;
  const int64_t drain_end = end + int64_t(kDrainMs) * 1000;
  size_t in_flight = 0;
  for (auto& c : cs) {
    send_one(c, now_us());
    if (c.in_flight) ++in_flight;
  }
  epoll_event events[128];
  char buf[4096];
  for (;;) {
    const int64_t now = now_us();
    if (now >= end && (in_flight == 0 || now >= drain_end)) break;
    int n = ::epoll_wait(ep, events, 128, 100);
    for (int i = 0; i < n; ++i) {
      Conn& c = cs[events[i].data.u64];
      ssize_t got = ::recv(c.fd, buf, sizeof buf, 0);
      if (got < 0 && (errno == EAGAIN || errno == EINTR)) continue;
      if (got <= 0) {
        ++errors;
        ::epoll_ctl(ep, EPOLL_CTL_DEL, c.fd, nullptr);
        if (c.in_flight) --in_flight;
        c.in_flight = false;
        continue;
      }
      for (ssize_t at = 0; at < got;) {
        if (!c.in_flight) {
          // Bytes with nothing in flight: an echo that came twice.
          duplicated += static_cast<uint64_t>((got - at + kPacket - 1) / kPacket);
          break;
        }
        const int take = static_cast<int>(std::min<ssize_t>(got - at, kPacket - c.got));
        std::memcpy(c.echo + c.got, buf + at, static_cast<size_t>(take));
        c.got += take;
        at += take;
        if (c.got < kPacket) continue;
        c.in_flight = false;
        --in_flight;
        if (std::memcmp(c.echo, p.data(), kPacket) != 0) ++corrupt;
        int64_t t = now_us();
        if (t >= end) continue;  // drained: checked, not timed
        int64_t rtt = t - c.sent_at;
        ++hist[rtt > kHistogramUs ? kHistogramUs : (rtt < 0 ? 0 : rtt)];
        ++count;
        {
          send_one(c, t);
          if (c.in_flight) ++in_flight;
        }
      }
    }
  }
  lost = in_flight;
  std::printf("count %llu\n", static_cast<unsigned long long>(count));
  std::printf("checks %llu %llu %llu %llu\n", static_cast<unsigned long long>(lost),
              static_cast<unsigned long long>(duplicated), static_cast<unsigned long long>(corrupt),
              static_cast<unsigned long long>(errors));
  for (int us = 0; us <= kHistogramUs; ++us)
    if (hist[us]) std::printf("h %d %llu\n", us, static_cast<unsigned long long>(hist[us]));
  std::printf("end\n");
  std::fflush(stdout);
  for (auto& c : cs) ::close(c.fd);
  ::close(ep);
  return 0;
}

// ---- the coordinator -----------------------------------------------------------------------------

struct Child {
  pid_t pid = -1;
  int to_child = -1;  // the child's standard input
  FILE* from_child = nullptr;
  int reaper = -1;  // the watcher's handle (bench_reaper.h): the child ends with this program
};

Child spawn(const std::vector<std::string>& args) {
  int in[2], out[2];
  Child c;
  if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) {
    std::perror("pipe2");
    return c;
  }
  std::string self = kv::module_path();
  pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(in[0], 0);
    ::dup2(out[1], 1);
    std::vector<char*> argv;
    argv.push_back(const_cast<char*>(self.c_str()));
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    ::execv(self.c_str(), argv.data());
    ::_exit(127);
  }
  ::close(in[0]);
  ::close(out[1]);
  if (pid < 0) {
    std::perror("fork");
    ::close(in[1]);
    ::close(out[0]);
    return c;
  }
  c.pid = pid;
  c.reaper = kvbench::at_end_kill(pid);
  c.to_child = in[1];
  c.from_child = ::fdopen(out[0], "r");
  return c;
}

bool read_line(Child& c, std::string& line, int timeout_ms) {
  line.clear();
  if (!c.from_child) return false;
  int fd = ::fileno(c.from_child);
  pollfd p{fd, POLLIN, 0};
  if (::poll(&p, 1, timeout_ms) <= 0) return false;
  char buf[256];
  if (!std::fgets(buf, sizeof buf, c.from_child)) return false;
  line = buf;
  return true;
}

void finish(Child& c) {
  if (c.to_child >= 0) ::close(c.to_child);
  c.to_child = -1;
  if (c.from_child) std::fclose(c.from_child);
  c.from_child = nullptr;
  if (c.pid > 0) {
    for (int i = 0; i < 500; ++i) {
      if (::waitpid(c.pid, nullptr, WNOHANG) == c.pid) {
        c.pid = -1;
        return;
      }
      ::usleep(10000);
    }
    ::kill(c.pid, SIGKILL);
    ::waitpid(c.pid, nullptr, 0);
    c.pid = -1;
  }
  kvbench::at_end_forget(c.reaper);
  c.reaper = -1;
}

struct EchoResult {
  bool measured = false;  // every echo process got ready and reported to its end
  double per_s = 0;
  long p50 = 0, p99 = 0;
  uint64_t lost = 0, duplicated = 0, corrupt = 0, errors = 0;
};

EchoResult run_echo_load(int port, int echo_ms) {
  EchoResult r;
  std::vector<Child> kids;
  for (int i = 0; i < kEchoProcesses; ++i)
    kids.push_back(spawn(
        {"--echo", std::to_string(port), std::to_string(kEchoConnections / kEchoProcesses), std::to_string(echo_ms)}));
  std::string line;
  bool ready = true;
  for (auto& k : kids)
    if (!read_line(k, line, 30000) || line.rfind("ready", 0) != 0) {
      std::fprintf(stderr, "an echo process did not get ready\n");
      ready = false;
    }
  for (auto& k : kids)
    if (ready && ::write(k.to_child, "g", 1) != 1) std::perror("write");
  std::vector<uint64_t> hist(kHistogramUs + 1, 0);
  uint64_t total = 0;
  int ended = 0;
  for (auto& k : kids) {
    while (ready && read_line(k, line, echo_ms + kDrainMs + 30000)) {
      unsigned long long a = 0, b = 0, c = 0, d = 0;
      if (std::sscanf(line.c_str(), "count %llu", &a) == 1) {
        total += a;
      } else if (std::sscanf(line.c_str(), "checks %llu %llu %llu %llu", &a, &b, &c, &d) == 4) {
        r.lost += a;
        r.duplicated += b;
        r.corrupt += c;
        r.errors += d;
      } else if (std::sscanf(line.c_str(), "h %llu %llu", &a, &b) == 2 && a <= kHistogramUs) {
        hist[a] += b;
      } else if (line.rfind("end", 0) == 0) {
        ++ended;
        break;
      }
    }
    finish(k);
  }
  if (ended != kEchoProcesses) {
    std::fprintf(stderr, "%d of %d echo processes reported to their end\n", ended, kEchoProcesses);
    return r;
  }
  r.measured = true;
  r.per_s = static_cast<double>(total) * 1000.0 / echo_ms;
  uint64_t seen = 0;
  bool have50 = false;
  for (int us = 0; us <= kHistogramUs; ++us) {
    seen += hist[us];
    if (!have50 && seen * 2 >= total) {
      r.p50 = us;
      have50 = true;
    }
    if (seen * 100 >= total * 99) {
      r.p99 = us;
      break;
    }
  }
  return r;
}

// The comparison: a plain single-threaded level-triggered epoll loop that echoes what it reads.
void baseline_server(int listen_fd, std::atomic<bool>* stop) {
  int ep = ::epoll_create1(0);
  epoll_event ev{};
  ev.events = EPOLLIN;
  ev.data.fd = listen_fd;
  ::epoll_ctl(ep, EPOLL_CTL_ADD, listen_fd, &ev);
  epoll_event events[256];
  char buf[65536];
  while (!*stop) {
    int n = ::epoll_wait(ep, events, 256, 100);
    for (int i = 0; i < n; ++i) {
      int fd = events[i].data.fd;
      if (fd == listen_fd) {
        int c = ::accept4(listen_fd, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
        if (c < 0) continue;
        int one = 1;
        ::setsockopt(c, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        epoll_event cev{};
        cev.events = EPOLLIN;
        cev.data.fd = c;
        ::epoll_ctl(ep, EPOLL_CTL_ADD, c, &cev);
        continue;
      }
      ssize_t got = ::recv(fd, buf, sizeof buf, 0);
      if (got <= 0) {
        if (got == 0 || (errno != EAGAIN && errno != EINTR)) ::close(fd);
        continue;
      }
      ::send(fd, buf, static_cast<size_t>(got), MSG_NOSIGNAL);
    }
  }
  ::close(ep);
}

int echo_proc(tag_iocp_node* node, int first, void* context) {
  auto* api = static_cast<Tinf_kvpump*>(context);
  // Each connection is taken up at its first packet, as a server takes up a signed-in session:
  // the engine bounds only the connections nobody took up by address and by a part of its budget,
  // and the 10,000 held here stand for sessions.
  if (first) api->set_owner_gen(node, kvpump::load_generation(node), 1, 0, 1);
  api->send_message(node, node->buffer, node->length);
  return 0;
}

int close_proc(tag_iocp_node*, int, void*) { return 0; }

int run_coordinator(int connections, int echo_ms) {
  raise_descriptor_limit();
  rlimit r{};
  ::getrlimit(RLIMIT_NOFILE, &r);
  std::printf("descriptor limit %llu (hard %llu)\n", static_cast<unsigned long long>(r.rlim_cur),
              static_cast<unsigned long long>(r.rlim_max));
  // What the engine allows (it reads the limit at its start; address_share_for() and
  // connection_budget_for() of server/pump/engine.h): one address's share, a sixteenth, and the
  // connections of all, the limit less an eighth.
  const uint64_t share = std::max<uint64_t>(4, r.rlim_cur / 16);
  const uint64_t budget = r.rlim_cur - std::min<uint64_t>(r.rlim_cur, std::max<uint64_t>(32, r.rlim_cur / 8));
  if (budget < static_cast<uint64_t>(connections) + kEchoConnections + 16)
    std::fprintf(stderr,
                 "the descriptor limit %llu leaves the engine room for %llu connections: %d need a higher hard limit\n",
                 static_cast<unsigned long long>(r.rlim_cur), static_cast<unsigned long long>(budget), connections);
  const int per_process = connections / kIdleProcesses;
  const int per_address = static_cast<int>(std::max<uint64_t>(1, std::min<uint64_t>(share / 2, (per_process + 1) / 2)));
  const int addresses_per_process = (per_process + per_address - 1) / per_address;

  const char* build = std::getenv("KORVU_BUILD_DIR");
  std::string folder = build && *build ? build : kv::dir_name(kv::dir_name(kv::module_path()));
  tag_kvpump_api api;
  if (!bind_kvpump(api, folder)) {
    std::fprintf(stderr, "cannot bind %s: %s\n", kv::library_path(folder, "kvpump").c_str(), api.library.error().c_str());
    return 1;
  }
  Tinf_kvpump* engine = nullptr;
  api.create_iocp_obj(&engine);
  int port = free_port();
  // Every connection of the measurement comes from loopback: the limit per address is lifted.
  engine->set_address_limit(1 << 20);
  engine->start("127.0.0.1", port, 1);
  engine->set_fun_proc(echo_proc, close_proc, engine);
  {
    // Wait until it listens, and let the workers and first pools settle.
    int probe = connect_loopback(port);
    if (probe < 0) {
      std::fprintf(stderr, "the engine does not listen on port %d\n", port);
      return 1;
    }
    ::close(probe);
    ::usleep(200000);
  }
  long rss_before = rss_kb();

  auto t0 = Clock::now();
  std::vector<Child> idle;
  for (int i = 0; i < kIdleProcesses; ++i)
    idle.push_back(spawn({"--idle", std::to_string(port), std::to_string(per_process),
                          std::to_string(i * addresses_per_process), std::to_string(per_address)}));
  int held = 0;
  std::string line;
  for (auto& k : idle) {
    int n = 0;
    if (read_line(k, line, 120000) && std::sscanf(line.c_str(), "held %d", &n) == 1) {
      held += n;
    } else {
      std::fprintf(stderr, "an idle process did not report\n");
      for (auto& c : idle) finish(c);
      return 1;
    }
  }
  double connect_s = std::chrono::duration<double>(Clock::now() - t0).count();
  ::usleep(200000);
  long rss_after = rss_kb();
  double per_conn = held > 0 ? static_cast<double>(rss_after - rss_before) / held : 0;
  std::printf(
      "idle connections held %d of %d (%d addresses, %d each; share %llu) in %.2f s; resident %ld kB "
      "before, %ld kB after\n",
      held, per_process * kIdleProcesses, addresses_per_process * kIdleProcesses, per_address,
      static_cast<unsigned long long>(share), connect_s, rss_before, rss_after);

  rusage use0{}, use1{};
  ::getrusage(RUSAGE_SELF, &use0);
  EchoResult pump = run_echo_load(port, echo_ms);
  ::getrusage(RUSAGE_SELF, &use1);
  auto cpu_us = [](const rusage& u) {
    return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) * 1e6 +
           static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec);
  };
  const double echoes = pump.per_s * echo_ms / 1000.0;
  const double cpu_per_echo = echoes > 0 ? (cpu_us(use1) - cpu_us(use0)) / echoes : 0;
  const double switches_per_echo =
      echoes > 0 ? static_cast<double>((use1.ru_nvcsw + use1.ru_nivcsw) - (use0.ru_nvcsw + use0.ru_nivcsw)) / echoes
                 : 0;
  std::printf("engine: %.0f echoes/s with %d connections, round trip p50 %ld us p99 %ld us\n", pump.per_s,
              kEchoConnections, pump.p50, pump.p99);

  for (auto& k : idle) finish(k);
  engine->stop();
  api.delete_iocp_obj(&engine);
  free_kvpump(api);
  if (!pump.measured) return 1;

  int base_port = free_port();
  int lfd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  int one = 1;
  ::setsockopt(lfd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(base_port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(lfd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(lfd, 128) != 0) {
    std::perror("baseline listen");
    return 1;
  }
  std::atomic<bool> stop{false};
  std::thread base(baseline_server, lfd, &stop);
  EchoResult baseline = run_echo_load(base_port, echo_ms);
  stop = true;
  base.join();
  ::close(lfd);
  if (!baseline.measured) return 1;
  std::printf("single-threaded epoll loop: %.0f echoes/s, round trip p50 %ld us p99 %ld us\n", baseline.per_s,
              baseline.p50, baseline.p99);

  std::printf(
      "kvpump_bench connections=%d rss_kb_per_conn=%.2f echo_per_s=%.0f rtt_p50_us=%ld rtt_p99_us=%ld "
      "cpu_us_per_echo=%.2f switches_per_echo=%.2f baseline_echo_per_s=%.0f lost=%llu duplicated=%llu corrupt=%llu "
      "errors=%llu\n",
      held, per_conn, pump.per_s, pump.p50, pump.p99, cpu_per_echo, switches_per_echo, baseline.per_s,
      static_cast<unsigned long long>(pump.lost + baseline.lost),
      static_cast<unsigned long long>(pump.duplicated + baseline.duplicated),
      static_cast<unsigned long long>(pump.corrupt + baseline.corrupt),
      static_cast<unsigned long long>(pump.errors + baseline.errors));
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  ::signal(SIGPIPE, SIG_IGN);
  if (argc >= 6 && std::strcmp(argv[1], "--idle") == 0)
    return run_idle(std::atoi(argv[2]), std::atoi(argv[3]), std::atoi(argv[4]), std::atoi(argv[5]));
  if (argc >= 5 && std::strcmp(argv[1], "--echo") == 0)
    return run_echo(std::atoi(argv[2]), std::atoi(argv[3]), std::atoi(argv[4]));
  int connections = kIdleConnections, echo_ms = kEchoMs;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--connections") == 0 && i + 1 < argc) {
      connections = std::max(kIdleProcesses, std::atoi(argv[++i]));
    } else if (std::strcmp(argv[i], "--seconds") == 0 && i + 1 < argc) {
      echo_ms = std::max(100, static_cast<int>(std::atof(argv[++i]) * 1000));
    } else {
      std::fprintf(stderr, "usage: kvpump_bench [--connections N] [--seconds S]\n");
      return 2;
    }
  }
  return run_coordinator(connections, echo_ms);
}
