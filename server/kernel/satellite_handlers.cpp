// Satellite registration (6501 login server, 6601 cloud-disk server, 6701 SDK server) and the
// 36-byte reload command 4003 with its sub-types and forwarding.
//
// Threads: the handlers run on engine workers; the satellite links are atomic tag_links. The
// dispatch table already refuses registrations from addresses that are neither loopback nor
// listed in [base] trustedip.
#include <cstring>
#include <mutex>
#include <vector>

#include "framework/ad_packets.h"
#include "framework/packet.h"
#include "framework/satellite_packets.h"
#include "platform/log.h"
#include "server/kernel/clubs.h"
#include "server/kernel/kernel.h"
#include "server/kernel/kernel_links.h"
#include "server/kernel/messages.h"
#include "server/kernel/worker.h"

namespace kv {

namespace {
constexpr size_t kSnapshotInline = 7167;  // largest department snapshot sent inside a 4007
}  // namespace

void Tfun_worker::on_gate_attach(tag_iocp_node* node) {
  tag_register_fields registered;
  if (!read_register(node->buffer, static_cast<size_t>(node->length), registered)) return drop(node, kDropShort);
  gate_status1 = registered.status1;
  gate_status2 = registered.status2;
  main_.take_up(node, &gate, kStateGate);
  gate.set(node);
  uint8_t reply[kAttachReplyWideSize];
  write_register_reply(reply, kCmdGateAttach, sizeof reply, 1);
  main_.send_to_node(node, reply, sizeof reply);
  send_monitor_status();
}

void Tfun_worker::on_drive_attach(tag_iocp_node* node) {
  main_.take_up(node, &drive, kStateDrive);
  drive.set(node);
  uint8_t reply[kDriveAttachReplySize];
  write_register_reply(reply, kCmdDriveAttach, sizeof reply, 1);
  main_.send_to_node(node, reply, sizeof reply);
  send_monitor_status();
}

void Tfun_worker::on_link_attach(tag_iocp_node* node) {
  uint32_t magic = 0;
  if (!read_register_kind(node->buffer, static_cast<size_t>(node->length), magic) || magic != kLinkRegisterMagic) {
    kvpump::store_state(node, kStateClosing);
    main_.close_node(node);
    return;
  }
  main_.take_up(node, &link, kStateLink);
  link.set(node);
  uint8_t reply[kAttachReplyWideSize];
  write_register_reply(reply, kCmdLinkAttach, sizeof reply, kLinkRegisterMagic);
  main_.send_to_node(node, reply, sizeof reply);
  send_monitor_status();
}

bool Tfun_worker::reload_by_type(uint16_t sub_type, const uint8_t* packet, uint32_t length) {
  Tsvr_config* cfg = main_.config();
  Tlst_userlist* list = main_.userlist();
  if (!cfg) return false;
  switch (sub_type) {
    case 1:
      cfg->read_update_url();
      return true;
    case 2:
      cfg->read_channel_digest();
      return true;
    case 3: {
      cfg->read_filesetting();
      uint8_t out[kServerValuesSize];
      const tag_file_settings files = cfg->file_settings();
      write_server_values(out, static_cast<uint32_t>(files.maxsize), static_cast<uint32_t>(files.offlinemaxsize));
      if (list) list->broadcast_to_online(out, sizeof out, 0);
      return true;
    }
    case 4:
      cfg->read_signup();
      return true;
    case 5: {
      std::lock_guard<std::mutex> guard(focus_text_lock());
      cfg->read_focus();
      return true;
    }
    case 6: {
      // The department snapshot is rebuilt and announced with 4007; the bytes travel along when
      // they fit the packet.
      build_dept_snapshot();
      with_dept_snapshot([&](const uint8_t* data, size_t size) {
        const bool inline_bytes = data && size > 0 && size <= kSnapshotInline;
        const std::vector<uint8_t> out = write_org_order(static_cast<uint32_t>(size), inline_bytes ? data : nullptr);
        if (list) list->broadcast_to_online(out.data(), static_cast<uint32_t>(out.size()), 0);
      });
      return true;
    }
    case 7:
    case 8: {
      uint8_t out[kAdNoticeSize];
      write_ad_notice(out, sub_type);
      if (list) list->broadcast_to_online(out, sizeof out, 0);
      return true;
    }
    case 9: {
      uint32_t club = 0;
      if (!read_reload_club(packet, length, club)) return false;
      club_delete(*this, club, 0, nullptr);
      return true;
    }
    case 11:
      cfg->read_config();
      return true;
    case 14:
      notify_gate(14);
      return true;
    case 16: {
      tag_reload reload;
      if (!read_reload(packet, length, reload)) return false;
      uint8_t out[kUserMovedSize];
      write_user_moved(out, reload.values);
      if (list) list->broadcast_to_online(out, sizeof out, 0);
      return true;
    }
    case 18:
      send_on_link(main_, link, packet, length);
      return true;
    default:  // 0, 10, 12, 13, 15, 17, 19 and above: nothing
      return true;
  }
}

void Tfun_worker::on_reload(tag_iocp_node* node) {
  const uint32_t length = static_cast<uint32_t>(node->length);
  uint16_t sub_type = 0;
  if (!read_reload_sub_type(node->buffer, length, sub_type)) return drop(node, kDropShort);
  if (!main_.config()) return;
  // A packet too short for the fields of its sub-type is dropped whole, forwarding included.
  if (!reload_by_type(sub_type, node->buffer, length)) return;
  send_on_link(main_, gate, node->buffer, length);
}

}  // namespace kv
