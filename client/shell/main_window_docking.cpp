// The main window's side of the edge docking (Tfun_hide_form): moves, stay on top.
#include <QMoveEvent>

#include "client/shell/hide_form.h"
#include "client/shell/main_window.h"
#include "client/shell/main_window_services.h"

namespace kv {

void Tfrm_korvu_mainform::moveEvent(QMoveEvent* e) {
  TFormSkinParent::moveEvent(e);
  if (g_hide_form != nullptr && isVisible()) g_hide_form->window_moved();
}

void Tfrm_korvu_mainform::set_docking_on_top(bool on) {
  if (g_hide_form != nullptr) g_hide_form->set_stay_on_top(on);
}

}  // namespace kv
