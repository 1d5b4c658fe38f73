// Handlers of the club commands (300-311) and the contact-group commands (601-606): the kernel's
// answers to the user's own requests and its notices to every member. They run on the session's
// connection thread, change the club and contact-group lists through their own operations (the
// lists lock themselves) and tell the main window by a posted message. Every field is read within
// the received length; a packet shorter than the fields it needs is dropped.
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "client/foundation/run_base.h"
#include "client/session/directory.h"
#include "client/session/directory_messages.h"
#include "client/session/directory_snapshot.h"
#include "client/session/packet_io.h"
#include "client/session/ptl_handlers.h"
#include "client/session/ptl_protocol.h"
#include "client/session/run_net.h"
#include "framework/club_packets.h"
#include "framework/commands.h"
#include "framework/group_packets.h"
#include "platform/codepage.h"

namespace kv {

namespace {

constexpr size_t kClubNameLimit = 256;    // name of a 309: at most 255 bytes
constexpr size_t kClubNoticeLimit = 513;  // notice of a 309: at most 512 bytes

// The member list of a 308 or 309 from the cursor: its count and user ids. False when the list
// is cut short.
bool read_members(TMemCursor& in, uint16_t& count, std::vector<uint32_t>& uids) {
  std::vector<tag_club_member_record> members;
  if (!read_club_member_list(in, members)) return false;
  count = static_cast<uint16_t>(members.size());
  uids.resize(members.size());
  for (size_t i = 0; i < members.size(); ++i) uids[i] = members[i].uid;
  return true;
}

// Replaces the club's members when the list is not empty; users the user list does not know are
// skipped.
void apply_members(Tptl_protocol* protocol, uint32_t cid, const std::vector<uint32_t>& uids) {
  Tdirectory* dir = protocol->directory();
  if (uids.empty() || !dir) return;
  dir->clubs.clear_members(cid);
  for (uint32_t uid : uids) {
    if (dir->users.find_user(uid)) dir->clubs.add_member_id(cid, uid);
  }
}

void post_members(Tptl_protocol* protocol, uint32_t cid, uint32_t value, uint16_t count) {
  protocol->post(KVM_CLUB_MEMBERS, cid, count);
  if (value == protocol->own_uid()) protocol->post(KVM_OWN_CLUB_MEMBERS, cid);
}

// The replies 601-603: whether it was done, the contact and the group.
bool read_member_reply(const uint8_t* packet, uint32_t length, bool& ok, uint32_t& uid, uint32_t& gid) {
  tag_group_member_reply_fields in;
  if (!read_group_member_reply(packet, length, in)) return false;
  ok = !in.failed;
  uid = in.uid;
  gid = in.gid;
  return true;
}

}  // namespace

// 300: the answer to the user's own club creation.
void on_cmd_club_created(Tptl_protocol* protocol, const uint8_t* packet, uint32_t length) {
  tag_club_created_fields in;
  if (!read_club_create_reply(packet, length, in)) return;
  if (in.failed) {
    protocol->post(KVM_CLUB_CREATE_FAILED, in.reason);
    return;
  }
  std::string notice = club_text_from_wire(in.notice);
  if (Tdirectory* dir = protocol->directory()) {
    uint32_t me = protocol->own_uid();
    dir->clubs.add_or_update_club(in.cid, me, club_text_from_wire(in.name), notice.c_str(), 0, in.jointype);
    dir->clubs.add_member(in.cid, dir->users.find_user(me));
  }
  protocol->post(KVM_CLUB_CREATED, in.cid);
}

// 302: a member left or was removed.
void on_cmd_club_member_removed(Tptl_protocol* protocol, const uint8_t* packet, uint32_t length) {
  tag_club_leave_fields in;
  if (!read_club_leave(packet, length, in)) return;
  const uint32_t cid = in.cid, uid = in.uid;
  const uint8_t value = static_cast<uint8_t>(in.value);
  if (protocol->club_window) {
    if (HWND window = protocol->club_window(cid)) KVM_CHAT_MEMBER_GONE.post(window, uid, value);
  }
  if (uid == protocol->own_uid()) {
    protocol->post(KVM_CLUB_MEMBER_GONE, cid, uid);
    return;
  }
  if (Tdirectory* dir = protocol->directory()) dir->clubs.remove_member(cid, uid);
  protocol->post(KVM_CLUB_LIST_CHANGED, 0, 0);
}

// 303: a club's name and notice changed (the answer to the owner and the notice to the members).
void on_cmd_club_info_changed(Tptl_protocol* protocol, const uint8_t* packet, uint32_t length) {
  tag_club_updated_fields in;
  if (!read_club_update_reply(packet, length, in)) return;
  const uint32_t cid = in.cid, asker = in.owner, window = in.value;
  const bool ok = !in.failed;
  if (ok) {
    if (Tdirectory* dir = protocol->directory()) {
      dir->clubs.update_club(cid, club_text_from_wire(in.name), club_text_from_wire(in.notice));
    }
  }
  if (asker == protocol->own_uid() && window != 0) KVM_CLUB_INFO.post(window, cid, ok);
  protocol->post(KVM_CLUB_INFO, cid, ok);
}

// 306: the answer to leaving or deleting a club.
void on_cmd_club_left(Tptl_protocol* protocol, const uint8_t* packet, uint32_t length) {
  tag_club_deleted_fields in;
  if (!read_club_delete_reply(packet, length, in)) return;
  protocol->post(KVM_CLUB_LEFT, !in.failed, in.cid);
}

// 307: a club's notice text.
void on_cmd_club_text(Tptl_protocol* protocol, const uint8_t* packet, uint32_t length) {
  tag_club_notice_fields in;
  if (!read_club_notice_reply(packet, length, in) || in.notice.empty()) return;
  if (Tdirectory* dir = protocol->directory()) dir->clubs.set_club_text(in.cid, club_text_from_wire(in.notice));
  protocol->post(KVM_CLUB_TEXT, in.cid);
}

// 308: a club's member list.
void on_cmd_club_members(Tptl_protocol* protocol, const uint8_t* packet, uint32_t length) {
  tag_club_member_head_fields head;
  if (!read_club_member_head(packet, length, head)) return;
  const uint32_t cid = head.cid, value = head.value;
  std::vector<uint8_t> storage;
  TMemCursor in;
  if (!open_variable_part(packet, length, protocol->zlib(), storage, in)) return;
  uint16_t count = 0;
  std::vector<uint32_t> uids;
  if (!read_members(in, count, uids)) return;
  apply_members(protocol, cid, uids);
  post_members(protocol, cid, value, count);
}

// 309: a club's details and members, sent to every member after a member change.
void on_cmd_club_details(Tptl_protocol* protocol, const uint8_t* packet, uint32_t length) {
  tag_club_member_head_fields head;
  if (!read_club_member_head(packet, length, head)) return;
  const uint32_t cid = head.cid, value = head.value;
  std::vector<uint8_t> storage;
  TMemCursor in;
  if (!open_variable_part(packet, length, protocol->zlib(), storage, in)) return;
  uint32_t creator = 0;
  std::string name, notice;
  if (!in.get_u32(creator) || !in.get_string_cut(name, kClubNameLimit) ||
      !in.get_string_cut(notice, kClubNoticeLimit)) {
    return;
  }
  uint16_t count = 0;
  std::vector<uint32_t> uids;
  if (!read_members(in, count, uids)) return;
  bool added = false;
  if (Tdirectory* dir = protocol->directory()) {
    added = dir->clubs.add_or_update_club(cid, creator, club_text_from_wire(name),
                                          club_text_from_wire(notice).c_str(), 0, -1) == 1;
  }
  apply_members(protocol, cid, uids);
  if (added) protocol->post(KVM_CLUB_LIST_CHANGED, 0, 0);
  post_members(protocol, cid, value, count);
}

// 310: a user joined a club (the own user joining a club this client does not list yet included).
void on_cmd_club_joined(Tptl_protocol* protocol, const uint8_t* packet, uint32_t length) {
  tag_club_join_fields in;
  if (!read_club_join(packet, length, in)) return;
  const uint32_t cid = in.cid, creator = in.owner, uid = in.uid;
  Tdirectory* dir = protocol->directory();
  if (!dir) return;
  if (!dir->clubs.find_club(cid)) {
    std::string name = club_text_from_wire(in.name);
    dir->clubs.add_or_update_club(cid, creator, name, "", 0, in.jointype);
    uint8_t request[kClubRequestSize];
    write_club_request(request, kCmdClubMemberList, {.cid = cid, .value = protocol->own_uid()});
    if (Trun_net* net = protocol->net()) net->send(request, kClubRequestSize);
    protocol->post(KVM_CLUB_JOINED_NEW, cid);
  } else if (tag_user_data* user = dir->users.find_user(uid)) {
    dir->clubs.add_member(cid, user);
    protocol->post(KVM_CLUB_MEMBER_JOINED, cid, uid);
  }
  protocol->post(KVM_CLUBS_CHANGED, 0, 0);
}

// 311: the users the user's own 301 or 310 did not let in, and why; to the main window, which
// hands it to the dialog that asked.
void on_cmd_club_refused(Tptl_protocol* protocol, const uint8_t* packet, uint32_t length) {
  auto in = std::make_unique<tag_club_refusal_fields>();
  if (!read_club_refusal(packet, length, *in) || in->refused.empty()) return;
  if (in->command != kCmdClubMembers && in->command != kCmdClubJoin) return;
  protocol->post(KVM_CLUB_REFUSED, std::move(in));
}

// 601: a contact was added to one of the user's groups.
void on_cmd_group_member_added(Tptl_protocol* protocol, const uint8_t* packet, uint32_t length) {
  bool ok = false;
  uint32_t uid = 0, gid = 0;
  if (!read_member_reply(packet, length, ok, uid, gid)) return;
  if (ok) {
    if (Tdirectory* dir = protocol->directory()) dir->groups.add_member(gid, uid);
  }
  protocol->post(KVM_GROUP_MEMBER_ADDED, ok);
}

// 602: a contact was taken out of a group.
void on_cmd_group_member_removed(Tptl_protocol* protocol, const uint8_t* packet, uint32_t length) {
  bool ok = false;
  uint32_t uid = 0, gid = 0;
  if (!read_member_reply(packet, length, ok, uid, gid)) return;
  if (ok) {
    if (Tdirectory* dir = protocol->directory()) dir->groups.remove_member(gid, uid);
  }
  protocol->post(KVM_GROUP_MEMBER_REMOVED, ok, uid);
}

// 603: a contact moved to another group (the user list's move does nothing).
void on_cmd_group_member_moved(Tptl_protocol* protocol, const uint8_t* packet, uint32_t length) {
  bool ok = false;
  uint32_t uid = 0, gid = 0;
  if (!read_member_reply(packet, length, ok, uid, gid)) return;
  if (ok) {
    if (Tdirectory* dir = protocol->directory()) dir->users.move_group_member(uid, gid);
  }
  protocol->post(KVM_GROUP_MEMBER_MOVED, ok);
}

// 604: a group was created.
void on_cmd_group_created(Tptl_protocol* protocol, const uint8_t* packet, uint32_t length) {
  tag_group_name_reply_fields in;
  if (!read_group_name_reply(packet, length, in)) return;
  const bool ok = !in.failed;
  if (ok) {
    // The kernel echoes the kind the request asked for (3): the new group can be renamed at once.
    if (Tdirectory* dir = protocol->directory()) {
      dir->groups.add_group(in.gid, 0, in.name.c_str(), static_cast<uint16_t>(in.value));
    }
  }
  protocol->post(KVM_GROUP_CREATED, ok, in.gid);
}

// 605: a group was deleted (the main window removes it on the message).
void on_cmd_group_deleted(Tptl_protocol* protocol, const uint8_t* packet, uint32_t length) {
  tag_group_delete_reply_fields in;
  if (!read_group_delete_reply(packet, length, in)) return;
  protocol->post(KVM_GROUP_DELETED, !in.failed, in.gid);
}

// 606: a group was renamed.
void on_cmd_group_renamed(Tptl_protocol* protocol, const uint8_t* packet, uint32_t length) {
  tag_group_name_reply_fields in;
  if (!read_group_name_reply(packet, length, in)) return;
  const bool ok = !in.failed;
  if (ok) {
    std::u16string name = utf8_to_utf16(in.name);
    if (name.size() > tag_group_data::kName) name.resize(tag_group_data::kName);
    if (Tdirectory* dir = protocol->directory()) dir->groups.rename_group(in.gid, name);
  }
  protocol->post(KVM_GROUP_RENAMED, ok, in.gid);
}

}  // namespace kv
