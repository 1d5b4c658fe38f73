#include "client/app/startup.h"

#include <QApplication>

#include <cstdlib>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <string_view>

#include "client/conversation/capture/capture_form.h"
#include "client/conversation/chat/chat_file_list.h"
#include "client/conversation/chat/message_form.h"
#include "client/conversation/history/history_form.h"
#include "client/foundation/optiondata.h"
#include "client/people/card_form.h"
#include "client/people/selectphoto_form.h"
#include "client/platform/forms.h"
#include "client/platform/local_channel.h"
#include "client/platform/services.h"
#include "client/platform/test_control.h"
#include "client/session/directory.h"
#include "client/session/ptl_protocol.h"
#include "client/shell/main_window.h"
#include "client/shell/main_window_services.h"
#include "client/shell/system_ui.h"
#include "client/transfer/tcp_server.h"
#include "platform/clock.h"
#include "platform/log.h"

namespace kv {

void write_start_timing_line() {
  debug_printf("&&&&& StartTime 3 : %lu 【进入_tWinMain】", static_cast<unsigned long>(get_tick_count()));
}

void prepare_application(TApplication& app) {
  app.MainFormOnTaskBar = false;
  app.ShowHint = false;
  app.ShowMainForm = false;
  app.ShowApplicationWindow(SW_HIDE);
  app.Title = QStringLiteral("Korvu");
  QCoreApplication::setApplicationName(app.Title);
}

void install_window_openers() {
  Tfrm_korvu_mainform::history_opener() = [](QWidget* owner, uint32_t uid, uint32_t cid, int view) {
    Tfrm_historymessageform* f = Tfrm_historymessageform::open(owner);
    if (f == nullptr) return;
    // A window not on show yet opens in the middle of the screen its opener is on.
    if (!f->isVisible()) centre_on_screen_of(f, owner != nullptr ? owner->window() : nullptr);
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
  };
  // The photo chooser's capture: the picture comes back as KVM_CAPTURE_DONE (sent, the path in wParam).
  Tfrm_selectphotoform::capture_opener() = [](HWND owner) { Tfrm_captureform::start(owner, 0); };
  // The main window's capture (its hot key) answers in reply mode 1; there is one capture window.
  Tfrm_korvu_mainform::capture_opener() = [](HWND owner) {
    if (g_captureform == nullptr) {
      Tfrm_captureform::start(owner, 1);
      return;
    }
    g_captureform->Show();
    g_captureform->raise();
    g_captureform->activateWindow();
  };
  // What a chat window asks of the main window; its capture answers it in reply mode 1 (posted).
  Tfrm_messageform::TMainActions& chat = Tfrm_messageform::main_actions();
  chat.open_club_form = [] {
    if (g_mainform != nullptr) g_mainform->open_club_form();
  };
  chat.open_club_editor = [](uint32_t cid) {
    if (g_mainform != nullptr) g_mainform->show_club_member_form(cid);
  };
  chat.open_multiparty = [] {
    if (g_mainform != nullptr) g_mainform->open_multiparty_form(true, g_mainform, false);
  };
  chat.show_options = [](int page) {
    if (g_mainform != nullptr) g_mainform->show_option_form(page);
  };
  // The peer's hover card over a chat window's photo: beside the photo, unless the options turn
  // hover cards off; leaving the photo arms the card's close.
  chat.show_peer_card = [](uint32_t uid, QRect photo) {
    if (g_mainform == nullptr || g_directory == nullptr) return;
    if (g_optiondata != nullptr && g_optiondata->read_bool("normal", "ckb_showcardform", false)) return;
    bool netaddr = g_directory->permission.has(21);
    {
      Tread_guard g(g_directory->lock);
      const tag_user_data* u = g_directory->users.find_user(uid);
      if (u == nullptr) return;
      if (u->status >= 3 && u->lan_ip.empty() && u->gateway_ip.empty()) netaddr = false;
    }
    if (g_cardform != nullptr && g_cardform->with_netaddr() != netaddr) g_cardform->Close();
    if (g_cardform == nullptr) g_cardform = create_form<Tfrm_cardform>(g_mainform->Handle(), netaddr);
    g_cardform->show_user(uid);
    g_cardform->move(photo.right() + 6, photo.top());
    g_cardform->tmr_closeself->stop();
    g_cardform->show();
    g_cardform->raise();
  };
  chat.hide_peer_card = [] {
    if (g_cardform != nullptr) g_cardform->start_close_timer();
  };
  // "File history": the history window on the party, then on the sent files.
  chat.open_file_history = [](uint32_t uid, uint32_t cid) {
    if (g_mainform == nullptr || !Tfrm_korvu_mainform::history_opener()) return;
    Tfrm_korvu_mainform::history_opener()(g_mainform, uid, cid, cid != 0 ? 5 : 2);
    Tfrm_korvu_mainform::history_opener()(g_mainform, uid, cid, 9);
  };
  chat.start_capture = [](HWND owner) {
    if (g_captureform == nullptr) Tfrm_captureform::start(owner, 1);
  };
  chat.quick_reply_menu = [](HWND owner, int x, int y) {
    if (g_mainform == nullptr || g_mainform->ppm_fastreply == nullptr) return;
    g_mainform->ppm_fastreply->owner_hwnd = owner;
    g_mainform->ppm_fastreply->Popup(x, y);
  };
  // The chat windows' transfer lists, and the main window's calls their file operations make.
  g_make_chat_file_list = make_chat_transfer_list;
  Tfrm_messageform::file_host().add_recent_contact = [](uint32_t uid) {
    if (g_mainform != nullptr) g_mainform->add_recent_contact(uid);
  };
  Tfrm_messageform::file_host().show_option_form = [] {
    if (g_mainform != nullptr) g_mainform->show_option_form(0);
  };
  Tfrm_messageform::file_host().virus_check = [](const std::u16string& path) {
    if (g_mainform != nullptr) g_mainform->run_virus_check(path);
  };
  Tfrm_messageform::file_host().direct_sender = [](uint32_t connection_id) -> Ttcp_sender* {
    return g_tcp_windows != nullptr && g_tcp_windows->server() != nullptr
               ? g_tcp_windows->server()->sender_of(connection_id)
               : nullptr;
  };
}

TForm* create_main_window(TApplication& app) {
  install_window_openers();
  Tfrm_korvu_mainform* form = nullptr;
  app.CreateForm(form);
  return form;
}

int run_guarded(int argc, char** argv, const std::function<void()>& body) {
  // The web views of bin/libkvview.so share the program's drawing contexts; the attribute must
  // be set before the application object exists.
  QCoreApplication::setAttribute(Qt::AA_ShareOpenGLContexts);
  // The application object outlives the guard, so that a failure's message box can still show.
  std::optional<QApplication> qt_app;
  if (QCoreApplication::instance() == nullptr) qt_app.emplace(argc, argv);
  try {
    body();
  } catch (const std::exception& e) {
    log_error("korvu: %s", e.what());
    ShowMessage(QString::fromUtf8(e.what()));
  }
  return 0;
}

int run_client(int argc, char** argv) {
  write_start_timing_line();
  // A second start for the same user brings the running program to the front and ends here, so
  // the user never has two programs with two tray icons.
  if (send_local_message(kMainChannelName, LocalFrame{KVM_SHOW_MAIN, 0, 0}, false, 0, nullptr)) {
    log_info("korvu: the program runs already for this user; it was brought to the front");
    return 0;
  }
  return run_guarded(argc, argv, [] {
    // The desktop's idle time (for the away status) where the desktop can tell it.
    std::unique_ptr<IIdleTime> idle = make_x11_idle_time();
    if (idle) set_services_for_test(SystemServices{nullptr, idle.get(), nullptr, nullptr, nullptr});
    TApplication app;
    prepare_application(app);
    create_main_window(app);
    // A road test drives the program through its control socket; without the variable none exists.
    std::unique_ptr<TestControl> control = TestControl::start_from_environment();
    if (control) control->set_desktop(shell_test_desktop());
    // Under the test control only: a road test may make the transfer listener unreachable.
    if (control != nullptr) {
      const char* refuse = std::getenv("KORVU_TEST_REFUSE_DIRECT");
      Ttcp_server::refuse_connections() = refuse != nullptr && std::string_view(refuse) == "1";
    }
    app.Run();
    control.reset();
    delete app.MainForm;
    restore_real_services();
  });
}

}  // namespace kv
