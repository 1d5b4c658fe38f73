// The main window's small dialogs of this area: the system-notice composer (the department menu's
// send-notice entry), the auto-reply editor, the show-text editor (a double-click on the own show
// text) and the about box.
#include "client/foundation/vcl/vclcommon.h"
#include "client/people/about_form.h"
#include "client/people/autore_form.h"
#include "client/people/notice_form.h"
#include "client/people/showedit_form.h"
#include "client/session/msg_transceiver.h"
#include "client/shell/main_window.h"
#include "client/shell/main_window_hub.h"

namespace kv {

void Tfrm_korvu_mainform::show_notice_composer(uint32_t did) { kv::show_notice_composer(did); }

void Tfrm_korvu_mainform::show_about_form() { kv::show_about_form(this); }

void Tfrm_korvu_mainform::show_autoreply_form() { kv::show_autoreply_form(this, Handle()); }

void Tfrm_korvu_mainform::show_showtext_form(const std::u16string& text) {
  kv::show_showedit_form(this, Handle(), text);
}

// ---- rows of the hub: notices and automatic replies ----

void Tfrm_korvu_mainform::notice_rows(std::vector<HubRow>& rows) {
  using S = HubStep;
  using F = Tfrm_korvu_mainform;
  rows.insert(rows.end(), {
                              {KVM_AUTOREPLY_CHANGED, S::kA, &F::row_autoreply_changed, "auto-reply captions reloaded"},
                              {KVM_NOTICE, S::kA, &F::row_notice, "system notice (record freed by the callee)"},
                          });
}

void Tfrm_korvu_mainform::row_autoreply_changed(TMessage&) { load_auto_reply_captions(); }

void Tfrm_korvu_mainform::row_notice(TMessage& m) {
  if (auto notice = KVM_NOTICE.take_wparam(m)) show_system_notice(notice.release());
}

}  // namespace kv
