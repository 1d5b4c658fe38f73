// Shots of the main window in the default skin, English texts: the sign-in view (phase 1), signing
// in (2), a failure (3), a notice (4) and the contact view (5) with a small fixture tree.
#include <QApplication>
#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QHelpEvent>
#include <QMenu>
#include <QPainter>
#include <QThread>

#include <sys/stat.h>

#include <cstdlib>
#include <memory>
#include <vector>

#include "client/foundation/autoreply.h"
#include "client/foundation/dll_kvview.h"
#include "client/foundation/langres.h"
#include "client/foundation/run_base.h"
#include "client/platform/message_numbers.h"
#include "client/platform/services.h"
#include "client/platform/shots.h"
#include "client/session/directory.h"
#include "client/session/ptl_protocol.h"
#include "client/shell/ad_focus_form.h"
#include "client/shell/channels.h"
#include "client/shell/hint_form.h"
#include "client/shell/main_window.h"
#include "client/shell/shots/contact_directory.h"
#include "client/shell/system_ui.h"
#include "client/skin/ad_banners.h"
#include "client/skin/adverts.h"
#include "client/skin/contact_node.h"
#include "client/skin/contact_tree.h"
#include "client/skin/skinres.h"
#include "client/skin/treeview.h"
#include "platform/paths.h"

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
    // The company's logo as the server would have given it: a blue mark on the magenta key.
    QDir().mkpath(data + QStringLiteral("/Korvu/misc/default"));
    QImage logo(120, 44, QImage::Format_RGB32);
    logo.fill(QColor(255, 0, 255));
    {
      QPainter p(&logo);
      p.setRenderHint(QPainter::Antialiasing, false);
      p.setPen(Qt::NoPen);
      p.setBrush(QColor(20, 110, 70));
      p.drawRoundedRect(2, 2, 40, 40, 8, 8);
      p.setBrush(QColor(250, 250, 250));
      p.drawEllipse(12, 12, 20, 20);
      p.setPen(QColor(20, 110, 70));
      QFont font = p.font();
      font.setPixelSize(18);
      font.setBold(true);
      p.setFont(font);
      p.drawText(QRect(48, 0, 72, 44), Qt::AlignVCenter | Qt::AlignLeft, QStringLiteral("Demo"));
    }
    logo.save(data + QStringLiteral("/Korvu/misc/default/logo.bmp"), "BMP");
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

// The status button's menu with its away replies open, the pointer resting on the first reply:
// each reply's item shows the reply's start and its hint the whole reply. The menu, its submenu
// and the hint drawn where the screen shows them.
QImage render_away_replies(shots::Context& ctx) {
  MainWindowFixture fx(ctx);
  Tfrm_korvu_mainform* f = fx.form.get();
  const QString texts[3] = {QStringLiteral("I am away from my desk at the moment. I will answer as soon as I am back."),
                            QStringLiteral("I am in a meeting. I will get back to you afterwards."),
                            QStringLiteral("I am out of the office today. For urgent matters please call me.")};
  const QString folder = ctx.fixture_dir + QStringLiteral("/replies");
  QDir().mkpath(folder + QStringLiteral("/autoreply"));
  for (int i = 0; i < 3; ++i) {
    QFile reply(folder + QStringLiteral("/autoreply/reply0%1.txt").arg(i + 1));
    if (reply.open(QIODevice::WriteOnly)) reply.write(texts[i].toUtf8());
  }
  Tfun_autoreply replies(folder.toStdString());
  Tfun_autoreply* const kept = g_autoreply;
  g_autoreply = &replies;
  SendMessage(f->Handle(), KVM_AUTOREPLY_CHANGED, 0, 0);
  g_autoreply = kept;
  QMenu* state = f->ppm_state;
  state->popup(QPoint(20, 20));
  QCoreApplication::processEvents();
  state->setActiveAction(f->mmu_away);
  QMenu* away = f->mmu_away->menu();
  const QRect item = state->actionGeometry(f->mmu_away);
  away->popup(state->mapToGlobal(QPoint(item.right() + 1, item.top())));
  QCoreApplication::processEvents();
  // The pointer rests on the first reply: the desktop asks for its hint, the program's hint window
  // shows it below and right of the pointer once its delay has passed.
  const QRect first = away->actionGeometry(f->mmu_x3_away1);
  const QPoint pointer = away->mapToGlobal(first.center());
  QHelpEvent rest(QEvent::ToolTip, first.center(), pointer);
  QCoreApplication::sendEvent(away, &rest);
  if (g_hint_form != nullptr) g_hint_form->cursor_pos = [pointer] { return pointer; };
  for (int round = 0; round < 200 && (g_hint_form == nullptr || !g_hint_form->isVisible()); ++round) {
    QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
    QThread::msleep(5);
  }
  QWidget* tip = g_hint_form != nullptr && g_hint_form->isVisible() ? g_hint_form : nullptr;
  TMenuItem* const items[3] = {f->mmu_x3_away1, f->mmu_x3_away2, f->mmu_x3_away3};
  QStringList hints, captions;
  bool items_fit = true;
  for (TMenuItem* i : items) {
    hints << i->toolTip();
    captions << i->text();
    items_fit = items_fit && away->actionGeometry(i).width() >= away->fontMetrics().horizontalAdvance(i->text());
  }
  ctx.facts["hints"] = hints;
  ctx.facts["captions"] = captions;
  ctx.facts["texts"] = QStringList{texts[0], texts[1], texts[2]};
  ctx.facts["items_fit"] = items_fit;
  ctx.facts["tip"] = tip != nullptr ? g_hint_form->lbl_hintctrl->text() : QString();
  ctx.facts["tip_fits"] = tip != nullptr && g_hint_form->lbl_hintctrl->width() >=
                                                g_hint_form->lbl_hintctrl->fontMetrics().horizontalAdvance(texts[0]);
  QRect area = state->geometry().united(away->geometry());
  if (tip != nullptr) area = area.united(tip->geometry());
  area.adjust(-4, -4, 4, 4);
  QImage picture(area.size(), QImage::Format_RGB32);
  picture.fill(QColor(236, 240, 246));
  {
    QPainter p(&picture);
    for (QWidget* w : {static_cast<QWidget*>(state), static_cast<QWidget*>(away), tip})
      if (w != nullptr) p.drawImage(w->geometry().topLeft() - area.topLeft(), w->grab().toImage());
  }
  if (g_hint_form != nullptr) g_hint_form->Close();
  away->hide();
  state->hide();
  return picture;
}

