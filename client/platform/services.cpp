/*
 * Gives the client its screen, idle time, clipboard, dialogs and shell through one set of
 * replaceable service pointers, and keeps window messages from running underneath an open modal
 * dialog. Callers reach a service through services(), which reads the current set; tests swap
 * members of that set and later restore the real ones. The real dialogs here register a
 * TNestedLoop around their exec. A message deferred meanwhile is stored, the open dialogs are
 * asked to close, and the outermost TNestedLoop reposts what was stored as it is destroyed. The
 * functions at the end decide which links and files may be handed to the desktop, and start the
 * opener through the same shell service.
 */
#include "client/platform/services.h"

#include <QApplication>
#include <QClipboard>
#include <QColorDialog>
#include <QCoreApplication>
#include <QDesktopServices>
#include <QDialog>
#include <QDialogButtonBox>
#include <QDir>
#include <QElapsedTimer>
#include <QEvent>
#include <QFile>
#include <QFileDialog>
#include <QFileInfo>
#include <QFontDialog>
#include <QGuiApplication>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QMetaObject>
#include <QMimeData>
#include <QPointer>
#include <QProcess>
#include <QPushButton>
#include <QScreen>
#include <QTimer>
#include <QUrl>
#include <QVBoxLayout>

#include <mutex>
#include <utility>

#include "client/platform/messages.h"
#include "client/platform/picture_read.h"
#include "platform/log.h"

namespace kv {
namespace {

// Right and bottom lie one past the last pixel, which is why they are added up here:
// QRect::right() would give one less. A screen 1920 wide at x 0 gets right 1920, not 1919.
RECT rect_of(const QRect& r) { return RECT{r.x(), r.y(), r.x() + r.width(), r.y() + r.height()}; }

class RealScreen : public IScreen {
 public:
  RECT screen_rect() override {
    QScreen* s = QGuiApplication::primaryScreen();
    return s != nullptr ? rect_of(s->geometry()) : RECT{0, 0, 0, 0};
  }
  // The screen without the parts the desktop reserves, such as panels. Like screen_rect it answers
  // an all-zero rectangle when there is no primary screen.
  RECT work_area() override {
    QScreen* s = QGuiApplication::primaryScreen();
    return s != nullptr ? rect_of(s->availableGeometry()) : RECT{0, 0, 0, 0};
  }
};

// Watches the application's input events; the idle time counts from the last one.
class RealIdleTime : public QObject, public IIdleTime {
 public:
  // The first call installs the filter and starts the clock, so it answers about 0 whatever the
  // user did before; later calls give the milliseconds since the last watched event.
  uint32_t idle_ms() override {
    install();
    return static_cast<uint32_t>(since_.elapsed());
  }
  bool eventFilter(QObject*, QEvent* e) override {
    switch (e->type()) {
      case QEvent::KeyPress:
      case QEvent::MouseButtonPress:
      case QEvent::MouseMove:
      case QEvent::Wheel: since_.restart(); break;
      default: break;
    }
    // False lets the event travel on to its receiver; true would swallow the application's input.
    return false;
  }

