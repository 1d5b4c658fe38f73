// company_bench: a company of N users in N/100 departments on the whole system, and the road of a
// client from its sign-in to its contact view. scripts/stack starts an installation in a temporary
// folder and lays out the company (add-users --depts); then
//   snapshot_ms        the login server's first company snapshot (kind 8): from the list request
//                      (1500) to its size reply (1501), the company part built from the database
//                      and compressed
//   download_ms        the same list fetched by the client's own download queue (request, size,
//                      every piece), the company part now kept by the login server
//   signin_to_view_ms  a client session of the client's own code (connection, protocol object,
//                      lists, no windows) signs in through the login server and the kernel until
//                      it is online with every list parsed, then the main window fills and sorts
//                      its contact tree from that directory as it does after a sign-in
//   client_rss_mb      that process's resident memory once the view is built
//   storm_p99_s        S protocol clients (default 1,000) at once, each signing in through the
//                      login server and fetching its company list as the client's download does
//                      (pieces asked ahead), inflating it as it comes: the 99th percentile of their
//                      times from the start to the whole list
//   lists_whole        1 when the client's lists hold every user, department and membership of
//                      the database and the tree shows every membership
//   state_p99_s        then the same S clients at once attach to the kernel (13) and, once
//                      attached, fetch the user-state list (kind 9) as the client does: the 99th
//                      percentile of their times from the start to the whole list
//   state_lists        how many different user-state lists they were handed (the kernel builds one
//                      for the connections that ask while nothing has changed)
//   state_stale        lists that did not show their own client attached (older than its attach)
//   storm_failed, state_failed  clients of the two storms that did not get their whole list
//
//   company_bench [--users N (20000)] [--storm S (1000)]
// Last line:
//   company_bench users=N depts=D snapshot_ms=S download_ms=L signin_to_view_ms=V client_rss_mb=R
//                 storm_p99_s=P lists_whole=W state_p99_s=Q state_lists=K state_stale=T storm_failed=F
//                 state_failed=G
//
// Threads: the main thread drives the session (every window message of the client is queued to it)
// and the main window; the session's own connection threads; the storm's one thread per client.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>
#include <zlib.h>

#include <QCoreApplication>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "bench/common/bench_reaper.h"
#include "bench/common/stack_road.h"
#include "client/foundation/dll_zlib.h"
#include "client/foundation/netsetting.h"
#include "client/foundation/optiondata.h"
#include "client/foundation/run_base.h"
#include "client/platform/messages.h"
#include "client/session/directory.h"
#include "client/session/login_password.h"
#include "client/session/msg_transceiver.h"
#include "client/session/ptl_protocol.h"
#include "client/session/run_net.h"
#include "client/session/session_messages.h"
#include "client/session/work_queue.h"
#include "client/shell/tests/main_window_fixture.h"
#include "client/skin/contact_tree.h"
#include "framework/packet.h"
#include "framework/session_packets.h"
#include "framework/transfer_protocol.h"
#include "platform/paths.h"
#include "platform/process.h"
#include "platform/profile.h"
#include "testkit/stack_port_base.h"
#include "testkit/stack_protocol.h"