std::string check_away_replies(const QImage&, const shots::Context& ctx) {
  std::string wrong;
  if (ctx.facts["hints"].toStringList() != ctx.facts["texts"].toStringList())
    wrong += "a reply's hint is not the whole reply\n";
  for (const QString& c : ctx.facts["captions"].toStringList())
    if (c.isEmpty()) wrong += "a reply's item has no caption\n";
  if (!ctx.facts["items_fit"].toBool()) wrong += "a reply's item is cut by the menu\n";
  if (ctx.facts["tip"].toString() != ctx.facts["texts"].toStringList().value(0))
    wrong += "the pointer on the first reply shows no hint with the whole reply\n";
  if (!ctx.facts["tip_fits"].toBool()) wrong += "the hint is narrower than its text\n";
  return wrong;
}

KV_SHOT("status-away-replies", "status menu: the away replies, the pointer on the first shows it whole",
        render_away_replies, check_away_replies);

QImage render_main_phase1(shots::Context& ctx) {
  MainWindowFixture fx(ctx);
  Tfrm_korvu_mainform* f = fx.form.get();
  // The logo the server gave is looked for once the per-user folder is known (as after a sign-out).
  f->load_logo();
  f->pbx_skinbg->update();
  QCoreApplication::processEvents();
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
  ctx.facts["frame_x"] = f->account_frame.Left;
  ctx.facts["frame_y"] = f->account_frame.Top;
  ctx.facts["password_frame_x"] = f->password_frame.Left;
  ctx.facts["password_frame_y"] = f->password_frame.Top;
  ctx.facts["logo"] = f->logo_bitmap != nullptr;
  ctx.facts["logo_path"] = QString::fromStdString(Tfrm_korvu_mainform::downloaded_logo_path());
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
  wrong += shots::expect_rgb(shot, 130, 215, 236, 242, 250, 6);
  // The sign-in button is drawn from the skin's blue faces.
  const QColor button = shot.pixelColor(fact("login_x").toInt() - 30, fact("login_y").toInt());
  if (button.blue() < 150 || button.red() > 140) wrong += "sign-in button is not skin blue: " + shots::rgb_text(shot, fact("login_x").toInt() - 30, fact("login_y").toInt()) + "\n";
  // The account box is an edit field (white).
  wrong += shots::expect_rgb(shot, fact("account_x").toInt(), fact("account_y").toInt(), 255, 255, 255, 8);
  // The logo, centred over the boxes: its green mark and its white disc ((260 - 120) / 2 = 70,
  // (156 - 44) / 2 + 75 = 131).
  if (!fact("logo").toBool()) wrong += "the logo was not loaded from " + fact("logo_path").toString().toStdString() + "\n";
  wrong += shots::expect_rgb(shot, 70 + 6, 131 + 20, 20, 110, 70, 6);
  wrong += shots::expect_rgb(shot, 70 + 22, 131 + 22, 250, 250, 250, 6);
  // The edit frames: the person and the lock in the skin's dark blue, the frames' white middle.
  const int fx = fact("frame_x").toInt(), fy = fact("frame_y").toInt();
  const int px = fact("password_frame_x").toInt(), py = fact("password_frame_y").toInt();
  wrong += shots::expect_rgb(shot, fx + 19, fy + 10, 28, 88, 160, 10);
  wrong += shots::expect_rgb(shot, px + 16, py + 18, 28, 88, 160, 10);
  wrong += shots::expect_rgb(shot, fx + 41, fy + 14, 255, 255, 255, 6);
  // No magenta anywhere along the frames.
  for (int x = fx; x < fx + 180; ++x)
    for (int y : {fy, fy + 27, py, py + 27})
      if (shot.pixelColor(x, y) == QColor(255, 0, 255)) {
        wrong += "magenta at (" + std::to_string(x) + "," + std::to_string(y) + ")\n";
        return wrong;
      }
  return wrong;
}

KV_SHOT("main-phase1", "main window, sign-in view (phase 1), default skin, English", render_main_phase1,
        check_main_phase1);

// The directory in the main window's tree, as a sign-in shows it once the directory is in (the
// avatars of its users built with the signed-in view), the departments of the first two levels open.
void show_company(Tfrm_korvu_mainform* f, const std::vector<kv_test::DeptRow>& depts,
                  const std::vector<kv_test::UserRow>& users) {
  if (g_directory == nullptr) g_directory = new Tdirectory();
  kv_test::fill_directory(*g_directory, depts, users);
  g_run_base->my_uid = 1;
  f->build_signed_in_view();
  f->fill_dept_tree(f->tvw_mainlist, 0);
  for (TTreeNode* n = f->tvw_mainlist->Items()->GetFirstNode(); n != nullptr; n = n->GetNext())
    if (n->HasChildren() && n->Level() <= 1) n->Expand(false);
}

// The company of the contact view's shots, with Sales open.
void fill_company(Tfrm_korvu_mainform* f) {
  show_company(f, {{10, 0, 0, 1, u"Demo Company"}, {11, 10, 1, 1, u"Sales"}, {12, 10, 1, 2, u"Support"}},
               {{1, u"Anna Berg", 0, 0, 0, {10}},
                {2, u"Ben Carter", 0, 1, 0, {11}},
                {3, u"Clara Diaz", 1, 0, 0, {11}},
                {4, u"David Evans", 4, 1, 0, {11}},
                {5, u"Eva Fischer", 4, 0, 0, {12}}});
}

QString language_text(const char* key) { return QString::fromStdU16String(get_text_or_empty(key)); }

