// Club messages through the kernel: a kernel in this process on a private MariaDB (KORVU_DB_* when
// set, else one started here through scripts/db), 500 clients attached with 13 over loopback, all
// members of one club (created with 300, its member limit imclub.maxuser raised to 500, and filled
// with 301). Members take turns sending a 1002 to the club for 10 s (at most 2,000 messages), one
// message in flight at a time; every recipient acknowledges with 1003 at once. The latency of a
// message is the time from its send to its arrival at the last of the 499 recipients.
// --members N and --seconds S set the size and the time (a small run: --members 20 --seconds 1).
//
// Checked: missed (recipients of a message it did not reach within 10 s; the run stops at the
// first such message and ends with 1), duplicated (a message that reached a member twice).
// Last line: "kernel_club_bench members=500 online=500 msgs_per_s=X fanout_p99_ms=A missed=0
// duplicated=0". A run that could not measure (no database, no kernel, a refused attach or club)
// ends with 1 and no such line.
#include <arpa/inet.h>
#include <mysql.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "bench/common/bench_db.h"
#include "framework/club_packets.h"
#include "framework/packet.h"
#include "framework/password.h"
#include "framework/session_packets.h"
#include "platform/md5.h"
#include "platform/paths.h"
#include "server/kernel/kernel.h"
#include "server/kernel/worker.h"

namespace {

constexpr int kDefaultMembers = 500;
constexpr uint32_t kFirstUid = 10;
constexpr int kDefaultSeconds = 10;
constexpr int kMaxMessages = 2000;
const char* const kTyped = "bench";

uint64_t now_ns() {
  timespec t{};
  clock_gettime(CLOCK_MONOTONIC, &t);
  return uint64_t(t.tv_sec) * 1000000000ull + uint64_t(t.tv_nsec);
}

struct Body {
  std::vector<uint8_t> b;
  Body& u16(uint16_t v) {
    b.push_back(uint8_t(v));
    b.push_back(uint8_t(v >> 8));
    return *this;
  }
  Body& u32(uint32_t v) {
    for (int i = 0; i < 4; ++i) b.push_back(uint8_t(v >> (8 * i)));
    return *this;
  }
  Body& str(const std::string& s) {
    b.insert(b.end(), s.begin(), s.end());
    b.push_back(0);
    return *this;
  }
  Body& field(const std::string& s, size_t n) {
    std::vector<uint8_t> f(n, 0);
    std::memcpy(f.data(), s.data(), std::min(s.size(), n - 1));
    b.insert(b.end(), f.begin(), f.end());
    return *this;
  }
  Body& bytes(const std::vector<uint8_t>& v) {
    b.insert(b.end(), v.begin(), v.end());
    return *this;
  }
};

bool send_packet(int fd, uint32_t command, const std::vector<uint8_t>& body) {
  std::vector<uint8_t> p(12 + body.size());
  kv::write_packet_head(p.data(), command, static_cast<uint32_t>(p.size()));
  std::copy(body.begin(), body.end(), p.begin() + 12);
  size_t off = 0;
  while (off < p.size()) {
    ssize_t n = ::send(fd, p.data() + off, p.size() - off, MSG_NOSIGNAL);
    if (n <= 0) return false;
    off += static_cast<size_t>(n);
  }
  return true;
}

bool read_packet(int fd, std::vector<uint8_t>& out, int timeout_ms) {
  auto take = [&](uint8_t* dst, size_t n) {
    size_t have = 0;
    while (have < n) {
      pollfd pfd{fd, POLLIN, 0};
      if (poll(&pfd, 1, timeout_ms) <= 0) return false;
      ssize_t r = ::recv(fd, dst + have, n - have, 0);
      if (r <= 0) return false;
      have += static_cast<size_t>(r);
    }
    return true;
  };
  uint8_t head[12];
  if (!take(head, 12)) return false;
  uint32_t length = kv::load_u32(head);
  if (length < 12 || length > 65536) return false;
  out.assign(head, head + 12);
  out.resize(length);
  return take(out.data() + 12, length - 12);
}

// The next packet of a command (others skipped), with a bounded wait.
bool read_command(int fd, uint32_t command, std::vector<uint8_t>& out, int timeout_ms) {
  for (int i = 0; i < 50; ++i) {
    if (!read_packet(fd, out, timeout_ms)) return false;
    if (kv::load_u32(out.data() + 4) == command) return true;
  }
  return false;
}

int connect_to(int port) {
  // The engine opens its listening socket on its own thread after the start: retry a while.
  int fd = -1;
  for (int attempt = 0; attempt < 200 && fd < 0; ++attempt) {
    fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
      close(fd);
      fd = -1;
      usleep(20000);
    }
  }
  if (fd < 0) return -1;
  int on = 1;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
  return fd;
}

