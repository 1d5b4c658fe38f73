#include "client/app/startup.h"

#include <QApplication>
#include <QSocketNotifier>

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>

#include <cmath>
#include <cstdlib>
#include <exception>
#include <functional>
#include <memory>
#include <numbers>
#include <optional>
#include <string_view>

#include "client/conversation/capture/capture_form.h"
#include "client/conversation/chat/chat_file_list.h"
#include "client/conversation/chat/message_form.h"
#include "client/conversation/history/history_form.h"
#include "client/conversation/voice/audio_device.h"
#include "client/conversation/voice/wave.h"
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

namespace {

// The sound devices of a road test that asked for them (KORVU_TEST_FAKE_AUDIO=1 under the test
// control): a microphone that gives a 400 Hz tone at once, a little more than the longest clip a
// recording takes (so a recording fills up and the chat window stops it by itself), and a
// speaker that keeps what it is given at the pace of a real one (a clip plays its whole length).
// They stay to the program's end: a player or recorder still open at the close uses them.
void install_fake_audio_from_environment() {
  const char* asked = std::getenv("KORVU_TEST_FAKE_AUDIO");
  if (asked == nullptr || std::string_view(asked) != "1") return;
  static std::unique_ptr<FakeAudioDevices> devices;
  if (devices) return;
  FakeAudioConfig config;
  config.input_pcm.resize(static_cast<size_t>(TWave_Record::kMaxFrames + 50) * 160);
  for (size_t i = 0; i < config.input_pcm.size(); ++i)
    config.input_pcm[i] =
        static_cast<int16_t>(8000 * std::sin(2 * std::numbers::pi * 400 * static_cast<double>(i) / 8000));
  config.output_wait_ms = 20;
  devices = std::make_unique<FakeAudioDevices>(std::move(config));
  set_audio_devices_for_test(devices.get());
  log_info("korvu: fake sound devices for a road test");
}

// A stop from outside (SIGTERM, as `scripts/run client stop` and a desktop's logout send it; SIGHUP
// when the session's terminal goes) ends the program as the desktop session's end does: the main
// window signs out, writes its settings and store, and quits. The handler only writes a byte to a
// pipe; the interface thread reads it and posts the end to the main window.
int g_stop_pipe[2] = {-1, -1};

void on_stop_signal(int) {
  const int saved = errno;
  const char byte = 1;
  [[maybe_unused]] const ssize_t written = ::write(g_stop_pipe[1], &byte, 1);
  errno = saved;
}

void install_stop_signals(HWND main_window) {
  if (::pipe2(g_stop_pipe, O_CLOEXEC | O_NONBLOCK) != 0) {
    log_syscall_error("pipe2", errno, "stop signals");
    return;
  }
  auto* notifier = new QSocketNotifier(g_stop_pipe[0], QSocketNotifier::Read, QCoreApplication::instance());
  QObject::connect(notifier, &QSocketNotifier::activated, [main_window] {
    char bytes[16];
    while (::read(g_stop_pipe[0], bytes, sizeof bytes) > 0) {
    }
    log_info("korvu: asked to stop; signing out and quitting");
    PostMessage(main_window, KVM_END_SESSION, 0, 0);
  });
  struct sigaction action {};
  action.sa_handler = on_stop_signal;
  sigemptyset(&action.sa_mask);
  action.sa_flags = SA_RESTART;
  for (const int signal_number : {SIGTERM, SIGHUP}) {
    if (::sigaction(signal_number, &action, nullptr) != 0)
      log_syscall_error("sigaction", errno, signal_number == SIGTERM ? "SIGTERM" : "SIGHUP");
  }
}

}  // namespace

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

void install_chat_file_list() {
  // The chat windows' transfer lists.
  g_make_chat_file_list = make_chat_transfer_list;
}

TForm* create_main_window(TApplication& app) {
  install_chat_file_list();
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
    TForm* main_window = create_main_window(app);
    if (main_window != nullptr) install_stop_signals(main_window->Handle());
    // A road test drives the program through its control socket; without the variable none exists.
    std::unique_ptr<TestControl> control = TestControl::start_from_environment();
    if (control) control->set_desktop(shell_test_desktop());
    // Under the test control only: a road test may make the transfer listener unreachable.
    if (control != nullptr) {
      const char* refuse = std::getenv("KORVU_TEST_REFUSE_DIRECT");
      Ttcp_server::refuse_connections() = refuse != nullptr && std::string_view(refuse) == "1";
      // ... and give it sound devices that record a tone and play without a sound server.
      install_fake_audio_from_environment();
    }
    app.Run();
    control.reset();
    delete app.MainForm;
    restore_real_services();
  });
}

}  // namespace kv