namespace {

using Clock = std::chrono::steady_clock;
using Bytes = std::vector<uint8_t>;
double ms_since(Clock::time_point t0) { return std::chrono::duration<double, std::milli>(Clock::now() - t0).count(); }

std::string g_script;
std::string g_root;

bool stack(const std::vector<std::string>& args, const std::string& log, std::string* out = nullptr) {
  std::vector<std::string> argv = {g_script};
  argv.insert(argv.end(), args.begin(), args.end());
  int code = -1;
  bool ran = out ? kv::run_program(argv, out, {}, 600000, code) : kv::run_program(argv, nullptr, log, 600000, code);
  return ran && code == 0;
}

long sql_count(const std::string& query) {
  std::string out;
  if (!stack({"sql", "--root", g_root, "--query", query}, "", &out)) return -1;
  return std::atol(out.c_str());
}

long rss_mb() {
  std::ifstream f("/proc/self/status");
  std::string line;
  while (std::getline(f, line)) {
    if (line.rfind("VmRSS:", 0) == 0) return std::atol(line.c_str() + 6) / 1024;
  }
  return -1;
}

// ---- protocol sockets (the size reply, the pieces, the storm) --------------------------------

// Loopback connections from a source address and whole packets, as every benchmark over the
// installation takes them; kvbench::last_failure() tells why a storm client's step failed.
// A failed connection is the storm's to tell, client by client: none is said on standard error.
int connect_to(int port, const std::string& source) { return kvbench::connect_to(port, source, true); }
using kvbench::send_all;
// One whole packet within 60 s (a loaded machine), empty on failure.
Bytes read_one(int fd) { return kvbench::read_one(fd, 60000); }

Bytes open_list(uint32_t id, uint16_t kind) {
  return kvstack::packet(1500, kvstack::Writer().u32(id).u16(kind).str("").b);
}
Bytes ask_piece(uint32_t offset) { return kvstack::packet(1502, kvstack::Writer().u32(offset).u32(0).u16(4096).b); }

// A list connection's size reply: the blob size, 0 when empty or failed.
uint32_t read_size(int fd) {
  Bytes r = read_one(fd);
  kv::tag_transfer_size z;
  if (r.size() < 18 || kv::load_u32(r.data() + 4) != 1501) return 0;
  if (!kv::read_transfer_size32(r.data(), static_cast<uint32_t>(r.size()), z) || z.status != 0 || !z.has_size) return 0;
  return z.size;
}

// Signs a load user in through the login server from `source` (its lists are served to that
// address from then on).
bool gate_login(int gate_port, uint32_t uid, const std::string& digest, const std::string& source) {
  int g = connect_to(gate_port, source);
  if (g < 0) {
    kvbench::last_failure() = "sign-in connection: " + kvbench::last_failure();
    return false;
  }
  Bytes reply;
  if (send_all(g, kvstack::packet(12, kvstack::login_body("load" + std::to_string(uid), digest, source, 5000))))
    reply = read_one(g);
  close(g);
  kvstack::LoginResult r = kvstack::read_login_reply(reply);
  if (reply.empty()) {
    kvbench::last_failure() = "sign-in: " + kvbench::last_failure();
    return false;
  }
  if (r.result != 0 || r.uid != uid) {
    kvbench::last_failure() = "sign-in answered result " + std::to_string(r.result) + " uid " + std::to_string(r.uid);
    return false;
  }
  return true;
}

// One storm client: signs in through the login server, then fetches its company list piece by
// piece and inflates it as it comes. True when the list came whole.
bool storm_client(int gate_port, uint32_t uid, const std::string& digest, const std::string& source) {
  if (!gate_login(gate_port, uid, digest, source)) return false;
  int t = connect_to(gate_port, source);
  if (t < 0) {
    kvbench::last_failure() = "list connection: " + kvbench::last_failure();
    return false;
  }
  bool whole = false;
  uint32_t size = send_all(t, open_list(uid, 8)) ? read_size(t) : 0;
  z_stream z{};
  bool inflating = size > 4 && inflateInit(&z) == Z_OK;
  uint32_t got = 0, raw = 0;
  uint64_t inflated = 0;
  uint8_t sink[65536];
  int zr = Z_OK;
  // As the client's download asks: up to kPiecesInFlight pieces ahead of what arrived.
  uint32_t asked = 0;
  auto ask_more = [&](uint32_t n) {
    for (uint32_t i = 0; i < n && asked < size; ++i, asked = std::min(asked + 4096u, size))
      if (!send_all(t, ask_piece(asked))) return false;
    return true;
  };
  if (inflating && !ask_more(kv::kPiecesInFlight)) inflating = false;
  while (inflating && got < size) {
    Bytes p = read_one(t);
    kv::tag_transfer_piece piece;
    if (p.size() < 22 || kv::load_u32(p.data() + 4) != 1503) break;
    if (!kv::read_transfer_piece(p.data(), static_cast<uint32_t>(p.size()), piece) || piece.count == 0) break;
    const uint16_t n = piece.count;
    const uint8_t* bytes = piece.data;
    uint32_t take = n;
    if (got < 4) {
      // The blob's first four bytes are the raw length.
      const uint32_t head = std::min<uint32_t>(4 - got, take);
      for (uint32_t i = 0; i < head; ++i) raw |= uint32_t(bytes[i]) << (8 * (got + i));
      bytes += head;
      take -= head;
    }
    got += n;
    if (!ask_more(1)) break;
    z.next_in = const_cast<uint8_t*>(bytes);
    z.avail_in = take;
    while (z.avail_in > 0 && zr == Z_OK) {
      z.next_out = sink;
      z.avail_out = sizeof sink;
      zr = inflate(&z, Z_NO_FLUSH);
      inflated += sizeof sink - z.avail_out;
    }
    if (zr != Z_OK && zr != Z_STREAM_END) break;
  }
  if (inflating) inflateEnd(&z);
  whole = size > 4 && got == size && zr == Z_STREAM_END && inflated == raw;
  if (!whole)
    kvbench::last_failure() =
        "list: size " + std::to_string(size) + ", " + std::to_string(got) + " bytes read, inflate " +
        std::to_string(zr) +
        (kvbench::last_failure().empty() ? std::string() : ", last step " + kvbench::last_failure());
  close(t);
  return whole;
}

// One client of the state storm: attaches to the kernel as uid from `source`, then fetches the
// user-state list piece by piece, inflates it and finds its own entry. True when the list came
// whole; `hash` gets a checksum of the list's bytes, `own_online` whether it shows uid attached.
bool state_client(int kernel_port, uint32_t uid, const std::string& digest, const std::string& source, uint32_t& hash,
                  bool& own_online) {
  own_online = false;
  int k = connect_to(kernel_port, source);
  if (k < 0) return false;
  kv::tag_attach_reply_fields attached;
  Bytes reply = send_all(k, kvstack::packet(13, kvstack::attach_body(uid, digest))) ? read_one(k) : Bytes();
  if (!kv::read_attach_reply(reply.data(), reply.size(), attached) || attached.result != 0) {
    close(k);
    return false;
  }
  int t = connect_to(kernel_port, source);
  if (t < 0) {
    close(k);
    return false;
  }
  const uint32_t size = send_all(t, open_list(uid, 9)) ? read_size(t) : 0;
  Bytes blob;
  while (size > 4 && blob.size() < size) {
    if (!send_all(t, ask_piece(static_cast<uint32_t>(blob.size())))) break;
    Bytes p = read_one(t);
    kv::tag_transfer_piece piece;
    if (!kv::read_transfer_piece(p.data(), static_cast<uint32_t>(p.size()), piece) || piece.count == 0) break;
    blob.insert(blob.end(), piece.data, piece.data + piece.count);
  }
  close(t);
  close(k);
  if (size <= 4 || blob.size() != size) return false;
  hash = static_cast<uint32_t>(crc32(0, blob.data(), static_cast<uInt>(blob.size())));
  Bytes raw(kv::load_u32(blob.data()));
  uLongf raw_length = raw.size();
  if (uncompress(raw.data(), &raw_length, blob.data() + 4, blob.size() - 4) != Z_OK) return false;
  kv::TMemGet in(raw.data(), static_cast<uint32_t>(raw_length));
  uint16_t count = 0;
  in.get_u16(count);
  for (uint16_t i = 0; i < count && !in.failed(); ++i) {
    uint32_t id = 0;
    uint16_t state = 4, kind = 0, client_class = 0;
    std::string name, crc;
    in.get_u32(id);
    in.get_u16(state);
    in.get_u16(kind);
    in.get_string(name);
    in.get_u16(client_class);
    in.get_string(crc);
    if (!in.failed() && id == uid && state < 4) own_online = true;
  }
  return !in.failed();
}

// ---- the client session (as fault_road's headless clients) -----------------------------------

struct Event {
  uint32_t msg;
  uintptr_t wparam;
  intptr_t lparam;
};

// The window of the session: its messages go to the main thread's queue.
class Session : public kv::MessageSink {
 public:
  Session(const std::string& folder, kv::Tdirectory* dir, kv::Tdll_zlib* zlib) {
    kv::make_dirs(folder + "/program/i18n/2052");
    kv::make_dirs(folder + "/appdata");
    handle_ = kv::window_registry().register_window(this, nullptr);
    base_ = std::make_unique<kv::Trun_base>(folder + "/program", folder + "/appdata");
    netsetting_ = std::make_unique<kv::Tlgc_netsetting_client>(folder + "/appdata");
    net_ = std::make_unique<kv::Trun_net>(handle_, base_.get(), netsetting_.get());
    protocol_ = std::make_unique<kv::Tptl_protocol>(handle_, net_.get(), base_.get(), zlib);
    protocol_->set_directory(dir);
    net_->set_protocol(protocol_.get());
    net_->local_address_text = [] { return std::string("127.0.0.1"); };
  }
  ~Session() override {
    net_->close();
    kv::window_registry().unregister_window(handle_);
    net_.reset();
    protocol_.reset();
  }
  void deliver_message(kv::TMessage& m) override {
    if (m.Msg == kv::KVM_NOTICE) (void)kv::take_payload<kv::tag_notice_record>(m);
    if (m.Msg == kv::KVM_NEWER_CLIENT) (void)kv::take_payload<kv::tag_newer_client>(m);
    m.Result = 0;
    {
      std::lock_guard<std::mutex> l(lock_);
      events_.push_back({m.Msg, m.WParam, m.LParam});
    }
    cv_.notify_one();
  }
  bool next(Event& e, int timeout_ms) {
    std::unique_lock<std::mutex> l(lock_);
    if (!cv_.wait_for(l, std::chrono::milliseconds(timeout_ms), [&] { return !events_.empty(); })) return false;
    e = events_.front();
    events_.pop_front();
    return true;
  }
  void sign_in(int gate_port, const std::string& account, const std::string& password) {
    kv::tag_server_addr_info* info = netsetting_->get_server_info();
    kv::set_fixed_text(info->serveraddr, sizeof info->serveraddr, "127.0.0.1");
    info->serverport = gate_port;
    kv::set_login_password(base_.get(), std::u16string(password.begin(), password.end()));
    protocol_->recreate_queue();
    net_->set_account(account);
    net_->reset();
    net_->connect();
  }
  kv::HWND handle() const { return handle_; }
  kv::Trun_net& net() { return *net_; }
  kv::Tptl_protocol& protocol() { return *protocol_; }

