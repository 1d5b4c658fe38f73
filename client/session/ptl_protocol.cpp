/*
 * Routes each received packet to the handler of its command number, and each finished or failed
 * list download to the step that follows it. Packets pass checks of length, command and connection
 * state against a per-object copy of the command table before a handler runs. Downloads are
 * matched to their queued entry by sequence number and kind, and the entry is removed once its
 * parser or failure step has run. The queue and the table are each guarded by a lock that is
 * released before handlers or parsers are called. Collaborators given to the object win over the
 * process globals, and that choice is made again at each use.
 */
#include "client/session/ptl_protocol.h"

#include <cstdio>
#include <utility>

#include "client/foundation/dll_zlib.h"
#include "client/foundation/run_base.h"
#include "client/session/directory_messages.h"
#include "client/session/directory_snapshot.h"
#include "client/session/packet_io.h"
#include "client/session/photo_download.h"
#include "client/session/ptl_handlers.h"
#include "client/session/run_net.h"
#include "client/session/session_messages.h"
#include "client/store/imdb.h"
#include "client/transfer/core/edisk_list.h"
#include "client/transfer/core/file_stores.h"
#include "framework/command_rows.h"
#include "framework/commands.h"
#include "framework/document_packets.h"
#include "framework/message_packets.h"
#include "platform/version.h"

