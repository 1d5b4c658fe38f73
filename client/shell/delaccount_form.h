// Tfrm_delaccountform: removes an account from the sign-in screen's account history and, when the
// user chooses "delete data", the folder the client keeps for that account's user id (the data
// folder's "<uid>/"). The folder goes only for a known user id (not 0), only when it is a real
// folder (a link there is left alone and never followed) and with everything in it. Either way
// the account leaves the history (g_accountlist) and the opener gets KVM_ACCOUNTS_CHANGED.
//
// Ownership: at most one instance (g_delaccountform), made by show_delaccount_form and freed
// when it closes, which clears the pointer. User interface thread only.
#pragma once
#include <string>

#include "client/skin/skinparent.h"

namespace kv {

class Tfrm_delaccountform : public TFormSkinParent {
 public:
  static constexpr int kClientWidth = 360;
  static constexpr int kClientHeight = 190;
  static constexpr size_t kAccountSize = 128;

  // owner: the window told when the account is gone (the main window).
  explicit Tfrm_delaccountform(HWND owner);
  ~Tfrm_delaccountform() override;

  // The account to remove (UTF-8, cut to 127 bytes on a character boundary); the caption names it.
  void set_account(const std::string& account);
  const std::string& account() const { return account_; }
  void apply_texts();
  void but_okClick(TObject* Sender);
  void but_cancelClick(TObject* Sender);

  // The folder the client keeps for a user id: "<data folder>/<uid>"; empty for uid 0 or
  // without the client's folders.
  static std::string user_folder(uint32_t uid);

  void FormCreate(TObject* Sender) override;
  void FormClose(TObject* Sender, TCloseAction& Action) override;
  void WndProc(TMessage& Message) override;
  void on_skin_paint(TkvPaintBox*) override {}

  TkvFlatButton* but_ok = nullptr;
  TkvFlatButton* but_cancel = nullptr;
  TRadioButton* rbt_dellist = nullptr;
  TRadioButton* rbt_deldata = nullptr;
  TImage* img_icon = nullptr;
  TLabel* lbl_delremark = nullptr;

  HWND owner_window = 0;

 private:
  std::string account_;
};

extern Tfrm_delaccountform* g_delaccountform;
// Opens the dialog for the account (the open one takes the new account) and returns it.
Tfrm_delaccountform* show_delaccount_form(HWND owner, const std::string& account);

}  // namespace kv
