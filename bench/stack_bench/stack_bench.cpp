// stack_bench: the whole system under load. scripts/stack starts an installation in a temporary
// folder (private MariaDB, guard, the four hosts) and adds N accounts; P client processes sign
// their share of the users in through the login server (source addresses spread over
// 127.0.0.2..201) and attach them to the kernel, then send one-to-one messages to random users
// for a fixed time, keeping a bounded number in flight. Every recipient acknowledges (1003) and
// records the latency (the send time travels in the text; CLOCK_MONOTONIC is one clock for all
// processes) and the message's (sender, sequence) key; nothing may arrive twice or not at all.
// Then, for 5 s (the kernel's send time-out), one more user stops reading while another floods
// it with messages; the users' exchange goes on, and its latency during that stall is measured
// on its own.
//
//   stack_bench [--users N (10000)] [--procs P (8)] [--seconds S (10)] [--window W (200)]
//               [--rate R] [--step] [--p99-ms L (50)]
// Last line: stack_bench users=N logins_per_s=A msgs_per_s=X p50_ms=B p99_ms=C
//            stall_p50_ms=E stall_p99_ms=F rss_kb_per_session=D lost=L duplicated=U
//
// --rate R sends R messages per second in all (each process its share, paced by the clock)
// instead of keeping a window in flight. --step raises the rate phase by phase (S seconds each,
// 5 by default, from --rate or 2,000, by half each step) until the p99 of a phase passes L ms or
// the system does not deliver what was sent; a line per phase, then the database's own ceiling on
// the same database (rows per second in durable multi-row transactions written as the kernel's
// message writer writes them, bench/common/db_ceiling.h) and the last line
//   stack_bench users=N best_msgs_per_s=M p50_ms=A p99_ms=B db_rows_per_s=C kernel_cpu_pct=K
//               lost=L duplicated=U
// with the best phase's rate, latencies and the kernel host's CPU use during it (100 = one core).
//
// Threads: every process is single-threaded; the counters the processes share live in one
// anonymous shared mapping made before the fork (lock-free atomics).
#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/epoll.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <unordered_set>
#include <vector>

#include "bench/common/db_ceiling.h"
#include "platform/paths.h"
#include "platform/profile.h"
#include "platform/service.h"
#include "testkit/stack_port_base.h"
#include "testkit/stack_protocol.h"

