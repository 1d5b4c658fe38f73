/*
 * Connects the client shell to the X11 desktop: tray icon, system-wide hot keys, idle counter, and
 * the table of named numbers behind hot-key ids and registered messages. Clicks and key presses
 * come in through Qt signals or native event filters and leave as messages posted to the window
 * that asked for them. tray_icon() and hot_keys() return a fake while one is set, otherwise a real
 * object made on first use. The hot-key choice depends on the X display, so the application object
 * must exist before the first call. The shared tables have no locks.
 */
#include "client/shell/system_ui.h"

#include <QAbstractNativeEventFilter>
#include <QApplication>
#include <QCoreApplication>
#include <QGuiApplication>
#include <QHash>
#include <QSystemTrayIcon>

#include <map>

#include <X11/Xlib.h>
#include <X11/XKBlib.h>
#include <X11/extensions/scrnsaver.h>
#include <X11/keysym.h>
#include <xcb/xcb.h>

#include "platform/log.h"

namespace kv {

QString tray_tip_text(const QString& tip) { return tip.left(127); }

// ---- tray -----------------------------------------------------------------------------------

namespace {

// The desktop's tray through Qt; without a tray it only keeps the state. On X11 the icon is a
// small window of the program's own, which a modal dialog's loop (a file dialog, a question) blocks
// like every other window: Qt drops its clicks. While such a dialog is open the icon's presses are
// taken from the X events before Qt drops them and reported as clicks, so the tray still answers
// (the main window then brings the dialog to the front).
class QtTrayIcon : public ITrayIcon, public QAbstractNativeEventFilter {
 public:
  ~QtTrayIcon() override {
    // The tray is a function's static object, so this can run at process exit, when the
    // application object may already be gone.
    if (filtering_ && QCoreApplication::instance() != nullptr)
      QCoreApplication::instance()->removeNativeEventFilter(this);
  }
  bool available() override { return QSystemTrayIcon::isSystemTrayAvailable(); }

  bool nativeEventFilter(const QByteArray& type, void* message, qintptr*) override {
    // Without an open modal window the icon's activated signal reports the click; acting here as
    // well would post it twice.
    if (type != "xcb_generic_event_t" || icon_ == nullptr || QGuiApplication::modalWindow() == nullptr) return false;
    auto* ev = static_cast<xcb_generic_event_t*>(message);
    // The mask strips the top bit, which X sets on events that another client sent.
    if ((ev->response_type & 0x7F) != XCB_BUTTON_PRESS) return false;
    auto* bp = reinterpret_cast<xcb_button_press_event_t*>(ev);
    // Button 1 is left and 3 is right; the middle button and the wheel (2, 4, 5) are left alone.
    if (bp->detail != 1 && bp->detail != 3) return false;
    if (!is_tray_window(bp->event)) return false;
    click(bp->detail == 3 ? WM_RBUTTONDOWN : WM_LBUTTONDOWN);
    return false;  // Qt drops it as blocked, as before
  }

