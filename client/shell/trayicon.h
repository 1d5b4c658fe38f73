// Tfun_trayicon: the client's icon in the desktop's notification area. It adds, changes and
// removes the one icon of the main window (id 1000); clicks on it come back to the window as
// WM_TRAYICON (4124) with the mouse message in lParam. The record sent with every call carries
// the window, the id, the callback message, the icon and the tip (at most 127 characters).
//
// The desktop's tray is the shell service tray_icon() (system_ui.h; a fake in tests). Where the
// desktop has no tray, available() is false and the main window minimises instead of hiding.
//
// Ownership: the main window owns the one instance (its tray_icon member); the destructor removes
// the icon. User interface thread only.
#pragma once
#include <QIcon>
#include <QString>

#include "client/platform/messages.h"

namespace kv {

class Tfun_trayicon {
 public:
  static constexpr uint32_t kIconId = 1000;
  static constexpr int kMaxTip = 127;

  Tfun_trayicon(HWND window, const QIcon& icon);
  ~Tfun_trayicon();
  Tfun_trayicon(const Tfun_trayicon&) = delete;
  Tfun_trayicon& operator=(const Tfun_trayicon&) = delete;

  // Shows the icon; the tip is set only when one is given (null: no tip).
  void add(const QIcon& icon, const QString* tip);
  // Once added: changes the icon and sets the tip (an empty tip clears it). Before an add it adds
  // the icon when a tip is given and does nothing otherwise.
  void modify(const QIcon& icon, const QString* tip);
  void remove();
  // A balloon message at the added icon; false when no icon is added or the desktop shows none.
  bool show_balloon(const QString& title, const QString& text);

  bool added() const { return added_; }
  const QIcon& icon() const { return icon_; }
  HWND window() const { return window_; }
  // The desktop has a notification area to show the icon in.
  static bool available();
  // The tip as the record keeps it: at most 127 characters, never ending in half a character.
  static QString fit_tip(const QString& tip);

 private:
  bool notify(uint32_t op, const QString* tip);
  HWND window_;
  QIcon icon_;
  bool added_ = false;
};

}  // namespace kv
