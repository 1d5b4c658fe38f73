// The main window's small dialogs of this area: the system-notice composer (the department menu's
// send-notice entry), the auto-reply editor, the show-text editor (a double-click on the own show
// text) and the about box.
#include "client/foundation/vcl/vclcommon.h"
#include "client/people/about_form.h"
#include "client/people/autore_form.h"
#include "client/people/notice_form.h"
#include "client/people/showedit_form.h"
#include "client/shell/main_window.h"

namespace kv {

void Tfrm_korvu_mainform::show_notice_composer(uint32_t did) { kv::show_notice_composer(did); }

void Tfrm_korvu_mainform::show_about_form() { kv::show_about_form(this); }

void Tfrm_korvu_mainform::show_autoreply_form() { kv::show_autoreply_form(this, Handle()); }

void Tfrm_korvu_mainform::show_showtext_form(const std::u16string& text) {
  kv::show_showedit_form(this, Handle(), text);
}

}  // namespace kv