  bool notify(uint32_t op, const TNotifyIconData& d) override {
    switch (op) {
      case NIM_ADD:
      case NIM_MODIFY: {
        // A modify before an add is refused before the stored window, message and id are touched.
        // An add while the icon exists simply updates it.
        if (op == NIM_MODIFY && icon_ == nullptr) return false;
        // Stored before the tray is looked for, so click() can still reach the window on a desktop
        // without a tray, even though this call then returns false.
        window_ = d.window;
        callback_ = d.callback_message;
        id_ = d.id;
        if (!available()) return false;  // the fallback: nothing to show
        if (icon_ == nullptr) {
          // The filter goes in once and stays through later deletes; filtering_ prevents a second
          // installation when the icon is added again.
          if (!filtering_ && QCoreApplication::instance() != nullptr) {
            QCoreApplication::instance()->installNativeEventFilter(this);
            filtering_ = true;
          }
          icon_ = std::make_unique<QSystemTrayIcon>();
          // The members are read at the time of the click, so a later NIM_MODIFY with another
          // window or message redirects clicks without a new connection. The connection ends with
          // the icon.
          QObject::connect(icon_.get(), &QSystemTrayIcon::activated, [this](QSystemTrayIcon::ActivationReason r) {
            uint32_t mouse = 0;
            switch (r) {
              case QSystemTrayIcon::Trigger: mouse = WM_LBUTTONDOWN; break;
              case QSystemTrayIcon::Context: mouse = WM_RBUTTONDOWN; break;
              case QSystemTrayIcon::DoubleClick: mouse = WM_LBUTTONDBLCLK; break;
              default: return;
            }
            if (window_ != 0) PostMessage(window_, callback_, id_, static_cast<LPARAM>(mouse));
          });
        }
        // Picture, tip and balloon change only when their flag is set; window, message and id were
        // taken over above whatever the flags say. The balloon comes after show() because it needs
        // a visible icon, and its time is in milliseconds.
        if (d.flags & NIF_ICON) icon_->setIcon(d.icon);
        if (d.flags & NIF_TIP) icon_->setToolTip(tray_tip_text(d.tip));
        icon_->show();
        if (d.flags & NIF_INFO) icon_->showMessage(d.info_title, d.info, QSystemTrayIcon::Information, 10000);
        return true;
      }
      case NIM_DELETE:
        // Cleared even when no icon was ever shown, so click() stops posting after a delete on a
        // desktop without a tray as well.
        window_ = 0;
        if (icon_ == nullptr) return false;
        icon_->hide();
        icon_.reset();
        return true;
      default: return false;
    }
  }

  // A click as the desktop reports one, on an icon added (also where no tray shows it); false
  // when none is added.
  bool click(uint32_t mouse) {
    if (window_ == 0) return false;
    return PostMessage(window_, callback_, id_, static_cast<LPARAM>(mouse));
  }

 private:
  // The icon's own window: Qt's tray widget, a top-level window of the program.
  static bool is_tray_window(xcb_window_t window) {
    // internalWinId() reads the id without creating a native window, which winId() would do for
    // widgets that have none. The class name is internal to Qt, so a rename there would make this
    // search find nothing.
    for (QWidget* w : QApplication::topLevelWidgets())
      if (qstrcmp(w->metaObject()->className(), "QSystemTrayIconSys") == 0 && w->internalWinId() == window) return true;
    return false;
  }

