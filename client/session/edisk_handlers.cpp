// Handlers of the cloud-disk change notices the kernel relays (2505 shared disk, 2506 a
// department's disk, 2507 a rename): each copies the packet's fields into a record and posts it
// to the main window (2140, 2141, 2142, the record owned by the message), only when the signed-in
// user may see that disk: permission 14 for the shared disk, 17 for the department disk and 20 for
// the own disk. A department notice reaches the cache only for the user's own (first) department,
// whose disk the cache lists; a rename of a personal disk only when it is the user's own disk (a
// notice of the user's other session). They run on the session's connection thread and read only
// within the received length.
#include <cstring>
#include <memory>

#include "client/foundation/run_base.h"
#include "client/session/directory.h"
#include "client/session/packet_io.h"
#include "client/session/ptl_handlers.h"
#include "client/transfer/core/edisk_list.h"

namespace kv {

namespace {

constexpr uint32_t kFileNoticeSize = 540;
constexpr uint32_t kDeptNoticeSize = 544;
constexpr uint32_t kRenameNoticeSize = 1052;

bool may_see(Tptl_protocol* protocol, int right) {
  Tdirectory* dir = protocol->directory();
  return dir != nullptr && dir->permission.has(right);
}

uint32_t own_dept(Tptl_protocol* protocol) {
  Tdirectory* dir = protocol->directory();
  uint32_t uid = protocol->own_uid();
  return dir != nullptr && uid != 0 ? dir->users.first_dept_of_user(uid) : 0;
}

uint32_t u32_at(const uint8_t* p) {
  uint32_t v;
  std::memcpy(&v, p, 4);
  return v;
}
uint16_t u16_at(const uint8_t* p) {
  uint16_t v;
  std::memcpy(&v, p, 2);
  return v;
}

// A fixed text field copied into a record's field, always terminated.
void copy_text(char* out, size_t size, const uint8_t* field) {
  std::memcpy(out, field, size);
  out[size - 1] = '\0';
}

}  // namespace

void on_cmd_edisk_file_notice(Tptl_protocol* protocol, const uint8_t* packet, uint32_t length) {
  if (!packet || length < kFileNoticeSize || !may_see(protocol, Trun_permission::edisk_share_switch)) return;
  auto r = std::make_unique<tag_edisk_notice>();
  r->kind = u16_at(packet + 20);
  copy_text(r->path, sizeof r->path, packet + 22);
  r->value = u32_at(packet + 536);
  KVM_EDISK_SHARE_NOTICE.post(protocol->owner(), std::move(r));
}

void on_cmd_edisk_share_notice(Tptl_protocol* protocol, const uint8_t* packet, uint32_t length) {
  if (!packet || length < kDeptNoticeSize || !may_see(protocol, Trun_permission::edisk_dept_switch)) return;
  const uint32_t did = u32_at(packet + 16);
  if (did == 0 || did != own_dept(protocol)) return;
  auto r = std::make_unique<tag_edisk_dept_notice>();
  r->did = did;
  r->kind = u16_at(packet + 24);
  copy_text(r->path, sizeof r->path, packet + 26);
  r->value = u32_at(packet + 540);
  KVM_EDISK_DEPT_NOTICE.post(protocol->owner(), std::move(r));
}

void on_cmd_edisk_rename_notice(Tptl_protocol* protocol, const uint8_t* packet, uint32_t length) {
  if (!packet || length < kRenameNoticeSize) return;
  const uint32_t target = u32_at(packet + 16);
  const uint32_t sender = u32_at(packet + 20);
  const uint16_t area = u16_at(packet + 24);
  if (area == kDiskShared) {
    if (!may_see(protocol, Trun_permission::edisk_share_switch)) return;
  } else if (area == kDiskDept) {
    if (!may_see(protocol, Trun_permission::edisk_dept_switch) || target == 0 || target != own_dept(protocol)) return;
  } else {
    if (!may_see(protocol, Trun_permission::edisk_user_switch) || area != kDiskPersonal ||
        sender != protocol->own_uid())
      return;
  }
  auto r = std::make_unique<tag_edisk_rename_notice>();
  r->id = target;
  r->disk_type = area;
  copy_text(r->old_path, sizeof r->old_path, packet + 26);
  copy_text(r->new_path, sizeof r->new_path, packet + 538);
  r->reserved = packet[1050];
  r->folder = packet[1051];
  KVM_EDISK_RENAME_NOTICE.post(protocol->owner(), std::move(r));
}

}  // namespace kv
