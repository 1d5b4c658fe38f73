// Commands 34 and 35: another user's client asks for this computer's network details, and the
// answer to this client's own question. Both run on the session's connection thread; the answer
// goes out through the session, the details land in the user list under its lock, and the main
// window hears of them by message 2247 (no pointer travels with it).
#include <algorithm>
#include <string>

#include "client/foundation/fun_commoncc.h"
#include "client/foundation/run_base.h"
#include "client/foundation/run_charset.h"
#include "client/platform/message_numbers.h"
#include "client/session/directory.h"
#include "client/session/ptl_handlers.h"
#include "client/session/run_net.h"
#include "framework/netinfo_packets.h"

namespace kv {

namespace {

}  // namespace

void Tptl_protocol::note_netinfo_question(uint32_t uid) {
  std::lock_guard<std::mutex> g(netinfo_lock_);
  if (std::find(netinfo_asked_.begin(), netinfo_asked_.end(), uid) != netinfo_asked_.end()) return;
  // A bounded record: the oldest question goes first.
  if (netinfo_asked_.size() >= 64) netinfo_asked_.erase(netinfo_asked_.begin());
  netinfo_asked_.push_back(uid);
}

bool Tptl_protocol::take_netinfo_question(uint32_t uid) {
  std::lock_guard<std::mutex> g(netinfo_lock_);
  auto it = std::find(netinfo_asked_.begin(), netinfo_asked_.end(), uid);
  if (it == netinfo_asked_.end()) return false;
  netinfo_asked_.erase(it);
  return true;
}

void on_cmd_query_netinfo(Tptl_protocol* protocol, const uint8_t* packet, uint32_t length) {
  uint32_t asker = 0, asked = 0;
  if (!read_netinfo_query(packet, length, asker, asked)) return;
  const uint32_t own = protocol->own_uid();
  if (own == 0 || asked != own) return;
  Trun_net* net = protocol->net();
  if (net == nullptr) return;
  tag_netinfo_reply reply;
  reply.answerer = own;
  reply.asker = asker;
  if (net->local_address_text) {
    reply.lan_address = net->local_address_text();
  } else {
    Tfun_commoncc::get_local_ip(reply.lan_address);
  }
  reply.lan_port = net->get_local_port();
  get_mac_address(reply.mac_text);
  uint8_t out[kNetinfoReplySize];
  write_netinfo_reply(out, reply);
  net->send(out, sizeof out);
}

void on_cmd_netinfo_reply(Tptl_protocol* protocol, const uint8_t* packet, uint32_t length) {
  tag_netinfo_reply reply;
  if (packet == nullptr || !read_netinfo_reply(packet, length, reply)) return;
  const uint32_t own = protocol->own_uid();
  if (own == 0 || reply.asker != own) return;
  // Only the answer to a question this client sent.
  if (!protocol->take_netinfo_question(reply.answerer)) return;
  if (Tdirectory* dir = protocol->directory()) {
    dir->users.set_profile(reply.answerer, reply.mac_text.c_str(), reply.lan_address.c_str(), reply.lan_port,
                           reply.seen_address.c_str(), reply.seen_port);
  }
  protocol->post(KVM_NETINFO_REPLY, 0, 0);
}

}  // namespace kv
