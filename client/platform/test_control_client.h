// The test side of the test control (test_control.h): a client program started for a test with
// its own folders and a control socket, and a connection that sends requests and reads answers.
// Every GUI road test drives the client through these.
//
//   ControlledClient client(program, work_folder);   // korvu with its own XDG folders, offscreen
//   ASSERT_TRUE(client.start());                      // waits until the control answers
//   ASSERT_TRUE(client.wait_until([&] { return client.fact("Tfrm_korvu_mainform", "phase") == 1; }));
//   client.control().click("Tfrm_korvu_mainform", "but_login");
//   std::string png = client.control().shot("Tfrm_korvu_mainform", "phase1.png");
//
// Waits poll the program's state between short pauses until a condition holds or a deadline
// passes; nothing waits a fixed time.
//
// Ownership: the test owns both objects; ControlledClient ends the program it started (by its own
// process id) in its destructor. One thread (the test's).
#pragma once
#include <QJsonArray>
#include <QJsonObject>
#include <QProcess>
#include <QProcessEnvironment>
#include <QString>
#include <QStringList>

#include <functional>
#include <memory>
#include <string>

namespace kv {

class TestControlClient {
 public:
  TestControlClient() = default;
  ~TestControlClient();
  TestControlClient(const TestControlClient&) = delete;
  TestControlClient& operator=(const TestControlClient&) = delete;

  // Connects to the socket, trying until it accepts or timeout_ms passed.
  bool connect(const std::string& path, int timeout_ms);
  void disconnect();
  bool connected() const { return fd_ >= 0; }

  // One request and its answer; {"ok":false,"error":...} when the connection fails.
  QJsonObject call(const QJsonObject& request, int timeout_ms = 10000);

  QJsonArray windows();
  // The window's controls and facts ({} when there is no such window).
  QJsonObject read(const QString& window);
  // One control of read() by name ({} when absent).
  QJsonObject control(const QString& window, const QString& name);
  QJsonArray rows(const QString& window, const QString& control);
  // button "double": a double-click (a plain control only); "hover": the pointer rests on it;
  // "leave": it leaves the control; "right": a right click that asks for the context menu.
  bool click(const QString& window, const QString& control, const QString& button = QStringLiteral("left"));
  // A click on row `row` (of rows()) of a tree: button "left", "right" or "double"; "hover" rests
  // the pointer on the row's start (its picture).
  bool click_row(const QString& window, const QString& control, int row,
                 const QString& button = QStringLiteral("left"));
  bool type(const QString& window, const QString& control, const QString& text);
  bool key(const QString& window, const QString& control, const QString& key);
  // Local files (absolute paths) dragged in and dropped on the control (the window when empty).
  bool drop(const QString& window, const QString& control, const QStringList& files);
  bool close(const QString& window);
  // The path of the window's picture, written into the socket's folder; empty on failure.
  QString shot(const QString& window, const QString& file);
  // A click on the program's tray icon ("left", "right" or "double").
  bool tray_click(const QString& button = QStringLiteral("left"));
  // A press of the hot key the program registered under `name`.
  bool hot_key(const QString& name);

 private:
  int fd_ = -1;
  QByteArray pending_;
};

class ControlledClient {
 public:
  // program: the client program; folder: a private folder of the test (its control socket, the
  // program's per-user data and runtime folders go below it).
  ControlledClient(QString program, QString folder);
  ~ControlledClient();

  // Extra environment and arguments before start(); with_control false starts the program
  // without the control variable.
  QProcessEnvironment& environment() { return env_; }
  QStringList& arguments() { return args_; }
  // Starts the program (offscreen unless the environment says otherwise) and waits until its
  // control answers; false when it does not within timeout_ms or the program ended.
  bool start(int timeout_ms = 60000, bool with_control = true);
  // Ends the program: SIGTERM, then SIGKILL when it has not ended within timeout_ms.
  void stop(int timeout_ms = 10000);
  // Waits for the program to end by itself.
  bool wait_for_exit(int timeout_ms);
  // Once it ended: true when it returned from its main (no signal ended it), with *code its exit
  // code when asked.
  bool ended_by_itself(int* code = nullptr) const;
  qint64 pid() const;
  bool running() const;
  // Called with the process id of every program a ControlledClient starts, as soon as it has
  // started (before its control answers): a benchmark has each one ended however it ends itself.
  // Set before the first start, on the thread that starts the programs; empty by default.
  static std::function<void(qint64 pid)>& started_hook();

  TestControlClient& control() { return control_; }
  // Polls cond until true or timeout_ms passed.
  bool wait_until(const std::function<bool()>& cond, int timeout_ms = 20000);
  // A fact of a window (e.g. the main window's "phase"); undefined value when absent.
  QJsonValue fact(const QString& window, const QString& name);

  const QString& folder() const { return folder_; }
  QString socket_path() const;
  QString data_home() const;
  QString runtime_dir() const;
  // What the program wrote to its standard error so far (stderr.log of the folder).
  QByteArray errors();

 private:
  QString program_;
  QString folder_;
  QProcessEnvironment env_;
  QStringList args_;
  QProcess process_;
  TestControlClient control_;
};

}  // namespace kv
