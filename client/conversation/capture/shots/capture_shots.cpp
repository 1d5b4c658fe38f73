// Shot of the capture window over a drawn desktop (1280 x 720): a selection with its frame and
// handles, a rectangle, an ellipse, an arrow and a text, the main tool bar and the extended bar of
// the rectangle tool, with the English texts; in the default skin and in the green one, whose tool
// bars show the same pictures.
#include <QCoreApplication>
#include <QPainter>

#include <memory>

#include "client/conversation/capture/capture_form.h"
#include "client/conversation/capture/snapshot_source.h"
#include "client/conversation/chat/toolbars.h"
#include "client/platform/shots.h"
#include "client/shell/shots/skin_and_texts.h"

namespace kv {
namespace {

QImage desktop() {
  QImage image(1280, 720, QImage::Format_RGB32);
  QPainter p(&image);
  p.fillRect(image.rect(), QColor(58, 110, 165));
  p.fillRect(QRect(180, 90, 760, 500), QColor(250, 250, 250));
  p.fillRect(QRect(180, 90, 760, 28), QColor(70, 90, 120));
  p.setPen(Qt::white);
  p.drawText(QRect(190, 90, 600, 28), Qt::AlignVCenter, QStringLiteral("Quarterly report - draft"));
  p.setPen(QColor(40, 40, 40));
  for (int i = 0; i < 12; ++i)
    p.drawText(QRect(210, 140 + i * 30, 700, 24), Qt::AlignVCenter,
               QStringLiteral("Line %1 of the report, with figures for the region and the month.").arg(i + 1));
  p.fillRect(QRect(0, 690, 1280, 30), QColor(30, 30, 30));
  return image;
}

QImage render_capture_in(shots::Context& ctx, const char* skin) {
  return with_skin_and_texts(
      ctx,
      [&](Tres_skinres&) {
        Tfun_messagefrm_initres initres;
        g_messagefrm_initres = &initres;
        ctx.facts["own_pictures"] = initres.image_captoolbar != nullptr && initres.image_captoolbarex != nullptr;
        TFixedSnapshotSource source(desktop());
        set_snapshot_source_for_test(&source);
        std::unique_ptr<Tfrm_captureform> f(Tfrm_captureform::start(0, 0));
        set_snapshot_source_for_test(nullptr);
        QImage out;
        if (f != nullptr) {
          auto drag = [&](QPoint a, QPoint b) {
            f->pbx_mouse_move(0, a.x(), a.y());
            f->pbx_mouse_down(mbLeft, 0, a.x(), a.y());
            f->pbx_mouse_move(0, b.x(), b.y());
            f->pbx_mouse_up(mbLeft, 0, b.x(), b.y());
          };
          drag({200, 130}, {760, 470});
          f->run_command(Tgui_capture_toolbar::kTagText);
          f->pbx_mouse_move(0, 230, 150);
          f->pbx_mouse_down(mbLeft, 0, 230, 150);
          f->pbx_mouse_up(mbLeft, 0, 230, 150);
          f->edt_text->setPlainText(QStringLiteral("Check these figures"));
          f->run_command(Tgui_capture_toolbar::kTagEllipse);
          drag({480, 250}, {700, 330});
          f->run_command(Tgui_capture_toolbar::kTagArrow);
          drag({420, 420}, {520, 300});
          f->run_command(Tgui_capture_toolbar::kTagRect);
          drag({220, 190}, {460, 260});
          f->pbx_mouse_move(0, 760, 300);  // over the right edge's handle
          f->show();
          QCoreApplication::processEvents();
          ctx.facts["shapes"] = static_cast<int>(f->shapes.size());
          ctx.facts["bar_x"] = f->pnl_toolbar->x();
          ctx.facts["bar_y"] = f->pnl_toolbar->y();
          ctx.facts["ex_visible"] = f->pnl_toolbarex->isVisibleTo(f.get());
          out = f->grab().toImage();
          f->Close();
          f.release();
          QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        }
        g_messagefrm_initres = nullptr;
        return out;
      },
      skin);
}

QImage render_capture(shots::Context& ctx) { return render_capture_in(ctx, "default"); }
QImage render_capture_green(shots::Context& ctx) { return render_capture_in(ctx, "green"); }

std::string check_capture(const QImage& shot, const shots::Context& ctx) {
  std::string wrong;
  if (ctx.facts["shapes"].toInt() != 4) wrong += "not four shapes\n";
  if (!ctx.facts["ex_visible"].toBool()) wrong += "the extended bar is hidden\n";
  if (!ctx.facts["own_pictures"].toBool()) wrong += "the skin lacks the capture tool bars' pictures\n";
  // Dimmed outside (the desktop's blue at alpha 120 over the button face), full inside.
  wrong += shots::expect_rgb(shot, 20, 20, 154, 179, 204, 2);
  wrong += shots::expect_rgb(shot, 600, 450, 250, 250, 250);
  // The frame's top edge, and the main tool bar's light blue below the selection.
  wrong += shots::expect_rgb(shot, 400, 130, 0, 175, 255);
  wrong += shots::expect_rgb(shot, ctx.facts["bar_x"].toInt() + 1, ctx.facts["bar_y"].toInt() + 1, 222, 238, 255);
  return wrong;
}

KV_SHOT("capture", "capture window: selection with frame and handles, shapes, text and both tool bars", render_capture,
        check_capture);
KV_SHOT("capture_green", "capture window in the green skin: the same tool bars with their pictures",
        render_capture_green, check_capture);

}  // namespace
}  // namespace kv
