/*
 * Joins Qt's events to a window procedure in the Windows manner. TForm::event turns a Qt event
 * into a numbered message, Perform wraps it in a TMessage, and the virtual WndProc answers it, so
 * a derived form can step in before the default turns the message back into a Qt call such as a
 * system move or resize. Closing takes the same road: closeEvent sends SC_CLOSE, which leads
 * through WM_CLOSE to Close(), where the form's handlers decide. A message posted to the handle
 * arrives as an event too, until a close with caFree marks the form dead. The functions at the end
 * place windows within a screen's work area.
 */
#include "client/platform/forms.h"

#include <QApplication>
#include <QCloseEvent>
#include <QCursor>
#include <QGuiApplication>
#include <QKeyEvent>
#include <QMouseEvent>
#include <QPointer>
#include <QScreen>
#include <QWheelEvent>
#include <QWindow>

#include <algorithm>

#include <cxxabi.h>

#include <cstdlib>
#include <typeinfo>
#include <vector>

#include "client/platform/controls.h"
#include "client/platform/services.h"

namespace kv {

TApplication* Application = nullptr;

namespace {

// The x goes into the low word and the y into the high word, so each coordinate has 16 bits: an x
// of -10 travels as 0xFFF6 and has to be read back as a signed 16-bit number.
LPARAM pack(const QPoint& p) { return MAKELPARAM(p.x(), p.y()); }

// Gives every key press inside a form to the form's FormShortCut first, as shortcut handling
// runs before the focused control sees the key. One filter on the application serves every form.
class ShortcutFilter : public QObject {
 public:
  explicit ShortcutFilter(QObject* parent) : QObject(parent) {}
  // Returning true ends the key press here and the focused control does not get it; false lets Qt
  // deliver it as usual. Presses in windows that are not a TForm, or in a form already closed with
  // caFree, pass through untouched.
  bool eventFilter(QObject* target, QEvent* e) override {
    if (e->type() != QEvent::KeyPress) return false;
    auto* w = qobject_cast<QWidget*>(target);
    if (w == nullptr) return false;
    auto* form = dynamic_cast<TForm*>(w->window());
    if (form == nullptr || form->closing_free()) return false;
    auto* k = static_cast<QKeyEvent*>(e);
    // A key that is passed up to the parents reaches this filter again: check it once.
    if (k == last_event_ && last_target_ != nullptr && w != last_target_ && w->isAncestorOf(last_target_))
      return false;
    last_event_ = k;
    last_target_ = w;
    TWMKey msg;
    msg.CharCode = vk_of_qt_key(k->key());
    uint32_t mods = 0;
    if (k->modifiers() & Qt::ShiftModifier) mods |= KF_SHIFT;
    if (k->modifiers() & Qt::ControlModifier) mods |= KF_CONTROL;
    if (k->modifiers() & Qt::AltModifier) mods |= KF_ALT;
    msg.KeyData = mods;
    bool handled = false;
    form->FormShortCut(msg, handled);
    return handled;
  }

