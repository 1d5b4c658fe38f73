// Handlers of the presence, profile and directory changes the kernel pushes: they update the
// user, department and permission lists through their own operations and tell the main window by
// a posted message. They run on the session's connection thread; each reads only within the
// received length and drops a packet shorter than its fields.
#include <cstring>
#include <string>

#include "client/foundation/run_base.h"
#include "client/session/directory.h"
#include "client/session/directory_messages.h"
#include "client/session/packet_io.h"
#include "client/session/ptl_handlers.h"
#include "platform/codepage.h"

namespace kv {

namespace {

uint32_t own_uid(Tptl_protocol* protocol) {
  Trun_base* base = protocol->base();
  return base ? base->my_uid : 0;
}

void post(Tptl_protocol* protocol, uint32_t msg, WPARAM w, LPARAM l) { PostMessage(protocol->owner(), msg, w, l); }

// Posts the state change record; the receiver frees it (freed here when the post fails).
void post_state(Tptl_protocol* protocol, uint32_t uid, uint32_t kind, int change) {
  auto* r = new tag_state_change{uid, kind, static_cast<uint32_t>(change)};
  if (!PostMessage(protocol->owner(), KVM_USER_STATE, reinterpret_cast<WPARAM>(r), 0)) delete r;
}

// Handlers that only pass the two u32 at +16 and +20 on.
void pass_two(Tptl_protocol* protocol, const uint8_t* packet, uint32_t length, uint32_t msg) {
  uint32_t a = 0, b = 0;
  if (!packet_u32_at(packet, length, 16, a) || !packet_u32_at(packet, length, 20, b)) return;
  post(protocol, msg, a, b);
}

}  // namespace

void recv_user_state_change(Tptl_protocol* protocol, const uint8_t* packet, uint32_t length) {
  uint32_t uid = 0;
  uint16_t status = 0, kind = 0, value = 0, p2p = 0, port2 = 0;
  std::string text;
  if (!packet_u32_at(packet, length, 16, uid) || !packet_u16_at(packet, length, 20, status) ||
      !packet_u16_at(packet, length, 22, kind) || !packet_text_at(packet, length, 24, 64, text) ||
      !packet_u16_at(packet, length, 88, value) || !packet_u16_at(packet, length, 92, p2p) ||
      !packet_u16_at(packet, length, 94, port2)) {
    return;
  }
  int change = 2;
  if (Tdirectory* dir = protocol->directory()) change = dir->users.set_status(uid, status, false, kind, text, value, p2p, port2);
  post_state(protocol, uid, kind, change);
}

void on_cmd_user_status(Tptl_protocol* protocol, const uint8_t* packet, uint32_t length) {
  uint32_t uid = 0, result = 0;
  uint16_t status = 0;
  std::string name, show;
  if (!packet_u32_at(packet, length, 16, uid) || !packet_text_at(packet, length, 20, 128, name) ||
      !packet_text_at(packet, length, 148, 512, show) || !packet_u16_at(packet, length, 660, status) ||
      !packet_u32_at(packet, length, 664, result)) {
    return;
  }
  if (result != 0) {
    Tdirectory* dir = protocol->directory();
    int change = 2;
    if (dir) {
      dir->users.set_show(uid, utf8_to_utf16(show));
      if (!name.empty()) dir->users.set_name(uid, utf8_to_utf16(name));
    }
    if (uid == own_uid(protocol)) {
      if (Trun_base* base = protocol->base()) base->set_my_remark(utf8_to_utf16(show).c_str());
    }
    if (dir) change = dir->users.set_status(uid, status, true, 0, {}, 0, 0, 0);
    post_state(protocol, uid, 1, change);
  }
  post(protocol, KVM_STATUS_RESULT, uid, result);
  if (!name.empty()) post(protocol, KVM_NAME_RESULT, uid, result);
}

void on_cmd_password_result(Tptl_protocol* p, const uint8_t* k, uint32_t n) { pass_two(p, k, n, KVM_PASSWORD_RESULT); }
void on_cmd_profile_result(Tptl_protocol* p, const uint8_t* k, uint32_t n) { pass_two(p, k, n, KVM_PROFILE_RESULT); }
void on_cmd_own_photo_checked(Tptl_protocol* p, const uint8_t* k, uint32_t n) { pass_two(p, k, n, KVM_OWN_PHOTO_CHECKED); }
void on_cmd_photo_checked(Tptl_protocol* p, const uint8_t* k, uint32_t n) { pass_two(p, k, n, KVM_PHOTO_CHECKED); }
void on_cmd_peer_notice(Tptl_protocol* p, const uint8_t* k, uint32_t n) { pass_two(p, k, n, KVM_PEER_NOTICE); }

void on_cmd_user_info(Tptl_protocol* protocol, const uint8_t* packet, uint32_t length) {
  uint32_t uid = 0;
  std::string sex, name, show, tel, job, mobile;
  if (!packet_u32_at(packet, length, 16, uid) || !packet_text_at(packet, length, 20, 1, sex) || length < 533 ||
      !packet_text_at(packet, length, 21, 128, name) || !packet_text_at(packet, length, 149, 256, show) ||
      !packet_text_at(packet, length, 405, 32, tel) || !packet_text_at(packet, length, 437, 64, job) ||
      !packet_text_at(packet, length, 501, 32, mobile)) {
    return;
  }
  Tdirectory* dir = protocol->directory();
  if (!dir) return;
  dir->users.set_name_show(uid, name, show, packet[20]);
  dir->users.set_contact_texts(uid, tel, mobile, job);
  if (dir->users.find_user(uid)) post(protocol, KVM_USER_TEXTS, uid, 0);
}

void on_cmd_permissions(Tptl_protocol* protocol, const uint8_t* packet, uint32_t length) {
  if (length < 16 + 24) return;
  Tdirectory* dir = protocol->directory();
  if (!dir) return;
  dir->permission.set_from_bytes(packet + 16);
  dir->depts.update_counts();
  post(protocol, KVM_RIGHTS_CHANGED, 0, 0);
}

void on_cmd_user_texts(Tptl_protocol* protocol, const uint8_t* packet, uint32_t length) {
  uint32_t uid = 0;
  std::string name, show;
  if (!packet_u32_at(packet, length, 16, uid) || !packet_text_at(packet, length, 20, 128, name) ||
      !packet_text_at(packet, length, 148, 512, show) || length < 661) {
    return;
  }
  uint8_t sex = packet[660];
  Tdirectory* dir = protocol->directory();
  bool known = false;
  if (dir) {
    dir->users.set_name_show(uid, name, show, sex);
    known = dir->users.find_user(uid) != nullptr;
  }
  if (uid == own_uid(protocol)) {
    if (Trun_base* base = protocol->base()) {
      base->set_my_name(utf8_to_utf16(name).c_str());
      base->set_my_remark(utf8_to_utf16(show).c_str());
      base->my_male = sex != 0;
    }
    post(protocol, KVM_OWN_TEXTS, uid, 0);
  } else if (known) {
    post(protocol, KVM_USER_TEXTS, uid, 0);
  }
}

void on_cmd_dept_change(Tptl_protocol* protocol, const uint8_t* packet, uint32_t length) {
  uint16_t change = 0, level = 0, order = 0;
  uint32_t did = 0, parent = 0;
  std::string name;
  if (!packet_u16_at(packet, length, 16, change) || !packet_u32_at(packet, length, 20, did) ||
      !packet_u32_at(packet, length, 24, parent) || !packet_u16_at(packet, length, 28, level) ||
      !packet_text_at(packet, length, 30, 128, name) || !packet_u16_at(packet, length, 160, order)) {
    return;
  }
  Tdirectory* dir = protocol->directory();
  if (!dir) return;
  if (change == 0) {
    auto* record = new tag_dept_data();
    record->did = did;
    record->pdid = parent;
    record->level = level;
    assign_clipped(record->name, utf8_to_utf16(name), tag_dept_data::kName);
    record->displayorder = order;
    if (!dir->depts.update_dept(record)) delete record;
    post(protocol, KVM_DEPT_CHANGED, reinterpret_cast<WPARAM>(dir->depts.find_dept(did)), 0);
  } else if (change == 1) {
    post(protocol, KVM_DEPT_REMOVED, did, 0);
  } else if (change == 2) {
    dir->depts.rename_dept(did, name);
    post(protocol, KVM_DEPT_RENAMED, did, 0);
  }
}

void on_cmd_own_rights(Tptl_protocol* protocol, const uint8_t* packet, uint32_t length) {
  uint32_t uid = 0;
  uint16_t disk = 0;
  if (!packet_u32_at(packet, length, 16, uid) || !packet_u16_at(packet, length, 28, disk)) return;
  if (uid != own_uid(protocol)) return;
  bool values[7];
  for (int i = 0; i < 7; ++i) values[i] = packet[20 + i] == 1;
  protocol->login_extras.edisk_sizes[0] = disk;
  if (Tdirectory* dir = protocol->directory()) dir->permission.set_flags_14_to_20(values);
  post(protocol, KVM_OWN_RIGHTS, 0, 0);
}

}  // namespace kv
