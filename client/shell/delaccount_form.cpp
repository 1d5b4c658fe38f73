/*
 * Runs the dialog that drops an account from the saved list and, on request, its data on disk.
 * show_delaccount_form makes or reuses the single form, and set_account puts a bounded copy of the
 * name into account_, which but_okClick later works from. OK deals with the folder first, then the
 * list entry, then posts a message to owner_window and closes. Closing or destroying the form
 * unregisters it and clears g_delaccountform.
 */
#include "client/shell/delaccount_form.h"

#include <sys/stat.h>

#include <QApplication>
#include <QStyle>

#include <cerrno>

#include "client/foundation/fun_commoncc.h"
#include "client/foundation/run_base.h"
#include "client/foundation/vcl/vclcommon.h"
#include "client/platform/message_numbers.h"
#include "client/shell/account_list.h"
#include "client/shell/main_window_services.h"
#include "client/skin/dialog_skin.h"
#include "platform/log.h"
#include "platform/paths.h"

namespace kv {

Tfrm_delaccountform* g_delaccountform = nullptr;

Tfrm_delaccountform::Tfrm_delaccountform(HWND owner) : TFormSkinParent(nullptr), owner_window(owner) {
  setWindowFlags(windowFlags() | Qt::WindowStaysOnTopHint);
  const int top = title_height;
  img_icon = make<TImage>("img_icon");
  img_icon->SetBounds(18, top + 18, 32, 32);
  img_icon->Picture.Assign(QApplication::style()->standardIcon(QStyle::SP_MessageBoxWarning).pixmap(32, 32).toImage());
  rbt_dellist = make<TRadioButton>("rbt_dellist");
  rbt_dellist->SetBounds(64, top + 16, kClientWidth - 76, 22);
  // The dialog starts on the choice that keeps the folder; data is deleted only after the user
  // picks rbt_deldata.
  rbt_dellist->Checked = true;
  rbt_deldata = make<TRadioButton>("rbt_deldata");
  rbt_deldata->SetBounds(64, top + 42, kClientWidth - 76, 22);
  lbl_delremark = make<TLabel>("lbl_delremark");
  lbl_delremark->SetBounds(64, top + 72, kClientWidth - 76, 40);
  lbl_delremark->setWordWrap(true);
  lbl_delremark->setAlignment(Qt::AlignLeft | Qt::AlignTop);
  but_ok = make<TkvFlatButton>("but_ok");
  // With a width of 360 the two buttons start at x = 180 and x = 268, which leaves 8 pixels
  // between them and 12 to the right edge.
  but_ok->SetBounds(kClientWidth - 12 - 2 * 80 - 8, top + kClientHeight - 42, 80, 26);
  but_ok->OnClick = method(this, &Tfrm_delaccountform::but_okClick);
  but_cancel = make<TkvFlatButton>("but_cancel");
  but_cancel->SetBounds(kClientWidth - 12 - 80, top + kClientHeight - 42, 80, 26);
  but_cancel->OnClick = method(this, &Tfrm_delaccountform::but_cancelClick);
  resize(kClientWidth, top + kClientHeight);
  if (g_vclcommon != nullptr) g_vclcommon->register_form(kFormKindOther, this, false);
  skin_dialog(this, {but_ok, but_cancel}, {rbt_dellist, rbt_deldata});
  lbl_delremark->Transparent = true;
  lbl_delremark->Font.Color = 0x969696;
  lbl_delremark->FontChanged();
  // Comes last because it writes to the controls made above and, through set_account, lays out the
  // caption.
  apply_texts();
}

Tfrm_delaccountform::~Tfrm_delaccountform() {
  if (g_vclcommon != nullptr) g_vclcommon->unregister_form(kFormKindOther, this);
  if (g_delaccountform == this) g_delaccountform = nullptr;
}

void Tfrm_delaccountform::apply_texts() {
  use_language_font(this);
  but_ok->setText(dialog_text("delaccountform_but_ok"));
  but_cancel->setText(dialog_text("delaccountform_but_cancel"));
  rbt_dellist->Caption = dialog_text("delaccountform_rbt_dellist");
  rbt_deldata->Caption = dialog_text("delaccountform_rbt_deldata");
  lbl_delremark->Caption = dialog_text("delaccountform_lbl_delremark");
  set_account(account_);
}

void Tfrm_delaccountform::set_account(const std::string& account) {
  std::string cut = account.substr(0, kAccountSize - 1);
  // Never end inside a character.
  size_t n = cut.size();
  // account[n] is the first byte left out. While it is a continuation byte the cut would split a
  // character, so n moves back. With 126 ASCII letters and then a two-byte character, n goes from
  // 127 to 126 and the whole character is dropped.
  if (n < account.size()) {
    while (n > 0 && (static_cast<unsigned char>(account[n]) & 0xC0) == 0x80) --n;
    cut.resize(n);
  }
  account_ = cut;
  QString caption = dialog_text("delaccountform_title");
  if (!account_.empty()) caption += QStringLiteral(" - ") + QString::fromStdString(account_);
  Caption = caption;
  layout_caption();
}

std::string Tfrm_delaccountform::user_folder(uint32_t uid) {
  if (uid == 0 || g_run_base == nullptr) return {};
  std::string data = g_run_base->data_folder();
  if (data.empty()) return {};
  return join_path(data, std::to_string(uid));
}

void Tfrm_delaccountform::but_okClick(TObject*) {
  const std::u16string account = QString::fromStdString(account_).toStdU16String();
  if (rbt_deldata->Checked && g_accountlist != nullptr) {
    // The user id is looked up while the account is still in the list; remove_account below takes
    // the entry away.
    const std::string folder = user_folder(g_accountlist->get_account_user_id(account));
    // lstat reports on a link itself, so a link to a folder fails the S_ISDIR test and ends in the
    // warning.
    struct stat st {};
    if (folder.empty()) {
      // An unknown account has no folder of its own: nothing is deleted.
    } else if (::lstat(folder.c_str(), &st) != 0) {
      // An account whose folder was never made is a normal case and is not logged. Other errors
      // are, and the account still leaves the list.
      if (errno != ENOENT) log_syscall_error("lstat", errno, folder);
    } else if (S_ISDIR(st.st_mode)) {
      Tfun_commoncc::delete_directory(QString::fromStdString(folder).toStdU16String(), folder.size());
    } else {
      log_warn("remove account: %s is not a folder; left alone", folder.c_str());
    }
  }
  if (g_accountlist != nullptr) g_accountlist->remove_account(account);
  // Posted rather than sent, so the owner handles it from its queue and not in the middle of this
  // handler.
  PostMessage(owner_window, KVM_ACCOUNTS_CHANGED, 0, 0);
  Close();
}

void Tfrm_delaccountform::but_cancelClick(TObject*) { Close(); }

void Tfrm_delaccountform::FormCreate(TObject*) { fix_dialog_frame(this); }

void Tfrm_delaccountform::FormClose(TObject*, TCloseAction& Action) {
  if (g_vclcommon != nullptr) g_vclcommon->unregister_form(kFormKindOther, this);
  // Cleared at once, so a later show_delaccount_form makes a new form even if this one is freed
  // some time after closing.
  if (g_delaccountform == this) g_delaccountform = nullptr;
  Action = caFree;
}

void Tfrm_delaccountform::WndProc(TMessage& Message) {
  if (Message.Msg == KVM_LANGUAGE_CHANGED) apply_texts();
  TFormSkinParent::WndProc(Message);
}

Tfrm_delaccountform* show_delaccount_form(HWND owner, const std::string& account) {
  if (g_delaccountform == nullptr) g_delaccountform = create_form<Tfrm_delaccountform>(owner);
  g_delaccountform->owner_window = owner;
  g_delaccountform->set_account(account);
  TForm* owner_form = dynamic_cast<TForm*>(window_registry().sink_of(owner));
  centre_form(g_delaccountform, owner_form);
  g_delaccountform->Show();
  g_delaccountform->BringToFront();
  return g_delaccountform;
}

}  // namespace kv
