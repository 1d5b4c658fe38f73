// Handlers of the presence, profile and directory changes the kernel pushes: they update the
// user, department and permission lists through their own operations and tell the main window by
// a posted message that names users and departments by id. They run on the session's connection
// thread; each reads only within the received length and drops a packet shorter than its fields.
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
#include "client/store/imdb.h"
#include "client/transfer/core/edisk_list.h"
#include "platform/codepage.h"
#include "platform/log.h"

namespace kv {

namespace {

// Posts the state change record, owned by the message.
void post_state(Tptl_protocol* protocol, uint32_t uid, uint32_t kind, int change) {
  KVM_USER_STATE.post(protocol->owner(),
                      std::make_unique<tag_state_change>(tag_state_change{uid, kind, static_cast<uint32_t>(change)}));
}

// The fields a new or changed account (1013, 4006) brings, for merge_member.
struct tag_member_fields {
  uint32_t uid = 0;
  std::string account, name, show;
  uint8_t sex = 0;
  uint32_t order = 0;
};

// A user of a new or changed account merged into the user list with a membership of the
// department; the department must be known. A user already listed keeps its presence: the
// record's offline status is a default for new users, not news about a known one.
bool merge_member(Tdirectory& dir, uint32_t did, const tag_member_fields& f) {
  if (!dir.depts.find_dept(did)) return false;
  const uint32_t uid = f.uid;
  auto user = std::make_unique<tag_user_data>();
  user->uid = uid;
  user->account = utf8_clipped(f.account, tag_user_data::kAccount);
  user->name = utf8_clipped(f.name, tag_user_data::kName);
  user->show = utf8_clipped(f.show, tag_user_data::kShow);
  user->sex = f.sex;
  user->order = f.order;
  user->status = 4;
  user->present = 1;
  {
    Tread_guard g(dir.lock);
    if (const tag_user_data* known = dir.users.find_user(uid)) user->status = known->status;
  }
  dir.users.add_or_update(user.release());
  dir.depts.add_membership(did, uid, 0);
  dir.depts.update_counts();
  return true;
}

// Handlers that only pass the two u32 at +16 and +20 on.
template <class Message>
void pass_two(Tptl_protocol* protocol, const uint8_t* packet, uint32_t length, Message msg) {
  uint32_t a = 0, b = 0;
  if (!packet_u32_at(packet, length, 16, a) || !packet_u32_at(packet, length, 20, b)) return;
  protocol->post(msg, a, b);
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
    if (uid == protocol->own_uid()) {
      if (Trun_base* base = protocol->base()) base->set_my_remark(utf8_to_utf16(show).c_str());
    }
    if (dir) change = dir->users.set_status(uid, status, true, 0, {}, 0, 0, 0);
    post_state(protocol, uid, 1, change);
  }
  protocol->post(KVM_STATUS_RESULT, uid, result);
  if (!name.empty()) protocol->post(KVM_NAME_RESULT, uid, result);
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
  if (dir->users.find_user(uid)) protocol->post(KVM_USER_TEXTS, uid);
}

void on_cmd_permissions(Tptl_protocol* protocol, const uint8_t* packet, uint32_t length) {
  if (length < 16 + 24) return;
  Tdirectory* dir = protocol->directory();
  if (!dir) return;
  protocol->login_rights_pending = 0;  // newer than the login reply's rights
  dir->permission.set_from_bytes(packet + 16);
  dir->depts.update_counts();
  protocol->post(KVM_RIGHTS_CHANGED, 0, 0);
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
  if (uid == protocol->own_uid()) {
    if (Trun_base* base = protocol->base()) {
      base->set_my_name(utf8_to_utf16(name).c_str());
      base->set_my_remark(utf8_to_utf16(show).c_str());
      base->my_male = sex != 0;
    }
    protocol->post(KVM_OWN_TEXTS, uid);
  } else if (known) {
    protocol->post(KVM_USER_TEXTS, uid);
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
    {
      // The change carries the name and the place only: the display-filter flag, the counts,
      // the colour and the photo check of a known department stay.
      Twrite_guard g(dir->lock);
      if (const tag_dept_data* known = dir->depts.find_dept(did)) {
        record->filter_flag = known->filter_flag;
        record->member_count = known->member_count;
        record->online_count = known->online_count;
        record->tcolor = known->tcolor;
        record->photos_checked = known->photos_checked;
      }
      if (!dir->depts.update_dept(record)) delete record;
    }
    protocol->post(KVM_DEPT_CHANGED, did);
  } else if (change == 1) {
    protocol->post(KVM_DEPT_REMOVED, did);
  } else if (change == 2) {
    dir->depts.rename_dept(did, name);
    protocol->post(KVM_DEPT_RENAMED, did);
  }
}

void on_cmd_own_rights(Tptl_protocol* protocol, const uint8_t* packet, uint32_t length) {
  uint32_t uid = 0;
  uint16_t disk = 0;
  if (!packet_u32_at(packet, length, 16, uid) || !packet_u16_at(packet, length, 28, disk)) return;
  if (uid != protocol->own_uid()) return;
  bool values[7];
  for (int i = 0; i < 7; ++i) values[i] = packet[20 + i] == 1;
  if (Trun_edisklist* disk_list = protocol->edisk_list()) disk_list->set_quota(kQuotaPersonal, disk);
  if (Tdirectory* dir = protocol->directory()) dir->permission.set_flags_14_to_20(values);
  protocol->post(KVM_OWN_RIGHTS, 0, 0);
}

void on_cmd_profile(Tptl_protocol* protocol, const uint8_t* packet, uint32_t length) {
  uint32_t uid = 0;
  if (!packet_u32_at(packet, length, 20, uid)) return;
  // The profile is never compressed: +24 echoes the profile version the asker has stored and +28
  // is the server's, so the stream is read in place from the offset at +12.
  uint32_t start = 0;
  if (!packet_u32_at(packet, length, 12, start) || start > length) {
    log_error("profile of user %u: its variable part lies outside the packet; dropped", uid);
    return;
  }
  TMemCursor c(packet, length, start);
  int32_t age = 0;
  uint32_t version = 0;
  std::string tel, job, fax, email, mobile, birthday, province, city, website, others;
  c.get_u32(reinterpret_cast<uint32_t&>(age));
  // Each text is kept to the server's limit (the terminator counted), cut on a character boundary.
  c.get_string_cut(tel, 33);
  c.get_string_cut(job, 129);
  c.get_string_cut(fax, 33);
  c.get_string_cut(email, 256);
  c.get_string_cut(mobile, 33);
  c.get_string_cut(birthday, 33);
  c.get_string_cut(province, 65);
  c.get_string_cut(city, 65);
  c.get_string_cut(website, 256);
  c.get_string_cut(others, 513);
  c.get_u32(version);
  if (c.failed()) {
    log_error("profile of user %u cut short (%u bytes); dropped", uid, length);
    return;
  }
  auto exte = std::make_unique<tag_user_exte>();
  std::memset(exte.get(), 0, sizeof(tag_user_exte));
  exte->uid = uid;
  exte->age = age;
  exte->extver = version;
  const std::pair<const std::string*, std::pair<char16_t*, size_t>> texts[] = {
      {&tel, {exte->tel, std::size(exte->tel)}},
      {&fax, {exte->fax, std::size(exte->fax)}},
      {&job, {exte->jobs, std::size(exte->jobs)}},
      {&email, {exte->email, std::size(exte->email)}},
      {&mobile, {exte->mobile, std::size(exte->mobile)}},
      {&birthday, {exte->birthday, std::size(exte->birthday)}},
      {&province, {exte->province, std::size(exte->province)}},
      {&city, {exte->city, std::size(exte->city)}},
      {&website, {exte->website, std::size(exte->website)}},
      {&others, {exte->others, std::size(exte->others)}},
  };
  for (const auto& [text, field] : texts) Tfun_sqlite3_common::utf8_to_utf16(text->c_str(), field.first, field.second);
  if (Tdbx_imdb* db = protocol->store(); db && db->is_open()) {
    int rows = -1;
    const Tsql_status s = db->step([&] { rows = db->insert(exte.get(), kPartExte); });
    if (rows < 0) log_error("profile of user %u could not be stored: %s", uid, s.message());
  }
  if (Tdirectory* dir = protocol->directory()) dir->users.set_contact_texts(uid, tel, mobile, job);
  protocol->post(KVM_PROFILE, uid);
}

void on_cmd_user_record(Tptl_protocol* protocol, const uint8_t* packet, uint32_t length) {
  uint32_t did = 0;
  tag_member_fields f;
  if (!packet_u32_at(packet, length, 16, did) || !packet_u32_at(packet, length, 20, f.uid) ||
      !packet_text_at(packet, length, 24, 64, f.account) || !packet_text_at(packet, length, 88, 128, f.name) ||
      length < 217) {
    return;
  }
  f.sex = packet[216];
  Tdirectory* dir = protocol->directory();
  // An account in a department the client does not know creates nothing.
  if (!dir || !merge_member(*dir, did, f)) return;
  protocol->post(KVM_USER_RECORD, f.uid);
}

void on_cmd_user_added(Tptl_protocol* protocol, const uint8_t* packet, uint32_t length) {
  uint16_t change = 0;
  uint32_t did = 0;
  tag_member_fields f;
  if (!packet_u16_at(packet, length, 16, change) || !packet_u32_at(packet, length, 20, f.uid) ||
      !packet_u32_at(packet, length, 24, did) || !packet_text_at(packet, length, 28, 128, f.name) ||
      !packet_text_at(packet, length, 156, 64, f.account) || !packet_text_at(packet, length, 220, 256, f.show) ||
      !packet_u32_at(packet, length, 476, f.order) || length < 481) {
    return;
  }
  if (change == 1) {
    // The main window takes the user out of its tree (the lists keep the record).
    protocol->post(KVM_USER_REMOVED, f.uid);
    return;
  }
  if (change != 0) return;
  f.sex = packet[480];
  Tdirectory* dir = protocol->directory();
  if (!dir || !merge_member(*dir, did, f)) return;
  protocol->post(KVM_USER_JOINED, f.uid);
}

void on_cmd_org_order(Tptl_protocol* protocol, const uint8_t* packet, uint32_t length) {
  uint32_t offset = 0, size = 0;
  if (!packet_u32_at(packet, length, 12, offset) || !packet_u32_at(packet, length, 16, size) || length < 25) return;
  if (packet[24] != 1) {
    // The order did not fit the packet: it comes as a list download.
    Trun_base* base = protocol->base();
    if (auto q = protocol->queue()) q->push(base ? base->my_uid : 0, protocol->owner(), kListOrder, nullptr);
    return;
  }
  // The blob (u32 unpacked size, zlib stream) lies inside the received packet.
  if (offset < kPacketHeadSize || offset > length || size > length - offset) {
    log_error("display order of %u bytes at %u does not fit its packet of %u; dropped", size, offset, length);
    return;
  }
  Tdirectory* dir = protocol->directory();
  Tdll_zlib* zlib = protocol->zlib();
  if (!dir || !zlib) return;
  std::vector<uint8_t> raw;
  bool exact = false;
  if (unpack_snapshot(*zlib, packet + offset, size, raw, exact) && apply_org_order(*dir, raw.data(), raw.size())) {
    protocol->post(KVM_ORDER_APPLIED, 0, 0);
  }
}

void on_cmd_user_moved(Tptl_protocol* protocol, const uint8_t* packet, uint32_t length) {
  TMemCursor c(packet, length, 12);
  uint32_t uid = 0, from = 0, to = 0;
  if (!c.get_u32(uid) || !c.get_u32(from) || !c.get_u32(to)) return;
  Tdirectory* dir = protocol->directory();
  if (!dir || !dir->users.find_user(uid)) return;
  // The new membership keeps the position the user had in the old department (999 without one).
  const uint32_t position = dir->depts.remove_member(from, uid);
  dir->depts.add_membership(to, uid, position);
  dir->depts.update_counts();
  protocol->post(KVM_USER_LEFT_DEPT, uid, from);
  protocol->post(KVM_USER_ENTERED_DEPT, uid, to);
}

}  // namespace kv
