// The main window's side of the edge docking (Tfun_hide_form): moves, stay on top.
#include <QMoveEvent>

#include "client/shell/hide_form.h"
#include "client/shell/main_window.h"
#include "client/shell/main_window_hub.h"
#include "client/shell/main_window_services.h"

namespace kv {

void Tfrm_korvu_mainform::moveEvent(QMoveEvent* e) {
  TFormSkinParent::moveEvent(e);
  if (g_hide_form != nullptr && isVisible()) g_hide_form->window_moved();
}

void Tfrm_korvu_mainform::set_docking_on_top(bool on) {
  if (g_hide_form != nullptr) g_hide_form->set_stay_on_top(on);
}

// ---- rows of the hub: edge docking ----

void Tfrm_korvu_mainform::docking_rows(std::vector<HubRow>& rows) {
  using S = HubStep;
  using F = Tfrm_korvu_mainform;
  rows.insert(rows.end(), {
                              {WM_WINDOWPOSCHANGING, S::kOwn, &F::row_window_pos, "edge docking"},
                              {WM_MOVING, S::kOwn, &F::row_window_pos, "edge docking"},
                          });
}

void Tfrm_korvu_mainform::row_window_pos(TMessage& m) {
  // The edge docking object takes these when it exists.
  TFormSkinParent::WndProc(m);
}

}  // namespace kv
