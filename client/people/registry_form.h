// Tfrm_registryform: the sign-up dialog. A person without an account picks a department open for
// self-registration and fills in account, display name, sex and password twice; the dialog sends
// the registration (1011) over a connection of its own to the login server of the network
// settings and shows the account the server assigned (1012).
//
// Pages: 0 messages (connecting, errors, the result), 1 the form, 2 waiting. The department list
// comes first from the list download of kind 18 (KVM_WORK_DONE / KVM_WORK_FAILED from the
// protocol object's queue); after a failure a retry connects and asks 1009, whose answer 1010
// carries the same list. A click on Next that passed the checks gives the connection 20 ticks of
// tmr_connecttimeout (one a second) to produce its first event. The password travels only as the
// MD5 hex of its UTF-8 bytes and is never logged; the password edits are emptied on close.
//
// Threads: the socket's events come on its own thread; its event procedure posts each as the
// message of the event's number with a copy of its bytes owned by the message
// (tag_signup_event); stale events of an earlier connection and every event once the dialog is
// closing are dropped. Everything else runs on the user interface thread.
//
// Ownership: at most one instance (g_registryform), made by show_registry_form and freed when it
// closes, which closes and deletes the connection, frees the department list and clears the
// pointer.
#pragma once
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "client/people/account_wire.h"
#include "client/skin/skinparent.h"

class QTreeWidgetItem;

namespace kv {

class Ttcp_socket;

// One event of the dialog's connection, handed to the user interface thread.
struct tag_signup_event {
  uint32_t connection = 0;  // the connection it belongs to
  std::string data;         // the event's bytes (a whole packet for 7027)
};

class Tfrm_registryform : public TFormSkinParent {
 public:
  static constexpr int kClientWidth = 460;
  static constexpr int kClientHeight = 320;
  static constexpr uint32_t kConnectTicks = 20;
  static constexpr int kMinPassword = 4;

  explicit Tfrm_registryform(HWND owner);
  ~Tfrm_registryform() override;

  void apply_texts();
  void load_skin();
  // Hides everything of every page, then shows the page's controls.
  void show_page(int page);
  int page() const { return page_; }

  // The list of the download's blob (u32 size + compressed body) or of a 1010 packet.
  void on_list_download(const uint8_t* blob, size_t size);
  void on_list_reply(const uint8_t* packet, size_t length);
  void on_register_reply(const uint8_t* packet, size_t length);
  // The registration is closed (download failed, switch off, reason 4).
  void show_closed();
  // Builds the tree from the list (all departments, or only the open ones as roots).
  void build_tree();
  // The tree dropped down under edit_deptname.
  void drop_tree();
  // Takes the department of the node as the chosen one (checks regswitch).
  void choose(QTreeWidgetItem* node);
  // One event of the dialog's connection (user interface thread).
  void on_socket_event(uint32_t event, const std::string& data);
  // Connects to the login server of the network settings.
  void connect_server();
  // What the registration sends: the account as the chosen department's type makes it.
  std::u16string account_to_send() const;

  void but_nextClick(TObject* Sender);
  void but_cancelClick(TObject* Sender);
  void bbt_deptlistClick(TObject* Sender);
  void ckb_hidenopurdeptClick(TObject* Sender);
  void lbl_serveraddressClick(TObject* Sender);
  void tmr_beginconnectTimer(TObject* Sender);
  void tmr_connecttimeoutTimer(TObject* Sender);

  void FormCreate(TObject* Sender) override;
  void FormClose(TObject* Sender, TCloseAction& Action) override;
  void FormCloseQuery(TObject* Sender, bool& CanClose) override;
  void WndProc(TMessage& Message) override;
  void on_skin_paint(TkvPaintBox*) override {}
  bool hit_test_client(int x, int y) override;
  void on_form_mouse_down(TObject* Sender) override;

  TLabel* lbl_waitconnecting1 = nullptr;
  TLabel* lbl_waitconnecting2 = nullptr;
  TLabel* lbl_deptname = nullptr;
  TSpeedButton* bbt_deptlist = nullptr;
  TLabel* lbl_account = nullptr;
  TEdit* edt_name = nullptr;
  TLabel* lbl_name = nullptr;
  TTreeView* tvw_deptlist = nullptr;
  TMemo* edit_deptname = nullptr;
  TTimer* tmr_beginconnect = nullptr;
  TEdit* edt_account = nullptr;
  TTimer* tmr_connecttimeout = nullptr;
  TLabel* lbl_waitconnecting3 = nullptr;
  TComboBox* cbb_sex = nullptr;
  TLabel* lbl_sex = nullptr;
  TLabel* lbl_prefix = nullptr;
  TLabel* lbl_pswd1 = nullptr;
  TEdit* edt_pswd1 = nullptr;
  TLabel* lbl_pswd2 = nullptr;
  TEdit* edt_pswd2 = nullptr;
  TPanel* bvl_bottom = nullptr;
  TLabel* lbl_serveraddress = nullptr;
  TkvFlatButton* but_cancel = nullptr;
  TkvFlatButton* but_next = nullptr;
  TCheckBox* ckb_hidenopurdept = nullptr;

  HWND owner_window = 0;
  uint32_t connect_ticks = 0;
  uint8_t list_loaded = 0;
  uint8_t registered = 0;
  uint8_t closing = 0;
  bool awaiting_result = false;  // the registration went; its answer (1012) is due
  bool cancelling = false;       // the cancel button closes
  bool link_pressed = false;     // lbl_serveraddress held down (drawn one pixel right and down)
  std::string account_utf8;  // the account the server registered
  const tag_signup_dept* chosen = nullptr;
  std::vector<tag_signup_dept> departments;
  std::unique_ptr<Ttcp_socket> connection;
  uint32_t connection_number = 0;
  // Seams: how the list download is asked for (default: the protocol object's queue; without
  // one the dialog connects and asks 1009) and how a finished download's blob is taken (default:
  // from that queue, which then frees it). The inflater of compressed lists (default: the
  // client's zlib).
  std::function<bool(HWND window)> request_download;
  std::function<bool(uint32_t sequence, std::vector<uint8_t>& blob)> take_download;
  ZlibApi::uncompress_fn inflate = nullptr;

 private:
  struct SocketContext {
    HWND window = 0;
    uint32_t connection = 0;
  };
  static void event_proc(uint32_t event, const void* data, uint32_t length, void* context);
  void close_connection();
  void message_line(TLabel* label, const QString& text, TColor colour, bool bold);
  void show_failure(const QString& text);
  void send_registration();
  void stop_wait();
  bool info_box(const char* key, uint32_t icon = 0x10);
  void set_awaiting_result(bool waiting);

  std::unique_ptr<SocketContext> context_;
  int page_ = -1;
};

extern Tfrm_registryform* g_registryform;
// Opens the dialog (brings the open one forward) and returns it.
Tfrm_registryform* show_registry_form(HWND owner, QWidget* owner_widget);

}  // namespace kv
