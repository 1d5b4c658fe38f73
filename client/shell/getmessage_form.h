// Tfrm_getmessageform: the floating message picture. A 65 x 65 borderless window above the others
// that shows the signed-in user's picture; while a message waits it shows the sender's picture
// and blinks (visible 1.5 s, hidden 0.1 s), and its hint names the sender. A double-click opens
// the waiting message (or brings the main window back), a right-click opens the main window's tray
// menu; a drag anywhere moves it. It closes only once the main window allowed it (Alt+F4 and the
// window's close do nothing before), writes its place to "getmessagepos" of the user's
// configuration when it closes, and lets a desktop session end after telling the main window
// (2105).
//
// Ownership: the main window creates the one instance (g_getmessageform) and closes it; it frees
// itself when it closes and clears the global. User interface thread only.
#pragma once
#include <QMovie>
#include <QString>

#include <cstdint>
#include <functional>
#include <string>

#include "client/platform/forms.h"

namespace kv {

class Tfrm_getmessageform : public TForm {
 public:
  static constexpr int kSize = 65;
  static constexpr uint32_t kLitMs = 1500;
  static constexpr uint32_t kDarkMs = 100;

  explicit Tfrm_getmessageform(QWidget* owner = nullptr);
  ~Tfrm_getmessageform() override;

  // With a user id: that user's picture, blinking; with 0: the own picture, lit, not blinking.
  void show_sender(uint32_t user_id);
  // The main window is about to close the window: the blinking stops and closing is allowed.
  void allow_close();
  // The picture file (nothing for an empty path; a file shown already with unchanged content is
  // not loaded again). True when a picture was loaded.
  bool show_picture(const QString& path);
  void load_border();
  void set_hint(uint32_t user_id);
  void set_blinking(bool on);

  bool closing_allowed() const { return allow_close_; }
  bool blinking() const { return blinking_; }
  bool dark_phase() const { return dark_phase_; }
  bool menu_open() const { return menu_open_; }
  int picture_loads() const { return picture_loads_; }
  // The border load_border drew last: the photo-shape option's (true) or the other one.
  bool shaped_border() const { return shaped_border_; }
  const QString& picture_path() const { return picture_path_; }

  // Seams: the picture file of a user (default: the directory and the program's pictures; 0 the
  // signed-in user), the user's name (false for an unknown user), and the actions of the main
  // window (the double-click and the tray menu at a screen position).
  std::function<std::string(uint32_t uid)> photo_of;
  std::function<bool(uint32_t uid, QString* name)> name_of;
  std::function<void()> on_open;
  std::function<void(int x, int y)> on_menu;
  HWND main_window = 0;  // gets 2105 when the desktop session ends

  void tmr_splashTimer(TObject* Sender);
  void tmr_topawayTimer(TObject* Sender);
  void FormCloseQuery(TObject* Sender, bool& CanClose) override;
  void FormClose(TObject* Sender, TCloseAction& Action) override;
  void WndProc(TMessage& Message) override;

  TImage* img_photo = nullptr;
  TImage* img_border = nullptr;
  TTimer* tmr_topaway = nullptr;
  TTimer* tmr_splash = nullptr;

 private:
  void apply_font();

  bool allow_close_ = false;
  bool blinking_ = false;
  bool dark_phase_ = false;
  bool menu_open_ = false;
  QString picture_path_;
  std::string picture_check_;
  uint32_t hint_user_ = 0;
  int picture_loads_ = 0;
  bool shaped_border_ = false;
  QMovie* movie_ = nullptr;  // an animated GIF picture playing into img_photo (a child)
};

// The window while it is open (null otherwise).
extern Tfrm_getmessageform* g_getmessageform;

}  // namespace kv
