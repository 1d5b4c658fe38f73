// The focus advert and advert notices: the request 951 sent after sign-in, and the kernel's
// answers 952 (the focus settings file), 954 (an advert package to fetch) and 955 (the chat
// window's advert settings). The answers run on the session's connection thread: they write the
// focus file, set the settings on the base object and post to the main window (no pointer travels).
#include <string>

#include "client/foundation/run_base.h"
#include "client/platform/message_numbers.h"
#include "client/session/ptl_handlers.h"
#include "client/session/ptl_protocol.h"
#include "client/session/run_net.h"
#include "framework/ad_packets.h"
#include "platform/log.h"
#include "platform/paths.h"

namespace kv {

namespace {
std::string focus_settings_path(const Trun_base& base) { return join_path(base.appdata_folder(), "misc/ad/focus.ini"); }
}  // namespace

void Tptl_protocol::request_ad_focus() {
  Trun_net* n = net();
  Trun_base* b = base();
  if (n == nullptr || b == nullptr) return;
  uint8_t out[kAdFocusRequestSize];
  write_ad_focus_request(out, b->my_uid);
  n->send(out, sizeof out);
}

void on_cmd_ad_focus(Tptl_protocol* protocol, const uint8_t* packet, uint32_t length) {
  std::string_view text;
  if (!read_ad_focus(packet, length, text)) return;
  Trun_base* base = protocol->base();
  if (!text.empty() && base != nullptr) {
    // The file may hold the web password once filled in: the user's own, mode 0600.
    const std::string path = focus_settings_path(*base);
    make_dirs(join_path(base->appdata_folder(), "misc/ad"));
    if (write_file_atomic(path, text, 0600))
      protocol->post(KVM_AD_FOCUS_REPLY, 0, 0);
    else
      log_error("focus advert: %s could not be written", path.c_str());
  }
  protocol->send_ack(0);
}

void on_cmd_ad_notice(Tptl_protocol* protocol, const uint8_t* packet, uint32_t length) {
  uint32_t kind = 0;
  if (!read_ad_notice(packet, length, kind)) return;
  protocol->post(KVM_AD_NOTICE, kind);
}

void on_cmd_ad_settings(Tptl_protocol* protocol, const uint8_t* packet, uint32_t length) {
  tag_ad_settings s;
  if (!read_ad_settings(packet, length, s)) return;
  if (Trun_base* base = protocol->base())
    base->set_chat_ad(s.address.c_str(), s.enabled == 1, s.width, s.second == 1 ? 1 : 0, s.refresh);
  protocol->post(KVM_AD_SETTINGS, 0, 0);
}

}  // namespace kv
