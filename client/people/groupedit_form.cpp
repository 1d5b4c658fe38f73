/*
 * Walks one name box through typing, sending and waiting, for a new group and for a rename alike.
 * create_mode picks the captions, the id in the request and the failure message. but_okClick
 * checks the name, sends the packet and calls set_waiting, which greys the inputs and starts the
 * timer; the wait then ends in on_server_reply or at the tick limit. The wait has no flag of its
 * own: waiting() reads it from the disabled name box, so that box must not be disabled for another
 * reason.
 */
#include "client/people/groupedit_form.h"

#include "client/foundation/langres.h"
#include "client/foundation/run_base.h"
#include "client/foundation/vcl/vclcommon.h"
#include "client/people/account_wire.h"
#include "client/platform/message_numbers.h"
#include "client/platform/services.h"
#include "client/session/directory.h"
#include "client/session/packet_sender.h"
#include "client/session/ptl_protocol.h"
#include "client/session/run_net.h"
#include "client/skin/dialog_skin.h"

namespace kv {

Tform_groupedit* g_groupedit = nullptr;

namespace {

void group_box(QWidget* owner, const char* key) {
  MessageBox(owner, dialog_text(key), QStringLiteral("Korvu"), MB_ICONINFORMATION);
}

}  // namespace

Tform_groupedit::Tform_groupedit() {
  setWindowFlags(Qt::Dialog | Qt::WindowStaysOnTopHint | Qt::WindowCloseButtonHint | Qt::WindowTitleHint);
  lbl_title = make<TLabel>("lbl_title");
  lbl_title->SetBounds(20, 20, 261, 19);
  edt_name = make<TEdit>("edt_name");
  edt_name->SetBounds(20, 40, 261, 21);
  edt_name->MaxLength = kMaxChars;
  edt_name->Color = clWhite;
  Bevel1 = make<TPanel>("Bevel1");
  Bevel1->setFrameShape(QFrame::HLine);
  Bevel1->setFrameShadow(QFrame::Sunken);
  Bevel1->SetBounds(20, 70, 261, 2);
  but_ok = make<TButton>("but_ok");
  but_ok->SetBounds(60, 85, 75, 25);
  but_ok->Default = true;
  but_ok->OnClick = method(this, &Tform_groupedit::but_okClick);
  but_cancel = make<TButton>("but_cancel");
  but_cancel->SetBounds(164, 85, 75, 25);
  but_cancel->OnClick = method(this, &Tform_groupedit::but_cancelClick);
  tmr_timeout = make_component<TTimer>("tmr_timeout");
  tmr_timeout->Enabled = false;
  tmr_timeout->Interval = 1000;
  tmr_timeout->OnTimer = method(this, &Tform_groupedit::tmr_timeoutTimer);
  setFixedSize(kClientWidth, kClientHeight);
  // Comes last because it writes to the labels and buttons made above.
  apply_texts();
}

Tform_groupedit::~Tform_groupedit() {
  if (g_groupedit == this) g_groupedit = nullptr;
}

void Tform_groupedit::apply_texts() {
  use_language_font(this);
  Caption = dialog_text(create_mode != 0 ? "form_groupedit_title" : "form_groupedit_title_edit");
  lbl_title->Caption = dialog_text("form_groupedit_lbl_title");
  but_ok->Caption = dialog_text("form_groupedit_but_ok");
  // The language can change during a wait, so the caption follows the waiting state.
  but_cancel->Caption = dialog_text(waiting() ? "form_groupedit_but_close" : "form_groupedit_but_cancel");
}

void Tform_groupedit::begin_rename(uint32_t gid, uint32_t kind, const std::u16string& name) {
  group_id = gid;
  group_kind = kind;
  create_mode = 0;
  edt_name->Text = QString::fromStdU16String(name);
  // The constructor has already written the title for a new group, so it is replaced here.
  Caption = dialog_text("form_groupedit_title_edit");
}

void Tform_groupedit::set_waiting(bool on) {
  edt_name->Enabled = !on;
  but_ok->Enabled = !on;
  edt_name->Color = on ? clBtnFace : clWhite;
  but_cancel->Caption = dialog_text(on ? "form_groupedit_but_close" : "form_groupedit_but_cancel");
  // Each wait starts from zero, so a second try gets the full time again.
  wait_ticks = 0;
  tmr_timeout->Enabled = on;
}

void Tform_groupedit::but_okClick(TObject*) {
  const QString name = edt_name->Text.get();
  if (name.isEmpty()) {
    group_box(this, "form_groupedit_msgbox1");
    return;
  }
  if (g_vclcommon != nullptr && !g_vclcommon->is_valid_name(name)) {
    group_box(this, "form_groupedit_msgbox2");
    return;
  }
  // Exact comparison: a name differing only in letter case is another name; a rename to the
  // group's own name passes.
  if (g_directory != nullptr &&
      g_directory->groups.name_taken(name.toStdU16String(), create_mode != 0 ? 0 : group_id)) {
    group_box(this, "form_groupedit_msgbox8");
    return;
  }
  uint8_t request[kGroupRequestSize];
  const uint32_t uid = g_run_base != nullptr ? g_run_base->my_uid : 0;
  // The box limits characters but the request limits UTF-8 bytes: 42 three-byte characters make
  // 126 bytes and fit, 43 make 129 and are refused here although the box accepted them.
  if (!build_group_request(uid, create_mode != 0 ? 0 : group_id, group_kind, name.toStdString(), request)) {
    group_box(this, "form_groupedit_msgbox13");
    return;
  }
  packet_sender().send(request, sizeof request);
  set_waiting(true);
}

void Tform_groupedit::but_cancelClick(TObject*) { Close(); }

void Tform_groupedit::tmr_timeoutTimer(TObject*) {
  // Ticks 1 to 14 return here. The 15th unlocks the inputs and stops the timer before the box
  // opens, so no further tick arrives while the box is up.
  if (++wait_ticks < kWaitTicks) return;
  set_waiting(false);
  group_box(this, "form_groupedit_msgbox3");
}

void Tform_groupedit::on_server_reply(uint32_t, bool ok) {
  // Stopped before any box is shown, so the time-out message cannot follow an answer.
  tmr_timeout->Enabled = false;
  if (ok) {
    Close();
    return;
  }
  group_box(this, create_mode != 0 ? "form_groupedit_msgbox5" : "form_groupedit_msgbox7");
}

void Tform_groupedit::FormClose(TObject*, TCloseAction& Action) {
  tmr_timeout->Enabled = false;
  // Cleared at closing, without waiting for the destructor, so the next show_groupedit_form makes
  // a new dialog.
  if (g_groupedit == this) g_groupedit = nullptr;
  Action = caFree;
}

void Tform_groupedit::WndProc(TMessage& Message) {
  if (Message.Msg == KVM_LANGUAGE_CHANGED) apply_texts();
  TForm::WndProc(Message);
}

Tform_groupedit* show_groupedit_form(QWidget* owner, uint32_t gid, uint32_t kind, const std::u16string& name) {
  if (g_groupedit == nullptr) {
    g_groupedit = create_form<Tform_groupedit>();
    if (gid != 0) g_groupedit->begin_rename(gid, kind, name);
    centre_form(g_groupedit, owner);
  }
  g_groupedit->Show();
  g_groupedit->BringToFront();
  return g_groupedit;
}

}  // namespace kv