namespace {

using kvstack::Bytes;

constexpr int kBuckets = 100000;  // latency histogram: 10 us per bucket, up to 1 s

struct Shared {
  std::atomic<uint64_t> logged_in{0};
  std::atomic<uint64_t> login_failures{0};
  std::atomic<int> go{0};    // 1: message phase, 2: stop sending, 3: the stall phase, 4: finish
  std::atomic<uint64_t> sent{0};
  std::atomic<uint64_t> received{0};
  std::atomic<uint64_t> duplicated{0};
  std::atomic<uint64_t> send_failures{0};
  std::atomic<uint64_t> rate{0};   // messages per second in all; 0: keep the window
  std::atomic<uint64_t> phase{0};  // a new phase restarts each process's pacing
  std::atomic<uint64_t> phase_start_ns{0};
  std::atomic<uint64_t> hist[kBuckets + 1];
  std::atomic<uint64_t> stall_hist[kBuckets + 1];  // latencies received during the stall phase
};

uint64_t now_ns() {
  timespec t{};
  clock_gettime(CLOCK_MONOTONIC, &t);
  return uint64_t(t.tv_sec) * 1000000000ull + uint64_t(t.tv_nsec);
}

int connect_to(int port, const std::string& source) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  int on = 1;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
  sockaddr_in local{};
  local.sin_family = AF_INET;
  inet_pton(AF_INET, source.c_str(), &local.sin_addr);
  if (bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0) {
    close(fd);
    return -1;
  }
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

bool send_all(int fd, const Bytes& p) {
  size_t done = 0;
  while (done < p.size()) {
    ssize_t n = send(fd, p.data() + done, p.size() - done, MSG_NOSIGNAL);
    if (n <= 0) {
      if (n < 0 && (errno == EINTR || errno == EAGAIN)) {
        pollfd pfd{fd, POLLOUT, 0};
        if (poll(&pfd, 1, 5000) <= 0) return false;
        continue;
      }
      return false;
    }
    done += size_t(n);
  }
  return true;
}

// One whole packet on a blocking socket within 10 s.
Bytes read_one(int fd) {
  Bytes out;
  size_t want = 12;
  while (out.size() < want) {
    pollfd pfd{fd, POLLIN, 0};
    if (poll(&pfd, 1, 10000) <= 0) return {};
    uint8_t buf[4096];
    ssize_t n = recv(fd, buf, std::min(sizeof buf, want - out.size()), 0);
    if (n <= 0) return {};
    out.insert(out.end(), buf, buf + n);
    if (out.size() == 12) {
      uint32_t len = kv::load_u32(out.data());
      if (len < 12 || len > 65536) return {};
      want = len;
    }
  }
  return out;
}

// Signs a user in through the login server and attaches it; the kernel connection, -1 on failure.
int sign_in(int gate_port, uint32_t uid, const std::string& digest, const std::string& source) {
  int g = connect_to(gate_port, source);
  Bytes reply;
  if (g >= 0 && send_all(g, kvstack::packet(12, kvstack::login_body("load" + std::to_string(uid), digest, source, 5000))))
    reply = read_one(g);
  if (g >= 0) close(g);
  kvstack::LoginResult r = kvstack::read_login_reply(reply);
  if (r.result != 0 || r.uid != uid) return -1;
  int k = connect_to(r.kernelport, source);
  Bytes att;
  if (k >= 0 && send_all(k, kvstack::packet(13, kvstack::attach_body(uid, digest)))) att = read_one(k);
  if (att.size() < 20 || kv::load_u32(att.data() + 4) != 13 || kv::load_u32(att.data() + 16) != 0) {
    if (k >= 0) close(k);
    return -1;
  }
  return k;
}

struct Session {
  int fd = -1;
  uint32_t uid = 0;
  Bytes in;
  uint32_t seq = 0;
};

// A client process: users [first, first + count) of all users [base, base + total).
int procs_total = 1;

int client_process(Shared* sh, int gate_port, uint32_t base, uint32_t total, uint32_t first, uint32_t count,
                   const std::string& password, unsigned window, int index) {
  std::string digest = kvstack::digest_of(password);
  std::vector<Session> sessions(count);
  int ep = epoll_create1(EPOLL_CLOEXEC);
  for (uint32_t i = 0; i < count; ++i) {
    uint32_t uid = first + i;
    std::string source = "127.0.0." + std::to_string(2 + (uid % 200));
    int k = sign_in(gate_port, uid, digest, source);
    if (k < 0) {
      sh->login_failures++;
      continue;
    }
    sessions[i].fd = k;
    sessions[i].uid = uid;
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.u32 = i;
    epoll_ctl(ep, EPOLL_CTL_ADD, k, &ev);
    sh->logged_in++;
  }
  while (sh->go.load() == 0) usleep(1000);

  std::mt19937 rng(static_cast<unsigned>(index * 7919 + 1));
  std::unordered_set<uint64_t> seen;
  seen.reserve(1 << 20);
  std::vector<epoll_event> evs(512);
  uint32_t next = 0;
  uint64_t phase = ~0ull, phase_sent = 0;
  while (sh->go.load() < 4) {
    // Send while the whole system has fewer than `window` messages in flight, or, at a fixed
    // rate, while this process is behind its share of the rate.
    if (sh->go.load() == 1 || sh->go.load() == 3) {
      const uint64_t rate = sh->rate.load();
      if (sh->phase.load() != phase) {
        phase = sh->phase.load();
        phase_sent = 0;
      }
      uint64_t due = 0;
      if (rate > 0) {
        double elapsed = double(now_ns() - sh->phase_start_ns.load()) / 1e9;
        due = static_cast<uint64_t>(elapsed * double(rate) / double(procs_total));
      }
      for (int burst = 0; burst < (rate > 0 ? 256 : 16); ++burst) {
        if (rate > 0 ? phase_sent >= due : sh->sent.load() - sh->received.load() >= window) break;
        ++phase_sent;
        Session& s = sessions[next++ % count];
        if (s.fd < 0) continue;
        uint32_t to = base + rng() % total;
        if (to == s.uid) to = base + (to - base + 1) % total;
        char text[64];
        std::snprintf(text, sizeof text, "%" PRIu64 " %u %u", now_ns(), s.uid, ++s.seq);
        sh->sent++;
        if (!send_all(s.fd, kvstack::packet(1002, kvstack::to_users(s.uid, {to}, text)))) sh->send_failures++;
      }
    }
    int n = epoll_wait(ep, evs.data(), static_cast<int>(evs.size()), 1);
    for (int e = 0; e < n; ++e) {
      Session& s = sessions[evs[e].data.u32];
      uint8_t buf[16384];
      ssize_t got = recv(s.fd, buf, sizeof buf, MSG_DONTWAIT);
      if (got <= 0) continue;
      s.in.insert(s.in.end(), buf, buf + got);
      size_t at = 0;
      while (s.in.size() - at >= 12) {
        uint32_t len = kv::load_u32(s.in.data() + at);
        if (len < 12 || len > 65536) {
          at = s.in.size();
          break;
        }
        if (s.in.size() - at < len) break;
        Bytes p(s.in.begin() + at, s.in.begin() + at + len);
        at += len;
        if (kv::load_u32(p.data() + 4) != 1002 || kvstack::delivered_status(p) != 0) continue;
        uint64_t sent_ns = 0;
        unsigned from = 0, seq = 0;
        std::string text = kvstack::delivered_text(p);
        if (std::sscanf(text.c_str(), "%" SCNu64 " %u %u", &sent_ns, &from, &seq) != 3) continue;
        uint64_t lat_us = (now_ns() - sent_ns) / 1000;
        std::atomic<uint64_t>* hist = sh->go.load() == 3 ? sh->stall_hist : sh->hist;
        hist[std::min<uint64_t>(lat_us / 10, kBuckets)]++;
        if (!seen.insert((uint64_t(from) << 32) | seq).second) sh->duplicated++;
        sh->received++;
        send_all(s.fd, kvstack::packet(1003, kvstack::ack_body(kvstack::delivered_id(p))));
      }
      s.in.erase(s.in.begin(), s.in.begin() + static_cast<long>(at));
    }
  }
  for (Session& s : sessions)
    if (s.fd >= 0) close(s.fd);
  close(ep);
  return 0;
}

long rss_kb(pid_t pid) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/status");
  std::string key;
  long value = 0;
  while (f >> key) {
    if (key == "VmRSS:") {
      f >> value;
      return value;
    }
    f.ignore(4096, '\n');
  }
  return 0;
}