// Per-connection stream reassembly for the receiver thread.
struct Stream {
  std::vector<uint8_t> buf;
};

// What a run measured.
struct Figures {
  std::vector<double> latencies;
  uint64_t messages = 0, elapsed_ns = 0, acks = 0, missed = 0, duplicated = 0;
  size_t online = 0;
};

int fail(const char* what) {
  std::fprintf(stderr, "kernel_club_bench: %s\n", what);
  return 1;
}

// The kernel in `folder` on the database `name` (reached through `admin`), `members` attached
// members of one club, messages for `seconds`. 0 when measured; 1 when it could not measure or a
// message missed a member (then `f` holds what was measured up to it).
int run_club(MYSQL* admin, const std::string& name, const std::string& folder, int members, int seconds, Figures& f) {
  kv::Tsvr_main kernel;
  kv::tag_kernel_options options;
  options.bind_web = false;
  kernel.start(folder, options);
  if (!kernel.engine() || !kernel.worker()->db().has_pool()) return fail("the kernel did not start");
  // The accounts.
  std::string salt = "bsalt";
  std::string stored = kv::salted_password(kv::md5_hex(std::string(kTyped)), salt);
  std::string sql = "insert into imuser (uid,account,name,password,salt) values ";
  for (int i = 0; i < members; ++i) {
    uint32_t uid = kFirstUid + static_cast<uint32_t>(i);
    sql += (i ? "," : "") + std::string("(") + std::to_string(uid) + ",'club" + std::to_string(uid) + "','Club','" +
           stored + "','" + salt + "')";
  }
  if (mysql_query(admin, ("USE `" + name + "`").c_str()) != 0 || mysql_query(admin, sql.c_str()) != 0)
    return fail(mysql_error(admin));

  // Attach every member.
  std::string digest = kv::md5_hex(std::string(kTyped));
  std::vector<int> fds(static_cast<size_t>(members), -1);
  struct Closer {
    std::vector<int>& fds;
    ~Closer() {
      for (int fd : fds)
        if (fd >= 0) close(fd);
    }
  } closer{fds};
  std::vector<uint8_t> reply;
  for (int i = 0; i < members; ++i) {
    uint32_t uid = kFirstUid + static_cast<uint32_t>(i);
    fds[i] = connect_to(kernel.kernel_port());
    if (fds[i] < 0) return fail("connect failed");
    Body b;
    b.u32(uid).u32(1).u16(1).str(digest).u16(5).str("club" + std::to_string(uid)).u16(0);
    uint32_t result = 1;
    if (!send_packet(fds[i], 13, b.b) || !read_command(fds[i], 13, reply, 10000) ||
        !kv::read_attach_result(reply.data(), reply.size(), result) || result != 0)
      return fail("attach refused");
  }
  f.online = kernel.userlist()->online_count();
  // The club: created by the first member, its member limit raised to the members, the others
  // added in one 301.
  Body create;
  create.u32(672).u32(kFirstUid).field("bench club", 128).field("", 512).u16(0).field("", 10);
  kv::tag_club_created_fields created;
  if (!send_packet(fds[0], 300, create.b) || !read_command(fds[0], 300, reply, 10000) ||
      !kv::read_club_create_reply(reply.data(), reply.size(), created) || created.failed)
    return fail("club not created");
  uint32_t cid = created.cid;
  if (mysql_query(
          admin,
          ("update imclub set maxuser = " + std::to_string(members) + " where cid = " + std::to_string(cid)).c_str()) !=
      0)
    return fail("the club's member limit could not be set");
  Body change;
  change.u32(668).u32(cid).u32(kFirstUid).u32(kFirstUid).field("bench club", 128).field("", 512);
  change.u32(static_cast<uint32_t>(members - 1));
  for (int i = 1; i < members; ++i) change.u32(kFirstUid + static_cast<uint32_t>(i));
  change.u32(0);
  if (!send_packet(fds[0], 301, change.b)) return fail("member change not sent");
  for (int i = 0; i < members; ++i) {
    if (!read_command(fds[i], 309, reply, 10000)) return fail("a member missed the member notice");
  }

  // The receiver: every connection, acknowledging each message, counting arrivals per message.
  std::mutex lock;
  std::condition_variable done_cv;
  uint32_t current_seq = 0;
  int arrivals = 0;
  uint64_t last_arrival = 0;
  std::vector<uint32_t> last_seq(static_cast<size_t>(members), 0);  // per member: the last message it got
  std::atomic<bool> stop{false};
  std::atomic<uint64_t> acked{0};
  std::thread receiver([&] {
    std::vector<pollfd> pfds(static_cast<size_t>(members));
    for (int i = 0; i < members; ++i) pfds[i] = {fds[i], POLLIN, 0};
    std::vector<Stream> streams(static_cast<size_t>(members));
    uint8_t chunk[16384];
    while (!stop) {
      if (poll(pfds.data(), pfds.size(), 100) <= 0) continue;
      for (int i = 0; i < members; ++i) {
        if (!(pfds[i].revents & POLLIN)) continue;
        ssize_t n = ::recv(fds[i], chunk, sizeof chunk, MSG_DONTWAIT);
        if (n <= 0) continue;
        Stream& s = streams[i];
        s.buf.insert(s.buf.end(), chunk, chunk + n);
        size_t off = 0;
        while (s.buf.size() - off >= 12) {
          uint32_t len = kv::load_u32(s.buf.data() + off);
          if (len < 12 || s.buf.size() - off < len) break;
          const uint8_t* p = s.buf.data() + off;
          if (kv::load_u32(p + 4) == 1002 && len >= 22) {
            uint64_t t = now_ns();
            // The inner packet: status, message id, then the sequence number the sender put there.
            kv::TMemGet in(p, len, kv::kPacketHeadSize);
            uint16_t status = 0;
            uint32_t iid = 0, seq = 0;
            in.get_u16(status);
            in.get_u32(iid);
            in.get_u32(seq);
            if (iid != 0) {
              send_packet(fds[i], 1003, Body().u32(iid).b);
              ++acked;
            }
            std::lock_guard<std::mutex> g(lock);
            if (seq != 0 && seq <= last_seq[i]) {
              ++f.duplicated;
            } else {
              last_seq[i] = seq;
              if (seq == current_seq && ++arrivals == members - 1) {
                last_arrival = t;
                done_cv.notify_all();
              }
            }
          }
          off += len;
        }
        s.buf.erase(s.buf.begin(), s.buf.begin() + static_cast<std::ptrdiff_t>(off));
      }
    }
  });

  // The senders take turns; one message in flight.
  int result = 0;
  uint64_t start = now_ns(), stop_at = start + uint64_t(seconds) * 1000000000ull;
  for (uint32_t seq = 1; seq <= kMaxMessages && now_ns() < stop_at; ++seq) {
    int sender = static_cast<int>(seq % static_cast<uint32_t>(members));
    uint32_t sender_uid = kFirstUid + static_cast<uint32_t>(sender);
    std::vector<uint8_t> inner(22);
    kv::TMemPut put(inner.data(), static_cast<uint32_t>(inner.size()));
    put.put_zeros(kv::kPacketHeadSize);
    put.put_u16(0);  // status and id: the kernel fills them
    put.put_u32(0);
    put.put_u32(seq);
    kv::write_packet_head(inner.data(), 1002, 22);
    Body outer;
    outer.u16(1).u32(sender_uid).u16(1).u16(0).u32(cid).u16(0).u16(static_cast<uint16_t>(inner.size())).bytes(inner);
    uint64_t sent_at;
    {
      std::lock_guard<std::mutex> g(lock);
      current_seq = seq;
      arrivals = 0;
      sent_at = now_ns();
    }
    if (!send_packet(fds[sender], 1002, outer.b)) {
      result = fail("send failed");
      break;
    }
    std::unique_lock<std::mutex> g(lock);
    if (!done_cv.wait_for(g, std::chrono::seconds(10), [&] { return arrivals == members - 1; })) {
      std::fprintf(stderr, "kernel_club_bench: message %u reached %d of %d members\n", seq, arrivals, members - 1);
      f.missed += static_cast<uint64_t>(members - 1 - arrivals);
      result = 1;
      break;
    }
    f.latencies.push_back(static_cast<double>(last_arrival - sent_at) / 1e6);
    ++f.messages;
  }
  f.elapsed_ns = now_ns() - start;
  std::this_thread::sleep_for(std::chrono::milliseconds(500));  // the last acknowledgements
  stop = true;
  receiver.join();
  f.acks = acked.load();
  for (int& fd : fds) {
    close(fd);
    fd = -1;
  }
  kernel.stop();
  return result;
}

}  // namespace

