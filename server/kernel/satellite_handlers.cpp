// Satellite registration (6501 login server, 6601 cloud-disk server, 6701 SDK server) and the
// 36-byte reload command 4003 with its sub-types and forwarding.
//
// Threads: the handlers run on engine workers; the satellite links are atomic tag_links. The
// dispatch table already refuses registrations from addresses that are neither loopback nor
// listed in [base] trustedip.
#include <cstring>
#include <mutex>
#include <vector>

#include "framework/packet.h"
#include "platform/log.h"
#include "server/kernel/clubs.h"
#include "server/kernel/kernel.h"
#include "server/kernel/kernel_links.h"
#include "server/kernel/messages.h"
#include "server/kernel/worker.h"

namespace kv {

namespace {
constexpr uint32_t kLinkMagic = 800;
constexpr size_t kSnapshotInline = 7167;  // largest department snapshot sent inside a 4007
}  // namespace

void Tfun_worker::on_gate_attach(tag_iocp_node* node) {
  if (node->length < 23) return;  // the two status bytes lie at +21 and +22
  gate_status1 = node->buffer[21];
  gate_status2 = node->buffer[22];
  node->state = kStateGate;
  gate.set(node);
  uint8_t reply[24] = {};
  write_fixed_head(reply, kCmdGateAttach, sizeof reply);
  store_u32(reply + 16, 1);
  main_.send_to_node(node, reply, sizeof reply);
  send_monitor_status();
}

void Tfun_worker::on_drive_attach(tag_iocp_node* node) {
  node->state = kStateDrive;
  drive.set(node);
  uint8_t reply[20] = {};
  write_fixed_head(reply, kCmdDriveAttach, sizeof reply);
  store_u32(reply + 16, 1);
  main_.send_to_node(node, reply, sizeof reply);
  send_monitor_status();
}

void Tfun_worker::on_link_attach(tag_iocp_node* node) {
  uint32_t magic = 0;
  TMemGet in(node->buffer, static_cast<uint32_t>(node->length));
  if (!in.u32_at(16, magic) || magic != kLinkMagic) {
    node->state = kStateClosing;
    main_.close_node(node);
    return;
  }
  node->state = kStateLink;
  link.set(node);
  uint8_t reply[24] = {};
  write_fixed_head(reply, kCmdLinkAttach, sizeof reply);
  store_u32(reply + 16, kLinkMagic);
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
      uint8_t out[24] = {};
      write_fixed_head(out, kCmdServerValues, sizeof out);
      const tag_file_settings files = cfg->file_settings();
      store_u32(out + 16, static_cast<uint32_t>(files.maxsize));
      store_u32(out + 20, static_cast<uint32_t>(files.offlinemaxsize));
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
        std::vector<uint8_t> out(32 + (inline_bytes ? size : 0), 0);
        write_packet_head(out.data(), kCmdOrgOrder, static_cast<uint32_t>(out.size()));
        store_u32(out.data() + 12, 32);
        store_u32(out.data() + 16, static_cast<uint32_t>(size));
        store_u32(out.data() + 24, inline_bytes ? 1 : 0);
        if (inline_bytes) std::memcpy(out.data() + 32, data, size);
        if (list) list->broadcast_to_online(out.data(), static_cast<uint32_t>(out.size()), 0);
      });
      return true;
    }
    case 7:
    case 8: {
      uint8_t out[20] = {};
      write_fixed_head(out, kCmdAdNotice, sizeof out);
      store_u16(out + 16, sub_type);
      if (list) list->broadcast_to_online(out, sizeof out, 0);
      return true;
    }
    case 9:
      if (length < 24) return false;
      club_delete(*this, load_u32(packet + 20), 0, nullptr);
      return true;
    case 11:
      cfg->read_config();
      return true;
    case 14:
      notify_gate(14);
      return true;
    case 16: {
      if (length < kReloadSize) return false;
      uint8_t out[24] = {};
      write_packet_head(out, kCmdUserMoved, sizeof out);
      store_u32(out + 12, load_u32(packet + 24));
      store_u32(out + 16, load_u32(packet + 28));
      store_u32(out + 20, load_u32(packet + 32));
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
  if (length < 20 || !main_.config()) return;
  const uint16_t sub_type = static_cast<uint16_t>(load_u32(node->buffer + 16) & 0xFFFF);
  // A packet too short for the fields of its sub-type is dropped whole, forwarding included.
  if (!reload_by_type(sub_type, node->buffer, length)) return;
  send_on_link(main_, gate, node->buffer, length);
}

}  // namespace kv
