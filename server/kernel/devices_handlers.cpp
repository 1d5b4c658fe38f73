// Mobile devices: registration (11000), preview choice (11001) and badge count (11002) on
// imdevices. None of them is answered. A session registers and changes only its own user's
// device.
//
// Threads: engine workers; the database helpers take pool connections.
#include <cstdlib>
#include <string>

#include "framework/packet.h"
#include "server/kernel/kernel.h"
#include "server/kernel/kernel_links.h"
#include "server/kernel/session.h"
#include "server/kernel/push.h"
#include "server/kernel/worker.h"

namespace kv {

namespace {

constexpr size_t kDeviceText = 256;  // at most 255 bytes and the NUL

// Reads one string field through a fixed buffer; when the read fails, out keeps its old value and
// the caller must stop parsing.
bool get_device_text(TMemGet& in, std::string& out) {
  char buf[kDeviceText];
  if (!in.get_string(buf, sizeof buf)) return false;
  out = buf;
  return true;
}

// Leading digits count and the rest is ignored: "12abc" gives 12, and an empty or non-numeric text
// gives 0.
int decimal(const std::string& text) { return static_cast<int>(std::strtol(text.c_str(), nullptr, 10)); }

}  // namespace

// Parses the whole packet before anything is stored, so a truncated one leaves the database
// untouched.
void Tfun_worker::on_device_register(tag_iocp_node* node) {
  TMemGet in(node->buffer, static_cast<uint32_t>(node->length), 12);
  tag_device_registration reg;
  std::string badge, alert, sound;
  // The order of this list is the order of the fields in the packet; moving an entry shifts all
  // the later ones.
  for (std::string* field : {&reg.appname, &reg.appversion, &reg.devuid, &reg.devtoken, &reg.devname, &reg.devmodel,
                             &reg.devversion, &badge, &alert, &sound, &reg.ioslang}) {
    if (!get_device_text(in, *field)) return;
  }
  uint32_t uid = 0;
  if (!in.get_u32(uid)) return drop(node, kDropShort);
  uint32_t own = 0;
  // The uid in the packet is only a claim: it must equal the uid of the session behind the node.
  if (!node_session_uid(main_.userlist(), node, own) || own != uid) {
    refuse(node, kDropNotOwn);
    return;
  }
  reg.pushbadge = decimal(badge);
  reg.pushalert = decimal(alert);
  reg.pushsound = decimal(sound);
  db_register_device(*db_, uid, reg);
  db_set_ioslang(*db_, reg.devtoken, reg.ioslang);
}

// This packet carries no uid, so the session's own one goes along with the token to the database
// helper.
void Tfun_worker::on_device_preview(tag_iocp_node* node) {
  TMemGet in(node->buffer, static_cast<uint32_t>(node->length), 16);
  uint16_t value = 0;
  char token[kDeviceText];
  if (!in.get_u16(value) || !in.get_string(token, sizeof token)) return drop(node, kDropShort);
  uint32_t own = 0;
  if (!node_session_uid(main_.userlist(), node, own)) return;
  db_set_previewtxt(*db_, token, value, own);
}

void Tfun_worker::on_badge_reset(tag_iocp_node* node) {
  TMemGet in(node->buffer, static_cast<uint32_t>(node->length), 16);
  uint32_t count = 0;
  char token[kDeviceText];
  // The number comes before the token in the packet, and || keeps that reading order.
  if (!in.get_u32(count) || !in.get_string(token, sizeof token)) return drop(node, kDropShort);
  uint32_t own = 0;
  if (!node_session_uid(main_.userlist(), node, own)) return;
  db_set_badge(*db_, token, count, own);
}

}  // namespace kv
