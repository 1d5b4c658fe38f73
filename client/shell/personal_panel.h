// Tgui_draw_mainform_personal: paints and animates the two boxes of the main window's own-profile
// line: the presence box (Tag 0) shows the own presence icon and asks the window for the status
// menu when clicked (KVM_STATE_MENU with the box's bottom-left corner); the signature box (Tag 1)
// shows the own signature, or the language table's placeholder when there is none.
//
// Ownership: the main window's (made in its creation step, deleted with it). User interface
// thread only.
#pragma once
#include <QString>

#include <cstdint>
#include <string>

#include "client/platform/canvas.h"
#include "client/platform/controls.h"
#include "client/platform/messages.h"

namespace kv {

class TkvPaintBox;


class Tgui_draw_mainform_personal {
 public:
  static constexpr size_t kMaxText = 259;

  explicit Tgui_draw_mainform_personal(HWND notify_window) : notify_window_(notify_window) {}

  // Puts this object's handlers on the box; a read-only box gets no pressed face.
  void attach(TkvPaintBox* box, bool read_only);
  // The signature; empty or one blank gives the placeholder "informationform_nullshow".
  void set_show_text(const std::u16string& text);
  const std::u16string& show_text() const { return text_; }
  void set_colors(TColor normal, TColor hover) {
    normal_color_ = normal;
    hover_color_ = hover;
  }
  void set_state_icons(HDC icons) { state_icons_ = icons; }
  // State 0 normal, 1 hover, 2 pressed.
  void paint(TkvPaintBox* box, int state);
  int state_of(const TkvPaintBox* box) const;
  bool hovered(int tag) const { return tag >= 0 && tag < 4 && hover_[tag] != 0; }

 private:
  void set_state(TObject* sender, int state);
  void on_click(TObject* sender);
  void on_enter(TObject* sender);
  void on_leave(TObject* sender);

  HWND notify_window_;
  uint8_t hover_[4] = {0, 0, 0, 0};
  int state_[4] = {0, 0, 0, 0};  // the face each box shows, by Tag
  TColor normal_color_ = 0;
  TColor hover_color_ = 0;
  std::u16string text_;
  HDC state_icons_ = nullptr;
};

}  // namespace kv
