// Shots of the chat window's tool bars in the default skin with the English texts: the edit row of
// a one-to-one window at 600 pixels (captions) and at 374 (no captions), and the drawing row with
// the pen held down.
#include <QCoreApplication>
#include <QWidget>

#include <functional>
#include <memory>

#include "client/conversation/chat/toolbars.h"
#include "client/foundation/langres.h"
#include "client/platform/shots.h"
#include "client/shell/shots/skin_and_texts.h"
#include "client/skin/skinres.h"

namespace kv {
namespace {

// Draws the chat window's edit and drawing tool bars on a plain white host widget and checks
// button widths, positions and faces. Each renderer runs inside with_chat_texts, which sets the
// global text table only while draw runs, so the bars are created and destroyed within that call.
// Measurements pass to the check functions through ctx.facts. The face checks compare pixels of
// two buttons in the same picture, so they do not depend on the skin's exact colours.
QImage with_chat_texts(shots::Context& ctx, const std::function<QImage()>& draw) {
  return with_skin_and_texts(ctx, [&](Tres_skinres&) {
    Tfun_messagefrm_initres initres;
    g_messagefrm_initres = &initres;
    QImage image = draw();
    g_messagefrm_initres = nullptr;
    return image;
  });
}

// Shared by the wide and narrow shots; only the row width differs, and the bar decides from it
// whether the captions fit.
QImage render_edit(shots::Context& ctx, int width) {
  return with_chat_texts(ctx, [&] {
    QWidget host;
    host.setAutoFillBackground(true);
    host.setPalette(QPalette(Qt::white));
    host.resize(width, 28);
    Tgui_messagefrm_toolbar_for_edit bar(&host, 0);
    bar.set_captions();
    bar.set_visible(true, Tgui_messagefrm_toolbar_for_edit::kOneToOne);
    bar.arrange(width, 0, 4);
    host.show();
    QCoreApplication::processEvents();
    // Paints every button in its normal state explicitly, so the picture does not depend on where
    // the pointer is.
    for (int i = 0; i < Tgui_messagefrm_toolbar_for_edit::kCount; ++i) bar.button(i)->paint(Tgui_toolbar_button::kNormal);
    // QRect::right() is x + width - 1, so in a 600-pixel row the last acceptable value is 599.
    ctx.facts["history_right"] = bar.button(Tgui_messagefrm_toolbar_for_edit::kHistory)->geometry().right();
    ctx.facts["history_caption"] = static_cast<QString>(bar.button(Tgui_messagefrm_toolbar_for_edit::kHistory)->Caption);
    ctx.facts["capture_width"] = bar.button(Tgui_messagefrm_toolbar_for_edit::kCapture)->width();
    return host.grab().toImage();
  });
}

// These wrappers fix the width, because a shot's renderer takes only the context.
QImage render_edit_wide(shots::Context& ctx) { return render_edit(ctx, 600); }
QImage render_edit_narrow(shots::Context& ctx) { return render_edit(ctx, 374); }

QImage render_paint(shots::Context& ctx) {
  return with_chat_texts(ctx, [&] {
    QWidget host;
    host.setAutoFillBackground(true);
    host.setPalette(QPalette(Qt::white));
    host.resize(420, 28);
    Tgui_messagefrm_toolbar_for_paint bar(&host, 0);
    bar.set_captions();
    bar.arrange(420, 0, 4);
    bar.set_visible(true);
    host.show();
    QCoreApplication::processEvents();
    // The button is set down after the row is shown and its events have run, just before the grab.
    bar.set_down(8);
    // The check samples 2 pixels inside each of these left edges at the same height, so only the
    // faces should make the colours differ.
    ctx.facts["pen_x"] = bar.button(Tgui_messagefrm_toolbar_for_paint::kPen)->x();
    ctx.facts["fill_x"] = bar.button(Tgui_messagefrm_toolbar_for_paint::kFill)->x();
    return host.grab().toImage();
  });
}

// The edit row with the skin's faces: screen capture under the pointer, picture pressed.
QImage render_edit_faces(shots::Context& ctx) {
  return with_chat_texts(ctx, [&] {
    QWidget host;
    host.setAutoFillBackground(true);
    host.setPalette(QPalette(Qt::white));
    host.resize(600, 28);
    Tgui_messagefrm_toolbar_for_edit bar(&host, 0);
    bar.set_captions();
    bar.set_visible(true, Tgui_messagefrm_toolbar_for_edit::kOneToOne);
    bar.arrange(600, 0, 4);
    host.show();
    QCoreApplication::processEvents();
    for (int i = 0; i < Tgui_messagefrm_toolbar_for_edit::kCount; ++i)
      bar.button(i)->paint(Tgui_toolbar_button::kNormal);
    // These two paints come after the loop; before it, the normal state would cover them again.
    bar.button(Tgui_messagefrm_toolbar_for_edit::kCapture)->paint(Tgui_toolbar_button::kHover);
    bar.button(Tgui_messagefrm_toolbar_for_edit::kPicture)->paint(Tgui_toolbar_button::kPressed);
    ctx.facts["capture_x"] = bar.button(Tgui_messagefrm_toolbar_for_edit::kCapture)->x();
    ctx.facts["picture_x"] = bar.button(Tgui_messagefrm_toolbar_for_edit::kPicture)->x();
    // The history button keeps its normal face and serves as the reference for the other two.
    ctx.facts["history_x"] = bar.button(Tgui_messagefrm_toolbar_for_edit::kHistory)->x();
    return host.grab().toImage();
  });
}

// Reads row 4 + 10 = 14, where 4 is the offset passed to arrange. A hovered or pressed button
// fails when its pixel equals the idle one.
std::string check_faces(const QImage& shot, const shots::Context& ctx) {
  if (shot.isNull()) return "no picture\n";
  std::string wrong;
  // The faces' left edges (1 pixel in, at the row's middle) against the idle history button's.
  const QRgb idle = shot.pixel(ctx.facts["history_x"].toInt() + 1, 4 + 10);
  if (shot.pixel(ctx.facts["capture_x"].toInt() + 1, 4 + 10) == idle) wrong += "the hovered button has no face\n";
  if (shot.pixel(ctx.facts["picture_x"].toInt() + 1, 4 + 10) == idle) wrong += "the pressed button has no face\n";
  return wrong;
}

// Serves both widths: wide asks for a capture button of at least 70 pixels, narrow for exactly 40,
// so 69 fails the first and 41 the second.
std::string check_edit(const QImage& shot, const shots::Context& ctx, bool wide) {
  std::string wrong;
  if (shot.isNull()) return "no picture\n";
  const int capture = ctx.facts["capture_width"].toInt();
  // At least the row's own width with captions (wider where the caption needs it), 40 without.
  if (wide ? capture < 70 : capture != 40) wrong += "the screen-capture button is " + std::to_string(capture) + " wide\n";
  if (ctx.facts["history_right"].toInt() >= shot.width()) wrong += "history runs past the row\n";
  // Tested in the narrow row too: the caption text must stay set on the button even where captions
  // are not drawn.
  if (ctx.facts["history_caption"].toString().isEmpty()) wrong += "history has no caption text\n";
  return wrong;
}

// A null picture is rejected first, since there would be no pixels to compare.
std::string check_paint(const QImage& shot, const shots::Context& ctx) {
  if (shot.isNull()) return "no picture\n";
  // The pen is held down: its face differs from the fill button's at the same place.
  const int pen = ctx.facts["pen_x"].toInt() + 2, fill = ctx.facts["fill_x"].toInt() + 2;
  if (shot.pixel(pen, 4 + 10) == shot.pixel(fill, 4 + 10)) return "the pen does not look held down\n";
  return {};
}

// The lambdas bind the wide flag, giving check_edit the two-argument form used by the other
// checks; the flag has to match the renderer's width.
KV_SHOT("toolbar_edit", "chat window: the edit tool bar of a one-to-one window at 600 pixels", render_edit_wide,
        [](const QImage& s, const shots::Context& c) { return check_edit(s, c, true); });
KV_SHOT("toolbar_edit_narrow", "chat window: the edit tool bar at 374 pixels, without captions", render_edit_narrow,
        [](const QImage& s, const shots::Context& c) { return check_edit(s, c, false); });
KV_SHOT("toolbar_edit_faces", "chat window: the edit tool bar's skin faces, capture hovered and picture pressed",
        render_edit_faces, check_faces);
KV_SHOT("toolbar_paint", "chat window: the drawing tool bar with the pen held down", render_paint, check_paint);

}  // namespace
}  // namespace kv
