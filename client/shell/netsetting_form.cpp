/*
 * Edits the login server's host and port and the local address to bind to, stored in one section
 * of a settings file through profile. The constructor builds the controls, opens the file, lists
 * the local addresses and then loads the stored values, in that order. OK and Test both run
 * save_values and then have g_netsetting load the file again, so the running client sees what was
 * typed. The proxy controls have handlers that show and hide them, but no value of theirs reaches
 * the file.
 */
#include "client/shell/netsetting_form.h"

#include <QFont>
#include <QPalette>

#include <cstdlib>

#include "client/foundation/config_file.h"
#include "client/foundation/fun_commoncc.h"
#include "client/foundation/netsetting.h"
#include "client/foundation/vcl/vclcommon.h"
#include "client/platform/message_numbers.h"
#include "client/platform/services.h"
#include "client/session/run_net.h"
#include "client/shell/testnet_form.h"
#include "client/skin/dialog_skin.h"
#include "platform/codepage.h"
#include "platform/paths.h"

namespace kv {

Tfrm_netsettingform* g_netsettingform = nullptr;

namespace {

constexpr char16_t kSection[] = u"server_addr_info";
// TColor keeps blue in the high byte and red in the low one: 0xF5 is blue 245, 0xEE green 238 and
// 0xE5 red 229.
constexpr TColor kPanelColor = 0xF5EEE5;  // RGB 229, 238, 245

// Verdana, 11 point, bold, blue: the face of the server fields.
void use_field_font(QWidget* w, bool bold) {
  QFont f(QStringLiteral("Verdana"));
  f.setPointSize(11);
  f.setBold(bold);
  w->setFont(f);
  QPalette p = w->palette();
  // A line edit draws with the Text role, while a combo box that can't be edited draws with
  // ButtonText in many styles, so both roles get the blue.
  p.setColor(QPalette::Text, QColor(0, 0, 255));
  p.setColor(QPalette::ButtonText, QColor(0, 0, 255));
  w->setPalette(p);
}

// The number the text's digits make, as the C library's atoi reads it (0 without digits); a
// value past the int range is cut to it.
long port_number(const QString& text) {
  const std::string s = text.toStdString();
  // Reading stops at the first character that is not a digit: "80x" gives 80 and "x80" gives 0.
  return std::strtol(s.c_str(), nullptr, 10);
}

}  // namespace

Tfrm_netsettingform::Tfrm_netsettingform(std::string settings_file, address_source addresses)
    : TFormSkinParent(nullptr), addresses_(addresses != nullptr ? addresses : &list_local_ipv4) {
  const int top = title_height;
  pnl_about = make<TPanel>("pnl_about");
  pnl_about->SetBounds(12, top + 12, kClientWidth - 24, 176);
  pnl_about->setFrameStyle(QFrame::Panel | QFrame::Raised);
  pnl_about->setLineWidth(1);
  lbl_serverip = make<TLabel>("lbl_serverip");
  lbl_serverip->SetBounds(32, top + 32, 160, 22);
  edt_server = make<TEdit>("edt_server");
  edt_server->SetBounds(32, top + 56, kClientWidth - 64, 28);
  lbl_serverport = make<TLabel>("lbl_serverport");
  lbl_serverport->SetBounds(32, top + 100, 160, 22);
  edt_serverport = make<TEdit>("edt_serverport");
  edt_serverport->SetBounds(32, top + 124, 120, 28);
  // Five characters are enough for the highest port, 65535.
  edt_serverport->MaxLength = kPortChars;
  lbl_iplist = make<TLabel>("lbl_iplist");
  lbl_iplist->SetBounds(180, top + 100, 160, 22);
  cbb_iplist = make<TComboBox>("cbb_iplist");
  cbb_iplist->SetBounds(180, top + 124, kClientWidth - 212, 28);
  // Not editable, so the user can pick just the entries that fill_ip_list put there.
  cbb_iplist->setEditable(false);

  const int buttons_top = top + kClientHeight - 44;
  but_test = make<TkvFlatButton>("but_test");
  but_test->SetBounds(12, buttons_top, 110, 26);
  but_test->OnClick = method(this, &Tfrm_netsettingform::but_testClick);
  but_ok = make<TkvFlatButton>("but_ok");
  but_ok->SetBounds(kClientWidth - 12 - 2 * 80 - 8, buttons_top, 80, 26);
  but_ok->OnClick = method(this, &Tfrm_netsettingform::but_okClick);
  but_cancel = make<TkvFlatButton>("but_cancel");
  but_cancel->SetBounds(kClientWidth - 12 - 80, buttons_top, 80, 26);
  but_cancel->OnClick = method(this, &Tfrm_netsettingform::but_cancelClick);
  // Each call places its second control right after its first, so the chain has to be built from
  // front to back.
  setTabOrder(edt_server, edt_serverport);
  setTabOrder(edt_serverport, cbb_iplist);
  setTabOrder(cbb_iplist, but_test);
  setTabOrder(but_test, but_ok);
  setTabOrder(but_ok, but_cancel);
  QObject::connect(edt_server, &QLineEdit::returnPressed, this, [this] { edt_serverKeyPress(edt_server); });

  // The proxy group: made, kept hidden and outside the visible area.
  proxy_group = make<QWidget>("proxy_group");
  // Starts at 411 + 40 = 451, to the right of the form's 411 pixels.
  proxy_group->setGeometry(kClientWidth + 40, top, 360, 200);
  proxy_group->hide();
  rbt_nouse = make<TRadioButton>("rbt_nouse", proxy_group);
  // rbt_proxyClick tells the three buttons apart by Tag: 2 shows the proxy fields, the other two
  // hide them.
  rbt_nouse->Tag = 0;
  rbt_useie = make<TRadioButton>("rbt_useie", proxy_group);
  rbt_useie->Tag = 1;
  rbt_usecustom = make<TRadioButton>("rbt_usecustom", proxy_group);
  rbt_usecustom->Tag = 2;
  lbl_proxytype = make<TLabel>("lbl_proxytype", proxy_group);
  cbb_proxytype = make<TComboBox>("cbb_proxytype", proxy_group);
  lbl_proxyip = make<TLabel>("lbl_proxyip", proxy_group);
  edt_proxyip = make<TEdit>("edt_proxyip", proxy_group);
  lbl_proxyport = make<TLabel>("lbl_proxyport", proxy_group);
  edt_proxyport = make<TEdit>("edt_proxyport", proxy_group);
  lbl_user = make<TLabel>("lbl_user", proxy_group);
  edt_proxyuser = make<TEdit>("edt_proxyuser", proxy_group);
  lbl_pswd = make<TLabel>("lbl_pswd", proxy_group);
  edt_proxypswd = make<TEdit>("edt_proxypswd", proxy_group);
  for (TEdit* e : {edt_proxyip, edt_proxyport, edt_proxyuser, edt_proxypswd}) e->MaxLength = kProxyTextChars;
  edt_proxypswd->PasswordChar = QLatin1Char('*');
  for (TRadioButton* r : {rbt_nouse, rbt_useie, rbt_usecustom})
    r->OnClick = method(this, &Tfrm_netsettingform::rbt_proxyClick);
  cbb_proxytype->OnChange = method(this, &Tfrm_netsettingform::cbb_proxytypeChange);

  // Digits only in the two port edits.
  edt_serverport->NumbersOnly = true;
  edt_proxyport->NumbersOnly = true;
  resize(kClientWidth, top + kClientHeight);
  if (g_vclcommon != nullptr) g_vclcommon->register_form(kFormKindOther, this, false);
  // The skin and the texts go onto finished controls, so both calls come after the last make.
  load_skin();
  apply_texts();
  // The data folder the settings file lives in.
  const std::string folder = dir_name(settings_file);
  // The folder is made before the file object is created, so that a first save has a place to
  // write to.
  if (!folder.empty()) Tfun_commoncc::create_directory_path(utf8_to_utf16(folder));
  // The path is moved away here, so settings_file must not be used after this line; that is why
  // the folder was taken from it above.
  profile = std::make_unique<Tfun_config_file_sdk>(std::move(settings_file));
  // Has to come before load_values, which looks for the stored address among the entries made here
  // and checks whether the list was shown.
  fill_ip_list();
  load_values();
}

Tfrm_netsettingform::~Tfrm_netsettingform() {
  // Covers a form destroyed without FormClose; otherwise the registration and g_netsettingform
  // would outlive it.
  if (g_vclcommon != nullptr) g_vclcommon->unregister_form(kFormKindOther, this);
  if (g_netsettingform == this) g_netsettingform = nullptr;
}

void Tfrm_netsettingform::apply_texts() {
  use_language_font(this);
  Caption = dialog_text("netsettingform_title");
  lbl_serverip->Caption = dialog_text("netsettingform_lbl_serverip");
  lbl_serverport->Caption = dialog_text("netsettingform_lbl_serverport");
  lbl_iplist->Caption = dialog_text("netsettingform_lbl_iplist");
  but_ok->setText(dialog_text("netsettingform_but_ok"));
  but_cancel->setText(dialog_text("netsettingform_but_cancel"));
  but_test->setText(dialog_text("netsettingform_but_testnet"));
  lbl_proxytype->Caption = dialog_text("netsettingform_lbl_proxytype");
  lbl_proxyip->Caption = dialog_text("netsettingform_lbl_proxyip");
  lbl_proxyport->Caption = dialog_text("netsettingform_lbl_proxyport");
  lbl_user->Caption = dialog_text("netsettingform_lbl_user");
  lbl_pswd->Caption = dialog_text("netsettingform_lbl_pswd");
  // Refilling the list loses its selection, so the position is kept. On the first call it is -1
  // and the first entry is chosen; a later 1 stays 1.
  const int kept = cbb_proxytype->currentIndex();
  cbb_proxytype->ItemsClear();
  cbb_proxytype->ItemsAdd(dialog_text("netsettingform_cbb_proxy_01"));
  cbb_proxytype->ItemsAdd(dialog_text("netsettingform_cbb_proxy_03"));
  cbb_proxytype->setCurrentIndex(kept > 0 ? kept : 0);
  rbt_nouse->Caption = dialog_text("netsettingform_cbb_proxy_type1");
  rbt_useie->Caption = dialog_text("netsettingform_cbb_proxy_type2");
  rbt_usecustom->Caption = dialog_text("netsettingform_cbb_proxy_type3");
  // use_language_font has already run on the whole form, so the three fields get their own face
  // again after it, at each language change too.
  use_field_font(edt_server, true);
  use_field_font(edt_serverport, true);
  use_field_font(cbb_iplist, false);
  layout_caption();
}

void Tfrm_netsettingform::load_skin() {
  skin_dialog(this, {but_ok, but_cancel, but_test});
  // Set after skin_dialog, so that this fixed colour is the one that stays.
  pnl_about->Color = kPanelColor;
}

// A plain function pointer can't carry an object, so the combo box travels through context. The
// caller must pass a TComboBox there, since the cast is not checked.
void Tfrm_netsettingform::on_address(const char* address, void* context) {
  auto* list = static_cast<TComboBox*>(context);
  if (address != nullptr) list->ItemsAdd(QString::fromLatin1(address));
}

void Tfrm_netsettingform::fill_ip_list() {
  cbb_iplist->Hide();
  lbl_iplist->Hide();
  cbb_iplist->ItemsClear();
  // The blank entry at position 0 lets the user go back to no fixed address; save_values trims it
  // to an empty text.
  cbb_iplist->ItemsAdd(QStringLiteral(" "));
  const int count = addresses_(&Tfrm_netsettingform::on_address, cbb_iplist);
  // Starts with nothing selected, which save_values stores as an empty bind_ip. load_values may
  // select an entry afterwards.
  cbb_iplist->setCurrentIndex(-1);
  // count leaves out the blank entry: two addresses make three entries and show the list, while
  // one address leaves nothing to choose and keeps it hidden.
  if (count > 1) {
    cbb_iplist->Show();
    lbl_iplist->Show();
  }
}

void Tfrm_netsettingform::load_values() {
  std::u16string value;
  profile->read_string(kSection, u"serveraddr", value, kValueSize);
  edt_server->Text = QString::fromStdU16String(value).trimmed();
  // Cleared before each reuse, so a read that found nothing can't leave the previous value behind.
  value.clear();
  profile->read_string(kSection, u"serverport", value, kValueSize);
  // An empty stored port leaves the edit as it is.
  if (!value.empty()) edt_serverport->Text = QString::fromStdU16String(value);
  value.clear();
  profile->read_string(kSection, u"bind_ip", value, kValueSize);
  // The form itself is not on screen while the constructor runs, so isVisible would be false here;
  // isVisibleTo asks whether the list would show together with the form.
  if (!value.empty() && cbb_iplist->isVisibleTo(this)) {
    // findText gives -1 for an address the computer no longer has, which leaves the list without a
    // selection.
    cbb_iplist->setCurrentIndex(cbb_iplist->findText(QString::fromStdU16String(value), Qt::MatchExactly));
  }
}

void Tfrm_netsettingform::save_values() {
  const std::u16string host = edt_server->Text.get().trimmed().toStdU16String();
  profile->write_string(kSection, u"serveraddr", host.c_str());
  const QString port = edt_serverport->Text.get().trimmed();
  // Stored as a number, so leading zeros go: "08000" is written as 8000.
  profile->write_int(kSection, u"serverport", port.isEmpty() ? 0 : port_number(port));
  const std::u16string bind =
      cbb_iplist->currentIndex() >= 0 ? cbb_iplist->currentText().trimmed().toStdU16String() : std::u16string();
  profile->write_string(kSection, u"bind_ip", bind.c_str());
}

void Tfrm_netsettingform::but_okClick(TObject*) {
  // The file must be written first, because load_settings takes its values from there.
  save_values();
  if (g_netsetting != nullptr) g_netsetting->load_settings();
  Close();
}

void Tfrm_netsettingform::edt_serverKeyPress(TObject* Sender) { but_okClick(Sender); }

void Tfrm_netsettingform::but_cancelClick(TObject*) { Close(); }

void Tfrm_netsettingform::but_testClick(TObject*) {
  // Saved even if no test follows, so Cancel afterwards does not bring the old values back.
  save_values();
  // Stays true without g_netsetting, so the user then gets the message instead of the test dialog.
  bool no_server = true;
  if (g_netsetting != nullptr) {
    g_netsetting->load_settings();
    const tag_server_addr_info* info = g_netsetting->get_server_info();
    // Either a configured address or a cached one is enough to go on to the test.
    no_server = info->serveraddr[0] == '\0' && info->cached_addr[0] == '\0';
  }
  if (no_server) {
    MessageBox(this, dialog_text("message_svraddrnull"), QStringLiteral("Korvu"), MB_ICONINFORMATION);
    return;
  }
  show_testnet_form();
}

void Tfrm_netsettingform::rbt_proxyClick(TObject* Sender) {
  // Any TObject can come in as Sender; one that is not a radio button is ignored.
  auto* r = dynamic_cast<TRadioButton*>(Sender);
  if (r == nullptr) return;
  if (r->Tag == 2) {
    // Going through the type list's handler shows the fields and also decides whether user and
    // password belong to the chosen type.
    cbb_proxytypeChange(cbb_proxytype);
    return;
  }
  for (QWidget* w :
       std::initializer_list<QWidget*>{lbl_proxytype, cbb_proxytype, lbl_proxyip, edt_proxyip, lbl_proxyport,
                                       edt_proxyport, lbl_user, edt_proxyuser, lbl_pswd, edt_proxypswd})
    w->hide();
}

void Tfrm_netsettingform::cbb_proxytypeChange(TObject*) {
  // Position 1 is the second entry added in apply_texts; it alone brings up the user and password
  // fields.
  const bool with_user = cbb_proxytype->currentIndex() == 1;
  for (QWidget* w : std::initializer_list<QWidget*>{lbl_proxytype, cbb_proxytype, lbl_proxyip, edt_proxyip,
                                                    lbl_proxyport, edt_proxyport})
    w->show();
  for (QWidget* w : std::initializer_list<QWidget*>{lbl_user, edt_proxyuser, lbl_pswd, edt_proxypswd})
    w->setVisible(with_user);
}

void Tfrm_netsettingform::FormCreate(TObject*) {
  lbl_serverip->Transparent = true;
  lbl_serverport->Transparent = true;
  fix_dialog_frame(this);
  for (TkvFlatButton* b : {but_test, but_ok, but_cancel}) b->Height = 26;
}

void Tfrm_netsettingform::FormShortCut(TWMKey& Msg, bool& Handled) {
  if (Msg.CharCode != VK_ESCAPE) return;
  // Marks the key as used up, so the focused control does not get it as well.
  Handled = true;
  Close();
}

void Tfrm_netsettingform::FormClose(TObject*, TCloseAction& Action) {
  if (g_netsettingform == this) g_netsettingform = nullptr;
  // caFree has the framework free the form once this handler is done, so the global pointer is
  // cleared here first.
  Action = caFree;
  if (g_vclcommon != nullptr) g_vclcommon->unregister_form(kFormKindOther, this);
}

void Tfrm_netsettingform::WndProc(TMessage& Message) {
  if (Message.Msg == KVM_LANGUAGE_CHANGED) apply_texts();
  if (Message.Msg == KVM_SKIN_CHANGED) load_skin();
  TFormSkinParent::WndProc(Message);
}

Tfrm_netsettingform* show_netsetting_form() {
  if (g_netsettingform == nullptr) {
    std::string file;
    // The path in use by the client comes first. Without g_netsetting it is built from the
    // application data folder, and with neither object it stays empty.
    if (g_netsetting != nullptr) {
      file = g_netsetting->settings_file();
    } else if (g_commoncc != nullptr) {
      std::u16string path;
      g_commoncc->get_appdata_path(path, u"users/setting.ini");
      file = utf16_to_utf8(path);
    }
    g_netsettingform = create_form<Tfrm_netsettingform>(file);
    centre_form(g_netsettingform, nullptr);
  }
  // Removes just the minimized bit, so a minimized form comes back and its other window states are
  // kept.
  g_netsettingform->setWindowState(g_netsettingform->windowState() & ~Qt::WindowMinimized);
  g_netsettingform->Show();
  g_netsettingform->BringToFront();
  return g_netsettingform;
}

}  // namespace kv
