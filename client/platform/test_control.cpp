/*
 * Serves newline-separated JSON requests from a local stream socket and turns them into reads of
 * the live widgets or into Qt events sent to them. Bytes flow from on_accept to on_readable, which
 * cuts them into lines, passes the parsed object to handle and sends the answer back through
 * write_all. There, find_window and find_named turn the names in a request into pointers; state is
 * read on the spot, while clicks, keys and drops go through queue and run after handle has
 * returned. It runs on the event loop of the user interface, so connections_ and listen_fd_ need
 * no lock. start has to succeed before pictures can be stored, because it sets folder_.
 */
#include "client/platform/test_control.h"

#include <QAbstractButton>
#include <QAbstractScrollArea>
#include <QAction>
#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QContextMenuEvent>
#include <QCoreApplication>
#include <QCursor>
#include <QDir>
#include <QDropEvent>
#include <QHelpEvent>
#include <QJsonDocument>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QMessageBox>
#include <QMimeData>
#include <QMouseEvent>
#include <QPlainTextEdit>
#include <QPointer>
#include <QScreen>
#include <QSocketNotifier>
#include <QTextEdit>
#include <QTreeWidget>
#include <QUrl>
#include <QWidget>

#include <cxxabi.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <typeinfo>

#include "client/platform/forms.h"
#include "platform/log.h"
#include "platform/paths.h"

