// Tfrm_netsettingform: where the client connects to. The user enters the login server's host and
// port and, on a computer with two or more IPv4 addresses, the local address the connections
// leave from; OK (or Enter in the host edit) and Test write them to section "server_addr_info" of
// the per-user "users/setting.ini" and make the client's settings object (g_netsetting) read them
// again; Test then opens the network test dialog, or says that no server is set. The proxy group
// is made hidden: nothing of it is loaded or saved.
//
// Values are read at most 63 characters long; the host is saved trimmed, the port as the number
// its digits make (0 when empty) and the local address as the list's text (empty for the blank
// entry or no selection). Cancel, Escape and the close button write nothing.
//
// Ownership: at most one instance (g_netsettingform), made by show_netsetting_form and freed when
// it closes, which clears the pointer. User interface thread only.
#pragma once
#include <memory>
#include <string>

#include "client/skin/skinparent.h"

namespace kv {

class Tfun_config_file_sdk;

class Tfrm_netsettingform : public TFormSkinParent {
 public:
  static constexpr int kClientWidth = 411;
  static constexpr int kClientHeight = 284;
  static constexpr size_t kValueSize = 64;  // characters read of a value, terminator included
  static constexpr int kPortChars = 5;
  static constexpr int kProxyTextChars = 64;

  // The computer's IPv4 addresses: calls back once per dotted text, returns the count.
  using address_callback = void (*)(const char* address, void* context);
  using address_source = int (*)(address_callback callback, void* context);

  // settings_file: the per-user "users/setting.ini"; addresses: null lists the computer's own.
  explicit Tfrm_netsettingform(std::string settings_file, address_source addresses = nullptr);
  ~Tfrm_netsettingform() override;

  void apply_texts();
  void load_skin();
  // The blank entry and each local address; the list and its label shown with two or more.
  void fill_ip_list();
  void load_values();
  void save_values();

  void but_okClick(TObject* Sender);
  void but_cancelClick(TObject* Sender);
  void but_testClick(TObject* Sender);
  void edt_serverKeyPress(TObject* Sender);
  void rbt_proxyClick(TObject* Sender);
  void cbb_proxytypeChange(TObject* Sender);

  void FormCreate(TObject* Sender) override;
  void FormShortCut(TWMKey& Msg, bool& Handled) override;
  void FormClose(TObject* Sender, TCloseAction& Action) override;
  void WndProc(TMessage& Message) override;

  TPanel* pnl_about = nullptr;
  TLabel* lbl_serverip = nullptr;
  TEdit* edt_server = nullptr;
  TLabel* lbl_serverport = nullptr;
  TEdit* edt_serverport = nullptr;
  TLabel* lbl_iplist = nullptr;
  TComboBox* cbb_iplist = nullptr;
  TkvFlatButton* but_test = nullptr;
  TkvFlatButton* but_ok = nullptr;
  TkvFlatButton* but_cancel = nullptr;

  // The proxy group, never shown.
  QWidget* proxy_group = nullptr;
  TRadioButton* rbt_nouse = nullptr;
  TRadioButton* rbt_useie = nullptr;
  TRadioButton* rbt_usecustom = nullptr;
  TLabel* lbl_proxytype = nullptr;
  TComboBox* cbb_proxytype = nullptr;
  TLabel* lbl_proxyip = nullptr;
  TEdit* edt_proxyip = nullptr;
  TLabel* lbl_proxyport = nullptr;
  TEdit* edt_proxyport = nullptr;
  TLabel* lbl_user = nullptr;
  TEdit* edt_proxyuser = nullptr;
  TLabel* lbl_pswd = nullptr;
  TEdit* edt_proxypswd = nullptr;

  std::unique_ptr<Tfun_config_file_sdk> profile;

 private:
  static void on_address(const char* address, void* context);
  address_source addresses_;
};

extern Tfrm_netsettingform* g_netsettingform;
// Opens the dialog on the settings file of g_netsetting (brings the open one to the front,
// restored) and returns it.
Tfrm_netsettingform* show_netsetting_form();

}  // namespace kv
