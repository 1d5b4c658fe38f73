/*
 * Keeps a registry of forms by kind, through which windows are brought forward, hidden and closed,
 * and adds helpers for window shape and flags, waiting, picture files, screen capture, the
 * autostart entry and file versions. register_form and unregister_form edit forms_, which holds
 * plain pointers to forms it does not own. The two close methods first hide what matches and then
 * run close handlers through guarded pointers. They hold lock_ meanwhile, and a handler may
 * unregister forms, so the lock must admit the same thread again.
 */
#include "client/foundation/vcl/vclcommon.h"

#include <QApplication>
#include <QBitmap>
#include <QBuffer>
#include <QDir>
#include <QFileInfo>
#include <QGuiApplication>
#include <QPainter>
#include <QPixmap>
#include <QPointer>
#include <QScreen>
#include <QStyle>

#include <cstdio>
#include <mutex>

#include "client/platform/services.h"
#include "platform/clock.h"
#include "platform/log.h"
#include "platform/paths.h"
#include "platform/version.h"

namespace kv {

Tfun_vclcommon* g_vclcommon = nullptr;

namespace {

// A text for one key of a desktop entry: line breaks would start new keys.
QString entry_value(QString v) {
  v.replace(QLatin1Char('\n'), QLatin1Char(' '));
  v.replace(QLatin1Char('\r'), QLatin1Char(' '));
  return v;
}

// One argument of the entry's Exec key: quoted, with the characters the format reserves escaped
// and field codes doubled, so the text is passed as it stands and nothing in it runs.
QString exec_argument(const QString& arg) {
  QString out = QStringLiteral("\"");
  for (QChar c : arg) {
    // A $ leaves the loop as \$ and the function as \\$; a single backslash ends up as four.
    if (c == QLatin1Char('"') || c == QLatin1Char('`') || c == QLatin1Char('$') || c == QLatin1Char('\\'))
      out += QLatin1Char('\\');
    if (c == QLatin1Char('%')) out += QLatin1Char('%');
    // A raw line break would end the Exec line, and this text does not pass through entry_value.
    if (c == QLatin1Char('\n') || c == QLatin1Char('\r')) c = QLatin1Char(' ');
    out += c;
  }
  out += QLatin1Char('"');
  // The entry file's own escaping doubles every backslash of a value.
  out.replace(QLatin1Char('\\'), QStringLiteral("\\\\"));
  return out;
}

}  // namespace

Tfun_vclcommon::Tfun_vclcommon() : forbidden_(u"*~`|\",'") {}

// Frees the entries only; the forms belong to whoever created them.
Tfun_vclcommon::~Tfun_vclcommon() {
  for (tag_form_entry* e : forms_) delete e;
  forms_.clear();
}

// Duplicates are not filtered: a form registered twice needs two calls of unregister_form. The
// entry holds a plain pointer, so a form must be unregistered before it is destroyed.
void Tfun_vclcommon::register_form(uint32_t kind, TForm* form, bool at_front) {
  std::lock_guard<CriticalSection> g(lock_);
  auto* e = new tag_form_entry{kind, form};
  if (at_front)
    forms_.insert(forms_.begin(), e);
  else
    forms_.push_back(e);
}

// Removes the first entry where both kind and form match, and does nothing if there is none. It
// returns straight after erase, which makes the iterator invalid.
void Tfun_vclcommon::unregister_form(uint32_t kind, TForm* form) {
  std::lock_guard<CriticalSection> g(lock_);
  for (auto it = forms_.begin(); it != forms_.end(); ++it) {
    if ((*it)->kind == kind && (*it)->form == form) {
      delete *it;
      forms_.erase(it);
      return;
    }
  }
}

// Kind and class name must both match, and every matching form is brought forward, not just the
// first.
bool Tfun_vclcommon::activate_form(uint32_t kind, const QString& class_name) {
  if (class_name.isEmpty()) return false;
  bool found = false;
  // A copy: bringing a form forward may run code that registers another.
  std::vector<tag_form_entry> entries;
  for (tag_form_entry* e : forms_) entries.push_back(*e);
  for (const tag_form_entry& e : entries) {
    if (e.kind != kind || e.form == nullptr || e.form->ClassName() != class_name) continue;
    found = true;
    e.form->BringToFront();
    e.form->Show();
    // Show() leaves a minimized window minimized, so it has to be restored separately.
    if (e.form->isMinimized()) e.form->showNormal();
  }
  return found;
}

// Hides all forms of the kind but calls Close() on the first only. The result is false only if
// that form is still visible afterwards, so a refused close counts as done unless the form shows
// itself again.
bool Tfun_vclcommon::close_forms_by_id(uint32_t kind) {
  std::lock_guard<CriticalSection> g(lock_);
  // Guarded pointers: a form's close handlers may destroy another registered form.
  std::vector<QPointer<TForm>> hidden;
  for (tag_form_entry* e : forms_) {
    if (e->kind != kind || e->form == nullptr) continue;
    e->form->Hide();
    hidden.emplace_back(e->form);
  }
  if (hidden.empty()) return true;
  sleep_ms(10);
  QPointer<TForm> first = hidden.front();
  // Hiding the forms may already have destroyed the first one.
  if (first.isNull()) return true;
  first->Close();
  // The null test comes first because Close() may have destroyed the form.
  return first.isNull() || !first->isVisible();
}

// Unlike close_forms_by_id, closes each hidden form in list order. The loop runs over its own
// list, so handlers may unregister entries of forms_ meanwhile.
void Tfun_vclcommon::close_all_forms() {
  std::lock_guard<CriticalSection> g(lock_);
  std::vector<QPointer<TForm>> hidden;
  for (tag_form_entry* e : forms_) {
    if (e->form == nullptr) continue;
    e->form->Hide();
    hidden.emplace_back(e->form);
  }
  if (hidden.empty()) return;
  sleep_ms(10);
  for (QPointer<TForm>& f : hidden) {
    // An earlier form's handler may have destroyed this one.
    if (f.isNull()) continue;
    f->Close();
    sleep_ms(5);
  }
}

void Tfun_vclcommon::set_stay_on_top(QWidget* window, bool on) {
  if (window == nullptr) return;
  bool was_visible = window->isVisible();
  // Saved because changing a window flag can make Qt create the window anew and lose its place.
  QRect where = window->geometry();
  // Keeps show() below from taking the focus; cleared at the end so that later calls activate the
  // window as usual.
  window->setAttribute(Qt::WA_ShowWithoutActivating, true);
  window->setWindowFlag(Qt::WindowStaysOnTopHint, on);
  window->setGeometry(where);
  if (was_visible) window->show();  // changing the flag hides the window
  window->setAttribute(Qt::WA_ShowWithoutActivating, false);
}

void Tfun_vclcommon::flash_window(QWidget* window) {
  if (window == nullptr) return;
  // Counted even when the window is active, in which case alert() shows nothing.
  ++flash_count_;
  QApplication::alert(window, 1500);
}

// corner is a diameter: 20 gives a radius of 10. The mask is made for the present size, so it must
// be set again after a resize.
void set_widget_round_region(QWidget* widget, int corner) {
  if (widget == nullptr || widget->isMinimized()) return;
  QSize size = widget->size();
  if (corner <= 0) {
    // One pixel larger each way, so the whole widget is covered: 100 by 60 gives a region of 101
    // by 61.
    widget->setMask(QRegion(0, 0, size.width() + 1, size.height() + 1));
    return;
  }
  QBitmap mask(size);
  mask.fill(Qt::color0);
  QPainter p(&mask);
  p.setPen(Qt::NoPen);
  p.setBrush(Qt::color1);
  p.drawRoundedRect(QRect(QPoint(0, 0), size), corner / 2.0, corner / 2.0);
  // Painting must be finished before the bitmap is used as a mask.
  p.end();
  widget->setMask(mask);
}

void Tfun_vclcommon::set_round_region(TForm* form, int corner) { set_widget_round_region(form, corner); }

// Pending events are handled once, at the start, and their time counts: if they take 30 of 100 ms,
// about 70 are slept. The thread handles no events while it sleeps. The loop checks the clock
// again in case a sleep ends early.
void Tfun_vclcommon::delay(uint32_t ms) {
  if (ms < 1) ms = 1;
  uint64_t start = get_tick_count64();
  QCoreApplication::processEvents();
  for (;;) {
    uint64_t passed = get_tick_count64() - start;
    if (passed >= ms) return;
    sleep_ms(static_cast<uint32_t>(ms - passed));
  }
}

void Tfun_vclcommon::set_number_only(TEdit* edit) {
  if (edit != nullptr) edit->NumbersOnly = true;
}

bool Tfun_vclcommon::is_valid_name(const QString& text) const {
  for (QChar c : text)
    if (forbidden_.find(static_cast<char16_t>(c.unicode())) != std::u16string::npos) return false;
  return true;
}

bool Tfun_vclcommon::load_object_from_file(TBitmap* picture, const QString& path) {
  if (picture == nullptr) return false;
  std::string data;
  if (!read_file(path.toStdString(), data)) return false;
  QImage img;
  if (!img.loadFromData(reinterpret_cast<const uchar*>(data.data()), static_cast<int>(data.size())))
    return false;
  // Assigned only after reading and decoding have worked, so a failure leaves the old picture in
  // place.
  picture->Assign(img);
  return true;
}

// Encodes in memory first, so a failed encoding does not touch an existing file. The suffix in
// lower case names the format, and a path without one is saved as bmp.
bool Tfun_vclcommon::save_object_to_file(const TBitmap* picture, const QString& path) {
  if (picture == nullptr || picture->image().isNull()) return false;
  QByteArray bytes;
  QBuffer buffer(&bytes);
  buffer.open(QIODevice::WriteOnly);
  QByteArray format = QFileInfo(path).suffix().toLower().toLatin1();
  if (format.isEmpty()) format = "bmp";
  if (!picture->image().save(&buffer, format.constData())) return false;
  return write_file_atomic(path.toStdString(), std::string_view(bytes.constData(), static_cast<size_t>(bytes.size())));
}

// Clips the rectangle to the screen and returns null if nothing is left. The caller owns the
// bitmap, which has the clipped size even when the grab gives no picture.
TBitmap* Tfun_vclcommon::capture_screen_rect(RECT rect) {
  RECT screen = services().screen->screen_rect();
  if (rect.left < 0) rect.left = 0;
  if (rect.top < 0) rect.top = 0;
  if (rect.right > screen.right) rect.right = screen.right;
  if (rect.bottom > screen.bottom) rect.bottom = screen.bottom;
  if (rect.right <= rect.left || rect.bottom <= rect.top) return nullptr;
  auto* bmp = new TBitmap(rect.right - rect.left, rect.bottom - rect.top);
  if (QScreen* s = QGuiApplication::primaryScreen()) {
    QPixmap shot = s->grabWindow(0, rect.left, rect.top, rect.right - rect.left, rect.bottom - rect.top);
    if (!shot.isNull()) {
      QPainter p(&bmp->image());
      p.drawImage(0, 0, shot.toImage());
    }
  }
  return bmp;
}

QString Tfun_vclcommon::startup_entry_path(const QString& name) {
  // The empty path tells set_startup_shortcut to fail before it touches a file.
  if (!is_plain_file_name(name.toStdString())) return {};
  QString base = qEnvironmentVariable("XDG_CONFIG_HOME");
  // A relative XDG_CONFIG_HOME is ignored, as it would depend on the current folder.
  if (base.isEmpty() || !QDir::isAbsolutePath(base)) base = QDir::homePath() + QStringLiteral("/.config");
  return base + QStringLiteral("/autostart/") + name + QStringLiteral(".desktop");
}

bool Tfun_vclcommon::set_startup_shortcut(const QString& name, bool on, const QString& description,
                                          const QString& arguments, const QString& working_dir) {
  QString path = startup_entry_path(name);
  if (path.isEmpty()) return false;
  if (!on) {
    // An entry that does not exist is already the wanted state, so ENOENT is not logged.
    if (std::remove(path.toStdString().c_str()) != 0 && errno != ENOENT)
      log_syscall_error("remove", errno, path.toStdString());
    return true;
  }
  std::string program = module_path();
  if (program.empty()) return false;
  QString exec = exec_argument(QString::fromStdString(program));
  // All of arguments becomes one quoted argument: "-a -b" reaches the program as a single text,
  // not as two.
  if (!arguments.isEmpty()) exec += QLatin1Char(' ') + exec_argument(arguments);
  QString text = QStringLiteral("[Desktop Entry]\nType=Application\n");
  text += QStringLiteral("Name=") + entry_value(name) + QLatin1Char('\n');
  text += QStringLiteral("Comment=") + entry_value(description) + QLatin1Char('\n');
  text += QStringLiteral("Exec=") + exec + QLatin1Char('\n');
  if (!working_dir.isEmpty()) text += QStringLiteral("Path=") + entry_value(working_dir) + QLatin1Char('\n');
  text += QStringLiteral("Terminal=false\nX-GNOME-Autostart-enabled=true\n");
  std::string folder = dir_name(path.toStdString());
  // The autostart folder may not exist yet, and the file cannot be written without it.
  if (!make_dirs(folder)) return false;
  return write_file_atomic(path.toStdString(), text.toStdString());
}

bool Tfun_vclcommon::is_theme_active() {
  // Worked out on each call, so a change of style is noticed; the "windows" style counts as no
  // theme.
  QStyle* style = QApplication::style();
  theme_active_ = style != nullptr && style->name().compare(QStringLiteral("windows"), Qt::CaseInsensitive) != 0;
  return theme_active_;
}

bool Tfun_vclcommon::get_file_version(const std::string& path, bool four_parts, std::string* ansi_text,
                                      std::u16string* wide_text) {
  std::string version;
  if (!read_file_version(path, version)) return false;
  int a = 0, b = 0, c = 0, d = 0;
  if (std::sscanf(version.c_str(), "%d.%d.%d.%d", &a, &b, &c, &d) < 2) return false;
  char text[64];
  if (four_parts)
    std::snprintf(text, sizeof text, "%d.%d.%d.%d", a, b, c, d);
  else
    std::snprintf(text, sizeof text, "%d.%d", a, b);
  // Either output may be null, and neither is written on failure.
  if (ansi_text != nullptr) *ansi_text = text;
  if (wide_text != nullptr) *wide_text = QString::fromLatin1(text).toStdU16String();
  return true;
}

RECT Tfun_vclcommon::get_work_area() { return services().screen->work_area(); }

}  // namespace kv
