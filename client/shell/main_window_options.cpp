// The main window's options dialog: one at a time, told to this window when OK applies it.
#include "client/shell/main_window.h"
#include "client/shell/option_form.h"

namespace kv {

void Tfrm_korvu_mainform::show_option_form(int page) { ::kv::show_option_form(Handle(), page); }

}  // namespace kv
