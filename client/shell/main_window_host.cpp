// The main window as the host of the windows above the kit (IMainHost): the chat window, the
// history window and the people dialogs open the main window's other windows and reach its
// register of received pictures through it. One host per main window, installed while the
// window lives.
#include <memory>

#include "client/conversation/capture/capture_form.h"
#include "client/conversation/history/history_form.h"
#include "client/foundation/optiondata.h"
#include "client/people/card_form.h"
#include "client/platform/forms.h"
#include "client/session/directory.h"
#include "client/session/ptl_protocol.h"
#include "client/shell/main_window.h"
#include "client/shell/main_window_services.h"
#include "client/shell/netinfo_form.h"
#include "client/skin/main_host.h"
#include "client/transfer/tcp_server.h"
#include "platform/codepage.h"

namespace kv {

namespace {

class TMainWindowHost : public IMainHost {
 public:
  explicit TMainWindowHost(Tfrm_korvu_mainform* main) : main_(main) {}

  HWND main_handle() override { return main_->Handle(); }

  void open_history(uint32_t uid, uint32_t cid) override {
    if (cid != 0)
      main_->show_history_form_club(cid);
    else
      main_->show_history_form(uid, 2);
  }
  // "File history": the history window on the party, then on the sent files.
  void open_file_history(uint32_t uid, uint32_t cid) override {
    main_->open_history_window(uid, cid, cid != 0 ? 5 : 2);
    main_->open_history_window(uid, cid, 9);
  }
  void open_club_form() override { main_->open_club_form(); }
  void open_club_editor(uint32_t cid) override { main_->show_club_member_form(cid); }
  void open_multiparty() override { main_->open_multiparty_form(true, main_, false); }
  void show_options(int page) override { main_->show_option_form(page); }
  // A chat window's capture answers it in reply mode 1 (posted); there is one capture window.
  void start_capture(HWND owner) override {
    if (g_captureform == nullptr) Tfrm_captureform::start(owner, 1);
  }
  void start_photo_capture(HWND owner) override { Tfrm_captureform::start(owner, 0); }
  void quick_reply_menu(HWND owner, int x, int y) override {
    if (main_->ppm_fastreply == nullptr) return;
    main_->ppm_fastreply->owner_hwnd = owner;
    main_->ppm_fastreply->Popup(x, y);
  }
  // The peer's hover card over a chat window's photo: beside the photo, unless the options turn
  // hover cards off; leaving the photo arms the card's close.
  void show_peer_card(uint32_t uid, QRect photo) override {
    if (g_directory == nullptr) return;
    if (g_optiondata != nullptr && g_optiondata->read_bool("normal", "ckb_showcardform", false)) return;
    bool netaddr = g_directory->permission.has(21);
    {
      Tread_guard g(g_directory->lock);
      const tag_user_data* u = g_directory->users.find_user(uid);
      if (u == nullptr) return;
      if (u->status >= 3 && u->lan_ip.empty() && u->gateway_ip.empty()) netaddr = false;
    }
    if (g_cardform != nullptr && g_cardform->with_netaddr() != netaddr) g_cardform->Close();
    if (g_cardform == nullptr) g_cardform = create_form<Tfrm_cardform>(main_->Handle(), netaddr);
    g_cardform->show_user(uid);
    g_cardform->move(photo.right() + 6, photo.top());
    g_cardform->tmr_closeself->stop();
    g_cardform->show();
    g_cardform->raise();
  }
  void hide_peer_card() override {
    if (g_cardform != nullptr) g_cardform->start_close_timer();
  }
  void show_about() override { main_->mmu_aboutClick(nullptr); }
  void show_password_form() override { main_->show_password_form(); }
  void show_photo_chooser() override { main_->show_photo_chooser_form(); }
  void open_own_information() override { main_->open_own_information(); }
  void show_netinfo(uint32_t uid) override { main_->show_netinfo_form(uid); }
  void request_photo_view(uint32_t uid, HWND window) override { main_->request_photo_view(uid, window); }
  void cancel_photo_view() override { main_->cancel_photo_view(); }
  void show_picture(uint32_t uid, const std::string& path, bool place_right, HWND anchor) override {
    main_->show_picture_form(uid, path, place_right, anchor);
  }
  void show_upload_progress(HWND owner, const std::string& file, const std::string& target) override {
    main_->show_upload_progress(owner, file, target);
  }

  void add_recent_contact(uint32_t uid) override { main_->add_recent_contact(uid); }
  Ttcp_sender* direct_sender(uint32_t connection_id) override {
    return g_tcp_windows != nullptr && g_tcp_windows->server() != nullptr
               ? g_tcp_windows->server()->sender_of(connection_id)
               : nullptr;
  }
  void virus_check(const std::u16string& path) override { main_->run_virus_check(path); }

  uint32_t next_received_number() override { return main_->recv_objects.next_recv_number(); }
  void add_received_object(uint32_t number, const std::u16string& path, int width, int height) override {
    auto node = std::make_unique<tag_recv_object_node>();
    node->number = number;
    node->set_path(path);
    node->width = static_cast<uint32_t>(width);
    node->height = static_cast<uint32_t>(height);
    main_->add_recv_object(std::move(node));
  }

  bool show_remarks() override { return main_->mmu_showremark != nullptr && main_->mmu_showremark->Checked.get(); }

 private:
  Tfrm_korvu_mainform* main_;
};

}  // namespace

void Tfrm_korvu_mainform::install_main_host() {
  main_host_ = std::make_unique<TMainWindowHost>(this);
  set_main_host(main_host_.get());
}

void Tfrm_korvu_mainform::remove_main_host() {
  if (main_host_ != nullptr && &main_host() == main_host_.get()) set_main_host(nullptr);
}

// The history window on a user or club, opened where the main window is (a window not on show
// yet opens in the middle of the screen its opener is on) in one of the views of
// show_history_form; a test's opener stands in for it when one is installed.
void Tfrm_korvu_mainform::open_history_window(uint32_t uid, uint32_t cid, int view) {
  if (history_opener()) {
    history_opener()(this, uid, cid, view);
    return;
  }
  Tfrm_historymessageform* f = Tfrm_historymessageform::open(this);
  if (f == nullptr) return;
  if (!f->isVisible()) centre_on_screen_of(f, window());
  f->setWindowState(f->windowState() & ~Qt::WindowMinimized);
  f->Show();
  f->BringToFront();
  switch (view) {
    case 2:
      f->select_user_node(uid);
      break;
    case 5:
      f->select_club_node(cid);
      break;
    case 7:
    case 8:
      f->select_node_03x(true);
      break;
    case 9:
      f->select_node_03x(false);
      break;
    case 10:
      f->select_node_05();
      break;
    default:
      break;
  }
}

// The main window's capture (its hot key) answers in reply mode 1; there is one capture window.
void Tfrm_korvu_mainform::open_capture_window(HWND owner) {
  if (capture_opener()) {
    capture_opener()(owner);
    return;
  }
  if (g_captureform == nullptr) {
    Tfrm_captureform::start(owner, 1);
    return;
  }
  g_captureform->Show();
  g_captureform->raise();
  g_captureform->activateWindow();
}

}  // namespace kv
