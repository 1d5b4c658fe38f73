// Shots of the options dialog, one per page, in the English texts with a signed-in user's settings
// from a fixture file: the general page with the pop-up box greyed by "open the chat window", the
// keys page with the message key Ctrl+Alt+X, the status page with the auto-reply list shown, the
// sounds page switched on, the file page with a checking tool, the appearance page with round
// photos and the data-folder page with a chosen folder.
#include <QCoreApplication>

#include <memory>

#include "client/foundation/autoreply.h"
#include "client/foundation/optiondata.h"
#include "client/foundation/run_base.h"
#include "client/platform/shots.h"
#include "client/shell/hotkey_edit.h"
#include "client/shell/option_form.h"
#include "client/shell/shots/skin_and_texts.h"
#include "platform/paths.h"
#include "platform/profile.h"

namespace kv {
namespace {

// Runs the options dialog on one page against a small user configuration and checks that the
// stored values reach the controls. Each shot passes render_page its page number, the text of
// uconfig.ini and a callback that copies control states into ctx.facts; the matching check
// function starts with check_page and adds its own tests. render_page first prepares folders and
// files, then points three globals at local objects, builds and grabs the form, and clears the
// globals again. Files must be in place before the objects that read them load, and the globals
// must be set before the form is created.
QImage render_page(shots::Context& ctx, int page, const std::string& config,
                   const std::function<void(Tfrm_optionform*)>& facts) {
  const std::string root = ctx.fixture_dir.toStdString();
  const std::string program = join_path(root, "program");
  const std::string appdata = join_path(root, "appdata");
  make_dirs(program);
  make_dirs(appdata);
  Trun_base run_base(program, appdata);
  run_base.my_uid = 7;
  Tfun_optiondata options(program, appdata);
  // Only the data folder page needs a folder chosen by the user. This has to happen before
  // data_dir() is used below, because the user's configuration is then written under the chosen
  // folder.
  if (page == 6) {
    const std::string chosen = join_path(root, "Company data");
    make_dirs(chosen);
    profile_write_int(join_path(appdata, "korvu.ini"), "dir", "type", 2);
    profile_write_string(join_path(appdata, "korvu.ini"), "dir", "dir", chosen.c_str());
    // options was constructed before these two entries were written, so they have to be loaded
    // explicitly.
    options.load_data_dir();
  }
  // The uid is appended without a separator, so data_dir() has to end in one; otherwise the 7
  // would become part of the folder's name. It is the same uid as my_uid and the argument of
  // open_user_config.
  make_dirs(options.data_dir() + "7");
  // The file must exist before open_user_config reads it. Returning here leaves the globals
  // untouched, as they are set only after the last write that can fail.
  if (!write_file_atomic(options.data_dir() + "7/uconfig.ini", config)) return {};
  options.open_user_config(7);
  // The three prepared automatic replies.
  const std::string user_dir = join_path(root, "user7/");
  // The replies live in a folder of their own under the fixture root, apart from the configuration
  // in data_dir().
  make_dirs(user_dir + "autoreply");
  const char* const replies[] = {"I am away from my desk.", "In a meeting until 3 pm, back soon.",
                                 "Out of office today."};
  // File numbers start at 1 while the array starts at 0: index 1, the meeting text, goes to
  // reply02.txt.
  for (int i = 0; i < 3; ++i) {
    if (!write_file_atomic(user_dir + "autoreply/reply0" + std::to_string(i + 1) + ".txt", replies[i])) return {};
  }
  Tfun_autoreply autoreply(user_dir);
  // The globals borrow objects on this function's stack, so they are valid only until it returns.
  g_autoreply = &autoreply;
  g_run_base = &run_base;
  g_optiondata = &options;
  QImage image = with_skin_and_texts(ctx, [&](Tres_skinres&) {
    std::unique_ptr<Tfrm_optionform> f(create_form<Tfrm_optionform>(HWND{0}));
    f->show_page(page);
    // The form must be shown before the callback runs, because several callbacks use isVisible(),
    // which is false for any child of a hidden window.
    f->show();
    QCoreApplication::processEvents();
    // Page and title are read back from the form, not copied from the argument, so check_page
    // notices when show_page ended up elsewhere.
    ctx.facts["page"] = f->current_page();
    ctx.facts["title"] = f->lbl_title->text();
    facts(f.get());
    return f->grab().toImage();
  });
  // The form died with the lambda above, so it no longer needs these pointers. They are cleared
  // before the locals go, or later code would find dangling addresses.
  g_optiondata = nullptr;
  g_run_base = nullptr;
  g_autoreply = nullptr;
  return image;
}

// The part common to all pages; it returns the failures as lines to which the caller appends its
// own, and an empty string when page and title are right.
std::string check_page(const shots::Context& ctx, int page, const char* title) {
  std::string wrong;
  if (ctx.facts["page"].toInt() != page) wrong += "another page is shown\n";
  if (ctx.facts["title"].toString() != QString::fromLatin1(title)) wrong += "the title is not the page's name\n";
  return wrong;
}

// ---- General ----
QImage render_general(shots::Context& ctx) {
  // With ckb_autopopup on, the message pop-up box must be disabled. The key lbl_lastusercount
  // carries the number that appears in edt_lastusercount.
  return render_page(ctx, 0, "[normal]\nckb_autorun=1\nckb_autopopup=1\nlbl_lastusercount=15\n",
                     [&](Tfrm_optionform* f) {
                       ctx.facts["popup_off"] = !f->ckb_msgtooltipform->isEnabled();
                       ctx.facts["count"] = f->edt_lastusercount->text();
                       // The gap between the label's right edge and the edit: a label at x 20 with
                       // width 100 ends at 120, so an edit at 123 gives the 3 that the check
                       // wants. Both x values must refer to the same parent for this to hold.
                       ctx.facts["count_right"] =
                           f->edt_lastusercount->x() - (f->lbl_lastusercount->x() + f->lbl_lastusercount->width());
                     });
}
std::string check_general(const QImage&, const shots::Context& ctx) {
  std::string wrong = check_page(ctx, 0, "General");
  if (!ctx.facts["popup_off"].toBool()) wrong += "the message pop-up box is not greyed\n";
  if (ctx.facts["count"].toString() != QStringLiteral("15")) wrong += "the recent count is not loaded\n";
  if (ctx.facts["count_right"].toInt() != 3) wrong += "the count edit is not 3 pixels right of its label\n";
  return wrong;
}
KV_SHOT("options-general", "options, general page: start with the desktop, chat window on message (pop-up greyed)",
        render_general, check_general);

// ---- Keys ----
QImage render_hotkey(shots::Context& ctx) {
  // ctrlvalue holds key and modifiers in one number; the check expects the edit to show it as
  // Ctrl+Alt+X. The screen-shot key is switched off to get its edit greyed.
  return render_page(ctx, 1, "[hotkey]\nckb_hotkey=1\nctrlvalue=1624\nckb_hotkeycapture=0\nrbt_opentype=1\n",
                     [&](Tfrm_optionform* f) {
                       ctx.facts["key"] = f->hotkey1->text();
                       ctx.facts["key_on"] = f->hotkey1->isEnabled() && f->hotkey1->isVisible();
                       // Visibility is tested along with the disabled state, so a hidden edit does
                       // not pass for a greyed one.
                       ctx.facts["capture_off"] = !f->hotkey2->isEnabled() && f->hotkey2->isVisible();
                       ctx.facts["enter"] = f->rbt_opentype1->isChecked();
                     });
}
std::string check_hotkey(const QImage&, const shots::Context& ctx) {
  std::string wrong = check_page(ctx, 1, "Keys");
  if (ctx.facts["key"].toString() != QStringLiteral("Ctrl+Alt+X")) wrong += "the message key is not Ctrl+Alt+X\n";
  if (!ctx.facts["key_on"].toBool()) wrong += "the message key edit is not shown enabled\n";
  if (!ctx.facts["capture_off"].toBool()) wrong += "the screen-shot key edit is not shown greyed\n";
  if (!ctx.facts["enter"].toBool()) wrong += "Enter sends is not chosen\n";
  return wrong;
}
KV_SHOT("options-hotkey", "options, keys page: the message key Ctrl+Alt+X, no screen-shot key, Enter sends",
        render_hotkey, check_hotkey);

// ---- Status ----
QImage render_state(shots::Context& ctx) {
  // ckb_autore makes the reply list appear, and cbb_statelist=1 has to select the entry named
  // Away.
  return render_page(ctx, 2, "[state]\nckb_ifelse=1\nedt_timenum=5\ncbb_statelist=1\nckb_autore=1\n",
                     [&](Tfrm_optionform* f) {
                       ctx.facts["minutes"] = f->edt_timenum->text();
                       ctx.facts["state"] = f->cbb_statelist->currentText();
                       ctx.facts["replies"] = f->cbb_autorelist->isVisible();
                       ctx.facts["reply"] = f->cbb_autorelist->currentText();
                     });
}
std::string check_state(const QImage&, const shots::Context& ctx) {
  std::string wrong = check_page(ctx, 2, "Status");
  if (ctx.facts["minutes"].toString() != QStringLiteral("5")) wrong += "the minutes are not loaded\n";
  if (ctx.facts["state"].toString() != QStringLiteral("Away")) wrong += "Away is not chosen\n";
  if (!ctx.facts["replies"].toBool()) wrong += "the auto-reply list is hidden\n";
  // The beginning of the text is enough to tell the three replies apart; the expected one comes
  // from reply02.txt, index 1 when counting from 0.
  if (!ctx.facts["reply"].toString().startsWith(QStringLiteral("In a meeting"))) wrong += "reply 1 is not chosen\n";
  return wrong;
}
KV_SHOT("options-state", "options, status page: away after 5 idle minutes with an automatic reply", render_state,
        check_state);

// ---- Sounds ----
QImage render_sound(shots::Context& ctx) {
  // The configuration names no sound file, so the path shown is the one the program supplies by
  // itself.
  return render_page(ctx, 3, "[sound]\nckb_soundswitch=1\nckb_playleavewordsnd=1\n", [&](Tfrm_optionform* f) {
    ctx.facts["file"] = f->edt_wavefile->text();
    ctx.facts["on"] = f->but_playwave->isEnabled() && f->cbb_wavetype->isEnabled();
  });
}
std::string check_sound(const QImage&, const shots::Context& ctx) {
  std::string wrong = check_page(ctx, 3, "Sounds");
  // Only the end of the path is compared, which leaves the folder open.
  if (!ctx.facts["file"].toString().endsWith(QStringLiteral("msg.wav"))) wrong += "the message sound is not shown\n";
  if (!ctx.facts["on"].toBool()) wrong += "the sound controls are greyed\n";
  return wrong;
}
KV_SHOT("options-sound", "options, sounds page: sounds on, the message sound's file", render_sound, check_sound);

// ---- File transfer ----
QImage render_transfer(shots::Context& ctx) {
  // The folder contains a blank and ends in a slash; the check compares the whole string, so both
  // must survive loading unchanged.
  return render_page(ctx, 4,
                     "[transfer]\nedt_recvfilepath=/home/anna/Received files/\nckb_killtool=1\n"
                     "edt_killtool=/usr/bin/clamscan\nckb_photofile=1\n",
                     [&](Tfrm_optionform* f) {
                       ctx.facts["recv"] = f->edt_recvfilepath->text();
                       // Edit and browse button must both be enabled, as ckb_killtool governs the
                       // tool as a whole.
                       ctx.facts["tool_on"] = f->edt_killtool->isEnabled() && f->but_browsekill->isEnabled();
                     });
}
std::string check_transfer(const QImage&, const shots::Context& ctx) {
  std::string wrong = check_page(ctx, 4, "File transfer");
  if (ctx.facts["recv"].toString() != QStringLiteral("/home/anna/Received files/"))
    wrong += "the folder is not loaded\n";
  if (!ctx.facts["tool_on"].toBool()) wrong += "the checking tool is greyed\n";
  return wrong;
}
KV_SHOT("options-transfer", "options, file page: the received-files folder and a checking tool", render_transfer,
        check_transfer);

// ---- Appearance ----
QImage render_capture(shots::Context& ctx) {
  // ckb_photoshape=0 stands for the round shape. The photo zoom is left out of the text on
  // purpose, so that its box shows the default, which the check expects to be on.
  return render_page(ctx, 5, "[capture]\nckb_photoshape=0\nckb_maintabstyle=1\nckb_commonlist=1\n",
                     [&](Tfrm_optionform* f) {
                       ctx.facts["round"] = f->rbt_photo_circle->isChecked();
                       ctx.facts["zoom"] = f->ckb_zoomphoto->isChecked();
                     });
}
std::string check_capture(const QImage&, const shots::Context& ctx) {
  std::string wrong = check_page(ctx, 5, "Appearance");
  if (!ctx.facts["round"].toBool()) wrong += "round photos are not chosen\n";
  if (!ctx.facts["zoom"].toBool()) wrong += "the photo zoom's default is not on\n";
  return wrong;
}
KV_SHOT("options-capture", "options, appearance page: round photos, tabs with icons, frequent contacts", render_capture,
        check_capture);

// ---- Data folder ----
QImage render_datafolder(shots::Context& ctx) {
  // The user configuration has no values here: what this page shows comes from the dir section
  // that render_page writes to korvu.ini for page 6.
  return render_page(ctx, 6, "[normal]\n", [&](Tfrm_optionform* f) {
    ctx.facts["chosen"] = f->ckb_dir3->isChecked();
    ctx.facts["folder"] = f->edt_dir3->text();
  });
}
std::string check_datafolder(const QImage&, const shots::Context& ctx) {
  std::string wrong = check_page(ctx, 6, "Data folder");
  if (!ctx.facts["chosen"].toBool()) wrong += "the chosen folder is not checked\n";
  // The folder lies below the fixture root, which varies, so only its last part is compared. That
  // part was stored without a trailing separator and must be shown the same way.
  if (!ctx.facts["folder"].toString().endsWith(QStringLiteral("Company data"))) wrong += "the folder is not shown\n";
  return wrong;
}
KV_SHOT("options-datafolder", "options, data folder page: a folder of the user's choice", render_datafolder,
        check_datafolder);

}  // namespace
}  // namespace kv
