// Tgui_draw_messageform: paints the skinned parts of the chat windows from the skin picture
// "image_messageform": the four page sub-buttons, the frame of the talk (input) area with an
// optional notice line at its foot, the frame of the history area and the bottom splitter. Cells
// drawn with a transparent colour (0xFF00FF for the sub-buttons, 0xC800C8 for the frame corners)
// come from a copy of the picture in which those colours were turned into alpha once, when the
// skin was given. Without a skin nothing is painted and the controls keep their own background.
//
// Ownership: one instance for all chat windows (g_draw_messageform); the main window creates it
// and gives it the skin picture whenever the skin is (re)loaded. The picture is borrowed from the
// skin table. User interface thread only.
#pragma once
#include <QImage>
#include <QString>

#include "client/platform/canvas.h"
#include "client/skin/kvpaintbox.h"

namespace kv {

class Tgui_draw_messageform {
 public:
  enum ButtonState { kNormal = 0, kHot = 1, kPressed = 2 };
  // The talk frame's bottom margin with and without the margin flag.
  static constexpr int kMargin = 30;
  static constexpr int kNoMargin = 2;
  static constexpr int kNoticeLength = 511;  // characters kept of a notice

  // The skin picture's canvas; null paints nothing.
  void set_skin_dc(HDC dc);
  bool has_skin() const { return !plain_.isNull(); }
  // Clears the notice, then keeps `text` when it is given and not empty.
  void set_notice_text(const char16_t* text);
  const QString& notice() const { return notice_; }

  // A sub-button's OnPaint (Tag = its page; page: the chat window's current page): draws the
  // state the button's last mouse event left (normal before any).
  void paint_record_button(TkvPaintBox* box, int page);
  // The sub-buttons' mouse handlers: states 1, 0, 0 and 2, kept by the box and repainted.
  void record_button_mouse_enter(TkvPaintBox* box) { set_state(box, kHot); }
  void record_button_mouse_leave(TkvPaintBox* box) { set_state(box, kNormal); }
  void record_button_mouse_up(TkvPaintBox* box) { set_state(box, kNormal); }
  void record_button_mouse_down(TkvPaintBox* box) { set_state(box, kPressed); }
  static int state_of(const TkvPaintBox* box);

  // The paint functions are OnPaint handlers: they draw on the box's picture of this paint.
  // The talk area's frame with a bottom strip of strip_height at height - margin. The notice runs
  // from x 8 to notice_right (below 0: 60 pixels short of the right edge), so a caller with
  // controls on the strip (the chat window's page buttons) ends it before them: on one line, on
  // two where one is too short and the strip holds two, else cut with an ellipsis.
  void paint_talk_background(TPaintBox* box, int strip_height, bool with_margin, int notice_right = -1);
  // The notice as the last talk frame drew it (whole, or cut with its ellipsis); empty for none.
  const QString& drawn_notice() const { return drawn_notice_; }
  void paint_history_background(TPaintBox* box);
  void paint_bottom_splitter(TPaintBox* splitter);

 private:
  static void set_state(TkvPaintBox* box, int state);

  QImage plain_;  // the skin picture as it is
  QImage keyed_;  // the same with 0xFF00FF and 0xC800C8 transparent
  QString notice_;
  QString drawn_notice_;
};

// The chat windows' painter (null before the main window made it).
extern Tgui_draw_messageform* g_draw_messageform;

}  // namespace kv
