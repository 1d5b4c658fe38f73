// TestControl: the one way GUI road tests drive a real client program and read its state.
//
// It exists only when the environment variable KORVU_TEST_CONTROL names a socket path whose
// folder belongs to the user and is closed to everyone else (mode 0700, as a test's temporary
// folder is); without the variable the program opens no control socket at all. The socket is a
// Unix stream socket of mode 0600; a connection from another user is closed at once.
//
// Protocol: one JSON object per line each way. Every request has "cmd"; every answer has "ok"
// (true or false) and, when false, "error". Windows are named by "window": the class name of a
// form ("Tfrm_korvu_mainform"), its object name or its title; a message box is "QMessageBox".
// Controls are named by "control": the control's name in its form ("but_login", "tvw_mainlist",
// "mmu_xexit"), a button's text in a message box, or "#Class" for the first control on show of a
// class that has no name (the toolkit's own dialogs: "#QLineEdit" in the one-line input box).
//
//   {"cmd":"ping"}                                   -> {"ok":true,"pid":N,"work_area":{"x","y","w","h"}}
//        (the primary screen less the desktop's panels)
//   {"cmd":"windows"}                                -> {"ok":true,"windows":[{"class","name",
//        "title","kind" ("form", "message_box", "menu", "other"),"visible","minimized","on_top"
//        (kept above other windows),"x","y","w","h","text" (a message box's text)}]}
//   {"cmd":"read","window":W}                        -> {"ok":true,"facts":{...},"controls":[{"name",
//        "type","text","visible","enabled","checked","x","y","w","h"}]}; "facts" is what the form
//        itself reports (TestFactSource), e.g. the main window's phase
//   {"cmd":"rows","window":W,"control":C}            -> {"ok":true,"rows":[{"text","level",
//        "expanded","selected"}...]} of a tree or list control
//   {"cmd":"click","window":W,"control":C[,"button":"double"]} -> {"ok":true}: the click is queued;
//        "button":"hover" instead moves the pointer into the control's middle and rests there
//        (on an item of an open menu: onto the item, followed by the request for its hint),
//        "button":"leave" moves it out of the control again;
//        "button":"right" right-clicks the control's middle (a scrolled view's viewport) and asks
//        for its context menu as the desktop does (a right click on a row asks for it too)
//   {"cmd":"row","window":W,"control":C,"row":N,"button":B}
//                                                    -> {"ok":true}: a mouse click on row N (in the
//        order of "rows") of a tree control, B "left", "right" or "double"; the row is scrolled into
//        view and the press and release queued; fails for a row not shown (a collapsed parent).
//        B "hover": the pointer moves onto the row's start (its picture) and rests there, no button
//   {"cmd":"type","window":W,"control":C,"text":T}   -> {"ok":true}: focus and key presses queued
//   {"cmd":"key","window":W,"control":C,"key":K}     -> K one of Return, Escape, Tab, Backspace,
//        Delete, Up, Down, Left, Right, Home, End, Space; queued
//        Without "control", "type" and "key" press the keys where the keyboard gives them: to the
//        control of W that has the keyboard focus, named in the answer ("control"); they fail when
//        nothing in W has it (W is not the active window, or its focus went nowhere)
//   {"cmd":"drop","window":W[,"control":C],"files":[F...]} -> {"ok":true}: local files (absolute
//        paths) dragged in from the desktop and dropped in the middle of the control (of the window
//        without one); the drag enters, moves and drops on the first widget up from there that
//        takes drops; queued
//   {"cmd":"close","window":W}                       -> {"ok":true}: the window manager's close
//        button, queued
//   {"cmd":"shot","window":W,"file":F}               -> {"ok":true,"path":P,"w":N,"h":N}: the
//        window's picture as PNG, F a plain file name written into the socket's folder
//   {"cmd":"tray","button":B}                        -> {"ok":true}: a click on the program's
//        notification-area icon as the desktop reports it, B "left" (the default), "right" or
//        "double"; fails when the program has added no icon
//   {"cmd":"hotkey","name":N}                        -> {"ok":true}: a press of the system-wide hot
//        key the program registered under the name N ("mHotkey"), also where the desktop grabs no
//        keys (offscreen); fails when no key of that name is registered
//
// Actions are queued and answered at once, so a modal dialog that an action opens never blocks
// the answer; a test waits for the effect by reading until it shows (TestControlClient, in
// test_control_client.h, does this).
//
// Ownership: the program's start-up owns the one instance for the life of the event loop.
// Threads: the user interface thread only (the socket is served by its event loop).
#pragma once
#include <QJsonArray>
#include <QJsonObject>
#include <QObject>

#include <memory>
#include <string>
#include <vector>

class QPoint;
class QSocketNotifier;
class QWidget;

namespace kv {

inline constexpr const char* kTestControlVariable = "KORVU_TEST_CONTROL";

// What a form reports about itself to a test beyond its controls.
class TestFactSource {
 public:
  virtual ~TestFactSource() = default;
  virtual QJsonObject test_facts() const = 0;
};

// What a tree or list control reports as its rows, and how a test clicks one.
class TestRowSource {
 public:
  virtual ~TestRowSource() = default;
  virtual QJsonArray test_rows() const = 0;
  // Whether `row` (an index into test_rows()) exists and is shown; the control scrolls it into
  // view and answers the point of the row to click, in its own coordinates, and the widget that
  // takes the mouse.
  virtual bool test_row_point(int row, QWidget** target, QPoint* at) = 0;
  // The same for the row's start (where a row shows its picture), for a pointer resting there.
  virtual bool test_row_start(int row, QWidget** target, QPoint* at) { return test_row_point(row, target, at); }
};

// What the desktop does for the program outside its windows: the "tray" and "hotkey" commands.
// The shell installs its own (TestControl::set_desktop); without one those commands fail.
class TestDesktopSource {
 public:
  virtual ~TestDesktopSource() = default;
  // `button` is "left", "right" or "double"; false when no icon is added.
  virtual bool test_tray_click(const QString& button) = 0;
  // False when no hot key is registered under `name`.
  virtual bool test_hot_key(const QString& name) = 0;
};

class TestControl : public QObject {
 public:
  TestControl();
  ~TestControl() override;
  TestControl(const TestControl&) = delete;
  TestControl& operator=(const TestControl&) = delete;

  // The control when the variable names a usable socket path; null (and no socket) otherwise.
  static std::unique_ptr<TestControl> start_from_environment();
  // Listens on the path; false (logged) when its folder is not private or the socket cannot be made.
  bool start(const std::string& path);
  void stop();
  const std::string& path() const { return path_; }
  // The desktop the "tray" and "hotkey" commands reach (the caller keeps it; null: none).
  void set_desktop(TestDesktopSource* desktop) { desktop_ = desktop; }

  // Handles one request (the socket's line, parsed); public for the layer's own tests.
  QJsonObject handle(const QJsonObject& request);

 private:
  struct Connection;
  void on_accept();
  void on_readable(Connection* c);
  void drop(Connection* c);
  QWidget* find_window(const QString& name) const;
  QJsonObject fail(const QString& error) const;

  std::string path_;
  std::string folder_;
  TestDesktopSource* desktop_ = nullptr;
  int listen_fd_ = -1;
  QSocketNotifier* accept_notifier_ = nullptr;
  std::vector<std::unique_ptr<Connection>> connections_;
};

}  // namespace kv
