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
#include "framework/account_packets.h"
#include "framework/profile_packets.h"
#include "framework/satellite_packets.h"
#include "framework/session_packets.h"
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

// Handlers of the two-word answers that only pass both words on.
template <class Message>
void pass_two(Tptl_protocol* protocol, const uint8_t* packet, uint32_t length, Message msg) {
  tag_two_words_fields words;
  if (!read_two_words(packet, length, words)) return;
  protocol->post(msg, words.first, words.second);
}

}  // namespace

void recv_user_state_change(Tptl_protocol* protocol, const uint8_t* packet, uint32_t length) {
  tag_presence_fields f;
  if (!read_presence(packet, length, f)) return;
  int change = 2;
  if (Tdirectory* dir = protocol->directory())
    change = dir->users.set_status(f.uid, f.state, false, f.detail, f.text, f.value_a, f.value_b, f.value_c);
  post_state(protocol, f.uid, f.detail, change);
}

void on_cmd_user_status(Tptl_protocol* protocol, const uint8_t* packet, uint32_t length) {
  // The kernel's answer carries its result: the whole layout.
  tag_name_change_fields f;
  if (length < kNameChangeSize || !read_name_change(packet, length, f)) return;
  const uint32_t uid = f.uid, result = f.result;
  const uint16_t status = f.status;
  const std::string& name = f.name;
  const std::string& show = f.show;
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
void on_cmd_peer_notice(Tptl_protocol* protocol, const uint8_t* packet, uint32_t length) {
  tag_relay_notice_fields notice;
  if (!read_relay_to_user(packet, length, notice)) return;
  protocol->post(KVM_PEER_NOTICE, notice.sender, notice.target);
}

void on_cmd_user_info(Tptl_protocol* protocol, const uint8_t* packet, uint32_t length) {
  tag_user_info_fields info;
  if (!read_user_info(packet, length, info)) return;
  Tdirectory* dir = protocol->directory();
  if (!dir) return;
  dir->users.set_name_show(info.uid, info.name, info.show, info.sex);
  dir->users.set_contact_texts(info.uid, info.tel, info.mobile, info.jobs);
  if (dir->users.find_user(info.uid)) protocol->post(KVM_USER_TEXTS, info.uid);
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
  tag_user_texts texts;
  if (!read_user_texts(packet, length, texts)) return;
  const uint32_t uid = texts.uid;
  const std::string& name = texts.name;
  const std::string& show = texts.show;
  const uint8_t sex = texts.sex;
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
  tag_dept_notice notice;
  if (!read_dept_notice(packet, length, notice)) return;
  const uint16_t change = notice.change, level = notice.level, order = notice.order;
  const uint32_t did = notice.did, parent = notice.parent;
  const std::string& name = notice.name;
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
  tag_rights_notice notice;
  if (!read_rights_notice(packet, length, notice)) return;
  if (notice.uid != protocol->own_uid()) return;
  bool values[kRightsFlagCount];
  for (size_t i = 0; i < kRightsFlagCount; ++i) values[i] = notice.flags[i] == 1;
  // The value is the personal disk's quota.
  if (Trun_edisklist* disk_list = protocol->edisk_list()) disk_list->set_quota(kQuotaPersonal, notice.value);
  if (Tdirectory* dir = protocol->directory()) dir->permission.set_flags_14_to_20(values);
  protocol->post(KVM_OWN_RIGHTS, 0, 0);
}

void on_cmd_profile(Tptl_protocol* protocol, const uint8_t* packet, uint32_t length) {
  // The profile is never compressed: the stream is read in place from the offset at +12.
  tag_profile_reply_fields reply;
  if (!read_profile_reply(packet, length, reply)) {
    log_error("profile reply of %u bytes cut short or laid out outside the packet; dropped", length);
    return;
  }
  const uint32_t uid = reply.uid;
  const int32_t age = static_cast<int32_t>(reply.profile.age);
  const uint32_t version = reply.version;
  // Each text is kept to the server's limit (the terminator counted).
  static constexpr size_t kLimits[kProfileTextCount] = {33, 129, 33, 256, 33, 33, 65, 65, 256, 513};
  std::string(&t)[kProfileTextCount] = reply.profile.texts;
  for (size_t i = 0; i < kProfileTextCount; ++i) {
    if (t[i].size() > kLimits[i] - 1) t[i].resize(kLimits[i] - 1);
  }
  const std::string &tel = t[0], &job = t[1], &fax = t[2], &email = t[3], &mobile = t[4], &birthday = t[5],
                    &province = t[6], &city = t[7], &website = t[8], &others = t[9];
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
  tag_new_account_fields account;
  if (length < kNewAccountNeeded || !read_new_account(packet, length, account)) return;
  const uint32_t did = account.did;
  tag_member_fields f;
  f.uid = account.uid;
  f.account = account.account;
  f.name = account.name;
  f.sex = account.sex;
  Tdirectory* dir = protocol->directory();
  // An account in a department the client does not know creates nothing.
  if (!dir || !merge_member(*dir, did, f)) return;
  protocol->post(KVM_USER_RECORD, f.uid);
}

void on_cmd_user_added(Tptl_protocol* protocol, const uint8_t* packet, uint32_t length) {
  tag_user_notice notice;
  if (!read_user_notice(packet, length, notice)) return;
  const uint16_t change = notice.change;
  const uint32_t did = notice.did;
  tag_member_fields f;
  f.uid = notice.uid;
  f.name = notice.name;
  f.account = notice.account;
  f.show = notice.show;
  f.order = notice.order;
  if (change == 1) {
    // The main window takes the user out of its tree (the lists keep the record).
    protocol->post(KVM_USER_REMOVED, f.uid);
    return;
  }
  if (change != 0) return;
  f.sex = notice.sex;
  Tdirectory* dir = protocol->directory();
  if (!dir || !merge_member(*dir, did, f)) return;
  protocol->post(KVM_USER_JOINED, f.uid);
}

void on_cmd_org_order(Tptl_protocol* protocol, const uint8_t* packet, uint32_t length) {
  tag_org_order order;
  if (!read_org_order(packet, length, order)) {
    log_error("display order of a packet of %u bytes does not fit it; dropped", length);
    return;
  }
  if (order.data == nullptr) {
    // The order did not fit the packet: it comes as a list download.
    Trun_base* base = protocol->base();
    if (auto q = protocol->queue()) q->push(base ? base->my_uid : 0, protocol->owner(), kListOrder, nullptr);
    return;
  }
  // The blob (u32 unpacked size, zlib stream) lies inside the received packet.
  Tdirectory* dir = protocol->directory();
  Tdll_zlib* zlib = protocol->zlib();
  if (!dir || !zlib) return;
  std::vector<uint8_t> raw;
  bool exact = false;
  if (unpack_snapshot(*zlib, order.data, order.snapshot_size, raw, exact) &&
      apply_org_order(*dir, raw.data(), raw.size())) {
    protocol->post(KVM_ORDER_APPLIED, 0, 0);
  }
}

void on_cmd_user_moved(Tptl_protocol* protocol, const uint8_t* packet, uint32_t length) {
  uint32_t moved[3] = {0, 0, 0};  // the user, the department left, the department entered
  if (!read_user_moved(packet, length, moved)) return;
  const uint32_t uid = moved[0], from = moved[1], to = moved[2];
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
