// Tfrm_transferhost: the window that holds the file transfers with one colleague while the chat
// window shows no transfer list of its own. One window per colleague: it opens on the first
// transfer (an offer received, an offline file waiting, a file sent) and keeps a transfer list
// (Tgui_imfilelist) under a path box with the buttons that send what the box names, straight to
// the colleague or through the server.
//
// What reaches it:
//   - from the main window: offers (2238) and offline files (2064/2065) as receiving nodes, the
//     listener's requests (2251) for its sending nodes, the colleague's answers and notices
//     (2232-2236) and a relay refusal for that colleague (2014);
//   - from whoever sends a file or folder (the chat window's send command, a drop on the contact,
//     its own send buttons): send_path().
// Its list's notices come to its window; the last one shows in its status line.
//
// The sending nodes' offers are made known to the running client's transfer listener through
// offer_registrar(), which the main window installs when it starts the listener (a node whose
// offer the listener does not know is never served directly).
//
// Ownership: the windows free themselves when closed (closing cancels what is still running, and
// tells the colleague); the registry below only finds them. close_all() closes every one (sign-out).
// User interface thread only.
#pragma once
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "client/platform/forms.h"
#include "client/platform/test_control.h"
#include "client/transfer/transfer_records.h"

namespace kv {

class TEdit;
class TLabel;
class TButton;
class Tgui_imfilelist;
class Tgui_imfilenode_sender;
class Tgui_imfilenode_recver;
class Ttcp_sender;
struct tag_file_data;

class Tfrm_transferhost : public TForm, public TestFactSource {
 public:
  static constexpr int kClientWidth = 440;
  static constexpr int kClientHeight = 4 * 103 + 56;
  static constexpr int kListTop = 56;

  ~Tfrm_transferhost() override;

  // The window of the colleague's transfers, or null.
  static Tfrm_transferhost* find(uint32_t peer_uid);
  // Finds or makes it, and shows it. Null for user 0.
  static Tfrm_transferhost* open(uint32_t peer_uid);
  // Closes every window (their transfers are cancelled).
  static void close_all();
  static int count();
  // Learns of each new direct offer (offer key, colleague) so the listener serves it; the main
  // window installs it with the listener.
  static std::function<void(uint32_t offer_key, uint32_t peer_uid)>& offer_registrar();

  uint32_t peer_uid() const { return peer_uid_; }
  Tgui_imfilelist* list() const { return list_; }

  // ---- the entry points ----
  // Sends a file, or a folder with everything in it, to the colleague: offered straight, or (a
  // file only) through the server. Null when the path names nothing that can be sent; the status
  // line says why.
  Tgui_imfilenode_sender* send_path(const std::u16string& path, bool offline);
  // A colleague's offer and a file the colleague left on the server (the records are taken).
  Tgui_imfilenode_recver* add_file_offer(std::unique_ptr<tag_file_offer> offer);
  Tgui_imfilenode_recver* add_offline_offer(std::unique_ptr<tag_file_data> row);
  // The listener's request for one of the own offers: its node serves it; false when none does.
  bool start_sending_node(uint32_t offer_key, Ttcp_sender* sender);
  // The colleague's answers and notices 2232-2236 (offer key in lParam).
  void offer_signal(UINT msg, uint32_t offer_key);
  // The relay refused to reach the colleague (2014): the offers not yet started say so.
  void relay_refused(const std::string& text);

  QString status_text() const;
  QJsonObject test_facts() const override;

  void but_sendClick(TObject* Sender);
  void but_sendofflineClick(TObject* Sender);
  void FormClose(TObject* Sender, TCloseAction& Action) override;
  void FormResize(TObject* Sender) override;
  void WndProc(TMessage& Message) override;

  TEdit* edt_path = nullptr;
  TButton* but_send = nullptr;
  TButton* but_sendoffline = nullptr;
  TLabel* lbl_status = nullptr;

 private:
  explicit Tfrm_transferhost(uint32_t peer_uid);
  void apply_texts();
  void show_status(const QString& text);
  QString name_of_node(uint32_t key) const;

  uint32_t peer_uid_;
  Tgui_imfilelist* list_ = nullptr;
};

}  // namespace kv
