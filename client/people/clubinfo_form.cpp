/*
 * Shows one club and sends the owner's changes to it. The dialog keeps only the club's id between
 * calls; show_club, apply_texts and reload_notice look the club up in g_directory under its read
 * lock. OK sends the change, stores the joining rule and message mode locally and disables the
 * editing controls. The kernel's answer comes back as a window message, which WndProc passes to
 * on_answer to close the dialog or enable it again.
 */
#include "client/people/clubinfo_form.h"


#include "client/foundation/langres.h"
#include "client/foundation/optiondata.h"
#include "client/foundation/run_base.h"
#include "client/foundation/run_charset.h"
#include "client/foundation/text_format.h"
#include "client/foundation/vcl/vclcommon.h"
#include "client/people/club_wire.h"
#include "client/platform/message_numbers.h"
#include "client/platform/services.h"
#include "client/session/directory.h"
#include "client/session/directory_messages.h"
#include "client/session/ptl_protocol.h"
#include "client/skin/dialog_skin.h"

namespace kv {

// Set by show_clubinfo_form and cleared by FormClose or the destructor, whichever runs first.
Tfrm_clubinfoform* g_clubinfoform = nullptr;

namespace {

// Gives 0 while there is no g_run_base.
uint32_t own_uid() { return g_run_base != nullptr ? g_run_base->my_uid : 0; }

}  // namespace

Tfrm_clubinfoform::Tfrm_clubinfoform() : TFormSkinParent(nullptr) {
  // Positions start below the skin's title bar, so the form is made title_height taller than
  // kClientHeight at the end.
  const int top = title_height;
  const int left = 20, width = kClientWidth - 40;
  lbl_clubinfo_id = make<TLabel>("lbl_clubinfo_id");
  lbl_clubinfo_id->SetBounds(left, top + 18, 100, 20);
  edt_clubinfo_id = make<TEdit>("edt_clubinfo_id");
  edt_clubinfo_id->ReadOnly = true;
  edt_clubinfo_id->setFrame(false);
  lbl_clubinfo_name = make<TLabel>("lbl_clubinfo_name");
  lbl_clubinfo_name->SetBounds(left, top + 48, width, 18);
  edt_clubinfo_name = make<TEdit>("edt_clubinfo_name");
  edt_clubinfo_name->SetBounds(left, top + 68, width, 24);
  edt_clubinfo_name->MaxLength = kNameChars;
  lbl_clubinfo_type = make<TLabel>("lbl_clubinfo_type");
  // The type label and its combo box are created but stay hidden, and are given no bounds.
  lbl_clubinfo_type->Visible = false;
  cbx_clubinfo_type = make<TComboBox>("cbx_clubinfo_type");
  cbx_clubinfo_type->Visible = false;
  lbl_clubinfo_readme = make<TLabel>("lbl_clubinfo_readme");
  lbl_clubinfo_readme->SetBounds(left, top + 102, width, 18);
  mem_clubinfo_readme = make<TMemo>("mem_clubinfo_readme");
  mem_clubinfo_readme->SetBounds(left, top + 122, width, 90);
  mem_clubinfo_readme->OnChange = [this](TObject*) { limit_notice(); };
  lbl_pass = make<TLabel>("lbl_pass");
  lbl_pass->SetBounds(left, top + 222, width, 18);
  rbt_allyes = make<TRadioButton>("rbt_allyes");
  rbt_allyes->SetBounds(left + 10, top + 242, width - 10, 20);
  // The Tag of each joining radio is the jointype value itself: show_club compares it with the
  // club's and but_okClick sends it. Changing a Tag changes what goes to the kernel.
  rbt_allyes->Tag = 0;
  rbt_needpass = make<TRadioButton>("rbt_needpass");
  rbt_needpass->SetBounds(left + 10, top + 262, width - 10, 20);
  rbt_needpass->Tag = 1;
  rbt_hide = make<TRadioButton>("rbt_hide");
  rbt_hide->SetBounds(left + 10, top + 282, width - 10, 20);
  rbt_hide->Tag = 2;
  lbl_msgset = make<TLabel>("lbl_msgset");
  lbl_msgset->SetBounds(left, top + 310, width, 18);
  // The message radios sit on their own panel: they form a group apart from the joining rule.
  pnl_msgsetbg = make<TPanel>("pnl_msgsetbg");
  pnl_msgsetbg->SetBounds(left + 10, top + 330, width - 10, 82);
  // The four message radios get the Tags 0 to 3 in list order, which are the message modes stored
  // in the options, so the order matters. They sit at y 0, 20, 40 and 60, and the last ends at 80
  // inside the panel's 82.
  int tag = 0, y = 0;
  for (auto [radio, name] : {std::pair{&rbt_recvtip, "rbt_recvtip"}, std::pair{&rbt_recvnotip, "rbt_recvnotip"},
                             std::pair{&rbt_autopop, "rbt_autopop"}, std::pair{&rbt_none, "rbt_none"}}) {
    *radio = make<TRadioButton>(name);
    (*radio)->setParent(pnl_msgsetbg);
    (*radio)->SetBounds(0, y, width - 10, 20);
    (*radio)->Tag = tag++;
    y += 20;
  }
  but_ok = make<TkvFlatButton>("but_ok");
  // The buttons are laid out from the right edge: with a width of 328, OK starts at 140 and Cancel
  // at 228, which leaves 8 pixels between them and 20 at the right.
  but_ok->SetBounds(kClientWidth - 20 - 2 * 80 - 8, top + kClientHeight - 38, 80, 26);
  but_cancel = make<TkvFlatButton>("but_cancel");
  but_cancel->SetBounds(kClientWidth - 20 - 80, top + kClientHeight - 38, 80, 26);
  but_ok->OnClick = method(this, &Tfrm_clubinfoform::but_okClick);
  but_cancel->OnClick = method(this, &Tfrm_clubinfoform::but_cancelClick);
  resize(kClientWidth, top + kClientHeight);
  skin_dialog(this, {but_ok, but_cancel},
              {edt_clubinfo_id, rbt_allyes, rbt_needpass, rbt_hide, pnl_msgsetbg, rbt_recvtip, rbt_recvnotip,
               rbt_autopop, rbt_none});
  // Needs every control above to exist, since it writes to them without a null check.
  apply_texts();
  if (g_vclcommon != nullptr) g_vclcommon->register_form(kFormKindOther, this, false);
}

// Repeats the clean-up of FormClose for a dialog destroyed without being closed. The pointer is
// compared first so that a newer dialog's pointer is not cleared.
Tfrm_clubinfoform::~Tfrm_clubinfoform() {
  if (g_vclcommon != nullptr) g_vclcommon->unregister_form(kFormKindOther, this);
  if (g_clubinfoform == this) g_clubinfoform = nullptr;
}

void Tfrm_clubinfoform::apply_texts() {
  use_language_font(this);
  std::u16string name;
  if (g_directory != nullptr) {
    // The name is copied out so that the lock is released before any caption is set.
    Tread_guard g(g_directory->lock);
    if (const tag_ui_clubdata* club = g_directory->clubs.find_club(cid_)) name = club->name;
  }
  Caption = QString::fromStdU16String(format_text(get_text_or_empty("form_clubinfo_title"), {name}));
  lbl_clubinfo_id->Caption = dialog_text("form_clubinfo_lbl_clubinfo_id");
  lbl_clubinfo_name->Caption = dialog_text("form_clubinfo_lbl_clubinfo_name");
  lbl_clubinfo_type->Caption = dialog_text("form_clubinfo_lbl_clubinfo_type");
  lbl_clubinfo_readme->Caption = dialog_text("form_clubinfo_lbl_clubinfo_readme");
  lbl_pass->Caption = dialog_text("form_clubinfo_lbl_pass");
  lbl_msgset->Caption = dialog_text("form_clubinfo_lbl_msgset");
  rbt_allyes->Caption = dialog_text("form_clubinfo_rbt_allyes");
  rbt_needpass->Caption = dialog_text("form_clubinfo_rbt_needpass");
  rbt_hide->Caption = dialog_text("form_clubinfo_rbt_hide");
  rbt_recvtip->Caption = dialog_text("form_clubinfo_rbt_recvtip");
  rbt_recvnotip->Caption = dialog_text("form_clubinfo_rbt_recvnotip");
  rbt_autopop->Caption = dialog_text("form_clubinfo_rbt_autopop");
  rbt_none->Caption = dialog_text("form_clubinfo_rbt_none");
  but_ok->setText(dialog_text("form_clubinfo_but_ok"));
  but_cancel->setText(dialog_text("form_clubinfo_but_cancel"));
  // The id box sits 5 pixels right of its label and 2 pixels higher.
  const int label_width = lbl_clubinfo_id->fontMetrics().horizontalAdvance(lbl_clubinfo_id->text());
  lbl_clubinfo_id->SetBounds(lbl_clubinfo_id->x(), lbl_clubinfo_id->y(), label_width + 2, 20);
  edt_clubinfo_id->SetBounds(lbl_clubinfo_id->x() + label_width + 5, lbl_clubinfo_id->y() - 2, 160, 24);
  layout_caption();
}

void Tfrm_clubinfoform::limit_notice() {
  // Trimming edits the same document whose change handler this is; the flag keeps that edit from
  // entering here again.
  if (trimming_) return;
  trimming_ = true;
  keep_first_characters(mem_clubinfo_readme->document(), kNoticeChars);
  trimming_ = false;
}

void Tfrm_clubinfoform::show_club(uint32_t cid) {
  cid_ = cid;
  std::u16string name, notice;
  // Starts as true so that a club missing from the directory, or no directory at all, sends no
  // notice request.
  bool notice_loaded = true;
  uint32_t jointype = 0, mode = 0;
  if (g_directory != nullptr) {
    Tread_guard g(g_directory->lock);
    if (const tag_ui_clubdata* club = g_directory->clubs.find_club(cid)) {
      name = club->name;
      notice = club->notice;
      notice_loaded = club->notice_changed != 0;
      jointype = club->jointype;
      mode = club->msgmode;
    }
  }
  // The mode saved in the user's options takes precedence over the one in the directory, which
  // serves only when there are no options.
  if (g_optiondata != nullptr) mode = static_cast<uint32_t>(g_optiondata->get_club_msg_mode(cid));
  edt_clubinfo_id->Text = QString::number(cid);
  edt_clubinfo_name->Text = QString::fromStdU16String(name);
  mem_clubinfo_readme->setPlainText(QString::fromStdU16String(notice));
  // The reply is not awaited here: KVM_CLUB_TEXT later leads to reload_notice. Offline nothing is
  // sent, and the memo keeps what the directory had.
  if (!notice_loaded) senders.send(make_club_notice_request(cid, own_uid()));
  for (TRadioButton* r : {rbt_allyes, rbt_needpass, rbt_hide}) r->Checked = static_cast<uint32_t>(r->Tag) == jointype;
  for (TRadioButton* r : {rbt_recvtip, rbt_recvnotip, rbt_autopop, rbt_none})
    r->Checked = static_cast<uint32_t>(r->Tag) == mode;
  // Run again because the title contains the club's name, which depends on cid_.
  apply_texts();
}

// Looks the club up by cid_ and replaces the memo's whole text; a club no longer in the directory
// leaves the memo as it is.
void Tfrm_clubinfoform::reload_notice() {
  if (g_directory == nullptr) return;
  Tread_guard g(g_directory->lock);
  if (const tag_ui_clubdata* club = g_directory->clubs.find_club(cid_))
    mem_clubinfo_readme->setPlainText(QString::fromStdU16String(club->notice));
}

void Tfrm_clubinfoform::set_editing(bool on) {
  editing_ = on;
  for (TControlProps* c :
       {static_cast<TControlProps*>(edt_clubinfo_name), static_cast<TControlProps*>(mem_clubinfo_readme)}) {
    // The grey background marks the name and notice as locked while the answer is awaited.
    c->Enabled = on;
    c->Color = on ? RGB(255, 255, 255) : RGB(240, 240, 240);
  }
  but_ok->Enabled = on;
  but_cancel->Enabled = on;
}

void Tfrm_clubinfoform::but_okClick(TObject*) {
  const std::u16string name = edt_clubinfo_name->text().toStdU16String();
  if (name.empty()) return;
  // With no joining radio checked the rule sent is 0, that of rbt_allyes.
  uint32_t jointype = 0;
  for (TRadioButton* r : {rbt_allyes, rbt_needpass, rbt_hide})
    if (r->Checked) jointype = static_cast<uint32_t>(r->Tag);
  int mode = 0;
  for (TRadioButton* r : {rbt_recvtip, rbt_recvnotip, rbt_autopop, rbt_none})
    if (r->Checked) mode = r->Tag;
  // Offline the change does not go: the box says so, the club keeps its rule and the dialog its
  // edits.
  if (!senders.send(make_club_change(cid_, own_uid(), name, mem_clubinfo_readme->toPlainText().toStdU16String(),
                                     jointype, Handle(), g_charset != nullptr ? g_charset->mode : 937))) {
    club_offline_box(this);
    return;
  }
  // Reached only once the request has gone out. The name and notice in the directory are not
  // written here, only the rule and the mode.
  if (g_directory != nullptr) {
    Twrite_guard g(g_directory->lock);
    if (tag_ui_clubdata* club = g_directory->clubs.find_club(cid_)) {
      club->jointype = jointype;
      club->msgmode = static_cast<uint32_t>(mode);
    }
  }
  // show_club reads this value back the next time the club is opened.
  if (g_optiondata != nullptr) g_optiondata->set_club_msg_mode(cid_, mode);
  set_editing(false);
}

void Tfrm_clubinfoform::on_answer(uint32_t cid) {
  if (cid != 0) {
    // Closing frees the form, and this runs inside its own WndProc, so the close is posted and
    // handled after the current message is done.
    PostMessage(Handle(), WM_CLOSE, 0, 0);
    return;
  }
  set_editing(true);
  MessageBox(this, dialog_text("form_clubinfo_updateer"), QStringLiteral("Korvu"), MB_ICONINFORMATION);
}

void Tfrm_clubinfoform::but_cancelClick(TObject*) { Close(); }

void Tfrm_clubinfoform::FormCreate(TObject*) {
  QFont bold = edt_clubinfo_id->font();
  bold.setBold(true);
  edt_clubinfo_id->setFont(bold);
  for (TLabel* l : {lbl_clubinfo_id, lbl_clubinfo_name, lbl_clubinfo_type, lbl_clubinfo_readme, lbl_pass, lbl_msgset})
    l->Transparent = true;
  fix_dialog_frame(this);
}

void Tfrm_clubinfoform::FormClose(TObject*, TCloseAction& Action) {
  if (g_vclcommon != nullptr) g_vclcommon->unregister_form(kFormKindOther, this);
  if (g_clubinfoform == this) g_clubinfoform = nullptr;
  // The form is freed after closing. With the pointer already cleared, show_clubinfo_form makes a
  // new dialog instead of reusing this one.
  Action = caFree;
}

void Tfrm_clubinfoform::WndProc(TMessage& Message) {
  // The two club messages end here, while a language change also goes on to the base class.
  switch (Message.Msg) {
    case KVM_CLUB_TEXT:
      reload_notice();
      return;
    case KVM_CLUB_INFO:
      // The session posts the kernel's answer here: (club id, 1) on success, (club id, 0) refused.
      on_answer(KVM_CLUB_INFO.lparam(Message) ? KVM_CLUB_INFO.wparam(Message) : 0);
      return;
    case KVM_LANGUAGE_CHANGED:
      apply_texts();
      break;
    default:
      break;
  }
  TFormSkinParent::WndProc(Message);
}

Tfrm_clubinfoform* show_clubinfo_form(QWidget* owner, uint32_t cid) {
  // An open dialog is reused and switched to the new club where it stands; only a new one is
  // centred on the owner.
  if (g_clubinfoform == nullptr) {
    g_clubinfoform = create_form<Tfrm_clubinfoform>();
    centre_form(g_clubinfoform, owner);
  }
  g_clubinfoform->show_club(cid);
  g_clubinfoform->Show();
  g_clubinfoform->BringToFront();
  return g_clubinfoform;
}

}  // namespace kv
