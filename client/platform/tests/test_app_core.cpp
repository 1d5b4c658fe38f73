/*
 * Creates the test program's single QCoreApplication on the first request, and drives its event
 * loop by polling until a condition holds or the rounds run out.
 */
#include <QCoreApplication>
#include <QEventLoop>

#include <chrono>
#include <thread>

#include "client/platform/messages.h"
#include "client/platform/tests/test_app.h"

namespace kv_test {

QCoreApplication* core_app() {
  if (QCoreApplication::instance() == nullptr) {
    qputenv("QT_QPA_PLATFORM", "offscreen");
    // QCoreApplication keeps references to argc and argv, so they are static to outlive this call.
    static int argc = 1;
    static char arg0[] = "kv_platform_test";
    static char* argv[] = {arg0, nullptr};
    new QCoreApplication(argc, argv);
    kv::watch_application_quit();
  }
  return QCoreApplication::instance();
}

bool pump_until(const std::function<bool()>& done, int max_rounds) {
  for (int i = 0; i < max_rounds; ++i) {
    if (done()) return true;
    QCoreApplication::processEvents(QEventLoop::AllEvents);
    if (!done()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return done();
}

}  // namespace kv_test
