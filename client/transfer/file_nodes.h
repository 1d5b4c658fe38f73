// The panels of the transfer list, one per file or folder on its way:
//   Tgui_imfilenode: a 95-pixel box with the file's icon, a title line (sending or receiving, a
//     file or a folder, "through the server" for offline files), the path, a progress bar, a speed
//     text, a progress text and the flat buttons of its subclass.
//   Tgui_imfilenode_sender: offers a file or folder to the peer and serves it by whichever path
//     the peer reaches it (the direct connection to the own transfer listener, or the relayed
//     path after the rendezvous), or uploads a file to the server for the peer to fetch later.
//   Tgui_imfilenode_recver: shows an offer with receive, save as and refuse; fetches it straight
//     from the sender's listener, through the relayed path when that connection fails, or, for an
//     offline file, over HTTP from the server.
// Every notice goes to the owner window (the transfer list) as a posted message; rows of the
// local file table record what was sent and received.
//
// Ownership: the transfer list makes and deletes the nodes (Qt children of the list). A node
// owns its relayed-transfer object, its direct receiver, its offline upload and its file row.
// Threads: user interface thread only; the relayed-transfer object's datagrams arrive on its own
// thread and are posted to the node's window (KVM_LANE_DATAGRAM) before anything reads them.
#pragma once
#include <QString>

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "client/platform/controls.h"
#include "client/platform/timer.h"
#include "client/store/sqlite_tables.h"
#include "client/transfer/core/rendezvous.h"
#include "client/transfer/core/transfer_records.h"

class IkvlaneSender;
class IkvlaneRecver;

namespace kv {

class Ttcp_sender;
class Ttcp_recver;
class Tfun_transferfile;

// The message window of a node or of the list: posted messages reach the procedure with their
// payloads (a control's own handle passes only the numbers).
class Ttransfer_window : public TMsgWindow {
 public:
  explicit Ttransfer_window(std::function<void(TMessage&)> proc) : proc_(std::move(proc)) {}

 protected:
  void WndProc(TMessage& m) override {
    if (proc_) proc_(m);
  }

 private:
  std::function<void(TMessage&)> proc_;
};

class Tgui_imfilenode : public TPanel, protected Irendezvous_node {
 public:
  static constexpr int kHeight = 95;
  static constexpr int kMargin = 14;
  // Colours as 0x00BBGGRR values.
  static constexpr TColor kBackground = 0xFAFAFA;
  static constexpr TColor kTitleColour = 0x808080;
  static constexpr TColor kSenderBar = 0xD2A073;
  static constexpr TColor kReceiverBar = 0x64B473;

  Tgui_imfilenode(QWidget* parent, const QString& skin_folder, bool is_sender, uint32_t key, HWND owner);
  ~Tgui_imfilenode() override;

  // ---- the subclasses' operations ----
  // Ends the transfer; notify tells the peer. A node that has stopped does nothing.
  virtual void cancel(bool notify) = 0;
  // True while closing the node's window or the program would stop something: bytes that move,
  // or an offer a colleague waits on. An offline file nobody has taken stays with the server.
  virtual bool stops_on_close() const { return !stopped(); }
  // A datagram of the rendezvous, on the user interface thread.
  virtual void on_peer_packet(const std::string& address, uint16_t port, const uint8_t* packet, uint32_t length) {}
  virtual void create_buttons() {}
  virtual void on_button(int index) {}
  virtual void layout_buttons() {}
  virtual void create_transport() {}

  // ---- shared ----
  TSpeedButton* make_button(int index);
  void load_glyph(TSpeedButton* button, const QString& file_name);
  void set_folder(bool folder);
  void init_progress_text();
  void load_icon();
  void set_bounds(int width, int top);
  void show_progress(const tag_file_progress& progress);
  // The relay the rendezvous datagrams go to: the cached server address, else the configured one;
  // the port of the login reply.
  static void get_relay_address(uint16_t& port, std::string& host);
  // The relayed-transfer library's callback: copies the datagram and posts it to the node.
  static void peer_packet_callback(const char* address, uint16_t port, const uint8_t* packet, uint32_t length,
                                   void* context);

  // The window the node's transports and the list post to.
  HWND node_window() const { return window_->Handle(); }

