/*
 * Fills one record per call and hands it to the desktop's tray service, for the icon, its tip and
 * balloons. add and modify keep the icon they are given, so a later balloon or removal carries it
 * too. added_ tells that add was called, not that the tray accepted the icon; show_balloon and
 * modify go by it.
 */
#include "client/shell/trayicon.h"

#include "client/shell/system_ui.h"

namespace kv {

Tfun_trayicon::Tfun_trayicon(HWND window, const QIcon& icon) : window_(window), icon_(icon) {}

Tfun_trayicon::~Tfun_trayicon() { remove(); }

bool Tfun_trayicon::available() { return tray_icon()->available(); }

QString Tfun_trayicon::fit_tip(const QString& tip) {
  if (tip.size() <= kMaxTip) return tip;
  // A tip of 200 characters is cut to 127, or to 126 when the 127th is the first half of a
  // surrogate pair.
  int n = kMaxTip;
  if (tip.at(n - 1).isHighSurrogate()) --n;  // a pair is kept whole or left out
  return tip.left(n);
}

bool Tfun_trayicon::notify(uint32_t op, const QString* tip) {
  TNotifyIconData d;
  d.window = window_;
  d.id = kIconId;
  d.flags = NIF_MESSAGE | NIF_ICON | NIF_TIP;
  d.callback_message = WM_TRAYICON;
  d.icon = icon_;
  if (tip != nullptr) d.tip = fit_tip(*tip);
  return tray_icon()->notify(op, d);
}

void Tfun_trayicon::add(const QIcon& icon, const QString* tip) {
  added_ = true;
  icon_ = icon;
  notify(NIM_ADD, tip);
}

void Tfun_trayicon::modify(const QIcon& icon, const QString* tip) {
  if (added_) {
    icon_ = icon;
    notify(NIM_MODIFY, tip != nullptr && !tip->isEmpty() ? tip : nullptr);
  } else if (tip != nullptr) {
    add(icon, tip);
  }
}

bool Tfun_trayicon::show_balloon(const QString& title, const QString& text) {
  if (!added_) return false;
  TNotifyIconData d;
  d.window = window_;
  d.id = kIconId;
  d.flags = NIF_INFO;
  d.callback_message = WM_TRAYICON;
  d.icon = icon_;
  d.info_title = title;
  d.info = text;
  return tray_icon()->notify(NIM_MODIFY, d);
}

void Tfun_trayicon::remove() {
  notify(NIM_DELETE, nullptr);
  added_ = false;
}

}  // namespace kv
