/*
 * Runs a client program as a child process confined to a test's folder and talks to it over a Unix
 * stream socket, with one line of compact JSON per request and one per answer. start() launches
 * the process, then connects and pings until the answer says ok; after that the command methods
 * build a request, pass it to call() and pick one value out of the answer. A failure inside call()
 * closes the connection, so later requests fail at once until connect() succeeds again. Waiting is
 * bounded by steady-clock deadlines, and stop() drops the connection before it signals the
 * process.
 */
#include "client/platform/test_control_client.h"

#include <QDir>
#include <QFile>
#include <QJsonDocument>

#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <thread>

#include "client/platform/test_control.h"

namespace kv {
namespace {

using Clock = std::chrono::steady_clock;

// Clamped at 0 because poll() takes a negative timeout as "wait forever". The cast drops
// fractions, so 0.4 ms left already counts as 0.
int ms_left(Clock::time_point deadline) {
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
  return left > 0 ? static_cast<int>(left) : 0;
}

void pause_briefly() { std::this_thread::sleep_for(std::chrono::milliseconds(20)); }

}  // namespace

// ---- the connection ---------------------------------------------------------------------------------

TestControlClient::~TestControlClient() { disconnect(); }

// Any earlier connection is dropped first, even when the new path is then refused. Each attempt
// uses a fresh socket, and the do-while makes at least one attempt even with timeout_ms 0.
bool TestControlClient::connect(const std::string& path, int timeout_ms) {
  disconnect();
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // The terminating NUL must fit too, so a path exactly as long as sun_path is refused; the copy
  // below takes size() + 1 bytes.
  if (path.size() >= sizeof addr.sun_path) return false;
  std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
  const auto deadline = Clock::now() + std::chrono::milliseconds(timeout_ms);
  do {
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) {
      fd_ = fd;
      return true;
    }
    ::close(fd);
    // A refused attempt is retried whatever the error was, because a program still starting may
    // not have created its socket yet.
    pause_briefly();
  } while (ms_left(deadline) > 0);
  return false;
}

// Can be called repeatedly, since fd_ is -1 afterwards. Unread bytes are dropped too, or the next
// connection would take the rest of an old answer for its own.
void TestControlClient::disconnect() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
  pending_.clear();
}

