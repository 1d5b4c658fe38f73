/*
 * Runs the question asked before a chat window closes on Esc, without blocking the caller.
 * query_close_on_escape either closes at once or builds the dialog, sets OnResult and shows it.
 * The buttons and Esc store a result in ModalResult and call Close; FormClose then saves the tick
 * box and hands that result to OnResult.
 */
#include "client/skin/queryclose_form.h"

#include <QPointer>

#include "client/foundation/optiondata.h"
#include "client/foundation/vcl/vclcommon.h"
#include "client/platform/message_numbers.h"
#include "client/skin/dialog_skin.h"

namespace kv {

// The base gets no parent, which makes this a top-level window; the owner is kept only as a
// guarded pointer for centring.
Tfrm_queryclosefrom::Tfrm_queryclosefrom(QWidget* owner) : TFormSkinParent(nullptr), owner_(owner) {
  const int top = title_height;
  lbl_query = make<TLabel>("lbl_query");
  lbl_query->SetBounds(20, top + 16, kClientWidth - 40, 40);
  lbl_query->setWordWrap(true);
  lbl_query->setAlignment(Qt::AlignLeft | Qt::AlignTop);
  ckb_query = make<TCheckBox>("ckb_query");
  ckb_query->SetBounds(20, top + 64, kClientWidth - 40, 22);
  but_ok = make<TkvFlatButton>("but_ok");
  // Places the buttons from the right edge: OK spans 160 to 240 and Cancel 248 to 328, leaving a
  // gap of 8 and a margin of 12.
  but_ok->SetBounds(kClientWidth - 12 - 2 * 80 - 8, top + kClientHeight - 42, 80, 26);
  but_ok->ModalResult = kResultClose;
  but_ok->OnClick = method(this, &Tfrm_queryclosefrom::but_okClick);
  but_cancel = make<TkvFlatButton>("but_cancel");
  but_cancel->SetBounds(kClientWidth - 12 - 80, top + kClientHeight - 42, 80, 26);
  but_cancel->ModalResult = kResultKeep;
  but_cancel->OnClick = method(this, &Tfrm_queryclosefrom::but_cancelClick);
  resize(kClientWidth, top + kClientHeight);
  skin_dialog(this, {but_ok, but_cancel}, {ckb_query});
  lbl_query->Transparent = true;
  apply_texts();
  if (g_vclcommon != nullptr) g_vclcommon->register_form(kFormKindOther, this, false);
}

Tfrm_queryclosefrom::~Tfrm_queryclosefrom() {
  // Covers a dialog destroyed without having been closed; after a normal close, FormClose has
  // already unregistered it.
  if (g_vclcommon != nullptr) g_vclcommon->unregister_form(kFormKindOther, this);
}

void Tfrm_queryclosefrom::apply_texts() {
  use_language_font(this);
  Caption = dialog_text("queryclosefrom_title");
  lbl_query->Caption = dialog_text("queryclosefrom_lbl_query");
  QFont bold = font();
  bold.setBold(true);
  lbl_query->setFont(bold);
  but_ok->setText(dialog_text("queryclosefrom_but_ok"));
  but_cancel->setText(dialog_text("queryclosefrom_but_cancel"));
  ckb_query->Caption = dialog_text("queryclosefrom_ckb_query");
  layout_caption();
}

void Tfrm_queryclosefrom::show_modal() {
  setWindowModality(Qt::ApplicationModal);
  centre_form(this, owner_);
  Show();
  BringToFront();
}

void Tfrm_queryclosefrom::but_okClick(TObject*) {
  ModalResult = but_ok->ModalResult;
  Close();
}

void Tfrm_queryclosefrom::but_cancelClick(TObject*) {
  ModalResult = but_cancel->ModalResult;
  Close();
}

void Tfrm_queryclosefrom::FormCreate(TObject*) { fix_dialog_frame(this); }

void Tfrm_queryclosefrom::FormShortCut(TWMKey& Msg, bool& Handled) {
  if (Msg.CharCode != VK_ESCAPE) return;
  Handled = true;
  // Set explicitly so that Esc means keep, whatever result was stored before.
  ModalResult = kResultKeep;
  Close();
}

void Tfrm_queryclosefrom::FormClose(TObject*, TCloseAction& Action) {
  if (g_optiondata != nullptr) g_optiondata->write_bool(kShowQueryCloseSection, kShowQueryCloseKey, ckb_query->Checked);
  if (g_vclcommon != nullptr) g_vclcommon->unregister_form(kFormKindOther, this);
  Action = caFree;
  if (!answered_) {
    // Set before the callback runs, so a second close, even one caused by the callback itself,
    // cannot deliver another answer.
    answered_ = true;
    if (OnResult) OnResult(ModalResult);
  }
}

void Tfrm_queryclosefrom::WndProc(TMessage& Message) {
  // Texts are reloaded before the base class handles the message, so an open dialog follows a
  // language change.
  if (Message.Msg == KVM_LANGUAGE_CHANGED) apply_texts();
  TFormSkinParent::WndProc(Message);
}

Tfrm_queryclosefrom* query_close_on_escape(QWidget* owner, const std::function<void()>& close) {
  // Without a configuration object or a stored value the question is asked.
  if (g_optiondata != nullptr && g_optiondata->read_bool(kShowQueryCloseSection, kShowQueryCloseKey, false)) {
    close();
    return nullptr;
  }
  auto* dialog = create_form<Tfrm_queryclosefrom>(owner);
  // A chat window that went away meanwhile is not closed again.
  dialog->OnResult = [close, alive = QPointer<QWidget>(owner), had_owner = owner != nullptr](int result) {
    if (result != Tfrm_queryclosefrom::kResultClose) return;
    if (had_owner && alive.isNull()) return;
    close();
  };
  dialog->show_modal();
  return dialog;
}

}  // namespace kv
