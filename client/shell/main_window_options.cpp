// The main window's options dialog: one at a time, told to this window when OK applies it.
#include "client/conversation/chat/message_form.h"
#include "client/shell/main_window.h"
#include "client/shell/main_window_hub.h"
#include "client/shell/option_form.h"

namespace kv {

void Tfrm_korvu_mainform::show_option_form(int page) { ::kv::show_option_form(Handle(), page); }

// ---- rows of the hub: options ----

void Tfrm_korvu_mainform::option_rows(std::vector<HubRow>& rows) {
  using S = HubStep;
  using F = Tfrm_korvu_mainform;
  rows.insert(rows.end(), {
                              {KVM_OPTIONS_APPLIED, S::kA, &F::row_options_applied, "options applied"},
                          });
}

void Tfrm_korvu_mainform::row_options_applied(TMessage& m) {
  // The frequent-contacts tab comes and goes with its option, without a new sign-in.
  if (phase() == kPhaseContacts) show_common_list_parts();
  apply_options();
  if (m.WParam != 0) {
    set_tree_item_heights();
    refresh_avatar_style();  // tells the chat windows as well
  } else {
    // The chat windows already open take the options too (the send key among them).
    for (Tfrm_messageform* chat : open_chat_windows()) PostMessage(chat->Handle(), KVM_OPTIONS_APPLIED, 0, 0);
  }
}

}  // namespace kv