namespace kv {
namespace {

// Limits how much on_readable buffers while no newline has come: 65,536 bytes are kept, one more
// drops the connection.
constexpr size_t kMaxLine = 64 * 1024;
constexpr size_t kMaxConnections = 4;

// typeid gives the dynamic class, so a class without its own Q_OBJECT is still told apart from its
// base. The demangled text is cut after the last "::": "kv::Foo" has its cut at 2 and mid(4)
// leaves "Foo".
QString type_name(const QObject* o) {
  const char* mangled = typeid(*o).name();
  int status = 0;
  char* plain = abi::__cxa_demangle(mangled, nullptr, nullptr, &status);
  QString name = QString::fromUtf8(status == 0 && plain != nullptr ? plain : mangled);
  // __cxa_demangle allocates its result with malloc, so it is released with free; on failure the
  // pointer is null, which free accepts.
  std::free(plain);
  const int cut = name.lastIndexOf(QStringLiteral("::"));
  return cut >= 0 ? name.mid(cut + 2) : name;
}

// A form answers with its own ClassName(), other windows with the class name from Qt's
// meta-object. find_window matches against the same result, so a class listed by "windows" can be
// used as a window name.
QString window_class(QWidget* w) {
  if (auto* f = dynamic_cast<TForm*>(w)) return f->ClassName();
  return QString::fromUtf8(w->metaObject()->className());
}

QString window_kind(QWidget* w) {
  if (dynamic_cast<TForm*>(w) != nullptr) return QStringLiteral("form");
  if (qobject_cast<QMessageBox*>(w) != nullptr) return QStringLiteral("message_box");
  if (qobject_cast<QMenu*>(w) != nullptr) return QStringLiteral("menu");
  return QStringLiteral("other");
}

// Qt marks the shortcut letter of a caption with an ampersand; without it "&Yes" is matched and
// reported as "Yes".
QString plain_text(QString s) { return s.remove(QLatin1Char('&')); }

// Sends the whole answer or returns false, after which the caller drops the connection. send may
// take just a part: of 100 bytes with 60 taken, p moves on by 60 and left becomes 40.
bool write_all(int fd, const QByteArray& data) {
  const char* p = data.constData();
  size_t left = static_cast<size_t>(data.size());
  while (left > 0) {
    // MSG_NOSIGNAL turns a write to a closed peer into an error return; without it SIGPIPE would
    // end the program by default.
    ssize_t n = ::send(fd, p, left, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n > 0) {
      p += n;
      left -= static_cast<size_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      // The wait blocks the user interface thread, hence the limit. The 2000 ms start anew at each
      // full send buffer, so they bound a single stall and not the whole answer.
      pollfd pf{fd, POLLOUT, 0};
      if (::poll(&pf, 1, 2000) > 0) continue;  // a test that does not read within 2 s is dropped
    }
    return false;
  }
  return true;
}

// The folder of the socket must be the user's own and closed to everyone else.
bool private_folder(const std::string& folder) {
  struct stat st {};
  // lstat does not follow a link, so a symbolic link to a private folder fails the directory test
  // below.
  if (::lstat(folder.c_str(), &st) != 0) {
    log_syscall_error("lstat", errno, folder);
    return false;
  }
  // The mask 0077 picks the group and other bits: mode 0700 gives 0 and passes, 0750 gives 0050
  // and is refused.
  if (!S_ISDIR(st.st_mode) || st.st_uid != ::getuid() || (st.st_mode & 0077) != 0) {
    log_error("test control: %s is not a private folder of this user; no control socket", folder.c_str());
    return false;
  }
  return true;
}

// Resolves a control name in three steps, first match wins: button captions of a message box
// without regard to case, then exact object names, then "#Class". Null when nothing fits. The
// result may be a QAction as well as a widget, so callers cast it before use.
QObject* find_named(QWidget* window, const QString& name) {
  if (auto* box = qobject_cast<QMessageBox*>(window)) {
    for (QAbstractButton* b : box->buttons())
      if (plain_text(b->text()).compare(name, Qt::CaseInsensitive) == 0) return b;
  }
  for (QObject* o : window->findChildren<QObject*>()) {
    if (o->objectName() == name) return o;
  }
  // "#Class": the first control on show of that class (the unnamed boxes of the toolkit's own
  // dialogs, such as the one-line input box).
  if (name.size() > 1 && name.startsWith(QLatin1Char('#'))) {
    // inherits also accepts subclasses, so "#QLineEdit" finds a visible box of a class derived
    // from QLineEdit. The size test above keeps a lone "#" from counting as a class.
    const QByteArray cls = name.mid(1).toLatin1();
    for (QWidget* w : window->findChildren<QWidget*>())
      if (w->inherits(cls.constData()) && w->isVisible()) return w;
  }
  return nullptr;
}

// Gives an empty object for something that is neither an action nor a widget, which "read" takes
// as a sign to leave it out. The window must be an ancestor of the widget, as mapTo requires.
QJsonObject describe(QObject* o, QWidget* window) {
  QJsonObject d;
  d[QStringLiteral("name")] = o->objectName();
  d[QStringLiteral("type")] = type_name(o);
  // Actions are no widgets and have no geometry of their own, so they return here without x, y, w
  // and h.
  if (auto* a = qobject_cast<QAction*>(o)) {
    d[QStringLiteral("text")] = plain_text(a->text());
    d[QStringLiteral("visible")] = a->isVisible();
    d[QStringLiteral("enabled")] = a->isEnabled();
    d[QStringLiteral("checked")] = a->isChecked();
    return d;
  }
  auto* w = qobject_cast<QWidget*>(o);
  if (w == nullptr) return {};
  QString text;
  if (auto* edit = qobject_cast<QLineEdit*>(w)) {
    // A password box tells its length, never its text.
    if (edit->echoMode() == QLineEdit::Normal) text = edit->text();
    else d[QStringLiteral("length")] = static_cast<int>(edit->text().size());
  } else if (auto* b = qobject_cast<QAbstractButton*>(w)) {
    text = plain_text(b->text());
    if (b->isCheckable()) d[QStringLiteral("checked")] = b->isChecked();
  } else if (auto* l = qobject_cast<QLabel*>(w)) {
    text = l->text();
  } else if (auto* c = qobject_cast<QComboBox*>(w)) {
    text = c->currentText();
  } else if (auto* m = qobject_cast<QPlainTextEdit*>(w)) {
    text = m->toPlainText();
  } else if (auto* r = qobject_cast<QTextEdit*>(w)) {
    text = r->toPlainText();  // rich views (notices, messages) as plain text
  }
  // Written for widgets of other kinds too, as an empty string; a box with hidden input therefore
  // shows an empty "text" next to its "length".
  d[QStringLiteral("text")] = text;
  d[QStringLiteral("visible")] = w->isVisible();
  d[QStringLiteral("enabled")] = w->isEnabled();
  // The position is relative to the window's client area, not to the screen: a button at (10, 5)
  // in a panel at (20, 30) is reported at (30, 35).
  const QPoint at = w->mapTo(window, QPoint(0, 0));
  d[QStringLiteral("x")] = at.x();
  d[QStringLiteral("y")] = at.y();
  d[QStringLiteral("w")] = w->width();
  d[QStringLiteral("h")] = w->height();
  return d;
}

// The names are matched with their exact case, and 0 means unknown; handle relies on no listed key
// having the value 0.
int qt_key_of(const QString& name) {
  static const std::pair<const char*, int> keys[] = {
      {"Return", Qt::Key_Return}, {"Escape", Qt::Key_Escape}, {"Tab", Qt::Key_Tab},
      {"Backspace", Qt::Key_Backspace}, {"Delete", Qt::Key_Delete}, {"Up", Qt::Key_Up},
      {"Down", Qt::Key_Down}, {"Left", Qt::Key_Left}, {"Right", Qt::Key_Right},
      {"Home", Qt::Key_Home}, {"End", Qt::Key_End}, {"Space", Qt::Key_Space}};
  for (const auto& [n, k] : keys)
    if (name == QLatin1String(n)) return k;
  return 0;
}

// Runs an action after the answer went out (a modal window it opens must not hold the answer).
void queue(QObject* target, std::function<void()> action) {
  // The guard turns null when the target is destroyed before the event loop gets to the action,
  // which is then skipped. This lets the actions hold raw pointers to their target. The test has
  // already been told "ok" by then, so success means queued and not done.
  QPointer<QObject> guard(target);
  QMetaObject::invokeMethod(
      QCoreApplication::instance(),
      [guard, action = std::move(action)] {
        if (guard) action();
      },
      Qt::QueuedConnection);
}

// A drag of local files from outside the program, entered, moved and dropped at `at` of `w`: the
// events go to the first widget from `w` up to its window that takes drops, as the desktop's drag
// would deliver them; a refused enter ends the drag with a leave.
void drop_files(QWidget* w, const QPoint& at, const QStringList& files) {
  QWidget* target = w;
  QPoint pos = at;
  while (target != nullptr && !(target->acceptDrops() && target->isEnabled())) {
    // The search ends at the window's edge, since a drag over one window is not handed to the
    // parent of that window.
    if (target->isWindow()) {
      target = nullptr;
      break;
    }
    // The point has to move along with the target: (5, 5) in a child placed at (10, 20) becomes
    // (15, 25) in its parent.
    pos = target->mapToParent(pos);
    target = target->parentWidget();
  }
  if (target == nullptr) {
    log_error("test control: no widget under %s takes drops", qPrintable(w->objectName()));
    return;
  }
  // The data can live on the stack because sendEvent returns only after the handler has run, and
  // the events merely point to it.
  QMimeData data;
  QList<QUrl> urls;
  for (const QString& f : files) urls.append(QUrl::fromLocalFile(f));
  data.setUrls(urls);
  const Qt::DropActions actions = Qt::CopyAction | Qt::MoveAction | Qt::LinkAction;
  QDragEnterEvent enter(pos, actions, &data, Qt::LeftButton, Qt::NoModifier);
  QCoreApplication::sendEvent(target, &enter);
  if (!enter.isAccepted()) {
    QDragLeaveEvent leave;
    QCoreApplication::sendEvent(target, &leave);
    return;
  }
  QDragMoveEvent move(pos, actions, &data, Qt::LeftButton, Qt::NoModifier);
  QCoreApplication::sendEvent(target, &move);
  QDropEvent drop(QPointF(pos), actions, &data, Qt::LeftButton, Qt::NoModifier);
  QCoreApplication::sendEvent(target, &drop);
}

// The pointer enters the widget and rests at `at` (no button).
void rest_pointer(QWidget* w, const QPoint& at) {
  const QPointF local(at);
  const QPointF global = w->mapToGlobal(local);
  QEnterEvent enter(local, local, global);
  QCoreApplication::sendEvent(w, &enter);
  QMouseEvent move(QEvent::MouseMove, local, global, Qt::NoButton, Qt::NoButton, Qt::NoModifier);
  QCoreApplication::sendEvent(w, &move);
}

// Posted events belong to Qt, which deletes them after delivery, so they must come from the heap.
// They keep their order, press before release, and reach w in a later turn of the event loop.
void post_key(QWidget* w, int key, const QString& text) {
  QCoreApplication::postEvent(w, new QKeyEvent(QEvent::KeyPress, key, Qt::NoModifier, text));
  QCoreApplication::postEvent(w, new QKeyEvent(QEvent::KeyRelease, key, Qt::NoModifier, text));
}

}  // namespace

// One accepted client. The buffer holds received bytes not yet handled, which may be the start of
// a line whose rest is still to come. The descriptor and the notifier are released by drop, not by
// a destructor.
struct TestControl::Connection {
  int fd = -1;
  QSocketNotifier* notifier = nullptr;
  QByteArray buffer;
};

TestControl::TestControl() = default;

TestControl::~TestControl() { stop(); }

std::unique_ptr<TestControl> TestControl::start_from_environment() {
  const char* value = std::getenv(kTestControlVariable);
  // An unset variable and a relative path are treated alike: no control and no log entry.
  if (value == nullptr || value[0] != '/') return nullptr;
  auto control = std::make_unique<TestControl>();
  if (!control->start(value)) return nullptr;
  return control;
}

bool TestControl::start(const std::string& path) {
  // Closes an earlier socket first, so start may be called again with a new path.
  stop();
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // The terminating zero has to fit too, hence >=: with the 108 bytes of sun_path on Linux the
  // longest path has 107 characters. The copy below takes size() + 1 bytes for the same reason.
  if (path.empty() || path.size() >= sizeof addr.sun_path) {
    log_error("test control: socket path unusable");
    return false;
  }
  const std::string folder = dir_name(path);
  if (!private_folder(folder)) return false;
  std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
  // SOCK_CLOEXEC keeps the socket out of programs started from this one. SOCK_NONBLOCK keeps
  // accept from stalling the user interface when a waiting client has gone again.
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) {
    log_syscall_error("socket", errno, "test control");
    return false;
  }
  // The mode is given to the socket before it gets its name, so the name is never open to others.
  if (::fchmod(fd, 0600) != 0) log_syscall_error("fchmod", errno, path);
  ::unlink(path.c_str());
  // bind refuses a name that exists, so a socket file left by an earlier run has to be unlinked
  // first.
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, 4) != 0) {
    log_syscall_error("bind/listen", errno, path);
    ::close(fd);
    return false;
  }
  if (::chmod(path.c_str(), 0600) != 0) log_syscall_error("chmod", errno, path);
  // The members are set once listening has succeeded. After a failure listen_fd_ stays at -1, and
  // stop then removes no file.
  listen_fd_ = fd;
  path_ = path;
  folder_ = folder;
  accept_notifier_ = new QSocketNotifier(fd, QSocketNotifier::Read, this);
  QObject::connect(accept_notifier_, &QSocketNotifier::activated, this, [this] { on_accept(); });
  return true;
}

