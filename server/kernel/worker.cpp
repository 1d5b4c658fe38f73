/*
 * Decides for each incoming packet whether its connection may send it, and passes it to the
 * handler a constant command table names. A packet goes through dispatch: table lookup, then the
 * role of the connection's state and its address, then the acting user's id, then the handler. The
 * worker also owns the database access, the message writer, the held messages and the
 * acknowledgement batch, which call each other, so the order in which they are built and stopped
 * matters. When a connection closes, on_node_event undoes what its state stood for, under the user
 * table's lock for a session. connect_db opens the database, and after a loss also brings the
 * presence rows back in line with the users in memory.
 */
#include "server/kernel/worker.h"

#include <arpa/inet.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "framework/account_packets.h"
#include "framework/club_packets.h"
#include "framework/command_rows.h"
#include "framework/document_packets.h"
#include "framework/group_packets.h"
#include "framework/message_packets.h"
#include "framework/netinfo_packets.h"
#include "framework/notice_packets.h"
#include "framework/packet.h"
#include "framework/profile_packets.h"
#include "framework/relay_packets.h"
#include "framework/session_packets.h"
#include "framework/user_access.h"
#include "platform/log.h"
#include "platform/paths.h"
#include "server/kernel/ackbatch.h"
#include "server/kernel/filecleaner.h"
#include "server/kernel/heldjournal.h"
#include "server/kernel/heldmessages.h"
#include "server/kernel/kernel.h"
#include "server/kernel/messages.h"
#include "server/kernel/msgwriter.h"
#include "server/kernel/session.h"
#include "server/kernel/snapshot.h"

