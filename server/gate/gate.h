// The login server kvgate: its main object Tsvr_main (folders, settings, deny list, file filter
// list, club table, zlib, the worker, the login port through kvpump, the kernel link with its
// 3000 ms reconnect tick, the status reply and the routing of packets) and its worker
// Tfun_worker (database, department adverts, the avatar and remote-desktop libraries, sign-in 12,
// reload commands 4003, the 180000 ms database ping).
//
// Owner: kvgateStart creates the one Tsvr_main of the process and kvgateStop deletes it (tests
// create their own); Tsvr_main owns the worker, the worker owns the link socket.
// Threads: start and stop on the host's thread; packets on the kvpump workers (up to four at
// once); link events and reloads on the link socket's thread; ticks on the timer thread; delayed
// sign-in checks on the worker's delay thread. Shared tables lock themselves; settings are read
// without a lock (the reloaded ones are atomics).
#pragma once
#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

#include "framework/command_rows.h"
#include "framework/commands.h"
#include "framework/config.h"
#include "framework/drop_counter.h"
#include "framework/login_packets.h"
#include "framework/tcp_socket.h"
#include "framework/thread.h"
#include "framework/utils.h"
#include "platform/binder.h"
#include "platform/zlib_binder.h"
#include "server/gate/gate_db.h"
#include "server/gate/guard.h"
#include "server/gate/snapshot.h"
#include "server/pump/kvpump_binder.h"

namespace kv::gate {

class Tsvr_main;
class Tgate_extras;
class Tfun_worker;

// The login server's command rows (gate.cpp): every command of its port that is not a transfer
// or the status request goes through them; a number outside them is dropped and counted.
using Tgate_handler = void (Tfun_worker::*)(tag_iocp_node* node);
using tag_gate_row = tag_command_row<Tgate_handler>;
const std::vector<tag_gate_row>& gate_rows();

// Commands and sizes of the login protocol.
constexpr uint32_t kRegisterSize = 24;
constexpr uint32_t kLinkPeriodMs = 3000;
constexpr uint32_t kPingPeriodMs = 180000;

// Sign-in result codes.
enum : uint32_t {
  kLoginOk = 0,
  kLoginRange = 2,
  kLoginPassword = 3,
  kLoginDatabase = 5,
  kLoginDenied = 6,
  kLoginNoAccount = 7,
  kLoginExpired = 11,
};

// Node states the login server sets. A connection whose sign-in check is held back waits for its
// answer: it is taken up (kept however quiet) until the answer leaves.
constexpr int32_t kNodeSignedIn = 1;
constexpr int32_t kNodeLoginHeld = 11;
// Connections signed in as one user that are kept: a newer sign-in closes the oldest past them
// (a client leaves its login connection for the kernel once signed in).
constexpr size_t kSignedInPerUser = 16;

// True when a "Y-M-D" date is today or earlier (missing parts count 0); an empty text never is.
bool is_account_expired(const std::string& text, int64_t unix_now);

// The department advert list.
class Tlst_deptad {
 public:
  void reload(Tfun_gatedb& db);
  // The switch byte of the first record of the department (0 when none); the other values are
  // filled only when a record exists (the address only when not empty).
  uint8_t find(uint32_t did, std::string& url, uint32_t& width, uint8_t& vscrl, uint32_t& refint) const;

 private:
  mutable std::mutex lock_;
  std::vector<tag_dept_ad> ads_;
};

// A sign-in request as read from packet 12 and the connection it came on.
struct tag_login_request {
  std::string account;
  std::string password;  // the 32-digit MD5 text of the password; never logged
  std::string peer_ip;
  uint32_t peer_port = 0;
  tag_iocp_node* node = nullptr;
  uint32_t generation = 0;
  bool held = false;  // the check waits its turn: the node is marked kNodeLoginHeld meanwhile
};

// Bindings of the avatar and remote-desktop libraries.
struct tag_kvpic_api {
  Library library;
  int (*initAvatar)() = nullptr;
  void (*uninitAvatar)() = nullptr;
  int (*makeAvatarImage)(const char16_t* source, const char16_t* target, int width, int height) = nullptr;
};
struct tag_kvremotehub_api {
  Library library;
  void* (*CreateKvdeskServer)(int port) = nullptr;
  void (*DeleteKvdeskServer)() = nullptr;
};

class Tfun_worker : public Tgui_timer {
 public:
  explicit Tfun_worker(Tsvr_main& main);
  ~Tfun_worker() override;

  // The tick pings the database and logs the drops that came since the last report.
  void tick() override;
  // The packet goes to its row's handler; a number without a row is dropped and counted.
  void dispatch(uint32_t command, tag_iocp_node* node);
  // Every packet left unhandled, by command and reason.
  Tdrop_counter& drops() { return drops_; }
  void drop(tag_iocp_node* node, const char* reason);
  // Command 12; true when the user signed in at once (a held-back check answers later).
  bool on_login(tag_iocp_node* node);
  // The rows' handlers of 12, 1009 and 1011.
  void on_sign_in(tag_iocp_node* node);
  void on_reg_departments(tag_iocp_node* node);
  void on_register(tag_iocp_node* node);
  // The check and the reply of one request (on an engine worker or the delay thread).
  bool run_login(const tag_login_request& request);
  // Builds the reply of a request; returns the result code and the user id.
  uint32_t check_login(const tag_login_request& request, std::vector<uint8_t>& reply, uint32_t& uid);
  // What a signed-in reply grants the user, from the settings, the database and the lists.
  tag_login_grant login_grant(const tag_login_row& row, uint32_t first_dept, const std::string& permission);
  void on_reload(const uint8_t* packet, uint32_t length);
  void on_report_answer(const std::string& text);

