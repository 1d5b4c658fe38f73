// The small windows a chat window opens beside its tool bar buttons.
//
// Tfrm_downmenuform: the base of every drop-down picker. A frameless tool window that remembers
// the window to notify, places itself at an anchor point (place_picker) and hides and closes
// itself as soon as it loses activation or Esc is pressed; closing that way posts nothing. A
// picker answers at most once: after posting its choice it closes. It frees itself on close.
//
// Tfrm_selectshapeform posts KVM_SHAPE_CHOSEN (0 ellipse, 1 filled ellipse, 2 rectangle, 3 filled
// rectangle); Tfrm_selectpensizeform posts KVM_PEN_SIZE_CHOSEN (1-60) only when the mouse button
// is released on its track bar: keyboard changes update the label and the sample line alone.
//
// Tfrm_progressform: the progress window shown while a chat window stores or sends one item per
// recipient. Fixed at 360 x 132, no title bar, dragged by any point but its bar, and it refuses
// to close (the window manager's close included) until allow_close.
//
// Ownership: the chat window creates them (create_form); pickers free themselves when they close,
// the chat window deletes the progress window. User interface thread only.
#pragma once
#include <QSlider>

#include <array>

#include "client/platform/forms.h"
#include "client/skin/kvpaintbox.h"
#include "client/skin/progress_bar.h"

namespace kv {

// Where a picker of the given size goes for an anchor point (screen coordinates) and the anchor's
// height, on a screen of the given width: below the anchor when the top is off the screen, to
// the left of the anchor point when it would pass the right edge.
POINT place_picker(POINT anchor, int anchor_height, int width, int height, int screen_width);

class Tfrm_downmenuform : public TForm {
 public:
  static constexpr int kWidth = 201;
  static constexpr int kHeight = 114;

  // x, y: the anchor in the owner control's client coordinates (the owner may be null: screen
  // coordinates); the anchor width is not used.
  Tfrm_downmenuform(QWidget* owner, HWND notify, int x, int y, int anchor_width, int anchor_height);

  // Hides, then closes (and so frees) the picker.
  void close_menu();

  void FormCreate(TObject* Sender) override;
  void FormClose(TObject* Sender, TCloseAction& Action) override;
  void FormShortCut(TWMKey& Msg, bool& Handled) override;
  void WndProc(TMessage& Message) override;

  HWND notify_window() const { return notify_; }

 protected:
  // Posts the choice to the notify window, then hides and closes the picker (once).
  void answer(UINT msg, WPARAM wparam);

  HWND notify_;
  bool answered_ = false;
};

class Tfrm_selectshapeform : public Tfrm_downmenuform {
 public:
  static constexpr int kItemWidth = 104;
  static constexpr int kItemHeight = 23;
  enum ItemState { kNormal, kHover, kPressed };

  Tfrm_selectshapeform(QWidget* owner, HWND notify, int x, int y, int anchor_width, int anchor_height);

  void pbx_colorbgPaint(TObject* Sender);
  // The item handlers.
  void item_paint(TObject* Sender);
  void item_click(TObject* Sender);

  TkvPaintBox* pbx_colorbg = nullptr;
  TLabel* lbl_selectcolor = nullptr;
  std::array<TkvPaintBox*, 4> items{};
  std::array<ItemState, 4> states{};
};

// The picker's track bar: a horizontal slider whose left-button release is the choice.
class TTrackBar : public QSlider {
 public:
  explicit TTrackBar(QWidget* parent) : QSlider(Qt::Horizontal, parent) {}
  std::function<void()> OnRelease;

 protected:
  void mouseReleaseEvent(QMouseEvent* e) override;
};

class Tfrm_selectpensizeform : public Tfrm_downmenuform {
 public:
  static constexpr TColor kColor = 0xF5F5F5;

  Tfrm_selectpensizeform(QWidget* owner, HWND notify, int x, int y, int anchor_width, int anchor_height);

  // Puts the track bar at the pen width in use.
  void set_position(int width);

  void pbx_colorbgPaint(TObject* Sender);
  void tbr_pensizeChange();

  TkvPaintBox* pbx_colorbg = nullptr;
  TLabel* lbl_pensize = nullptr;
  TTrackBar* tbr_pensize = nullptr;
};

class Tfrm_progressform : public TForm {
 public:
  static constexpr int kWidth = 360;
  static constexpr int kHeight = 132;

  explicit Tfrm_progressform(QWidget* owner);

  // Bar at position of maximum, "position / maximum" above it; both centred in the client width.
  void set_progress(int position, int maximum);
  void allow_close() { may_close_ = true; }

  void FormCloseQuery(TObject* Sender, bool& CanClose) override { CanClose = may_close_; }
  void WndProc(TMessage& Message) override;

  TLabel* lbl_progress = nullptr;
  TLabel* lbl_sending = nullptr;
  Tgui_progressbar* pgb_progress = nullptr;

 private:
  bool may_close_ = false;
};

}  // namespace kv