// The process running `exe`, found by reading /proc (0 when none).
pid_t kernel_pid(const std::string& exe) {
  DIR* d = opendir("/proc");
  if (!d) return 0;
  pid_t found = 0;
  while (dirent* e = readdir(d)) {
    if (e->d_name[0] < '0' || e->d_name[0] > '9') continue;
    char target[4096];
    ssize_t n = readlink((std::string("/proc/") + e->d_name + "/exe").c_str(), target, sizeof target - 1);
    if (n <= 0 || std::string(target, static_cast<size_t>(n)) != exe) continue;
    found = static_cast<pid_t>(std::atol(e->d_name));
    break;
  }
  closedir(d);
  return found;
}

// User and system CPU time of a process so far, in seconds.
double cpu_seconds(pid_t pid) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/stat");
  std::string all((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  size_t close_paren = all.rfind(')');
  if (close_paren == std::string::npos) return 0;
  std::vector<std::string> fields;
  std::string field;
  for (size_t i = close_paren + 2; i <= all.size(); ++i) {
    if (i == all.size() || all[i] == ' ') {
      fields.push_back(field);
      field.clear();
    } else {
      field += all[i];
    }
  }
  // Fields after the name: state is the first; utime and stime are the 12th and 13th.
  if (fields.size() < 13) return 0;
  return double(std::atoll(fields[11].c_str()) + std::atoll(fields[12].c_str())) / double(sysconf(_SC_CLK_TCK));
}

double percentile_ms(const std::atomic<uint64_t>* hist, double q) {
  uint64_t total = 0;
  for (int i = 0; i <= kBuckets; ++i) total += hist[i].load();
  if (total == 0) return 0;
  uint64_t want = static_cast<uint64_t>(q * double(total));
  uint64_t acc = 0;
  for (int i = 0; i <= kBuckets; ++i) {
    acc += hist[i].load();
    if (acc > want) return (i + 1) * 0.01;
  }
  return kBuckets * 0.01;
}

// Recipient rows still stored (messages not acknowledged yet); the acknowledgements are written
// in batches and lag behind at the highest rates, so this waits (up to 60 s) for the count to
// settle at 0.
uint64_t db_rows_left(const std::string& script, const std::string& root) {
  uint64_t left = ~0ull;
  for (int i = 0; i < 600 && left != 0; ++i) {
    int code = -1;
    std::string out = root + "/left.txt";
    if (!kv::run_program({script, "sql", "--root", root, "--query", "select count(*) from im_immesser"}, nullptr, out,
                         30000, code) ||
        code != 0)
      return ~0ull;
    std::string text;
    kv::read_file(out, text, 4096);
    left = std::strtoull(text.c_str(), nullptr, 10);
    if (left) usleep(100000);
  }
  return left;
}

void reset_histogram(std::atomic<uint64_t>* hist) {
  for (int i = 0; i <= kBuckets; ++i) hist[i] = 0;
}

// The step mode: phases of rising rate until the p99 passes the limit or the system falls behind.
int step_run(Shared* sh, const std::string& root, const std::string& script, pid_t kpid, uint32_t users,
             uint64_t signed_in, int seconds, uint64_t start_rate, double p99_limit, std::vector<pid_t>& children) {
  struct Best {
    uint64_t rate = 0;
    double achieved = 0, p50 = 0, p99 = 0, cpu = 0;
  } best;
  uint64_t rate = start_rate;
  for (int phase = 0; phase < 40; ++phase) {
    reset_histogram(sh->hist);
    const uint64_t r0 = sh->received.load();
    const uint64_t sent0 = sh->sent.load();
    const double cpu0 = cpu_seconds(kpid);
    sh->rate = rate;
    sh->phase_start_ns = now_ns();
    sh->phase++;
    const uint64_t t0 = now_ns();
    sh->go = 1;
    usleep(static_cast<useconds_t>(seconds) * 1000000u);
    sh->go = 2;
    const double secs = double(now_ns() - t0) / 1e9;
    const double cpu = (cpu_seconds(kpid) - cpu0) / secs * 100.0;
    const uint64_t sent = sh->sent.load() - sent0;
    // What was sent in the phase must arrive (bounded 15 s) before the next one starts.
    uint64_t d0 = now_ns();
    while (sh->received.load() < sh->sent.load() && now_ns() - d0 < 15000000000ull) usleep(10000);
    const double achieved = double(sh->received.load() - r0) / secs;
    const double p50 = percentile_ms(sh->hist, 0.5), p99 = percentile_ms(sh->hist, 0.99);
    const bool kept_up = double(sent) >= 0.95 * double(rate) * secs && sh->received.load() >= sh->sent.load();
    std::printf("phase rate=%" PRIu64
                " sent_per_s=%.0f received_per_s=%.0f p50_ms=%.2f p99_ms=%.2f kernel_cpu_pct=%.0f%s\n",
                rate, double(sent) / secs, achieved, p50, p99, cpu, kept_up ? "" : " (fell behind)");
    std::fflush(stdout);
    if (p99 > p99_limit || !kept_up) break;
    best = {rate, achieved, p50, p99, cpu};
    rate += rate / 2;
  }
  // The database's own ceiling on the same database, once the users' exchange has stopped.
  std::string cfg = root + "/korvu/config/svrconfig.ini";
  kv::tag_db_settings s;
  s.host = kv::profile_get_string(cfg, "db", "host", "127.0.0.1");
  s.port = static_cast<uint32_t>(kv::profile_get_int(cfg, "db", "port", 3306));
  s.user = kv::profile_get_string(cfg, "db", "user", "");
  s.password = kv::profile_get_string(cfg, "db", "pswd", "");
  s.database = kv::profile_get_string(cfg, "db", "db", "");
  s.charset = "utf8";
  kvbench::CeilingResult ceiling = kvbench::db_ceiling(s, "ceil_", 4, 5.0);
  std::printf("database ceiling: %.0f rows/s (%.0f one-recipient messages/s) in durable groups, %" PRIu64 " failed\n",
              ceiling.rows_per_s, ceiling.messages_per_s, ceiling.failures);
  sh->go = 4;
  for (pid_t c : children) {
    int st = 0;
    waitpid(c, &st, 0);
  }
  const uint64_t sent = sh->sent.load(), received = sh->received.load(), dup = sh->duplicated.load();
  const uint64_t lost = sent > received - dup ? sent - (received - dup) : 0;
  // Every stored row accounted for: what was acknowledged is gone, nothing waits.
  const uint64_t w0 = now_ns();
  const uint64_t rows_left = db_rows_left(script, root);
  std::printf("acknowledgements settled %.1f s after the last phase\n", double(now_ns() - w0) / 1e9);
  std::printf("sent %" PRIu64 " received %" PRIu64 " send failures %" PRIu64 "; recipient rows left %" PRIu64 "\n",
              sent, received, sh->send_failures.load(), rows_left);
  std::printf("stack_bench users=%" PRIu64
              " best_msgs_per_s=%.0f p50_ms=%.2f p99_ms=%.2f db_rows_per_s=%.0f "
              "kernel_cpu_pct=%.0f lost=%" PRIu64 " duplicated=%" PRIu64 "\n",
              signed_in, best.achieved, best.p50, best.p99, ceiling.rows_per_s, best.cpu, lost, dup);
  std::fflush(stdout);
  return lost == 0 && dup == 0 && signed_in == users ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  uint32_t users = 10000;
  int procs = 8, seconds = 10;
  unsigned window = 200;
  uint64_t rate = 0;
  bool step = false;
  bool seconds_given = false;
  double p99_limit = 50.0;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "--step") {
      step = true;
      continue;
    }
    if (i + 1 >= argc) break;
    if (a == "--rate") rate = static_cast<uint64_t>(std::atoll(argv[i + 1]));
    if (a == "--p99-ms") p99_limit = std::atof(argv[i + 1]);
    if (a == "--seconds") seconds_given = true;
    if (a == "--users") users = static_cast<uint32_t>(std::atoi(argv[i + 1]));
    if (a == "--procs") procs = std::atoi(argv[i + 1]);
    if (a == "--seconds") seconds = std::atoi(argv[i + 1]);
    if (a == "--window") window = static_cast<unsigned>(std::atoi(argv[i + 1]));
    ++i;
  }
  if (step && !seconds_given) seconds = 5;
  procs_total = std::max(procs, 1);
  if (users < 2 || procs < 1 || seconds < 1) {
    std::fprintf(stderr,
                 "usage: stack_bench [--users N>=2] [--procs P] [--seconds S] [--window W] [--rate R] [--step]\n");
    return 2;
  }
  std::string bin = kv::dir_name(kv::dir_name(kv::module_path())) + "/bin";
  std::string script = std::string(KORVU_SOURCE_DIR) + "/scripts/stack";
  char tmpl[] = "/tmp/kvstackbench-XXXXXX";
  if (!mkdtemp(tmpl)) return 1;
  std::string root = tmpl;
  auto finish = [&](int rc) {
    int code = 0;
    kv::run_program({script, "down", "--root", root}, nullptr, root + "/down.log", 120000, code);
    kv::run_program({"rm", "-rf", root}, nullptr, "", 60000, code);
    return rc;
  };
  int code = -1;
  std::printf("starting the system in %s\n", root.c_str());
  std::fflush(stdout);
  // A port base no test's installation holds while this one runs.
  const kvtest::StackPortBase ports;
  if (ports.base() == 0) {
    std::fprintf(stderr, "every stack port base is taken\n");
    return finish(1);
  }
  if (!kv::run_program({script, "up", "--bin", bin, "--root", root, "--port-base", std::to_string(ports.base())},
                       nullptr, root + "/up.log", 240000, code) ||
      code != 0) {
    std::fprintf(stderr, "scripts/stack up failed (see %s/up.log)\n", root.c_str());
    std::string log;
    kv::read_file(root + "/up.log", log, 1 << 16);
    std::fprintf(stderr, "%s\n", log.c_str());
    return finish(1);
  }
  const uint32_t base = 1000;
  // Two more accounts than users: the one that stops reading and the one that floods it.
  if (!kv::run_program({script, "add-users", "--root", root, "--count", std::to_string(users + 2), "--first",
                        std::to_string(base)},
                       nullptr, root + "/users.log", 120000, code) ||
      code != 0) {
    std::fprintf(stderr, "load accounts not stored (see %s/users.log)\n", root.c_str());
    return finish(1);
  }
  std::ifstream acc(root + "/load-accounts.txt");
  uint32_t first = 0, count = 0;
  std::string password;
  acc >> first >> count >> password;
  std::string cfg = root + "/korvu/config/svrconfig.ini";
  int gate_port = kv::profile_get_int(cfg, "base", "port_run", 0);
  pid_t kpid = kernel_pid(root + "/korvu/bin/korvuhost");
  long rss_before = rss_kb(kpid);

  void* mem = mmap(nullptr, sizeof(Shared), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
  if (mem == MAP_FAILED) return finish(1);
  Shared* sh = new (mem) Shared();
  std::vector<pid_t> children;
  uint64_t t0 = now_ns();
  for (int p = 0; p < procs; ++p) {
    uint32_t from = base + uint32_t(uint64_t(users) * p / procs);
    uint32_t to = base + uint32_t(uint64_t(users) * (p + 1) / procs);
    pid_t c = fork();
    if (c == 0) _exit(client_process(sh, gate_port, base, users, from, to - from, password, window, p));
    children.push_back(c);
  }
  // Sign-in phase, bounded by 2 minutes.
  while (sh->logged_in.load() + sh->login_failures.load() < users && now_ns() - t0 < 120000000000ull) usleep(10000);
  double login_s = double(now_ns() - t0) / 1e9;
  uint64_t signed_in = sh->logged_in.load();
  long rss_after = rss_kb(kpid);
  std::printf("signed in %" PRIu64 " of %u in %.2f s (%" PRIu64 " failed); kernel rss %ld -> %ld kB\n", signed_in, users,
              login_s, sh->login_failures.load(), rss_before, rss_after);
  std::fflush(stdout);

  if (step)
    return finish(step_run(sh, root, script, kpid, users, signed_in, seconds, rate ? rate : 2000, p99_limit, children));
  sh->rate = rate;
  sh->phase_start_ns = now_ns();
  sh->phase++;
  sh->go = 1;
  uint64_t m0 = now_ns();
  uint64_t r0 = sh->received.load();
  usleep(static_cast<useconds_t>(seconds) * 1000000u);
  sh->go = 2;
  double msg_s = double(now_ns() - m0) / 1e9;
  uint64_t received_in_time = sh->received.load() - r0;
  // Drain: everything sent must arrive (bounded 15 s).
  uint64_t d0 = now_ns();
  while (sh->received.load() < sh->sent.load() && now_ns() - d0 < 15000000000ull) usleep(10000);

  // The stall: one user stops reading (a small receive buffer, never read) and another floods it,
  // while the users' exchange goes on for 5 s.
  std::string digest = kvstack::digest_of(password);
  int stuck = sign_in(gate_port, base + users, digest, "127.0.0.1");
  int flooder = sign_in(gate_port, base + users + 1, digest, "127.0.0.1");
  if (stuck >= 0) {
    int small = 4096;
    setsockopt(stuck, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
  }
  if (flooder >= 0) fcntl(flooder, F_SETFL, fcntl(flooder, F_GETFL) | O_NONBLOCK);
  sh->go = 3;
  uint64_t s0 = now_ns();
  const std::string filler(3000, 'x');
  Bytes flood = kvstack::packet(1002, kvstack::to_users(base + users + 1, {base + users}, filler));
  while (now_ns() - s0 < 5000000000ull) {
    if (flooder >= 0) {
      (void)send(flooder, flood.data(), flood.size(), MSG_NOSIGNAL);
      uint8_t sink[16384];
      while (recv(flooder, sink, sizeof sink, MSG_DONTWAIT) > 0) {
      }
    }
    usleep(1000);
  }
  sh->go = 2;
  d0 = now_ns();
  while (sh->received.load() < sh->sent.load() && now_ns() - d0 < 15000000000ull) usleep(10000);
  if (stuck >= 0) close(stuck);
  if (flooder >= 0) close(flooder);
  sh->go = 4;
  for (pid_t c : children) {
    int st = 0;
    waitpid(c, &st, 0);
  }
  uint64_t sent = sh->sent.load(), received = sh->received.load(), dup = sh->duplicated.load();
  uint64_t lost = sent > received - dup ? sent - (received - dup) : 0;
  long per_session = signed_in ? (rss_after - rss_before) * 1 / long(signed_in) : 0;
  double per_session_kb = signed_in ? double(rss_after - rss_before) / double(signed_in) : 0;
  std::printf("sent %" PRIu64 " received %" PRIu64 " send failures %" PRIu64 "; kernel %.2f kB per session\n", sent,
              received, sh->send_failures.load(), per_session_kb);
  (void)per_session;
  std::printf("stack_bench users=%" PRIu64 " logins_per_s=%.0f msgs_per_s=%.0f p50_ms=%.2f p99_ms=%.2f "
              "stall_p50_ms=%.2f stall_p99_ms=%.2f rss_kb_per_session=%.1f lost=%" PRIu64 " duplicated=%" PRIu64 "\n",
              signed_in, double(signed_in) / login_s, double(received_in_time) / msg_s, percentile_ms(sh->hist, 0.5),
              percentile_ms(sh->hist, 0.99), percentile_ms(sh->stall_hist, 0.5), percentile_ms(sh->stall_hist, 0.99),
              per_session_kb, lost, dup);
  std::fflush(stdout);
  return finish(lost == 0 && dup == 0 && signed_in == users ? 0 : 1);
}
