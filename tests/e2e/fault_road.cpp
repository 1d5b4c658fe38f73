#include "tests/e2e/fault_road.h"

#include <dirent.h>
#include <limits.h>
#include <stdlib.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <deque>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <random>
#include <set>
#include <sstream>
#include <thread>

#include "client/foundation/dll_zlib.h"
#include "client/foundation/netsetting.h"
#include "client/foundation/run_base.h"
#include "client/platform/messages.h"
#include "client/session/directory.h"
#include "client/session/login_password.h"
#include "client/session/msg_transceiver.h"
#include "client/session/msg_worker.h"
#include "client/session/ptl_protocol.h"
#include "client/session/run_net.h"
#include "client/session/session_messages.h"
#include "client/session/work_queue.h"
#include "client/store/db_message.h"
#include "client/store/imdb.h"
#include "client/store/sqlite3_db.h"
#include "framework/message_packets.h"
#include "framework/packet.h"
#include "platform/paths.h"
#include "platform/process.h"
#include "platform/profile.h"
#include "testkit/eventually.h"
#include "tests/e2e/processes.h"

namespace kvfault {

namespace {

using Clock = std::chrono::steady_clock;

double seconds_since(Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); }

}  // namespace

// The output goes through a file of the installation's folder, read back whole: the captured
// output of run_program stops at 1 MiB, and the read-back of every stored message is far longer.
bool admin_sql(const std::string& root, const std::string& sql, std::string* out) {
  static std::atomic<unsigned> serial{0};
  int code = -1;
  std::string socket = root + "/korvu-db/mysqld.sock";
  std::string user = "root";
  if (const char* u = std::getenv("USER")) user = u;
  std::string file = root + "/fault-sql-" + std::to_string(++serial) + ".out";
  bool ran = kv::run_program({"mariadb", "--no-defaults", "--socket=" + socket, "-u" + user, "-N", "-B", "korvu", "-e", sql},
                             nullptr, file, 120000, code);
  std::string text;
  bool read = kv::read_file(file, text);
  ::unlink(file.c_str());
  if (out) *out = text;
  if (!ran || code != 0 || !read) {
    std::fprintf(stderr, "fault road: SQL failed (%d): %s\n%s\n", code, sql.substr(0, 200).c_str(), text.substr(0, 2000).c_str());
    return false;
  }
  return true;
}

namespace {

// Bounds of the road's waits. They are conditions: a wait ends as soon as what it waits for is
// there. The bounds only say when to give up, and are wide because a test run shares the machine
// with other stacks: a host restarted under the guard, or twenty sign-ins, can take long there.
constexpr int kRestartBoundMs = 180000;  // a killed host back, the database storing again
constexpr int kSignInBoundMs = 300000;   // everyone online at the start

bool stack_command(const std::string& root, const std::string& source_dir, const std::string& what) {
  int code = -1;
  bool ran = kv::run_program({source_dir + "/scripts/stack", what, "--root", root}, nullptr, root + "/fault-stack.log",
                             180000, code);
  return ran && code == 0;
}

std::string now_text() {
  std::time_t t = std::time(nullptr);
  std::tm tm{};
  localtime_r(&t, &tm);
  char b[32];
  std::strftime(b, sizeof b, "%Y-%m-%d %H:%M:%S", &tm);
  return b;
}

std::vector<uint8_t> from_hex(const std::string& hex) {
  std::vector<uint8_t> out;
  out.reserve(hex.size() / 2);
  for (size_t i = 0; i + 1 < hex.size(); i += 2) {
    out.push_back(static_cast<uint8_t>(std::stoi(hex.substr(i, 2), nullptr, 16)));
  }
  return out;
}

kv::Tdll_zlib* zlib_binding() {
  static kv::Tdll_zlib* z = [] {
    if (kv::g_dll_zlib) return kv::g_dll_zlib;
    auto* b = new kv::Tdll_zlib();
    b->load(u"/nonexistent-program-folder");  // no zlib of our own: the system's library
    kv::g_dll_zlib = b;
    return b;
  }();
  return z;
}

// The text of a stored inner 1002 (its compressed payload's first text); empty when unreadable.
std::string text_of_inner(const std::vector<uint8_t>& inner) {
  kv::tag_inner_message message;
  if (!kv::read_inner_message(inner.data(), inner.size(), message)) return {};
  std::vector<uint8_t> out(65536);
  unsigned long size = out.size();
  kv::Tdll_zlib* z = zlib_binding();
  if (!z->uncompress || z->uncompress(out.data(), &size, message.packed, message.packed_length) != 0 ||
      size <= kv::kMessageHeadSize)
    return {};
  const char* text = reinterpret_cast<const char*>(out.data()) + kv::kMessageHeadSize;
  return std::string(text, strnlen(text, size - kv::kMessageHeadSize));
}

class Road;

// One client's window messages, queued for the driver thread.
struct Event {
  size_t client = 0;
  uint32_t msg = 0;
  uintptr_t wparam = 0;
  intptr_t lparam = 0;
};

enum class State { kOffline, kSigningIn, kOnline };

// One headless client: what the main window keeps of a signed-in user (session, protocol object,
// lists, store, transceiver), reporting to this object as its window. Built and driven on the
// driver thread; deliver_message runs on the posting thread (connection and worker threads) and
// touches only the shown counts (under `lock`) and the road's event queue.
class Client : public kv::MessageSink {
 public:
  Client(Road* road, size_t index, uint32_t uid, std::string account, std::string password, const std::string& folder,
         const std::string& gate_host)
      : road_(road), index_(index), uid_(uid), account_(std::move(account)), password_(std::move(password)) {
    kv::make_dirs(folder + "/program/i18n/2052");
    kv::make_dirs(folder + "/appdata");
    handle_ = kv::window_registry().register_window(this, nullptr);
    base_ = std::make_unique<kv::Trun_base>(folder + "/program", folder + "/appdata");
    netsetting_ = std::make_unique<kv::Tlgc_netsetting_client>(folder + "/appdata");
    net_ = std::make_unique<kv::Trun_net>(handle_, base_.get(), netsetting_.get());
    protocol_ = std::make_unique<kv::Tptl_protocol>(handle_, net_.get(), base_.get(), zlib_binding());
    protocol_->set_directory(&directory_);
    net_->set_protocol(protocol_.get());
    net_->local_address_text = [] { return std::string("127.0.0.1"); };
    store_.open_utf8(folder + "/msg.db");
    transceiver_ = std::make_unique<kv::Tfun_message_transceiver>(handle_, protocol_.get(), &store_, &directory_);
    gate_host_ = gate_host;
  }
  ~Client() override {
    net_->close();
    kv::window_registry().unregister_window(handle_);
    transceiver_.reset();
    net_.reset();
    protocol_.reset();
  }

