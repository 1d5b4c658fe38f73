// TFormSkinParent: the skinned base form of the main window and most dialogs. It has no system
// frame: it paints its own background, caption bar, borders and bottom edge from one frame image,
// the form icon, the caption text and three title buttons (minimise, maximise/restore, close) from
// a title-button image, an optional link label in the caption bar and a lit size grip; it answers
// hit testing itself (dragging and sizing go through the hit codes), rounds its top corners with a
// window mask and limits maximising to the work area. Derived forms extend it through eight hooks
// and hand it the two images (frame_dc, button_dc), normally borrowed from the skin table.
//
// Ownership: created and freed like any form (create_form / Application->CreateForm); the two
// canvases are borrowed. When the skin table they come from clears (a skin change, the table's
// end), it takes them back from every live skinned form, so a window painted afterwards never
// reads a freed picture. User interface thread only.
#pragma once
#include <QPoint>

#include <cstdint>
#include <vector>

#include "client/platform/forms.h"
#include "client/skin/kvpaintbox.h"

namespace kv {

// Window styles of the creation parameters.
inline constexpr uint32_t WS_POPUP = 0x80000000;
inline constexpr uint32_t WS_CAPTION = 0x00C00000;
inline constexpr uint32_t WS_THICKFRAME = 0x00040000;
inline constexpr uint32_t WS_SYSMENU = 0x00080000;
inline constexpr uint32_t WS_MINIMIZEBOX = 0x00020000;
inline constexpr uint32_t WS_MAXIMIZEBOX = 0x00010000;

struct TCreateParams {
  // The sizeable border style every skinned form keeps.
  uint32_t Style = WS_CAPTION | WS_SYSMENU | WS_THICKFRAME | WS_MINIMIZEBOX | WS_MAXIMIZEBOX;
  uint32_t ExStyle = 0;
};

class TFormSkinParent : public TForm {
 public:
  explicit TFormSkinParent(QWidget* parent = nullptr);
  ~TFormSkinParent() override;

  // ---- components of the base, created before any derived form's own ----
  TkvPaintBox* pbx_skinbg = nullptr;
  TkvPaintBox* pbx_mini = nullptr;
  TkvPaintBox* pbx_close = nullptr;
  TImage* img_formicon = nullptr;
  TkvPaintBox* pbx_max = nullptr;
  TLabel* lbl_skintitle = nullptr;

  // ---- fields ----
  HDC frame_dc = nullptr;   // frame image; borrowed
  HDC button_dc = nullptr;  // title-button image; borrowed
  bool grip_lit = false;
  bool sizeable = true;
  bool show_icon = true;
  bool show_caption = true;
  TColor caption_color = 0xFFFFFF;
  bool large_caption = false;
  int title_height = 29;
  int title_link_pos[2] = {0, 0};

  // ---- operations other parts call ----
  void set_sizeable(bool flag);
  void layout_caption();
  void set_title_height(int pixels);
  void set_title_options(bool icon, bool caption);
  void show_title_link(const QString& text, int x, int y);
  void paint_size_grip(TkvPaintBox* box);
  static void set_hand_cursor(HWND window);
  static void set_arrow_cursor(HWND window);

  // The window's hit-test code for a point in screen coordinates.
  int hit_test(int screen_x, int screen_y);
  // Starts a sizing drag for hit codes 10 to 17; false for other codes.
  bool start_size_drag(int hit, LPARAM lparam);
  // Sets the cursor of a frame zone; false for codes it does not handle.
  bool set_sys_cursor(int hit);

  // ---- the hooks of derived forms ----
  virtual void on_skin_paint(TkvPaintBox* box) {}
  virtual bool hit_test_client(int x, int y) { return false; }
  virtual void on_title_click(TObject* sender) {}
  virtual void on_icon_click(TObject* sender) {}
  virtual void on_icon_dblclick(TObject* sender) { Close(); }
  virtual void on_minimize();
  virtual void on_form_mouse_down(TObject* sender) {}
  virtual void on_restore() {}

  virtual void CreateParams(TCreateParams& Params);
  void WndProc(TMessage& Message) override;

  // ---- published handlers ----
  void pbx_skinbgPaint(TObject* Sender);
  void pbx_menuPaint(TObject* Sender);
  void pbx_menuMouseEnter(TObject* Sender);
  void pbx_menuMouseLeave(TObject* Sender);
  void pbx_menuMouseDown(TObject* Sender, TMouseButton Button, TShiftState Shift, int X, int Y);
  void pbx_menuMouseUp(TObject* Sender, TMouseButton Button, TShiftState Shift, int X, int Y);
  void pbx_closeClick(TObject* Sender);
  void img_formiconClick(TObject* Sender);
  void img_formiconDblClick(TObject* Sender);
  void lbl_skintitleClick(TObject* Sender);
  void lbl_skintitleMouseDown(TObject* Sender, TMouseButton Button, TShiftState Shift, int X, int Y);
  void lbl_skintitleMouseUp(TObject* Sender, TMouseButton Button, TShiftState Shift, int X, int Y);
  void lbl_skintitleMouseEnter(TObject* Sender);
  void lbl_skintitleMouseLeave(TObject* Sender);

  // The face (0 normal, 1 hover, 2 pressed) a title button shows.
  int title_button_state(const TkvPaintBox* box) const;
  // Every skinned form alive now, oldest first.
  static const std::vector<TFormSkinParent*>& live_forms();

  // Creation parameters last applied (for tests).
  const TCreateParams& applied_params() const { return params_; }

 protected:
  // The caption bar is drawn from the window's title and icon: it is drawn again when they change.
  void changeEvent(QEvent* e) override;

 private:
  void apply_params();
  void paint_title_button(TkvPaintBox* box, int state);
  void set_title_button_state(TObject* sender, int state);

  TCreateParams params_;
  int button_state_[4] = {0, 0, 0, 0};  // by Tag
  QPoint icon_press_{-1, -1};           // where the left button went down on the icon (screen), while it is down
  bool icon_dragged_ = false;           // that press moved the window: its release is no click
};

}  // namespace kv
