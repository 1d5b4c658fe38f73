// Shot of a conversation view holding four voice clips in the default skin with the English texts:
// one waiting for its file, one lost, one ready (40 s) and one half played.
#include <QCoreApplication>

#include <memory>
#include <string>

#include "client/conversation/rich/rhv_view.h"
#include "client/conversation/voice/record_object.h"
#include "client/platform/shots.h"
#include "client/shell/shots/skin_and_texts.h"
#include "platform/paths.h"

namespace kv {
namespace {

QImage render_voiceclips(shots::Context& ctx) {
  return with_skin_and_texts(ctx, [&](Tres_skinres&) {
    const std::string folder = ctx.fixture_dir.toStdString();
    const std::string ready = folder + "/ready.snd", half = folder + "/half.snd";
    if (!write_file_atomic(ready, std::string(56000, '\x11')) ||
        !write_file_atomic(half, std::string(28 * 600, '\x22')))
      return QImage();
    QWidget host;
    host.resize(360, 300);
    auto* view = new Tgui_richview(&host);
    view->setGeometry(0, 0, 360, 300);
    Tgui_recordobject* clips[4];
    for (uint32_t i = 0; i < 4; ++i) clips[i] = Tgui_recordobject::place(view, i + 1, 0);
    clips[0]->set_file("", false);
    clips[1]->set_file("", true);
    clips[2]->set_file(ready, false);
    clips[3]->set_file(half, false);
    KVM_VOICE_PLAYED.perform(clips[3], 300, 0);  // 300 of 600 frames played
    host.show();
    QCoreApplication::processEvents();
    const QRect box = view->content.control_rect(4);
    ctx.facts["half_x"] = box.x() + view->viewport()->x();
    ctx.facts["half_y"] = box.y() + view->viewport()->y();
    ctx.facts["half_w"] = box.width();
    ctx.facts["labels"] = clips[0]->label() + "|" + clips[1]->label() + "|" + clips[2]->label();
    ctx.facts["ready_w"] = clips[2]->width();
    return host.grab().toImage();
  });
}

std::string check_voiceclips(const QImage& shot, const shots::Context& ctx) {
  std::string wrong;
  if (ctx.facts["labels"].toString() != QStringLiteral("Receiving voice...|Voice lost|40 s"))
    wrong += "labels are " + ctx.facts["labels"].toString().toStdString() + "\n";
  if (ctx.facts["ready_w"].toInt() != 267) wrong += "the 40 s clip is not 267 pixels wide\n";
  const int x = ctx.facts["half_x"].toInt(), y = ctx.facts["half_y"].toInt(), w = ctx.facts["half_w"].toInt();
  // The half-played clip: filled grey in its left half, light in its right half (below the label).
  wrong += shots::expect_rgb(shot, x + w / 2 - 3, y + 49, 230, 230, 230);
  wrong += shots::expect_rgb(shot, x + w / 2 + 3, y + 49, 250, 250, 250);
  return wrong;
}

KV_SHOT("voiceclips", "voice clips in a conversation view: waiting, lost, ready (40 s), half played", render_voiceclips,
        check_voiceclips);

}  // namespace
}  // namespace kv