  void deliver_message(kv::TMessage& m) override;

  // ---- driver thread ----
  void sign_in(int gate_port) {
    kv::tag_server_addr_info* info = netsetting_->get_server_info();
    kv::set_fixed_text(info->serveraddr, sizeof info->serveraddr, gate_host_);
    info->serverport = gate_port;
    kv::set_login_password(base_.get(), std::u16string(password_.begin(), password_.end()));
    net_->close();
    // A fresh work queue, as the main window makes at the clean-up of a session: no download of
    // an earlier attempt is handled any more.
    protocol_->recreate_queue();
    net_->set_account(account_);
    net_->reset();
    state = State::kSigningIn;
    signing_since = Clock::now();
    net_->connect();
  }
  void end_session() {
    net_->close();
    state = State::kOffline;
  }
  // Sends as the chat window does: its own copy into the store first, then the stored form.
  // True when the session took the packet.
  bool send(int32_t type, uint32_t to, const std::string& text) {
    kv::tag_db_message rec;
    std::memset(&rec, 0, sizeof rec);
    rec.type = type;
    rec.sendcid = type == kv::kMsgClub ? to : 0;
    rec.sendid = uid_;
    rec.recvid = to;
    rec.showed = 1;
    kv::set_fixed_text(rec.message, sizeof rec.message, text);
    kv::set_fixed_text(rec.time, sizeof rec.time, now_text());
    if (!net_->has_connection() || net_->state() != kv::kNetAttached) return false;
    store_.insert(&rec, kv::kPartMessages);
    return transceiver_->send_message(rec, type == kv::kMsgPersonal ? "User : " + text : "");
  }
  kv::Trun_net& net() { return *net_; }
  kv::Tptl_protocol& protocol() { return *protocol_; }
  kv::Tdbx_imdb& store() { return store_; }
  size_t worker_queued() const {
    auto* w = transceiver_->worker();
    return w ? w->queued() : 0;
  }
  uint32_t uid() const { return uid_; }
  size_t index() const { return index_; }

  // Rows of the local store received from others: message text -> count.
  std::map<std::string, int> received_rows() {
    std::map<std::string, int> out;
    auto t = store_.db()->get_table(
        ("select message from immsg where sendid <> " + std::to_string(uid_) + " and message like 'fb %';").c_str());
    for (int r = 0; r < t.num_rows(); ++r) {
      t.set_row(r);
      if (const char* v = t.field_value(0)) ++out[v];
    }
    return out;
  }
  std::map<std::string, int> shown() {
    std::lock_guard<std::mutex> l(lock);
    return shown_;
  }

  // Driver-thread state.
  State state = State::kOffline;
  Clock::time_point signing_since{};
  Clock::time_point retry_at{};
  Clock::time_point lost_at{};
  bool lost_pending = false;  // a session ended and the client has not been online since
  bool stay_off = false;      // signed out for the database's outage: no sign-in until it is over
  bool online_once = false;
  Clock::time_point next_send{};
  uint64_t seq = 0;
  uint32_t club = 0;
  std::vector<uint32_t> peers;
  std::atomic<bool> stored_end{false};