  std::unique_ptr<QSystemTrayIcon> icon_;
  bool filtering_ = false;
  HWND window_ = 0;
  uint32_t callback_ = WM_TRAYICON;
  uint32_t id_ = 1000;
};

// ---- X11 ------------------------------------------------------------------------------------

Display* x11_display() {
  // Null before the application object exists and on platforms other than X11. The display is Qt's
  // own connection and must not be closed by callers.
  auto* x11 = qApp != nullptr ? qGuiApp->nativeInterface<QNativeInterface::QX11Application>() : nullptr;
  return x11 != nullptr ? x11->display() : nullptr;
}

// Letters map to the lower-case symbols: 'C' is 'A' + 2 and gives XK_a + 2, which is XK_c.
// Function keys work alike, VK_F1 + 4 giving XK_F5. NoSymbol makes register_hot_key refuse the
// key.
KeySym keysym_of_vk(uint32_t vk) {
  if (vk >= 'A' && vk <= 'Z') return XK_a + (vk - 'A');
  if (vk >= '0' && vk <= '9') return XK_0 + (vk - '0');
  if (vk >= VK_F1 && vk < VK_F1 + 24) return XK_F1 + (vk - VK_F1);
  switch (vk) {
    case VK_SPACE: return XK_space;
    case VK_RETURN: return XK_Return;
    case VK_ESCAPE: return XK_Escape;
    case VK_TAB: return XK_Tab;
    case VK_BACK: return XK_BackSpace;
    case VK_DELETE: return XK_Delete;
    case VK_INSERT: return XK_Insert;
    case VK_HOME: return XK_Home;
    case VK_END: return XK_End;
    case VK_PRIOR: return XK_Prior;
    case VK_NEXT: return XK_Next;
    case VK_LEFT: return XK_Left;
    case VK_RIGHT: return XK_Right;
    case VK_UP: return XK_Up;
    case VK_DOWN: return XK_Down;
    default: return NoSymbol;
  }
}

// Translates bit by bit: MOD_CONTROL | MOD_SHIFT (6) becomes ControlMask | ShiftMask (5). Other
// bits are dropped, and Alt is taken to be Mod1.
unsigned x11_mask_of(uint32_t modifiers) {
  unsigned m = 0;
  if (modifiers & MOD_SHIFT) m |= ShiftMask;
  if (modifiers & MOD_CONTROL) m |= ControlMask;
  if (modifiers & MOD_ALT) m |= Mod1Mask;
  return m;
}

// A refused XGrabKey is reported later as an X error, and Xlib's default handler would end the
// program. This handler notes the code instead; the variable must be zeroed before each use.
int g_grab_error = 0;
int catch_grab_error(Display*, XErrorEvent* e) {
  g_grab_error = e->error_code;
  return 0;
}

// The program's own hot keys: a press is posted to the registering window as WM_HOTKEY;
// post_press does that for a test.
class DesktopHotKeys : public IHotKeys {
 public:
  // As a press of the key registered under `id` by a live window; false when none is.
  virtual bool post_press(int id) = 0;
};

// Keys grabbed on the root window of the desktop; presses reach Qt's connection and are posted
// to the registering window as WM_HOTKEY.
class X11HotKeys : public DesktopHotKeys, public QAbstractNativeEventFilter {
 public:
  X11HotKeys() {
    if (QCoreApplication::instance() != nullptr) QCoreApplication::instance()->installNativeEventFilter(this);
  }
  ~X11HotKeys() override {
    if (QCoreApplication::instance() != nullptr) QCoreApplication::instance()->removeNativeEventFilter(this);
  }

  bool register_hot_key(HWND window, int id, uint32_t modifiers, uint32_t vk) override {
    Display* dpy = x11_display();
    if (dpy == nullptr) return false;
    KeySym sym = keysym_of_vk(vk);
    if (sym == NoSymbol) return false;
    KeyCode code = XKeysymToKeycode(dpy, sym);
    if (code == 0) return false;
    // X lets one client grab the same key again without an error, so a combination already held by
    // this program has to be found here and not by the desktop.
    for (const auto& [key, k] : keys_)
      if (k.code == code && k.mask == x11_mask_of(modifiers)) return false;
    // A window and id pair holds one key at a time. The old one is released before the new grab is
    // tried, so after a refusal by the desktop the pair has no key.
    unregister_hot_key(window, id);
    Grab g{window, id, modifiers, vk, code, x11_mask_of(modifiers)};
    g_grab_error = 0;
    XErrorHandler old = XSetErrorHandler(catch_grab_error);
    // X compares modifiers exactly, so Caps Lock (LockMask) and Num Lock (Mod2Mask) need grabs of
    // their own. For Control alone the four masks are 4, 6, 20 and 22.
    for (unsigned extra : {0u, static_cast<unsigned>(LockMask), static_cast<unsigned>(Mod2Mask),
                           static_cast<unsigned>(LockMask | Mod2Mask)})
      XGrabKey(dpy, code, g.mask | extra, DefaultRootWindow(dpy), True, GrabModeAsync, GrabModeAsync);
    // Waits until the server has answered the grabs; otherwise an error could arrive after the old
    // handler is back and g_grab_error would still be 0.
    XSync(dpy, False);
    XSetErrorHandler(old);
    if (g_grab_error != 0) {
      // Some of the four grabs may have succeeded, so all of them are released.
      ungrab(dpy, g);
      debug_printf("hot key %u+%u refused by the desktop (error %d)", modifiers, vk, g_grab_error);
      return false;
    }
    keys_[{window, id}] = g;
    return true;
  }

