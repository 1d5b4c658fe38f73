// Shots of the first-run dialog (at start, and with a folder picked for the third choice) and of
// the language menu over the program's own language folders, in English and the default skin.
#include <QApplication>
#include <QMenu>

#include <memory>
#include <string>

#include "client/foundation/gui/first_run_dialog.h"
#include "client/foundation/gui/language_menu.h"
#include "client/foundation/langres.h"
#include "client/foundation/optiondata.h"
#include "client/platform/services.h"
#include "client/platform/shots.h"
#include "client/skin/skinres.h"

namespace kv {
namespace {

// A per-user folder as a user's would read; the dialog only shows it until OK.
constexpr const char* kPerUserFolder = "/home/kim/.local/share/Korvu";
constexpr const char* kChosenFolder = "/home/kim/Documents/Korvu data";

// The client's globals the dialog reads, for one render.
struct DialogWorld {
  // The folders come from the shot's context, except the per-user one, which is fixed text so that
  // the label reads the same on every machine. Texts load before the skin, and a failed text load
  // skips the skin, so loaded is true only when both worked.
  explicit DialogWorld(const shots::Context& ctx)
      : options(ctx.program_folder.toStdString(), kPerUserFolder) {
    texts.set_lang_dir(ctx.program_folder.toStdString() + "/i18n/1033/");
    loaded = texts.load_language_file();
    skin.set_folder(ctx.program_folder.toStdString() + "/themes/default/");
    loaded = loaded && skin.load_skin();
    g_optiondata = &options;
    g_langres = &texts;
    g_skinres = &skin;
    // The screen and dialog fakes are members of this object, so the services registered here are
    // valid only while it lives.
    set_services_for_test(SystemServices{&screen, nullptr, nullptr, &dialogs, nullptr});
  }
  // The body of a destructor runs before the members are destroyed, so the services and the three
  // globals let go of options, texts, skin and the fakes while these still exist.
  ~DialogWorld() {
    restore_real_services();
    g_skinres = nullptr;
    g_langres = nullptr;
    g_optiondata = nullptr;
  }
  Tfun_optiondata options;
  Tres_langres texts;
  Tres_skinres skin;
  FakeScreen screen;
  FakeDialogs dialogs;
  bool loaded = false;
};

// Returns a null image when the texts or the skin did not load. Otherwise it copies the widgets'
// state into ctx.facts, because the check functions run on the picture and the facts alone, after
// the form is gone.
QImage render_dialog(shots::Context& ctx, bool pick_folder) {
  // Declared before the form, so it is destroyed after it: the form can still reach the globals
  // and the fakes while it goes away.
  DialogWorld world(ctx);
  if (!world.loaded) return {};
  std::unique_ptr<Tfrm_initform> form(create_form<Tfrm_initform>());
  form->show();
  if (pick_folder) {
    // The fake picker's answer has to be in place before the click that asks for it.
    world.dialogs.next_path = QString::fromUtf8(kChosenFolder);
    form->but_browse->Click();
  }
  // Lets the events left by the show and the click run, so that the facts and the grab describe
  // the same settled state.
  QCoreApplication::processEvents();
  ctx.facts["dir1_checked"] = form->ckb_dir1->Checked.get();
  ctx.facts["dir3_checked"] = form->ckb_dir3->Checked.get();
  ctx.facts["edt_dir3"] = form->edt_dir3->Text.get();
  ctx.facts["lbl_dir1"] = form->lbl_dir1->Caption.get();
  ctx.facts["mini_visible"] = form->pbx_mini->isVisible();
  ctx.facts["max_visible"] = form->pbx_max->isVisible();
  // geometry() is relative to the parent widget, so these rectangles fit the picture only for
  // direct children of the form.
  ctx.facts["lbl_dir1_rect"] = form->lbl_dir1->geometry();
  ctx.facts["edt_dir3_rect"] = form->edt_dir3->geometry();
  ctx.facts["ok_rect"] = form->but_ok->geometry();
  return form->grab().toImage();
}

// Counts the pixels of a rectangle that pass a test.
template <class Test>
int count_pixels(const QImage& shot, const QRect& r, Test test) {
  // QRect's right() and bottom() are inclusive, hence the <=: a rectangle 10 wide at 0 ends at 9.
  // The far edges are clipped to the picture, the near ones are not, so the rectangle must not
  // start below zero. A null rectangle counts 0.
  int n = 0;
  for (int y = r.top(); y <= r.bottom() && y < shot.height(); ++y)
    for (int x = r.left(); x <= r.right() && x < shot.width(); ++x) n += test(shot.pixelColor(x, y)) ? 1 : 0;
  return n;
}

// Gathers a line for each failed test instead of stopping at the first; an empty string means the
// picture passed.
std::string check_dialog_common(const QImage& shot, const shots::Context& ctx) {
  std::string wrong;
  if (shot.size() != QSize(538, 335)) wrong += "picture is not 538x335\n";
  // One sample decides, and only blue against red: a grey such as (128, 128, 128) fails because
  // 128 is not above 128.
  const QColor band = shot.pixelColor(200, 12);
  if (band.blue() <= band.red()) wrong += "caption band at (200,12) is not the skin's blue: " + shots::rgb_text(shot, 200, 12) + "\n";
  if (ctx.facts["mini_visible"].toBool() || ctx.facts["max_visible"].toBool())
    wrong += "the minimise or maximise button shows\n";
  // This literal is kPerUserFolder with "/users/" added; the two have to change together.
  if (ctx.facts["lbl_dir1"].toString() != QStringLiteral("/home/kim/.local/share/Korvu/users/"))
    wrong += "lbl_dir1 does not show the per-user folder\n";
  // The folder label is written in blue.
  const int blue = count_pixels(shot, ctx.facts["lbl_dir1_rect"].toRect(),
                                [](const QColor& c) { return c.blue() > 150 && c.red() < 100 && c.green() < 100; });
  // Pixels at the edge of a letter blend with the background and can miss the colour test, so a
  // low floor is asked for rather than an exact count.
  if (blue < 20) wrong += "lbl_dir1 has no blue text (" + std::to_string(blue) + " blue pixels)\n";
  // The OK button wears the skin's face (no magenta key colour left).
  const int magenta = count_pixels(shot, ctx.facts["ok_rect"].toRect(),
                                   [](const QColor& c) { return c.red() > 240 && c.green() < 20 && c.blue() > 240; });
  if (magenta > 0) wrong += "the OK button shows the skin's magenta\n";
  return wrong;
}

std::string check_dialog_at_start(const QImage& shot, const shots::Context& ctx) {
  std::string wrong = check_dialog_common(shot, ctx);
  if (!ctx.facts["dir1_checked"].toBool()) wrong += "ckb_dir1 is not checked at start\n";
  if (!ctx.facts["edt_dir3"].toString().isEmpty()) wrong += "edt_dir3 is not empty at start\n";
  return wrong;
}

// The typed-in path is compared as text from the facts and then looked for as dark pixels, so a
// field that holds the folder but does not paint it fails too.
std::string check_dialog_picked(const QImage& shot, const shots::Context& ctx) {
  std::string wrong = check_dialog_common(shot, ctx);
  // Both boxes are looked at, since checking the third choice has to clear the first.
  if (!ctx.facts["dir3_checked"].toBool() || ctx.facts["dir1_checked"].toBool())
    wrong += "the picked folder did not check ckb_dir3\n";
  if (ctx.facts["edt_dir3"].toString() != QString::fromUtf8(kChosenFolder)) wrong += "edt_dir3 does not show the folder\n";
  // The rectangle shrinks by 2 pixels on each side so that a dark border is not counted as text: a
  // field of 377x21 is searched over 373x17.
  const int dark = count_pixels(shot, ctx.facts["edt_dir3_rect"].toRect().adjusted(2, 2, -2, -2),
                                [](const QColor& c) { return c.lightness() < 90; });
  if (dark < 30) wrong += "edt_dir3 shows no text\n";
  return wrong;
}

// A render function takes the context alone, so a lambda fixes pick_folder for each of the two
// dialog shots.
KV_SHOT("first-run", "first-run dialog at start: three data-folder choices, the per-user folder in blue",
        [](shots::Context& ctx) { return render_dialog(ctx, false); }, check_dialog_at_start);
KV_SHOT("first-run-chosen", "first-run dialog after a folder was picked for the third choice",
        [](shots::Context& ctx) { return render_dialog(ctx, true); }, check_dialog_picked);

// The locals are destroyed in reverse order: the menu first, while its parent item and the window
// behind the handle still exist.
QImage render_language_menu(shots::Context& ctx) {
  TMsgWindow owner;
  TMenuItem parent(nullptr, QStringLiteral("mmu_language"));
  Tgui_language_pool_menu menu(&parent, owner.Handle());
  menu.load_languages((ctx.program_folder + QStringLiteral("/i18n/")).toStdU16String(), u"base.ini", u"1033");
  QMenu* popup = parent.submenu();
  // popup() returns at once, where exec() would wait here until somebody closed the menu.
  popup->popup(QPoint(100, 100));
  QCoreApplication::processEvents();
  ctx.facts["items"] = static_cast<int>(popup->actions().size());
  // Every checked caption is kept, so the check can tell no mark and several marks from the single
  // one it wants.
  QStringList checked;
  for (QAction* a : popup->actions())
    if (a->isChecked()) checked << a->text();
  ctx.facts["checked"] = checked;
  // first() and last() need a non-empty list. With an empty menu the two facts stay unset and read
  // back as null rectangles.
  if (!popup->actions().isEmpty()) {
    ctx.facts["first_rect"] = popup->actionGeometry(popup->actions().first());
    ctx.facts["last_rect"] = popup->actionGeometry(popup->actions().last());
  }
  QImage image = popup->grab().toImage();
  popup->hide();
  return image;
}

std::string check_language_menu(const QImage& shot, const shots::Context& ctx) {
  std::string wrong;
  if (ctx.facts["items"].toInt() != 2) wrong += "the menu does not hold the two languages\n";
  if (ctx.facts["checked"].toStringList() != QStringList{QStringLiteral("English")})
    wrong += "English is not the one checked item\n";
  // The checked item carries a mark in its left margin; the other's margin is empty.
  const QRect first = ctx.facts["first_rect"].toRect(), last = ctx.facts["last_rect"].toRect();
  // Counts dark pixels in the leftmost 24 pixels of an item, or its whole width if narrower, which
  // keeps the caption's letters out of the count.
  auto mark = [&](const QRect& r) {
    return count_pixels(shot, QRect(r.left(), r.top(), std::min(24, r.width()), r.height()),
                        [](const QColor& c) { return c.lightness() < 120; });
  };
  if (mark(first) < 4) wrong += "the English item shows no check mark\n";
  if (mark(last) > 0) wrong += "the unchecked item shows a mark\n";
  return wrong;
}

KV_SHOT("language-menu", "language menu: the program's two languages, English checked", render_language_menu,
        check_language_menu);

}  // namespace
}  // namespace kv
