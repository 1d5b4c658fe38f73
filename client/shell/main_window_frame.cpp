// The frame of the main window: which points of its caption area belong to its controls.
#include "client/shell/main_window.h"

namespace kv {

bool Tfrm_korvu_mainform::hit_test_client(int x, int y) {
  const auto holds = [x, y](const TControlProps* c) {
    return c != nullptr && x >= c->Left && x < c->Left + c->Width && y >= c->Top && y < c->Top + c->Height;
  };
  if (lbl_nameinfo->Visible && holds(lbl_nameinfo)) return true;
  // The other controls count whether they show or not.
  for (const TControlProps* c :
       {static_cast<TControlProps*>(pbx_stateinfo), static_cast<TControlProps*>(pbx_showinfo),
        static_cast<TControlProps*>(spb_regid), static_cast<TControlProps*>(spb_leftswitch),
        static_cast<TControlProps*>(spt_cancelsearch), static_cast<TControlProps*>(spb_setting),
        static_cast<TControlProps*>(spb_history), static_cast<TControlProps*>(spb_findclub),
        static_cast<TControlProps*>(spb_runinfo), static_cast<TControlProps*>(spb_netsetting),
        static_cast<TControlProps*>(spb_accountlist), static_cast<TControlProps*>(spb_mainmenu),
        static_cast<TControlProps*>(spb_broadcast)})
    if (holds(c)) return true;
  // The text banner is not built yet (text_banner stays null), so no point of it is client.
  return false;
}

}  // namespace kv