int main(int argc, char** argv) {
  signal(SIGPIPE, SIG_IGN);
  int members = kDefaultMembers, seconds = kDefaultSeconds;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "--members" && i + 1 < argc) {
      members = std::max(2, std::atoi(argv[++i]));
    } else if (a == "--seconds" && i + 1 < argc) {
      seconds = std::max(1, std::atoi(argv[++i]));
    } else {
      std::fprintf(stderr, "usage: kernel_club_bench [--members N] [--seconds S]\n");
      return 2;
    }
  }
  kvbench::BenchDatabase bdb;
  if (!kvbench::open_bench_database("kernel_club_bench", "/tmp/kvclubbench-db-XXXXXX", bdb)) return fail("no database");
  const std::string &host = bdb.host, &port = bdb.port, &user = bdb.user, &pass = bdb.pass;
  std::random_device rd;
  std::string name = "kvclubbench_" + std::to_string(rd());
  MYSQL* admin = mysql_init(nullptr);
  int result = 1;
  Figures f;
  if (!mysql_real_connect(admin, host.c_str(), user.c_str(), pass.c_str(), nullptr, std::atoi(port.c_str()), nullptr,
                          0) ||
      mysql_query(admin, ("CREATE DATABASE `" + name + "` DEFAULT CHARACTER SET utf8").c_str()) != 0) {
    fail(mysql_error(admin));
    name.clear();
  } else {
    char folder_tmpl[] = "/tmp/kvclubbench-XXXXXX";
    if (!mkdtemp(folder_tmpl)) {
      fail("no program folder");
    } else {
      std::string folder = folder_tmpl;
      int folder_handle = kvbench::at_end_run("rm -rf " + kvbench::shell_quote(folder));
      kv::make_dirs(folder + "/bin");
      kv::make_dirs(folder + "/config");
      std::string build = kv::dir_name(kv::dir_name(kv::module_path()));
      for (const char* lib : {"libkvpump.so"}) {
        std::string from = build + "/bin/" + lib;
        if (kv::file_exists(from)) (void)symlink(from.c_str(), (folder + "/bin/" + lib).c_str());
      }
      int kernel_base = kv::find_free_port(false, 30000 + static_cast<int>(rd() % 20000), "");
      int p2p_base = kv::find_free_port(true, 30000 + static_cast<int>(rd() % 20000), "");
      (void)kv::write_file_atomic(
          folder + "/config/svrconfig.ini",
          "[base]\nkernelport=" + std::to_string(kernel_base) + "\np2pport=" + std::to_string(p2p_base) +
              "\nthreads=10\nlistsize=100000\n[db]\nhost=" + host + "\nport=" + port + "\nuser=" + user +
              "\npswd=" + pass + "\ndb=" + name + "\nprefix=\ncharset=utf8\n");
      result = run_club(admin, name, folder, members, seconds, f);
      (void)std::system(("rm -rf " + kvbench::shell_quote(folder)).c_str());
      kvbench::at_end_forget(folder_handle);
    }
  }
  if (!name.empty()) mysql_query(admin, ("DROP DATABASE `" + name + "`").c_str());
  mysql_close(admin);
  kvbench::close_bench_database(bdb);
  // Measured: every message reached every member, or one missed some (counted in the line).
  if (result != 0 && f.missed == 0) return 1;
  std::vector<double>& latencies = f.latencies;
  std::sort(latencies.begin(), latencies.end());
  auto pct = [&](double q) {
    if (latencies.empty()) return 0.0;
    size_t i = std::min(latencies.size() - 1, static_cast<size_t>(q * static_cast<double>(latencies.size())));
    return latencies[i];
  };
  std::printf("messages=%llu acks=%llu fanout_p50_ms=%.2f fanout_max_ms=%.2f\n", (unsigned long long)f.messages,
              (unsigned long long)f.acks, pct(0.5), latencies.empty() ? 0.0 : latencies.back());
  std::printf(
      "kernel_club_bench members=%d online=%zu msgs_per_s=%.1f fanout_p99_ms=%.2f missed=%llu duplicated=%llu\n",
      members, f.online, f.elapsed_ns ? f.messages / (static_cast<double>(f.elapsed_ns) / 1e9) : 0.0, pct(0.99),
      (unsigned long long)f.missed, (unsigned long long)f.duplicated);
  return result;
}