 private:
  const QKeyEvent* last_event_ = nullptr;
  // Set to null by Qt when the widget is destroyed, which a shortcut handler may cause, so the
  // ancestor test above does not touch a deleted widget.
  QPointer<QWidget> last_target_;
};

// The one shortcut filter, made with the first form and owned by the application object.
QPointer<ShortcutFilter> g_shortcut_filter;
// Rises when a filter is installed and falls when that filter is destroyed, so it returns to 0
// once the application object has taken its filter with it.
int g_key_filters = 0;

// Does nothing while there is no application object or the filter already stands. A form made
// after a new application object has replaced the old one installs a fresh filter, since the
// QPointer is null again by then.
void install_shortcut_filter() {
  QCoreApplication* app = QCoreApplication::instance();
  if (app == nullptr || g_shortcut_filter != nullptr) return;
  g_shortcut_filter = new ShortcutFilter(app);
  app->installEventFilter(g_shortcut_filter);
  ++g_key_filters;
  QObject::connect(g_shortcut_filter, &QObject::destroyed, [] { --g_key_filters; });
}

// The direction is what a sizing command adds to SC_SIZE, from 1 to 8; any other number gives no
// edge.
Qt::Edges edges_of_size_command(uint32_t dir) {
  switch (dir) {
    case 1: return Qt::LeftEdge;
    case 2: return Qt::RightEdge;
    case 3: return Qt::TopEdge;
    case 4: return Qt::TopEdge | Qt::LeftEdge;
    case 5: return Qt::TopEdge | Qt::RightEdge;
    case 6: return Qt::BottomEdge;
    case 7: return Qt::BottomEdge | Qt::LeftEdge;
    case 8: return Qt::BottomEdge | Qt::RightEdge;
    default: return {};
  }
}

// A press on a control under the pointer that answers the mouse itself (enabled, with a press,
// release or click handler).
bool pressed_on_a_control(QWidget* form, QPoint local) {
  // childAt gives the deepest widget, which may be a plain label on a button, so the walk goes up
  // through the parents until one qualifies or the form itself is reached. A disabled control is
  // passed over, but a parent of it may still qualify.
  for (QWidget* w = form->childAt(local); w != nullptr && w != form; w = w->parentWidget()) {
    const auto* control = dynamic_cast<const TControlProps*>(w);
    if (control != nullptr && w->isEnabled() && control->handles_mouse()) return true;
  }
  return false;
}

}  // namespace

// The properties read and write the live state of the widget, so a move or resize made by the user
// shows in them at once. Qt's width() and height() leave out the window frame, which is why Width
// and ClientWidth share the same functions; x() and y() include it.
TForm::TForm(QWidget* parent)
    : QWidget(parent, Qt::Window),
      Caption([this] { return windowTitle(); }, [this](const QString& v) { setWindowTitle(v); }),
      Left([this] { return x(); }, [this](const int& v) { move(v, y()); }),
      Top([this] { return y(); }, [this](const int& v) { move(x(), v); }),
      Width([this] { return width(); }, [this](const int& v) { resize(v, height()); }),
      Height([this] { return height(); }, [this](const int& v) { resize(width(), v); }),
      ClientWidth([this] { return width(); }, [this](const int& v) { resize(v, height()); }),
      ClientHeight([this] { return height(); }, [this](const int& v) { resize(width(), v); }),
      Visible([this] { return isVisible(); }, [this](const bool& v) { v ? Show() : Hide(); }),
      WindowState(
          [this] { return isMinimized() ? wsMinimized : isMaximized() ? wsMaximized : wsNormal; },
          [this](const TWindowState& s) {
            // setWindowState replaces the whole set of flags, so asking for wsMinimized also drops
            // a maximized flag the window had.
            Qt::WindowStates st = s == wsMinimized   ? Qt::WindowMinimized
                                  : s == wsMaximized ? Qt::WindowMaximized
                                                     : Qt::WindowNoState;
            setWindowState(st);
          }),
      Color([this] { return from_qcolor(palette().color(QPalette::Window)); },
            [this](const TColor& c) {
              QPalette p = palette();
              p.setColor(QPalette::Window, to_qcolor(c));
              setPalette(p);
              setAutoFillBackground(true);
            }) {
  KV_ASSERT_UI_THREAD(this);
  handle_ = window_registry().register_window(this, this);
  // Without tracking, Qt reports moves only while a button is held, and the hit test that picks
  // the sizing cursor would not run as the pointer passes over a border.
  setMouseTracking(true);
  install_shortcut_filter();
}

int TForm::key_filters_installed() { return g_key_filters; }

// The nearest TForm above the object decides. The search begins at its parent, so a form does not
// own itself, and null belongs to no form.
bool TForm::owns(const QObject* o) const {
  for (const QObject* p = o != nullptr ? o->parent() : nullptr; p != nullptr; p = p->parent()) {
    if (p == this) return true;
    if (dynamic_cast<const TForm*>(p) != nullptr) return false;  // a form inside this one
  }
  return false;
}

// The order matters: dead_ makes event() drop a message that still gets through, leaving the
// registry stops new posts, and the queue is emptied last so that nothing posted between the steps
// stays behind.
void TForm::retire_handle() {
  dead_ = true;
  window_registry().unregister_window(handle_);
  handle_ = 0;
  // Messages already queued are dropped now, with their payloads.
  QCoreApplication::removePostedEvents(this, message_event_type());
}

TForm::~TForm() {
  window_registry().unregister_window(handle_);
  // The derived form is gone by now: its controls must not call its handlers while Qt tears the
  // children down.
  for (QWidget* child : findChildren<QWidget*>()) {
    if (auto* c = dynamic_cast<TControlProps*>(child)) c->detach();
  }
  // Cleared so that Run and Close do not compare with or show a form that is gone.
  if (Application != nullptr && Application->MainForm == this) Application->MainForm = nullptr;
}

// Takes the text after the last "::" of the demangled type name, so "kv::Tfrm_messageform" gives
// "Tfrm_messageform"; if demangling fails, the raw name is used. Inside a constructor or
// destructor typeid names the class being built or torn down, not the most derived one.
QString TForm::ClassName() const {
  const char* mangled = typeid(*this).name();
  int status = 0;
  char* plain = abi::__cxa_demangle(mangled, nullptr, nullptr, &status);
  QString name = QString::fromUtf8(status == 0 && plain != nullptr ? plain : mangled);
  // The demangler allocates its result with malloc, so it is released with free, which also
  // accepts the null of a failed call.
  std::free(plain);
  int cut = name.lastIndexOf(QStringLiteral("::"));
  return cut >= 0 ? name.mid(cut + 2) : name;
}

// Kept apart from the constructor because a virtual call made there would reach TForm's empty
// handlers instead of the derived form's. created_ is set before the handlers run, so a handler
// that leads back here does not start them twice.
void TForm::run_create() {
  KV_ASSERT_UI_THREAD(this);
  if (created_) return;
  created_ = true;
  Perform(WM_CREATE);
  FormCreate(this);
}

// Calls the window procedure directly, without the queue, and returns once it has answered. The
// message lives on this stack frame, so a handler must not keep a reference to it.
LRESULT TForm::Perform(UINT msg, WPARAM wparam, LPARAM lparam) {
  KV_ASSERT_UI_THREAD(this);
  TMessage m{msg, wparam, lparam, 0, nullptr};
  WndProc(m);
  return m.Result;
}

void TForm::Show() {
  KV_ASSERT_UI_THREAD(this);
  show();
  raise();
}

void TForm::Hide() {
  KV_ASSERT_UI_THREAD(this);
  hide();
}

void TForm::BringToFront() {
  KV_ASSERT_UI_THREAD(this);
  raise();
  activateWindow();
}

// Changing a window flag makes Qt hide a visible window, hence the state is read first and show()
// called after. That show is a real one: FormShow and the on-screen check run again.
void TForm::set_frameless(bool on) {
  bool was_visible = isVisible();
  setWindowFlag(Qt::FramelessWindowHint, on);
  if (was_visible) show();
}

// Two handlers can stop the close: FormCloseQuery by clearing the flag, and FormClose by choosing
// caNone. Any other action returns true, caMinimize included, although the form then stays on the
// taskbar or desktop. A form already closed with caFree returns false without asking again.
bool TForm::Close() {
  KV_ASSERT_UI_THREAD(this);
  if (dead_) return false;
  bool can_close = true;
  FormCloseQuery(this, can_close);
  if (!can_close) return false;
  TCloseAction action = caHide;
  FormClose(this, action);
  if (action == caNone) return false;
  // For the main form the chosen action no longer matters, once it isn't caNone: the form is
  // hidden and the message loop told to end, and even caFree leaves the object to its creator.
  if (Application != nullptr && Application->MainForm == this) {
    hide();
    Application->Terminate();
    return true;
  }
  switch (action) {
    case caMinimize: showMinimized(); break;
    case caFree:
      // Hiding runs the window procedure once more, with WM_SHOWWINDOW, so it comes while the
      // handle is still registered.
      hide();
      // Nothing queued for the form reaches its window procedure once its state is gone.
      retire_handle();
      if (nested_loop_running()) {
        // Closed inside a dialog's loop, perhaps one that a handler of this form opened and
        // returns to: its dialogs are cancelled, and the form goes once every such loop has
        // returned.
        reject_dialogs_of(this);
        // The form may be deleted by its parent or creator before the loops return; the QPointer
        // then turns null and the callback does nothing.
        QPointer<TForm> self(this);
        after_nested_loops([self] {
          if (self == nullptr) return;
          self->FormDestroy(self);
          self->deleteLater();
        });
        break;
      }
      // Called here, while the derived form is whole, as a virtual call from ~TForm would not
      // reach its override. deleteLater rather than delete, because this close may have been
      // started by one of the form's own handlers, which still has to return.
      FormDestroy(this);
      deleteLater();
      break;
    default: hide(); break;
  }
  return true;
}

// One pixel is enough, since measuring needs a paint device but draws nothing. The font is copied
// again on each call, so a change to Font is picked up and a font the caller set on the canvas is
// overwritten. The canvas belongs to the form.
TCanvas* TForm::Canvas() {
  if (!measure_canvas_) {
    measure_image_ = QImage(1, 1, QImage::Format_RGB32);
    measure_canvas_ = std::make_unique<TCanvas>(&measure_image_);
  }
  *measure_canvas_->Font = Font;
  return measure_canvas_.get();
}

// Offers the current limits to WM_GETMINMAXINFO and makes the minimum that comes back the widget's
// own. Setting it can resize the window, and the Resize event leads here again; in_min_max_ ends
// that round at once.
void TForm::query_min_max() {
  if (in_min_max_) return;
  in_min_max_ = true;
  MINMAXINFO mmi;
  QRect work = screen() != nullptr ? screen()->availableGeometry() : QRect(0, 0, 1920, 1080);
  mmi.ptMaxPosition = POINT{work.x(), work.y()};
  mmi.ptMaxSize = POINT{work.width(), work.height()};
  mmi.ptMinTrackSize = POINT{minimumWidth(), minimumHeight()};
  // An unlimited widget reports a maximum of 16777215, which is cut to 32767, the largest signed
  // 16-bit value.
  mmi.ptMaxTrackSize = POINT{std::min(maximumWidth(), 32767), std::min(maximumHeight(), 32767)};
  WM_GETMINMAXINFO.perform(this, TNoArg{}, &mmi);
  QSize min(mmi.ptMinTrackSize.x, mmi.ptMinTrackSize.y);
  if (min != minimumSize()) setMinimumSize(min);
  in_min_max_ = false;
}

// Leaves shape as it was for a code that is not a border. Opposite corners share a diagonal, so
// the top left and the bottom right get the same cursor.
bool sizing_cursor_of(int hit, Qt::CursorShape& shape) {
  switch (hit) {
    case HTTOP:
    case HTBOTTOM:
      shape = Qt::SizeVerCursor;
      return true;
    case HTLEFT:
    case HTRIGHT:
      shape = Qt::SizeHorCursor;
      return true;
    case HTTOPLEFT:
    case HTBOTTOMRIGHT:
      shape = Qt::SizeFDiagCursor;
      return true;
    case HTTOPRIGHT:
    case HTBOTTOMLEFT:
      shape = Qt::SizeBDiagCursor;
      return true;
    default:
      return false;
  }
}

void TForm::WndProc(TMessage& m) {
  switch (m.Msg) {
    case WM_NCHITTEST: m.Result = HTCLIENT; return;
    case WM_SETCURSOR: {
      // The hit-test code comes in the low word, where the MouseMove case of event() packs it.
      int hit = LOWORD(static_cast<uintptr_t>(m.LParam));
      Qt::CursorShape shape = Qt::ArrowCursor;
      if (!sizing_cursor_of(hit, shape)) shape = Qt::ArrowCursor;
      setCursor(shape);
      m.Result = 1;
      return;
    }
    case WM_NCLBUTTONDOWN: {
      int hit = static_cast<int>(m.WParam);
      if (hit == HTCAPTION) {
        if (windowHandle() != nullptr) windowHandle()->startSystemMove();
      } else if (hit >= HTLEFT && hit <= HTBOTTOMRIGHT) {
        // The border codes run from HTLEFT, 10, to HTBOTTOMRIGHT, 17, so taking off 9 gives
        // directions 1 to 8: a press on the left border becomes SC_SIZE + 1 and then Qt::LeftEdge.
        // It goes through Perform again so that an override sees the sizing command too.
        Perform(WM_SYSCOMMAND, SC_SIZE + static_cast<uint32_t>(hit - 9), m.LParam);
      }
      return;
    }
    case WM_NCLBUTTONDBLCLK:
      if (static_cast<int>(m.WParam) == HTCAPTION)
        Perform(WM_SYSCOMMAND, isMaximized() ? SC_RESTORE_DBLCLK : SC_MAXIMIZE_DBLCLK, m.LParam);
      return;
    case WM_SYSCOMMAND: {
      uint32_t cmd = static_cast<uint32_t>(m.WParam);
      // SC_SIZE without a direction does not match here and ends in the default below, which
      // ignores it. windowHandle() is null until the native window exists, hence the check.
      if (cmd > SC_SIZE && cmd <= SC_SIZE + 8) {
        if (windowHandle() != nullptr) windowHandle()->startSystemResize(edges_of_size_command(cmd - SC_SIZE));
        return;
      }
      switch (cmd) {
        case SC_CLOSE: Perform(WM_CLOSE); return;
        case SC_MINIMIZE: showMinimized(); return;
        case SC_MAXIMIZE:
        case SC_MAXIMIZE_DBLCLK: showMaximized(); return;
        case SC_RESTORE:
        case SC_RESTORE_DBLCLK: showNormal(); return;
        case SC_MOVE:
          if (windowHandle() != nullptr) windowHandle()->startSystemMove();
          return;
        default: return;
      }
    }
    case WM_CLOSE: Close(); return;
    case WM_QUERYENDSESSION: m.Result = 1; return;
    case WM_SETFOCUS: setFocus(); return;
    default: m.Result = 0; return;
  }
}

// For resize, show and hide, Qt's handling comes first, so handlers find the widget in its new
// state; for activation and keys the message comes first.
bool TForm::event(QEvent* e) {
  if (e->type() == message_event_type()) {
    if (dead_) return true;  // closed with caFree: dropped (the event frees its payload)
    return dispatch_message_event(e, this);
  }
  switch (e->type()) {
    case QEvent::Resize: {
      bool r = QWidget::event(e);
      uint32_t kind = isMinimized() ? SIZE_MINIMIZED : isMaximized() ? SIZE_MAXIMIZED : SIZE_RESTORED;
      Perform(WM_SIZE, kind, MAKELPARAM(width(), height()));
      // Children are aligned before FormResize, so that handler sees their new places and can
      // still adjust them.
      align_children(this);
      query_min_max();
      FormResize(this);
      return r;
    }
    case QEvent::Show: {
      bool r = QWidget::event(e);
      query_min_max();
      Perform(WM_SHOWWINDOW, 1, 0);
      FormShow(this);
      // Comes after FormShow, which may have moved the form itself. Maximized and full-screen
      // windows are left out because their place is not the form's to choose.
      if (isWindow() && !isMaximized() && !isFullScreen()) bring_onto_a_screen(this);
      return r;
    }
    case QEvent::Hide: {
      bool r = QWidget::event(e);
      Perform(WM_SHOWWINDOW, 0, 0);
      return r;
    }
    case QEvent::WindowActivate:
      Perform(WM_ACTIVATE, WA_ACTIVE, 0);
      return QWidget::event(e);
    case QEvent::WindowDeactivate:
      Perform(WM_ACTIVATE, WA_INACTIVE, 0);
      return QWidget::event(e);
    case QEvent::KeyPress:
    case QEvent::KeyRelease: {
      auto* k = static_cast<QKeyEvent*>(e);
      Perform(e->type() == QEvent::KeyPress ? WM_KEYDOWN : WM_KEYUP, vk_of_qt_key(k->key()),
              static_cast<LPARAM>(shift_of(k->modifiers()) << 16));
      return QWidget::event(e);
    }
    case QEvent::Wheel: {
      auto* wh = static_cast<QWheelEvent*>(e);
      // The delta goes through 16 bits so that a negative one does not spill over the upper half:
      // -120 becomes 0xFF88, and the parameter 0xFF880000 plus the shift state. The position is in
      // screen coordinates here, while button messages carry it relative to the form.
      int delta = wh->angleDelta().y();
      Perform(WM_MOUSEWHEEL,
              (static_cast<WPARAM>(static_cast<uint16_t>(static_cast<int16_t>(delta))) << 16) |
                  shift_of(wh->modifiers(), wh->buttons()),
              pack(wh->globalPosition().toPoint()));
      return true;
    }
    case QEvent::MouseButtonPress:
    case QEvent::MouseButtonDblClick: {
      auto* me = static_cast<QMouseEvent*>(e);
      QPoint global = me->globalPosition().toPoint();
      // A press that a control under the pointer answered itself (a button drawn on a picture
      // leaves it unaccepted, so it comes on here) is a press in the client area, whatever the
      // form answers for the point: a form that is moved from its empty areas does not start a
      // move under a button.
      int hit = pressed_on_a_control(this, me->position().toPoint())
                    ? HTCLIENT
                    : static_cast<int>(Perform(WM_NCHITTEST, 0, pack(global)));
      // Only the left button starts a move or resize; a right press on the caption goes on below
      // as an ordinary WM_RBUTTONDOWN.
      if (hit != HTCLIENT && me->button() == Qt::LeftButton) {
        Perform(e->type() == QEvent::MouseButtonPress ? WM_NCLBUTTONDOWN : WM_NCLBUTTONDBLCLK,
                static_cast<WPARAM>(hit), pack(global));
        return true;
      }
      UINT msg = me->button() == Qt::RightButton ? WM_RBUTTONDOWN
                 : e->type() == QEvent::MouseButtonDblClick ? WM_LBUTTONDBLCLK
                                                              : WM_LBUTTONDOWN;
      Perform(msg, shift_of(me->modifiers(), me->buttons()), pack(me->position().toPoint()));
      return true;
    }
    case QEvent::MouseButtonRelease: {
      auto* me = static_cast<QMouseEvent*>(e);
      Perform(me->button() == Qt::RightButton ? WM_RBUTTONUP : WM_LBUTTONUP,
              shift_of(me->modifiers(), me->buttons()), pack(me->position().toPoint()));
      return true;
    }
    case QEvent::MouseMove: {
      auto* me = static_cast<QMouseEvent*>(e);
      // Each move asks for the hit test first, hands the answer to WM_SETCURSOR, and reports the
      // move last. A form that answers WM_NCHITTEST with border codes therefore gets sizing
      // cursors without further code.
      int hit = static_cast<int>(Perform(WM_NCHITTEST, 0, pack(me->globalPosition().toPoint())));
      Perform(WM_SETCURSOR, handle_, MAKELPARAM(hit, static_cast<int>(WM_MOUSEMOVE)));
      Perform(WM_MOUSEMOVE, shift_of(me->modifiers(), me->buttons()), pack(me->position().toPoint()));
      return true;
    }
    default: return QWidget::event(e);
  }
}

void TForm::closeEvent(QCloseEvent* e) {
  if (closing_from_qt_) {
    e->accept();
    return;
  }
  // The window's close button: the form decides through WM_SYSCOMMAND SC_CLOSE.
  e->ignore();
  // The event was ignored first, as Qt would otherwise hide the window by itself whatever the
  // form's handlers answer.
  Perform(WM_SYSCOMMAND, SC_CLOSE, 0);
}

TApplication::TApplication() {
  Application = this;
  // By default Qt ends the loop when the last window closes, which would stop a program whose
  // forms are merely hidden for a while. The cast gives null when no QGuiApplication exists, and
  // the setting is skipped.
  if (auto* gui = qobject_cast<QGuiApplication*>(QCoreApplication::instance()))
    gui->setQuitOnLastWindowClosed(false);
  watch_application_quit();
}

TApplication::~TApplication() {
  // A newer application object may have taken the pointer over; it is then left alone.
  if (Application == this) Application = nullptr;
}

int TApplication::Run() {
  if (MainForm != nullptr && ShowMainForm) MainForm->Show();
  return QCoreApplication::exec();
}

void TApplication::Terminate() { ui_quit(0); }

void TApplication::ProcessMessages() { QCoreApplication::processEvents(); }

// The centre of the frame picks the screen, so a window across two screens counts for the one that
// holds its middle. If that point lies on no screen, the screen Qt assigns to the widget is used,
// then the primary one.
QRect work_area_of(const QWidget* anchor) {
  QScreen* screen = nullptr;
  if (anchor != nullptr) screen = QGuiApplication::screenAt(anchor->frameGeometry().center());
  if (screen == nullptr && anchor != nullptr) screen = anchor->screen();
  if (screen == nullptr) screen = QGuiApplication::primaryScreen();
  return screen != nullptr ? screen->availableGeometry() : QRect();
}

void keep_inside(QWidget* window, const QRect& area) {
  if (window == nullptr || area.isEmpty()) return;
  // QRect::right() is the last pixel inside, hence the + 1. In an area 1920 wide starting at 0, a
  // window 500 wide at x 1700 moves to 1420. One 3000 wide would get -1080, and the max below
  // brings it back to 0, so that step has to come second.
  int x = std::min(window->x(), area.right() + 1 - window->width());
  int y = std::min(window->y(), area.bottom() + 1 - window->height());
  x = std::max(x, area.left());
  y = std::max(y, area.top());
  if (x != window->x() || y != window->y()) window->move(x, y);
}

bool bring_onto_a_screen(QWidget* window, int strip) {
  if (window == nullptr || !window->isWindow()) return false;
  const QRect frame = window->frameGeometry();
  std::vector<QRect> screens;
  for (QScreen* s : QGuiApplication::screens()) screens.push_back(s->geometry());
  const RECT primary = services().screen->screen_rect();
  const RECT work = services().screen->work_area();
  screens.emplace_back(primary.left, primary.top, primary.right - primary.left, primary.bottom - primary.top);
  for (const QRect& s : screens) {
    // The strip must show on one screen in both directions; parts on different screens are not
    // added up. With a strip of 4, a frame 500 wide at x -497 shows 3 pixels and is moved.
    const QRect shown = s.intersected(frame);
    if (shown.width() >= strip && shown.height() >= strip) return false;
  }
  const QRect area(work.left, work.top, work.right - work.left, work.bottom - work.top);
  if (area.isEmpty()) return false;
  keep_inside(window, area);
  return true;
}

void centre_on_screen_of(QWidget* window, const QWidget* anchor) {
  const QRect area = work_area_of(anchor);
  if (window == nullptr || area.isEmpty()) return;
  // An 800 wide window in a 1920 wide area starts 560 from its left edge. A window larger than the
  // area gets a negative offset, which keep_inside then corrects.
  window->move(area.left() + (area.width() - window->width()) / 2, area.top() + (area.height() - window->height()) / 2);
  keep_inside(window, area);
}

}  // namespace kv