  // The database open with the current settings: a fresh org-data object on success.
  bool db_reconnect();
  Tfun_gatedb& db() { return db_; }
  std::shared_ptr<Tlst_orgdata> orgdata() const;
  uint32_t data_version() const;
  void mark_org_data_changed();
  // The snapshot of a kind for a transfer connection.
  std::shared_ptr<const std::vector<uint8_t>> build_snapshot(uint16_t kind, uint32_t id, std::string_view text);
  Tlst_deptad& deptads() { return deptads_; }
  Tlst_login_throttle& throttle() { return throttle_; }
  Tfun_delay_runner& delays() { return delays_; }
  const std::string& version_text() const { return version_text_; }
  std::string report_text() const;
  bool remote_desktop_on() const { return remote_desktop_on_; }

  // Kernel link state.
  std::unique_ptr<Ttcp_socket> link;
  std::atomic<bool> registered{false};

 private:
  void read_edisk_settings(bool& off, int& diskport);
  void start_remote_desktop();

  Tsvr_main& main_;
  Tfun_gatedb db_;
  mutable std::mutex orgdata_lock_;
  std::shared_ptr<Tlst_orgdata> orgdata_;
  Tlst_deptad deptads_;
  Tlst_login_throttle throttle_;
  tag_kvpic_api kvpic_;
  tag_kvremotehub_api remotehub_;
  bool remote_desktop_on_ = false;
  bool avatar_on_ = false;
  std::string version_text_;
  mutable std::mutex report_lock_;
  std::string report_text_;
  std::atomic<int> sharesize_{5000};
  Tfun_delay_runner delays_;
  Tdrop_counter drops_{"kvgate"};
  // The connections signed in as each user, oldest first (node and generation), at most
  // kSignedInPerUser each; those closed since are found by their generation and left out.
  std::mutex signed_in_lock_;
  std::unordered_map<uint32_t, std::deque<std::pair<tag_iocp_node*, uint32_t>>> signed_in_;
  // A connection just signed in as uid: the user's oldest past the bound is closed.
  void keep_signed_in(uint32_t uid, tag_iocp_node* node, uint32_t generation);
};

// Start-up seams for tests.
struct tag_gate_options {
  bool bind_pump = true;
  bool connect_core = true;
};

class Tsvr_main : public Tgui_timer {
 public:
  Tsvr_main();
  ~Tsvr_main() override;
  Tsvr_main(const Tsvr_main&) = delete;
  Tsvr_main& operator=(const Tsvr_main&) = delete;

  // The start sequence; false (nothing started) when config/svrconfig.ini is missing.
  bool start(const std::string& program_folder, const tag_gate_options& options = {});
  void stop();
  void tick() override;

  static int on_iocp_recv(tag_iocp_node* node, int first, void* context);
  static int on_iocp_close(tag_iocp_node* node, int reason, void* context);
  int send_to_node(tag_iocp_node* node, const void* data, uint32_t length);
  int send_to_node(tag_iocp_node* node, uint32_t generation, const void* data, uint32_t length);
  void close_node(tag_iocp_node* node);
  void close_node(tag_iocp_node* node, uint32_t generation);
  // The owner word and state of a node held past its receive call, set only while it still
  // serves the connection of `generation` (the engine checks it).
  bool set_node_owner(tag_iocp_node* node, uint32_t generation, uintptr_t owner, int32_t state);

  // Kernel link.
  void get_core_address(std::string& address, int& port);
  void connect_core();
  void send_register();
  static void on_core_event(uint32_t event, const void* data, uint32_t length, void* context);

  Tsvr_config* config() const { return config_.get(); }
  Tfun_worker* worker() const { return worker_.get(); }
  Tlst_ipfilter& ipfilter() { return ipfilter_; }
  Tlst_clubtable* clubs() const { return clubs_.get(); }
  const ZlibBinding& zlib() const { return zlib_; }
  const std::string& program_folder() const { return folder_; }
  std::string settings_path() const;
  int login_port() const { return login_port_; }
  uint64_t registrations() const { return registrations_.load(); }
  Tlst_filefilter* filefilter() const { return filefilter_.get(); }
  // Transfers, self-registration and the reports (extras.h); null before start and after stop.
  Tgate_extras* extras() const { return extras_.get(); }

 private:
  void make_data_folders();
  void start_pump();

  std::string folder_;
  tag_kvpump_api pump_;
  ZlibBinding zlib_;
  std::unique_ptr<Tsvr_config> config_;
  Tlst_ipfilter ipfilter_;
  std::unique_ptr<Tlst_filefilter> filefilter_;
  std::unique_ptr<Tlst_clubtable> clubs_;
  std::unique_ptr<Tfun_worker> worker_;
  std::unique_ptr<Tgate_extras> extras_;
  Tinf_kvpump* engine_ = nullptr;
  std::atomic<bool> serving_{false};
  std::atomic<bool> linked_{false};  // the start connected the kernel link (the tick keeps it)
  uint64_t address_refusals_seen_ = 0;  // the tick's (timer thread only)
  std::mutex link_lock_;
  int login_port_ = 0;
  std::atomic<uint64_t> registrations_{0};
};

// The folders the login server creates under its program folder.
extern const char* const kGateFolders[9];

}  // namespace kv::gate