// Can be called repeatedly; the destructor and start both rely on that. drop removes the entry it
// is given, which is what ends the loop.
void TestControl::stop() {
  while (!connections_.empty()) drop(connections_.back().get());
  // The notifier goes before its descriptor is closed; otherwise it would watch a number the
  // system may hand out again for another file.
  delete accept_notifier_;
  accept_notifier_ = nullptr;
  if (listen_fd_ >= 0) {
    ::close(listen_fd_);
    listen_fd_ = -1;
    ::unlink(path_.c_str());
  }
}

// Takes one client per activation; the notifier fires again while others are waiting.
void TestControl::on_accept() {
  int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
  if (fd < 0) {
    if (errno != EAGAIN && errno != EINTR) log_syscall_error("accept4", errno, "test control");
    return;
  }
  ucred cred{};
  socklen_t len = sizeof cred;
  // SO_PEERCRED has the kernel report the user of the peer, so the client cannot choose the value.
  // The count is tested before adding: with 4 connections open, a fifth is closed without an
  // answer.
  if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0 || cred.uid != ::getuid() ||
      connections_.size() >= kMaxConnections) {
    ::close(fd);
    return;
  }
  auto c = std::make_unique<Connection>();
  c->fd = fd;
  // The raw pointer stays valid when the vector grows, since just the unique_ptr moves and not the
  // Connection. It ends with drop, which deletes the notifier and with it this handler's
  // connection.
  Connection* raw = c.get();
  c->notifier = new QSocketNotifier(fd, QSocketNotifier::Read, this);
  QObject::connect(c->notifier, &QSocketNotifier::activated, this, [this, raw] { on_readable(raw); });
  connections_.push_back(std::move(c));
}

