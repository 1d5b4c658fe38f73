// Handlers of the club commands (300-310) and the contact-group commands (601-606): the kernel's
// answers to the user's own requests and its notices to every member. They run on the session's
// connection thread, change the club and contact-group lists through their own operations (the
// lists lock themselves) and tell the main window by a posted message. Every field is read within
// the received length; a packet shorter than the fields it needs is dropped.
#include <cstring>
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
#include "framework/commands.h"
#include "platform/codepage.h"

namespace kv {

namespace {

constexpr uint32_t kClubNameField = 128;
constexpr size_t kClubNameLimit = 256;    // name of a 309: at most 255 bytes
constexpr size_t kClubNoticeLimit = 513;  // notice of a 309: at most 512 bytes

// A text field running from offset to the end of the packet (up to its terminator).
std::string tail_text(const uint8_t* packet, uint32_t length, uint32_t offset) {
  if (!packet || offset >= length) return {};
  return fixed_text(packet + offset, length - offset);
}

// The member list of a 308 or 309 from the cursor: its count and user ids. False when the list
// is cut short.
bool read_members(TMemCursor& in, uint16_t& count, std::vector<uint32_t>& uids) {
  if (!in.get_u16(count) || count > in.remaining() / 6) return false;
  uids.resize(count);
  for (uint32_t& uid : uids) {
    uint16_t unused = 0;
    in.get_u32(uid);
    in.get_u16(unused);
  }
  return !in.failed();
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

// The group handlers that pass (ok, x) on and change the list only on success.
bool result_ok(const uint8_t* packet, uint32_t length, bool& ok) {
  uint32_t result = 0;
  if (!packet_u32_at(packet, length, 16, result)) return false;
  ok = result == 0;
  return true;
}

// The replies 601-603: result, then the contact at +24 and the group at +28.
bool read_member_reply(const uint8_t* packet, uint32_t length, bool& ok, uint32_t& uid, uint32_t& gid) {
  return result_ok(packet, length, ok) && packet_u32_at(packet, length, 24, uid) && packet_u32_at(packet, length, 28, gid);
}

}  // namespace

// 300: the answer to the user's own club creation.
void on_cmd_club_created(Tptl_protocol* protocol, const uint8_t* packet, uint32_t length) {
  uint32_t result = 0, failure = 0, cid = 0;
  uint16_t attribute = 0;
  std::string name;
  if (!packet_u32_at(packet, length, 16, result) || !packet_u32_at(packet, length, 20, failure) ||
      !packet_u32_at(packet, length, 24, cid) || !packet_u16_at(packet, length, 28, attribute) ||
      !packet_text_at(packet, length, 30, kClubNameField, name)) {
    return;
  }
  if (result != 0) {
    protocol->post(KVM_CLUB_CREATE_FAILED, failure);
    return;
  }
  std::string notice = club_text_from_wire(tail_text(packet, length, 158));
  if (Tdirectory* dir = protocol->directory()) {
    uint32_t me = protocol->own_uid();
    dir->clubs.add_or_update_club(cid, me, club_text_from_wire(name), notice.c_str(), 0, attribute);
    dir->clubs.add_member(cid, dir->users.find_user(me));
  }
  protocol->post(KVM_CLUB_CREATED, cid);
}

// 302: a member left or was removed.
void on_cmd_club_member_removed(Tptl_protocol* protocol, const uint8_t* packet, uint32_t length) {
  uint32_t cid = 0, uid = 0;
  if (!packet_u32_at(packet, length, 16, cid) || !packet_u32_at(packet, length, 20, uid) || length < 25) return;
  uint8_t value = packet[24];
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
  uint32_t result = 0, cid = 0, asker = 0, window = 0;
  std::string name, notice;
  if (!packet_u32_at(packet, length, 16, result) || !packet_u32_at(packet, length, 20, cid) ||
      !packet_u32_at(packet, length, 24, asker) || !packet_text_at(packet, length, 28, kClubNameField, name) ||
      !packet_u32_at(packet, length, 668, window)) {
    return;
  }
  notice = fixed_text(packet + 156, 668 - 156);
  bool ok = result == 0;
  if (ok) {
    if (Tdirectory* dir = protocol->directory()) {
      dir->clubs.update_club(cid, club_text_from_wire(name), club_text_from_wire(notice));
    }
  }
  if (asker == protocol->own_uid() && window != 0) KVM_CLUB_INFO.post(window, cid, ok);
  protocol->post(KVM_CLUB_INFO, cid, ok);
}

// 306: the answer to leaving or deleting a club.
void on_cmd_club_left(Tptl_protocol* protocol, const uint8_t* packet, uint32_t length) {
  uint32_t result = 0, value = 0;
  if (!packet_u32_at(packet, length, 16, result) || !packet_u32_at(packet, length, 20, value)) return;
  protocol->post(KVM_CLUB_LEFT, result == 0, value);
}

// 307: a club's notice text.
void on_cmd_club_text(Tptl_protocol* protocol, const uint8_t* packet, uint32_t length) {
  uint32_t cid = 0;
  if (!packet_u32_at(packet, length, 16, cid) || length < 24) return;
  std::string text = tail_text(packet, length, 24);
  if (text.empty()) return;
  if (Tdirectory* dir = protocol->directory()) dir->clubs.set_club_text(cid, club_text_from_wire(text));
  protocol->post(KVM_CLUB_TEXT, cid);
}

// 308: a club's member list.
void on_cmd_club_members(Tptl_protocol* protocol, const uint8_t* packet, uint32_t length) {
  uint32_t cid = 0, value = 0;
  if (!packet_u32_at(packet, length, 16, cid) || !packet_u32_at(packet, length, 20, value)) return;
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
  uint32_t cid = 0, value = 0;
  if (!packet_u32_at(packet, length, 16, cid) || !packet_u32_at(packet, length, 20, value)) return;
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
  uint32_t cid = 0, creator = 0, uid = 0;
  uint16_t attribute = 0;
  if (!packet_u32_at(packet, length, 16, cid) || !packet_u32_at(packet, length, 20, creator) ||
      !packet_u32_at(packet, length, 24, uid) || !packet_u16_at(packet, length, 30, attribute)) {
    return;
  }
  Tdirectory* dir = protocol->directory();
  if (!dir) return;
  if (!dir->clubs.find_club(cid)) {
    std::string name = club_text_from_wire(tail_text(packet, length, 32));
    dir->clubs.add_or_update_club(cid, creator, name, "", 0, attribute);
    const std::vector<uint8_t> request = make_id_request(kCmdClubMemberList, {cid, protocol->own_uid()});
    if (Trun_net* net = protocol->net()) net->send(request.data(), static_cast<uint32_t>(request.size()));
    protocol->post(KVM_CLUB_JOINED_NEW, cid);
  } else if (tag_user_data* user = dir->users.find_user(uid)) {
    dir->clubs.add_member(cid, user);
    protocol->post(KVM_CLUB_MEMBER_JOINED, cid, uid);
  }
  protocol->post(KVM_CLUBS_CHANGED, 0, 0);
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
  bool ok = false;
  uint32_t gid = 0;
  uint16_t value = 0;
  if (!result_ok(packet, length, ok) || !packet_u32_at(packet, length, 20, gid) ||
      !packet_u16_at(packet, length, 24, value) || length < 28) {
    return;
  }
  if (ok) {
    std::string name = tail_text(packet, length, 28);
    // The kernel echoes the kind the request asked for (3): the new group can be renamed at once.
    if (Tdirectory* dir = protocol->directory()) dir->groups.add_group(gid, 0, name.c_str(), value);
  }
  protocol->post(KVM_GROUP_CREATED, ok, gid);
}

// 605: a group was deleted (the main window removes it on the message).
void on_cmd_group_deleted(Tptl_protocol* protocol, const uint8_t* packet, uint32_t length) {
  bool ok = false;
  uint32_t gid = 0;
  if (!result_ok(packet, length, ok) || !packet_u32_at(packet, length, 20, gid)) return;
  protocol->post(KVM_GROUP_DELETED, ok, gid);
}

// 606: a group was renamed.
void on_cmd_group_renamed(Tptl_protocol* protocol, const uint8_t* packet, uint32_t length) {
  bool ok = false;
  uint32_t gid = 0;
  if (!result_ok(packet, length, ok) || !packet_u32_at(packet, length, 20, gid) || length < 28) return;
  if (ok) {
    std::u16string name = utf8_to_utf16(tail_text(packet, length, 28));
    if (name.size() > tag_group_data::kName) name.resize(tag_group_data::kName);
    if (Tdirectory* dir = protocol->directory()) dir->groups.rename_group(gid, name);
  }
  protocol->post(KVM_GROUP_RENAMED, ok, gid);
}

}  // namespace kv
