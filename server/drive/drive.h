// The cloud-disk server kvdrive: its main object Tsvr_main (storage folders from
// config/edisksvr.ini, the disk port through kvpump in packet mode, the kernel link registered
// with 6601 and its 3000 ms reconnect tick), the chunked transfers of the three disk areas
// (14 shared, 15 user, 16 department) with 64-bit sizes, and the sign-in check that lets only a
// user signed in from the connection's address read and write, and only in the areas that user
// may use. A user's own data is reached only with the session token of the attach reply that the
// request carries after its own fields: reading a user or department disk, and every write. The
// shared disk is read by every user signed in from the address. A write needs the user's upload
// right on that disk and stays within the disk's quota (megabytes: the user's and the
// department's edisksize, the [edisk] sharesize of the shared disk). A transfer connection that
// has asked for nothing for the engine's idle time is closed by the tick, whatever it holds.
//
// The cloud-disk server keeps no directory of its own: who is signed in from an address is read
// from the kernel's presence table (imustate: uid and the address of the user's sessions), and
// department membership from imdeptuser, through a small connection pool built from the [db]
// settings of config/svrconfig.ini. Without a database nobody is served.
//
// Owner: kvdriveStart creates the one Tsvr_main of the process and kvdriveStop deletes it (tests
// create their own); Tsvr_main owns the link socket, the pool and every transfer object.
// Threads: start and stop on the host's thread; packets on the kvpump workers (one connection's
// packets in order, so a transfer object is used by one thread at a time); link events on the
// link socket's thread; the tick on the timer thread. The storage folders are read-only after
// start; the registered flag is an atomic.
#pragma once
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "framework/command_rows.h"
#include "framework/commands.h"
#include "framework/config.h"
#include "framework/drop_counter.h"
#include "framework/mysqlpool.h"
#include "framework/tcp_socket.h"
#include "framework/thread.h"
#include "framework/transfer_protocol.h"
#include "server/pump/kvpump_binder.h"

namespace kv::drive {

constexpr uint32_t kRegisterSize = 20;
constexpr uint32_t kLargestCommand = 10000;
constexpr uint32_t kLinkPeriodMs = 3000;
constexpr uint32_t kPieceMax = kTransferPieceMax;
constexpr uint32_t kReaderChunk = 512 * 1024;

// Area kinds (the u16 kind of 1500 and 1504).
enum : uint16_t { kAreaShare = 14, kAreaUser = 15, kAreaDept = 16 };

// The three storage roots.
struct tag_storage_folders {
  std::string share;
  std::string dept;
  std::string user;
};

// Reads [dir] share, dept and user of the disk settings; a folder that does not exist becomes
// its default under the program folder (edisk/share, edisk/depts, edisk/users), which is created
// and written back.
tag_storage_folders read_storage_folders(const std::string& program_folder, const std::string& ini_path);

// The folder of an area for an owner id: the share root, or the user or department root followed
// by the id in decimal. Empty for any other kind.
std::string area_folder(const tag_storage_folders& folders, uint16_t kind, uint32_t owner);

// The next name to try after `wanted` (a full path) clashed: the base name's stem gets "(1)", or
// its trailing "(n)" becomes "(n+1)"; the extension (from the base name's last '.') is kept.
std::string next_unique_name(const std::string& wanted);

// Who may use which area: the users signed in from an address and department membership.
class Tdrive_access {
 public:
  virtual ~Tdrive_access() = default;
  // The user ids whose sessions come from the address; false when the question could not be
  // answered (then nobody is served).
  virtual bool users_at(const std::string& address, std::vector<uint32_t>& uids) = 0;
  // True when one of the users is a member of the department.
  virtual bool any_member(uint32_t did, const std::vector<uint32_t>& uids) = 0;
  // The user whose session token this is, signed in from the address; 0 when none.
  virtual uint32_t user_of_token(const std::string& token, const std::string& address) = 0;
  // The user holds the right (user_access.h); false when it could not be read.
  virtual bool has_right(uint32_t uid, int right) = 0;
  // The quota in megabytes of a user's (kind 15) or a department's (kind 16) disk; false when it
  // could not be read.
  virtual bool quota_mib(uint16_t kind, uint32_t owner, uint64_t& mib) = 0;
};

// The access check over the kernel's tables.
class Tdrive_dbaccess : public Tdrive_access {
 public:
  // Connects `threads` connections with the [db] settings; a missing database leaves no pool.
  explicit Tdrive_dbaccess(const Tsvr_config& config);
  ~Tdrive_dbaccess() override;
  bool users_at(const std::string& address, std::vector<uint32_t>& uids) override;
  bool any_member(uint32_t did, const std::vector<uint32_t>& uids) override;
  uint32_t user_of_token(const std::string& token, const std::string& address) override;
  bool has_right(uint32_t uid, int right) override;
  bool quota_mib(uint16_t kind, uint32_t owner, uint64_t& mib) override;
  bool connected() const { return pool_ != nullptr; }

