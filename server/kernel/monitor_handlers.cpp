// Monitor, notices and broadcast relays: the monitor attach with its status and usage text, the
// notices to uid lists (4002, 4008) and to departments (955), the focus advert text (951), the
// broadcasts (2505-2507, 4004-4006) and the peer-to-peer relay 2002 over TCP.
//
// Threads: every handler runs on an engine worker. The monitor link is an atomic tag_link; the
// usage text and the focus text are read and written under locks of this file. Users are reached
// through the online-user table, whose lock each walk holds.
#include <algorithm>
#include <cstring>
#include <mutex>
#include <vector>

#include "framework/ad_packets.h"
#include "framework/notice_packets.h"
#include "framework/packet.h"
#include "framework/relay_packets.h"
#include "framework/satellite_packets.h"
#include "framework/session_packets.h"
#include "framework/user_access.h"
#include "platform/log.h"
#include "server/kernel/heldmessages.h"
#include "server/kernel/kernel.h"
#include "server/kernel/kernel_links.h"
#include "server/kernel/session.h"
#include "server/kernel/worker.h"

namespace kv {

namespace {

std::mutex g_usage_lock;  // Tfun_worker::usage_text

constexpr uint32_t kAdvertTextLimit = 2047;

// Keeps the first of each value, in order: a list that names an id twice reaches it once.
std::vector<uint32_t> unique_ids(std::vector<uint32_t> ids) {
  std::vector<uint32_t> out;
  out.reserve(ids.size());
  for (uint32_t id : ids) {
    if (std::find(out.begin(), out.end(), id) == out.end()) out.push_back(id);
  }
  return out;
}

}  // namespace

std::mutex& focus_text_lock() {
  static std::mutex lock;
  return lock;
}

int send_on_link(Tsvr_main& main, const tag_link& link, const void* data, uint32_t length) {
  tag_iocp_node* node = link.node.load();
  if (!link.attached.load() || !node) return 0;
  return main.send(node, link.generation.load(), data, length);
}

std::string first_desktop_address(Tsvr_main& main, tag_user_record* user) {
  if (!user) return {};
  for (const tag_session* s : user->sessions) {
    if (s->kind != 1 || !s->node) continue;
    if (!main.node_current(s->node, s->generation)) continue;
    return fixed_text(s->node->peer_ip, sizeof s->node->peer_ip);
  }
  return {};
}

// ---------------------------------------------------------------------------------------------
// Monitor

void Tfun_worker::send_monitor_status() {
  if (!monitor.attached.load()) return;
  tag_monitor_status status;
  status.gate = gate.attached.load() ? 1 : 0;
  status.gate_status1 = gate_status1.load();
  status.gate_status2 = gate_status2.load();
  status.drive = drive.attached.load() ? 1 : 0;
  status.database = db_ && db_->db_ping() ? 1 : 0;
  status.link = link.attached.load() ? 1 : 0;
  // Chat messages held for the database, and messages the hold could not take (lost for their
  // offline recipients) since the start.
  status.held = held_ ? static_cast<uint32_t>(held_->held()) : 0;
  status.lost = held_ ? static_cast<uint32_t>(held_->lost()) : 0;
  uint8_t out[kMonitorStatusSize];
  write_monitor_status(out, status);
  send_on_link(main_, monitor, out, sizeof out);
}

void Tfun_worker::on_monitor_attach(tag_iocp_node* node) {
  main_.take_up(node, &monitor, kStateMonitor);
  monitor.set(node);
  uint8_t text[kMonitorTextSize];
  bool have_text = false;
  {
    std::lock_guard<std::mutex> guard(g_usage_lock);
    if (usage_text[0] != 0) {
      have_text = true;
      write_monitor_text(text, std::string_view(usage_text, strnlen(usage_text, sizeof usage_text)));
    }
  }
  if (have_text) main_.send_to_node(node, text, sizeof text);
  send_monitor_status();
}

void Tfun_worker::on_monitor_text(tag_iocp_node* node) {
  const uint32_t length = static_cast<uint32_t>(node->length);
  std::string_view received;
  if (!read_usage_text(node->buffer, length, received)) return drop(node, kDropShort);  // not even one byte of text
  {
    std::lock_guard<std::mutex> guard(g_usage_lock);
    std::memset(usage_text, 0, sizeof usage_text);
    const size_t n = std::min<size_t>(received.size(), sizeof usage_text - 1);
    std::memcpy(usage_text, received.data(), n);
  }
  send_on_link(main_, monitor, node->buffer, length);
}

// ---------------------------------------------------------------------------------------------
// Notices to lists

void Tfun_worker::on_relay_to_list(tag_iocp_node* node) {
  const uint32_t length = static_cast<uint32_t>(node->length);
  tag_list_relay_fields in;
  if (!read_list_relay(node->buffer, length, in)) return drop(node, kDropShort);
  const uint32_t fixed = in.part;
  std::vector<uint8_t> part(node->buffer, node->buffer + fixed);
  store_u32(part.data(), fixed);
  Tlst_userlist* list = main_.userlist();
  if (!list) return;
  for (uint32_t uid : unique_ids(std::move(in.uids))) list->send_to_user(uid, part.data(), fixed, false, true);
}

void Tfun_worker::on_notice_to_list(tag_iocp_node* node) {
  const uint32_t length = static_cast<uint32_t>(node->length);
  tag_list_rights_fields in;
  if (!read_list_rights(node->buffer, length, in)) return drop(node, kDropShort);
  tag_rights_notice notice;
  std::memcpy(notice.flags, in.flags, kRightsFlagCount);
  notice.value = in.value;
  Tlst_userlist* list = main_.userlist();
  if (!list) return;
  for (uint32_t uid : unique_ids(std::move(in.uids))) {
    uint8_t out[kRightsNoticeSize];
    notice.uid = uid;
    write_rights_notice(out, notice);
    list->send_to_user(uid, out, sizeof out);
  }
}

void Tfun_worker::on_focus_text(tag_iocp_node* node) {
  Tsvr_config* cfg = main_.config();
  std::vector<uint8_t> out;
  {
    std::lock_guard<std::mutex> guard(focus_text_lock());
    uint32_t n = 0;
    if (cfg && cfg->focus_enabled) n = std::min<uint32_t>(cfg->focus_length, Tsvr_config::kFocusSize);
    out = write_ad_focus(std::string_view(n ? cfg->focus_text : "", n));
  }
  main_.send_to_node(node, out.data(), static_cast<uint32_t>(out.size()));
}

void Tfun_worker::on_multi_relay(tag_iocp_node* node) {
  const uint32_t length = static_cast<uint32_t>(node->length);
  TMemGet in(node->buffer, length, 12);
  uint16_t count = 0;
  if (!in.get_u16(count)) return drop(node, kDropShort);
  std::vector<uint32_t> depts(count);
  for (uint32_t& d : depts) {
    if (!in.get_u32(d)) return drop(node, kDropShort);
  }
  tag_ad_settings notice;
  for (uint16_t* v : {&notice.enabled, &notice.second, &notice.width, &notice.refresh}) {
    if (!in.get_u16(*v)) return drop(node, kDropShort);
  }
  if (!in.get_string(notice.address)) return drop(node, kDropShort);  // the text must end inside the packet
  if (notice.address.size() > kAdvertTextLimit) notice.address.resize(kAdvertTextLimit);
  const std::vector<uint8_t> out = write_ad_settings_packet(notice);
  const uint32_t total = static_cast<uint32_t>(out.size());
  Tlst_userlist* list = main_.userlist();
  if (!list) return;
  for (uint32_t did : unique_ids(std::move(depts))) list->send_to_group_key(did, out.data(), total, 0);
}

// ---------------------------------------------------------------------------------------------
// Broadcasts

bool Tfun_worker::disk_notice_allowed(uint32_t uid, uint32_t command, uint32_t dept,
                                      const tag_disk_notice_route& route) {
  switch (command) {
    case kCmdDiskFileNotice:  // the shared disk changed
      return has_right(uid, kRightEdiskShareWrite);
    case kCmdDiskShareNotice:  // a department's disk changed
      return has_right(uid, kRightEdiskDeptWrite) && is_dept_member(uid, dept);
    case kCmdDiskRenameNotice:  // a rename: the area 0 the shared disk, 1 a department's, else the own disk
      if (!route.has_area) return false;
      if (route.area == 0) return has_right(uid, kRightEdiskShareWrite);
      if (route.area == 1) return has_right(uid, kRightEdiskDeptWrite) && is_dept_member(uid, dept);
      return has_right(uid, kRightEdiskUserSwitch);
    default:
      return false;
  }
}

void Tfun_worker::on_broadcast(tag_iocp_node* node) {
  const uint32_t length = static_cast<uint32_t>(node->length);
  const uint32_t command = packet_command(node->buffer);
  Tlst_userlist* list = main_.userlist();
  if (!list) return;
  uint32_t dept = 0;
  uint32_t skip = 0;
  tag_disk_notice_route route;
  switch (command) {
    case kCmdDiskFileNotice:
    case kCmdDiskShareNotice:
    case kCmdDiskRenameNotice:
      if (!read_disk_notice_route(node->buffer, length, route)) return drop(node, kDropShort);
      dept = route.dept;
      skip = route.own;
      break;
    case kCmdUserTexts:
    case kCmdDeptChange:
    case kCmdUserAdded:
      list->broadcast_to_online(node->buffer, length, 0);
      return;
    default:
      return;
  }
  // The skipped uid is the sending user's own id: a client session speaks only for itself, and
  // only of a disk it may write: the shared disk with its write right, a department's disk with
  // that right and as a member of the department.
  if (kvpump::load_state(node) == kStateSession) {
    uint32_t own = 0;
    if (!node_session_uid(main_.userlist(), node, own) || own != skip) {
      refuse(node, kDropNotOwn);
      return;
    }
    if (!disk_notice_allowed(own, command, dept, route)) {
      refuse(node, kDropNotAllowed);
      return;
    }
  }
  if (command == kCmdDiskFileNotice || (command == kCmdDiskRenameNotice && dept == 0)) {
    list->broadcast_to_online(node->buffer, length, skip);
  } else {
    list->send_to_group_key(dept, node->buffer, length, skip);
  }
}

// ---------------------------------------------------------------------------------------------
// Peer-to-peer relay over TCP

void Tfun_worker::on_relay_p2p_address(tag_iocp_node* node) {
  const uint32_t length = static_cast<uint32_t>(node->length);
  tag_p2p_route route;
  if (!read_p2p_route(node->buffer, length, route)) return;
  const uint32_t sender = route.sender;
  const uint32_t target = route.target;
  uint32_t own = 0;
  if (!node_session_uid(main_.userlist(), node, own) || own != sender) {
    refuse(node, kDropNotOwn);
    return;
  }
  std::vector<uint8_t> out(node->buffer, node->buffer + length);
  Tlst_userlist* list = main_.userlist();
  if (!list) return;
  Tsend_targets targets;
  list->with_user(target, [&](tag_user_record* user) {
    if (!user || !Tlst_userlist::is_online(user)) return;
    std::string address = first_desktop_address(main_, user);
    bool has_desktop = std::any_of(user->sessions.begin(), user->sessions.end(),
                                   [](const tag_session* s) { return s->kind == 1; });
    if (has_desktop) {
      set_p2p_address_receiver(out.data(), out.size(), address);
    }
    list->collect_sessions(user, false, targets);
  });
  list->send_to_targets(targets, out.data(), length);
}

static_assert(kP2pAddressSize == 944, "the relay 2002 is 944 bytes");

}  // namespace kv
