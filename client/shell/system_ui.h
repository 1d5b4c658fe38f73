// The desktop services of the client shell behind small interfaces, each with a fake for tests:
// the notification-area (tray) icon, system-wide hot keys and the desktop's idle time on X11.
//
//  - ITrayIcon: add / modify / delete the one icon of a window; clicks come back to that window as
//    its callback message (lParam = WM_LBUTTONDOWN, WM_RBUTTONDOWN or WM_LBUTTONDBLCLK). The Qt
//    back-end uses the desktop's tray; where none exists, the fallback keeps the icon's state,
//    shows nothing and reports available() false, so the main window stays reachable instead of
//    hiding itself into a tray that is not there.
//  - IHotKeys: register / unregister a key with modifiers for a window; a press is posted to the
//    window as WM_HOTKEY (wParam id, lParam low word modifiers, high word key). On X11 the keys are
//    grabbed on the root window; other platforms (offscreen) refuse every registration.
//  - X11 idle time: the screen saver extension's idle counter, for the main window's away timer.
//  - GlobalAddAtom / GlobalDeleteAtom: process-wide atoms (0xC000 and up) that name hot-key ids.
//
// Ownership: tray_icon() / hot_keys() are process-wide; tests install fakes with
// set_shell_services_for_test and keep them. User interface thread only.
#pragma once
#include <QIcon>
#include <QString>

#include <cstdint>
#include <memory>
#include <vector>

#include "client/platform/messages.h"
#include "client/platform/services.h"
#include "client/platform/test_control.h"

namespace kv {

// Operations of the tray call.
inline constexpr uint32_t NIM_ADD = 0;
inline constexpr uint32_t NIM_MODIFY = 1;
inline constexpr uint32_t NIM_DELETE = 2;
inline constexpr uint32_t NIF_MESSAGE = 1;
inline constexpr uint32_t NIF_ICON = 2;
inline constexpr uint32_t NIF_TIP = 4;
inline constexpr uint32_t NIF_INFO = 0x10;  // a balloon message at the icon (info_title, info)
// Hot-key modifiers.
inline constexpr uint32_t MOD_ALT = 1;
inline constexpr uint32_t MOD_CONTROL = 2;
inline constexpr uint32_t MOD_SHIFT = 4;

struct TNotifyIconData {
  HWND window = 0;
  uint32_t id = 1000;
  uint32_t flags = NIF_MESSAGE | NIF_ICON | NIF_TIP;
  uint32_t callback_message = WM_TRAYICON;
  QIcon icon;
  QString tip;  // at most 127 characters are kept
  QString info_title, info;  // the balloon's title and text, with NIF_INFO
};

class ITrayIcon {
 public:
  virtual ~ITrayIcon() = default;
  // A notification area exists.
  virtual bool available() = 0;
  virtual bool notify(uint32_t op, const TNotifyIconData& data) = 0;
};

class IHotKeys {
 public:
  virtual ~IHotKeys() = default;
  // False when the key is taken (by any window or program) or cannot be grabbed here.
  virtual bool register_hot_key(HWND window, int id, uint32_t modifiers, uint32_t vk) = 0;
  virtual bool unregister_hot_key(HWND window, int id) = 0;
};

ITrayIcon* tray_icon();
IHotKeys* hot_keys();
// Replaces the services whose pointers are not null (the caller keeps them); restore_shell_services
// goes back to the real ones.
void set_shell_services_for_test(ITrayIcon* tray, IHotKeys* keys);
void restore_shell_services();

// The idle-time service of an X11 desktop (null elsewhere, e.g. offscreen); the program installs
// it into the platform's services at start.
std::unique_ptr<IIdleTime> make_x11_idle_time();

// What the test control's "tray" and "hotkey" commands reach: a click on the real tray icon and a
// press of a hot key registered under its atom's name (kept also where the desktop refuses keys).
TestDesktopSource* shell_test_desktop();

uint16_t GlobalAddAtom(const QString& name);
// The atom of a name (any case), 0 when none is added.
uint16_t GlobalFindAtom(const QString& name);
void GlobalDeleteAtom(uint16_t atom);

// A message number registered by name, 0xC000 and up; the same name (any case) gives the same
// number for the whole process. The desktop's "TaskbarCreated" is posted under it to the window of
// the tray icon when the notification area starts again and the icon must be added anew.
uint32_t register_window_message(const QString& name);

// The tip as the tray keeps it: cut to 127 characters.
QString tray_tip_text(const QString& tip);

// ---- fakes --------------------------------------------------------------------------------

class FakeTrayIcon : public ITrayIcon {
 public:
  struct Call {
    uint32_t op;
    HWND window;
    uint32_t id;
    uint32_t callback_message;
    QString tip;
    qint64 icon_key;
  };
  bool has_tray = true;
  std::vector<Call> calls;
  bool shown = false;
  QString tip;
  std::vector<QString> balloons;  // the texts of the balloons shown
  TNotifyIconData last;
  bool available() override { return has_tray; }
  bool notify(uint32_t op, const TNotifyIconData& data) override;
  // A click on the shown icon: posts the callback message with the mouse message.
  bool click(uint32_t mouse_message);
  // The notification area starts again: the icon is gone and its window hears "TaskbarCreated".
  bool restart();
};

class FakeHotKeys : public IHotKeys {
 public:
  struct Key {
    HWND window;
    int id;
    uint32_t modifiers;
    uint32_t vk;
  };
  std::vector<Key> keys;
  bool register_hot_key(HWND window, int id, uint32_t modifiers, uint32_t vk) override;
  bool unregister_hot_key(HWND window, int id) override;
  // A key press anywhere on the desktop: posts WM_HOTKEY to the window that holds it.
  bool press(uint32_t modifiers, uint32_t vk);
};

}  // namespace kv