 private:
  std::unique_ptr<Tfun_mysqlpool> pool_;
  std::string prefix_;
};

// True when the request may read the area of the kind and owner: the shared disk for every user
// signed in from the address, a user disk for that user, a department disk for its members; the
// user and department disks only with the session token of such a user.
bool read_allowed(Tdrive_access& access, const std::string& address, const std::string& token, uint16_t kind,
                  uint32_t owner);
// The user who may write to the area (0: nobody): the user of the session token, signed in from
// the address, with the upload right on that disk (a user disk is its own user's, a department
// disk its members').
uint32_t writer_of(Tdrive_access& access, const std::string& address, const std::string& token, uint16_t kind,
                   uint32_t owner);
// The bytes of the regular files under a folder (0 when it does not exist).
uint64_t folder_bytes(const std::string& folder);

// The transfer object of one connection.
struct tag_drive_transfer : Ttransfer_state {
  tag_drive_transfer(tag_iocp_node* n, uint32_t g, uint64_t now_ms)
      : Ttransfer_state(kReaderChunk), node(n), generation(g), last_ms(now_ms) {}
  uint16_t kind = 65535;
  bool writing = false;
  // Its connection, fixed before the object enters the set, when it last sent a packet or had one
  // handled, and whether one is being handled: all the quiet sweep reads (on the timer thread,
  // under the set's lock).
  tag_iocp_node* const node;
  const uint32_t generation;
  std::atomic<uint64_t> last_ms;
  std::atomic<bool> busy{false};
};

class Tsvr_main;

// The cloud-disk server's command rows (drive.cpp): a transfer packet of a connection goes to its
// row's handler, which returns true when the transfer is over; a number outside them is dropped
// and counted, as is every command of the port that is not a transfer or the status request.
using Tdrive_handler = bool (Tsvr_main::*)(tag_drive_transfer& t, tag_iocp_node* node);
using tag_drive_row = tag_command_row<Tdrive_handler>;
const std::vector<tag_drive_row>& drive_rows();

struct tag_drive_options {
  bool bind_pump = true;
  bool connect_core = true;
};

class Tsvr_main : public Tgui_timer {
 public:
  Tsvr_main();
  ~Tsvr_main() override;
  Tsvr_main(const Tsvr_main&) = delete;
  Tsvr_main& operator=(const Tsvr_main&) = delete;

  // The start sequence. `access` replaces the database check (tests); null builds it from the
  // settings. false when config/svrconfig.ini is missing (nothing runs).
  bool start(const std::string& program_folder, const tag_drive_options& options = {},
             std::unique_ptr<Tdrive_access> access = nullptr);
  void stop();
  void tick() override;

  static int on_iocp_recv(tag_iocp_node* node, int first, void* context);
  // A transfer command: the first packet of a fresh connection makes its transfer object.
  void on_transfer_recv(tag_iocp_node* node, int first);
  static int on_iocp_close(tag_iocp_node* node, int reason, void* context);
  // Handles one transfer packet through its row; true when the transfer is over.
  bool handle_transfer(tag_drive_transfer& t, tag_iocp_node* node);
  // Every packet left unhandled, by command and reason; the tick logs what came since the last
  // report, at most every kDropReportMs.
  Tdrop_counter& drops() { return drops_; }
  void drop(tag_iocp_node* node, const char* reason);
  static constexpr uint64_t kDropReportMs = 300000;

  // The rows' handlers.
  bool on_read_request(tag_drive_transfer& t, tag_iocp_node* node);
  bool on_piece_request(tag_drive_transfer& t, tag_iocp_node* node);
  bool on_write_request(tag_drive_transfer& t, tag_iocp_node* node);
  bool on_piece(tag_drive_transfer& t, tag_iocp_node* node);

  void get_core_address(std::string& address, int& port);
  void connect_core();
  void send_register();
  static void on_core_event(uint32_t event, const void* data, uint32_t length, void* context);

  int disk_port() const { return disk_port_; }
  bool registered() const { return registered_.load(); }
  const tag_storage_folders& folders() const { return folders_; }
  const std::string& disk_settings_path() const { return disk_ini_; }
  // Transfer objects alive (one per connection that sent a transfer packet and is not closed).
  size_t open_transfers() const { return transfers_.size(); }
  // Closes every transfer connection that has asked for nothing for `idle_ms` (a read, an upload
  // or nothing opened alike): a quiet connection holds neither a descriptor nor a file for ever.
  // The tick calls it with the engine's idle time. The count closed.
  size_t close_quiet_transfers(uint64_t now_ms, uint32_t idle_ms);

 private:
  void start_pump();
  void clear_temp_folder();
  int send(tag_iocp_node* node, const void* data, uint32_t length);
  int send(tag_iocp_node* node, const Tbytes& packet) {
    return send(node, packet.data(), static_cast<uint32_t>(packet.size()));
  }
  bool finish_upload(tag_drive_transfer& t, tag_iocp_node* node);
  // The area's quota in bytes; false when it could not be read.
  bool quota_bytes(uint16_t kind, uint32_t owner, uint64_t& bytes);

  std::string folder_;
  std::string disk_ini_;
  std::unique_ptr<Tsvr_config> config_;
  tag_storage_folders folders_;
  std::unique_ptr<Tdrive_access> access_;
  tag_kvpump_api pump_;
  Tinf_kvpump* engine_ = nullptr;
  std::atomic<bool> serving_{false};
  int disk_port_ = 0;
  std::mutex link_lock_;
  std::unique_ptr<Ttcp_socket> link_;
  std::atomic<bool> registered_{false};
  bool connect_core_ = false;  // set at the start: the tick keeps the kernel link
  Ttransfer_objects<tag_drive_transfer> transfers_;
  Tdrop_counter drops_{"kvdrive"};
  uint64_t drops_reported_at_ = 0;  // the tick's clock of the last report (timer thread only)
  uint64_t address_refusals_seen_ = 0;  // the tick's (timer thread only)
};

}  // namespace kv::drive
