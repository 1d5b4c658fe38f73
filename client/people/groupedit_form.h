// Tform_groupedit: creates a personal contact group or renames one. OK checks the name (not empty,
// no forbidden character, no other group of exactly that name, its UTF-8 form within the
// request's 127 bytes), sends 604 (create) or 606 (rename) and waits up to 15 ticks of
// tmr_timeout (one a second) for the server's answer, which the main window hands to
// on_server_reply (its messages 2156 / 2157); a success closes the dialog.
//
// Ownership: at most one instance (g_groupedit), made by show_groupedit_form and freed when it
// closes, which clears the pointer. User interface thread only.
#pragma once
#include <cstdint>
#include <functional>
#include <string>

#include "client/platform/forms.h"

namespace kv {

class Tform_groupedit : public TForm {
 public:
  static constexpr int kClientWidth = 303;
  static constexpr int kClientHeight = 127;
  static constexpr int kMaxChars = 128;
  static constexpr uint32_t kWaitTicks = 15;

  Tform_groupedit();
  ~Tform_groupedit() override;

  void apply_texts();
  // Rename mode for that group: the title, the id, the kind and the current name.
  void begin_rename(uint32_t gid, uint32_t kind, const std::u16string& name);
  // The server's answer: ok closes the dialog, a failure is reported and the waiting look stays.
  void on_server_reply(uint32_t value, bool ok);
  bool waiting() const { return !edt_name->isEnabled(); }

  void but_okClick(TObject* Sender);
  void but_cancelClick(TObject* Sender);
  void tmr_timeoutTimer(TObject* Sender);
  void FormClose(TObject* Sender, TCloseAction& Action) override;
  void WndProc(TMessage& Message) override;

  TLabel* lbl_title = nullptr;
  TEdit* edt_name = nullptr;
  TPanel* Bevel1 = nullptr;
  TButton* but_ok = nullptr;
  TButton* but_cancel = nullptr;
  TTimer* tmr_timeout = nullptr;

  uint32_t group_id = 0;    // 0 when creating
  uint32_t group_kind = 0;  // of the renamed group
  uint32_t wait_ticks = 0;
  uint8_t create_mode = 1;

 private:
  void set_waiting(bool on);
};

extern Tform_groupedit* g_groupedit;
// Opens the dialog for a new group (gid 0) or for renaming the group and returns it; an open
// dialog is brought forward as it is.
Tform_groupedit* show_groupedit_form(QWidget* owner, uint32_t gid, uint32_t kind, const std::u16string& name);

}  // namespace kv
