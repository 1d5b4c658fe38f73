/*
 * Checks a password change typed into three fields, sends it to the server and waits for the
 * answer. The OK click validates the fields, sends digests of the old and new password, starts a
 * one-second timer and locks the fields. The wait ends with the result message, which arrives
 * through WndProc, or with the time-out; both stop the timer before they show a box. Success
 * closes the form, while the time-out and results 1 and 2 unlock the fields for another try.
 */
#include "client/people/changepassword_form.h"

#include "client/foundation/run_base.h"
#include "client/foundation/vcl/vclcommon.h"
#include "client/people/account_wire.h"
#include "client/platform/message_numbers.h"
#include "client/platform/services.h"
#include "client/session/directory_messages.h"
#include "client/session/packet_sender.h"
#include "client/session/run_net.h"
#include "client/skin/dialog_skin.h"

namespace kv {

Tfrm_changepasswordform* g_changepasswordform = nullptr;

namespace {

constexpr TColor kWindowColour = clWhite;

void password_box(QWidget* owner, const char* key, uint32_t icon) {
  MessageBox(owner, dialog_text(key), QStringLiteral("Korvu"), icon);
}

void empty_edit(TEdit* e) {
  e->Text = QString();
  e->clear();
}

}  // namespace

Tfrm_changepasswordform::Tfrm_changepasswordform() : TFormSkinParent(nullptr) {
  const int top = title_height;
  // Takes the member pointers by reference and fills them in, so the three rows share one layout.
  // The rows are 30 apart and the last field ends at 76 + 22 = 98, 12 pixels above the line at
  // 110.
  const auto row = [&](TLabel*& label, const char* label_name, TEdit*& edit, const char* edit_name, int y) {
    label = make<TLabel>(label_name);
    label->SetBounds(20, top + y + 3, 130, 18);
    edit = make<TEdit>(edit_name);
    edit->SetBounds(150, top + y, 150, 22);
    edit->MaxLength = kMaxChars;
    edit->PasswordChar = QChar(u'*');
    edit->Color = kWindowColour;
  };
  row(lbl_oldpswd, "lbl_oldpswd", edt_oldpswd, "edt_oldpswd", 16);
  row(lbl_newpswd, "lbl_newpswd", edt_newpswd, "edt_newpswd", 46);
  row(lbl_newpswd1, "lbl_newpswd1", edt_newpswd1, "edt_newpswd1", 76);
  bvl_line = make<TPanel>("bvl_line");
  bvl_line->setFrameShape(QFrame::HLine);
  bvl_line->setFrameShadow(QFrame::Sunken);
  bvl_line->SetBounds(12, top + 110, kClientWidth - 24, 2);
  but_ok = make<TkvFlatButton>("but_ok");
  but_ok->SetBounds(kClientWidth - 20 - 2 * 75 - 10, top + 122, 75, 26);
  but_ok->OnClick = method(this, &Tfrm_changepasswordform::but_okClick);
  but_cancel = make<TkvFlatButton>("but_cancel");
  but_cancel->SetBounds(kClientWidth - 20 - 75, top + 122, 75, 26);
  but_cancel->OnClick = method(this, &Tfrm_changepasswordform::but_cancelClick);
  tmr_changetimeout = make_component<TTimer>("tmr_changetimeout");
  tmr_changetimeout->Enabled = false;
  // One tick is a second, so kWaitTicks is the time-out in seconds.
  tmr_changetimeout->Interval = 1000;
  tmr_changetimeout->OnTimer = method(this, &Tfrm_changepasswordform::tmr_changetimeoutTimer);
  setTabOrder(edt_oldpswd, edt_newpswd);
  setTabOrder(edt_newpswd, edt_newpswd1);
  setTabOrder(edt_newpswd1, but_ok);
  setTabOrder(but_ok, but_cancel);
  resize(kClientWidth, top + kClientHeight);
  if (g_vclcommon != nullptr) g_vclcommon->register_form(kFormKindOther, this, false);
  skin_dialog(this, {but_ok, but_cancel}, {lbl_oldpswd, lbl_newpswd, lbl_newpswd1});
  for (TLabel* l : {lbl_oldpswd, lbl_newpswd, lbl_newpswd1}) l->Transparent = true;
  apply_texts();
}

Tfrm_changepasswordform::~Tfrm_changepasswordform() {
  if (g_vclcommon != nullptr) g_vclcommon->unregister_form(kFormKindOther, this);
  if (g_changepasswordform == this) g_changepasswordform = nullptr;
}

void Tfrm_changepasswordform::apply_texts() {
  use_language_font(this);
  Caption = dialog_text("changepasswordform_title");
  lbl_oldpswd->Caption = dialog_text("changepasswordform_lbl_oldpswd");
  lbl_newpswd->Caption = dialog_text("changepasswordform_lbl_newpswd");
  lbl_newpswd1->Caption = dialog_text("changepasswordform_lbl_newpswd1");
  but_ok->setText(dialog_text("changepasswordform_but_ok"));
  but_cancel->setText(dialog_text("changepasswordform_but_cancel"));
  layout_caption();
}

// There is no separate flag: the locked first field is the mark of a pending request. Code that
// disables it for another reason would make the form look as if it were waiting.
bool Tfrm_changepasswordform::waiting() const { return !edt_oldpswd->isEnabled(); }

void Tfrm_changepasswordform::set_editing(bool on) {
  for (TEdit* e : {edt_oldpswd, edt_newpswd, edt_newpswd1}) {
    e->Enabled = on;
    e->Color = on ? kWindowColour : clBtnFace;
  }
}

void Tfrm_changepasswordform::but_okClick(TObject*) {
  const QString old_text = edt_oldpswd->Text.get();
  const QString new_text = edt_newpswd->Text.get();
  const QString again = edt_newpswd1->Text.get();
  // Empty fields are reported before a mismatch, so a forgotten repetition gets the message about
  // missing input.
  if (old_text.isEmpty() || new_text.isEmpty() || again.isEmpty()) {
    password_box(this, "message_pswd_msg1", MB_ICONINFORMATION);
    return;
  }
  // Compared exactly: passwords that differ only in letter case differ.
  if (new_text != again) {
    password_box(this, "message_pswd_msg2", MB_ICONINFORMATION);
    return;
  }
  uint8_t request[kPasswordRequestSize];
  const uint32_t uid = g_run_base != nullptr ? g_run_base->my_uid : 0;
  // Only the digests go into the packet, never the typed text. Without a run base the request
  // carries uid 0.
  build_password_request(uid, password_digest(old_text.toStdU16String()), password_digest(new_text.toStdU16String()),
                         request);
  // A refused send needs no message of its own: no result comes and the time-out reports it.
  packet_sender().send(request, sizeof request);
  // on_result stops the timer but leaves the count as it is. If an answer came after 3 ticks, the
  // next request would start at 3 and time out early without this reset.
  wait_ticks = 0;
  tmr_changetimeout->Enabled = true;
  set_editing(false);
}

void Tfrm_changepasswordform::but_cancelClick(TObject*) { Close(); }

void Tfrm_changepasswordform::tmr_changetimeoutTimer(TObject*) {
  // The increment comes first, so tick number kWaitTicks is the one that reports. With a limit of
  // 3, ticks 1 and 2 return here and tick 3 goes on.
  if (++wait_ticks < kWaitTicks) return;
  wait_ticks = 0;
  // Stopped before the box opens: messages are still handled while a modal box is up, and a
  // running timer would go on counting behind it.
  tmr_changetimeout->Enabled = false;
  password_box(this, "message_pswd_msg3", MB_ICONINFORMATION);
  set_editing(true);
}

void Tfrm_changepasswordform::on_result(uint32_t result) {
  tmr_changetimeout->Enabled = false;
  switch (result) {
    case 0:
      password_box(this, "message_pswd_msg4", MB_ICONINFORMATION);
      Close();
      break;
    case 1:
      password_box(this, "message_pswd_msg6", MB_ICONERROR);
      set_editing(true);
      break;
    case 2:
      password_box(this, "message_pswd_msg5", MB_ICONERROR);
      set_editing(true);
      break;
    default:
      break;
  }
}

void Tfrm_changepasswordform::FormCreate(TObject*) { fix_dialog_frame(this); }

void Tfrm_changepasswordform::FormClose(TObject*, TCloseAction& Action) {
  // A close during the wait must end the timer, or the time-out box could still appear for a form
  // that is gone from the screen.
  tmr_changetimeout->Enabled = false;
  // The object can outlive the close until it is freed, so the typed passwords are removed from
  // the fields now.
  for (TEdit* e : {edt_oldpswd, edt_newpswd, edt_newpswd1}) empty_edit(e);
  if (g_vclcommon != nullptr) g_vclcommon->unregister_form(kFormKindOther, this);
  if (g_changepasswordform == this) g_changepasswordform = nullptr;
  Action = caFree;
}

void Tfrm_changepasswordform::WndProc(TMessage& Message) {
  if (Message.Msg == KVM_LANGUAGE_CHANGED)
    apply_texts();
  else if (Message.Msg == KVM_PASSWORD_RESULT)
    on_result(KVM_PASSWORD_RESULT.lparam(Message));
  // Runs after on_result, which may already have called Close. The form must therefore still exist
  // here, so closing it must not destroy it at once.
  TFormSkinParent::WndProc(Message);
}

// The owner serves only to centre a new form. An open one is brought forward where it stands, with
// its fields and any pending wait untouched.
Tfrm_changepasswordform* show_changepassword_form(QWidget* owner) {
  if (g_changepasswordform == nullptr) {
    g_changepasswordform = create_form<Tfrm_changepasswordform>();
    centre_form(g_changepasswordform, owner);
  }
  g_changepasswordform->Show();
  g_changepasswordform->BringToFront();
  return g_changepasswordform;
}

}  // namespace kv
