// The main window's network dialogs: its network settings, a colleague's network details and the
// run information. Each is a form of its own that keeps itself in a global; a second command
// while it is open shows the open one.
#include "client/shell/main_window.h"
#include "client/shell/main_window_hub.h"
#include "client/shell/netinfo_form.h"
#include "client/shell/netsetting_form.h"
#include "client/shell/runinfo_form.h"

namespace kv {

void Tfrm_korvu_mainform::show_netinfo_form(uint32_t uid) { ::kv::show_netinfo_form(uid); }

void Tfrm_korvu_mainform::show_runinfo_form() { ::kv::show_runinfo_form(); }

void Tfrm_korvu_mainform::show_netsetting_form() { ::kv::show_netsetting_form(); }

// ---- rows of the hub: network dialogs ----

void Tfrm_korvu_mainform::network_rows(std::vector<HubRow>& rows) {
  using S = HubStep;
  using F = Tfrm_korvu_mainform;
  rows.insert(rows.end(), {
                              {KVM_OPEN_NETSETTING, S::kA, &F::row_open_netsetting, "network settings dialog"},
                              {KVM_NETINFO_REPLY, S::kA, &F::row_netinfo_reply, "network information to its form"},
                          });
}

void Tfrm_korvu_mainform::row_open_netsetting(TMessage&) { spb_netsettingClick(nullptr); }

void Tfrm_korvu_mainform::row_netinfo_reply(TMessage& m) {
  if (g_netinfoform != nullptr) forward(g_netinfoform->Handle(), m);
}

}  // namespace kv