// Destroys c, so a caller must return without touching it again. A pointer that is not in the list
// is ignored.
void TestControl::drop(Connection* c) {
  for (auto it = connections_.begin(); it != connections_.end(); ++it) {
    if (it->get() != c) continue;
    delete c->notifier;
    ::close(c->fd);
    connections_.erase(it);
    return;
  }
}

// First empties the socket into the buffer, then answers the complete lines in the order they
// came. A partial line stays buffered for the next activation.
void TestControl::on_readable(Connection* c) {
  char buf[4096];
  for (;;) {
    ssize_t n = ::recv(c->fd, buf, sizeof buf, 0);
    if (n > 0) {
      c->buffer.append(buf, static_cast<int>(n));
      // The limit applies while the buffer holds no newline at all, so several short requests sent
      // together may exceed it.
      if (static_cast<size_t>(c->buffer.size()) > kMaxLine && c->buffer.indexOf('\n') < 0) {
        drop(c);
        return;
      }
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
    // A close seen here drops the connection before the buffered lines are handled, so a test has
    // to keep its end open until it has read the answers.
    drop(c);  // closed by the test, or an error
    return;
  }
  int nl;
  while ((nl = c->buffer.indexOf('\n')) >= 0) {
    const QByteArray line = c->buffer.left(nl);
    // The line is taken out together with its newline: from "ab" newline "cd", nl is 2, three
    // bytes go and "cd" remains.
    c->buffer.remove(0, nl + 1);
    QJsonParseError error{};
    const QJsonDocument doc = QJsonDocument::fromJson(line, &error);
    // Bad JSON, an empty line or a bare array gets an error answer and leaves the connection open
    // for the next line.
    const QJsonObject answer = doc.isObject() ? handle(doc.object()) : fail(QStringLiteral("not a JSON object"));
    if (!write_all(c->fd, QJsonDocument(answer).toJson(QJsonDocument::Compact) + '\n')) {
      drop(c);
      return;
    }
  }
}

QJsonObject TestControl::fail(const QString& error) const {
  return QJsonObject{{QStringLiteral("ok"), false}, {QStringLiteral("error"), error}};
}

// A visible match wins over a hidden one, so a closed form still in memory does not hide an open
// one of the same class. Without a visible match the first hidden one is returned. Empty object
// names and titles are skipped, or a request without "window" would match an untitled window.
QWidget* TestControl::find_window(const QString& name) const {
  QWidget* hidden = nullptr;
  for (QWidget* w : QApplication::topLevelWidgets()) {
    const bool match = window_class(w) == name || (!w->objectName().isEmpty() && w->objectName() == name) ||
                       (!w->windowTitle().isEmpty() && w->windowTitle() == name);
    if (!match) continue;
    if (w->isVisible()) return w;
    if (hidden == nullptr) hidden = w;
  }
  return hidden;
}

// The order of the branches matters: commands without a window come first, then the window is
// resolved, then the two cases that work without a named control, and last those that need one. As
// a result, an unknown command without a valid window is answered with "no such window".
QJsonObject TestControl::handle(const QJsonObject& request) {
  const QString cmd = request.value(QStringLiteral("cmd")).toString();
  QJsonObject ok{{QStringLiteral("ok"), true}};
  if (cmd == QLatin1String("ping")) {
    ok[QStringLiteral("pid")] = static_cast<int>(::getpid());
    // Without a screen the default QRect gives zero for x, y, w and h.
    const QRect area =
        QGuiApplication::primaryScreen() != nullptr ? QGuiApplication::primaryScreen()->availableGeometry() : QRect();
    ok[QStringLiteral("work_area")] = QJsonObject{{QStringLiteral("x"), area.x()},
                                                  {QStringLiteral("y"), area.y()},
                                                  {QStringLiteral("w"), area.width()},
                                                  {QStringLiteral("h"), area.height()}};
    return ok;
  }
  if (cmd == QLatin1String("windows")) {
    QJsonArray list;
    for (QWidget* w : QApplication::topLevelWidgets()) {
      // Menus are top-level widgets even while closed; leaving out hidden ones makes a listed menu
      // an open one.
      if (qobject_cast<QMenu*>(w) != nullptr && !w->isVisible()) continue;
      // As QWidget defines them, x and y of a window include its frame, while w and h leave the
      // frame out.
      QJsonObject d{{QStringLiteral("class"), window_class(w)},
                    {QStringLiteral("name"), w->objectName()},
                    {QStringLiteral("title"), w->windowTitle()},
                    {QStringLiteral("kind"), window_kind(w)},
                    {QStringLiteral("visible"), w->isVisible()},
                    {QStringLiteral("minimized"), w->isMinimized()},
                    {QStringLiteral("on_top"), w->windowFlags().testFlag(Qt::WindowStaysOnTopHint)},
                    {QStringLiteral("x"), w->x()},
                    {QStringLiteral("y"), w->y()},
                    {QStringLiteral("w"), w->width()},
                    {QStringLiteral("h"), w->height()}};
      if (auto* box = qobject_cast<QMessageBox*>(w)) d[QStringLiteral("text")] = box->text();
      list.append(d);
    }
    ok[QStringLiteral("windows")] = list;
    return ok;
  }
  if (cmd == QLatin1String("tray")) {
    // A missing or non-string "button" becomes "left"; a string outside the three is refused
    // before the desktop is asked.
    const QString button = request.value(QStringLiteral("button")).toString(QStringLiteral("left"));
    if (button != QLatin1String("left") && button != QLatin1String("right") && button != QLatin1String("double"))
      return fail(QStringLiteral("button must be left, right or double"));
    // Called directly and not through queue, because its result decides the answer.
    if (desktop_ == nullptr || !desktop_->test_tray_click(button)) return fail(QStringLiteral("no tray icon"));
    return ok;
  }
  if (cmd == QLatin1String("hotkey")) {
    const QString name = request.value(QStringLiteral("name")).toString();
    if (name.isEmpty() || desktop_ == nullptr || !desktop_->test_hot_key(name))
      return fail(QStringLiteral("no such hot key"));
    return ok;
  }
  QWidget* window = find_window(request.value(QStringLiteral("window")).toString());
  if (window == nullptr) return fail(QStringLiteral("no such window"));
  const QString control_name = request.value(QStringLiteral("control")).toString();

  if (cmd == QLatin1String("read")) {
    // A cast across to an interface that QWidget knows nothing of; it succeeds for forms that also
    // derive from TestFactSource. For others the answer has no "facts".
    if (auto* facts = dynamic_cast<TestFactSource*>(window)) ok[QStringLiteral("facts")] = facts->test_facts();
    QJsonArray controls;
    for (QObject* o : window->findChildren<QObject*>()) {
      // Skips unnamed objects and Qt's internal children, whose names start with "qt_".
      if (o->objectName().isEmpty() || o->objectName().startsWith(QLatin1String("qt_"))) continue;
      const QJsonObject d = describe(o, window);
      if (!d.isEmpty()) controls.append(d);
    }
    ok[QStringLiteral("controls")] = controls;
    return ok;
  }
  if (cmd == QLatin1String("shot")) {
    const std::string file = request.value(QStringLiteral("file")).toString().toStdString();
    // At least five characters means one before the ending: "a.png" passes. The length test also
    // has to precede substr, where size() - 4 would wrap around for a shorter name.
    if (!is_plain_file_name(file) || file[0] == '.' || file.size() < 5 || file.substr(file.size() - 4) != ".png")
      return fail(QStringLiteral("file must be a plain name ending in .png"));
    // grab paints the widget into a picture instead of copying the screen, so windows lying on top
    // do not show in it. Its width and height are in pixels and differ from those in "windows" on
    // a scaled display.
    const QImage image = window->grab().toImage();
    const std::string path = join_path(folder_, file);
    if (!image.save(QString::fromStdString(path), "PNG")) return fail(QStringLiteral("could not write the picture"));
    ok[QStringLiteral("path")] = QString::fromStdString(path);
    ok[QStringLiteral("w")] = image.width();
    ok[QStringLiteral("h")] = image.height();
    return ok;
  }
  if (cmd == QLatin1String("close")) {
    queue(window, [window] { window->close(); });
    return ok;
  }
  if ((cmd == QLatin1String("type") || cmd == QLatin1String("key")) && control_name.isEmpty()) {
    // Keys as the keyboard gives them: to the control of the window that has the keyboard focus,
    // none at all when nothing in it has (the window is not the active one, or its focus went).
    QWidget* focused = QApplication::focusWidget();
    // The focus widget belongs to the whole application, so it may sit in another window than the
    // one named.
    if (focused == nullptr || focused->window() != window)
      return fail(QStringLiteral("nothing in the window has the keyboard focus"));
    // Stays 0 for "type", which is how the queued action tells the two commands apart.
    int key = 0;
    if (cmd == QLatin1String("key")) {
      key = qt_key_of(request.value(QStringLiteral("key")).toString());
      if (key == 0) return fail(QStringLiteral("unknown key"));
    }
    const QString text = request.value(QStringLiteral("text")).toString();
    queue(focused, [focused, key, text] {
      if (key != 0) {
        // Text boxes insert the text of the event and not its key code, so Space has to carry " ".
        // The other named keys act through their code alone.
        post_key(focused, key, key == Qt::Key_Space ? QStringLiteral(" ") : QString());
        return;
      }
      for (const QChar ch : text) {
        // Qt's codes for A to Z and 0 to 9 equal the character codes of the capitals and digits.
        // "a" is sent with code 0x41 (Key_A) and text "a", so its case survives; "-" gets
        // Key_unknown and is carried by its text.
        const char16_t u = ch.toUpper().unicode();
        const bool ascii = (u >= u'A' && u <= u'Z') || (u >= u'0' && u <= u'9');
        post_key(focused, ascii ? static_cast<int>(u) : static_cast<int>(Qt::Key_unknown), ch);
      }
    });
    ok[QStringLiteral("control")] = focused->objectName();
    return ok;
  }
  QObject* control = find_named(window, control_name);
  if (cmd == QLatin1String("drop")) {
    // Local files dragged in from the desktop and dropped in the middle of the control (of the
    // window when no control is named).
    auto* w = control_name.isEmpty() ? window : qobject_cast<QWidget*>(control);
    // Reached for an unknown name and also for an action, which is no widget and cannot take a
    // drop.
    if (w == nullptr) return fail(QStringLiteral("no such control"));
    QStringList files;
    for (const QJsonValue v : request.value(QStringLiteral("files")).toArray()) {
      const QString f = v.toString();
      // One unsuitable entry refuses the whole drop. A value that is not a string turns into an
      // empty path and fails here too.
      if (!QDir::isAbsolutePath(f)) return fail(QStringLiteral("files must be absolute paths"));
      files << f;
    }
    if (files.isEmpty()) return fail(QStringLiteral("no files to drop"));
    // A scroll area receives its drags on the viewport, and the middle is then measured in the
    // viewport's coordinates.
    if (auto* tree = qobject_cast<QTreeWidget*>(w)) w = tree->viewport();
    // The size is read when the action runs, so a layout change in between is taken into account.
    queue(w, [w, files] { drop_files(w, QPoint(w->width() / 2, w->height() / 2), files); });
    return ok;
  }
  if (control == nullptr) return fail(QStringLiteral("no such control"));

  if (cmd == QLatin1String("rows")) {
    QJsonArray rows;
    // The control's own report goes first, so a tree widget that implements TestRowSource is not
    // walked item by item.
    if (auto* source = dynamic_cast<TestRowSource*>(control)) {
      rows = source->test_rows();
    } else if (auto* tree = qobject_cast<QTreeWidget*>(control)) {
      // Walks depth first, a parent before its children, and includes children of collapsed items.
      // "row" counts in the same order, so the positions in this list are the numbers it expects.
      for (QTreeWidgetItemIterator it(tree); *it; ++it) {
        QTreeWidgetItem* item = *it;
        int level = 0;
        // Counts the ancestors: a top-level item has level 0, its child 1.
        for (QTreeWidgetItem* p = item->parent(); p != nullptr; p = p->parent()) ++level;
        QJsonArray cells;
        for (int col = 0; col < item->columnCount(); ++col) cells.append(item->text(col));
        rows.append(QJsonObject{{QStringLiteral("text"), item->text(0)},
                                {QStringLiteral("cells"), cells},
                                {QStringLiteral("level"), level},
                                {QStringLiteral("expanded"), item->isExpanded()},
                                {QStringLiteral("selected"), item->isSelected()}});
      }
    } else {
      return fail(QStringLiteral("not a tree or list"));
    }
    ok[QStringLiteral("rows")] = rows;
    return ok;
  }
  if (cmd == QLatin1String("row")) {
    auto* source = dynamic_cast<TestRowSource*>(control);
    auto* tree = qobject_cast<QTreeWidget*>(control);
    if (source == nullptr && tree == nullptr) return fail(QStringLiteral("not a tree or list"));
    const QString button = request.value(QStringLiteral("button")).toString(QStringLiteral("left"));
    const bool hover = button == QLatin1String("hover");
    if (button != QLatin1String("left") && button != QLatin1String("right") && button != QLatin1String("double") &&
        !hover)
      return fail(QStringLiteral("button must be left, right, double or hover"));
    QWidget* target = nullptr;
    QPoint at;
    // A missing or non-numeric "row" becomes -1, which the plain tree refuses below.
    const int row = request.value(QStringLiteral("row")).toInt(-1);
    if (source != nullptr) {
      const bool shown = hover ? source->test_row_start(row, &target, &at) : source->test_row_point(row, &target, &at);
      if (!shown || target == nullptr) return fail(QStringLiteral("no such row shown"));
    } else {
      // A plain tree: its rows in the order of "rows", clicked in the middle of the row's text.
      QTreeWidgetItemIterator it(tree);
      // Stops at the wanted row or at the end: with A, its child A1, and B, row 2 takes two steps
      // to B, while row 3 ends on null and is refused.
      for (int i = 0; *it != nullptr && i < row; ++i) ++it;
      if (row < 0 || *it == nullptr) return fail(QStringLiteral("no such row shown"));
      // Scrolling has to come before visualItemRect, whose result is in viewport coordinates and
      // shifts with the scroll position.
      tree->scrollToItem(*it);
      const QRect rect = tree->visualItemRect(*it);
      if (rect.isEmpty()) return fail(QStringLiteral("no such row shown"));
      target = tree->viewport();
      // Hovering aims 8 pixels in from the left edge, so a row starting at x 20 is pointed at x
      // 28; clicks go to the centre.
      at = hover ? QPoint(rect.left() + 8, rect.center().y()) : rect.center();
    }
    if (hover) {
      queue(target, [target, at] { rest_pointer(target, at); });
      return ok;
    }
    // Sends the events one after the other, each handled fully before the next. If a handler opens
    // a menu with its own event loop, the release follows when that menu has closed.
    queue(target, [target, at, button] {
      const Qt::MouseButton b = button == QLatin1String("right") ? Qt::RightButton : Qt::LeftButton;
      const QPointF local(at);
      const QPointF global = target->mapToGlobal(local);
      QMouseEvent move(QEvent::MouseMove, local, global, Qt::NoButton, Qt::NoButton, Qt::NoModifier);
      QCoreApplication::sendEvent(target, &move);
      // The last two arguments before the modifiers are the button that changed and the buttons
      // held afterwards; that is why the release further down passes NoButton for the second.
      QMouseEvent press(QEvent::MouseButtonPress, local, global, b, b, Qt::NoModifier);
      QCoreApplication::sendEvent(target, &press);
      if (b == Qt::RightButton) {
        // As the desktop does on a right press: the context-menu request.
        QContextMenuEvent menu(QContextMenuEvent::Mouse, local.toPoint(), global.toPoint());
        QCoreApplication::sendEvent(target, &menu);
      }
      QMouseEvent release(QEvent::MouseButtonRelease, local, global, b, Qt::NoButton, Qt::NoModifier);
      QCoreApplication::sendEvent(target, &release);
      if (button == QLatin1String("double")) {
        // Qt reports a double-click as press, release, double-click, release, so the first click
        // is seen by the widget as well.
        QMouseEvent twice(QEvent::MouseButtonDblClick, local, global, b, b, Qt::NoModifier);
        QCoreApplication::sendEvent(target, &twice);
        QMouseEvent again(QEvent::MouseButtonRelease, local, global, b, Qt::NoButton, Qt::NoModifier);
        QCoreApplication::sendEvent(target, &again);
      }
    });
    return ok;
  }
  // The branches run from special to general: hover and leave on widgets, then actions, then push
  // buttons, then mouse events for other widgets. An action is no widget and skips the first two.
  if (cmd == QLatin1String("click")) {
    // "hover": the pointer enters the control and rests in its middle, no button.
    auto* hovered = qobject_cast<QWidget*>(control);
    if (hovered != nullptr && request.value(QStringLiteral("button")).toString() == QLatin1String("hover")) {
      queue(hovered, [hovered] { rest_pointer(hovered, QPoint(hovered->width() / 2, hovered->height() / 2)); });
      return ok;
    }
    if (hovered != nullptr && request.value(QStringLiteral("button")).toString() == QLatin1String("leave")) {
      queue(hovered, [hovered] {
        // Ends the hover begun by rest_pointer; the real cursor is not moved by either.
        QEvent leave(QEvent::Leave);
        QCoreApplication::sendEvent(hovered, &leave);
      });
      return ok;
    }
    if (auto* action = qobject_cast<QAction*>(control);
        action != nullptr && request.value(QStringLiteral("button")).toString() == QLatin1String("hover")) {
      // "hover" on an item of an open menu: the pointer rests on the item, and the desktop's
      // request for its hint follows, as after a pause there.
      QMenu* open = nullptr;
      for (QWidget* w : QApplication::topLevelWidgets()) {
        auto* menu = qobject_cast<QMenu*>(w);
        if (menu != nullptr && menu->isVisible() && menu->actions().contains(action)) open = menu;
      }
      if (open == nullptr) return fail(QStringLiteral("the item is in no open menu"));
      queue(open, [open, action] {
        // The geometry is looked up when the action runs, by which time the menu may have been
        // laid out anew.
        const QPoint at = open->actionGeometry(action).center();
        rest_pointer(open, at);
        QHelpEvent hint(QEvent::ToolTip, at, open->mapToGlobal(at));
        QCoreApplication::sendEvent(open, &hint);
      });
      return ok;
    }
    if (auto* action = qobject_cast<QAction*>(control)) {
      // A submenu item is opened and not triggered, so its entries can be reached by later
      // requests.
      if (QMenu* sub = action->menu()) {
        // An item with a submenu opens it beside the item, as the pointer resting on it does.
        queue(action, [action, sub] {
          // The cursor position is the fallback for an item that no visible menu contains.
          QPoint at = QCursor::pos();
          for (QWidget* w : QApplication::topLevelWidgets()) {
            auto* menu = qobject_cast<QMenu*>(w);
            if (menu == nullptr || !menu->isVisible() || !menu->actions().contains(action)) continue;
            const QRect r = menu->actionGeometry(action);
            // QRect::right() is the last pixel inside: for left 0 and width 100 it is 99, so
            // adding 1 starts the submenu just outside the item.
            at = menu->mapToGlobal(QPoint(r.right() + 1, r.top()));
            menu->setActiveAction(action);
            break;
          }
          sub->popup(at);
        });
        return ok;
      }
      queue(action, [action] { action->trigger(); });
      return ok;
    }
    const bool right = request.value(QStringLiteral("button")).toString() == QLatin1String("right");
    if (auto* button = qobject_cast<QAbstractButton*>(control); button != nullptr && !right) {
      // click() goes through press and release itself and does nothing on a disabled button; the
      // answer is "ok" in both cases.
      queue(button, [button] { button->click(); });
      return ok;
    }
    auto* w = qobject_cast<QWidget*>(control);
    if (w == nullptr) return fail(QStringLiteral("not clickable"));
    if (right) {
      // "right": a right click in the middle of the control (of a scrolled view's viewport, which
      // takes its mouse), with the context-menu request the desktop sends on the press.
      if (auto* area = qobject_cast<QAbstractScrollArea*>(w)) w = area->viewport();
      queue(w, [w] {
        // Dividing by 2.0 keeps half pixels, so a width of 25 gives 12.5; toPoint rounds for the
        // context-menu event, which takes whole pixels.
        const QPointF local(w->width() / 2.0, w->height() / 2.0);
        const QPointF global = w->mapToGlobal(local);
        QMouseEvent press(QEvent::MouseButtonPress, local, global, Qt::RightButton, Qt::RightButton, Qt::NoModifier);
        QCoreApplication::sendEvent(w, &press);
        QContextMenuEvent menu(QContextMenuEvent::Mouse, local.toPoint(), global.toPoint());
        QCoreApplication::sendEvent(w, &menu);
        QMouseEvent release(QEvent::MouseButtonRelease, local, global, Qt::RightButton, Qt::NoButton, Qt::NoModifier);
        QCoreApplication::sendEvent(w, &release);
      });
      return ok;
    }
    // "double": a double-click in the middle of the control.
    const bool twice = request.value(QStringLiteral("button")).toString() == QLatin1String("double");
    // Used for widgets that are not buttons, such as labels and edit boxes, which get the bare
    // mouse events at their centre.
    queue(w, [w, twice] {
      const QPointF local(w->width() / 2.0, w->height() / 2.0);
      const QPointF global = w->mapToGlobal(local);
      QMouseEvent press(QEvent::MouseButtonPress, local, global, Qt::LeftButton, Qt::LeftButton, Qt::NoModifier);
      QCoreApplication::sendEvent(w, &press);
      QMouseEvent release(QEvent::MouseButtonRelease, local, global, Qt::LeftButton, Qt::NoButton, Qt::NoModifier);
      QCoreApplication::sendEvent(w, &release);
      if (twice) {
        QMouseEvent again(QEvent::MouseButtonDblClick, local, global, Qt::LeftButton, Qt::LeftButton, Qt::NoModifier);
        QCoreApplication::sendEvent(w, &again);
        QMouseEvent up(QEvent::MouseButtonRelease, local, global, Qt::LeftButton, Qt::NoButton, Qt::NoModifier);
        QCoreApplication::sendEvent(w, &up);
      }
    });
    return ok;
  }
  // With a control named, the keys go straight to it, even if its window is not the active one and
  // setFocus has no effect yet.
  if (cmd == QLatin1String("type") || cmd == QLatin1String("key")) {
    auto* w = qobject_cast<QWidget*>(control);
    if (w == nullptr) return fail(QStringLiteral("not a control that takes keys"));
    if (cmd == QLatin1String("key")) {
      const int key = qt_key_of(request.value(QStringLiteral("key")).toString());
      if (key == 0) return fail(QStringLiteral("unknown key"));
      queue(w, [w, key] {
        // The focus is requested before the keys are posted, so the control can react to gaining
        // it before the first press arrives.
        w->setFocus();
        post_key(w, key, key == Qt::Key_Space ? QStringLiteral(" ") : QString());
      });
      return ok;
    }
    const QString text = request.value(QStringLiteral("text")).toString();
    queue(w, [w, text] {
      w->setFocus();
      for (const QChar ch : text) {
        const char16_t u = ch.toUpper().unicode();
        const bool ascii = (u >= u'A' && u <= u'Z') || (u >= u'0' && u <= u'9');
        post_key(w, ascii ? static_cast<int>(u) : static_cast<int>(Qt::Key_unknown), ch);
      }
    });
    return ok;
  }
  // Reached once both the window and the control were found, so here the command itself is what
  // was not recognised.
  return fail(QStringLiteral("unknown command"));
}

}  // namespace kv