 private:
  kv::HWND handle_ = 0;
  std::unique_ptr<kv::Trun_base> base_;
  std::unique_ptr<kv::Tlgc_netsetting_client> netsetting_;
  std::unique_ptr<kv::Trun_net> net_;
  std::unique_ptr<kv::Tptl_protocol> protocol_;
  std::mutex lock_;
  std::condition_variable cv_;
  std::deque<Event> events_;
};

// Handles the session's messages until it is online (true) or refused, failed or 120 s passed.
// `road` gets where the time went: each list's arrival and the time its parser took, from t0.
bool drive_until_online(Session& s, Clock::time_point t0, std::string& road) {
  const auto end = Clock::now() + std::chrono::seconds(120);
  char step[96];
  while (Clock::now() < end) {
    Event e{};
    if (!s.next(e, 1000)) continue;
    switch (e.msg) {
      case kv::KVM_SWITCH_TO_KERNEL:
        s.net().set_redirect();
        break;
      case kv::KVM_WORK_DONE: {
        const double at = ms_since(t0);
        const auto p0 = Clock::now();
        s.protocol().on_work_done(static_cast<uint32_t>(e.wparam), static_cast<uint32_t>(e.lparam));
        std::snprintf(step, sizeof step, " list %ld in at %.0f ms, parsed in %.1f ms;", static_cast<long>(e.lparam), at,
                      ms_since(p0));
        road += step;
        break;
      }
      case kv::KVM_WORK_FAILED:
        s.protocol().on_work_failed(static_cast<uint32_t>(e.wparam), static_cast<uint32_t>(e.lparam));
        break;
      case kv::KVM_ONLINE:
        std::snprintf(step, sizeof step, " online at %.0f ms;", ms_since(t0));
        road += step;
        return true;
      case kv::KVM_LOGIN_REFUSED:
      case kv::KVM_ATTACH_REFUSED:
      case kv::KVM_CONNECT_FAILED:
      case kv::KVM_CONNECTION_FAILED:
        std::fprintf(stderr, "the session's sign-in ended with message %u (%lu, %ld)\n", e.msg,
                     static_cast<unsigned long>(e.wparam), static_cast<long>(e.lparam));
        return false;
      default:
        break;
    }
  }
  std::fprintf(stderr, "the session was not online within 120 s\n");
  return false;
}

}  // namespace

