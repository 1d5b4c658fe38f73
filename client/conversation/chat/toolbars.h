// The chat window's two tool bars and the shared cache of its texts and skin pictures.
//
// Tfun_messagefrm_initres: the texts and skin pictures every chat window uses, loaded once. The
// main window creates it at start-up (g_messagefrm_initres), creates it anew when the language
// changes and calls load_pictures when the skin changes. The pictures are borrowed from the skin
// table; the texts are copies.
//
// Tgui_messagefrm_toolbar_for_edit: the row above the message editor (font, emoticon, voice
// clip, screen capture, picture, history, quick reply, flash screen with their separators), also
// used by the system-notice composer. Tgui_messagefrm_toolbar_for_paint: the row of the drawing
// page (pen, fill, eraser, colour, pen size, shape). Every button sends KVM_TOOLBAR_CLICK (Tag,
// 1 when pressed on its arrow) to the notify window; the window carries out the command.
// Below kCaptionWidth pixels both rows drop their captions and shrink their buttons; above it a
// captioned button too narrow for its caption in the language in use is widened to fit, as long
// as the whole row still fits the width given. No caption is ever cut: one that does not fit its
// button shows the icon alone, and an edit row wider than its room gives up captions one by one
// until it fits.
//
// Ownership: the chat window owns its tool bars; the buttons are children of the owner control
// given at creation and are freed with the tool bar. User interface thread only.
#pragma once
#include <array>
#include <map>
#include <string>
#include <string_view>

#include "client/skin/toolbar_button.h"

namespace kv {

class Tfun_messagefrm_initres {
 public:
  Tfun_messagefrm_initres();

  // The skin pictures again (after a skin change); null when the skin has none of that name.
  void load_pictures();
  // A text by its language key; empty when the table lacks it.
  const std::u16string& text(std::string_view key) const;
  QString qtext(std::string_view key) const { return QString::fromStdU16String(text(key)); }

  HDC image_messageform = nullptr;
  HDC image_checkbox = nullptr;
  HDC image_toolbarbut = nullptr;
  HDC image_captoolbar = nullptr;
  HDC image_captoolbarex = nullptr;

 private:
  std::map<std::string, std::u16string, std::less<>> texts_;
};

// The chat windows' cache (null before the main window made it).
extern Tfun_messagefrm_initres* g_messagefrm_initres;

// Geometry of a button for placing pickers under it.
struct TButtonRect {
  int left = 0, top = 0, width = 0, height = 0;
};

class Tgui_messagefrm_toolbar_for_edit {
 public:
  // Width from which the captions show.
  static constexpr int kCaptionWidth = 375;
  enum Index {
    kFont, kEmoticon, kSep1, kVoice, kSep2, kCapture, kPicture, kHistory, kSep3, kReply, kSep4, kFlash,
    kCount
  };
  enum Mode { kOneToOne = 0, kClub = 1, kMultiParty = 2, kNotice = 4 };

  Tgui_messagefrm_toolbar_for_edit(QWidget* owner, HWND notify);
  ~Tgui_messagefrm_toolbar_for_edit();
  Tgui_messagefrm_toolbar_for_edit(const Tgui_messagefrm_toolbar_for_edit&) = delete;
  Tgui_messagefrm_toolbar_for_edit& operator=(const Tgui_messagefrm_toolbar_for_edit&) = delete;

  void set_skin();
  void refresh_all();
  void set_captions();
  void arrange(int width, int x, int y);
  void set_emoticon_visible(bool flag);
  void set_visible(bool visible, int mode);
  // Tag 1, 3, 5 or 6; an empty rectangle for another Tag.
  TButtonRect get_button_rect(int tag) const;
  void disable_all();

  Tgui_toolbar_button* button(int index) const { return buttons_[index]; }
  int mode() const { return mode_; }

 private:
  // Places the buttons from x + 2 in the order of the window's kind; returns the row's right end.
  int place_all(int x, int y);

  std::array<Tgui_toolbar_button*, kCount> buttons_{};
  int mode_ = kOneToOne;
  bool emoticon_visible_ = true;
};

class Tgui_messagefrm_toolbar_for_paint {
 public:
  static constexpr int kCaptionWidth = 375;
  enum Index { kPen, kFill, kEraser, kColor, kPenSize, kShape, kCount };

  Tgui_messagefrm_toolbar_for_paint(QWidget* owner, HWND notify);
  ~Tgui_messagefrm_toolbar_for_paint();
  Tgui_messagefrm_toolbar_for_paint(const Tgui_messagefrm_toolbar_for_paint&) = delete;
  Tgui_messagefrm_toolbar_for_paint& operator=(const Tgui_messagefrm_toolbar_for_paint&) = delete;

  void set_skin();
  void set_captions();
  void arrange(int width, int x, int y);
  void set_visible(bool flag);
  // Tag 10, 11, 12 or 13; an empty rectangle for another Tag.
  TButtonRect get_button_rect(int tag) const;
  // Holds down the pen (8), fill (9), eraser (10) or shape (13) button and raises the others of
  // those four; any other Tag leaves all four up.
  void set_down(int tag);

  Tgui_toolbar_button* button(int index) const { return buttons_[index]; }

 private:
  std::array<Tgui_toolbar_button*, kCount> buttons_{};
};

// Tgui_pbx_button: a skinned push button drawn from a skin picture (the history window's tool
// buttons). Its faces are stacked downwards in the picture, one per state (normal, hover,
// pressed): a plain face is one copy of the button's size from (face x, face y + state x height);
// otherwise three slices from the picture's left edge at y = state x height (3 pixels, a 10-pixel
// strip stretched, 3 pixels). An optional icon is copied with the key colour left out at x 3,
// vertically centred, a pixel right and down while pressed; the caption follows it, in the
// hover colour while hovered or pressed, grey while disabled. The picture is borrowed from the
// skin table; its click is the paint box's OnClick.
class Tgui_pbx_button : public TkvPaintBox {
 public:
  enum State { kNormal = 0, kHover = 1, kPressed = 2 };
  static constexpr TColor kIconKey = RGB(200, 0, 200);

  Tgui_pbx_button(QWidget* owner, bool hand_cursor);

  void set_plain_face(bool flag) { plain_face_ = flag; }
  void set_skin(HDC skin, int face_x, int face_y);
  void set_icon(int x, int y, int width, int height);
  void set_colors(TColor normal, TColor hover);
  int state() const { return state_; }
  bool has_icon() const { return has_icon_; }

 private:
  void draw(int state);
  void paint(int state);

  bool has_icon_ = false;
  HDC skin_ = nullptr;
  int face_x_ = 0, face_y_ = 0;
  int icon_x_ = 0, icon_y_ = 0, icon_w_ = 0, icon_h_ = 0;
  bool hand_cursor_ = false;
  bool plain_face_ = false;
  TColor normal_color_ = 0;
  TColor hover_color_ = 0xFF0000;
  int state_ = kNormal;
};

}  // namespace kv