namespace kv {

namespace {

// Roles are bits: a row may join several with |, and role_allows tests them against the role of
// the connection's state.
constexpr uint32_t S = kRoleSession;
constexpr uint32_t A = kRoleAdmin;

using W = Tfun_worker;

// Every command of the kernel with its handler, the roles that may send it and for whom it may act
// (docs/architecture.md "Who may do what" is made from these rows). The acting uid's place is the
// constant its packet's pair exports (k...ActingAt), never a number written here. Commands not listed are
// dropped and counted; 11 is answered before dispatch and 1500-1998 are list transfers.
const std::vector<tag_dispatch_entry> kTable = {
    {kCmdAttach, &W::on_session_login, kRoleFresh, false, "on_session_login", Twho::proof, 0},
    {kCmdStateChange, &W::on_state_change, S, false, "on_state_change", Twho::own, kStateChangeActingAt},
    {kCmdNameChange, &W::on_name_change, S, false, "on_name_change", Twho::own_right, kNameChangeActingAt},
    {kCmdPasswordChange, &W::on_password_change, S, false, "on_password_change", Twho::own, kPasswordChangeActingAt},
    {kCmdProfileRead, &W::on_profile_read, S, false, "on_profile_read", Twho::reader, 0},
    {kCmdProfileUpdate, &W::on_profile_update, S, false, "on_profile_update", Twho::own_right, kProfileSaveActingAt},
    {kCmdRemarkSet, &W::on_remark_set, S, false, "on_remark_set", Twho::own, kRemarkActingAt},
    {kCmdFetchStored, &W::on_fetch_offline, S, false, "on_fetch_offline", Twho::own, kFetchStoredActingAt},
    {kCmdRelayDesktop, &W::on_relay_kind1, S, false, "on_relay_kind1", Twho::own, kRelayDesktopActingAt},
    {kCmdPhotoCrcUpdate, &W::on_photo_crc_update, S, false, "on_photo_crc_update", Twho::own, kPhotoCrcActingAt},
    {kCmdPhotoCheck, &W::on_photo_check, S, false, "on_photo_check", Twho::reader, 0},
    {kCmdRoutedMessage, &W::on_routed_message, S, false, "on_routed_message", Twho::routed, 0},
    {kCmdRelayToUser, &W::on_relay_to_user, S, false, "on_relay_to_user", Twho::own, kRelayToUserActingAt},
    {kCmdNetInfoQuery, &W::on_relay_to_user, S, false, "on_relay_to_user", Twho::own_right, kNetinfoActingAt},
    {kCmdRelayWithAddress, &W::on_relay_with_address, S, false, "on_relay_with_address", Twho::own, kNetinfoActingAt},
    {kCmdPhotoFiles, &W::on_photo_files, S, false, "on_photo_files", Twho::reader, 0},
    {kCmdClubCreate, &W::on_club_create, S, false, "on_club_create", Twho::club_create, kClubCreateActingAt},
    {kCmdClubMembers, &W::on_club_members, S, false, "on_club_members", Twho::club_owner, kClubMembersActingAt},
    {kCmdClubLeave, &W::on_club_leave, S, false, "on_club_leave", Twho::club_leave, 0},
    {kCmdClubUpdate, &W::on_club_update, S, false, "on_club_update", Twho::club_owner, kClubUpdateActingAt},
    {kCmdClubDelete, &W::on_club_delete, S, false, "on_club_delete", Twho::club_owner, kClubDeleteActingAt},
    {kCmdClubNotice, &W::on_club_notice, S, false, "on_club_notice", Twho::club_reader, 0},
    {kCmdClubMemberList, &W::on_club_member_list, S, false, "on_club_member_list", Twho::club_reader, 0},
    {kCmdClubJoin, &W::on_club_join, S, false, "on_club_join", Twho::club_join, 0},
    {kCmdGroupMemberAdd, &W::on_group_member_add, S, false, "on_group_member_add", Twho::own, kGroupActingAt},
    {kCmdGroupMemberRemove, &W::on_group_member_remove, S, false, "on_group_member_remove", Twho::own, kGroupActingAt},
    {kCmdGroupMemberMove, &W::on_group_member_move, S, false, "on_group_member_move", Twho::own, kGroupActingAt},
    {kCmdGroupCreate, &W::on_group_create, S, false, "on_group_create", Twho::own, kGroupActingAt},
    {kCmdGroupDelete, &W::on_group_delete, S, false, "on_group_delete", Twho::own, kGroupActingAt},
    {kCmdGroupRename, &W::on_group_rename, S, false, "on_group_rename", Twho::own, kGroupActingAt},
    {kCmdFocusText, &W::on_focus_text, S, false, "on_focus_text", Twho::reader, 0},
    {kCmdMultiRelay, &W::on_multi_relay, A, false, "on_multi_relay", Twho::admin, 0},
    {kCmdMessage, &W::on_instant_message, S | kRoleLink, false, "on_instant_message", Twho::message, 0},
    {kCmdMessageAck, &W::db_ack_recipient, S, false, "db_ack_recipient", Twho::own, 0},
    {kCmdDocumentFetch, &W::on_document_fetch, S, false, "on_document_fetch", Twho::own, kDocumentFetchActingAt},
    {kCmdDocument, &W::on_document_store, S, false, "on_document_store", Twho::own, kDocumentStoreActingAt},
    {kCmdDocumentDelete, &W::on_document_delete, S, false, "on_document_delete", Twho::own, kFileNoticeActingAt},
    {kCmdNewAccount, &W::on_new_account, kRoleGate, false, "on_new_account", Twho::gate, 0},
    {kCmdP2pAddress, &W::on_relay_p2p_address, S, false, "on_relay_p2p_address", Twho::own, kP2pAddressActingAt},
    {kCmdFileOfferAnswer, &W::on_relay_to_user, S, false, "on_relay_to_user", Twho::own, kFileOfferAnswerActingAt},
    {kCmdFileOfferCancel, &W::on_relay_to_user, S, false, "on_relay_to_user", Twho::own, kFileOfferCancelActingAt},
    {kCmdFileOfferFinish, &W::on_relay_to_user, S, false, "on_relay_to_user", Twho::own, kFileOfferFinishActingAt},
    {kCmdDiskFileNotice, &W::on_broadcast, S, false, "on_broadcast", Twho::disk_right, kDiskFileNoticeActingAt},
    {kCmdDiskShareNotice, &W::on_broadcast, S, false, "on_broadcast", Twho::disk_right, kDiskShareNoticeActingAt},
    {kCmdDiskRenameNotice, &W::on_broadcast, S, false, "on_broadcast", Twho::disk_right, kDiskRenameNoticeActingAt},
    {kCmdMonitorAttach, &W::on_monitor_attach, kRoleFresh | kRoleMonitor, true, "on_monitor_attach", Twho::satellite,
     0},
    {kCmdRelayToList, &W::on_relay_to_list, A, false, "on_relay_to_list", Twho::admin, 0},
    {kCmdReload, &W::on_reload, A, false, "on_reload", Twho::admin, 0},
    {kCmdUserTexts, &W::on_broadcast, A, false, "on_broadcast", Twho::admin, 0},
    {kCmdDeptChange, &W::on_broadcast, A, false, "on_broadcast", Twho::admin, 0},
    {kCmdUserAdded, &W::on_broadcast, A, false, "on_broadcast", Twho::admin, 0},
    {kCmdNoticeToList, &W::on_notice_to_list, A, false, "on_notice_to_list", Twho::admin, 0},
    {kCmdMonitorText, &W::on_monitor_text, kRoleGate, false, "on_monitor_text", Twho::gate, 0},
    {kCmdDeptOrder, &W::on_dept_order, A, false, "on_dept_order", Twho::admin, 0},
    {kCmdDeptCreate, &W::on_dept_create, A, false, "on_dept_create", Twho::admin, 0},
    {kCmdDeptDelete, &W::on_dept_delete, A, false, "on_dept_delete", Twho::admin, 0},
    {kCmdDeptRename, &W::on_dept_rename, A, false, "on_dept_rename", Twho::admin, 0},
    {kCmdUidByAccount, &W::on_uid_by_account, A, false, "on_uid_by_account", Twho::admin, 0},
    {kCmdPasswordReset, &W::on_password_reset, A, false, "on_password_reset", Twho::admin, 0},
    {kCmdDeptNoChat, &W::on_dept_nochat, A, false, "on_dept_nochat", Twho::admin, 0},
    {kCmdGateAttach, &W::on_gate_attach, kRoleFresh, true, "on_gate_attach", Twho::satellite, 0},
    {kCmdDriveAttach, &W::on_drive_attach, kRoleFresh, true, "on_drive_attach", Twho::satellite, 0},
    {kCmdLinkAttach, &W::on_link_attach, kRoleFresh, true, "on_link_attach", Twho::satellite, 0},
    {kCmdEcho, nullptr, kRoleAnyLive, false, "echo", Twho::anyone, 0},
    {kCmdDeviceRegister, &W::on_device_register, S, false, "on_device_register", Twho::own, 0},
    {kCmdDevicePreview, &W::on_device_preview, S, false, "on_device_preview", Twho::own, 0},
    {kCmdBadgeReset, &W::on_badge_reset, S, false, "on_badge_reset", Twho::own, 0},
};

// Built at the first lookup. The language lets one thread initialise a function static while
// others wait, so workers that arrive together share one index.
const Tcommand_index<tag_dispatch_entry>& table_index() {
  static const Tcommand_index<tag_dispatch_entry> index(kTable);
  return index;
}

}  // namespace

// The switch has no default, so a compiler that warns about unhandled enum values can point out a
// Twho added without its text.
const char* who_text(Twho who) {
  switch (who) {
    case Twho::anyone:
      return "any connection; answered to the sender alone";
    case Twho::proof:
      return "a connection not signed in, with the user's password proof";
    case Twho::satellite:
      return "a server of the installation registering, from a trusted address";
    case Twho::reader:
      return "any session; reads only, answered to the sender alone";
    case Twho::own:
      return "a session, for its own user only";
    case Twho::own_right:
      return "a session, for its own user; a guarded change or another user's data needs the right";
    case Twho::message:
      return "a session as its own sender, inside and out; a club only from a member; a club's record only to that "
             "club; a notice with the right; join "
             "requests only to the club's owner, answers only from him; the SDK server for its users";
    case Twho::routed:
      return "one user: any session; a club: its members; a named list: the user who made it; a replayed file: its "
             "own sender, held to every rule of a live message";
    case Twho::club_create:
      return "a session with the right to create clubs, as the owner";
    case Twho::club_owner:
      return "the club's owner";
    case Twho::club_leave:
      return "a member for himself; the club's owner for any member; nobody who is not a member";
    case Twho::club_reader:
      return "a member; anyone for an open club (join type 0)";
    case Twho::club_join:
      return "oneself to an open club (join type 0); the club's owner adds anyone; nobody who is a member already";
    case Twho::disk_right:
      return "a session with the write right on that disk (a department disk: a member of it)";
    case Twho::gate:
      return "the login server";
    case Twho::admin:
      return "the monitor and the installation's servers; never a client session";
  }
  // Reached only with a value that none of the cases names.
  return "";
}

const std::vector<tag_dispatch_entry>& dispatch_table() { return kTable; }

const tag_dispatch_entry* find_dispatch_entry(uint32_t command) { return table_index().find(command); }

// A state without a role of its own, such as a file transfer, gives 0. No bit of a table row
// matches that, so role_allows refuses every command on such a connection.
uint32_t role_of_state(int32_t state) {
  switch (state) {
    case kStateFresh:
    case kStateAttachHeld:
      return kRoleFresh;
    case kStateSession: return kRoleSession;
    case kStateMonitor: return kRoleMonitor;
    case kStateGate: return kRoleGate;
    case kStateDrive: return kRoleDrive;
    case kStateLink: return kRoleLink;
    default: return 0;
  }
}

bool is_trusted_address(std::string_view peer, const std::vector<std::string>& trusted) {
  std::string text(peer);
  in_addr a{};
  if (inet_pton(AF_INET, text.c_str(), &a) == 1 && (ntohl(a.s_addr) >> 24) == 127) return true;
  return !text.empty() && std::find(trusted.begin(), trusted.end(), text) != trusted.end();
}

// The tests must all pass: the command is in the table, its roles include the connection's, and a
// trusted_only row also needs a trusted peer. An attach row asks for kRoleFresh, so a connection
// that already became a session can't attach again.
bool role_allows(uint32_t command, int32_t state, std::string_view peer, const std::vector<std::string>& trusted) {
  const tag_dispatch_entry* e = find_dispatch_entry(command);
  if (!e) return false;
  if ((e->roles & role_of_state(state)) == 0) return false;
  if (e->trusted_only && !is_trusted_address(peer, trusted)) return false;
  return true;
}

// db_ comes first because the acknowledgement batch and the writer take a reference to it. held_
// is built before writer_, which refers to it, while the held messages reach the writer through
// post, which looks up writer_ only when it is called.
Tfun_worker::Tfun_worker(Tsvr_main& main) : main_(main) {
  db_ = std::make_unique<Tfun_database>();
  attach_delays_ = std::make_unique<Tfun_delay_runner>();
  acks_ = std::make_unique<Tfun_ackbatch>(*db_);
  // Messages are told through the writer's deliveries, whichever path stored them, so that each
  // sender's messages reach their recipients in the order they came.
  auto post = [this](tag_held_message& m, std::vector<uint64_t>& iids) {
    // Message and row ids are moved away, so a caller that still needs its message must pass a
    // copy.
    writer_->post_delivery(std::move(m), std::move(iids));
  };
  // The held messages come back from the journal of the data folder (a kernel that ended while
  // holding some); they are written once the writer below exists.
  const std::string folder = main_.program_folder();
  held_ = std::make_unique<Tfun_heldmessages>(
      [this, post](tag_held_message& m, const Tfun_heldmessages::Tcommitting& committing) {
        // A message held unchecked is checked first: refused, it is done; not yet known, it waits.
        const int allowed = check_held_message(*this, m);
        // Above 0 the message goes on to be stored. 0 returns true, which ends it without storing
        // anything, and a negative result returns false, which keeps it held.
        if (allowed <= 0) return allowed == 0;
        std::vector<uint64_t> iids;
        if (!db_store_held(*db_, m, iids, committing)) return false;
        if (!m.recipients.empty()) {
          // m belongs to the caller and post empties what it is given, so a copy is handed over.
          tag_held_message told = m;
          post(told, iids);
        }
        return true;
      },
      folder.empty() ? std::string() : join_path(folder, kHeldJournal));
  // Held messages that need nothing but writing go in groups, as the message road writes them.
  held_->set_group_writer(
      [this, post](std::vector<tag_held_message>& group, const Tfun_heldmessages::Tgroup_committing& committing) {
        std::vector<std::vector<uint64_t>> iids;
        std::string why;
        // The callback reports each message's unsure ids to committing under its place in the
        // group, and gives up at the first one that committing refuses.
        const bool stored = db_store_group(*db_, group, iids, why, [&] {
          for (size_t i = 0; i < group.size(); ++i) {
            if (!committing(i, group[i].unsure_mid, group[i].unsure_iid)) return false;
          }
          return true;
        });
        // Returning before the loop below keeps recipients from being told of messages that were
        // not stored.
        if (!stored) {
          log_error("messages: a group of %zu held messages could not be stored (%s)", group.size(), why.c_str());
          return false;
        }
        // iids runs parallel to group: entry i holds the row ids of message i. Posting in group
        // order keeps the order in which the messages came.
        for (size_t i = 0; i < group.size(); ++i) post(group[i], iids[i]);
        return true;
      });
  // The writer calls back into the worker for three things: to store one message, to deliver one,
  // and to ask whether a user is online.
  writer_ = std::make_unique<Tfun_msgwriter>(
      *db_, *held_, [this, post](tag_held_message& m) { return store_chat_message(*this, m, post); },
      [this](tag_held_message& m, const std::vector<uint64_t>& iids) {
        // A message id other than 0 means the message has its row, so the normal delivery applies.
        if (m.mid != 0) {
          deliver_chat_message(*this, m, iids);
          return;
        }
        // Told live without a row: a recipient gone offline meanwhile gets a stored copy instead.
        tag_held_message rest;
        rest.recipients = tell_unstored_message(*this, m);
        if (rest.recipients.empty()) return;
        rest.sender = m.sender;
        // ref counts the recipients of the stored copy, not those of the original: if two of five
        // went offline before they were told, it is 2.
        rest.ref = static_cast<uint16_t>(rest.recipients.size());
        // The body can be moved because the live sends are done and m is not used again.
        rest.inner = std::move(m.inner);
        held_->hold(std::move(rest));
      },
      [this](uint32_t uid) {
        // The answer holds only while the table's lock is held and may be out of date when the
        // writer acts on it. The delivery above covers that case by holding a copy for recipients
        // it could not reach. Without a user table everybody counts as offline.
        bool online = false;
        if (Tlst_userlist* list = main_.userlist())
          list->with_user(uid, [&](tag_user_record* u) { online = u != nullptr; });
        return online;
      },
      writer_lanes());
  // Must come after writer_ is set: from here on held messages may be written, and telling them
  // goes through post.
  held_->wake();
  // The file cleaner: one pass now, then one every hour, on its own thread.
  cleaner_ = std::make_unique<Tfun_cleanfile>(main_.program_folder());
  cleaner_->start();
  namelist_ = std::make_unique<Tlst_namelist>();
  tag_kvweb_api& web = main_.web();
  // The web library is optional. Without it download_ stays null, which the destructor tests
  // before closing it.
  if (web.bound()) {
    web.CreateHttpDownload(&download_);
    if (download_) {
      download_->init(kvweb::kTransportSocket, true);
      download_->set_flag(1);
    }
  }
  std::memset(usage_text, 0, sizeof usage_text);
  // The timer is armed before the open, whose result is not looked at: with the database away the
  // worker still starts, and a later connect_db call can open it.
  arm(kPingPeriodMs);
  connect_db();
}

// Half the configured database threads, but at least one lane and at most kMaxWriterLanes. Without
// a configuration 2 threads are assumed, which gives 1 lane; a setting of 1 halves to 0 and is
// raised to 1.
unsigned Tfun_worker::writer_lanes() const {
  Tsvr_config* cfg = main_.config();
  const uint32_t threads = cfg ? db_settings_of(*cfg).threads : 2;
  return std::clamp<unsigned>(threads / 2, 1, kMaxWriterLanes);
}

// Producers stop before what they use is destroyed. The timer goes first, since tick uses the
// database, and db_ goes last, since the writer, the held messages and the acknowledgements may
// still write while they stop.
Tfun_worker::~Tfun_worker() {
  disarm();
  attach_delays_->stop();
  // Stopped by the kernel's stop already (a second stop does nothing); a worker ended without
  // it still writes what is queued and gives what is held a last attempt while the pool is open.
  writer_->stop();
  held_->stop();  // what it writes now is told at once (the writer has stopped)
  // held_ is destroyed before writer_ although the writer refers to it: the writer has stopped by
  // now, whereas the last attempt of held_->stop() still needed a writer to post to.
  held_.reset();
  writer_.reset();
  // The engine has stopped: no acknowledgement comes any more; the queued ones are written while
  // the pool is still open.
  acks_->stop();
  acks_.reset();
  cleaner_.reset();
  if (download_) {
    download_->close();
    if (main_.web().bound()) main_.web().DeleteHttpDownload(&download_);
    download_ = nullptr;
  }
  snapshot_.clear();
  db_.reset();
}

// True when the database is usable on return, whether this call opened it or another one did.
// False without a configuration or when the open fails.
bool Tfun_worker::connect_db() {
  // One open at a time: attaches that find the database gone at once reopen it once, not each.
  std::lock_guard<std::mutex> guard(open_lock_);
  Tsvr_config* cfg = main_.config();
  if (!cfg) return false;
  const bool first = !opened_once_;
  // The ping is skipped until one open has succeeded, as there is nothing to reuse before that.
  if (!first && db_->db_ping()) return true;  // another attach reopened it meanwhile
  const tag_db_settings s = db_settings_of(*cfg);
  // The first open empties the presence table (rows of an earlier run); a reopen writes the rows
  // of the users online now, so that the sessions the kernel keeps stay known to the satellites.
  bool opened = db_->open(s, first);
  if (!opened) return false;
  // Set only after a successful open: if the first attempt fails, the next one still counts as the
  // first and empties the presence table.
  opened_once_ = true;
  if (!first) {
    rewrite_presence();
    // Messages held while the database was gone can be tried again now.
    held_->wake();
  }
  if (main_.photocrc()) main_.photocrc()->load(*db_);
  return true;
}

void Tfun_worker::rewrite_presence() {
  Tlst_userlist* list = main_.userlist();
  if (!list) return;
  struct Row {
    uint32_t uid;
    uint16_t state;
    std::string token, address;
  };
  // The values are copied out under the table's lock and written after it is released, so a slow
  // database does not hold up the threads that need the table.
  std::vector<Row> rows;
  list->for_each_user([&](tag_user_record* user) {
    rows.push_back({user->uid, user->stored_state, fixed_text(user->token, sizeof user->token),
                    fixed_text(user->address, sizeof user->address)});
  });
  std::string table = db_->table_name("imustate");
  // Bounds the length of one statement: 1200 users go out as 500, 500 and 200 rows. A batch that
  // fails is logged and the next one is still tried.
  constexpr size_t kRowsPerStatement = 500;
  for (size_t from = 0; from < rows.size(); from += kRowsPerStatement) {
    size_t to = std::min(rows.size(), from + kRowsPerStatement);
    bool ok = db_->exec([&](MYSQL* h) {
      std::string sql = "insert into `" + table + "` (uid,ustate,uguid,uip) VALUES";
      for (size_t i = from; i < to; ++i) {
        // The comma depends on the first row of the batch, not on row 0, so each statement's list
        // starts without one. Token and address are escaped for the connection that runs the
        // statement, which is why the text is built inside the callback.
        sql += (i > from ? ",('" : "('") + std::to_string(rows[i].uid) + "','" + std::to_string(rows[i].state) +
               "','" + mysql_escape(h, rows[i].token) + "','" + mysql_escape(h, rows[i].address) + "')";
      }
      return sql + " on duplicate key update ustate = values(ustate), uguid = values(uguid), uip = values(uip);";
    });
    if (!ok) log_error("kernel: presence rows of %zu online users not written after the database reopen", to - from);
  }
  // Rows of users who are not online any more (their close could not write while the database was
  // gone) go offline.
  std::vector<tag_sql_row> stored;
  // State 4 is offline, so this reads the users the database still shows as present.
  if (!db_->query_rows([&](MYSQL*) { return "select uid from `" + table + "` where ustate <> 4;"; }, stored)) return;
  for (const tag_sql_row& r : stored) {
    if (r.empty() || !r[0]) continue;
    uint32_t uid = static_cast<uint32_t>(std::strtoul(r[0]->c_str(), nullptr, 10));
    bool online = false;
    // The table is asked again instead of the rows copied above, so that a user who attached in
    // the meantime is not set offline.
    list->with_user(uid, [&](tag_user_record* user) { online = user != nullptr; });
    if (!online) db_set_ustate(uid, 4, false);
  }
}

// The timer is off during the run and armed again at the end, so the next period counts from when
// the pings are done, however long they took.
void Tfun_worker::tick() {
  disarm();
  if (db_) db_->db_ping_all();
  std::string drops = drops_.summary_if_changed();
  if (!drops.empty()) log_info("kernel: packets dropped since the start: %s", drops.c_str());
  arm(kPingPeriodMs);
}

// Without a node the drop is counted under command 0 with an empty address. strnlen keeps the read
// inside peer_ip even when the text fills the array without a terminating zero.
void Tfun_worker::drop(tag_iocp_node* node, const char* reason) {
  drops_.drop(node ? packet_command(node->buffer) : 0, reason,
              node ? std::string_view(node->peer_ip, strnlen(node->peer_ip, sizeof node->peer_ip)) : std::string_view());
}

// For packets that are turned away, as dispatch does with known commands. An unknown command goes
// to drop alone and does not raise dropped_.
void Tfun_worker::refuse(tag_iocp_node* node, const char* reason) {
  ++dropped_;
  drop(node, reason);
}

// The checks run from general to specific, and the handler is reached only when they pass.
// dispatched_ therefore counts accepted packets, echoes included, whatever their handler makes of
// them.
void Tfun_worker::dispatch(uint32_t command, tag_iocp_node* node) {
  const tag_dispatch_entry* e = find_dispatch_entry(command);
  if (!e) {  // not a kernel command
    drop(node, kDropUnknownCommand);
    return;
  }
  if (!role_allows(command, kvpump::load_state(node),
                   std::string_view(node->peer_ip, strnlen(node->peer_ip, sizeof node->peer_ip)),
                   main_.trusted_addresses())) {
    refuse(node, kDropNotAllowed);
    return;
  }
  // A session acts for its own user: where the row names the acting user's field, it must be the
  // session's (a packet too short for it is left to its handler, which drops it).
  if (e->acting_at != 0 && kvpump::load_state(node) == kStateSession && node->length >= e->acting_at + 4) {
    uint32_t own = 0;
    // A session whose user can't be found any more is refused just like one that names somebody
    // else.
    if (!node_session_uid(main_.userlist(), node, own) || load_u32(node->buffer + e->acting_at) != own) {
      refuse(node, kDropNotOwn);
      return;
    }
  }
  ++dispatched_;
  if (!e->handler) {  // echo: the packet goes back unchanged
    if (node->length > 0) main_.send_to_node(node, node->buffer, static_cast<uint32_t>(node->length));
    return;
  }
  (this->*(e->handler))(node);
}

void Tfun_worker::on_node_event(tag_iocp_node* node) {
  // The named recipient lists a connection made live only as long as it does.
  namelist_->drop_connection(node, kvpump::load_generation(node));
  switch (kvpump::load_state(node)) {
    case kStateSession: {
      // The whole close runs under the table's lock: a push-out of this session by a newer attach
      // (which removes it and clears this node's owner words under the same lock) either came
      // first, and then the words are clear, or waits until this close is done.
      Tlst_userlist* list = main_.userlist();
      if (!list) return;
      uint32_t uid = 0, kind = 0, client_class = 0;
      {
        auto guard = list->lock();
        // The owner words are plain pointers into the table. They are set and cleared under its
        // lock, so what they name can be read only while the guard is held.
        auto* user = reinterpret_cast<tag_user_record*>(kvpump::load_owner(node));
        auto* session = reinterpret_cast<tag_session*>(node->owner2);
        if (!user || !session || list->find_locked(user->uid) != user) return;
        // The pointer is looked up in the record's list before it is followed. Node and generation
        // must match as well, so that a node reused for a newer connection does not end the wrong
        // session.
        if (std::find(user->sessions.begin(), user->sessions.end(), session) == user->sessions.end() ||
            session->node != node || session->generation != kvpump::load_generation(node))
          return;
        // Copied now because remove_session frees the session, and the notice below still needs
        // both values.
        kind = session->kind;
        client_class = session->client_class;
        uid = user->uid;
        // The node lets go first, while the session its owner words name still exists;
        // remove_session frees it next.
        main_.release(node, kStateSession);
        // With another session left the user stays online, so no row is changed and nobody is
        // notified.
        if (list->remove_session(user, session) > 0) return;
      }
      // The database write and the notice come after the guard is released, so neither holds up
      // the table. The state 4 notice also takes the record out of the table if no new session has
      // joined it.
      db_set_ustate(uid, 4, false);
      list->set_user_state(uid, 4, static_cast<uint16_t>(kind), "", static_cast<uint16_t>(client_class), 0, 0, 1);
      return;
    }
    case kStateTransfer:
    case kStateTransferDone:
      free_transfer_object(main_, node);
      return;
    case kStateMonitor:
      // The slot is cleared only if it still names this node: when a newer connection has taken it
      // over, the late close of the old one must leave it alone. The gate, drive and link cases
      // follow the same rule.
      if (monitor.node.load() == node) monitor.clear();
      return;
    case kStateGate:
      if (gate.node.load() == node) {
        gate.clear();
        gate_status1 = 0;
        gate_status2 = 0;
        send_monitor_status();
      }
      return;
    case kStateDrive:
      if (drive.node.load() == node) {
        drive.clear();
        send_monitor_status();
      }
      return;
    case kStateLink:
      if (link.node.load() == node) {
        link.clear();
        send_monitor_status();
      }
      return;
    default:
      return;
  }
}

bool Tfun_worker::has_right(uint32_t uid, int right) {
  return user_has_right(db_->pool().get(), db_->prefix(), uid, right);
}

// Department 0 has no members. A failed query also answers no, so that a database error does not
// grant what membership allows.
bool Tfun_worker::is_dept_member(uint32_t uid, uint32_t did) {
  if (did == 0) return false;
  std::vector<tag_sql_row> rows;
  std::string table = db_->table_name("imdeptuser");
  if (!db_->query_rows(
          [&](MYSQL*) {
            return "select count(*) from `" + table + "` where did = '" + std::to_string(did) + "' and uid = '" +
                   std::to_string(uid) + "';";
          },
          rows))
    return false;
  return !rows.empty() && !rows[0].empty() && rows[0][0] && std::strtoul(rows[0][0]->c_str(), nullptr, 10) > 0;
}

// With state_only the stored token and address stay; without it they are emptied too, as on going
// offline. Being an update, it adds no row for a user who has none. The values put into the text
// are numbers, so nothing needs escaping.
bool Tfun_worker::db_set_ustate(uint32_t uid, int state, bool state_only) {
  std::string table = db_->table_name("imustate");
  if (state_only) {
    return db_->exec("update `" + table + "` set ustate = '" + std::to_string(state) + "' where uid = '" +
                     std::to_string(uid) + "';");
  }
  return db_->exec("update `" + table + "` set ustate = '" + std::to_string(state) +
                   "', uguid = '', uip = '' where uid = '" + std::to_string(uid) + "';");
}

}  // namespace kv