  bool unregister_hot_key(HWND window, int id) override {
    auto it = keys_.find({window, id});
    if (it == keys_.end()) return false;
    // Without a display there is nothing to release on the server, but the entry is still
    // forgotten.
    if (Display* dpy = x11_display()) ungrab(dpy, it->second);
    keys_.erase(it);
    return true;
  }

  bool nativeEventFilter(const QByteArray& type, void* message, qintptr*) override {
    if (type != "xcb_generic_event_t") return false;
    auto* ev = static_cast<xcb_generic_event_t*>(message);
    if ((ev->response_type & 0x7F) != XCB_KEY_PRESS) return false;
    auto* kp = reinterpret_cast<xcb_key_press_event_t*>(ev);
    // The state also carries Caps Lock, Num Lock and mouse buttons. Keeping just the three
    // modifiers makes it comparable with the stored mask.
    const unsigned mask = kp->state & (ShiftMask | ControlMask | Mod1Mask);
    for (const auto& [key, g] : keys_) {
      if (g.code == kp->detail && g.mask == mask) {
        // The message carries the modifiers and key as registered, not the X codes:
        // Control+Shift+K gives 6 in the low word and 0x4B in the high word.
        PostMessage(g.window, WM_HOTKEY, static_cast<WPARAM>(g.id),
                    MAKELPARAM(static_cast<int>(g.modifiers), static_cast<int>(g.vk)));
        // True ends the handling of this event, so Qt does not also deliver it as an ordinary key
        // press.
        return true;
      }
    }
    return false;
  }

  bool post_press(int id) override {
    // Ids are unique per window, not overall, so when posting to one window fails the search goes
    // on to the next entry with the same id.
    for (const auto& [key, g] : keys_)
      if (g.id == id && PostMessage(g.window, WM_HOTKEY, static_cast<WPARAM>(g.id),
                                    MAKELPARAM(static_cast<int>(g.modifiers), static_cast<int>(g.vk))))
        return true;
    return false;
  }

 private:
  // Holds the key in both forms: modifiers and vk for the WM_HOTKEY message, code and mask for
  // matching X events and releasing the grab.
  struct Grab {
    HWND window;
    int id;
    uint32_t modifiers, vk;
    KeyCode code;
    unsigned mask;
  };
  static void ungrab(Display* dpy, const Grab& g) {
    // These must be the same four masks that register_hot_key grabs, or some combinations would
    // stay taken.
    for (unsigned extra : {0u, static_cast<unsigned>(LockMask), static_cast<unsigned>(Mod2Mask),
                           static_cast<unsigned>(LockMask | Mod2Mask)})
      XUngrabKey(dpy, g.code, g.mask | extra, DefaultRootWindow(dpy));
    XSync(dpy, False);
  }
  std::map<std::pair<HWND, int>, Grab> keys_;
};

// Where no desktop key grab exists (offscreen, other platforms): every registration is refused;
// what was asked is kept, so a test can still press the key.
class NoHotKeys : public DesktopHotKeys {
 public:
  bool register_hot_key(HWND window, int id, uint32_t modifiers, uint32_t vk) override {
    asked_[{window, id}] = {modifiers, vk};
    return false;
  }
  bool unregister_hot_key(HWND window, int id) override {
    asked_.erase({window, id});
    return false;
  }
  bool post_press(int id) override {
    for (const auto& [key, k] : asked_)
      if (key.second == id && PostMessage(key.first, WM_HOTKEY, static_cast<WPARAM>(id),
                                          MAKELPARAM(static_cast<int>(k.first), static_cast<int>(k.second))))
        return true;
    return false;
  }

 private:
  std::map<std::pair<HWND, int>, std::pair<uint32_t, uint32_t>> asked_;  // modifiers and key
};

// Borrows the display and owns the info block, which is allocated once, refilled by each query and
// released with XFree.
class X11IdleTime : public IIdleTime {
 public:
  explicit X11IdleTime(Display* dpy) : dpy_(dpy), info_(XScreenSaverAllocInfo()) {}
  ~X11IdleTime() override {
    if (info_ != nullptr) XFree(info_);
  }
  uint32_t idle_ms() override {
    // A failed query counts as no idle time, so a fault of the extension cannot make the user look
    // away.
    if (info_ == nullptr || !XScreenSaverQueryInfo(dpy_, DefaultRootWindow(dpy_), info_)) return 0;
    return static_cast<uint32_t>(info_->idle);
  }

