// Shots of the chat window's drop-down pickers and its progress window in the default skin with
// the English texts: the shape picker with one item under the pointer, the pen-size picker at
// width 8, and the progress window at 3 of 10.
#include <QCoreApplication>

#include <functional>
#include <memory>

#include "client/conversation/chat/pickers.h"
#include "client/foundation/langres.h"
#include "client/platform/services.h"
#include "client/platform/shots.h"
#include "client/shell/shots/skin_and_texts.h"
#include "client/skin/skinres.h"

namespace kv {
namespace {

QImage render_shape(shots::Context& ctx) {
  return with_skin_and_texts(ctx, [&](Tres_skinres&) {
    std::unique_ptr<Tfrm_selectshapeform> f(create_form<Tfrm_selectshapeform>(nullptr, 0, 100, 100, 0, 24));
    f->resize(108, 96);
    f->states[1] = Tfrm_selectshapeform::kHover;
    f->show();
    QCoreApplication::processEvents();
    ctx.facts["caption0"] = static_cast<QString>(f->items[0]->Caption);
    return f->grab().toImage();
  });
}

QImage render_pensize(shots::Context& ctx) {
  return with_skin_and_texts(ctx, [&](Tres_skinres&) {
    std::unique_ptr<Tfrm_selectpensizeform> f(create_form<Tfrm_selectpensizeform>(nullptr, 0, 100, 100, 0, 24));
    f->resize(240, 150);
    f->set_position(8);
    f->show();
    QCoreApplication::processEvents();
    ctx.facts["label"] = f->lbl_pensize->text();
    return f->grab().toImage();
  });
}

QImage render_progress(shots::Context& ctx) {
  return with_skin_and_texts(ctx, [&](Tres_skinres&) {
    std::unique_ptr<Tfrm_progressform> f(create_form<Tfrm_progressform>(nullptr));
    f->set_progress(3, 10);
    f->show();
    QCoreApplication::processEvents();
    ctx.facts["count"] = f->lbl_progress->text();
    ctx.facts["count_left"] = f->lbl_progress->x();
    ctx.facts["count_width"] = f->lbl_progress->width();
    f->allow_close();
    return f->grab().toImage();
  });
}

std::string check_shape(const QImage& shot, const shots::Context& ctx) {
  std::string wrong;
  if (ctx.facts["caption0"].toString().isEmpty()) wrong += "the first item has no caption\n";
  // Item 1 (the filled ellipse) is under the pointer: its fill is the hover colour 0xF6EAD2.
  wrong += shots::expect_rgb(shot, 2 + 60, 2 + 23 + 2, 0xD2, 0xEA, 0xF6);
  // Its icon: a filled black ellipse centred near (2 + 11, 2 + 23 + 11).
  wrong += shots::expect_rgb(shot, 2 + 11, 2 + 23 + 11, 0, 0, 0);
  // Item 0 is white.
  wrong += shots::expect_rgb(shot, 2 + 100, 2 + 2, 255, 255, 255);
  return wrong;
}

std::string check_pensize(const QImage& shot, const shots::Context& ctx) {
  std::string wrong;
  if (!ctx.facts["label"].toString().contains(QStringLiteral("8"))) wrong += "the label does not show 8\n";
  // The sample line, 8 pixels wide, through (120, 105).
  wrong += shots::expect_rgb(shot, 120, 105, 0, 0, 0);
  return wrong;
}

std::string check_progress(const QImage& shot, const shots::Context& ctx) {
  std::string wrong;
  if (shot.width() != 360 || shot.height() != 132) wrong += "picture is not 360x132\n";
  if (ctx.facts["count"].toString() != QStringLiteral("3 / 10")) wrong += "the count is not \"3 / 10\"\n";
  const int left = ctx.facts["count_left"].toInt();
  const int w = ctx.facts["count_width"].toInt();
  if (left != (360 - w) / 2) wrong += "the count is not centred\n";
  return wrong;
}

KV_SHOT("picker_shape", "chat window: the shape picker, the filled ellipse under the pointer", render_shape,
        check_shape);
KV_SHOT("picker_pensize", "chat window: the pen-size picker at width 8", render_pensize, check_pensize);
KV_SHOT("progress-form", "chat window: the progress window at 3 of 10", render_progress, check_progress);

}  // namespace
}  // namespace kv
