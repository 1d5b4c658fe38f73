// Shot of a chat window's talk area while the session is offline, in the default skin with the
// English texts: the talk frame with the offline notice at its foot and the four page
// sub-buttons, the text page current and the drawing button under the pointer.
#include <QCoreApplication>
#include <QWidget>

#include <memory>

#include "client/conversation/chat/skin_painter.h"
#include "client/foundation/langres.h"
#include "client/platform/shots.h"
#include "client/shell/shots/skin_and_texts.h"
#include "client/skin/skinres.h"

namespace kv {
namespace {

constexpr int kWidth = 480, kHeight = 160;

QImage render_offline(shots::Context& ctx) {
  return with_skin_and_texts(ctx, [&](Tres_skinres& skin) -> QImage {
    Tgui_draw_messageform painter;
    painter.set_skin_dc(skin.get_image_dc(std::string_view("image_messageform")));
    painter.set_notice_text(get_text("messageform_offlinetips"));
    ctx.facts["notice"] = painter.notice();
    QWidget host;
    host.resize(kWidth, kHeight);
    auto* talk = new TkvPaintBox(&host);
    talk->Color = clWhite;
    talk->SetBounds(0, 0, kWidth, kHeight);
    // The notice ends before the leftmost page button, as the chat window asks.
    int notice_right = kWidth - 60;
    talk->OnPaint = [&](TObject*) { painter.paint_talk_background(talk, 30, true, notice_right); };
    // The text page (3) is current; from the right: text, drawing, file, voice.
    const char* const captions[] = {"messageform_subbut_record", "messageform_subbut_file", "messageform_subbut_paint",
                                    "messageform_subbut_message"};
    TkvPaintBox* buttons[4];
    int right = kWidth - 8;
    for (int tag = 3; tag >= 0; --tag) {
      auto* b = new TkvPaintBox(&host);
      b->Tag = tag;
      b->Caption = QString::fromStdU16String(get_text_or_empty(captions[tag]));
      b->SetBounds(right - 45, kHeight - 5 - 24, 45, 24);
      b->OnPaint = [&painter, b](TObject*) { painter.paint_record_button(b, 3); };
      right -= 44;
      buttons[tag] = b;
    }
    notice_right = buttons[0]->x() - 6;
    host.show();
    QCoreApplication::processEvents();
    talk->paint_now();
    ctx.facts["drawn_notice"] = painter.drawn_notice();
    painter.record_button_mouse_enter(buttons[2]);
    ctx.facts["text_button_x"] = buttons[3]->x();
    return host.grab().toImage();
  });
}

std::string check_offline(const QImage& shot, const shots::Context& ctx) {
  std::string wrong;
  if (shot.isNull()) return "no picture\n";
  if (ctx.facts["notice"].toString().isEmpty()) wrong += "no offline notice text\n";
  if (ctx.facts["drawn_notice"].toString() != ctx.facts["notice"].toString())
    wrong += "the notice is not drawn whole: " + ctx.facts["drawn_notice"].toString().toStdString() + "\n";
  // Grey notice text somewhere on its line, left of the last 60 pixels.
  int grey = 0;
  for (int y = kHeight - 30 + 3; y < kHeight - 30 + 22; ++y)
    for (int x = 8; x < 200; ++x) {
      const QColor c = shot.pixelColor(x, y);
      grey += c.red() < 170 && std::abs(c.red() - c.green()) < 12 && std::abs(c.green() - c.blue()) < 12;
    }
  if (grey < 10) wrong += "the notice line shows no grey text\n";
  // The current page's button has the white face of the skin's current-page cell.
  const int tx = ctx.facts["text_button_x"].toInt();
  wrong += shots::expect_rgb(shot, tx + 4, kHeight - 5 - 24 + 4, 255, 255, 255);
  return wrong;
}

KV_SHOT("talkframe_offline", "chat window: the talk area offline, with its notice and page buttons", render_offline,
        check_offline);

}  // namespace
}  // namespace kv