  std::mutex lock;

 private:
  Road* road_;
  size_t index_;
  uint32_t uid_;
  std::string account_, password_, gate_host_;
  kv::HWND handle_ = 0;
  std::unique_ptr<kv::Trun_base> base_;
  std::unique_ptr<kv::Tlgc_netsetting_client> netsetting_;
  std::unique_ptr<kv::Trun_net> net_;
  std::unique_ptr<kv::Tptl_protocol> protocol_;
  kv::Tdirectory directory_;
  kv::Tdbx_imdb store_;
  std::unique_ptr<kv::Tfun_message_transceiver> transceiver_;
  std::map<std::string, int> shown_;  // under lock
};

class Road {
 public:
  Road(const std::string& root, const std::string& source_dir, const FaultPlan& plan)
      : root_(root), source_dir_(source_dir), plan_(plan), rng_(std::random_device{}()) {}

  FaultResult run();
  // A live message shown (any thread): counted while the database is away.
  void shown_live() {
    if (outage_.load()) ++live_in_outage_;
  }
  void post(const Event& e) {
    std::lock_guard<std::mutex> l(events_lock_);
    events_.push_back(e);
    events_cv_.notify_one();
  }

 private:
  std::string cfg() const { return root_ + "/korvu/config/svrconfig.ini"; }
  int gate_port() const { return kv::profile_get_int(cfg(), "base", "port_run", 0); }
  bool setup(FaultResult& r);
  void drive();
  void handle(Client& c, const Event& e);
  void session_lost(Client& c);
  void tick(Client& c, Clock::time_point now);
  void note(const std::string& what) {
    std::lock_guard<std::mutex> l(note_lock_);
    std::fprintf(stderr, "fault road %6.1fs: %s\n", seconds_since(start_), what.c_str());
  }
  // Conditions here ask the database or scan /proc: checked every 50 ms.
  bool wait_until(const std::function<bool()>& ok, int timeout_ms) {
    return kvtest::eventually(ok, static_cast<unsigned>(timeout_ms), 50);
  }
  // The processes of a host program once exactly one runs: a host the guard is starting again
  // (after an earlier fault, on a loaded machine) is waited for rather than taken as missing.
  std::vector<int> one_process_of(const std::string& exe) {
    std::vector<int> found;
    wait_until([&] { return (found = processes_running(exe)).size() == 1; }, kRestartBoundMs);
    return found;
  }
  int online_count() {
    int n = 0;
    for (auto& c : clients_) n += c->state == State::kOnline;
    return n;
  }
  void faults(FaultResult& r);
  void kill_kernel(FaultResult& r);
  void kill_gate(FaultResult& r);
  void restart_db(FaultResult& r);
  void cut_connections(FaultResult& r);
  void account(FaultResult& r);

  std::string root_, source_dir_;
  FaultPlan plan_;
  std::mt19937 rng_;
  std::vector<std::unique_ptr<Client>> clients_;
  Clock::time_point start_ = Clock::now();

  std::mutex events_lock_;
  std::condition_variable events_cv_;
  std::deque<Event> events_;
  std::atomic<bool> stop_driver_{false};
  std::atomic<bool> sending_{false};
  std::mutex note_lock_;

