// Tfun_worker: the kernel's worker. Owns the database context (and through it the pool), pings
// the database every 300000 ms, holds the monitor and satellite links, and dispatches every
// packet to its handler through the dispatch table, which also says which connection roles may
// send each command.
//
// Owner: Tsvr_main (created by the start once the database settings are read, deleted in the stop). Threads: dispatch,
// the handlers and on_node_event run on engine workers; tick on the timer thread; connect_db on
// the host's thread at start. The monitor and satellite links are atomics; each table the
// handlers touch locks itself.
//
// Handlers: void (Tfun_worker::*)(tag_iocp_node* node). The packet is node->buffer with
// node->length bytes (read it with TMemGet, which never passes the length; a body too short for
// its command is dropped). A handler replies with main().send_to_node(node, data, length), reaches
// users through main().userlist() and the database through db().
#pragma once
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "framework/drop_counter.h"
#include "framework/login_throttle.h"
#include "framework/thread.h"
#include "server/kernel/database.h"
#include "server/pump/kvpump.h"

class IHttpDownload;

namespace kv {

class Tsvr_main;
class Tfun_worker;
class TMemGet;
struct tag_disk_notice_route;
class Tlst_namelist;
class Tfun_cleanfile;
class Tfun_ackbatch;
class Tfun_heldmessages;
class Tfun_msgwriter;

using Thandler = void (Tfun_worker::*)(tag_iocp_node* node);

// Role bits of the dispatch table (one per node state that may send commands).
enum : uint32_t {
  kRoleFresh = 1u << 0,    // state 0: not yet attached or registered
  kRoleSession = 1u << 1,  // state 1: a client session
  kRoleMonitor = 1u << 2,  // state 3
  kRoleGate = 1u << 3,     // state 5: the login server
  kRoleDrive = 1u << 4,    // state 6: the cloud-disk server
  kRoleLink = 1u << 5,     // state 7: the SDK server
  kRoleAdmin = kRoleMonitor | kRoleGate | kRoleDrive | kRoleLink,
  kRoleAnyLive = kRoleFresh | kRoleSession | kRoleAdmin,
};

// Who a command acts for and who may send it for whom: the rule each row of the dispatch table
// names. The roles of a row are checked by dispatch; the rules that read the packet, the clubs or
// the user's rights are checked by the handlers through rights.h (and, for the payload of a chat
// message, message_refusal). who_text gives the rule as the documentation states it.
enum class Twho : uint8_t {
  anyone,       // any live connection; answered to the sender alone
  proof,        // a connection not signed in, with the user's password proof
  satellite,    // a server of the installation registering, from a trusted address
  reader,       // any session; reads only, answered to the sender alone
  own,          // a session, for its own user only: every acting uid it names is its own
  own_right,    // own; a guarded change or another user's data needs the user's right
  message,      // own sender inside and out; a club only from a member; a notice with the right;
                // join requests to the club's owner and answers only from him
  routed,       // one user: any session; a club: its members; a named list: the user who made it;
                // a replayed file: its own sender, held to every rule of a live message
  club_create,  // a session with the right to create clubs, as the owner
  club_owner,   // the club's owner
  club_leave,   // a member for himself; the owner for any member
  club_reader,  // a member; anyone for an open club (join type 0)
  club_join,    // oneself to an open club (join type 0); the owner adds anyone
  disk_right,   // the sender's write right on that disk (department disks: a member of it)
  gate,         // the login server only
  admin,        // the monitor and the installation's servers; never a client session
};
const char* who_text(Twho who);

struct tag_dispatch_entry {
  uint32_t command;
  Thandler handler;       // null: the echo, served inline
  uint32_t roles;         // who may send it
  bool trusted_only;      // only from loopback or a [base] trustedip address
  const char* name;
  Twho who;  // for whom it acts and who may send it for whom
  // Where the packet names the user acting (0: nowhere, or read by its handler): from a client
  // session that uid must be the session's own user.
  uint8_t acting_at;
};

// The whole table, one row per command.
const std::vector<tag_dispatch_entry>& dispatch_table();
const tag_dispatch_entry* find_dispatch_entry(uint32_t command);
// The role bit of a node state; 0 for states that send nothing (transfers, closing, closed).
uint32_t role_of_state(int32_t state);
// Loopback (127.0.0.0/8) or one of the trusted addresses, compared as text.
bool is_trusted_address(std::string_view peer, const std::vector<std::string>& trusted);
// Whether a connection of that state and address may send the command (a command outside the
// table is not allowed).
bool role_allows(uint32_t command, int32_t state, std::string_view peer, const std::vector<std::string>& trusted);

// An attach (13) as read from its packet, with the connection it came on; a held-back check runs
// it later on the delay thread, reaching the connection only through the generation.
struct tag_attach_request {
  uint32_t uid = 0;
  uint32_t dept = 0;
  uint16_t kind = 0;
  uint16_t client_class = 0;
  uint16_t initial_state = 0;
  std::string digest;  // never logged
  std::string account;
  std::string peer;
  tag_iocp_node* node = nullptr;
  uint32_t generation = 0;
};

// A link to a satellite or the monitor: its node and the node's generation.
struct tag_link {
  std::atomic<tag_iocp_node*> node{nullptr};
  std::atomic<uint32_t> generation{0};
  std::atomic<bool> attached{false};
  void set(tag_iocp_node* n) {
    generation = n ? kvpump::load_generation(n) : 0;
    node = n;
    attached = n != nullptr;
  }
  void clear() {
    attached = false;
    node = nullptr;
  }
};

class Tfun_worker : public Tgui_timer {
 public:
  static constexpr uint32_t kPingPeriodMs = 300000;

