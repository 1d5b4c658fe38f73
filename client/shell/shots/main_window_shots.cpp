// Shots of the main window in the default skin, English texts: the sign-in view (phase 1), signing
// in (2), a failure (3), a notice (4) and the contact view (5) with a small fixture tree.
#include <QCoreApplication>
#include <QDir>

#include <sys/stat.h>

#include <memory>

#include "client/foundation/langres.h"
#include "client/foundation/run_base.h"
#include "client/platform/services.h"
#include "client/platform/shots.h"
#include "client/session/directory.h"
#include "client/session/ptl_protocol.h"
#include "client/shell/main_window.h"
#include "client/shell/shots/contact_directory.h"
#include "client/shell/system_ui.h"
#include "client/shell/treeview.h"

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


QString language_text(const char* key) { return QString::fromStdU16String(get_text_or_empty(key)); }

// The window switched to a phase with the remark the caller would give it.
QImage render_phase(shots::Context& ctx, uint32_t phase, const char* remark_key, const char* button_key) {
  MainWindowFixture fx(ctx);
  Tfrm_korvu_mainform* f = fx.form.get();
  if (remark_key != nullptr) f->pbx_loginremark->Caption = language_text(remark_key);
  if (phase == kPhaseContacts) {
    // A signed-in user with a small organisation tree.
    g_run_base->set_my_name(u"Anna Berg");
    g_run_base->set_my_status(0);
    f->lbl_nameinfo->Caption = QStringLiteral("Anna Berg");
    TTreeNodes* nodes = f->tvw_mainlist->Items();
    TTreeNode* dept = nodes->Add(nullptr, QStringLiteral("Sales (2/3)"));
    nodes->AddChild(dept, QStringLiteral("Ben Carter"));
    nodes->AddChild(dept, QStringLiteral("Clara Diaz"));
    nodes->AddChild(dept, QStringLiteral("David Evans"));
    nodes->Add(nullptr, QStringLiteral("Support (0/2)"));
    dept->Expand(false);
  }
  f->show_phase(phase, false);
  QCoreApplication::processEvents();
  ctx.facts["phase"] = static_cast<int>(f->phase());
  ctx.facts["login_text"] = f->but_login->Caption.get();
  ctx.facts["login_visible"] = f->but_login->isVisible();
  ctx.facts["remark"] = f->pbx_loginremark->Caption.get();
  ctx.facts["remark_visible"] = f->pbx_loginremark->isVisible();
  ctx.facts["button_key_text"] = button_key != nullptr ? language_text(button_key) : QString();
  ctx.facts["remark_key_text"] = remark_key != nullptr ? language_text(remark_key) : QString();
  ctx.facts["account_visible"] = f->rve_account->isVisible();
  ctx.facts["contacts_visible"] = f->pnl_immain->isVisible();
  ctx.facts["animation_visible"] = f->pnl_anipaint->isVisible();
  ctx.facts["tree_visible"] = f->tvw_mainlist->isVisible();
  ctx.facts["title"] = f->Caption.get();
  ctx.facts["title_text"] = language_text("mainform_title4");
  ctx.facts["search_visible"] = f->edt_search->isVisible();
  return f->grab().toImage();
}

// The texts the window should show were read while its language was loaded (render_phase).
std::string check_phase(const QImage& shot, const shots::Context& ctx, int phase) {
  std::string wrong;
  auto fact = [&](const char* k) { return ctx.facts.value(QString::fromUtf8(k)); };
  if (fact("phase").toInt() != phase) wrong += "the window is not in phase " + std::to_string(phase) + "\n";
  if (fact("title").toString().isEmpty() || fact("title") != fact("title_text"))
    wrong += "the title is not the language file's: " + fact("title").toString().toStdString() + "\n";
  if (fact("account_visible").toBool()) wrong += "the account box shows\n";
  if (phase != kPhaseContacts) {
    if (fact("login_text").toString().isEmpty() || fact("login_text") != fact("button_key_text")) wrong += "the button's caption is not the language file's\n";
    if (!fact("remark_visible").toBool()) wrong += "the remark is hidden\n";
    if (fact("remark").toString() != fact("remark_key_text").toString()) wrong += "the remark is not the caller's text\n";
    if (fact("contacts_visible").toBool()) wrong += "the contact panel shows\n";
    if (fact("animation_visible").toBool() != (phase == kPhaseSigningIn)) wrong += "the animation strip is wrong for the phase\n";
  } else {
    if (fact("login_visible").toBool()) wrong += "the sign-in button shows in the contact view\n";
    if (!fact("contacts_visible").toBool()) wrong += "the contact panel is hidden\n";
    if (!fact("tree_visible").toBool()) wrong += "the contact tree is hidden\n";
    if (!fact("search_visible").toBool()) wrong += "the search box is hidden\n";
  }
  if (shot.width() != 260 || shot.height() != 560) wrong += "picture is not 260x560\n";
  return wrong;
}