  // Driver thread only (read by the fault thread after the driver has stopped, or under clients_lock_).
  std::mutex clients_lock_;  // held by the driver while it works on the clients; taken by the fault thread to read them
  std::set<std::string> sent_texts_;
  std::set<std::string> sent_in_outage_;  // sent while the database was away
  std::map<std::string, double> sent_at_;   // seconds into the road
  uint64_t unsent_ = 0;
  double relogin_max_ = 0;
  Clock::time_point db_down_at_{};  // the last outage's start
  Clock::time_point db_back_at_{};  // the last outage's end: the database's start
  bool db_down_ = false;
  std::atomic<bool> outage_{false};  // from the database's stop to its start
  std::atomic<uint64_t> live_in_outage_{0};
};

void Client::deliver_message(kv::TMessage& m) {
  if (m.Msg == kv::KVM_MESSAGE_LIVE) road_->shown_live();
  if (m.Msg == kv::KVM_MESSAGE_LIVE || m.Msg == kv::KVM_MESSAGE_STORED) {
    if (auto rec = kv::take_payload<kv::tag_db_message>(m)) {
      std::lock_guard<std::mutex> l(lock);
      ++shown_[std::string(rec->message, strnlen(rec->message, sizeof rec->message))];
    }
    m.Result = 0;
    return;
  }
  if (m.Msg == kv::KVM_STORED_END) stored_end = true;
  if (m.Msg == kv::KVM_NOTICE) (void)kv::take_payload<kv::tag_notice_record>(m);
  if (m.Msg == kv::KVM_OBJECT_OF_USER || m.Msg == kv::KVM_OBJECT_OF_CLUB) (void)kv::take_payload<kv::tag_package_name>(m);
  if (m.Msg == kv::KVM_NEWER_CLIENT) (void)kv::take_payload<kv::tag_newer_client>(m);
  m.Result = 0;
  switch (m.Msg) {
    case kv::KVM_SWITCH_TO_KERNEL:
    case kv::KVM_ONLINE:
    case kv::KVM_LOGIN_REFUSED:
    case kv::KVM_ATTACH_REFUSED:
    case kv::KVM_CONNECT_FAILED:
    case kv::KVM_CONNECTION_CLOSED:
    case kv::KVM_CONNECTION_FAILED:
    case kv::KVM_WORK_DONE:
    case kv::KVM_WORK_FAILED:
      road_->post({index_, m.Msg, m.WParam, m.LParam});
      break;
    default:
      break;
  }
}

bool Road::setup(FaultResult& r) {
  // The log of every stored message and recipient row, kept by triggers in the same statements.
  if (!admin_sql(root_,
                 "create table if not exists fault_stored (mid bigint unsigned primary key, msg mediumblob);"
                 "create table if not exists fault_rows (iid bigint unsigned primary key, mid bigint unsigned, rid int unsigned);"
                 "delete from fault_stored; delete from fault_rows;"
                 "drop trigger if exists fault_stored_log; drop trigger if exists fault_rows_log;"
                 "create trigger fault_stored_log after insert on im_immess for each row "
                 "insert into fault_stored (mid, msg) values (new.mid, new.msg);"
                 "create trigger fault_rows_log after insert on im_immesser for each row "
                 "insert into fault_rows (iid, mid, rid) values (new.iid, new.mid, new.rid);")) {
    r.problems.push_back("the accounting triggers could not be made");
    return false;
  }
  // The clients' accounts (load1000..) and their clubs (cid 1000..), club_size members each.
  const uint32_t first = 1000;
  int code = -1;
  if (!kv::run_program({source_dir_ + "/scripts/stack", "add-users", "--root", root_, "--count",
                        std::to_string(plan_.clients), "--first", std::to_string(first)},
                       nullptr, root_ + "/fault-stack.log", 120000, code) ||
      code != 0) {
    r.problems.push_back("load accounts not added");
    return false;
  }
  std::ifstream accounts(root_ + "/load-accounts.txt");
  uint32_t from = 0, count = 0;
  std::string password;
  if (!(accounts >> from >> count >> password) || count != static_cast<uint32_t>(plan_.clients)) {
    r.problems.push_back("no load accounts");
    return false;
  }
  const int size = std::max(2, plan_.club_size);
  std::string clubs = "delete from im_imclub where cid >= 1000; delete from im_imclubuser where cid >= 1000;";
  std::string members;
  std::string club_rows;
  for (int i = 0; i < plan_.clients; ++i) {
    uint32_t cid = 1000 + static_cast<uint32_t>(i / size);
    if (i % size == 0) {
      club_rows += std::string(club_rows.empty() ? "" : ",") + "(" + std::to_string(cid) + ",'Fault club " +
                   std::to_string(cid) + "'," + std::to_string(from + i) + ",1,NOW(),0,0)";
    }
    members += std::string(members.empty() ? "" : ",") + "(" + std::to_string(cid) + "," + std::to_string(from + i) + "," +
               (i % size == 0 ? "1" : "0") + ")";
  }
  clubs += "insert into im_imclub (cid,name,rootuid,level,createtime,deleted,jointype) values " + club_rows + ";";
  clubs += "insert into im_imclubuser (cid,uid,type) values " + members + ";";
  if (!admin_sql(root_, clubs)) {
    r.problems.push_back("clubs not stored");
    return false;
  }
  std::string folder = root_ + "/fault-clients";
  for (int i = 0; i < plan_.clients; ++i) {
    auto c = std::make_unique<Client>(this, static_cast<size_t>(i), from + i, "load" + std::to_string(from + i), password,
                                      folder + "/" + std::to_string(i), "127.0.0.1");
    c->club = 1000 + static_cast<uint32_t>(i / size);
    clients_.push_back(std::move(c));
  }
  // One-to-one peers: a few others, across clubs.
  for (int i = 0; i < plan_.clients; ++i) {
    for (int k = 1; k <= 3; ++k) clients_[i]->peers.push_back(from + static_cast<uint32_t>((i + k * 7) % plan_.clients));
  }
  return true;
}

void Road::session_lost(Client& c) {
  if (c.state == State::kOnline) {
    c.lost_pending = true;
    c.lost_at = Clock::now();
  }
  c.end_session();
  c.retry_at = Clock::now() + std::chrono::milliseconds(plan_.relogin_first_ms + static_cast<int>(rng_() % 500));
}

void Road::handle(Client& c, const Event& e) {
  switch (e.msg) {
    case kv::KVM_SWITCH_TO_KERNEL:
      if (c.state == State::kSigningIn) c.net().set_redirect();
      break;
    case kv::KVM_WORK_DONE:
      c.protocol().on_work_done(static_cast<uint32_t>(e.wparam), static_cast<uint32_t>(e.lparam));
      break;
    case kv::KVM_WORK_FAILED:
      c.protocol().on_work_failed(static_cast<uint32_t>(e.wparam), static_cast<uint32_t>(e.lparam));
      break;
    case kv::KVM_ONLINE:
      if (c.state != State::kSigningIn) break;
      c.state = State::kOnline;
      c.online_once = true;
      if (c.lost_pending) {
        // A sign-in needs the database: the time it was away while this client was coming back
        // does not count (a client back before the database's start was even noted waited for it
        // until then).
        Clock::time_point now = Clock::now();
        double away = std::chrono::duration<double>(now - c.lost_at).count();
        if (db_down_at_ > Clock::time_point{}) {
          Clock::time_point back = db_back_at_ > db_down_at_ ? db_back_at_ : now;
          Clock::time_point a = std::max(c.lost_at, db_down_at_);
          Clock::time_point b = std::min(now, back);
          if (b > a) away -= std::chrono::duration<double>(b - a).count();
        }
        relogin_max_ = std::max(relogin_max_, away);
        c.lost_pending = false;
      }
      // The stored messages: the fetch after the sign-in.
      c.protocol().send_ack(0);
      break;
    default:  // the session ended or was refused
      if (c.state != State::kOffline) session_lost(c);
      break;
  }
}

void Road::tick(Client& c, Clock::time_point now) {
  if (c.state == State::kOffline && !c.stay_off && now >= c.retry_at && !stop_driver_) {
    c.sign_in(gate_port());
    return;
  }
  if (c.state == State::kSigningIn && now - c.signing_since > std::chrono::seconds(15)) {
    // A sign-in that hangs is given up and tried again, as the main window's sign-in time-out does.
    // What it waited for: the list downloads still queued (kind, connected, finished, bytes).
    std::string waiting;
    if (auto q = c.protocol().queue()) {
      for (const kv::Tmem_download& d : q->items()) {
        waiting += " " + std::to_string(d.kind) + (d.connected ? "c" : "") + (d.finished ? "f" : "") + ":" +
                   std::to_string(d.received.load()) + "/" + std::to_string(d.total.load());
      }
    }
    note("client " + std::to_string(c.index()) + ": sign-in gave no answer in 15 s (net state " +
         std::to_string(c.net().state()) + ", downloads" + (waiting.empty() ? " none" : waiting) + ")");
    session_lost(c);
    c.retry_at = now;
    return;
  }
  if (c.state == State::kOnline && sending_ && now >= c.next_send) {
    c.next_send = now + std::chrono::milliseconds(plan_.send_every_ms);
    ++c.seq;
    std::string text = "fb " + std::to_string(c.uid()) + " " + std::to_string(c.seq);
    bool club = plan_.club_every > 0 && c.seq % static_cast<uint64_t>(plan_.club_every) == 0;
    uint32_t to = club ? c.club : c.peers[c.seq % c.peers.size()];
    if (c.send(club ? kv::kMsgClub : kv::kMsgPersonal, to, text)) {
      sent_texts_.insert(text);
      sent_at_[text] = seconds_since(start_);
      if (db_down_) sent_in_outage_.insert(text);
    } else {
      ++unsent_;
    }
  }
}

void Road::drive() {
  while (!stop_driver_) {
    std::deque<Event> batch;
    {
      std::unique_lock<std::mutex> l(events_lock_);
      events_cv_.wait_for(l, std::chrono::milliseconds(20), [&] { return !events_.empty() || stop_driver_; });
      batch.swap(events_);
    }
    std::lock_guard<std::mutex> g(clients_lock_);
    for (const Event& e : batch) handle(*clients_[e.client], e);
    Clock::time_point now = Clock::now();
    for (auto& c : clients_) tick(*c, now);
  }
}

void Road::kill_kernel(FaultResult& r) {
  std::string exe = root_ + "/korvu/bin/korvuhost";
  std::vector<int> before = one_process_of(exe);
  if (before.size() != 1) {
    r.problems.push_back("kernel host processes before a kill: " + std::to_string(before.size()));
    return;
  }
  note("kernel host " + std::to_string(before[0]) + " killed");
  if (kill(before[0], SIGKILL) != 0) return;
  ++r.kernel_kills;
  bool back = wait_until(
      [&] {
        std::vector<int> now = processes_running(exe);
        return now.size() == 1 && now[0] != before[0];
      },
      kRestartBoundMs);
  if (back) {
    ++r.guard_restarts;
  } else {
    r.problems.push_back("the guard did not start the kernel host again within " +
                         std::to_string(kRestartBoundMs / 1000) + " s");
  }
}

void Road::kill_gate(FaultResult& r) {
  std::string exe = root_ + "/korvu/bin/kvgatehost";
  std::vector<int> before = one_process_of(exe);
  if (before.size() != 1) {
    r.problems.push_back("login server host processes before a kill: " + std::to_string(before.size()));
    return;
  }
  note("login server host " + std::to_string(before[0]) + " killed");
  if (kill(before[0], SIGKILL) != 0) return;
  ++r.gate_kills;
  if (!wait_until(
          [&] {
            std::vector<int> now = processes_running(exe);
            return now.size() == 1 && now[0] != before[0];
          },
          kRestartBoundMs))
    r.problems.push_back("the guard did not start the login server host again within " +
                         std::to_string(kRestartBoundMs / 1000) + " s");
}

void Road::restart_db(FaultResult& r) {
  if (plan_.away_in_outage > 0) {
    // Recipients that are offline for the whole outage: their copies are held by the kernel.
    std::lock_guard<std::mutex> g(clients_lock_);
    int away = 0;
    for (auto& c : clients_) {
      if (away >= plan_.away_in_outage) break;
      if (c->state != State::kOnline) continue;
      c->stay_off = true;
      c->end_session();
      ++away;
    }
    note(std::to_string(away) + " clients signed out for the outage");
  }
  note("database stopped");
  {
    std::lock_guard<std::mutex> g(clients_lock_);
    db_down_ = true;
    db_down_at_ = Clock::now();
  }
  outage_ = true;
  if (!stack_command(root_, source_dir_, "db-stop")) {
    r.problems.push_back("the database did not stop");
    return;
  }
  auto back = Clock::now() + std::chrono::seconds(plan_.db_down_s);
  if (plan_.kill_in_outage) {
    // Halfway through, the kernel host dies holding what the database did not take.
    auto half = Clock::now() + std::chrono::milliseconds(plan_.db_down_s * 500);
    while (Clock::now() < half) std::this_thread::sleep_for(std::chrono::milliseconds(100));
    kill_kernel(r);
  }
  while (Clock::now() < back) std::this_thread::sleep_for(std::chrono::milliseconds(100));
  outage_ = false;
  if (!stack_command(root_, source_dir_, "db-start")) {
    r.problems.push_back("the database did not start again");
    return;
  }
  Clock::time_point started = Clock::now();
  {
    std::lock_guard<std::mutex> g(clients_lock_);
    db_back_at_ = started;
  }
  ++r.db_restarts;
  note("database started again");
  {
    std::lock_guard<std::mutex> g(clients_lock_);
    for (auto& c : clients_) c->stay_off = false;
  }
  // The kernel's pool finds the database again: a message sent now gets its row.
  std::string n0;
  admin_sql(root_, "select count(*) from fault_stored;", &n0);
  std::string n;
  if (wait_until(
          [&] {
            return admin_sql(root_, "select count(*) from fault_stored;", &n) &&
                   std::atoll(n.c_str()) > std::atoll(n0.c_str());
          },
          kRestartBoundMs)) {
    note("the kernel stores again " + std::to_string(seconds_since(started)).substr(0, 4) + " s after the database's start");
  } else {
    r.problems.push_back("the kernel stored nothing within " + std::to_string(kRestartBoundMs / 1000) +
                         " s of the database's start");
  }
  std::lock_guard<std::mutex> g(clients_lock_);
  db_down_ = false;
}

void Road::cut_connections(FaultResult& r) {
  std::vector<uint32_t> ports;
  {
    std::lock_guard<std::mutex> g(clients_lock_);
    std::vector<Client*> online;
    for (auto& c : clients_) {
      if (c->state == State::kOnline) online.push_back(c.get());
    }
    std::shuffle(online.begin(), online.end(), rng_);
    online.resize(std::min(online.size(), (clients_.size() + 9) / 10));  // a tenth, at least one
    for (Client* c : online) {
      if (uint32_t p = c->net().get_local_port()) ports.push_back(p);
    }
  }
  // Each connection's socket is destroyed in the system (a reset), as a broken network leaves it.
  for (uint32_t p : ports) {
    int code = -1;
    std::string out;
    kv::run_program({"ss", "-K", "src", "127.0.0.1", "sport", "=", ":" + std::to_string(p)}, &out, "", 10000, code);
    if (code == 0) ++r.cuts;
  }
  note(std::to_string(r.cuts) + " client connections cut so far");
}

void Road::faults(FaultResult& r) {
  // The schedule: kernel kills every kernel_kill_every_s; the database restart, the login server
  // kill and the cuts fall between kills.
  struct Step {
    double at;
    int kind;  // 0 kernel, 1 database, 2 login server, 3 cuts
  };
  std::vector<Step> steps;
  const double span = plan_.seconds;
  if (plan_.kernel_kill_every_s > 0) {
    for (double t = plan_.kernel_kill_every_s; t < span - 1; t += plan_.kernel_kill_every_s) steps.push_back({t, 0});
  }
  const double gap = plan_.kernel_kill_every_s > 0 ? plan_.kernel_kill_every_s : span / 4;
  // The i-th of each other fault falls in the gap after kill 2i+1: the login server first, then
  // the cuts, then the database (down for db_down_s, back before the next kill when it fits).
  for (int i = 0; i < plan_.gate_kills; ++i) steps.push_back({gap * (i * 2 + 1) + gap * 0.15, 2});
  for (int i = 0; i < plan_.cuts; ++i) steps.push_back({gap * (i * 2 + 1) + gap * 0.3, 3});
  for (int i = 0; i < plan_.db_restarts; ++i) steps.push_back({gap * (i * 2 + 1) + gap * 0.45, 1});
  std::sort(steps.begin(), steps.end(), [](const Step& a, const Step& b) { return a.at < b.at; });
  Clock::time_point begin = Clock::now();
  for (const Step& s : steps) {
    if (s.at >= span) continue;
    while (seconds_since(begin) < s.at) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    switch (s.kind) {
      case 0: kill_kernel(r); break;
      case 1: restart_db(r); break;
      case 2: kill_gate(r); break;
      default: cut_connections(r); break;
    }
  }
  while (seconds_since(begin) < span) std::this_thread::sleep_for(std::chrono::milliseconds(50));
}

void Road::account(FaultResult& r) {
  std::string stored_text, rows_text;
  if (!admin_sql(root_, "select mid, hex(msg) from fault_stored;", &stored_text) ||
      !admin_sql(root_, "select mid, rid from fault_rows;", &rows_text)) {
    r.problems.push_back("the stored messages could not be read back");
    return;
  }
  std::map<uint64_t, std::string> text_of;  // mid -> text
  std::set<std::string> stored;
  uint64_t stored_read = 0, rows_read = 0;
  {
    std::istringstream in(stored_text);
    uint64_t mid;
    std::string hex;
    while (in >> mid >> hex) {
      ++stored_read;
      std::string t = text_of_inner(from_hex(hex));
      if (t.rfind("fb ", 0) != 0) continue;
      text_of[mid] = t;
      stored.insert(t);
    }
  }
  std::map<uint32_t, Client*> by_uid;
  for (auto& c : clients_) by_uid[c->uid()] = c.get();
  std::map<uint32_t, std::map<std::string, int>> rows_of, shown_of;
  for (auto& c : clients_) {
    rows_of[c->uid()] = c->received_rows();
    shown_of[c->uid()] = c->shown();
  }
  std::istringstream in(rows_text);
  uint64_t mid;
  uint32_t rid;
  int reported = 0;
  while (in >> mid >> rid) {
    ++rows_read;
    auto t = text_of.find(mid);
    if (t == text_of.end() || !by_uid.count(rid)) continue;
    ++r.stored_rows;
    int n = rows_of[rid][t->second];
    int seen = shown_of[rid][t->second];
    if (n == 0) {
      ++r.stored_lost;
      if (reported++ < 10) note("lost: \"" + t->second + "\" for " + std::to_string(rid));
    } else {
      ++r.delivered;
    }
    if (n > 1 || seen > 1) {
      ++r.shown_twice;
      if (reported++ < 10)
        note("twice: \"" + t->second + "\" for " + std::to_string(rid) + " stored " + std::to_string(n) + ", shown " +
             std::to_string(seen));
    }
  }
  // Every logged row was read back: a message missing here would count as never stored, and a
  // recipient row missing here would hide a loss.
  std::string logged;
  if (!admin_sql(root_, "select (select count(*) from fault_stored), (select count(*) from fault_rows);", &logged)) {
    r.problems.push_back("the logged rows could not be counted");
  } else {
    std::istringstream counts(logged);
    uint64_t messages = 0, rows = 0;
    counts >> messages >> rows;
    if (messages != stored_read || rows != rows_read)
      r.problems.push_back("read back " + std::to_string(stored_read) + " of " + std::to_string(messages) +
                           " logged messages and " + std::to_string(rows_read) + " of " + std::to_string(rows) +
                           " recipient rows");
  }
  r.stored = stored.size();
  r.sent = sent_texts_.size();
  // Texts some recipient was shown: a message told live without a row (the database away) was
  // not lost in flight.
  std::set<std::string> shown_somewhere;
  for (const auto& [uid, shown] : shown_of) {
    for (const auto& [text, n] : shown) shown_somewhere.insert(text);
  }
  std::map<int, int> lost_by_time;  // 5-second slices of the road
  for (const std::string& t : sent_texts_) {
    if (stored.count(t)) continue;
    if (shown_somewhere.count(t)) {
      ++r.live_only;
      continue;
    }
    ++r.in_flight_lost;
    r.lost_in_outage += sent_in_outage_.count(t);
    ++lost_by_time[static_cast<int>(sent_at_[t] / 5) * 5];
  }
  std::string slices;
  for (const auto& [at, n] : lost_by_time) slices += " " + std::to_string(at) + "s:" + std::to_string(n);
  if (!slices.empty()) note("sent but never stored nor shown, by the time they were sent:" + slices);
  if (r.live_only) note(std::to_string(r.live_only) + " messages without a row were shown live only");
  r.unsent = unsent_;
}

FaultResult Road::run() {
  FaultResult r;
  r.clients = plan_.clients;
  start_ = Clock::now();
  if (!setup(r)) return r;
  std::thread driver([this] { drive(); });
  // Everyone signs in, spread over the first seconds.
  {
    std::lock_guard<std::mutex> g(clients_lock_);
    Clock::time_point now = Clock::now();
    for (auto& c : clients_) {
      c->retry_at = now + std::chrono::milliseconds(rng_() % 3000);
      c->next_send = now + std::chrono::milliseconds(3000 + rng_() % plan_.send_every_ms);
    }
  }
  bool all_in = wait_until(
      [&] {
        std::lock_guard<std::mutex> g(clients_lock_);
        return online_count() == plan_.clients;
      },
      kSignInBoundMs);
  note(std::string("signed in: ") + (all_in ? "all" : "not all"));
  if (all_in) {
    r.ran = true;
    sending_ = true;
    faults(r);
    sending_ = false;
    note("sending stopped");
    // Drain: everyone online, the kernel's rows all acknowledged, the workers idle.
    auto settled = [&] {
      std::lock_guard<std::mutex> g(clients_lock_);
      if (online_count() != plan_.clients) return false;
      for (auto& c : clients_) {
        if (c->worker_queued() != 0) return false;
      }
      return true;
    };
    wait_until(settled, plan_.drain_s * 1000);
    std::string left;
    wait_until([&] { return admin_sql(root_, "select count(*) from im_immesser;", &left) && std::atoi(left.c_str()) == 0; },
               15000);
    // Whatever the kernel still keeps comes with the next sign-in: everyone signs in once more
    // and fetches it.
    note("rows kept at the end of sending: " + std::to_string(std::atoi(left.c_str())) + "; everyone signs in again");
    {
      std::lock_guard<std::mutex> g(clients_lock_);
      for (auto& c : clients_) {
        c->stored_end = false;
        c->end_session();
        c->retry_at = Clock::now() + std::chrono::milliseconds(rng_() % 2000);
      }
    }
    wait_until(
        [&] {
          std::lock_guard<std::mutex> g(clients_lock_);
          if (online_count() != plan_.clients) return false;
          for (auto& c : clients_) {
            if (!c->stored_end || c->worker_queued() != 0) return false;
          }
          return true;
        },
        plan_.drain_s * 1000);
    note("everyone signed in again and fetched what was kept");
    // The workers' last slices reach the store before they are posted: wait for the queues.
    wait_until(
        [&] {
          std::lock_guard<std::mutex> g(clients_lock_);
          for (auto& c : clients_) {
            if (c->worker_queued() != 0) return false;
          }
          return true;
        },
        30000);
  }
  {
    std::lock_guard<std::mutex> g(clients_lock_);
    for (auto& c : clients_) r.never_back += c->state != State::kOnline;
  }
  stop_driver_ = true;
  events_cv_.notify_all();
  driver.join();
  r.relogin_s_max = relogin_max_;
  r.live_in_outage = live_in_outage_.load();
  if (r.ran) account(r);
  for (auto& c : clients_) c->end_session();
  clients_.clear();
  return r;
}

}  // namespace

std::vector<int> processes_running(const std::string& exe) {
  std::vector<pid_t> found = kvstack::processes_of(exe);
  return std::vector<int>(found.begin(), found.end());
}

std::string FaultResult::line(const char* name) const {
  char b[512];
  std::snprintf(
      b, sizeof b,
      "%s clients=%d sent=%llu stored=%llu delivered=%llu stored_lost=%llu shown_twice=%llu in_flight_lost=%llu "
      "kernel_kills=%d guard_restarts=%d db_restarts=%d relogin_s_max=%.1f live_in_outage=%llu",
      name, clients, (unsigned long long)sent, (unsigned long long)stored, (unsigned long long)delivered,
      (unsigned long long)stored_lost, (unsigned long long)shown_twice, (unsigned long long)in_flight_lost,
      kernel_kills, guard_restarts, db_restarts, relogin_s_max, (unsigned long long)live_in_outage);
  return b;
}

FaultResult run_fault_road(const std::string& root, const std::string& source_dir, const FaultPlan& plan) {
  // Processes are found by their program file's real path.
  char real[PATH_MAX];
  Road road(realpath(root.c_str(), real) ? std::string(real) : root, source_dir, plan);
  return road.run();
}

}  // namespace kvfault
