// The login server's transfer connections (commands 1500-1512: directory snapshots, stored
// files, photos and offline files, avatars), self-registration (1009/1010, 1011/1012 and the
// notice 1013 to the kernel), the usage report and the crash-report upload.
//
// Transfers are served only to an address from which a user is signed in: a sign-in through this
// login server in the last kSignInGrace, or a session the kernel keeps (its presence table
// imustate holds the address of every signed-in user). A request that names a user (the
// organisation, clubs, club search and groups snapshots) is served only when that user is signed
// in from the address. One user's data (every upload, offline files read) is served only with
// the session token of the attach reply, appended after the request's fields, of the user the
// request names, signed in from the address; an upload is at most the login reply's limit of a
// file sent through the server. The sign-up department list (kind 18) needs no sign-in. Names
// never reach outside their folder, and an upload never replaces another's file.
//
// Owner: the login server's main object creates one Tgate_extras after its worker and deletes it
// after its engine stopped and before its worker goes. Threads: transfer packets and
// registrations on the kvpump workers (one connection's packets in order); sign-ins recorded from
// the engine workers and the delay thread; the report timers and their threads on their own.
// Thread-safe: the sign-in table locks itself; each transfer object belongs to its connection.
#pragma once
#include <atomic>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "framework/command_rows.h"
#include "framework/login_throttle.h"
#include "framework/thread.h"
#include "framework/transfer_protocol.h"
#include "platform/binder.h"
#include "server/pump/kvpump.h"

namespace kv::gate {

class Tsvr_main;

constexpr uint64_t kSignInGraceMs = 30 * 60 * 1000;
constexpr uint64_t kMebibyte = 1u << 20;
constexpr uint32_t kTransferPiece = kTransferPieceMax;
constexpr uint32_t kGateReaderChunk = 128 * 1024;
constexpr uint32_t kRegListLimit = 8192;
constexpr uint32_t kRegRangeTries = 10000;

// Stored-file kinds of a transfer request: the web download folder, photos, offline files.
enum : uint16_t {
  kFileKindWeb = 0,
  kFileKindPhoto = 2,
  kFileKindOffline = 7,
};

// Node states of transfer connections.
constexpr int32_t kNodeTransfer = 2;
constexpr int32_t kNodeTransferDone = 10;

// Sign-ins through this login server, by peer address.
class Tlst_signins {
 public:
  void record(const std::string& address, uint32_t uid, uint64_t now_ms);
  // The users signed in from the address within the grace time.
  std::vector<uint32_t> users_at(const std::string& address, uint64_t now_ms);

 private:
  std::mutex lock_;
  std::map<std::string, std::map<uint32_t, uint64_t>> by_address_;
};

// The transfer object of one connection.
struct tag_gate_transfer : Ttransfer_state {
  tag_gate_transfer(tag_iocp_node* n, uint32_t g, uint64_t now_ms)
      : Ttransfer_state(kGateReaderChunk), node(n), generation(g), last_ms(now_ms) {}
  uint16_t kind = 65535;
  uint16_t write_kind = 0;
  uint32_t write_id = 0;
  // Its connection, fixed before the object enters the set, when it last sent a packet or had one
  // handled, and whether one is being handled (a large list is built): all the quiet sweep reads
  // (on the timer thread, under the set's lock) while the connection's worker replaces what the
  // transfer serves.
  tag_iocp_node* const node;
  const uint32_t generation;
  std::atomic<uint64_t> last_ms;
  std::atomic<bool> busy{false};
};

// The raw registration list: u32 count, then per department did, pdid, level, name, displayorder,
// regswitch, regtype, regprefix, regbegin, regend; rows that would pass `limit` bytes are left
// out. false when the statement failed.
class Tfun_gatedb;
bool build_registration_list(Tfun_gatedb& db, std::vector<uint8_t>& raw, uint32_t& count,
                             uint32_t limit = kRegListLimit);

// Sends a report text to a web host; the seam the tests replace.
class Tnet_web {
 public:
  virtual ~Tnet_web() = default;
  // One GET; the body into `answer`. false when no answer came.
  virtual bool get_text(const std::string& url, std::string& answer);
  // One POST of a whole file as the body, with the header "Content-Disposition:<name>". true when
  // every byte went out and the host answered with a 2xx status.
  virtual bool post_file(const std::string& url, const std::string& path, const std::string& name);
};

class Tgate_extras;

// The usage report: first after 60000 ms, then every 10,800,000 ms, on a thread of its own.
class Tfun_netlive_svr : public Tgui_timer, public Tfun_thread {
 public:
  explicit Tfun_netlive_svr(Tgate_extras& owner);
  ~Tfun_netlive_svr() override;
  void tick() override;
  void run() override;
  // One report now, on the caller's thread; true when a request went out.
  bool report();
  const std::string& installation_id() const { return id_; }