 private:
  void install() {
    // Without an application object nothing is marked as installed, so the next call tries again.
    // Once installed, further calls must not restart the clock.
    if (installed_ || QCoreApplication::instance() == nullptr) return;
    installed_ = true;
    since_.start();
    QCoreApplication::instance()->installEventFilter(this);
  }
  bool installed_ = false;
  QElapsedTimer since_;
};

class RealClipboard : public IClipboard {
 public:
  void set_text(const QString& t) override { QGuiApplication::clipboard()->setText(t); }
  QString text() override { return QGuiApplication::clipboard()->text(); }
  // Offers the files as URLs for any program, together with two desktop marks that carry the copy
  // or cut choice, which a plain URL list cannot express. files_copied reads the same two marks
  // back.
  void set_files(const QStringList& paths, bool copy) override {
    auto* data = new QMimeData();
    QList<QUrl> urls;
    for (const QString& p : paths) urls.push_back(QUrl::fromLocalFile(p));
    data->setUrls(urls);
    // The desktops' own marks say whether the files are to be copied or moved when pasted.
    QByteArray listed(copy ? "copy" : "cut");
    for (const QUrl& u : urls) listed += '\n' + u.toEncoded();
    data->setData(QStringLiteral("x-special/gnome-copied-files"), listed);
    data->setData(QStringLiteral("application/x-kde-cutselection"), QByteArray(copy ? "0" : "1"));
    // The clipboard takes ownership of data here, so it must not be deleted or touched afterwards.
    QGuiApplication::clipboard()->setMimeData(data);
  }
  bool has_image() override {
    const QMimeData* data = QGuiApplication::clipboard()->mimeData();
    return data != nullptr && data->hasImage();
  }
  QImage picture() override { return picture_of_clipboard(QGuiApplication::clipboard()->mimeData()); }
  bool files_copied() override {
    // Desktops mark cut files: a first line "cut" in their copied-files list, or a cut flag.
    const QMimeData* data = QGuiApplication::clipboard()->mimeData();
    // Copied is the answer unless something says cut: an empty clipboard, or files from a program
    // that sets neither mark, count as copied.
    if (data == nullptr) return true;
    const QByteArray listed = data->data(QStringLiteral("x-special/gnome-copied-files"));
    if (listed.startsWith("cut")) return false;
    return data->data(QStringLiteral("application/x-kde-cutselection")) != "1";
  }
  // URLs that do not name a local file are skipped, so the list may be shorter than what the
  // clipboard holds, or empty.
  QStringList files() override {
    QStringList out;
    const QMimeData* data = QGuiApplication::clipboard()->mimeData();
    if (data == nullptr) return out;
    for (const QUrl& u : data->urls())
      if (u.isLocalFile()) out.push_back(u.toLocalFile());
    return out;
  }
};

}  // namespace

// Tries the offered image formats in the order the clipboard lists them and returns the first that
// decodes within the bound. Null means no picture, or none that passed.
QImage picture_of_clipboard(const QMimeData* data) {
  if (data == nullptr) return {};
  // The encoded pictures another program offers, each decoded within the picture bound.
  bool offered = false;
  for (const QString& format : data->formats()) {
    if (!format.startsWith(QLatin1String("image/"))) continue;
    offered = true;
    // No format is passed on, so the bytes' own content picks the decoder, not the name the other
    // program gave them.
    const QImage picture = read_picture_bytes(data->data(format));
    if (!picture.isNull()) return picture;
  }
  // When encoded pictures were offered and each was refused, the search ends here. Going on to
  // imageData() could have Qt decode the same bytes without the bound.
  if (offered) return {};
  // A picture this program put there itself is a picture already: nothing to decode.
  if (!data->hasImage()) return {};
  const QImage own = qvariant_cast<QImage>(data->imageData());
  if (static_cast<int64_t>(own.width()) * own.height() > kMaxPicturePixels) return {};
  return own;
}

namespace {

// The save dialog's answer: a chosen name without an extension gets the proposed name's extension
// (with its dot); any other answer stays as it is.
QString with_proposed_suffix(const QString& chosen, const QString& proposed) {
  // Only the part after the last dot, without the dot: with "photo.png" proposed, "a" becomes
  // "a.png" while "a.jpg" stays as it is.
  const QString suffix = QFileInfo(proposed).suffix();
  if (chosen.isEmpty() || suffix.isEmpty() || !QFileInfo(chosen).suffix().isEmpty()) return chosen;
  return chosen + QLatin1Char('.') + suffix;
}

}  // namespace

namespace {

// A window message held by value until it can be posted again. The payload is moved in, because
// the TMessage it came from does not outlast its handler.
struct DeferredMessage {
  HWND hwnd;
  UINT msg;
  WPARAM wparam;
  LPARAM lparam;
  TPayload payload;
};

// The nested loops running now, innermost last, and the messages kept until they have returned.
struct NestedLoops {
  // Not owned: each TNestedLoop adds itself when constructed and takes itself out when destroyed.
  std::vector<TNestedLoop*> open;
  std::vector<DeferredMessage> deferred;
  std::vector<std::function<void()>> after;
};

// The one shared state of the functions below. No lock guards it, so they must all be called on
// the same thread.
NestedLoops& nested_loops() {
  static NestedLoops loops;
  return loops;
}

// Catches modal dialogs that did not register a close function of their own. The cast comes first
// because widgets exist only under a QApplication; with a plain QCoreApplication there is nothing
// to reject.
void reject_modal_dialogs() {
  if (qobject_cast<QApplication*>(QCoreApplication::instance()) == nullptr) return;
  for (QWidget* w : QApplication::topLevelWidgets()) {
    auto* dialog = qobject_cast<QDialog*>(w);
    if (dialog != nullptr && dialog->isVisible() && dialog->isModal()) dialog->reject();
  }
}

}  // namespace

// Rejects the visible modal dialogs that have owner anywhere above them, so a dialog opened from
// another dialog of the owner is found too. The walk starts at the dialog's parent, so owner
// itself is not rejected when it is a dialog.
void reject_dialogs_of(QWidget* owner) {
  if (owner == nullptr || qobject_cast<QApplication*>(QCoreApplication::instance()) == nullptr) return;
  for (QWidget* w : QApplication::topLevelWidgets()) {
    auto* dialog = qobject_cast<QDialog*>(w);
    if (dialog == nullptr || !dialog->isVisible() || !dialog->isModal()) continue;
    for (QWidget* p = dialog->parentWidget(); p != nullptr; p = p->parentWidget()) {
      if (p != owner) continue;
      dialog->reject();
      break;
    }
  }
}

// Construct it just before exec and after the dialog that close refers to. Locals are destroyed in
// reverse order, so the entry is then gone before its dialog is.
TNestedLoop::TNestedLoop(std::function<void()> close) : close_(std::move(close)) {
  nested_loops().open.push_back(this);
}

TNestedLoop::~TNestedLoop() {
  NestedLoops& loops = nested_loops();
  std::erase(loops.open, this);
  // Only the last loop to end releases what was kept; while an outer dialog is still open, its
  // handler is still on the stack.
  if (!loops.open.empty()) return;
  // Both lists are moved out and emptied before anything is posted, so that whatever is deferred
  // from then on starts a fresh list and is not mixed into the one being walked.
  std::vector<DeferredMessage> kept = std::move(loops.deferred);
  loops.deferred.clear();
  std::vector<std::function<void()>> work = std::move(loops.after);
  loops.after.clear();
  for (DeferredMessage& d : kept) PostMessage(d.hwnd, d.msg, d.wparam, d.lparam, std::move(d.payload));
  // Queued behind the handler that opened the dialog: it runs on the main loop once that returns.
  for (std::function<void()>& w : work)
    QMetaObject::invokeMethod(QCoreApplication::instance(), std::move(w), Qt::QueuedConnection);
}

// True means the work was kept and will run once the outermost loop has ended. False means no loop
// is open and the work was neither kept nor run, which leaves it to the caller.
bool after_nested_loops(std::function<void()> work) {
  NestedLoops& loops = nested_loops();
  if (loops.open.empty()) return false;
  loops.after.push_back(std::move(work));
  return true;
}

bool nested_loop_running() { return !nested_loops().open.empty(); }

void close_nested_loops() {
  // Innermost first: an outer dialog's loop returns only after the inner ones have.
  const std::vector<TNestedLoop*> open = nested_loops().open;
  // Walks a copy of the list, since closing may change the original. For the dialogs here a close
  // only ends their exec, which returns after this function does. A loop without a close function,
  // like the one around the colour chooser in choose_font, is left to reject_modal_dialogs below.
  for (auto it = open.rbegin(); it != open.rend(); ++it)
    if ((*it)->close_) (*it)->close_();
  reject_modal_dialogs();
}

// For a window procedure to call before it handles a message that must not run under an open
// dialog. True means the message was taken over and its payload moved out, so the caller must stop
// there; it arrives again through PostMessage. False leaves the message untouched, to be handled
// now.
bool defer_past_nested_loops(HWND hwnd, TMessage& m) {
  NestedLoops& loops = nested_loops();
  if (loops.open.empty()) return false;
  TPayload payload = m.Payload != nullptr ? std::move(*m.Payload) : TPayload();
  loops.deferred.push_back(DeferredMessage{hwnd, m.Msg, m.WParam, m.LParam, std::move(payload)});
  // The message is stored before the loops are asked to close, so the last one to end finds it and
  // posts it.
  close_nested_loops();
  return true;
}

// A relative name is placed in the home folder, not in the process's working directory: with home
// /home/u, "a.png" starts the dialog at /home/u/a.png. An absolute path is kept.
QString file_dialog_start(const QString& given) {
  if (given.isEmpty()) return QDir::homePath();
  return QFileInfo(given).isRelative() ? QDir::home().filePath(given) : given;
}

namespace {

class RealDialogs : public IDialogs {
 public:
  static int answer_of(int exec_result) {
    switch (exec_result) {
      case QMessageBox::Yes:
        return IDYES;
      case QMessageBox::No:
        return IDNO;
      case QMessageBox::Cancel:
        return IDCANCEL;
      // Takes in every other result, Ok and NoButton (0) among them. message_box_until therefore
      // keeps its own flag for a question that went stale.
      default:
        return IDOK;
    }
  }
  static void set_up_box(QMessageBox& box, const QString& text, const QString& caption, uint32_t flags) {
    box.setText(text);
    box.setWindowTitle(caption);
    if (flags & MB_ICONINFORMATION) box.setIcon(QMessageBox::Information);
    if (flags & MB_ICONQUESTION) box.setIcon(QMessageBox::Question);
    if (flags & MB_ICONEXCLAMATION) box.setIcon(QMessageBox::Warning);
    if (flags & MB_ICONERROR) box.setIcon(QMessageBox::Critical);
    // The low four bits are one number naming the button set, so they are masked and compared, not
    // tested bit by bit. Any set other than the two known here gets a single Ok button.
    if ((flags & 0xF) == MB_YESNO) {
      box.setStandardButtons(QMessageBox::Yes | QMessageBox::No);
      // The default button is the one Enter presses; MB_DEFBUTTON2 moves it to the second button,
      // so that a hasty Enter answers No.
      box.setDefaultButton((flags & MB_DEFBUTTON2) ? QMessageBox::No : QMessageBox::Yes);
    } else if ((flags & 0xF) == MB_OKCANCEL) {
      box.setStandardButtons(QMessageBox::Ok | QMessageBox::Cancel);
      box.setDefaultButton((flags & MB_DEFBUTTON2) ? QMessageBox::Cancel : QMessageBox::Ok);
    } else {
      box.setStandardButtons(QMessageBox::Ok);
    }
  }
  int message_box(QWidget* owner, const QString& text, const QString& caption, uint32_t flags) override {
    QMessageBox box(owner);
    set_up_box(box, text, caption, flags);
    // Declared after box so that it is unregistered before box is destroyed; the close function
    // holds a reference to box.
    TNestedLoop loop([&box] { box.reject(); });
    return answer_of(box.exec());
  }
  int message_box_until(QWidget* owner, const QString& text, const QString& caption, uint32_t flags,
                        const std::function<bool()>& stale, int stale_answer) override {
    if (!stale) return message_box(owner, text, caption, flags);
    // Asked once before the box is built, so a question that is already stale is not shown at all.
    if (stale()) return stale_answer;
    QMessageBox box(owner);
    set_up_box(box, text, caption, flags);
    // Checked on the box's own loop: a question whose subject ended closes at once, answered.
    bool went_stale = false;
    QTimer check;
    // Ten checks a second, so stale should be cheap; a box whose subject ended stays up for about
    // 100 ms at most while the loop is free to run.
    check.setInterval(100);
    QObject::connect(&check, &QTimer::timeout, &box, [&] {
      if (!stale()) return;
      went_stale = true;
      check.stop();
      // Ends exec with result 0, which answer_of would turn into IDOK; went_stale makes the return
      // below give stale_answer instead.
      box.done(QMessageBox::NoButton);
    });
    check.start();
    TNestedLoop loop([&box] { box.reject(); });
    const int result = box.exec();
    return went_stale ? stale_answer : answer_of(result);
  }
  // The empty folder makes the dialog start in the home folder.
  bool open_file(QWidget* owner, const QString& title, const QString& filter, QString* path) override {
    return open_file_in(owner, title, QString(), filter, path);
  }
  // A dialog object of its own (not the static chooser), so that the end of the session can
  // cancel it whether the desktop's or the program's dialog shows.
  bool open_file_in(QWidget* owner, const QString& title, const QString& folder, const QString& filter,
                    QString* path) override {
    QFileDialog dialog(owner, title, file_dialog_start(folder), filter);
    dialog.setAcceptMode(QFileDialog::AcceptOpen);
    dialog.setFileMode(QFileDialog::ExistingFile);
    TNestedLoop loop([&dialog] { dialog.reject(); });
    // On each false return *path keeps the caller's value; it is written only once a file was
    // chosen.
    if (dialog.exec() != QDialog::Accepted || dialog.selectedFiles().isEmpty()) return false;
    const QString p = dialog.selectedFiles().front();
    if (p.isEmpty()) return false;
    *path = p;
    return true;
  }
  // The dialog itself puts the proposed extension on a name typed without one, so its question
  // about replacing an existing file is asked of the name that is written ("name" -> "name.png").
  // The program's own dialog: a desktop's dialog may ask about the name as typed.
  bool save_file(QWidget* owner, const QString& title, const QString& filter, const QString& suggested,
                 QString* path) override {
    QFileDialog dialog(owner, title, file_dialog_start(suggested), filter);
    dialog.setAcceptMode(QFileDialog::AcceptSave);
    dialog.setFileMode(QFileDialog::AnyFile);
    dialog.setOption(QFileDialog::DontUseNativeDialog);
    const QString suffix = QFileInfo(suggested).suffix();
    // The dialog then adds the extension before it asks about replacing a file.
    // with_proposed_suffix below covers an answer that still comes back without one.
    if (!suffix.isEmpty()) dialog.setDefaultSuffix(suffix);
    TNestedLoop loop([&dialog] { dialog.reject(); });
    if (dialog.exec() != QDialog::Accepted || dialog.selectedFiles().isEmpty()) return false;
    const QString p = dialog.selectedFiles().front();
    if (p.isEmpty()) return false;
    *path = with_proposed_suffix(p, suggested);
    return true;
  }
  bool select_folder(QWidget* owner, const QString& title, QString* path, bool new_folders) override {
    // Cleared first, so a cancelled choice leaves the path empty, unlike open_file and save_file,
    // which leave it as it was.
    path->clear();
    QFileDialog dialog(owner, title, file_dialog_start(QString()));
    dialog.setFileMode(QFileDialog::Directory);
    dialog.setOption(QFileDialog::ShowDirsOnly);
    if (!new_folders) {
      // A read-only picker makes no folders; the program's own picker also hides its button.
      dialog.setOption(QFileDialog::ReadOnly);
      // The button is looked up by its object name and may be absent, hence the test.
      if (auto* button = dialog.findChild<QWidget*>(QStringLiteral("newFolderButton"))) button->hide();
    }
    TNestedLoop loop([&dialog] { dialog.reject(); });
    if (dialog.exec() != QDialog::Accepted || dialog.selectedFiles().isEmpty()) return false;
    *path = dialog.selectedFiles().front();
    return !path->isEmpty();
  }
  // The desktop's font chooser with effects, and a colour button beside its OK and Cancel.
  bool choose_font(QWidget* owner, FontChoice* font) override {
    QFont start;
    if (!font->face.isEmpty()) start.setFamily(font->face);
    // Either sign is taken as the size in pixels, so -16 and 16 both start at 16; 0 keeps the
    // default font's size.
    if (font->height != 0) start.setPixelSize(font->height < 0 ? -font->height : font->height);
    start.setUnderline(font->underline);
    start.setItalic(font->italic);
    start.setStrikeOut(font->strikeout);
    start.setBold(font->bold);
    QDialog dialog(owner);
    dialog.setWindowTitle(QFontDialog::tr("Select Font"));
    auto* layout = new QVBoxLayout(&dialog);
    auto* chooser = new QFontDialog(start, &dialog);
    chooser->setOptions(QFontDialog::NoButtons | QFontDialog::DontUseNativeDialog);
    // A QFontDialog is a window by default; as a plain widget it sits in the layout of the
    // surrounding dialog, whose own buttons replace the ones switched off above.
    chooser->setWindowFlags(Qt::Widget);
    layout->addWidget(chooser);
    auto* buttons = new QDialogButtonBox(QDialogButtonBox::Ok | QDialogButtonBox::Cancel, &dialog);
    QColor colour = to_colour(font->colour);
    auto* colour_button = buttons->addButton(QColorDialog::tr("Select Color"), QDialogButtonBox::ActionRole);
    QObject::connect(colour_button, &QPushButton::clicked, &dialog, [&] {
      // Registered without a close function, because getColor gives no dialog object to hold.
      // Messages are still deferred while it runs, and the dialog around it has its own entry.
      TNestedLoop loop;
      const QColor c = QColorDialog::getColor(colour, &dialog);
      // A cancelled chooser returns an invalid colour, and the earlier choice stays.
      if (c.isValid()) colour = c;
    });
    QObject::connect(buttons, &QDialogButtonBox::accepted, &dialog, &QDialog::accept);
    QObject::connect(buttons, &QDialogButtonBox::rejected, &dialog, &QDialog::reject);
    layout->addWidget(buttons);
    TNestedLoop loop([&dialog] { dialog.reject(); });
    if (dialog.exec() != QDialog::Accepted) return false;
    const QFont chosen = chooser->currentFont();
    font->face = chosen.family();
    // A size in points is the character height at 96 dots per inch.
    const int pixels = chosen.pixelSize() > 0 ? chosen.pixelSize() : qRound(chosen.pointSizeF() * 96.0 / 72.0);
    // Negative marks a character height. A 12 point font gives 12 * 96 / 72 = 16 pixels and is
    // stored as -16, which a later call reads back as 16.
    font->height = -pixels;
    // Red goes in the lowest byte and blue in the third, the order to_colour unpacks: red 255,
    // green 128, blue 0 is stored as 0x0080FF.
    font->colour = static_cast<uint32_t>(colour.red() | (colour.green() << 8) | (colour.blue() << 16));
    font->underline = chosen.underline();
    font->italic = chosen.italic();
    font->strikeout = chosen.strikeOut();
    font->bold = chosen.weight() >= QFont::Bold;
    return true;
  }
  // The value passed in is the colour first shown; it is replaced only when a valid colour was
  // accepted.
  bool choose_colour(QWidget* owner, uint32_t* colour) override {
    QColorDialog dialog(to_colour(*colour), owner);
    dialog.setOption(QColorDialog::DontUseNativeDialog);
    TNestedLoop loop([&dialog] { dialog.reject(); });
    if (dialog.exec() != QDialog::Accepted) return false;
    const QColor c = dialog.selectedColor();
    if (!c.isValid()) return false;
    *colour = static_cast<uint32_t>(c.red() | (c.green() << 8) | (c.blue() << 16));
    return true;
  }
  // A dialog of its own (not the desktop's) whose parts carry names, so the test control finds
  // the box (window "inputbox"), its line ("edt_value") and its buttons ("but_ok", "but_cancel").
  bool input_box(QWidget* owner, const QString& caption, const QString& prompt, QString* value) override {
    QDialog dialog(owner);
    dialog.setObjectName(QStringLiteral("inputbox"));
    dialog.setWindowTitle(caption);
    auto* layout = new QVBoxLayout(&dialog);
    auto* label = new QLabel(prompt, &dialog);
    label->setObjectName(QStringLiteral("lbl_prompt"));
    layout->addWidget(label);
    // The line starts with the caller's value, which is overwritten only on Ok, possibly with an
    // empty text. The dialog owns its child widgets and frees them when it goes out of scope.
    auto* line = new QLineEdit(*value, &dialog);
    line->setObjectName(QStringLiteral("edt_value"));
    line->setMinimumWidth(260);
    layout->addWidget(line);
    auto* buttons = new QDialogButtonBox(QDialogButtonBox::Ok | QDialogButtonBox::Cancel, &dialog);
    buttons->button(QDialogButtonBox::Ok)->setObjectName(QStringLiteral("but_ok"));
    buttons->button(QDialogButtonBox::Cancel)->setObjectName(QStringLiteral("but_cancel"));
    QObject::connect(buttons, &QDialogButtonBox::accepted, &dialog, &QDialog::accept);
    QObject::connect(buttons, &QDialogButtonBox::rejected, &dialog, &QDialog::reject);
    layout->addWidget(buttons);
    TNestedLoop loop([&dialog] { dialog.reject(); });
    if (dialog.exec() != QDialog::Accepted) return false;
    *value = line->text();
    return true;
  }

