// TForm: the client's top-level window on a Qt widget, with the form events the client's windows
// implement (FormCreate, FormShow, FormCloseQuery, FormClose, FormResize, FormShortCut,
// FormDestroy), a window handle from the registry, and a window procedure WndProc that receives
// both the numbered messages posted or sent to the handle and the Qt events turned into window
// messages (WM_SIZE, WM_ACTIVATE, WM_KEYDOWN, WM_MOUSEWHEEL, WM_NCHITTEST, WM_SETCURSOR,
// WM_NCLBUTTONDOWN, WM_LBUTTONDOWN, WM_GETMINMAXINFO, WM_SYSCOMMAND from the window's close
// button, ...). A derived form overrides WndProc and calls TForm::WndProc for the default handling.
//
// TApplication: the application object (hidden application window, main form, message loop).
//
// What later windows rely on:
// - find<T>(name) and FindComponent(name) look among the form's own components only (never those
//   of a form inside it) and return a component of that name only when it is a T.
// - A form closed with caFree leaves the registry before its FormDestroy runs: messages still
//   queued for it are dropped (their payloads freed) and later posts to its handle fail.
// - Key presses reach FormShortCut through one event filter shared by every form.
// - Debug builds stop the program when a form or control is touched from a thread other than the
//   interface thread (KV_ASSERT_UI_THREAD in controls.h).
//
// Ownership: a form is created with create_form<T>() or Application->CreateForm(); it frees
// itself when its close action is caFree, otherwise its creator deletes it. Controls are its Qt
// children. Not thread-safe: user interface thread only; other threads reach a form only through
// PostMessage / SendMessage with its Handle().
#pragma once
#include <QWidget>

#include <memory>
#include <utility>

#include "client/platform/canvas.h"
#include "client/platform/controls.h"
#include "client/platform/messages.h"
#include "client/platform/property.h"
#include "client/platform/timer.h"

namespace kv {

enum TCloseAction { caNone, caHide, caFree, caMinimize };
enum TWindowState { wsNormal, wsMinimized, wsMaximized };

// The key of a shortcut check: CharCode is the VK_ key, KeyData holds the KF_ modifier flags.
struct TWMKey {
  uint32_t CharCode = 0;
  uint32_t KeyData = 0;
};

class TForm : public QWidget, public MessageSink {
 public:
  explicit TForm(QWidget* parent = nullptr);
  ~TForm() override;

  HWND Handle() const { return handle_; }
  // The form's class name ("Tfrm_messageform"): the most derived class, without namespaces.
  QString ClassName() const;

  // ---- the form events; derived forms override the ones they use ----
  virtual void FormCreate(TObject* Sender) {}
  virtual void FormShow(TObject* Sender) {}
  virtual void FormCloseQuery(TObject* Sender, bool& CanClose) {}
  virtual void FormClose(TObject* Sender, TCloseAction& Action) {}
  virtual void FormResize(TObject* Sender) {}
  virtual void FormShortCut(TWMKey& Msg, bool& Handled) {}
  virtual void FormDestroy(TObject* Sender) {}

  // The window procedure; TForm's own is the default handling.
  virtual void WndProc(TMessage& Message);
  LRESULT Perform(UINT msg, WPARAM wparam = 0, LPARAM lparam = 0);
  // A typed number goes through its own perform().
  template <UINT N, class W, class L, TMessageWay Way>
  LRESULT Perform(TMessageOf<N, W, L, Way>, WPARAM = 0, LPARAM = 0) = delete;

  // Runs FormCreate once (create_form and CreateForm call it after construction).
  void run_create();
  void Show();
  void Hide();
  // Runs the close query and, when it allows, the close with its action (caHide by default;
  // the main form's close ends the application). True when the form closed.
  bool Close();
  void BringToFront();
  // Makes a borderless window (the skinned forms paint their own frame).
  void set_frameless(bool on);

  TProperty<QString> Caption;
  TProperty<int> Left, Top, Width, Height, ClientWidth, ClientHeight;
  TProperty<bool> Visible;
  TProperty<TWindowState> WindowState;
  TProperty<TColor> Color;
  int32_t Tag = 0;
  TFont Font;