 private:
  Tgate_extras& owner_;
  std::string id_;
  bool id_ready_ = false;
};

// The crash-report upload: every 60000 ms the next file of the crash folder, posted on a thread
// of its own (a post may take minutes; the process's timer thread, which also runs the kernel
// link's tick and the database ping, only signals it). A tick while a post runs adds nothing.
class Tfun_bugreport : public Tgui_timer, public Tfun_thread {
 public:
  explicit Tfun_bugreport(Tgate_extras& owner);
  ~Tfun_bugreport() override;
  void tick() override;
  void run() override;
  // One step of the tick on the caller's thread: scans the folder when the list is empty and
  // uploads the next file (deleted when its upload was complete). The number of files uploaded.
  int step();
  size_t pending() const { return pending_.size(); }

 private:
  Tgate_extras& owner_;
  std::mutex lock_;
  std::deque<std::string> pending_;
  std::atomic<bool> busy_{false};
};

class Tgate_extras;
// A transfer connection's rows: the handler returns true when the transfer is over.
using Tgate_transfer_handler = bool (Tgate_extras::*)(tag_gate_transfer& t, tag_iocp_node* node);
using tag_gate_transfer_row = tag_command_row<Tgate_transfer_handler>;

class Tgate_extras {
 public:
  explicit Tgate_extras(Tsvr_main& main);
  ~Tgate_extras();
  Tgate_extras(const Tgate_extras&) = delete;
  Tgate_extras& operator=(const Tgate_extras&) = delete;

  // Arms the report timers (the login server's start does this; tests drive the steps).
  void start_reports();
  void stop_reports();

  // --- transfers
  void on_transfer_recv(tag_iocp_node* node, int first);
  void on_close(tag_iocp_node* node);
  // Closes the transfer connections that have asked for nothing for idle_ms, whatever they hold (a
  // list, a file, an upload or nothing): a stranger holds no connection and no memory longer than a
  // quiet connection is kept. Returns how many were closed.
  size_t close_quiet_transfers(uint64_t now_ms, uint32_t idle_ms);
  size_t open_transfers() const { return transfers_.size(); }
  // Handles one packet of a transfer through its row; true when the transfer is over. A number
  // without a row is dropped and counted by the worker; the transfer goes on.
  bool handle_transfer_request(tag_gate_transfer& t, tag_iocp_node* node);
  // The transfer commands' rows.
  static const std::vector<tag_gate_transfer_row>& transfer_rows();
  void record_signin(const std::string& address, uint32_t uid);
  // The users signed in from the address (own sign-ins and the kernel's sessions).
  std::vector<uint32_t> users_at(const std::string& address);
  // The user whose session token this is, signed in from the address; 0 when none.
  uint32_t session_user(const std::string& token, const std::string& address);

  // --- self-registration
  void on_reg_departments(tag_iocp_node* node);
  void on_register(tag_iocp_node* node);

  // --- reports
  std::string live_url() const;  // empty: no usage report
  std::string bug_url() const;   // empty: no crash upload
  Tnet_web& web() { return *web_; }
  void set_web(std::unique_ptr<Tnet_web> web) { web_ = std::move(web); }
  Tfun_netlive_svr& netlive() { return *netlive_; }
  Tfun_bugreport& bugreport() { return *bugreport_; }
  Tsvr_main& main() { return main_; }

 private:
  bool on_read(tag_gate_transfer& t, tag_iocp_node* node);
  bool on_piece_request(tag_gate_transfer& t, tag_iocp_node* node);
  bool on_write(tag_gate_transfer& t, tag_iocp_node* node);
  bool on_piece(tag_gate_transfer& t, tag_iocp_node* node);
  bool on_finish(tag_gate_transfer& t, tag_iocp_node* node);
  void send(tag_iocp_node* node, const Tbytes& packet);
  std::string folder_of_kind(uint16_t kind) const;
  std::string upload_folder_of_kind(uint16_t kind) const;
  void make_avatars(uint32_t id);

  Tsvr_main& main_;
  Tlst_signins signins_;
  // Self-registrations per address: 20 in 15 minutes, then one a minute, the wait doubling to 15
  // minutes (each attempt counts; the twentieth starts the hold).
  Tlst_login_throttle reg_throttle_{Tlst_login_throttle::tag_policy{{0, 0, 0}, {19, 60000, 900000}, 0, 900000, 65536}};
  Library kvpic_;
  int (*make_avatar_image_)(const char16_t*, const char16_t*, int, int) = nullptr;
  std::unique_ptr<Tnet_web> web_;
  std::unique_ptr<Tfun_netlive_svr> netlive_;
  std::unique_ptr<Tfun_bugreport> bugreport_;
  // Transfers under way, by their record; the ones still open when the server stops (the engine
  // has stopped and reports no close for them then) are freed with this object.
  Ttransfer_objects<tag_gate_transfer> transfers_;
};

}  // namespace kv::gate