  // ---- state ----
  uint32_t key() const { return key_; }
  bool is_sender() const { return is_sender_; }
  bool folder() const { return folder_; }
  bool stopped() const { return stopped_; }
  bool offline() const { return offline_; }
  uint64_t file_size() const { return file_size_; }
  float ratio() const { return ratio_; }
  const std::u16string& local_path() const { return local_path_; }
  const std::u16string& progress_text() const { return progress_text_; }
  const std::u16string& speed_text() const { return speed_text_; }
  const TRect& title_rect() const { return title_rect_; }
  const TRect& name_rect() const { return name_rect_; }
  const TRect& bar_rect() const { return bar_rect_; }
  const TRect& speed_rect() const { return speed_rect_; }
  const TRect& progress_rect() const { return progress_rect_; }
  TSpeedButton* button(int index) const { return index >= 0 && index < 5 ? buttons_[index] : nullptr; }
  TPaintBox* paint_box() const { return paint_box_; }
  TImage* icon() const { return icon_; }
  uint32_t last_seconds() const { return last_seconds_; }
  // Paints the node as it would show (for shots and tests).
  const QImage& paint_now();

 protected:
  // The window procedure of both subclasses; the base handles the mouse press and the datagrams.
  virtual void wnd_proc(TMessage& m);
  void paint(TObject* sender);
  void post_owner(UINT msg, WPARAM wparam, LPARAM lparam);
  // A typed number through its own post.
  template <UINT N, class W, class L, TMessageWay Way, class... Args>
  void post_owner(TMessageOf<N, W, L, Way> msg, Args&&... args) {
    if (owner_ != 0) msg.post(owner_, std::forward<Args>(args)...);
  }
  void stop_timer();
  bool timer_running() const;

  // Irendezvous_node (the node's timer 13424; the relayed object is the subclass's).
  void timer_start(uint32_t period_ms) override;
  void timer_stop() override { stop_timer(); }
  virtual void on_timer() {}

  uint64_t file_size_ = 0;
  std::u16string progress_text_;
  uint32_t speed_value_ = 0;
  std::u16string speed_text_;
  float ratio_ = 0;
  std::u16string local_path_;
  uint32_t key_;
  bool is_sender_;
  bool folder_ = false;
  bool stopped_ = false;
  bool offline_ = false;
  QString skin_folder_;
  HWND owner_;
  TPaintBox* paint_box_ = nullptr;
  TImage* icon_ = nullptr;
  TSpeedButton* buttons_[5] = {};
  TRect title_rect_, name_rect_, bar_rect_, speed_rect_, progress_rect_;
  uint32_t last_seconds_ = 0;
  TTimer* timer_ = nullptr;
  TWndMethod old_proc_;
  std::unique_ptr<Ttransfer_window> window_;
};

class Tgui_imfilenode_sender : public Tgui_imfilenode {
 public:
  enum { kButtonOffline = 0, kButtonCancel = 1 };
  Tgui_imfilenode_sender(QWidget* parent, const QString& skin_folder, uint32_t key, HWND owner);
  ~Tgui_imfilenode_sender() override;

  void create_transport() override;
  void create_buttons() override;
  void layout_buttons() override;
  void send_file(const std::u16string& path, uint32_t peer_uid, bool start_now, bool offline);
  void send_folder(const std::u16string& path, uint32_t peer_uid, uint64_t total_size);
  // The listener's connection asked for this node's offer (2251): the transfer starts on it.
  void start_send(Ttcp_sender* sender);
  bool is_offline_allowed() const;
  void start_offline_if_idle();
  const char* get_transfer_guid() const;
  void cancel(bool notify) override;
  void on_button(int index) override;
  void on_peer_packet(const std::string& address, uint16_t port, const uint8_t* packet, uint32_t length) override;
  // A 2014 of the relay (a datagram, or the session's through the main window): the keep-alive
  // ends and the text goes to the owner as KVM_NODE_UPLOAD_REFUSAL; the offer stays.
  void on_relay_refusal(const std::string& text);

  uint32_t peer_uid() const { return peer_uid_; }
  uint32_t offer_key() const { return offer_key_; }
  bool started() const { return started_; }
  bool upload_failed() const { return upload_failed_; }
  bool keep_alive_running() const { return timer_running(); }
  const tag_file_data* row() const { return row_.get(); }
  Tfun_transferfile* offline_transfer() const { return offline_transfer_.get(); }