 private:
  // The inverse of the packing in choose_font and choose_colour; the bits above the low 24 are
  // ignored.
  static QColor to_colour(uint32_t c) { return QColor(c & 0xFF, (c >> 8) & 0xFF, (c >> 16) & 0xFF); }
};

class RealShell : public IShell {
 public:
  bool open_url(const QString& url) override {
    if (!is_web_link(url)) {
      log_error("shell open refused for a non-web address");
      return false;
    }
    // Parsed in the same strict mode as in is_web_link, so the address that was checked is the
    // address that is opened.
    return QDesktopServices::openUrl(QUrl(url, QUrl::StrictMode));
  }
  // The arguments go to the program as a list, with no command shell between, so spaces and quotes
  // in them need no escaping. True says that the program started, not that it succeeded.
  bool run_program(const QString& program, const QStringList& args) override {
    if (program.isEmpty()) return false;
    bool ok = QProcess::startDetached(program, args);
    if (!ok) log_error("could not start %s", program.toUtf8().constData());
    return ok;
  }
};

// Owns the real services and the two pointer sets. real points at the members of this same object,
// so a Holder must not be copied, and current must stay declared after real, which it copies.
struct Holder {
  RealScreen screen;
  RealIdleTime idle;
  RealClipboard clipboard;
  RealDialogs dialogs;
  RealShell shell;
  SystemServices real{&screen, &idle, &clipboard, &dialogs, &shell};
  SystemServices current = real;
};

// Not deleted, so the services can still be reached from the destructors of other static objects
// at exit.
Holder& holder() {
  static Holder* h = new Holder();  // lives for the whole process
  return *h;
}

}  // namespace

SystemServices& services() { return holder().current; }

// A null member leaves the current service in place, so calls add up: one that sets dialogs and a
// later one that sets shell replace both. The fakes are not owned and must live until
// restore_real_services.
void set_services_for_test(const SystemServices& fakes) {
  SystemServices& cur = holder().current;
  if (fakes.screen != nullptr) cur.screen = fakes.screen;
  if (fakes.idle != nullptr) cur.idle = fakes.idle;
  if (fakes.clipboard != nullptr) cur.clipboard = fakes.clipboard;
  if (fakes.dialogs != nullptr) cur.dialogs = fakes.dialogs;
  if (fakes.shell != nullptr) cur.shell = fakes.shell;
}

void restore_real_services() { holder().current = holder().real; }

// Opens a real modal dialog and runs while_open inside its loop, so a test meets the same nesting
// as with a real dialog. Returns true when the dialog was closed or freed by something other than
// while_open simply returning.
bool FakeDialogs::cancelled_while_open(QWidget* owner) {
  asked_to_close = false;
  if (!while_open) return false;
  const std::function<void()> run = while_open;  // the loop may change while_open
  // Must differ from QDialog's own results, Rejected (0) and Accepted (1), so that the check after
  // exec can tell this ending from the others.
  constexpr int kRanOut = 2;                     // while_open returned with the dialog still open
  const QPointer<QWidget> owner_alive(owner);
  // Guarded, since while_open may destroy the owner and with it this child dialog; the uses below
  // then see null.
  QPointer<QDialog> dialog(new QDialog(owner));
  dialog->setObjectName(QStringLiteral("fakedialog"));
  TNestedLoop loop([this, &dialog] {
    asked_to_close = true;
    if (dialog) dialog->reject();
  });
  // Fires on the dialog's own loop once exec runs it. With the dialog as its context, the call is
  // dropped if the dialog is gone by then.
  QTimer::singleShot(0, dialog.data(), [&run, &dialog] {
    run();
    if (dialog && dialog->isVisible()) dialog->done(kRanOut);
  });
  dialog->exec();
  if (owner != nullptr && owner_alive.isNull()) ++owners_freed;
  // Rejected by anyone (its nested loop, or a closing window rejecting its dialogs), or freed.
  if (dialog.isNull() || dialog->result() != kRanOut) asked_to_close = true;
  // Does nothing when the dialog was already freed along with its owner.
  delete dialog.data();
  return asked_to_close;
}

bool is_web_link(const QString& url) {
  QUrl u(url, QUrl::StrictMode);
  if (!u.isValid()) return false;
  QString scheme = u.scheme().toLower();
  return (scheme == QLatin1String("http") || scheme == QLatin1String("https")) && !u.host().isEmpty();
}

QString link_address(const QString& text) {
  const QString t = text.trimmed();
  if (t.isEmpty()) return {};
  const QString candidate =
      t.startsWith(QLatin1String("www."), Qt::CaseInsensitive) ? QStringLiteral("http://") + t : t;
  QUrl u(candidate, QUrl::StrictMode);
  if (!u.isValid()) return {};
  const QString scheme = u.scheme().toLower();
  if (scheme == QLatin1String("http") || scheme == QLatin1String("https") || scheme == QLatin1String("ftp"))
    return u.host().isEmpty() ? QString() : candidate;
  // A mailto address has no host; its recipient is in the path, so that is what must not be empty.
  if (scheme == QLatin1String("mailto")) return u.path().isEmpty() ? QString() : candidate;
  return {};
}

bool open_link(const QString& text) {
  const QString address = link_address(text);
  if (address.isEmpty()) return false;
  // Goes through run_program because open_url refuses ftp and mailto. The address starts with one
  // of the four schemes, so the opener cannot read it as an option.
  return services().shell->run_program(QStringLiteral("xdg-open"), {address});
}

// Judges by three signs: the execute permission, a listed extension, or a "#!" start. The
// extension counts by itself because a file's type can be enough for a desktop to start it without
// the permission.
bool could_run(const QString& path) {
  const QFileInfo info(path);
  // Comes before the permission test, since on a folder that permission means it may be entered.
  if (info.isDir()) return false;
  if (info.isExecutable()) return true;
  static const QStringList kRunnable = {
      QStringLiteral("desktop"), QStringLiteral("sh"),  QStringLiteral("bash"),     QStringLiteral("zsh"),
      QStringLiteral("csh"),     QStringLiteral("py"),  QStringLiteral("pl"),       QStringLiteral("rb"),
      QStringLiteral("jar"),     QStringLiteral("exe"), QStringLiteral("msi"),      QStringLiteral("bat"),
      QStringLiteral("cmd"),     QStringLiteral("com"), QStringLiteral("appimage"), QStringLiteral("run"),
      QStringLiteral("bin"),     QStringLiteral("deb"), QStringLiteral("rpm"),      QStringLiteral("flatpakref"),
      QStringLiteral("vbs"),     QStringLiteral("ps1"), QStringLiteral("scr"),      QStringLiteral("lnk")};
  // Only the last extension counts, in any case: "Setup.EXE" is looked up as "exe".
  if (kRunnable.contains(info.suffix().toLower())) return true;
  QFile f(path);
  if (!f.open(QIODevice::ReadOnly)) return false;
  const QByteArray head = f.read(2);
  return head == "#!";
}

// Works out what to hand to the opener: a folder as itself, a file as itself, and the containing
// folder when folder is set or the file could run. Empty means refused: no path, nothing there, or
// a place outside inside.
QString file_open_target(const QString& path, const QString& inside, bool folder) {
  if (path.isEmpty()) return {};
  const QFileInfo info(path);
  if (!info.exists()) return {};
  // Symbolic links and ".." are resolved first, so a link within the permitted folder is judged by
  // where it leads.
  const QString real = info.canonicalFilePath();
  if (!inside.isEmpty()) {
    const QString root = QFileInfo(inside).canonicalFilePath();
    // The slash keeps a neighbour with the same beginning out: root /data/in admits /data/in/a but
    // not /data/inbox/a. An empty root means the limiting folder does not exist, and then
    // everything is refused.
    if (root.isEmpty() || (real != root && !real.startsWith(root + QLatin1Char('/')))) return {};
  }
  if (QFileInfo(real).isDir()) return real;
  if (folder || could_run(real)) return QFileInfo(real).absolutePath();
  return real;
}

// False covers both a refused target and an opener that did not start.
bool open_file_target(const QString& path, const QString& inside, bool folder) {
  const QString target = file_open_target(path, inside, folder);
  if (target.isEmpty()) return false;
  return services().shell->run_program(QStringLiteral("xdg-open"), {target});
}

// Asks the current dialogs service, so an installed fake answers in place of a visible box.
int MessageBox(QWidget* owner, const QString& text, const QString& caption, uint32_t flags) {
  return services().dialogs->message_box(owner, text, caption, flags);
}

void ShowMessage(const QString& text) {
  QString caption = QCoreApplication::applicationName();
  services().dialogs->message_box(nullptr, text, caption, MB_OK);
}

void OutputDebugString(const QString& line) { debug_output(line.toUtf8().toStdString()); }

}  // namespace kv