// Where the checks of the contact view look: the avatar of an online colleague's row (32 x 32 at
// the row's left + 5, top + 3) and the bottom row's picture buttons.
void note_contact_view(Tfrm_korvu_mainform* f, shots::Context& ctx) {
  if (TTreeNode* ben = find_contact_node(f->tvw_mainlist, kContactNodeUser, 2)) {
    const TRect r = ben->DisplayRect(true);
    const QPoint at = f->tvw_mainlist->mapTo(f, QPoint(r.Left + 5, r.Top + 3));
    ctx.facts["avatar_x"] = at.x();
    ctx.facts["avatar_y"] = at.y();
  }
  QStringList buttons;
  for (TSpeedButton* b : {f->spb_mainmenu, f->spb_setting, f->spb_history, f->spb_runinfo}) {
    const QPoint at = b->mapTo(f, QPoint(0, 0));
    buttons << QStringLiteral("%1,%2,%3,%4").arg(at.x()).arg(at.y()).arg(b->width()).arg(b->height());
  }
  ctx.facts["picture_buttons"] = buttons.join(QLatin1Char(';'));
}

// The window switched to a phase with the remark the caller would give it.
QImage render_phase(shots::Context& ctx, uint32_t phase, const char* remark_key, const char* button_key) {
  MainWindowFixture fx(ctx);
  Tfrm_korvu_mainform* f = fx.form.get();
  if (remark_key != nullptr) f->pbx_loginremark->Caption = language_text(remark_key);
  if (phase == kPhaseContacts) {
    g_run_base->set_my_name(u"Anna Berg");
    g_run_base->set_my_status(0);
    f->lbl_nameinfo->Caption = QStringLiteral("Anna Berg");
  }
  f->show_phase(phase, false);
  if (phase == kPhaseContacts) {
    // A signed-in user with a small company, a signature and the default photo.
    fill_company(f);
    g_run_base->set_my_remark(u"In the office until five");
    f->show_status_line();
    f->load_own_photo();
    QCoreApplication::processEvents();
  }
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
  const QPoint tab = f->pbx_base_1->mapTo(f, QPoint(0, 0));
  ctx.facts["tab_x"] = tab.x();
  ctx.facts["tab_y"] = tab.y();
  ctx.facts["tab_w"] = f->pbx_base_1->width();
  ctx.facts["tab_visible"] = f->pbx_base_1->isVisible();
  ctx.facts["recent_visible"] = f->tvw_lastuser->isVisible();
  ctx.facts["rows"] = f->tvw_mainlist->Items()->Count();
  const QPoint state = f->pbx_stateinfo->mapTo(f, QPoint(0, 0));
  ctx.facts["state_x"] = state.x();
  ctx.facts["state_bottom"] = state.y() + f->pbx_stateinfo->height();
  if (phase == kPhaseContacts) note_contact_view(f, ctx);
  return f->grab().toImage();
}

