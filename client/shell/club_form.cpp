/*
 * Builds the club-creation dialog and turns what the user enters into one request packet. The
 * constructor makes and places every control, then fills in the texts, which are loaded again
 * whenever the language-change message arrives. OK checks the name, reads notice and joining rule
 * from the controls, has the static packet builder encode them and sends the result, after which
 * the form closes. The form is entered in the g_vclcommon registry while it is open, and that
 * global, like the directory, run base and charset ones, may be null.
 */
#include "client/shell/club_form.h"


#include <cstring>

#include "client/foundation/run_base.h"
#include "client/foundation/run_charset.h"
#include "client/foundation/vcl/vclcommon.h"
#include "client/platform/message_numbers.h"
#include "client/platform/services.h"
#include "client/session/directory.h"
#include "client/session/packet_sender.h"
#include "client/session/ptl_protocol.h"
#include "client/session/run_net.h"
#include "client/skin/dialog_skin.h"
#include "client/store/sqlite3_db.h"
#include "framework/commands.h"
#include "framework/packet.h"

namespace kv {

namespace {

// The text for a field of `size` bytes in the code page of the converter, whole characters only,
// so that its terminator fits. Quotes become 0x16 and 0x17.
std::string wire_text(size_t size, std::u16string_view text, const Trun_charset& charset) {
  // One byte of the field is held back for the terminator, so size must be at least 1.
  std::string bytes = charset.to_multibyte_cut(text, size - 1);
  // The swap runs in place on the encoded bytes and trades one byte for one, so the length fixed
  // by the cut still holds.
  Tfun_sqlite3_common::swap_quotes(bytes.data(), true);
  return bytes;
}

}  // namespace

// Every y is offset by title_height because kClientHeight does not count the skin's caption band.
// The buttons are placed from the right edge: Cancel starts at 400 - 20 - 80 = 300 and ends at
// 380, in line with the fields (20 + 360), and OK starts at 212, leaving a gap of 8.
Tfrm_clubform::Tfrm_clubform() : TFormSkinParent(nullptr) {
  const int top = title_height;
  lbl_clubname = make<TLabel>("lbl_clubname");
  lbl_clubname->SetBounds(20, top + 16, 360, 18);
  edt_clubname = make<TEdit>("edt_clubname");
  edt_clubname->SetBounds(20, top + 36, 360, 24);
  edt_clubname->MaxLength = kNameChars;
  lbl_public = make<TLabel>("lbl_public");
  lbl_public->SetBounds(20, top + 70, 360, 18);
  mem_public = make<TMemo>("mem_public");
  mem_public->SetBounds(20, top + 90, 360, 70);
  mem_public->OnChange = [this](TObject*) { limit_notice(); };
  lbl_pass = make<TLabel>("lbl_pass");
  lbl_pass->SetBounds(20, top + 170, 360, 18);
  rbt_allyes = make<TRadioButton>("rbt_allyes");
  rbt_allyes->SetBounds(30, top + 190, 350, 20);
  // The Tag values 0, 1 and 2 go out unchanged as the packet's jointype, so they are protocol
  // values and not just button indexes.
  rbt_allyes->Tag = 0;
  rbt_allyes->Checked = true;
  rbt_needpass = make<TRadioButton>("rbt_needpass");
  rbt_needpass->SetBounds(30, top + 210, 350, 20);
  rbt_needpass->Tag = 1;
  rbt_hide = make<TRadioButton>("rbt_hide");
  rbt_hide->SetBounds(30, top + 230, 350, 20);
  rbt_hide->Tag = 2;
  bvl_line = make<QFrame>("bvl_line");
  bvl_line->setFrameStyle(QFrame::HLine | QFrame::Sunken);
  bvl_line->setGeometry(20, top + 252, 360, 6);
  but_ok = make<TkvFlatButton>("but_ok");
  but_ok->SetBounds(kClientWidth - 20 - 2 * 80 - 8, top + kClientHeight - 38, 80, 26);
  but_ok->OnClick = method(this, &Tfrm_clubform::but_okClick);
  but_cancel = make<TkvFlatButton>("but_cancel");
  but_cancel->SetBounds(kClientWidth - 20 - 80, top + kClientHeight - 38, 80, 26);
  but_cancel->OnClick = method(this, &Tfrm_clubform::but_cancelClick);
  resize(kClientWidth, top + kClientHeight);
  skin_dialog(this, {but_ok, but_cancel}, {rbt_allyes, rbt_needpass, rbt_hide});
  lbl_pass->Transparent = true;
  // Must come after all the make calls, since it writes through the control pointers.
  apply_texts();
  if (g_vclcommon != nullptr) g_vclcommon->register_form(kFormKindOther, this, false);
}

// Repeats the unregistering of FormClose, which covers a form destroyed without being closed;
// after a normal close it runs a second time for the same form.
Tfrm_clubform::~Tfrm_clubform() {
  if (g_vclcommon != nullptr) g_vclcommon->unregister_form(kFormKindOther, this);
}

// Sets only captions, fonts and layout, so a language change while the dialog is open keeps what
// the user has typed and chosen.
void Tfrm_clubform::apply_texts() {
  use_language_font(this);
  Caption = dialog_text("form_club_title");
  lbl_clubname->Caption = dialog_text("form_club_lbl_clubname");
  lbl_public->Caption = dialog_text("form_club_lbl_public");
  but_ok->setText(dialog_text("form_club_but_ok"));
  but_cancel->setText(dialog_text("form_club_but_cancel"));
  lbl_pass->Caption = dialog_text("form_clubinfo_lbl_pass");
  rbt_allyes->Caption = dialog_text("form_clubinfo_rbt_allyes");
  rbt_needpass->Caption = dialog_text("form_clubinfo_rbt_needpass");
  rbt_hide->Caption = dialog_text("form_clubinfo_rbt_hide");
  layout_caption();
}

// Runs on each change of the notice. Cutting the document is itself a change and can call this
// handler again; trimming_ makes that nested call return at once.
void Tfrm_clubform::limit_notice() {
  if (trimming_) return;
  trimming_ = true;
  // The notice holds at most 128 characters: what typing or a paste puts beyond is dropped.
  keep_first_characters(mem_public->document(), kNoticeChars);
  trimming_ = false;
}

uint32_t Tfrm_clubform::joining_rule() const {
  for (const TRadioButton* r : {rbt_allyes, rbt_needpass, rbt_hide}) {
    if (r->Checked) return static_cast<uint32_t>(r->Tag);
  }
  // With nothing checked the result equals the rule of rbt_allyes, the button checked at the
  // start.
  return 0;
}

// Needs no form or session: the charset is a local one set from the mode argument, so the shared
// g_charset stays untouched. The buffer starts zeroed at the full kClubCreateSize, and the rule is
// narrowed to 16 bits, which the values 0 to 2 fit.
std::vector<uint8_t> Tfrm_clubform::make_create_packet(uint32_t creator, std::u16string_view name,
                                                       std::u16string_view notice, uint32_t rule, uint32_t mode) {
  Trun_charset charset;
  charset.mode = mode == 936 ? 936 : 937;
  std::vector<uint8_t> p(kClubCreateSize);
  write_club_create_request(p.data(), {.owner = creator,
                                       .name = wire_text(kClubNameTextField, name, charset),
                                       .notice = wire_text(kClubNoticeTextField, notice, charset),
                                       .jointype = static_cast<uint16_t>(rule)});
  return p;
}

void Tfrm_clubform::but_okClick(TObject*) {
  const std::u16string name = edt_clubname->text().toStdU16String();
  if (name.empty()) {
    edt_clubname->SetFocus();
    MessageBox(this, dialog_text("form_club_msgbox1"), QStringLiteral("Korvu"), MB_ICONINFORMATION);
    return;
  }
  // Without a directory this check is skipped and the request goes out. Unlike the empty name, a
  // duplicate closes the dialog.
  if (g_directory != nullptr && g_directory->clubs.has_own_club_named(name)) {
    MessageBox(this, dialog_text("mainform_msgbox13"), QStringLiteral("Korvu"), MB_ICONINFORMATION);
    Close();
    return;
  }
  const uint32_t creator = g_run_base != nullptr ? g_run_base->my_uid : 0;
  const uint32_t mode = g_charset != nullptr ? g_charset->mode : 937;
  // The controls are read here, before Close, because closing leads to the form being freed.
  const std::vector<uint8_t> packet =
      make_create_packet(creator, name, mem_public->toPlainText().toStdU16String(), joining_rule(), mode);
  // Not connected: nothing goes out, and the dialog closes all the same.
  packet_sender().send(packet);
  Close();
}

void Tfrm_clubform::but_cancelClick(TObject*) { Close(); }

void Tfrm_clubform::FormCreate(TObject*) {
  lbl_clubname->Transparent = true;
  lbl_public->Transparent = true;
  fix_dialog_frame(this);
}

void Tfrm_clubform::FormClose(TObject*, TCloseAction& Action) {
  if (g_vclcommon != nullptr) g_vclcommon->unregister_form(kFormKindOther, this);
  // Hands the form to the framework to free, so pointers to it, including the one show_club_form
  // returned, must not be used after the close.
  Action = caFree;
}

// The language message is passed on to the base class like every other one.
void Tfrm_clubform::WndProc(TMessage& Message) {
  if (Message.Msg == KVM_LANGUAGE_CHANGED) apply_texts();
  TFormSkinParent::WndProc(Message);
}

// Each call makes a new dialog. It is centred before it is shown, so it does not jump on screen,
// and the name field gets the focus last, once the window is visible.
Tfrm_clubform* show_club_form() {
  auto* f = create_form<Tfrm_clubform>();
  centre_form(f, Application != nullptr ? Application->MainForm : nullptr);
  f->Show();
  f->BringToFront();
  f->edt_clubname->SetFocus();
  return f;
}

}  // namespace kv
