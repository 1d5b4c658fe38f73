// Shot of the quick-reply dialog in the default skin with the English texts: three phrases, the
// first chosen and shown in the editor with its emoticon drawn as a picture.
#include <QCoreApplication>

#include <memory>

#include "client/conversation/chat/fast_reply_form.h"
#include "client/conversation/chat/shots/emoticon_world.h"
#include "client/platform/services.h"
#include "client/platform/shots.h"
#include "client/shell/shots/skin_and_texts.h"
#include "platform/paths.h"

namespace kv {
namespace {

// Writes three phrase files, opens the quick-reply dialog on them and grabs it, leaving the row
// count, texts and editor position in ctx.facts for check_quickreply. The files have to be written
// before the form is created and FormShow runs. The form is declared after the emoticon world and
// so is destroyed before it.
QImage render_quickreply(shots::Context& ctx) {
  return with_skin_and_texts(ctx, [&](Tres_skinres&) {
    EmoticonWorld world(ctx.program_folder.toStdString(), (ctx.fixture_dir + "/appdata").toStdString());
    // File names are appended directly, so the folder text must already end with a separator.
    const std::string folder = Tfrm_fastreform::folder();
    bool ok = write_file_atomic(folder + "1.txt", "Thank you, I will get back to you shortly /hm");
    // The write stands before && ok so that it runs even when an earlier one failed; the other
    // order would skip it.
    ok = write_file_atomic(folder + "2.txt", "In a meeting until three; call me after that.") && ok;
    ok = write_file_atomic(folder + "3.txt", "Please send the file again.") && ok;
    if (!ok) return QImage();
    std::unique_ptr<Tfrm_fastreform> f(create_form<Tfrm_fastreform>(0));
    f->FormShow(f.get());
    f->show();
    QCoreApplication::processEvents();
    ctx.facts["rows"] = f->lbx_replylist->count();
    // An empty list gives an empty string here, which then fails the check on the first phrase.
    ctx.facts["row0"] = f->lbx_replylist->item(0) != nullptr ? f->lbx_replylist->item(0)->text() : QString();
    ctx.facts["title"] = static_cast<QString>(f->Caption);
    ctx.facts["add"] = f->but_add->text();
    ctx.facts["pictures"] = static_cast<int>(f->rhv_edit->content.items().size());
    // The check samples 4 pixels right of and 60 below this corner: an editor at (10, 20) is
    // tested at (14, 80).
    const QPoint edit = f->rhv_edit->geometry().topLeft();
    ctx.facts["edit_x"] = edit.x();
    ctx.facts["edit_y"] = edit.y();
    return f->grab().toImage();
  });
}

// Gathers every failure into one text instead of stopping at the first.
std::string check_quickreply(const QImage& shot, const shots::Context& ctx) {
  std::string wrong;
  if (ctx.facts["rows"].toInt() != 3) wrong += "the list does not hold three phrases\n";
  if (!ctx.facts["row0"].toString().startsWith(QStringLiteral("Thank you"))) wrong += "the first phrase is not first\n";
  if (ctx.facts["title"].toString().isEmpty()) wrong += "the dialog has no title\n";
  if (ctx.facts["add"].toString().isEmpty()) wrong += "the add button has no caption\n";
  // The editor's ground is white just inside its frame.
  wrong += shots::expect_rgb(shot, ctx.facts["edit_x"].toInt() + 4, ctx.facts["edit_y"].toInt() + 60, 255, 255, 255);
  return wrong;
}

KV_SHOT("quickreply", "quick-reply dialog: three phrases, the first shown in the editor", render_quickreply,
        check_quickreply);

}  // namespace
}  // namespace kv
