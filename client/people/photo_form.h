// Tfrm_photoform: the borderless pop-up that shows a person's photo at full size beside the
// window that asked for it (the hover card, a chat window, the main window's own photo, the photo
// chooser). A picture too big for the screen or for the room beside its anchor is scaled down
// keeping its proportions. The pop-up can be dragged anywhere, saves the picture through its menu
// (right button), opens it in the desktop's viewer on a double click, closes on Escape and closes
// itself 550 ms after the pointer has left it.
//
// Ownership: one instance (g_photoform), made by the main window's show_picture_form on first use
// and freed when it closes, which clears the pointer. User interface thread only.
#pragma once
#include <QLabel>
#include <QMovie>
#include <QRect>
#include <QSize>
#include <QTimer>

#include <cstdint>
#include <functional>

#include "client/platform/controls.h"
#include "client/platform/forms.h"
#include "client/platform/test_control.h"

namespace kv {

// Where the pop-up goes and how big its picture shows: picture is the picture's own size, anchor
// the anchor window's rectangle, screen the screen's size.
struct tag_photo_layout {
  QSize picture;  // the size the picture shows at
  QRect form;     // the pop-up's rectangle (picture + 10 on each side)
  bool stretched = false;
};
tag_photo_layout photo_popup_layout(QSize picture, QRect anchor, QSize screen, bool place_right);

class Tfrm_photoform : public TForm, public TestFactSource {
 public:
  static constexpr int kCloseMs = 550;
  static constexpr TColor kBorder = 0x8C5A32;
  static constexpr TColor kBackground = 0xF5F5F5;

  Tfrm_photoform();
  ~Tfrm_photoform() override;

  void set_file(uint32_t uid, const QString& path);
  // Shows the picture beside the anchor (its right side when place_right); closes the pop-up
  // when the picture file is missing.
  void show_beside(HWND anchor, bool place_right);
  // Closes at once when hidden, else arms the self-closing timer.
  void start_close_check();
  // Closes when the pointer is outside the pop-up (edges count as inside).
  void tmr_closeselfTimer();
  void mmu_savephotoClick();
  void open_in_viewer();

  uint32_t user_id() const { return uid_; }
  const QString& file() const { return file_; }
  const tag_photo_layout& layout() const { return layout_; }
  QJsonObject test_facts() const override;

  void FormClose(TObject* Sender, TCloseAction& Action) override;
  void FormShortCut(TWMKey& Msg, bool& Handled) override;
  void WndProc(TMessage& Message) override;

  QLabel* img_photo = nullptr;
  QTimer* tmr_closeself = nullptr;
  TPopupMenu* ppm_savephoto = nullptr;
  TMenuItem *mmu_savephoto = nullptr, *mmu_close = nullptr;

  // Seams: the pointer position (global), the anchor's rectangle and the screen size.
  std::function<QPoint()> cursor_pos;
  std::function<QRect(HWND)> anchor_rect;
  std::function<QSize()> screen_size;

 protected:
  void paintEvent(QPaintEvent* e) override;
  void mousePressEvent(QMouseEvent* e) override;
  void mouseMoveEvent(QMouseEvent* e) override;
  void mouseDoubleClickEvent(QMouseEvent* e) override;
  void enterEvent(QEnterEvent* e) override;
  void leaveEvent(QEvent* e) override;

 private:
  uint32_t uid_ = 0;
  QString file_;
  HWND anchor_ = 0;
  bool place_right_ = false;
  QPoint drag_from_;
  QMovie* movie_ = nullptr;
  tag_photo_layout layout_;
};

extern Tfrm_photoform* g_photoform;

}  // namespace kv