 private:
  Display* dpy_;
  XScreenSaverInfo* info_;
};

// Both fakes are borrowed: whoever sets them must keep them alive until restore_shell_services()
// is called.
ITrayIcon* g_tray_fake = nullptr;
IHotKeys* g_keys_fake = nullptr;

QtTrayIcon& real_tray() {
  static QtTrayIcon real;
  return real;
}

DesktopHotKeys& real_hot_keys() {
  static std::unique_ptr<DesktopHotKeys> real;
  // The choice is made once. A first call before the application object exists finds no display
  // and leaves NoHotKeys in place for the whole run.
  if (!real) {
    if (x11_display() != nullptr)
      real = std::make_unique<X11HotKeys>();
    else
      real = std::make_unique<NoHotKeys>();
  }
  return *real;
}

// The desktop of the test control: the real tray icon and hot keys.
class ShellTestDesktop : public TestDesktopSource {
 public:
  bool test_tray_click(const QString& button) override {
    // Any text other than "right" or "double" counts as a left click.
    const uint32_t mouse = button == QLatin1String("right")    ? WM_RBUTTONDOWN
                           : button == QLatin1String("double") ? WM_LBUTTONDBLCLK
                                                               : WM_LBUTTONDOWN;
    return real_tray().click(mouse);
  }
  bool test_hot_key(const QString& name) override {
    const uint16_t atom = GlobalFindAtom(name);
    // A hot key's id is its atom less 0xC000, so atom 0xC003 presses id 3. An unknown name gives 0
    // and is stopped by the range test.
    return atom >= 0xC000 && real_hot_keys().post_press(atom - 0xC000);
  }
};

}  // namespace

ITrayIcon* tray_icon() {
  if (g_tray_fake != nullptr) return g_tray_fake;
  return &real_tray();
}

IHotKeys* hot_keys() {
  if (g_keys_fake != nullptr) return g_keys_fake;
  return &real_hot_keys();
}

TestDesktopSource* shell_test_desktop() {
  static ShellTestDesktop desktop;
  return &desktop;
}

void set_shell_services_for_test(ITrayIcon* tray, IHotKeys* keys) {
  if (tray != nullptr) g_tray_fake = tray;
  if (keys != nullptr) g_keys_fake = keys;
}

void restore_shell_services() {
  g_tray_fake = nullptr;
  g_keys_fake = nullptr;
}

// The extension is asked for first, since idle queries depend on it. The returned object keeps
// Qt's display, so it must not be used after the application object is gone.
std::unique_ptr<IIdleTime> make_x11_idle_time() {
  Display* dpy = x11_display();
  if (dpy == nullptr) return nullptr;
  int event_base = 0, error_base = 0;
  if (!XScreenSaverQueryExtension(dpy, &event_base, &error_base)) return nullptr;
  return std::make_unique<X11IdleTime>(dpy);
}

// ---- atoms ----------------------------------------------------------------------------------

namespace {
// Both maps describe the same atoms and must change together; names are stored in lower case. The
// next number only grows, so a deleted atom's number is not given out again.
struct AtomTable {
  QHash<QString, uint16_t> by_name;
  std::map<uint16_t, std::pair<QString, int>> by_atom;  // name and reference count
  uint16_t next = 0xC000;
};
AtomTable& atoms() {
  static AtomTable t;
  return t;
}
}  // namespace

uint16_t GlobalAddAtom(const QString& name) {
  AtomTable& t = atoms();
  const QString key = name.toLower();
  auto it = t.by_name.find(key);
  if (it != t.by_name.end()) {
    ++t.by_atom[it.value()].second;
    return it.value();
  }
  // The last number handed out is 0xFFFE, 16383 in all; after that new names get 0, while known
  // names are still found above. Without this stop the counter would wrap to 0.
  if (t.next == 0xFFFF) return 0;
  uint16_t a = t.next++;
  t.by_name.insert(key, a);
  t.by_atom[a] = {key, 1};
  return a;
}

uint16_t GlobalFindAtom(const QString& name) {
  auto it = atoms().by_name.constFind(name.toLower());
  return it != atoms().by_name.constEnd() ? it.value() : 0;
}

void GlobalDeleteAtom(uint16_t atom) {
  AtomTable& t = atoms();
  auto it = t.by_atom.find(atom);
  if (it == t.by_atom.end()) return;
  // Each add needs its own delete: after two adds and one delete the count is 1 and the name can
  // still be found. The name is removed first because it is read from the entry erased next.
  if (--it->second.second <= 0) {
    t.by_name.remove(it->second.first);
    t.by_atom.erase(it);
  }
}

// The prefix keeps a message from sharing a number with an atom of the same name. Repeated calls
// raise the count and nothing here lowers it, so the number stays fixed.
uint32_t register_window_message(const QString& name) {
  // Atoms and registered messages share the number range, as the desktop's do.
  return GlobalAddAtom(QStringLiteral("message:") + name);
}

// ---- fakes ----------------------------------------------------------------------------------

bool FakeTrayIcon::notify(uint32_t op, const TNotifyIconData& d) {
  // Recorded before any test, so refused calls appear in the list too. The icon's cache key lets a
  // test tell whether the picture changed.
  calls.push_back(Call{op, d.window, d.id, d.callback_message, tray_tip_text(d.tip), d.icon.cacheKey()});
  switch (op) {
    case NIM_ADD:
    case NIM_MODIFY:
      if (op == NIM_MODIFY && !shown) return false;
      // Kept even without a tray, so restart() still knows which window to tell. It takes all
      // fields whatever the flags, while the separate tip follows NIF_TIP.
      last = d;
      last.tip = tray_tip_text(d.tip);
      if (d.flags & NIF_TIP) tip = last.tip;
      if ((d.flags & NIF_INFO) && has_tray) balloons.push_back(d.info);
      shown = has_tray;
      return has_tray;
    case NIM_DELETE: {
      bool was = shown;
      shown = false;
      return was;
    }
    default: return false;
  }
}

bool FakeTrayIcon::click(uint32_t mouse_message) {
  if (!shown) return false;
  return PostMessage(last.window, last.callback_message, last.id, static_cast<LPARAM>(mouse_message));
}

bool FakeTrayIcon::restart() {
  if (last.window == 0) return false;
  // With the icon no longer shown, NIM_MODIFY is refused, so the window has to answer the message
  // with NIM_ADD.
  shown = false;
  return PostMessage(last.window, register_window_message(QStringLiteral("TaskbarCreated")), 0, 0);
}

bool FakeHotKeys::register_hot_key(HWND window, int id, uint32_t modifiers, uint32_t vk) {
  // A combination held under another window or id is refused; the same pair may ask again and its
  // entry is replaced below.
  for (const Key& k : keys)
    if (k.modifiers == modifiers && k.vk == vk && !(k.window == window && k.id == id)) return false;
  unregister_hot_key(window, id);
  keys.push_back(Key{window, id, modifiers, vk});
  return true;
}

bool FakeHotKeys::unregister_hot_key(HWND window, int id) {
  for (auto it = keys.begin(); it != keys.end(); ++it) {
    if (it->window == window && it->id == id) {
      // The erase invalidates the iterator, so the loop must be left at once.
      keys.erase(it);
      return true;
    }
  }
  return false;
}

bool FakeHotKeys::press(uint32_t modifiers, uint32_t vk) {
  // The first match is enough, because register_hot_key lets a combination in just once.
  for (const Key& k : keys) {
    if (k.modifiers == modifiers && k.vk == vk)
      return PostMessage(k.window, WM_HOTKEY, static_cast<WPARAM>(k.id),
                         MAKELPARAM(static_cast<int>(modifiers), static_cast<int>(vk)));
  }
  return false;
}

}  // namespace kv