  explicit Tfun_worker(Tsvr_main& main);
  ~Tfun_worker() override;

  // The database open with the current settings; true when the pool was opened. Serialised; the
  // first open empties the presence table, a reopen writes it again from the online-user table.
  bool connect_db();
  void tick() override;

  void dispatch(uint32_t command, tag_iocp_node* node);
  void on_node_event(tag_iocp_node* node);

  Tsvr_main& main() { return main_; }
  Tfun_database& db() { return *db_; }
  // Packets refused by the table's roles or by a handler's rule (the tests' count).
  uint64_t dropped() const { return dropped_.load(); }
  uint64_t dispatched() const { return dispatched_.load(); }
  // Every packet left unhandled, by command and reason; the tick logs what came since the last.
  Tdrop_counter& drops() { return drops_; }
  // A packet left unhandled: counted with its reason and written as a debug line.
  void drop(tag_iocp_node* node, const char* reason);
  // A packet refused by a rule: dropped, and counted in dropped() too.
  void refuse(tag_iocp_node* node, const char* reason);

  // Monitor and satellite links (written by their handlers, cleared by the close events).
  tag_link monitor;
  tag_link gate;
  tag_link drive;
  tag_link link;
  std::atomic<uint8_t> gate_status1{0};
  std::atomic<uint8_t> gate_status2{0};
  char usage_text[32] = {};