 protected:
  void wnd_proc(TMessage& m) override;
  void on_timer() override;
  void lane_set_peer(const std::string& host, uint16_t port) override;
  void lane_send(const std::vector<uint8_t>& datagram) override;
  void lane_set_same_lan(bool same) override;
  void lane_detach() override;

 private:
  void offer(bool is_folder, const std::string& name);
  void start_offline();
  void switch_to_offline();
  void cancel_with_notice();
  void write_row(int32_t state);
  void finish();
  void send_offline_notice();
  void send_to_kernel(const std::vector<uint8_t>& packet);

  IkvlaneSender* lane_ = nullptr;
  uint32_t peer_uid_ = 0;
  uint32_t offer_key_ = 0;
  bool started_ = false;
  bool upload_failed_ = false;  // the upload through the server failed; the offline button retries
  Ttcp_sender* direct_sender_ = nullptr;
  std::unique_ptr<Tfun_transferfile> offline_transfer_;
  std::unique_ptr<tag_file_data> row_;
  std::unique_ptr<Tlgc_offer_rendezvous> rendezvous_;
};

class Tgui_imfilenode_recver : public Tgui_imfilenode {
 public:
  enum { kButtonReceive = 2, kButtonSaveAs = 3, kButtonRefuse = 4 };
  Tgui_imfilenode_recver(QWidget* parent, const QString& skin_folder, uint32_t key, HWND owner);
  ~Tgui_imfilenode_recver() override;

  void create_transport() override;
  void create_buttons() override;
  void layout_buttons() override;
  void set_offer(std::unique_ptr<tag_file_offer> offer);
  void set_offline_row(std::unique_ptr<tag_file_data> row);
  void on_button(int index) override;
  // An offline file not taken (nothing moves) is left with the server for later: the program's
  // end or the window's close does not refuse it.
  void cancel(bool notify) override;
  bool stops_on_close() const override { return !stopped() && !(offline() && !accepted_); }
  void cancel_and_delete_row();
  void on_peer_packet(const std::string& address, uint16_t port, const uint8_t* packet, uint32_t length) override;

  // The folder received files go to: the user's setting, else the per-user received-files folder.
  static std::string get_receive_folder();
  // True when the drive of the path has more free bytes than the transfer's size.
  bool has_room(const std::string& path) const;
  // Receives into the path chosen by the save-as step (a file, or a folder for folder offers).
  void receive_to(const std::string& path);
  // The save-as choice (a seam: tests answer without a dialog); empty when given up.
  static std::function<std::string(QWidget* parent, const std::string& proposed, bool folder)>& save_chooser();
  // Where the direct receiver connects (the sender's direct-transfer port of the user list).
  static uint16_t direct_port_of(uint32_t uid);

  uint32_t peer_uid() const { return peer_uid_; }
  const tag_file_offer* offer() const { return offer_.get(); }
  const tag_file_data* row() const { return row_.get(); }
  bool accepted() const { return accepted_; }
  bool relayed() const { return rendezvous_ != nullptr; }
  bool download_failed() const { return download_failed_; }
  // True once the user chose where the transfer goes (the save-as step).
  bool saved_where_chosen() const { return saved_where_chosen_; }
  Ttcp_recver* direct_receiver() const { return direct_.get(); }

 protected:
  void wnd_proc(TMessage& m) override;
  void on_timer() override;
  void lane_set_peer(const std::string& host, uint16_t port) override;
  void lane_send(const std::vector<uint8_t>& datagram) override;
  void lane_set_file_size(uint64_t size) override;
  void lane_detach() override;

 private:
  void accept();
  void connect();
  bool try_direct();
  void start_relayed();
  void send_cancel_notice();
  void download_offline(const std::string& path);
  void complete();
  void update_row_state(int32_t state);

  IkvlaneRecver* lane_ = nullptr;
  uint32_t peer_uid_ = 0;
  std::unique_ptr<tag_file_offer> offer_;
  bool accepted_ = false;
  std::string own_address_;
  std::unique_ptr<Ttcp_recver> direct_;
  std::unique_ptr<tag_file_data> row_;
  std::string save_path_;
  std::unique_ptr<Tlgc_accept_rendezvous> rendezvous_;
  bool download_failed_ = false;
  bool saved_where_chosen_ = false;
};

}  // namespace kv
