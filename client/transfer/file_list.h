// Tgui_imfilelist: the panel of a chat window that holds its file transfers, one node per file or
// folder (file_nodes.h), stacked from the top in the order they were added, with its own scroll
// bar and a text-advert banner under the last node. It makes the nodes, passes every notice of
// theirs on to its owner window unchanged, and tells it whether any transfer is still shown (8033)
// or none (8032, and an 800 ms timer that repeats 8033 once something shows again).
//
// Each direct offer its sending nodes make (a file not sent through the server, a folder) is made
// known through offer_registrar(), which the main window installs with the transfer listener: an
// offer the listener does not know is never served directly.
//
// Ownership: the owner (the chat window) makes it and deletes it with itself; the list owns its nodes, its scroll bar
// and its banner. User interface thread only.
#pragma once
#include <QString>

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>

#include "client/platform/controls.h"
#include "client/platform/timer.h"
#include "client/transfer/file_nodes.h"

namespace kv {

class Tgui_scrollbar;
class Tad_gui_textlink;
class Ttcp_sender;

class Tgui_imfilelist : public TPanel {
 public:
  static constexpr int kGap = 8;
  static constexpr int kBarWidth = 17;
  static constexpr uint32_t kAdSlot = 1002;

  Tgui_imfilelist(QWidget* parent, const QString& skin_folder, HWND owner, bool show_all);
  ~Tgui_imfilelist() override;

  // Learns of each new direct offer (offer key, colleague).
  static std::function<void(uint32_t offer_key, uint32_t peer_uid)>& offer_registrar();

  void set_bounds(int left, int top, int width, int height);
  Tgui_imfilenode_sender* add_send_file(const std::u16string& path, uint32_t peer_uid, bool start_now, bool offline);
  Tgui_imfilenode_sender* add_send_folder(const std::u16string& path, uint32_t peer_uid, uint64_t total_size);
  Tgui_imfilenode_recver* add_recv_file(std::unique_ptr<tag_file_offer> offer);
  // An offline file offered again while its node still waits returns that node.
  Tgui_imfilenode_recver* add_recv_offline(std::unique_ptr<tag_file_data> row);
  void start_pending_offline();
  int count_send_nodes() const;
  Tgui_imfilenode* find_node(uint32_t key) const;
  Tgui_imfilenode_recver* find_recv_node_by_offer(uint32_t offer_key) const;
  Tgui_imfilenode_sender* find_send_node_by_offer(uint32_t offer_key) const;
  bool is_file_in_transfer(const std::u16string& path) const;
  int count_shown() const;
  // The nodes a close would stop (Tgui_imfilenode::stops_on_close).
  int count_active_nodes() const;
  void cancel_all();
  void clear();
  void update_scrollbar();
  void show_banner();
  int relayout();
  void relayout_and_notify();
  void keep_scroll_in_range();

  // The listener's 2251 for one of the own offers: the node of that offer key serves it. False
  // when no sending node of this list holds the key.
  bool start_send(uint32_t offer_key, Ttcp_sender* sender);
  // A relay refusal (2014) for a receiver: every sending node offered to it that has not started.
  void relay_refused(uint32_t receiver_uid, const std::string& text);
  // The peer's answers and notices (2232-2236) to the node of that offer key.
  void offer_signal(UINT msg, uint32_t peer_uid, uint32_t offer_key);

  int first_shown() const { return first_shown_; }
  // Nodes per scroll page (the list's height over a node's).
  int page() const { return page_; }
  bool banner_shown() const { return banner_shown_; }
  Tgui_scrollbar* scrollbar() const { return scrollbar_.get(); }
  Tad_gui_textlink* banner() const { return banner_.get(); }
  TTimer* timer() const { return timer_; }
  const std::map<uint32_t, Tgui_imfilenode*>& nodes() const { return nodes_; }
  // The window the nodes and the scroll bar post to.
  HWND list_window() const { return window_->Handle(); }

 protected:
  void wnd_proc(TMessage& m);

 private:
  bool counts_as_shown(const Tgui_imfilenode* n) const { return show_all_ || !n->stopped(); }
  uint32_t next_key();
  void added();
  void register_offer(const Tgui_imfilenode_sender* node);

  TTimer* timer_ = nullptr;
  std::map<uint32_t, Tgui_imfilenode*> nodes_;
  HWND owner_;
  bool show_all_;
  std::unique_ptr<Tgui_scrollbar> scrollbar_;
  int first_shown_ = 0;
  int page_ = 0;
  QString skin_folder_;
  bool banner_shown_ = false;
  std::unique_ptr<Tad_gui_textlink> banner_;
  uint32_t local_keys_ = 0;
  TWndMethod old_proc_;
  std::unique_ptr<Ttransfer_window> window_;
};

}  // namespace kv