  // --- session attach, presence and relays
  void on_session_login(tag_iocp_node* node);   // 13
  // The check and the reply of one attach (on an engine worker, or the delay thread when held).
  void run_attach(const tag_attach_request& request);
  enum class Tproof { ok, wrong, failed };
  static Tproof attach_proof(Tfun_database& db, uint32_t uid, const std::string& digest);
  Tlst_login_throttle& attach_throttle() { return attach_throttle_; }
  Tfun_delay_runner& attach_delays() { return *attach_delays_; }
  void on_state_change(tag_iocp_node* node);    // 15
  void on_relay_kind1(tag_iocp_node* node);     // 27
  void on_relay_to_user(tag_iocp_node* node);   // 33, 34, 2011, 2012, 2013
  void on_relay_with_address(tag_iocp_node* node);  // 35
  // --- profiles, passwords, remarks, photo checksums
  void on_name_change(tag_iocp_node* node);     // 16
  void on_password_change(tag_iocp_node* node); // 17
  void on_profile_read(tag_iocp_node* node);    // 19
  void on_profile_update(tag_iocp_node* node);  // 21
  void on_remark_set(tag_iocp_node* node);      // 24
  void on_photo_crc_update(tag_iocp_node* node);  // 28
  void on_photo_check(tag_iocp_node* node);     // 30
  void on_photo_files(tag_iocp_node* node);     // 36
  void on_new_account(tag_iocp_node* node);     // 1013
  // --- messages and stored delivery
  void on_fetch_offline(tag_iocp_node* node);   // 25
  void on_routed_message(tag_iocp_node* node);  // 32
  void on_instant_message(tag_iocp_node* node); // 1002
  // Test seam: a stored delivery (25) that has taken its next row from the session's queue waits
  // there, before it reads the row, while the gate is closed; fetches_at_gate_for_test() counts
  // the fetches waiting. A test opens the gate again before the kernel stops.
  void close_fetch_gate_for_test(bool closed);
  int fetches_at_gate_for_test();
  void db_ack_recipient(tag_iocp_node* node);   // 1003
  // --- clubs
  void on_club_create(tag_iocp_node* node);     // 300
  void on_club_members(tag_iocp_node* node);    // 301
  void on_club_leave(tag_iocp_node* node);      // 302
  void on_club_update(tag_iocp_node* node);     // 303
  void on_club_delete(tag_iocp_node* node);     // 306
  void on_club_notice(tag_iocp_node* node);     // 307
  void on_club_member_list(tag_iocp_node* node);  // 308
  void on_club_join(tag_iocp_node* node);       // 310
  // --- contact groups
  void on_group_member_add(tag_iocp_node* node);     // 601
  void on_group_member_remove(tag_iocp_node* node);  // 602
  void on_group_member_move(tag_iocp_node* node);    // 603
  void on_group_create(tag_iocp_node* node);         // 604
  void on_group_delete(tag_iocp_node* node);         // 605
  void on_group_rename(tag_iocp_node* node);         // 606
  // --- documents
  void on_document_fetch(tag_iocp_node* node);   // 1005
  void on_document_store(tag_iocp_node* node);   // 1006
  void on_document_delete(tag_iocp_node* node);  // 1007
  // --- monitor, notices, broadcasts
  void on_monitor_attach(tag_iocp_node* node);   // 4001
  void on_monitor_text(tag_iocp_node* node);     // 4009
  void on_relay_to_list(tag_iocp_node* node);    // 4002
  void on_notice_to_list(tag_iocp_node* node);   // 4008
  void on_focus_text(tag_iocp_node* node);       // 951
  void on_multi_relay(tag_iocp_node* node);      // 955
  void on_relay_p2p_address(tag_iocp_node* node);  // 2002
  void on_broadcast(tag_iocp_node* node);        // 2505, 2506, 2507, 4004, 4005, 4006
  // A client's cloud-disk change notice (2505-2507) needs the sender's write right on that disk.
  bool disk_notice_allowed(uint32_t uid, uint32_t command, uint32_t dept, const tag_disk_notice_route& route);
  void send_monitor_status();
  // --- satellites and reload
  void on_gate_attach(tag_iocp_node* node);      // 6501
  void on_drive_attach(tag_iocp_node* node);     // 6601
  void on_link_attach(tag_iocp_node* node);      // 6701
  void on_reload(tag_iocp_node* node);           // 4003
  // The kernel's action of a reload sub-type (the packet gives the fields the sub-type reads);
  // false when the packet is too short for them (satellite_handlers.cpp).
  bool reload_by_type(uint16_t sub_type, const uint8_t* packet, uint32_t length);
  // The kernel's download object for web requests (mobile push); null without kvweb.
  IHttpDownload* download() const { return download_; }
  // --- directory administration
  void on_dept_order(tag_iocp_node* node);       // 5001
  void on_dept_create(tag_iocp_node* node);      // 5003
  void on_dept_delete(tag_iocp_node* node);      // 5004
  void on_dept_rename(tag_iocp_node* node);      // 5005
  void on_uid_by_account(tag_iocp_node* node);   // 5006
  void on_password_reset(tag_iocp_node* node);   // 5008
  void on_dept_nochat(tag_iocp_node* node);      // 5009
  // --- mobile devices
  void on_device_register(tag_iocp_node* node);  // 11000
  void on_device_preview(tag_iocp_node* node);   // 11001
  void on_badge_reset(tag_iocp_node* node);      // 11002

