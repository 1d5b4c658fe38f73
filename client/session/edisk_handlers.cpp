// Handlers of the cloud-disk change notices the kernel relays (2505 shared disk, 2506 a
// department's disk, 2507 a rename): each copies the packet's fields into a record and posts it
// to the main window (2140, 2141, 2142, the record owned by the message), only when the signed-in
// user may see that disk: permission 14 for the shared disk, 17 for the department disk and 20 for
// the own disk. A department notice reaches the cache only for the user's own (first) department,
// whose disk the cache lists; a rename of a personal disk only when it is the user's own disk (a
// notice of the user's other session). They run on the session's connection thread and read only
// within the received length.
#include <cstddef>
#include <memory>
#include <string>

#include "client/foundation/run_base.h"
#include "client/session/directory.h"
#include "client/session/packet_io.h"
#include "client/session/ptl_handlers.h"
#include "client/transfer/core/edisk_list.h"
#include "framework/notice_packets.h"

namespace kv {

namespace {

bool may_see(Tptl_protocol* protocol, int right) {
  Tdirectory* dir = protocol->directory();
  return dir != nullptr && dir->permission.has(right);
}

uint32_t own_dept(Tptl_protocol* protocol) {
  Tdirectory* dir = protocol->directory();
  uint32_t uid = protocol->own_uid();
  return dir != nullptr && uid != 0 ? dir->users.first_dept_of_user(uid) : 0;
}

// A path into a record's field, cut and terminated there.
template <size_t N>
void copy_text(char (&out)[N], const std::string& text) {
  set_fixed_text(out, N, text);
}

}  // namespace

void on_cmd_edisk_file_notice(Tptl_protocol* protocol, const uint8_t* packet, uint32_t length) {
  tag_disk_file_notice_fields f;
  if (!read_disk_file_notice(packet, length, f) || !may_see(protocol, Trun_permission::edisk_share_switch)) return;
  auto r = std::make_unique<tag_edisk_notice>();
  r->kind = f.change;
  copy_text(r->path, f.path);
  r->value = f.size;
  KVM_EDISK_SHARE_NOTICE.post(protocol->owner(), std::move(r));
}

void on_cmd_edisk_share_notice(Tptl_protocol* protocol, const uint8_t* packet, uint32_t length) {
  tag_disk_share_notice_fields f;
  if (!read_disk_share_notice(packet, length, f) || !may_see(protocol, Trun_permission::edisk_dept_switch)) return;
  if (f.dept == 0 || f.dept != own_dept(protocol)) return;
  auto r = std::make_unique<tag_edisk_dept_notice>();
  r->did = f.dept;
  r->kind = f.change;
  copy_text(r->path, f.path);
  r->value = f.size;
  KVM_EDISK_DEPT_NOTICE.post(protocol->owner(), std::move(r));
}

void on_cmd_edisk_rename_notice(Tptl_protocol* protocol, const uint8_t* packet, uint32_t length) {
  tag_disk_rename_notice_fields f;
  if (!read_disk_rename_notice(packet, length, f)) return;
  if (f.area == kDiskShared) {
    if (!may_see(protocol, Trun_permission::edisk_share_switch)) return;
  } else if (f.area == kDiskDept) {
    if (!may_see(protocol, Trun_permission::edisk_dept_switch) || f.dept == 0 || f.dept != own_dept(protocol)) return;
  } else {
    if (!may_see(protocol, Trun_permission::edisk_user_switch) || f.area != kDiskPersonal ||
        f.own != protocol->own_uid())
      return;
  }
  auto r = std::make_unique<tag_edisk_rename_notice>();
  r->id = f.dept;
  r->disk_type = f.area;
  copy_text(r->old_path, f.old_path);
  copy_text(r->new_path, f.new_path);
  r->folder = f.folder ? 1 : 0;
  KVM_EDISK_RENAME_NOTICE.post(protocol->owner(), std::move(r));
}

}  // namespace kv