namespace kv {

Tptl_protocol* g_protocol = nullptr;

namespace {

constexpr uint32_t kEchoCommand = 10000;

// Reduces the build version to its first two numbers: "5.12.3" gives "5.12" and "7" gives "7.0".
// The parts go through int, so "3.04" becomes "3.4", and a text that starts with no number gives
// "0.0".
std::string build_major_minor() {
  int major = 0, minor = 0;
  std::sscanf(build_version(), "%d.%d", &major, &minor);
  return std::to_string(major) + "." + std::to_string(minor);
}

}  // namespace

// The rows are built once, at the first call, and are shared by all protocol objects as their
// starting table. The second column is what dispatch_command turns into the required connection
// state, so a wrong origin there makes it drop the command. One handler may serve several rows:
// on_cmd_chat_message takes stored messages from the kernel and live ones from a peer.
const std::vector<tag_ptl_route>& Tptl_protocol::default_routes() {
  using F = Tptl_from;
  static const std::vector<tag_ptl_route> routes = {
      {kCmdLogin, F::login_server, &on_login_reply, "on_login_reply: the login reply"},
      {kCmdAttach, F::kernel_attach, &on_attach_reply, "on_attach_reply: the kernel's attach reply"},
      {kCmdUserState, F::kernel, &recv_user_state_change, "recv_user_state_change: a user's presence"},
      {kCmdNameChange, F::kernel, &on_cmd_user_status, "on_cmd_user_status: a user's display name or status text"},
      {kCmdPasswordChange, F::kernel, &on_cmd_password_result,
       "on_cmd_password_result: the own password change's result"},
      {kCmdProfile, F::kernel, &on_cmd_profile, "on_cmd_profile: a profile asked for"},
      {kCmdProfileResult, F::kernel, &on_cmd_profile_result, "on_cmd_profile_result: the own profile update's result"},
      {kCmdUserInfo, F::kernel, &on_cmd_user_info, "on_cmd_user_info: a user's changed profile"},
      {kCmdStoredMessage, F::kernel, &on_cmd_chat_message, "on_cmd_chat_message: a message stored while offline"},
      {kCmdRelayDesktop, F::peer, &on_cmd_relay, "on_cmd_relay: a relay to the desktop sessions (a nudge)"},
      {kCmdOwnPhotoChecked, F::kernel, &on_cmd_own_photo_checked,
       "on_cmd_own_photo_checked: the own photo checksum stored"},
      {kCmdPhotoChecked, F::kernel, &on_cmd_photo_checked, "on_cmd_photo_checked: photo checksums answered"},
      {kCmdRoutedMessage, F::peer, &on_cmd_object_done, "on_cmd_object_done: an object message routed to this user"},
      {kCmdRelayToUser, F::peer, &on_cmd_peer_notice, "on_cmd_peer_notice: a notice from another user"},
      {kCmdNetInfoQuery, F::peer, &on_cmd_query_netinfo, "on_cmd_query_netinfo: another user asks for network details"},
      {kCmdRelayWithAddress, F::peer, &on_cmd_netinfo_reply, "on_cmd_netinfo_reply: network details answered"},
      {kCmdPhotoList, F::kernel, &on_cmd_photo_list, "on_cmd_photo_list: photo file names answered"},
      {kCmdClubCreate, F::kernel, &on_cmd_club_created, "on_cmd_club_created: a club created"},
      {kCmdClubLeave, F::kernel, &on_cmd_club_member_removed,
       "on_cmd_club_member_removed: a member removed from a club"},
      {kCmdClubUpdate, F::kernel, &on_cmd_club_info_changed, "on_cmd_club_info_changed: a club's details changed"},
      {kCmdClubDelete, F::kernel, &on_cmd_club_left, "on_cmd_club_left: a club left or deleted"},
      {kCmdClubNotice, F::kernel, &on_cmd_club_text, "on_cmd_club_text: a club's notice text"},
      {kCmdClubMemberList, F::kernel, &on_cmd_club_members, "on_cmd_club_members: a club's member list"},
      {kCmdClubDetails, F::kernel, &on_cmd_club_details, "on_cmd_club_details: a club's details"},
      {kCmdClubJoin, F::kernel, &on_cmd_club_joined, "on_cmd_club_joined: a club joined"},
      {kCmdClubRefused, F::kernel, &on_cmd_club_refused, "on_cmd_club_refused: users a club did not let in"},
      {kCmdGroupMemberAdd, F::kernel, &on_cmd_group_member_added,
       "on_cmd_group_member_added: a contact added to a group"},
      {kCmdGroupMemberRemove, F::kernel, &on_cmd_group_member_removed,
       "on_cmd_group_member_removed: a contact removed from a group"},
      {kCmdGroupMemberMove, F::kernel, &on_cmd_group_member_moved,
       "on_cmd_group_member_moved: a contact moved between groups"},
      {kCmdGroupCreate, F::kernel, &on_cmd_group_created, "on_cmd_group_created: a group created"},
      {kCmdGroupDelete, F::kernel, &on_cmd_group_deleted, "on_cmd_group_deleted: a group deleted"},
      {kCmdGroupRename, F::kernel, &on_cmd_group_renamed, "on_cmd_group_renamed: a group renamed"},
      {kCmdAdFocus, F::kernel, &on_cmd_ad_focus, "on_cmd_ad_focus: the advert focus text"},
      {kCmdAdNotice, F::kernel, &on_cmd_ad_notice, "on_cmd_ad_notice: an advert notice"},
      {kCmdMultiRelay, F::kernel, &on_cmd_ad_settings, "on_cmd_ad_settings: the advert settings"},
      {kCmdMessage, F::peer, &on_cmd_chat_message, "on_cmd_chat_message: a live message"},
      {kCmdDocument, F::kernel, &on_cmd_document, "on_cmd_document: a document delivered"},
      {kCmdDocumentDelete, F::kernel, &on_cmd_file_notice, "on_cmd_file_notice: a file notice"},
      {kCmdServerValues, F::kernel, &on_cmd_server_values, "on_cmd_server_values: the server's values"},
      {kCmdNewAccount, F::kernel, &on_cmd_user_record, "on_cmd_user_record: a user record"},
      {kCmdP2pAddress, F::peer, &on_cmd_file_offer, "on_cmd_file_offer: a file offer"},
      {kCmdFileOfferAnswer, F::peer, &on_cmd_offer_answer, "on_cmd_offer_answer: a file offer answered"},
      {kCmdFileOfferCancel, F::peer, &on_cmd_offer_cancelled, "on_cmd_offer_cancelled: a file offer cancelled"},
      {kCmdFileOfferFinish, F::peer, &on_cmd_offer_finished, "on_cmd_offer_finished: a file offer finished"},
      {kCmdP2pPeer, F::kernel, &on_cmd_lane_refusal, "on_cmd_lane_refusal: a direct lane refused"},
      {kCmdDiskFileNotice, F::kernel, &on_cmd_edisk_file_notice, "on_cmd_edisk_file_notice: a cloud-disk file notice"},
      {kCmdDiskShareNotice, F::kernel, &on_cmd_edisk_share_notice,
       "on_cmd_edisk_share_notice: a cloud-disk share notice"},
      {kCmdDiskRenameNotice, F::kernel, &on_cmd_edisk_rename_notice,
       "on_cmd_edisk_rename_notice: a cloud-disk rename notice"},
      {kCmdRelayToList, F::kernel, &on_cmd_permissions, "on_cmd_permissions: the permissions"},
      {kCmdUserTexts, F::kernel, &on_cmd_user_texts, "on_cmd_user_texts: users' texts changed"},
      {kCmdDeptChange, F::kernel, &on_cmd_dept_change, "on_cmd_dept_change: a department changed"},
      {kCmdUserAdded, F::kernel, &on_cmd_user_added, "on_cmd_user_added: a user added"},
      {kCmdOrgOrder, F::kernel, &on_cmd_org_order, "on_cmd_org_order: the organisation's order"},
      {kCmdNoticeToList, F::kernel, &on_cmd_own_rights, "on_cmd_own_rights: the own rights"},
      {kCmdUserMoved, F::kernel, &on_cmd_user_moved, "on_cmd_user_moved: a user moved department"},
  };
  return routes;
}

// A kind without a row is allowed: on_work_done then runs no parser and still removes the queue
// entry. Kind 18, which queue_signup_download pushes, is such a case.
const std::vector<tag_ptl_work_route>& Tptl_protocol::work_routes() {
// The macro makes the row's name from the parser's own identifier, so the two stay the same when a
// parser is renamed.
#define KV_WORK(kind, parser) {kind, &parser, #parser}
  static const std::vector<tag_ptl_work_route> routes = {
      KV_WORK(8, on_work_organisation), KV_WORK(9, on_work_presence),   KV_WORK(10, on_work_user_texts),
      KV_WORK(11, on_work_clubs),       KV_WORK(12, on_work_org_order), KV_WORK(17, on_work_club_search),
      KV_WORK(22, on_work_groups),
  };
#undef KV_WORK
  return routes;
}

// Null for the session, settings or zlib argument means the global is used through the getters
// below. The queue is built with a pointer to this object, as it is again in recreate_queue.
Tptl_protocol::Tptl_protocol(HWND owner, Trun_net* net, Trun_base* base, Tdll_zlib* zlib)
    : local_version(build_major_minor()),
      owner_(owner),
      net_(net),
      base_(base),
      zlib_(zlib),
      queue_(std::make_shared<Tmem_socket_work_queue>(this)) {
  static const Tnumber_index<tag_ptl_route> index(default_routes(), "session commands");  // one row a number
  // Each object copies the rows into its own map, so register_handler changes this object alone
  // and leaves the shared rows as they are.
  for (const tag_ptl_route& r : default_routes()) table_[r.number] = r;
}

Tptl_protocol::~Tptl_protocol() = default;

// Returns a counted reference taken under the lock. A method should call this once and work on
// that copy, since a second call may return another queue if recreate_queue ran in between.
std::shared_ptr<Tmem_socket_work_queue> Tptl_protocol::queue() const {
  std::lock_guard<std::mutex> l(queue_lock_);
  return queue_;
}

// The global is read at each call, not stored at construction, so one that is set or replaced
// later is picked up. The result is null when neither exists, and callers here test for that. The
// getters below follow the same pattern.
Trun_net* Tptl_protocol::net() const { return net_ ? net_ : g_net; }
Trun_base* Tptl_protocol::base() const { return base_ ? base_ : g_run_base; }

uint32_t Tptl_protocol::own_uid() const {
  Trun_base* b = base();
  return b ? b->my_uid : 0;
}
Tdll_zlib* Tptl_protocol::zlib() const { return zlib_ ? zlib_ : g_dll_zlib; }
Tdirectory* Tptl_protocol::directory() const { return directory_ ? directory_ : g_directory; }
Tdbx_imdb* Tptl_protocol::store() const { return store_ ? store_ : g_dbx_imdb; }
Tfun_fileidcache* Tptl_protocol::file_id_cache() const { return file_id_cache_ ? file_id_cache_ : g_fileidcache; }
Trun_edisklist* Tptl_protocol::edisk_list() const { return edisk_list_ ? edisk_list_ : g_edisklist; }

// The position in the array is cast straight to Tedisk_quota, so the order of the three sizes has
// to match that enumeration. Without a cloud-disk cache the sizes are discarded.
void Tptl_protocol::set_edisk_quotas(const uint32_t sizes[3]) {
  Trun_edisklist* list = edisk_list();
  if (!list) return;
  // Sent as signed values: a negative size is no quota.
  for (int area = 0; area < 3; ++area) {
    // The signed cast comes before the test: 0xFFFFFFFF turns into -1 and is stored as 0, while
    // 2048 is passed on as 2048. Widening the unsigned value directly would make the first a huge
    // quota.
    const int32_t mb = static_cast<int32_t>(sizes[area]);
    list->set_quota(static_cast<Tedisk_quota>(area), mb > 0 ? static_cast<uint64_t>(mb) : 0);
  }
}

Tfun_downloadphotothread* Tptl_protocol::photo_thread() const {
  return photo_thread_ ? photo_thread_ : g_downloadphotothread;
}

// Clears only the applied organisation version and its changed flag. org_version_pending and
// login_rights_pending keep their values.
void Tptl_protocol::reset_counters() {
  org_version = 0;
  org_changed = 0;
}

// Puts an empty queue in place of the current one and clears the organisation counters. Numbers of
// the retired queue are then no longer found in the new one, which is how on_work_done and
// on_work_failed come to ignore its late messages.
void Tptl_protocol::recreate_queue() {
  std::shared_ptr<Tmem_socket_work_queue> old;
  {
    std::lock_guard<std::mutex> l(queue_lock_);
    // Only the swap happens under the lock. The old queue is carried out in a local and released
    // after the block, because queue_lock_ is not recursive and tearing a queue down while holding
    // it would deadlock if that work called queue().
    old = std::exchange(queue_, std::make_shared<Tmem_socket_work_queue>(this));
  }
  reset_counters();
  // The old queue's downloads end when the last holder lets go: here, or in a handler on the
  // connection thread that took it just before.
  old.reset();
}

// A null handler removes the row, after which the command is counted as unknown. Replacing a
// handler keeps the row's origin, so a new login handler still runs only in the login state. Once
// a row has been removed, registering its number again creates a fresh row with the kernel as
// origin.
void Tptl_protocol::register_handler(uint32_t command, ptl_handler handler) {
  std::lock_guard<std::mutex> l(table_lock_);
  if (!handler) {
    table_.erase(command);
    return;
  }
  // A command outside the table comes from the kernel.
  const auto [at, added] =
      table_.try_emplace(command, tag_ptl_route{command, Tptl_from::kernel, handler, "registered"});
  // try_emplace leaves an existing row untouched, so only its handler is replaced here, and its
  // origin and text stay.
  if (!added) at->second.handler = handler;
}

// Returns a copy of the function pointer, or null for a command without a row. The lookup uses
// find, since indexing the map would add an empty row.
ptl_handler Tptl_protocol::handler_of(uint32_t command) const {
  std::lock_guard<std::mutex> l(table_lock_);
  auto it = table_.find(command);
  return it == table_.end() ? nullptr : it->second.handler;
}

// Peer packets share the kernel's attached state because the kernel relays them over that same
// connection. The switch names each origin and has no default, so a compiler can warn when a new
// one is added without a state.
uint32_t Tptl_protocol::state_of(Tptl_from from) {
  switch (from) {
    case Tptl_from::login_server:
      return kNetLogin;
    case Tptl_from::kernel_attach:
      return kNetKernel;
    case Tptl_from::kernel:
    case Tptl_from::peer:
      break;
  }
  return kNetAttached;
}

namespace {

// Which server a connection in `state` is to: 1 the login server, 2 the kernel, 0 none (no
// connection, or one being replaced by the kernel's).
int server_of(uint32_t state) {
  if (state == kNetLogin) return 1;
  if (state == kNetKernel || state == kNetAttached) return 2;
  return 0;
}

}  // namespace

// The checks run in a fixed order: the size must cover the head before the head is read, and the
// declared length must fit before any handler sees the body. While paused is set, packets are
// ignored and not counted as drops.
void Tptl_protocol::dispatch_command(const uint8_t* packet, uint32_t length, uint32_t net_state) {
  if (paused || !packet) return;
  // The drop is booked under command 0 because too few bytes arrived to read the command number.
  if (length < kPacketHeadSize) return drops_.drop(0, kDropShort);
  // A packet is read only within what arrived and what its head declares.
  uint32_t declared = packet_length(packet);
  uint32_t command = packet_command(packet);
  // Of 100 bytes received with 60 declared, the handler is given 60 and the rest is ignored. With
  // 120 declared the packet is dropped, since reading it would run past the buffer.
  if (declared < kPacketHeadSize || declared > length) return drops_.drop(command, kDropShort);
  // Returns before the table lookup, so an echo is neither handled nor counted as an unknown
  // command.
  if (command == kEchoCommand) return;
  // The row is copied under the lock and used after it is released. A handler can therefore call
  // register_handler without deadlock, and a change made meanwhile affects only later packets.
  // When no row is found the handler stays null.
  tag_ptl_route route{};
  {
    std::lock_guard<std::mutex> l(table_lock_);
    auto it = table_.find(command);
    if (it != table_.end()) route = it->second;
  }
  if (!route.handler) return drops_.drop(command, kDropUnknownCommand);
  // A command of one server never runs for another's packet, nor before or after its moment on
  // the right one: a login reply on the kernel's connection would start a second sign-in under
  // the running session.
  const uint32_t own = state_of(route.who);
  // The kernel tells a session that a newer sign-in took it over with a 12 of its own, in the shape
  // of a refused login: on the attached kernel connection that notice alone is taken.
  if (command == kCmdLogin && net_state == kNetAttached && is_push_out_notice(this, packet, declared)) {
    return on_push_out_notice(this, packet, declared);
  }
  // The reason tells a wrong server from a wrong moment. A kernel row in the login state compares
  // server 1 with 2 and counts as kDropNotAllowed; in the kernel state before attaching both sides
  // are 2, so it counts as kDropState. With no connection the server is 0, which also gives
  // kDropState.
  if (net_state != own) {
    const int server = server_of(net_state);
    return drops_.drop(command, server != 0 && server != server_of(own) ? kDropNotAllowed : kDropState);
  }
  route.handler(this, packet, declared);
}

// Holding q for the whole call keeps the queue, and with it the item, alive while the parser reads
// it. With sequence 0 no item is looked up, so the parser is called with a null item and has to
// cope with that.
void Tptl_protocol::on_work_done(uint32_t sequence, uint32_t kind) {
  if (paused) return;
  std::shared_ptr<Tmem_socket_work_queue> q = queue();
  Tmem_download* item = nullptr;
  if (sequence != 0) {
    // A number that is no longer queued belongs to a download that is gone.
    item = q ? q->find(sequence) : nullptr;
    // The kind must match as well as the number, so that a parser is not handed the data of
    // another kind of download.
    if (!item || item->kind != kind) return;
  }
  // The login reply's rights hold before any list is counted.
  apply_login_rights(this);
  for (const tag_ptl_work_route& r : work_routes()) {
    if (r.kind == kind) {
      r.parser(this, item);
      break;
    }
  }
  // The finished download removes its own entry, not the first of its kind.
  if (q) sequence != 0 ? q->remove_item(sequence) : q->remove_finished(kind);
}

bool Tptl_protocol::frees_records(uint32_t kind) { return kind == kListOrganisation || kind == kListClubs; }

// Decides whether a failed download ends the sign-in or is skipped. Kind 8 always ends it; kinds 9
// and 11 end it only when the item is marked lost, and otherwise the next step starts without that
// list. With sequence 0 there is no item, so the failure counts as not lost.
void Tptl_protocol::on_work_failed(uint32_t sequence, uint32_t kind) {
  std::shared_ptr<Tmem_socket_work_queue> q = queue();
  Tmem_download* item = nullptr;
  if (sequence != 0) {
    item = q ? q->find(sequence) : nullptr;
    if (!item || item->kind != kind) return;
  }
  // Copied before anything else because the item is removed from the queue at the end.
  const bool lost = item && item->lost;
  // The organisation list, and a lost presence or club list, would leave the sign-in waiting for
  // ever: the sign-in ends with a failure the main window shows.
  if (kind == 8 || (lost && (kind == 9 || kind == 11))) {
    // The kind goes along with the reason, so a lost presence list posts 9 and a failed
    // organisation list posts 8.
    KVM_LOGIN_REFUSED.post(owner_, kLoginReasonListFailed, kind);
  } else {
    // Each case starts the step that follows the list in question, so the sequence goes on without
    // its data: after kind 10, for instance, the groups are queued.
    switch (kind) {
      case 9:
        post_online(this);
        break;
      case 10:
        queue_groups(this);
        break;
      case 11:
        switch_to_kernel(this);
        break;
      case 17:
        // A failed search still posts its completion, with 0, so that whatever waits for it is
        // released.
        KVM_CLUB_SEARCH_DONE.post(owner_, 0);
        break;
      // The remaining kinds, such as 12 and 22, have no follow-up and only lose their queue entry.
      default:
        break;
    }
  }
  if (q) sequence != 0 ? q->remove_item(sequence) : q->remove_finished(kind);
}

// Returns 0 without sending when there is no session or settings object, or when the request would
// exceed kFetchStoredLimit. The text flag is 0 for an empty text and 1 otherwise, so an
// acknowledgement without text uses the same request.
uint32_t Tptl_protocol::send_ack(uint32_t item_id, std::string_view text) {
  Trun_net* n = net();
  Trun_base* b = base();
  if (!n || !b) return 0;
  const std::vector<uint8_t> p = write_fetch_stored({.uid = b->my_uid,
                                                     .message_id = item_id,
                                                     .text_flag = static_cast<uint16_t>(text.empty() ? 0 : 1),
                                                     .text = text});
  if (p.size() > kFetchStoredLimit) return 0;  // a text longer than the request holds is not sent cut
  return n->send(p.data(), static_cast<uint32_t>(p.size()));
}

// The request has a fixed size and is built on the stack; value is passed on unchanged. As in
// send_ack, 0 is returned without sending when the session or the settings object is absent.
uint32_t Tptl_protocol::send_stored_done(uint16_t value) {
  Trun_net* n = net();
  Trun_base* b = base();
  if (!n || !b) return 0;
  uint8_t p[kDocumentFetchSize];
  write_document_fetch(p, {.own = b->my_uid, .value = value});
  return n->send(p, sizeof p);
}

// Pushed with 0 where the club search passes the own uid, so it does not depend on a signed-in
// user. It also names the caller's window in place of the owner window.
void Tptl_protocol::queue_signup_download(HWND window) {
  if (auto q = queue()) q->push(0, window, 18, nullptr);
}

// The results pointer is stored before the push, so it is in place by the time the download can
// finish. It is a plain pointer that this object does not delete, and a new search replaces the
// one before.
void Tptl_protocol::queue_club_search(std::string_view text, Trun_findclubs* results) {
  club_search_results = results;
  Trun_base* b = base();
  // The view need not end in a zero byte, so it is copied into a string first. That temporary
  // lives until push returns.
  if (auto q = queue()) q->push(b ? b->my_uid : 0, owner_, 17, std::string(text).c_str());
}


}  // namespace kv