int main(int argc, char** argv) {
  uint32_t users = 20000;
  int storm = 1000;
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string a = argv[i];
    if (a == "--users") users = static_cast<uint32_t>(std::atoi(argv[i + 1]));
    if (a == "--storm") storm = std::atoi(argv[i + 1]);
  }
  const uint32_t depts = std::max<uint32_t>(1, users / 100);
  if (users < 100 || users > 60000 || storm < 0) {
    std::fprintf(stderr, "usage: company_bench [--users N (100..60000)] [--storm S]\n");
    return 2;
  }
  rlimit nofile{};
  if (getrlimit(RLIMIT_NOFILE, &nofile) == 0 && nofile.rlim_cur < nofile.rlim_max) {
    nofile.rlim_cur = nofile.rlim_max;
    setrlimit(RLIMIT_NOFILE, &nofile);
  }
  if (std::getenv("KORVU_BUILD_DIR") == nullptr) setenv("KORVU_BUILD_DIR", KORVU_BUILD_DIR_DEFAULT, 1);
  const std::string bin = kv::dir_name(kv::dir_name(kv::module_path())) + "/bin";
  g_script = std::string(KORVU_SOURCE_DIR) + "/scripts/stack";
  char tmpl[] = "/tmp/kvcompanybench-XXXXXX";
  if (!mkdtemp(tmpl)) return 1;
  g_root = tmpl;
  // However the run ends, the installation stops and its folder goes.
  const int at_end =
      kvbench::at_end_run(kvbench::shell_quote(g_script) + " down --root " + kvbench::shell_quote(g_root) +
                          " >/dev/null 2>&1; rm -rf " + kvbench::shell_quote(g_root));
  // A storm client that failed leaves the hosts' logs in <root>-log for a look.
  bool keep_logs = false;
  auto finish = [&](int rc) {
    stack({"down", "--root", g_root}, g_root + "/down.log");
    int code = 0;
    if (keep_logs) {
      kv::run_program({"cp", "-r", g_root + "/korvu/log", g_root + "-log"}, nullptr, "", 60000, code);
      std::printf("the hosts' logs are kept in %s-log\n", g_root.c_str());
    }
    kv::run_program({"rm", "-rf", g_root}, nullptr, "", 60000, code);
    kvbench::at_end_forget(at_end);
    return rc;
  };
  const kvtest::StackPortBase ports;
  if (ports.base() == 0) {
    std::fprintf(stderr, "every stack port base is taken\n");
    return 1;
  }
  std::printf("starting the system in %s\n", g_root.c_str());
  std::fflush(stdout);
  if (!stack({"up", "--bin", bin, "--root", g_root, "--port-base", std::to_string(ports.base())}, g_root + "/up.log")) {
    std::fprintf(stderr, "scripts/stack up failed (see %s/up.log)\n", g_root.c_str());
    return finish(1);
  }
  const uint32_t first = 1000;
  if (!stack({"add-users", "--root", g_root, "--count", std::to_string(users), "--first", std::to_string(first),
              "--depts", std::to_string(depts)},
             g_root + "/users.log")) {
    std::fprintf(stderr, "the company was not stored (see %s/users.log)\n", g_root.c_str());
    return finish(1);
  }
  std::ifstream acc(g_root + "/load-accounts.txt");
  uint32_t first_read = 0, count = 0;
  std::string password;
  acc >> first_read >> count >> password;
  const long db_users = sql_count("select count(*) from im_imuser");
  const long db_depts = sql_count("select count(*) from im_imdept");
  const long db_members = sql_count("select count(*) from im_imdeptuser d join im_imuser u on u.uid = d.uid");
  const int gate_port = kv::profile_get_int(g_root + "/korvu/config/svrconfig.ini", "base", "port_run", 0);
  std::printf("company: %ld users, %ld departments, %ld memberships; login server on %d\n", db_users, db_depts,
              db_members, gate_port);
  std::fflush(stdout);

  // ---- the first company snapshot: request to size reply ----
  double snapshot_ms = -1;
  if (!gate_login(gate_port, first, kvstack::digest_of(password), "127.0.0.1")) {
    std::fprintf(stderr, "load%u could not sign in\n", first);
  } else {
    int t = connect_to(gate_port, "127.0.0.1");
    const auto t0 = Clock::now();
    const uint32_t size = t >= 0 && send_all(t, open_list(first, 8)) ? read_size(t) : 0;
    if (size > 0) snapshot_ms = ms_since(t0);
    std::printf("company snapshot: %u bytes compressed\n", size);
    if (t >= 0) close(t);
  }

  // ---- the main window, and the client's own download of the same list ----
  kv_test::MainWindowFixture::Options options;
  options.setting_ini = "[baseconfig]\r\nlanguagedir=1033\r\nskindir=default\r\n";
  kv_test::MainWindowFixture fx(options);
  auto* w = new kv_test::TestMainWindow();
  w->run_create();
  QCoreApplication::processEvents();
  // The system's zlib, for the whole run (the session's protocol and the globals hold it).
  static kv::Tdll_zlib system_zlib;
  kv::Tdll_zlib* zlib = &system_zlib;
  zlib->load(u"/nonexistent-program-folder");  // the system's library
  if (kv::g_dll_zlib == nullptr) kv::g_dll_zlib = zlib;
  if (kv::g_directory == nullptr) kv::g_directory = new kv::Tdirectory();
  kv::Tdirectory& dir = *kv::g_directory;
  Session session(g_root + "/client", &dir, zlib);

  double download_ms = -1;
  {
    kv::Tmem_socket_work_queue queue;
    queue.endpoint_source = [&] {
      kv::tag_download_endpoint e;
      e.host = "127.0.0.1";
      e.login_port = static_cast<uint32_t>(gate_port);
      return e;
    };
    const auto t0 = Clock::now();
    kv::Tmem_download* d = queue.push(first, session.handle(), 8, nullptr);
    Event e{};
    const uint32_t sequence = d ? d->sequence : 0;
    while (sequence != 0 && session.next(e, 60000)) {
      if ((e.msg == kv::KVM_WORK_DONE || e.msg == kv::KVM_WORK_FAILED) && e.wparam == sequence) break;
    }
    if (e.msg == kv::KVM_WORK_DONE && d->complete) download_ms = ms_since(t0);
    std::printf("client download: %llu bytes in %.1f ms\n", static_cast<unsigned long long>(d ? d->received.load() : 0),
                download_ms);
  }

  // ---- sign-in to the contact view ----
  const uint32_t me = first + users / 2;  // a user in the middle of the company
  kv::g_run_base->my_uid = me;
  kv::g_run_base->make_user_folders(me);
  kv::make_dirs(kv::g_optiondata->data_dir() + std::to_string(me));
  kv::g_optiondata->open_user_config(me);
  rusage usage0{};
  getrusage(RUSAGE_SELF, &usage0);
  const long faults0 = usage0.ru_minflt;
  const auto s0 = Clock::now();
  session.sign_in(gate_port, "load" + std::to_string(me), password);
  std::string road;
  const bool online = drive_until_online(session, s0, road);
  const double online_ms = ms_since(s0);
  size_t user_nodes = 0;
  double fill_ms = 0, make_ms = 0;
  if (online) {
    const auto m0 = Clock::now();
    w->build_signed_in_view();
    w->show_phase(kv::kPhaseContacts, false);
    make_ms = ms_since(m0);
    const auto f0 = Clock::now();
    w->fill_dept_tree(w->tvw_mainlist, 0);
    fill_ms = ms_since(f0);
    user_nodes = w->tvw_mainlist->Items()->Count();
  }
  const double view_ms = ms_since(s0);
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  std::printf(
      "sign-in road:%s signed-in view made in %.1f ms, filled and sorted in %.1f ms; %ld page faults since the "
      "sign-in\n",
      road.c_str(), make_ms, fill_ms, usage.ru_minflt - faults0);
  const long client_rss = rss_mb();
  size_t dir_users = 0, dir_depts = 0, dir_members = 0, tree_users = 0;
  {
    kv::Tread_guard g(dir.lock);
    dir_users = dir.users.users.size();
    dir_depts = dir.depts.depts.size();
    for (const kv::tag_dept_data* d : dir.depts.depts) dir_members += d->members.size();
  }
  for (const auto& [did, node] : w->dept_node_map) {
    for (int i = 0; node != nullptr && i < node->Count(); ++i)
      if (kv::user_of(node->Item(i)) != nullptr) ++tree_users;
  }
  std::printf(
      "session: online in %.1f ms, view in %.1f ms; lists %zu users, %zu departments, %zu memberships; "
      "tree %zu rows, %zu user rows\n",
      online_ms, view_ms, dir_users, dir_depts, dir_members, user_nodes, tree_users);
  const int lists_whole = online && long(dir_users) == db_users && long(dir_depts) == db_depts &&
                                  long(dir_members) == db_members && long(tree_users) == db_members
                              ? 1
                              : 0;
  session.net().close();
  std::fflush(stdout);

  // ---- the storm ----
  double storm_p99_s = -1;
  int storm_failed = 0;
  if (storm > 0) {
    const std::string digest = kvstack::digest_of(password);
    std::vector<double> times(static_cast<size_t>(storm), -1);
    std::mutex why_lock;
    std::vector<std::string> whys;
    std::atomic<int> ready{0};
    std::atomic<bool> go{false};
    std::vector<std::thread> threads;
    threads.reserve(static_cast<size_t>(storm));
    Clock::time_point t0{};
    for (int i = 0; i < storm; ++i) {
      threads.emplace_back([&, i] {
        const uint32_t uid = first + static_cast<uint32_t>(i) % users;
        const std::string source = "127.0.0." + std::to_string(2 + i % 200);
        ++ready;
        while (!go.load()) std::this_thread::yield();
        kvbench::last_failure().clear();
        if (storm_client(gate_port, uid, digest, source)) {
          times[static_cast<size_t>(i)] = std::chrono::duration<double>(Clock::now() - t0).count();
        } else {
          const double at_s = std::chrono::duration<double>(Clock::now() - t0).count();
          std::lock_guard<std::mutex> g(why_lock);
          whys.push_back("load" + std::to_string(uid) + " from " + source + " after " + std::to_string(at_s) +
                         " s: " + kvbench::last_failure());
        }
      });
    }
    while (ready.load() < storm) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    t0 = Clock::now();
    go = true;
    for (std::thread& t : threads) t.join();
    int& failed = storm_failed;
    std::vector<double> ok;
    for (double t : times) {
      if (t < 0)
        ++failed;
      else
        ok.push_back(t);
    }
    std::sort(ok.begin(), ok.end());
    // A client that failed counts as the slowest; past 1 % failed there is no 99th percentile.
    const size_t at = static_cast<size_t>(storm) * 99 / 100;
    if (at < ok.size()) storm_p99_s = ok[at];
    std::printf("storm: %d clients, %d failed, p50 %.2f s, p99 %.2f s, slowest %.2f s\n", storm, failed,
                ok.empty() ? -1.0 : ok[ok.size() / 2], storm_p99_s, ok.empty() ? -1.0 : ok.back());
    for (size_t i = 0; i < whys.size() && i < 10; ++i) std::printf("storm: failed: %s\n", whys[i].c_str());
    keep_logs = !whys.empty();
  }

  // ---- the state storm: the same clients attach to the kernel and fetch the user-state list ----
  double state_p99_s = -1;
  size_t state_lists = 0;
  int state_stale = 0;
  int state_failed = 0;
  if (storm > 0) {
    const std::string digest = kvstack::digest_of(password);
    const int kernel_port = kv::profile_get_int(g_root + "/korvu/config/svrconfig.ini", "base", "kernelport_run", 0);
    std::vector<double> times(static_cast<size_t>(storm), -1);
    std::vector<uint32_t> hashes(static_cast<size_t>(storm), 0);
    std::vector<char> online(static_cast<size_t>(storm), 0);
    std::atomic<int> ready{0};
    std::atomic<bool> go{false};
    std::vector<std::thread> threads;
    threads.reserve(static_cast<size_t>(storm));
    Clock::time_point t0{};
    for (int i = 0; i < storm; ++i) {
      threads.emplace_back([&, i] {
        // Users the first storm did not take, so that each attach is a sign-in.
        const uint32_t uid = first + static_cast<uint32_t>(storm + i) % users;
        const std::string source = "127.0.0." + std::to_string(2 + i % 200);
        ++ready;
        while (!go.load()) std::this_thread::yield();
        bool own = false;
        if (state_client(kernel_port, uid, digest, source, hashes[static_cast<size_t>(i)], own)) {
          times[static_cast<size_t>(i)] = std::chrono::duration<double>(Clock::now() - t0).count();
          online[static_cast<size_t>(i)] = own ? 1 : 0;
        }
      });
    }
    while (ready.load() < storm) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    t0 = Clock::now();
    go = true;
    for (std::thread& t : threads) t.join();
    int& failed = state_failed;
    std::vector<double> ok;
    std::vector<uint32_t> seen;
    for (size_t i = 0; i < times.size(); ++i) {
      if (times[i] < 0) {
        ++failed;
        continue;
      }
      ok.push_back(times[i]);
      seen.push_back(hashes[i]);
      if (!online[i]) ++state_stale;
    }
    std::sort(ok.begin(), ok.end());
    std::sort(seen.begin(), seen.end());
    state_lists = static_cast<size_t>(std::unique(seen.begin(), seen.end()) - seen.begin());
    const size_t at = static_cast<size_t>(storm) * 99 / 100;
    if (at < ok.size()) state_p99_s = ok[at];
    std::printf("state storm: %d clients, %d failed, p50 %.2f s, p99 %.2f s, %zu lists, %d without their own attach\n",
                storm, failed, ok.empty() ? -1.0 : ok[ok.size() / 2], state_p99_s, state_lists, state_stale);
  }

  delete w;
  // Without a snapshot, a download, a session online or a storm's percentile there is nothing to
  // report; lists that are not whole are a fault the line shows.
  if (snapshot_ms < 0 || download_ms < 0 || !online || storm_p99_s < 0) {
    std::fprintf(stderr,
                 "company_bench: not measured (snapshot %.1f ms, download %.1f ms, online %d, storm p99 %.2f s)\n",
                 snapshot_ms, download_ms, online ? 1 : 0, storm_p99_s);
    return finish(1);
  }
  std::printf(
      "company_bench users=%u depts=%u snapshot_ms=%.1f download_ms=%.1f signin_to_view_ms=%.1f "
      "client_rss_mb=%ld storm_p99_s=%.2f lists_whole=%d state_p99_s=%.2f state_lists=%zu state_stale=%d "
      "storm_failed=%d state_failed=%d\n",
      users, depts, snapshot_ms, download_ms, view_ms, client_rss, storm_p99_s, lists_whole, state_p99_s, state_lists,
      state_stale, storm_failed, state_failed);
  std::fflush(stdout);
  return finish(lists_whole == 1 ? 0 : 1);
}
