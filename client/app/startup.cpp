#include "client/app/startup.h"

#include <QApplication>

#include <exception>
#include <memory>

#include "client/platform/services.h"
#include "client/platform/test_control.h"
#include "client/shell/main_window.h"
#include "client/shell/system_ui.h"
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

TForm* create_main_window(TApplication& app) {
  Tfrm_korvu_mainform* form = nullptr;
  app.CreateForm(form);
  return form;
}

int run_client(int argc, char** argv) {
  write_start_timing_line();
  try {
    // The web views of bin/libkvview.so share the program's drawing contexts; the attribute must
    // be set before the application object exists.
    QCoreApplication::setAttribute(Qt::AA_ShareOpenGLContexts);
    QApplication qt_app(argc, argv);
    // The desktop's idle time (for the away status) where the desktop can tell it.
    std::unique_ptr<IIdleTime> idle = make_x11_idle_time();
    if (idle) set_services_for_test(SystemServices{nullptr, idle.get(), nullptr, nullptr, nullptr});
    TApplication app;
    prepare_application(app);
    create_main_window(app);
    // A road test drives the program through its control socket; without the variable none exists.
    std::unique_ptr<TestControl> control = TestControl::start_from_environment();
    app.Run();
    control.reset();
    delete app.MainForm;
    restore_real_services();
  } catch (const std::exception& e) {
    log_error("korvu: %s", e.what());
    if (QCoreApplication::instance() != nullptr) ShowMessage(QString::fromUtf8(e.what()));
  }
  return 0;
}

}  // namespace kv
