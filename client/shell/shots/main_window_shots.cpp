// Shots of the main window: the sign-in view of phase 1 in the default skin, English texts.
#include <QCoreApplication>
#include <QDir>

#include <sys/stat.h>

#include <memory>

#include "client/platform/services.h"
#include "client/platform/shots.h"
#include "client/shell/main_window.h"
#include "client/shell/system_ui.h"

namespace kv {
namespace {

// A main window started from the build's program folder with a fresh per-user folder of the
// fixture; its services are freed with it.
struct MainWindowFixture {
  FakeDialogs dialogs;
  FakeTrayIcon tray;
  FakeScreen screen;
  std::unique_ptr<Tfrm_korvu_mainform> form;

  explicit MainWindowFixture(shots::Context& ctx) {
    const QString data = ctx.fixture_dir + QStringLiteral("/data");
    const QString run = ctx.fixture_dir + QStringLiteral("/run");
    QDir().mkpath(data + QStringLiteral("/Korvu/users"));
    QDir().mkpath(run);
    ::chmod(run.toLocal8Bit().constData(), 0700);
    qputenv("XDG_DATA_HOME", data.toLocal8Bit());
    qputenv("XDG_RUNTIME_DIR", run.toLocal8Bit());
    QFile ini(data + QStringLiteral("/Korvu/users/setting.ini"));
    if (ini.open(QIODevice::WriteOnly)) ini.write("[baseconfig]\r\nlanguagedir=1033\r\nskindir=default\r\n");
    ini.close();
    // The data folder is chosen already, so no first-run dialog comes up over the window.
    QFile choice(data + QStringLiteral("/Korvu/korvu.ini"));
    if (choice.open(QIODevice::WriteOnly)) choice.write("[dir]\r\ntype=1\r\n");
    choice.close();
    set_services_for_test(SystemServices{&screen, nullptr, nullptr, &dialogs, nullptr});
    set_shell_services_for_test(&tray, nullptr);
    const QString program = ctx.program_folder + QStringLiteral("/bin/korvu");
    Tfrm_korvu_mainform::set_program_path_for_test(program.toStdU16String());
    form.reset(create_form<Tfrm_korvu_mainform>());
    QCoreApplication::processEvents();
  }
  ~MainWindowFixture() {
    form.reset();
    Tfrm_korvu_mainform::set_program_path_for_test({});
    restore_shell_services();
    restore_real_services();
  }
};

QImage render_main_phase1(shots::Context& ctx) {
  MainWindowFixture fx(ctx);
  Tfrm_korvu_mainform* f = fx.form.get();
  const auto centre = [](QWidget* w) { return QPoint(w->x() + w->width() / 2, w->y() + w->height() / 2); };
  ctx.facts["phase"] = static_cast<int>(f->phase());
  ctx.facts["visible"] = f->isVisible();
  ctx.facts["boxes"] = static_cast<int>(fx.dialogs.boxes.size());
  ctx.facts["login_x"] = centre(f->but_login).x();
  ctx.facts["login_y"] = centre(f->but_login).y();
  ctx.facts["login_text"] = f->but_login->Caption.get();
  ctx.facts["account_x"] = f->rve_account->x() + 4;
  ctx.facts["account_y"] = centre(f->rve_account).y();
  ctx.facts["password_visible"] = f->edt_password->isVisible();
  ctx.facts["contacts_visible"] = f->pnl_immain->isVisible();
  return f->grab().toImage();
}

std::string check_main_phase1(const QImage& shot, const shots::Context& ctx) {
  std::string wrong;
  auto fact = [&](const char* k) { return ctx.facts.value(QString::fromUtf8(k)); };
  if (shot.width() != 260 || shot.height() != 560) wrong += "picture is not 260x560\n";
  if (fact("phase").toInt() != 1) wrong += "the window is not in phase 1\n";
  if (!fact("visible").toBool()) wrong += "the window did not show itself\n";
  if (fact("boxes").toInt() != 0) wrong += "a message box was shown at start\n";
  if (fact("login_text").toString() != QStringLiteral("Sign in")) wrong += "the sign-in button has no English caption\n";
  if (!fact("password_visible").toBool()) wrong += "the password box is hidden\n";
  if (fact("contacts_visible").toBool()) wrong += "the contact panel shows in phase 1\n";
  // The caption band of the skin: blue, not the plain window grey (probed above the title's text).
  const QColor band = shot.pixelColor(100, 4);
  if (band.blue() < 150 || band.red() > 120) wrong += "caption band at (100,4) is not the skin's blue: " + shots::rgb_text(shot, 100, 4) + "\n";
  // The client area below the caption is the skin's light fill.
  wrong += shots::expect_rgb(shot, 130, 150, 236, 242, 250, 6);
  // The sign-in button is drawn from the skin's blue faces.
  const QColor button = shot.pixelColor(fact("login_x").toInt() - 30, fact("login_y").toInt());
  if (button.blue() < 150 || button.red() > 140) wrong += "sign-in button is not skin blue: " + shots::rgb_text(shot, fact("login_x").toInt() - 30, fact("login_y").toInt()) + "\n";
  // The account box is an edit field (white).
  wrong += shots::expect_rgb(shot, fact("account_x").toInt(), fact("account_y").toInt(), 255, 255, 255, 8);
  return wrong;
}

KV_SHOT("main-phase1", "main window, sign-in view (phase 1), default skin, English", render_main_phase1,
        check_main_phase1);

}  // namespace
}  // namespace kv