// Requests carry no number, so an answer belongs to a request only by its order. That is why a
// timeout also disconnects: an answer arriving late would otherwise be returned for the next
// request.
QJsonObject TestControlClient::call(const QJsonObject& request, int timeout_ms) {
  auto failed = [this](const char* why) {
    disconnect();
    return QJsonObject{{QStringLiteral("ok"), false}, {QStringLiteral("error"), QString::fromUtf8(why)}};
  };
  if (fd_ < 0) return failed("not connected");
  // Compact JSON holds no raw newline (one inside a string is written as an escape), so the
  // newline added here is the only end mark of the request.
  const QByteArray line = QJsonDocument(request).toJson(QJsonDocument::Compact) + '\n';
  const char* p = line.constData();
  size_t left = static_cast<size_t>(line.size());
  while (left > 0) {
    // MSG_NOSIGNAL makes a closed peer an error return; without it SIGPIPE would end the test
    // process. send() may take only part of the line, hence the loop over what is left.
    ssize_t n = ::send(fd_, p, left, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return failed("send failed");
    p += n;
    left -= static_cast<size_t>(n);
  }
  // The time limit starts once the request is sent, so it covers only the wait for the answer.
  const auto deadline = Clock::now() + std::chrono::milliseconds(timeout_ms);
  int nl;
  // The buffer is searched before polling, because a whole line may already be there from an
  // earlier recv().
  while ((nl = pending_.indexOf('\n')) < 0) {
    pollfd pf{fd_, POLLIN, 0};
    const int r = ::poll(&pf, 1, ms_left(deadline));
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return failed("no answer in time");
    char buf[65536];
    const ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return failed("connection closed");
    pending_.append(buf, static_cast<int>(n));
  }
  const QByteArray answer = pending_.left(nl);
  // Bytes behind the newline stay for the next call. With "{}\n{" received, the answer is "{}" and
  // "{" remains.
  pending_.remove(0, nl + 1);
  const QJsonDocument doc = QJsonDocument::fromJson(answer);
  if (!doc.isObject()) return failed("answer is not JSON");
  return doc.object();
}

// A failed call has no "windows" key, so it gives an empty array just as a program without windows
// does.
QJsonArray TestControlClient::windows() {
  return call({{QStringLiteral("cmd"), QStringLiteral("windows")}}).value(QStringLiteral("windows")).toArray();
}

// On success this is the whole answer, with "ok" still in it beside the controls and facts.
QJsonObject TestControlClient::read(const QString& window) {
  const QJsonObject a = call({{QStringLiteral("cmd"), QStringLiteral("read")}, {QStringLiteral("window"), window}});
  return a.value(QStringLiteral("ok")).toBool() ? a : QJsonObject();
}

// Every call makes a new read() request, so the result is a snapshot that does not follow later
// changes. With duplicate names the first one wins.
QJsonObject TestControlClient::control(const QString& window, const QString& name) {
  for (const QJsonValue& v : read(window).value(QStringLiteral("controls")).toArray())
    if (v.toObject().value(QStringLiteral("name")).toString() == name) return v.toObject();
  return {};
}

QJsonArray TestControlClient::rows(const QString& window, const QString& control) {
  return call({{QStringLiteral("cmd"), QStringLiteral("rows")},
               {QStringLiteral("window"), window},
               {QStringLiteral("control"), control}})
      .value(QStringLiteral("rows"))
      .toArray();
}

bool TestControlClient::click(const QString& window, const QString& control, const QString& button) {
  return call({{QStringLiteral("cmd"), QStringLiteral("click")},
               {QStringLiteral("window"), window},
               {QStringLiteral("control"), control},
               {QStringLiteral("button"), button}})
      .value(QStringLiteral("ok"))
      .toBool();
}

bool TestControlClient::click_row(const QString& window, const QString& control, int row, const QString& button) {
  return call({{QStringLiteral("cmd"), QStringLiteral("row")},
               {QStringLiteral("window"), window},
               {QStringLiteral("control"), control},
               {QStringLiteral("row"), row},
               {QStringLiteral("button"), button}})
      .value(QStringLiteral("ok"))
      .toBool();
}

bool TestControlClient::type(const QString& window, const QString& control, const QString& text) {
  return call({{QStringLiteral("cmd"), QStringLiteral("type")},
               {QStringLiteral("window"), window},
               {QStringLiteral("control"), control},
               {QStringLiteral("text"), text}})
      .value(QStringLiteral("ok"))
      .toBool();
}

bool TestControlClient::drop(const QString& window, const QString& control, const QStringList& files) {
  QJsonObject request{{QStringLiteral("cmd"), QStringLiteral("drop")},
                      {QStringLiteral("window"), window},
                      {QStringLiteral("files"), QJsonArray::fromStringList(files)}};
  if (!control.isEmpty()) request[QStringLiteral("control")] = control;
  return call(request).value(QStringLiteral("ok")).toBool();
}

bool TestControlClient::key(const QString& window, const QString& control, const QString& key) {
  return call({{QStringLiteral("cmd"), QStringLiteral("key")},
               {QStringLiteral("window"), window},
               {QStringLiteral("control"), control},
               {QStringLiteral("key"), key}})
      .value(QStringLiteral("ok"))
      .toBool();
}

bool TestControlClient::close(const QString& window) {
  return call({{QStringLiteral("cmd"), QStringLiteral("close")}, {QStringLiteral("window"), window}})
      .value(QStringLiteral("ok"))
      .toBool();
}

// The path comes from the program's answer, not from `file`, so callers should open what is
// returned here.
QString TestControlClient::shot(const QString& window, const QString& file) {
  const QJsonObject a = call({{QStringLiteral("cmd"), QStringLiteral("shot")},
                              {QStringLiteral("window"), window},
                              {QStringLiteral("file"), file}});
  return a.value(QStringLiteral("ok")).toBool() ? a.value(QStringLiteral("path")).toString() : QString();
}

bool TestControlClient::tray_click(const QString& button) {
  return call({{QStringLiteral("cmd"), QStringLiteral("tray")}, {QStringLiteral("button"), button}})
      .value(QStringLiteral("ok"))
      .toBool();
}

bool TestControlClient::hot_key(const QString& name) {
  return call({{QStringLiteral("cmd"), QStringLiteral("hotkey")}, {QStringLiteral("name"), name}})
      .value(QStringLiteral("ok"))
      .toBool();
}

// ---- the program ------------------------------------------------------------------------------------

ControlledClient::ControlledClient(QString program, QString folder)
    : program_(std::move(program)), folder_(std::move(folder)), env_(QProcessEnvironment::systemEnvironment()) {
  ::chmod(folder_.toLocal8Bit().constData(), 0700);
  QDir().mkpath(data_home());
  // The folder must exist before chmod can narrow it to its owner; the XDG base directory
  // specification demands mode 0700 for a runtime directory.
  QDir().mkpath(runtime_dir());
  ::chmod(runtime_dir().toLocal8Bit().constData(), 0700);
  env_.insert(QStringLiteral("XDG_DATA_HOME"), data_home());
  env_.insert(QStringLiteral("XDG_RUNTIME_DIR"), runtime_dir());
  // The desktop's settings (the start-up entry among them) stay in the test's folder too.
  env_.insert(QStringLiteral("XDG_CONFIG_HOME"), folder_ + QStringLiteral("/config"));
  // A platform already set in the test's own environment wins, which lets a run show real windows.
  if (!env_.contains(QStringLiteral("QT_QPA_PLATFORM"))) env_.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
  // The copied system environment may carry this variable; removing it leaves start() to decide
  // whether the program gets a control socket.
  env_.remove(QString::fromUtf8(kTestControlVariable));
}

ControlledClient::~ControlledClient() { stop(); }

QString ControlledClient::socket_path() const { return folder_ + QStringLiteral("/control.sock"); }
QString ControlledClient::data_home() const { return folder_ + QStringLiteral("/data"); }
QString ControlledClient::runtime_dir() const { return folder_ + QStringLiteral("/run"); }

// The control variable goes into a copy of env_, so a later start without control does not inherit
// it. The limit applies to the launch and then afresh to the wait for an answer, so both together
// can exceed timeout_ms. When the wait runs out, the program is left running until stop() or the
// destructor.
bool ControlledClient::start(int timeout_ms, bool with_control) {
  QProcessEnvironment env = env_;
  if (with_control) env.insert(QString::fromUtf8(kTestControlVariable), socket_path());
  process_.setProcessEnvironment(env);
  process_.setProcessChannelMode(QProcess::SeparateChannels);
  // The program's output goes to files of the folder: a pipe nobody reads could stop it.
  process_.setStandardOutputFile(folder_ + QStringLiteral("/stdout.log"), QIODevice::Append);
  // Append mode keeps the output of earlier starts in the same folder, so errors() returns theirs
  // as well.
  process_.setStandardErrorFile(folder_ + QStringLiteral("/stderr.log"), QIODevice::Append);
  process_.start(program_, args_);
  if (!process_.waitForStarted(timeout_ms)) return false;
  // An empty std::function throws when called, hence the test first.
  if (started_hook()) started_hook()(process_.processId());
  if (!with_control) return true;
  const auto deadline = Clock::now() + std::chrono::milliseconds(timeout_ms);
  while (ms_left(deadline) > 0) {
    if (process_.state() == QProcess::NotRunning) return false;
    // Short attempts of 50 ms let the loop come back to the process state often. An accepted
    // connection is not enough; only an ok to the ping ends the wait.
    if (control_.connect(socket_path().toStdString(), 50)) {
      if (control_.call({{QStringLiteral("cmd"), QStringLiteral("ping")}}).value(QStringLiteral("ok")).toBool())
        return true;
    }
    pause_briefly();
  }
  return false;
}

// The limit applies once after SIGTERM and again after SIGKILL, so this can take up to about twice
// timeout_ms.
void ControlledClient::stop(int timeout_ms) {
  control_.disconnect();
  if (process_.state() == QProcess::NotRunning) return;
  const qint64 id = process_.processId();
  // The id must be above 0: kill() with 0 would signal the test's own process group.
  if (id > 0) ::kill(static_cast<pid_t>(id), SIGTERM);
  if (!process_.waitForFinished(timeout_ms)) {
    if (id > 0) ::kill(static_cast<pid_t>(id), SIGKILL);
    process_.waitForFinished(timeout_ms);
  }
}

// The connection is gone afterwards even when the wait times out and the program still runs.
bool ControlledClient::wait_for_exit(int timeout_ms) {
  control_.disconnect();
  if (process_.state() == QProcess::NotRunning) return true;
  return process_.waitForFinished(timeout_ms);
}

// *code is written only when the result is true; otherwise the caller's value stays as it was.
bool ControlledClient::ended_by_itself(int* code) const {
  if (process_.state() != QProcess::NotRunning || process_.exitStatus() != QProcess::NormalExit) return false;
  if (code != nullptr) *code = process_.exitCode();
  return true;
}

qint64 ControlledClient::pid() const { return process_.processId(); }

// One hook for the whole test process, shared by all ControlledClient objects and returned by
// reference so that callers can assign to it.
std::function<void(qint64 pid)>& ControlledClient::started_hook() {
  static std::function<void(qint64 pid)> hook;
  return hook;
}

bool ControlledClient::running() const { return process_.state() != QProcess::NotRunning; }

// cond is checked before the deadline, so it runs at least once, and once more after the last
// pause. Its own duration is not limited: a control request inside it may block for the 10 s
// default of call().
bool ControlledClient::wait_until(const std::function<bool()>& cond, int timeout_ms) {
  const auto deadline = Clock::now() + std::chrono::milliseconds(timeout_ms);
  for (;;) {
    if (cond()) return true;
    if (ms_left(deadline) == 0) return false;
    pause_briefly();
  }
}

// Each call is a full read() of the window. A failed request, a missing window and an unknown fact
// all end in the same undefined value.
QJsonValue ControlledClient::fact(const QString& window, const QString& name) {
  return control_.read(window).value(QStringLiteral("facts")).toObject().value(name);
}

QByteArray ControlledClient::errors() {
  QFile f(folder_ + QStringLiteral("/stderr.log"));
  return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

}  // namespace kv