QImage render_main_phase2(shots::Context& ctx) { return render_phase(ctx, kPhaseSigningIn, "logonform_logoning", "logonform_cancel_but"); }
QImage render_main_phase3(shots::Context& ctx) { return render_phase(ctx, kPhaseFailure, "message_error_idpswd", "logonform_back_but"); }
QImage render_main_phase4(shots::Context& ctx) { return render_phase(ctx, kPhaseNotice, "logonform_logonneedupdate", "logonform_back_but"); }
QImage render_main_phase5(shots::Context& ctx) { return render_phase(ctx, kPhaseContacts, nullptr, nullptr); }

std::string check_main_phase2(const QImage& shot, const shots::Context& ctx) {
  return check_phase(shot, ctx, kPhaseSigningIn);
}
std::string check_main_phase3(const QImage& shot, const shots::Context& ctx) {
  return check_phase(shot, ctx, kPhaseFailure);
}
std::string check_main_phase4(const QImage& shot, const shots::Context& ctx) {
  return check_phase(shot, ctx, kPhaseNotice);
}
std::string check_main_phase5(const QImage& shot, const shots::Context& ctx) {
  return check_phase(shot, ctx, kPhaseContacts);
}

KV_SHOT("main-phase2", "main window, signing in (phase 2)", render_main_phase2, check_main_phase2);
KV_SHOT("main-phase3", "main window, wrong password (phase 3)", render_main_phase3, check_main_phase3);
KV_SHOT("main-phase4", "main window, a newer client needed (phase 4)", render_main_phase4, check_main_phase4);
KV_SHOT("main-phase5", "main window, contact view (phase 5) with a fixture tree", render_main_phase5,
        check_main_phase5);

// The contact view with "an" typed into the search box: the panel below the box with the matches,
// the first one selected.
QImage render_search_panel(shots::Context& ctx) {
  MainWindowFixture fx(ctx);
  Tfrm_korvu_mainform* f = fx.form.get();
  if (g_directory == nullptr) g_directory = new Tdirectory();
  kv_test::fill_directory(*g_directory, {{10, 0, 0, 1, u"Demo Company"}, {11, 10, 1, 1, u"Sales"}},
                          {{1, u"Anna Berg", 0, 0, 0, {10}},
                           {2, u"Ben Carter", 0, 1, 0, {11}},
                           {3, u"Diana Ross", 1, 0, 0, {11}},
                           {4, u"Ivan Petrov", 4, 1, 0, {11}},
                           {5, u"Hugo Ito", 0, 1, 0, {11}}});
  g_run_base->my_uid = 1;
  g_run_base->set_my_name(u"Anna Berg");
  f->show_phase(kPhaseContacts, false);
  f->edt_search->Perform(WM_LBUTTONDOWN);  // a click into the box takes the prompt away
  f->edt_search->Text = QStringLiteral("an");
  QCoreApplication::processEvents();
  ctx.facts["rows"] = f->tvw_searchlist->Items()->Count();
  ctx.facts["panel_visible"] = f->pnl_searchbg->isVisible();
  ctx.facts["cancel_visible"] = f->spt_cancelsearch->isVisible();
  const QPoint at = f->pnl_searchbg->mapTo(f, QPoint(0, 0));
  ctx.facts["panel_x"] = at.x();
  ctx.facts["panel_y"] = at.y();
  ctx.facts["panel_w"] = f->pnl_searchbg->width();
  ctx.facts["text_grey"] = search_text_colour(f->edt_search) == RGB(128, 128, 128) ? 1 : 0;
  return f->grab().toImage();
}

std::string check_search_panel(const QImage& shot, const shots::Context& ctx) {
  std::string wrong;
  auto fact = [&](const char* k) { return ctx.facts.value(QString::fromUtf8(k)).toInt(); };
  if (fact("rows") != 3) wrong += "the panel does not hold the three matches of \"an\"\n";
  if (!ctx.facts.value("panel_visible").toBool()) wrong += "the panel is hidden\n";
  if (!ctx.facts.value("cancel_visible").toBool()) wrong += "the cancel button is hidden\n";
  const int x = fact("panel_x"), y = fact("panel_y"), w = fact("panel_w");
  // The panel's blue border and the selected first row's light blue.
  wrong += shots::expect_rgb(shot, x + w / 2, y, 30, 170, 225, 4);
  wrong += shots::expect_rgb(shot, x + w - 6, y + 13, 185, 215, 250, 6);
  // The typed text is black once the box was clicked (grey is for the prompt).
  if (fact("text_grey") != 0) wrong += "the typed text is grey\n";
  return wrong;
}

KV_SHOT("search-panel", "main window, contact view with three search matches", render_search_panel, check_search_panel);

}  // namespace
}  // namespace kv
