// The sign-in exchange: login request 12 and its reply, attach request 13 (in run_net.cpp) and its
// reply, the version check, the steps of the sign-in chain that move from the login server to the
// kernel, and the relay 27.
#include <cstdio>
#include <cstring>
#include <memory>

#include "client/foundation/fun_commoncc.h"
#include "client/foundation/run_base.h"
#include "client/session/directory.h"
#include "client/session/packet_io.h"
#include "client/session/ptl_handlers.h"
#include "client/session/run_net.h"
#include "client/session/session_messages.h"
#include "framework/commands.h"
#include "framework/login_packets.h"
#include "framework/session_packets.h"
#include "platform/log.h"

namespace kv {

namespace {

// A login reply whose total length is exactly this is not a login reply the client handles.
constexpr uint32_t kIgnoredLoginReplyLength = 7196;

// Queues a list download of that kind on the protocol's current queue.
void queue_list(Tptl_protocol* protocol, uint32_t value, uint32_t kind) {
  if (auto q = protocol->queue()) q->push(value, protocol->owner(), kind, nullptr);
}

}  // namespace

uint32_t send_login_request(Tptl_protocol* protocol, std::string_view account, std::string_view password_digest,
                            std::string_view address, uint32_t port) {
  Trun_net* net = protocol ? protocol->net() : nullptr;
  if (!net) return 0;
  uint8_t r[kLoginRequestSize];
  write_login_request(r, account, password_digest, address, port);
  uint32_t sent = net->send(r, sizeof r);
  // The digest is a secret: the request's copy is wiped.
  std::memset(r, 0, sizeof r);
  return sent;
}

int check_client_version(Tptl_protocol* protocol, const std::string& server_version, const std::string& update_text,
                         const std::string& local_version) {
  if (server_version.empty()) return 0;
  if (Tfun_commoncc::is_newer_version(server_version, local_version)) {
    // Posted with its own copy of the texts: the connection thread never waits for the main
    // window, which may be joining it.
    auto texts = std::make_unique<tag_newer_client>();
    texts->server_version = server_version;
    texts->update_text = update_text;
    KVM_NEWER_CLIENT.post(protocol->owner(), std::move(texts));
    return 1;
  }
  if (server_version != local_version) {
    KVM_LOGIN_REFUSED.post(protocol->owner(), kLoginReasonVersion, 0);
    return 1;
  }
  return 0;
}

void on_login_reply(Tptl_protocol* protocol, const uint8_t* packet, uint32_t length) {
  protocol->org_changed = 0;
  if (length == kIgnoredLoginReplyLength) return;
  tag_login_reply_fields r;
  const Tlogin_reply_read got = read_login_reply(packet, length, r);
  if (got == Tlogin_reply_read::cut_head) {
    log_error("login reply of %u bytes is too short; dropped", length);
    return;
  }
  Trun_base* base = protocol->base();
  if (!base) return;
  if (got == Tlogin_reply_read::refused) {
    // A refusal may end before its texts (the deny list's, the push-out notice): they are then empty.
    if (check_client_version(protocol, r.version, r.update_url, protocol->local_version) == 0) {
      KVM_LOGIN_REFUSED.post(protocol->owner(), r.reason, 0);
    }
    return;
  }
  if (got == Tlogin_reply_read::cut_texts) {
    log_error("login reply of %u bytes ends inside its texts; dropped", length);
    return;
  }
  if (check_client_version(protocol, r.version, r.update_url, protocol->local_version) == 1) return;
  if (got != Tlogin_reply_read::signed_in) {
    log_error("login reply of %u bytes ends inside its fields; dropped", length);
    return;
  }
  // Everything is there: store it.
  const tag_login_grant& v = r.grant;
  base->p2pport = v.p2p_port;
  base->maxsize = v.max_size;
  base->offlinemaxsize = v.offline_max_size;
  base->groupmaxsize = v.group_max_size;
  base->forcett = v.force_server != 0;
  protocol->set_edisk_quotas(v.disk_sizes);
  protocol->login_extras.permission_text = v.permission;
  protocol->login_extras.third_text = r.sex;
  // The rights apply at once (before the lists are counted and the client goes online); without
  // the lists yet they apply when the first list is parsed.
  protocol->login_rights_pending = 1;
  apply_login_rights(protocol);
  base->update_main_title(v.company.c_str());
  base->check_new_version(protocol->local_version.c_str(), v.report.c_str());
  base->edisk_off = v.no_file_server != 0;
  if (v.no_file_server == 0) base->set_file_server(v.clear != 0, v.file_server.c_str(), v.file_port);
  base->remote_desktop_port = v.desk_port;
  base->disablelwmsg = v.no_long_message != 0;
  base->disableclub = v.no_club != 0;
  base->disableemoji = v.no_emoji != 0;
  // The version is kept only once its organisation list has arrived (on_work_organisation): a
  // failed download is fetched again at the next sign-in.
  if (v.data_version != protocol->org_version) {
    protocol->org_changed = 1;
    protocol->org_version_pending = v.data_version;
  }
  base->kernelport = v.kernel_port;
  base->set_chat_ad(v.ad_url.c_str(), v.ad_on != 0, v.ad_width, v.ad_option != 0 ? 1 : 0, v.ad_refresh);
  base->webport = v.web_port;
  const uint32_t uid = r.uid;
  base->set_my_account(uid, r.name.c_str(), r.show.c_str(), r.sex.c_str());
  base->uid_text = std::to_string(uid);
  base->uid_wtext = std::u16string(base->uid_text.begin(), base->uid_text.end());
  // Posted, not sent: the main window handles it before the completion of the list queued next,
  // and the connection thread never waits for a window that may be joining it.
  KVM_LOGIN_ACCEPTED.post(protocol->owner(), uid);
  if (protocol->org_changed) {
    queue_list(protocol, uid, 8);
  } else {
    queue_club_list(protocol);
  }
}

bool is_push_out_notice(Tptl_protocol* protocol, const uint8_t* packet, uint32_t length) {
  tag_push_out_fields f;
  return length == kPushOutSize && read_push_out(packet, length, f) && f.failed != 0 && f.reason == kPushOutReason &&
         f.uid != 0 && f.uid == protocol->own_uid();
}

void on_push_out_notice(Tptl_protocol* protocol, const uint8_t* packet, uint32_t length) {
  if (!is_push_out_notice(protocol, packet, length)) return;
  KVM_LOGIN_REFUSED.post(protocol->owner(), kPushOutReason, 0);
}

void on_attach_reply(Tptl_protocol* protocol, const uint8_t* packet, uint32_t length) {
  uint32_t result = 0;
  if (!read_attach_result(packet, length, result)) {
    log_error("attach reply of %u bytes is too short; dropped", length);
    return;
  }
  if (result != 0) {
    KVM_ATTACH_REFUSED.post(protocol->owner(), result);
    return;
  }
  tag_attach_reply_fields reply;
  Trun_base* base = protocol->base();
  if (!base || !read_attach_reply(packet, length, reply)) {
    log_error("attach reply of %u bytes is too short; dropped", length);
    return;
  }
  base->set_web_password(reply.token.c_str());
  queue_list(protocol, base->my_uid, 9);
  if (Trun_net* net = protocol->net()) net->set_attached();
}

void queue_club_list(Tptl_protocol* protocol) {
  Trun_base* base = protocol->base();
  if (base && base->disableclub) {
    switch_to_kernel(protocol);
    return;
  }
  queue_list(protocol, base ? base->my_uid : 0, 11);
}

void switch_to_kernel(Tptl_protocol* protocol) {
  PostMessage(protocol->owner(), KVM_SWITCH_TO_KERNEL, 0, 0);
  Trun_base* base = protocol->base();
  queue_list(protocol, base ? base->my_uid : 0, 10);
  if (Trun_net* net = protocol->net()) net->stop();
}

void post_online(Tptl_protocol* protocol) {
  apply_login_rights(protocol);
  PostMessage(protocol->owner(), KVM_ONLINE, 0, 0);
}

void queue_groups(Tptl_protocol* protocol) {
  Trun_base* base = protocol->base();
  queue_list(protocol, base ? base->my_uid : 0, 22);
}

void apply_login_rights(Tptl_protocol* protocol) {
  Tdirectory* dir = protocol->directory();
  if (!dir || !protocol->login_rights_pending.exchange(0)) return;
  dir->permission.set_from_text(protocol->login_extras.permission_text);
  dir->depts.update_counts();
}

void on_cmd_relay(Tptl_protocol* protocol, const uint8_t* packet, uint32_t length) {
  tag_relay_notice_fields notice;
  if (!read_relay_desktop(packet, length, notice)) return;
  KVM_RELAYED_PACKET.post(protocol->owner(), notice.sender);
}

}  // namespace kv
