#include "client/app/startup.h"

#include <QApplication>

#include <exception>

#include "client/platform/services.h"
#include "platform/clock.h"
#include "platform/log.h"

namespace kv {

void Tfrm_korvu_startform::FormCreate(TObject*) {
  Caption = QStringLiteral("Korvu");
  resize(225, 555);
  Show();
}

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
  Tfrm_korvu_startform* form = nullptr;
  app.CreateForm(form);
  return form;
}

int run_client(int argc, char** argv) {
  write_start_timing_line();
  try {
    QApplication qt_app(argc, argv);
    TApplication app;
    prepare_application(app);
    create_main_window(app);
    app.Run();
    delete app.MainForm;
  } catch (const std::exception& e) {
    log_error("korvu: %s", e.what());
    if (QCoreApplication::instance() != nullptr) ShowMessage(QString::fromUtf8(e.what()));
  }
  return 0;
}

}  // namespace kv
