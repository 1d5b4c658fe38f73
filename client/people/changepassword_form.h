// Tfrm_changepasswordform: changes the signed-in user's password on the server. The user types
// the current password and the new one twice (at most 16 characters each); OK sends request 17
// with the MD5 hex of each password's UTF-8 bytes and waits up to ten ticks of tmr_changetimeout
// (one a second) for the result the main window hands on as KVM_PASSWORD_RESULT (lParam: 0
// changed, 1 the current password is wrong, 2 not stored). While waiting the edits are disabled;
// OK stays enabled and sends again. The passwords are never logged; the edits are emptied when the
// dialog closes.
//
// Ownership: at most one instance (g_changepasswordform), made by show_changepassword_form and
// freed when it closes, which clears the pointer. User interface thread only.
#pragma once
#include <cstdint>
#include <functional>

#include "client/skin/skinparent.h"

namespace kv {

class Tfrm_changepasswordform : public TFormSkinParent {
 public:
  static constexpr int kClientWidth = 320;
  static constexpr int kClientHeight = 160;
  static constexpr int kMaxChars = 16;
  static constexpr uint32_t kWaitTicks = 10;

  Tfrm_changepasswordform();
  ~Tfrm_changepasswordform() override;

  void apply_texts();
  void but_okClick(TObject* Sender);
  void but_cancelClick(TObject* Sender);
  void tmr_changetimeoutTimer(TObject* Sender);
  // The server's verdict (0 changed, 1 wrong current password, 2 not stored).
  void on_result(uint32_t result);
  // True while the edits wait for the server.
  bool waiting() const;

  void FormCreate(TObject* Sender) override;
  void FormClose(TObject* Sender, TCloseAction& Action) override;
  void WndProc(TMessage& Message) override;
  void on_skin_paint(TkvPaintBox*) override {}

  TLabel* lbl_oldpswd = nullptr;
  TEdit* edt_oldpswd = nullptr;
  TLabel* lbl_newpswd = nullptr;
  TEdit* edt_newpswd = nullptr;
  TLabel* lbl_newpswd1 = nullptr;
  TEdit* edt_newpswd1 = nullptr;
  TPanel* bvl_line = nullptr;
  TTimer* tmr_changetimeout = nullptr;
  TkvFlatButton* but_ok = nullptr;
  TkvFlatButton* but_cancel = nullptr;

  uint32_t wait_ticks = 0;

 private:
  void set_editing(bool on);
};

extern Tfrm_changepasswordform* g_changepasswordform;
// Opens the dialog (brings the open one forward) and returns it.
Tfrm_changepasswordform* show_changepassword_form(QWidget* owner);

}  // namespace kv