  // A control of this form, made a child of `parent` (the form when null) and named by its name
  // in the form (`but_ok`).
  template <class T>
  T* make(const char* name, QWidget* parent = nullptr) {
    T* c = new T(parent != nullptr ? parent : this);
    c->setObjectName(QString::fromUtf8(name));
    return c;
  }
  // A timer, menu or image list of this form (not a widget).
  template <class T, class... A>
  T* make_component(const char* name, A&&... args) {
    T* c = new T(this, std::forward<A>(args)...);
    c->setObjectName(QString::fromUtf8(name));
    return c;
  }
  // Finds a component of this form by name; null when the form has none of that name that is a T.
  // Components of forms inside this one are not this form's.
  template <class T = QObject>
  T* find(const QString& name) const {
    for (QObject* o : findChildren<QObject*>(name)) {
      if (!owns(o)) continue;
      if (T* t = dynamic_cast<T*>(o)) return t;
    }
    return nullptr;
  }
  QObject* FindComponent(const QString& name) const { return find<QObject>(name); }
  // True when the object belongs to this form and not to a form inside it.
  bool owns(const QObject* o) const;

  // A canvas with the form's font for measuring text (DT_CALCRECT) outside painting.
  TCanvas* Canvas();

  // Counts of the events run so far (for tests and diagnostics).
  bool created() const { return created_; }
  // True once a close with caFree has taken the form out of the registry.
  bool closing_free() const { return dead_; }
  // Event filters the forms have installed on the application (one for all of them).
  static int key_filters_installed();

 protected:
  bool event(QEvent* e) override;
  void closeEvent(QCloseEvent* e) override;
  void deliver_message(TMessage& m) override { WndProc(m); }

 private:
  void query_min_max();
  // Takes the handle out of the registry and drops what is still queued for the form.
  void retire_handle();

  HWND handle_ = 0;
  bool created_ = false;
  bool dead_ = false;
  bool closing_from_qt_ = false;
  bool in_min_max_ = false;
  QImage measure_image_;
  std::unique_ptr<TCanvas> measure_canvas_;
};

// Creates a form and runs its FormCreate.
template <class T, class... A>
T* create_form(A&&... args) {
  T* form = new T(std::forward<A>(args)...);
  form->run_create();
  return form;
}

class TApplication : public TMsgWindow {
 public:
  TApplication();
  ~TApplication() override;

  TForm* MainForm = nullptr;
  QString Title;
  bool ShowMainForm = true;
  bool MainFormOnTaskBar = true;
  bool ShowHint = true;

  // Creates a form, records the first one as the main form, and runs its FormCreate.
  template <class T, class... A>
  T* CreateForm(T*& ref, A&&... args) {
    T* form = new T(std::forward<A>(args)...);
    ref = form;
    if (MainForm == nullptr) MainForm = form;
    form->run_create();
    return form;
  }
  // Shows the main form when ShowMainForm is set, then runs the message loop until Terminate.
  int Run();
  void Terminate();
  // Handles the messages that are waiting, once.
  void ProcessMessages();
  // The application window is never shown; kept for the calls that hide it.
  void ShowApplicationWindow(int sw_command) { (void)sw_command; }
};

// The application object of the running program (null before one is made).
extern TApplication* Application;

// The work area of the screen that shows `anchor` (the primary screen without one or off every
// screen); empty when there is no screen.
QRect work_area_of(const QWidget* anchor);
// Moves a window into `area`: a window larger than the area keeps its top-left corner in it.
void keep_inside(QWidget* window, const QRect& area);
// Centres a window on the work area of the screen that shows `anchor`.
void centre_on_screen_of(QWidget* window, const QWidget* anchor);
// A window that shows less than a strip of `strip` pixels on every screen (a place kept from a
// screen that has gone, a size from a larger one) moves into the work area of the primary screen;
// one that shows at least the strip somewhere stays (a window docked at an edge shows 4 pixels).
// True when it moved. Every form runs this as it is shown.
bool bring_onto_a_screen(QWidget* window, int strip = 4);
// The sizing cursor of a border hit-test code (HTTOP ... HTBOTTOMRIGHT); false for any other code.
bool sizing_cursor_of(int hit, Qt::CursorShape& shape);

}  // namespace kv