  // Rights of a user (the impermission flags; the default ones without a row), and department
  // membership; false when they could not be read.
  bool has_right(uint32_t uid, int right);
  bool is_dept_member(uint32_t uid, uint32_t did);

  // The presence row of a user who went offline: state 4, token and address emptied (or only the
  // state when state_only).
  bool db_set_ustate(uint32_t uid, int state, bool state_only);

  // --- list snapshots (snapshot.cpp): the shared department snapshot, rebuilt under its lock; a
  // reader runs with the bytes under the same lock.
  bool build_dept_snapshot();
  void with_dept_snapshot(const std::function<void(const uint8_t* data, size_t size)>& fn);
  // --- the generated 36-byte 4003 of a sub-type to the login server, when it is attached
  // (profile_handlers.cpp).
  void notify_gate(uint16_t subtype);
  // --- the named recipient lists of 1002 and 32 (messages.h).
  Tlst_namelist& namelist() { return *namelist_; }
  // --- the hourly file cleaner of the transfer folder (filecleaner.h).
  Tfun_cleanfile* cleaner() { return cleaner_.get(); }
  // --- the acknowledgement batcher of 1003 (ackbatch.h); stopped, after writing what it holds,
  // before the database goes.
  Tfun_ackbatch& acks() { return *acks_; }
  // --- chat messages the database could not take, written once it is back (heldmessages.h);
  // stopped, after a last attempt, before the database goes.
  Tfun_heldmessages& held() { return *held_; }
  // --- the writer that stores chat messages in groups (msgwriter.h); stopped, after writing what
  // it holds, before the held messages.
  Tfun_msgwriter& writer() { return *writer_; }

 private:
  void refuse_attach(const tag_attach_request& request);
  // The attach's connection is still the one that sent it and still fresh (no session nor other
  // role taken since): only then may the attach change it. The caller holds the table's lock
  // where the answer must hold until it acts.
  bool attach_node_fresh(const tag_attach_request& request);
  // Lanes of the message writer: half the pool ([base] threads), so that the handlers keep
  // connections of their own while every lane writes, at least 1 and at most kMaxWriterLanes.
  unsigned writer_lanes() const;
  // Every lane inserts at the same end of the two message tables' keys, and lanes beyond a few
  // only wait on each other there. Measured with stack_bench --step on 8 cores at 1,000 users, 4
  // lanes held 64,000-75,000 messages a second where 8 held 56,000-61,000 and 2 or 3 held
  // 56,000-59,000 (at 10,000 users 4 held 59,000-67,000, 8 held 58,000), and the database spent a
  // quarter less processor time per message than with 8.
  static constexpr unsigned kMaxWriterLanes = 4;

  Tsvr_main& main_;
  std::unique_ptr<Tfun_database> db_;
  void rewrite_presence();

  std::mutex open_lock_;
  bool opened_once_ = false;
  Tlst_login_throttle attach_throttle_;
  std::unique_ptr<Tfun_delay_runner> attach_delays_;
  void at_fetch_gate();
  std::atomic<bool> fetch_gate_closed_{false};
  std::mutex fetch_gate_lock_;
  std::condition_variable fetch_gate_wake_;
  int fetch_gate_waiting_ = 0;
  std::vector<uint8_t> snapshot_;  // the department snapshot (u32 raw length, zlib stream); empty: none
  std::mutex snapshot_lock_;
  std::unique_ptr<Tlst_namelist> namelist_;
  std::unique_ptr<Tfun_cleanfile> cleaner_;
  std::unique_ptr<Tfun_ackbatch> acks_;
  std::unique_ptr<Tfun_heldmessages> held_;
  std::unique_ptr<Tfun_msgwriter> writer_;
  IHttpDownload* download_ = nullptr;
  std::atomic<uint64_t> dropped_{0};
  std::atomic<uint64_t> dispatched_{0};
  Tdrop_counter drops_{"kernel"};
};

}  // namespace kv