// The contact view's frame: the search frame, the round own photo with its ring, the presence
// icon, and the selected contacts tab.
void check_contact_view(const QImage& shot, const shots::Context& ctx, std::string& wrong) {
  auto fact = [&](const char* k) { return ctx.facts.value(QString::fromUtf8(k)).toInt(); };
  // The search frame's magnifier in its left cap and the white field of its middle.
  wrong += shots::expect_rgb(shot, 4 + 12, 94 + 12, 255, 255, 255, 6);
  bool lens = false;
  for (int y = 94 + 4; y < 94 + 20; ++y)
    for (int x = 4 + 5; x < 4 + 20; ++x) lens = lens || shot.pixelColor(x, y).lightness() < 150;
  if (!lens) wrong += "no magnifier in the search frame's left cap\n";
  // The photo (10, 28, 60 x 60): the default picture inside, the skin's ground just left of it.
  // The signed-in Anna is a woman in the fixture's directory: the woman's default picture, whose
  // body is rose (the man's is blue).
  const QColor inside = shot.pixelColor(10 + 30, 28 + 56);
  if (inside.red() < 160 || inside.green() > 130)
    wrong += "the photo's body is not the woman's default picture's rose: " + shots::rgb_text(shot, 40, 84) + "\n";
  const QColor corner = shot.pixelColor(10 + 2, 28 + 2);
  if (corner.lightness() > 235) wrong += "the photo's corner is not cut round: " + shots::rgb_text(shot, 12, 30) + "\n";
  if (shot.pixelColor(9, 28 + 31) == shot.pixelColor(10, 28 + 31))
    wrong += "the photo does not start at x = 10: " + shots::rgb_text(shot, 10, 59) + "\n";
  // The presence icon (online green) at the status box's bottom-left.
  const int sx = fact("state_x") + 7, sy = fact("state_bottom") - 7;
  const QColor icon = shot.pixelColor(sx, sy);
  if (icon.green() < 140 || icon.red() > 120) wrong += "no online icon at the status box: " + shots::rgb_text(shot, sx, sy) + "\n";
  // The selected tab: its face is white, with the skin's blue line along its foot.
  const int tx = fact("tab_x") + fact("tab_w") / 2, ty = fact("tab_y");
  wrong += shots::expect_rgb(shot, tx, ty + 24, 52, 120, 196, 10);
  wrong += shots::expect_rgb(shot, fact("tab_x") + 6, ty + 12, 255, 255, 255, 6);
  if (fact("rows") < 7) wrong += "the tree does not hold the company\n";
  // Ben Carter (online) has his avatar in colour beside his name, not an empty gap.
  if (!ctx.facts.contains(QStringLiteral("avatar_x"))) {
    wrong += "Ben Carter has no row\n";
  } else {
    int coloured = 0;
    for (int y = fact("avatar_y"); y < fact("avatar_y") + 32; ++y)
      for (int x = fact("avatar_x"); x < fact("avatar_x") + 32; ++x)
        coloured += shot.pixelColor(x, y).saturation() > 80;
    if (coloured < 100) wrong += "no avatar in Ben Carter's row (" + std::to_string(coloured) + " coloured pixels)\n";
  }
  // Each picture button of the bottom row shows its dark-blue picture.
  for (const QString& b : ctx.facts.value(QStringLiteral("picture_buttons")).toString().split(QLatin1Char(';'))) {
    const QStringList v = b.split(QLatin1Char(','));
    if (v.size() != 4) continue;
    int ink = 0;
    for (int y = v[1].toInt(); y < v[1].toInt() + v[3].toInt(); ++y)
      for (int x = v[0].toInt(); x < v[0].toInt() + v[2].toInt(); ++x) {
        const QColor c = shot.pixelColor(x, y);
        ink += c.lightness() < 140 && c.blue() > c.red() + 40;
      }
    if (ink < 8) wrong += "the button at " + v[0].toStdString() + "," + v[1].toStdString() + " shows no picture\n";
  }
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
    if (!fact("tab_visible").toBool()) wrong += "the contacts tab is hidden\n";
    if (fact("recent_visible").toBool()) wrong += "the recent list covers the contact tree\n";
    check_contact_view(shot, ctx, wrong);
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

// The contact view of a window widened and made taller by its user (a drag on its border): the
// lists, panels and bars follow the window's size.
QImage render_main_resized(shots::Context& ctx) {
  MainWindowFixture fx(ctx);
  Tfrm_korvu_mainform* f = fx.form.get();
  g_run_base->set_my_name(u"Anna Berg");
  g_run_base->set_my_status(0);
  f->lbl_nameinfo->Caption = QStringLiteral("Anna Berg");
  f->show_phase(kPhaseContacts, false);
  fill_company(f);
  g_run_base->set_my_remark(u"In the office until five");
  f->show_status_line();
  f->load_own_photo();
  QCoreApplication::processEvents();
  f->resize(420, 700);
  QCoreApplication::processEvents();
  // A window not on show gets its resize when it is drawn.
  const QImage picture = f->grab().toImage();
  ctx.facts["window_w"] = f->width();
  ctx.facts["window_h"] = f->height();
  const QPoint list = f->tvw_mainlist->mapTo(f, QPoint(0, 0));
  ctx.facts["list_right"] = list.x() + f->tvw_mainlist->width();
  ctx.facts["list_bottom"] = list.y() + f->tvw_mainlist->height();
  ctx.facts["search_right"] = f->edt_search->x() + f->edt_search->width();
  ctx.facts["menu_bottom"] = f->spb_mainmenu->y() + f->spb_mainmenu->height();
  return picture;
}

std::string check_main_resized(const QImage& shot, const shots::Context& ctx) {
  std::string wrong;
  auto fact = [&](const char* k) { return ctx.facts.value(QString::fromUtf8(k)).toInt(); };
  if (shot.width() != 420 || shot.height() != 700) wrong += "the picture is not 420x700\n";
  if (fact("list_right") < fact("window_w") - 12) wrong += "the contact list does not reach the window's right side\n";
  if (fact("list_bottom") < fact("window_h") - 80) wrong += "the contact list does not reach down the window\n";
  if (fact("search_right") < fact("window_w") - 40) wrong += "the search box does not follow the width\n";
  if (fact("menu_bottom") < fact("window_h") - 10) wrong += "the bottom row is not at the window's bottom\n";
  return wrong;
}

KV_SHOT("main-resized", "main window, contact view made 420 x 700 by its user: the lists follow", render_main_resized,
        check_main_resized);

// The contact view with "an" typed into the search box: the panel below the box with the matches,
// the first one selected.
QImage render_search_panel(shots::Context& ctx) {
  MainWindowFixture fx(ctx);
  Tfrm_korvu_mainform* f = fx.form.get();
  g_run_base->set_my_name(u"Anna Berg");
  g_run_base->set_my_status(0);
  f->show_phase(kPhaseContacts, false);
  // The company's tree lies under the panel.
  show_company(f, {{10, 0, 0, 1, u"Demo Company"}, {11, 10, 1, 1, u"Sales"}},
               {{1, u"Anna Berg", 0, 0, 0, {10}},
                {2, u"Ben Carter", 0, 1, 0, {11}},
                {3, u"Diana Ross", 1, 0, 0, {11}},
                {4, u"Ivan Petrov", 4, 1, 0, {11}},
                {5, u"Hugo Ito", 0, 1, 0, {11}}});
  f->show_status_line();
  f->load_own_photo();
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

// The tab strip of the contact view with the clubs tab in one face: normal (not chosen), hover,
// pressed, and selected (chosen by a click). The picture is the strip's band of the window.
QImage render_tab(shots::Context& ctx, int state) {
  MainWindowFixture fx(ctx);
  Tfrm_korvu_mainform* f = fx.form.get();
  g_run_base->set_my_name(u"Anna Berg");
  f->show_phase(kPhaseContacts, false);
  fill_company(f);
  TkvPaintBox* tab = f->pbx_base_3;
  switch (state) {
    case 1: f->pbx_base_1MouseEnter(tab); break;
    case 2:
      f->pbx_base_1MouseEnter(tab);
      f->pbx_base_1MouseDown(tab, mbLeft, {}, 5, 5);
      break;
    case 3: f->pbx_base_1Click(tab); break;
    default: break;
  }
  QCoreApplication::processEvents();
  const QPoint at = tab->mapTo(f, QPoint(0, 0));
  ctx.facts["tab_x"] = at.x();
  ctx.facts["tab_w"] = tab->width();
  ctx.facts["state"] = f->tab_state(tab);
  ctx.facts["current"] = static_cast<int>(f->current_tab);
  const QImage whole = f->grab().toImage();
  ctx.facts["band_top"] = at.y() - 4;
  return whole.copy(0, at.y() - 4, whole.width(), 36);
}

// Pixels of the clubs tab (4 pixels below the band's top): its middle and its foot.
std::string check_tab(const QImage& shot, const shots::Context& ctx, int state) {
  std::string wrong;
  auto fact = [&](const char* k) { return ctx.facts.value(QString::fromUtf8(k)).toInt(); };
  if (shot.width() != 260 || shot.height() != 36) wrong += "picture is not 260x36\n";
  if (fact("state") != (state == 3 ? 0 : state)) wrong += "the tab is in face " + std::to_string(fact("state")) + "\n";
  if ((fact("current") == 2) != (state == 3)) wrong += "the chosen tab is " + std::to_string(fact("current")) + "\n";
  const int x = fact("tab_x") + 6, mid = 4 + 6, foot = 4 + 24;
  const QColor top = shot.pixelColor(x, mid), bottom = shot.pixelColor(x, foot);
  switch (state) {
    case 0:  // the strip shows: light at the top, the panel's blue-green lower down
      if (bottom.blue() < 180 || bottom.red() > 200) wrong += "the normal tab's foot is not the strip: " + shots::rgb_text(shot, x, foot) + "\n";
      if (top == QColor(Qt::white)) wrong += "the normal tab shows a face\n";
      break;
    case 1:  // the hover face: white fading to the skin's fill
      wrong += shots::expect_rgb(shot, x, mid, 255, 255, 255, 25);
      wrong += shots::expect_rgb(shot, x, foot, 236, 242, 250, 10);
      break;
    case 2:  // the pressed face: the skin's light blue
      if (top.blue() < 200 || top.red() > 160 || top.green() > 220) wrong += "the pressed face is not light blue: " + shots::rgb_text(shot, x, mid) + "\n";
      break;
    default:  // the selected face: white with the skin's blue foot
      wrong += shots::expect_rgb(shot, x, mid, 255, 255, 255, 4);
      wrong += shots::expect_rgb(shot, fact("tab_x") + fact("tab_w") / 2, foot, 52, 120, 196, 10);
      break;
  }
  return wrong;
}

QImage render_tab_normal(shots::Context& ctx) { return render_tab(ctx, 0); }
QImage render_tab_hover(shots::Context& ctx) { return render_tab(ctx, 1); }
QImage render_tab_pressed(shots::Context& ctx) { return render_tab(ctx, 2); }
QImage render_tab_selected(shots::Context& ctx) { return render_tab(ctx, 3); }
std::string check_tab_normal(const QImage& shot, const shots::Context& ctx) { return check_tab(shot, ctx, 0); }
std::string check_tab_hover(const QImage& shot, const shots::Context& ctx) { return check_tab(shot, ctx, 1); }
std::string check_tab_pressed(const QImage& shot, const shots::Context& ctx) { return check_tab(shot, ctx, 2); }
std::string check_tab_selected(const QImage& shot, const shots::Context& ctx) { return check_tab(shot, ctx, 3); }

KV_SHOT("main-tab-normal", "contact view's tab strip, the clubs tab in its normal face", render_tab_normal, check_tab_normal);
KV_SHOT("main-tab-hover", "contact view's tab strip, the pointer over the clubs tab", render_tab_hover, check_tab_hover);
KV_SHOT("main-tab-pressed", "contact view's tab strip, the clubs tab pressed", render_tab_pressed, check_tab_pressed);
KV_SHOT("main-tab-selected", "contact view's tab strip, the clubs tab chosen", render_tab_selected, check_tab_selected);

// The contact view after the user chose the second skin in the skin menu.
QImage render_main_phase5_skin2(shots::Context& ctx) {
  MainWindowFixture fx(ctx);
  Tfrm_korvu_mainform* f = fx.form.get();
  g_run_base->set_my_name(u"Anna Berg");
  g_run_base->set_my_status(0);
  f->show_phase(kPhaseContacts, false);
  fill_company(f);
  f->show_status_line();
  f->load_own_photo();
  KVM_SKIN_CHOSEN.send(f->Handle(), u"green");
  QCoreApplication::processEvents();
  ctx.facts["skin"] = QString::fromStdString(g_skinres->folder());
  const QPoint tab = f->pbx_base_1->mapTo(f, QPoint(0, 0));
  ctx.facts["tab_x"] = tab.x();
  ctx.facts["tab_y"] = tab.y();
  ctx.facts["tab_w"] = f->pbx_base_1->width();
  return f->grab().toImage();
}

std::string check_main_phase5_skin2(const QImage& shot, const shots::Context& ctx) {
  std::string wrong;
  auto fact = [&](const char* k) { return ctx.facts.value(QString::fromUtf8(k)).toInt(); };
  if (!ctx.facts.value("skin").toString().endsWith(QStringLiteral("themes/green/"))) wrong += "the skin in use is not green\n";
  if (shot.width() != 260 || shot.height() != 560) wrong += "picture is not 260x560\n";
  // The caption band and the selected tab's foot in the green skin's colours.
  const QColor band = shot.pixelColor(100, 4);
  if (band.green() < 120 || band.blue() > band.green() || band.red() > 100) wrong += "caption band is not green: " + shots::rgb_text(shot, 100, 4) + "\n";
  wrong += shots::expect_rgb(shot, fact("tab_x") + fact("tab_w") / 2, fact("tab_y") + 24, 46, 150, 90, 10);
  // The green skin's fill under the bottom row and its dark green bottom edge.
  wrong += shots::expect_rgb(shot, 130, 556, 234, 246, 236, 4);
  wrong += shots::expect_rgb(shot, 130, 559, 18, 90, 48, 4);
  return wrong;
}

KV_SHOT("main-phase5-skin2", "main window, contact view in the second (green) skin chosen from the menu",
        render_main_phase5_skin2, check_main_phase5_skin2);

// ---- the contact groups and the clubs -----------------------------------------------------------

// Where a row of a list lies in the window's picture.
void note_list_row(shots::Context& ctx, Tfrm_korvu_mainform* f, TkvTreeView* tree, TTreeNode* node, const char* name) {
  const QPoint origin = tree->viewport()->mapTo(f, QPoint(0, 0));
  const TRect r = node->DisplayRect(true);
  ctx.facts[QString::fromUtf8(name) + QStringLiteral("_x")] = origin.x();
  ctx.facts[QString::fromUtf8(name) + QStringLiteral("_left")] = origin.x() + r.Left;
  ctx.facts[QString::fromUtf8(name) + QStringLiteral("_top")] = origin.y() + r.Top;
  ctx.facts[QString::fromUtf8(name) + QStringLiteral("_bottom")] = origin.y() + r.Bottom;
}

int shot_fact(const shots::Context& ctx, const char* k) { return ctx.facts.value(QString::fromUtf8(k)).toInt(); }

// Whether a pixel of the box is of the colour (each channel within 40).
bool has_colour(const QImage& shot, int left, int top, int right, int bottom, int r, int g, int b) {
  for (int y = top; y < bottom; ++y)
    for (int x = left; x < right; ++x) {
      const QColor c = shot.pixelColor(x, y);
      if (std::abs(c.red() - r) < 40 && std::abs(c.green() - g) < 40 && std::abs(c.blue() - b) < 40) return true;
    }
  return false;
}

// The common-list page: "Sales team" with Ben Carter (2 unread messages) and Clara Diaz, and an
// empty "Project" group.
QImage render_groups(shots::Context& ctx) {
  MainWindowFixture fx(ctx);
  Tfrm_korvu_mainform* f = fx.form.get();
  fill_company(f);
  g_directory->users.find_user(2)->unread = 2;
  g_directory->groups.add_group(30, 0, "Sales team", 3);
  g_directory->groups.add_group(31, 1, "Project", 3);
  g_directory->groups.add_member(30, 2);
  g_directory->groups.add_member(30, 3);
  g_run_base->set_my_name(u"Anna Berg");
  f->show_phase(kPhaseContacts, false);
  f->show_status_line();
  f->switch_left_list(kPanelCommon);
  f->fill_group_tree();
  f->tvw_commonlist->FullExpand();
  QCoreApplication::processEvents();
  TTreeNode* group = f->tvw_commonlist->Items()->GetFirstNode();
  note_list_row(ctx, f, f->tvw_commonlist, group->getFirstChild(), "unread");
  note_list_row(ctx, f, f->tvw_commonlist, group, "group");
  ctx.facts["shown"] = f->tvw_commonlist->isVisible();
  return f->grab().toImage();
}

std::string check_groups(const QImage& shot, const shots::Context& ctx) {
  std::string wrong;
  if (!ctx.facts.value("shown").toBool()) wrong += "the group list is hidden\n";
  const int x = shot_fact(ctx, "unread_x"), left = shot_fact(ctx, "unread_left");
  const int top = shot_fact(ctx, "unread_top"), bottom = shot_fact(ctx, "unread_bottom");
  // Icon 10 (the letter, cream inside) at x 18 in place of the status icon.
  if (!has_colour(shot, x + 18, top + 1, x + 34, bottom, 250, 250, 210))
    wrong += "no unread icon in Ben Carter's row\n";
  // The count "(2)" in blue at the text's left + 24.
  if (!has_colour(shot, left + 24, top, left + 48, bottom, 0, 0, 255)) wrong += "no blue count in Ben Carter's row\n";
  // The group's row: its button box at x 1.
  if (!has_colour(shot, shot_fact(ctx, "group_x") + 3, shot_fact(ctx, "group_top"), shot_fact(ctx, "group_x") + 14,
                  shot_fact(ctx, "group_bottom"), 110, 130, 160))
    wrong += "no expand box in the group's row\n";
  return wrong;
}

KV_SHOT("groups", "main window, contact groups: a member with unread messages, an empty group", render_groups,
        check_groups);

// The club page: "Chess" (own, 3 unread), "Choir" (announced without flashing) and "Chefs" (not
// received) of other users.
QImage render_clubs(shots::Context& ctx) {
  MainWindowFixture fx(ctx);
  Tfrm_korvu_mainform* f = fx.form.get();
  fill_company(f);
  Trun_clublist& clubs = g_directory->clubs;
  kv_test::add_three_clubs(clubs);
  g_run_base->set_my_name(u"Anna Berg");
  f->show_phase(kPhaseContacts, false);
  f->show_status_line();
  f->switch_left_list(kPanelClubs);
  f->fill_club_tree();
  clubs.find_club(51)->msgmode = 1;
  clubs.find_club(52)->msgmode = 3;
  QCoreApplication::processEvents();
  TTreeNode* own = f->tvw_clublist->Items()->GetFirstNode();
  note_list_row(ctx, f, f->tvw_clublist, own->getFirstChild(), "chess");
  note_list_row(ctx, f, f->tvw_clublist, own, "root");
  ctx.facts["roots"] = static_cast<int>(f->tvw_clublist->Items()->roots().size());
  ctx.facts["shown"] = f->tvw_clublist->isVisible();
  return f->grab().toImage();
}

std::string check_clubs(const QImage& shot, const shots::Context& ctx) {
  std::string wrong;
  if (!ctx.facts.value("shown").toBool()) wrong += "the club list is hidden\n";
  if (shot_fact(ctx, "roots") != 2) wrong += "the club list has not two roots\n";
  const int x = shot_fact(ctx, "chess_x"), top = shot_fact(ctx, "chess_top"), bottom = shot_fact(ctx, "chess_bottom");
  if (!has_colour(shot, x + 20, top, x + 36, bottom, 250, 250, 210)) wrong += "no unread icon in Chess's row\n";
  if (!has_colour(shot, x + 41, top, x + 60, bottom, 255, 0, 0)) wrong += "no red count in Chess's row\n";
  return wrong;
}

KV_SHOT("clubs", "main window, club tree: own and other clubs, unread messages and announcement modes", render_clubs,
        check_clubs);

// ---- channels and adverts ----

// A file of the per-user folder's advert material.
void write_ad_file(const std::string& relative, const QByteArray& data) {
  const QString path = QString::fromStdString(join_path(advert_root(), relative));
  QDir().mkpath(QFileInfo(path).path());
  QFile f(path);
  if (f.open(QIODevice::WriteOnly)) f.write(data);
}

// A 24 x 24 channel icon: a rounded square of the colour with a white letter, on the magenta key.
void write_channel_icon(const std::string& relative, QColor colour, const QString& letter) {
  QImage icon(24, 24, QImage::Format_RGB32);
  icon.fill(QColor(255, 0, 255));
  QPainter p(&icon);
  p.setRenderHint(QPainter::Antialiasing, false);
  p.setPen(Qt::NoPen);
  p.setBrush(colour);
  p.drawRoundedRect(1, 1, 22, 22, 5, 5);
  p.setPen(Qt::white);
  QFont font = p.font();
  font.setPixelSize(14);
  font.setBold(true);
  p.setFont(font);
  p.drawText(QRect(0, 0, 24, 24), Qt::AlignCenter, letter);
  p.end();
  const QString path = QString::fromStdString(join_path(advert_root(), relative));
  QDir().mkpath(QFileInfo(path).path());
  icon.save(path, "PNG");
}

// The contact view with the channel bar open: the built-in buttons, then two advert channels;
// a text advert in the banner under the lists.
QImage render_channel_view(shots::Context& ctx, bool hover_banner) {
  MainWindowFixture fx(ctx);
  Tfrm_korvu_mainform* f = fx.form.get();
  g_run_base->set_my_name(u"Anna Berg");
  g_run_base->set_my_status(0);
  f->show_phase(kPhaseContacts, false);
  g_run_base->edisk_off = 0;  // the cloud disk has its button
  fill_company(f);
  g_run_base->set_my_remark(u"In the office until five");
  f->show_status_line();
  f->load_own_photo();
  if (g_channel_manager == nullptr)
    g_channel_manager = new Tfun_channel_manager(f->Handle(), f->channel_bar, advert_root());
  g_channel_manager->set_bar(f->channel_bar);
  f->reset_adverts();
  write_channel_icon("ad/chl/news.png", QColor(220, 90, 40), QStringLiteral("N"));
  write_channel_icon("ad/chl/wiki.png", QColor(40, 150, 90), QStringLiteral("W"));
  write_ad_file("ad/chl/channel.ini",
                "[Company news]\r\nurl=http://intranet.example/news\r\nfilename=news.png\r\n"
                "[Wiki]\r\nurl=http://intranet.example/wiki\r\nfilename=wiki.png\r\noutopen=1\r\n");
  SendMessage(f->Handle(), KVM_AD_CHANNELS_RELOAD, 0, 0);
  write_ad_file("ad/txt/txt.ini",
                "[lunch]\r\ntxt=Team lunch on Friday at noon\r\ncolor=0,90,180\r\n"
                "htcolor=220,60,0\r\nhint=Sign up on the wiki\r\nurl=http://intranet.example/lunch\r\n");
  f->reload_text_adverts();
  f->set_left_panel(true);
  if (hover_banner && f->text_banner != nullptr) f->text_banner->hover_test(5, 12);
  QCoreApplication::processEvents();
  ctx.facts["buttons"] = f->channel_bar != nullptr ? static_cast<int>(f->channel_bar->items().size()) : 0;
  ctx.facts["bar_visible"] = f->channel_bar != nullptr && f->channel_bar->isVisible();
  if (f->channel_bar != nullptr) {
    const QPoint at = f->channel_bar->mapTo(f, QPoint(0, 0));
    ctx.facts["bar_x"] = at.x();
    ctx.facts["bar_y"] = at.y();
    ctx.facts["bar_h"] = f->channel_bar->height();
  }
  ctx.facts["lists_x"] = f->pnl_immain->x();
  if (f->text_banner != nullptr) {
    const QRect r = f->text_banner->box()->geometry();
    ctx.facts["banner_visible"] = f->text_banner->box()->isVisible();
    ctx.facts["banner_x"] = r.x();
    ctx.facts["banner_y"] = r.y();
    ctx.facts["banner_w"] =
        static_cast<int>(f->text_banner->current() != nullptr ? f->text_banner->current()->display_width : 0);
    ctx.facts["banner_h"] = r.height();
    ctx.facts["hovered"] = f->text_banner->hovered();
  }
  return f->grab().toImage();
}

QImage render_channel_bar(shots::Context& ctx) { return render_channel_view(ctx, false); }
QImage render_text_banner(shots::Context& ctx) { return render_channel_view(ctx, true); }

// True when a pixel of the box is near the colour.
bool box_has(const QImage& shot, int x, int y, int w, int h, int r, int g, int b, int tolerance) {
  for (int yy = y; yy < y + h; ++yy)
    for (int xx = x; xx < x + w; ++xx) {
      const QColor c = shot.pixelColor(xx, yy);
      if (std::abs(c.red() - r) <= tolerance && std::abs(c.green() - g) <= tolerance &&
          std::abs(c.blue() - b) <= tolerance)
        return true;
    }
  return false;
}

std::string check_channel_bar(const QImage& shot, const shots::Context& ctx) {
  std::string wrong;
  auto fact = [&](const char* k) { return ctx.facts.value(QString::fromUtf8(k)).toInt(); };
  if (fact("buttons") != 5) wrong += "the bar has not the three built-in buttons and two channels\n";
  if (!ctx.facts.value("bar_visible").toBool()) wrong += "the bar is hidden\n";
  if (fact("bar_x") != 4) wrong += "the bar is not at the left edge\n";
  if (fact("bar_h") != 160) wrong += "the bar is not 160 high\n";
  if (fact("lists_x") != 36) wrong += "the lists do not make room for the bar\n";
  const int x = fact("bar_x"), y = fact("bar_y");
  // The channels' icons: orange "N" (fourth button, at 90) and green "W" (fifth, at 125).
  if (!box_has(shot, x + 2, y + 90 + 2, 24, 24, 220, 90, 40, 12)) wrong += "no news icon on the fourth button\n";
  if (!box_has(shot, x + 2, y + 125 + 2, 24, 24, 40, 150, 90, 12)) wrong += "no wiki icon on the fifth button\n";
  // The contacts button's drawn figure.
  if (!box_has(shot, x + 2, y + 2, 24, 24, 0x3C, 0x6E, 0xB4, 12)) wrong += "no contacts icon on the first button\n";
  // The bar's own colour between buttons.
  wrong += shots::expect_rgb(shot, x + 15, y + 32, 224, 234, 246, 8);
  return wrong;
}

std::string check_text_banner(const QImage& shot, const shots::Context& ctx) {
  std::string wrong;
  auto fact = [&](const char* k) { return ctx.facts.value(QString::fromUtf8(k)).toInt(); };
  if (!ctx.facts.value("banner_visible").toBool()) return "the text banner is hidden\n";
  if (!ctx.facts.value("hovered").toBool()) wrong += "the banner is not hovered\n";
  if (fact("banner_w") < 100) wrong += "the advert text is narrower than expected\n";
  // Hovered: the text in its hover colour (220, 60, 0).
  if (!box_has(shot, fact("banner_x"), fact("banner_y"), fact("banner_w"), fact("banner_h"), 220, 60, 0, 40))
    wrong += "no text in the hover colour in the banner\n";
  return wrong;
}

KV_SHOT("channel-bar", "main window, channel bar: contacts, cloud disk, separator and two channels", render_channel_bar,
        check_channel_bar);
KV_SHOT("text-banner", "main window, text advert banner under the lists, hovered", render_text_banner,
        check_text_banner);

// An image advert in a 142 x 42 banner on a chat window's strip.
QImage render_image_banner(shots::Context& ctx) {
  const std::string folder = (ctx.fixture_dir + QStringLiteral("/img")).toStdString();
  QDir().mkpath(QString::fromStdString(folder));
  QImage ad(142, 42, QImage::Format_RGB32);
  ad.fill(QColor(250, 200, 40));
  {
    QPainter p(&ad);
    p.setPen(QColor(60, 40, 0));
    QFont font = p.font();
    font.setPixelSize(16);
    font.setBold(true);
    p.setFont(font);
    p.drawText(ad.rect(), Qt::AlignCenter, QStringLiteral("Spring fair"));
  }
  ad.save(QString::fromStdString(join_path(folder, "fair.png")), "PNG");
  QFile ini(QString::fromStdString(join_path(folder, "img.ini")));
  if (ini.open(QIODevice::WriteOnly)) ini.write("[fair]\r\nimg=fair.png\r\nhint=Spring fair\r\nshowtime=10\r\n");
  ini.close();
  Tad_imgres list;
  list.set_folder(folder);
  list.load(join_path(folder, "img.ini"));
  g_ad_imgres = &list;
  QWidget strip;
  strip.resize(162, 62);
  strip.setAutoFillBackground(true);
  QPalette pal = strip.palette();
  pal.setColor(QPalette::Window, QColor(236, 242, 250));
  strip.setPalette(pal);
  QImage image;
  {
    Tad_gui_imagelink banner(&strip, 1);
    banner.set_bounds(10, 10, 142, 42);
    ctx.facts["shown"] = banner.refresh();
    strip.show();
    QCoreApplication::processEvents();
    image = strip.grab().toImage();
  }
  g_ad_imgres = nullptr;
  return image;
}

std::string check_image_banner(const QImage& shot, const shots::Context& ctx) {
  std::string wrong;
  if (!ctx.facts.value("shown").toBool()) wrong += "the banner shows no advert\n";
  wrong += shots::expect_rgb(shot, 12, 12, 250, 200, 40, 4);
  wrong += shots::expect_rgb(shot, 5, 5, 236, 242, 250, 4);
  return wrong;
}

KV_SHOT("image-banner", "chat window strip, image advert banner 142 x 42", render_image_banner, check_image_banner);

// A web view of the shots: its page is a plain pale panel (no browser offscreen).
class ShotView : public Ikvview {
 public:
  ~ShotView() override { delete widget_; }
  void initialise(QWidget* parent, int, const char16_t*) override {
    widget_ = new QWidget(parent);
    widget_->setAutoFillBackground(true);
    QPalette p = widget_->palette();
    p.setColor(QPalette::Window, QColor(0xE0, 0xE8, 0xF0));
    widget_->setPalette(p);
    widget_->hide();
  }
  void navigate(const char16_t*) override {}
  void set_bounds(int left, int top, int width, int height) override {
    if (widget_ != nullptr) widget_->setGeometry(left, top, width, height);
  }
  void show(int flag) override {
    if (widget_ != nullptr) widget_->setVisible(flag != 0);
  }
  void allow_context_menu(int) override {}
  QWidget* window_handle() override { return widget_; }
  void reload() override {}
  void back() override {}
  void forward() override {}
  void stop() override {}

 private:
  QWidget* widget_ = nullptr;
};

void create_shot_view(Ikvview** slot) {
  if (slot != nullptr) *slot = new ShotView();
}
void delete_shot_view(Ikvview** slot) {
  if (slot == nullptr) return;
  delete static_cast<ShotView*>(*slot);
  *slot = nullptr;
}

// The focus window, 300 x 200 at the screen's bottom right, its page area held by the recording
// web view (a plain panel).
QImage render_focus_window(shots::Context& ctx) {
  const QString data = ctx.fixture_dir + QStringLiteral("/data");
  QDir().mkpath(data + QStringLiteral("/Korvu/misc/ad"));
  qputenv("XDG_DATA_HOME", data.toLocal8Bit());
  Trun_base base(ctx.program_folder.toStdString(), (data + QStringLiteral("/Korvu")).toStdString());
  g_run_base = &base;
  QFile ini(data + QStringLiteral("/Korvu/misc/ad/focus.ini"));
  if (ini.open(QIODevice::WriteOnly))
    ini.write(
        "[focus]\r\nenabled=1\r\nformposition=9\r\nformsizewidth=300\r\nformsizeheight=200\r\n"
        "url=http://intranet.example/focus\r\ntitle=This week at Demo Company\r\n");
  ini.close();
  FakeScreen screen;
  set_services_for_test(SystemServices{&screen, nullptr, nullptr, nullptr, nullptr});
  QImage image;
  Tdll_kvview views;
  views.CreateKvviewObj = &create_shot_view;
  views.DeleteKvviewObj = &delete_shot_view;
  g_dll_kvview = &views;
  {
    Tfrm_adfocusform* w = create_form<Tfrm_adfocusform>(nullptr);
    w->tmr_delay->fire();
    QCoreApplication::processEvents();
    ctx.facts["x"] = w->x();
    ctx.facts["y"] = w->y();
    ctx.facts["visible"] = w->isVisible();
    image = w->grab().toImage();
    delete w;
  }
  g_dll_kvview = nullptr;
  views.CreateKvviewObj = nullptr;
  views.DeleteKvviewObj = nullptr;
  restore_real_services();
  g_run_base = nullptr;
  return image;
}

std::string check_focus_window(const QImage& shot, const shots::Context& ctx) {
  std::string wrong;
  if (!ctx.facts.value("visible").toBool()) wrong += "the window is hidden\n";
  if (ctx.facts.value("x").toInt() != 1610 || ctx.facts.value("y").toInt() != 870) wrong += "not at (1610, 870)\n";
  if (shot.width() != 300 || shot.height() != 200) wrong += "picture is not 300x200\n";
  // The page area below the caption: the recording view's panel colour.
  wrong += shots::expect_rgb(shot, 150, 120, 0xE0, 0xE8, 0xF0, 4);
  return wrong;
}

KV_SHOT("focus-window", "focus advert window 300 x 200, bottom right, page area", render_focus_window,
        check_focus_window);

}  // namespace
}  // namespace kv
