// System services of the client behind small interfaces, each with a fake for tests: screen and
// work area, idle time, clipboard, message boxes and file dialogs, shell open (web links only;
// programs by argument list, never through a shell), and debug output. The clock and tick count
// are the platform clock seam (platform/clock.h); the local socket between client instances is
// client/platform/local_channel.h.
//
// Ownership: the services in use are process-wide (services()); tests install fakes with
// set_services_for_test and keep ownership of them. Thread-safety: the screen, clipboard,
// dialogs and idle services run on the user interface thread; shell and debug output may be
// called from any thread.
#pragma once
#include <QImage>
#include <QString>
#include <QStringList>

#include <cstdint>
#include <functional>
#include <vector>

#include "client/platform/message_numbers.h"

class QMimeData;
class QWidget;

namespace kv {

class IScreen {
 public:
  virtual ~IScreen() = default;
  virtual RECT screen_rect() = 0;  // the primary screen
  virtual RECT work_area() = 0;    // the screen less the desktop's panels
};

class IIdleTime {
 public:
  virtual ~IIdleTime() = default;
  // Milliseconds since the last keyboard or mouse input the program saw.
  virtual uint32_t idle_ms() = 0;
};

class IClipboard {
 public:
  virtual ~IClipboard() = default;
  virtual void set_text(const QString& text) = 0;
  virtual QString text() = 0;
  // Puts files on the clipboard as a file drop (local file names), marked to be copied when
  // pasted, or moved when `copy` is false.
  virtual void set_files(const QStringList& paths, bool copy) = 0;
  virtual QStringList files() = 0;
  // True when the clipboard holds a picture (a bitmap).
  virtual bool has_image() = 0;
  virtual QImage picture() = 0;
  // False when the files of the clipboard were cut (they are to be moved, not copied).
  virtual bool files_copied() = 0;
};

// A font as the font dialog edits it: the face, the height as a font record holds it (negative:
// the character height in pixels), the colour (0x00BBGGRR), the character set (kept as it came;
// the desktop's dialog has none) and the four styles.
struct FontChoice {
  QString face;
  int height = 0;
  uint32_t colour = 0;
  uint8_t charset = 0;
  bool underline = false, italic = false, strikeout = false, bold = false;
};

class IDialogs {
 public:
  virtual ~IDialogs() = default;
  // Shows a message box with MB_ flags; returns IDOK, IDCANCEL, IDYES or IDNO.
  virtual int message_box(QWidget* owner, const QString& text, const QString& caption,
                          uint32_t flags) = 0;
  // A question about something that may end while it is asked: while the box is open, `stale` is
  // checked as the program's loop runs, and once it holds the box closes by itself with
  // `stale_answer` (the question has nothing left to ask about). Without a check it is message_box.
  virtual int message_box_until(QWidget* owner, const QString& text, const QString& caption, uint32_t flags,
                                const std::function<bool()>& stale, int stale_answer) {
    (void)stale;
    (void)stale_answer;
    return message_box(owner, text, caption, flags);
  }
  // File dialogs: true with the chosen path, false when cancelled. `filter` as "Pictures (*.png)".
  virtual bool open_file(QWidget* owner, const QString& title, const QString& filter,
                         QString* path) = 0;
  // The open dialog started in a folder (the plain open dialog when not overridden).
  virtual bool open_file_in(QWidget* owner, const QString& title, const QString& folder, const QString& filter,
                            QString* path) {
    (void)folder;
    return open_file(owner, title, filter, path);
  }
  virtual bool save_file(QWidget* owner, const QString& title, const QString& filter,
                         const QString& suggested, QString* path) = 0;
  // The folder picker: true with the chosen folder; false with *path empty when cancelled. Without
  // `new_folders` the picker offers no button to make a folder.
  virtual bool select_folder(QWidget* owner, const QString& title, QString* path, bool new_folders) = 0;
  // The font dialog (face, size, styles and colour) started from *font; true with the choice in
  // *font, false (unchanged) when cancelled.
  virtual bool choose_font(QWidget* owner, FontChoice* font) = 0;
  // The colour dialog started from *colour (0x00BBGGRR); true with the choice in *colour, false
  // (unchanged) when cancelled.
  virtual bool choose_colour(QWidget* owner, uint32_t* colour) {
    (void)owner;
    (void)colour;
    return false;
  }
  // A one-line input box with a caption and a prompt, started from *value; true with the typed
  // text in *value, false (unchanged) when cancelled.
  virtual bool input_box(QWidget* owner, const QString& caption, const QString& prompt, QString* value) = 0;
};

// ---- nested loops ----------------------------------------------------------------------
// A handler that opens a dialog runs the dialog's event loop inside itself, and messages are handled
// meanwhile. The rule: the end of the session, which frees the windows, transfer nodes and records
// such a handler holds, never runs inside a dialog's loop. Every dialog's loop runs inside a
// TNestedLoop; a window about to end the session first asks defer_past_nested_loops, which, while a
// nested loop runs, cancels the open dialogs and keeps the message until the outermost loop has
// returned, then posts it again: the session ends on the main loop, after every such handler has
// returned. User interface thread only.
class TNestedLoop {
 public:
  // `close` cancels this loop's dialog; without one the application's open modal dialogs are
  // rejected.
  explicit TNestedLoop(std::function<void()> close = {});
  ~TNestedLoop();
  TNestedLoop(const TNestedLoop&) = delete;
  TNestedLoop& operator=(const TNestedLoop&) = delete;

 private:
  friend void close_nested_loops();
  std::function<void()> close_;
};
// True while a dialog's loop runs.
bool nested_loop_running();
// Cancels every open dialog of a nested loop (and any other modal dialog).
void close_nested_loops();
// Cancels the open modal dialogs that `owner` or a widget inside it owns.
void reject_dialogs_of(QWidget* owner);
// While a nested loop runs: cancels its dialogs, keeps the message (its payload moving along) and
// posts it to `hwnd` again once the outermost nested loop has returned; true when it did so (the
// caller then leaves the message unhandled). False, doing nothing, on the main loop.
bool defer_past_nested_loops(HWND hwnd, TMessage& m);
// While a nested loop runs: keeps `work` and runs it on the main loop once the outermost nested
// loop has returned; true when it did so. False, doing nothing, on the main loop.
bool after_nested_loops(std::function<void()> work);

// The picture of clipboard contents: an encoded picture another program offers (image/png, ...)
// decoded within the picture bound of client/platform/picture_read.h, or a picture this program
// put there; null when there is none, or none that decodes within the bound.
QImage picture_of_clipboard(const QMimeData* data);

// Where a file dialog starts: a folder or path given as it is, a bare name in the user's home
// folder, nothing given the home folder itself (never the folder the program was started from).
QString file_dialog_start(const QString& given);

class IShell {
 public:
  virtual ~IShell() = default;
  // Opens a web link (http or https with a host) in the desktop's browser; any other address is
  // refused with false.
  virtual bool open_url(const QString& url) = 0;
  // Starts a program with an argument list, detached; no shell interprets anything.
  virtual bool run_program(const QString& program, const QStringList& args) = 0;
};

struct SystemServices {
  IScreen* screen;
  IIdleTime* idle;
  IClipboard* clipboard;
  IDialogs* dialogs;
  IShell* shell;
};

// The services in use: the real ones unless a test installed others.
SystemServices& services();
// Replaces the services whose pointers are not null; the caller keeps ownership and restores
// with restore_real_services() before they go away.
void set_services_for_test(const SystemServices& fakes);
void restore_real_services();

// True for the addresses open_url accepts.
bool is_web_link(const QString& url);

// The one rule for links everywhere (messages, history, notices, menus): an http, https or ftp
// address with a host, a mailto address, or text starting "www." taken as http. Returns the
// address to open (blanks around the text dropped), empty for any other text, which is shown and
// never opened: no other scheme, no local path, no program.
QString link_address(const QString& text);
// Opens text by that rule in the desktop's browser: the opener xdg-open started through the
// shell service with the address as its one argument. False, nothing started, for other text.
bool open_link(const QString& text);

// The one rule for opening a file the client keeps a record of (received files, the file log):
// what opens is the file itself, or its folder when the folder is asked for or the file could run
// (could_run); never a program. With `inside` given, the file must lie inside that folder once
// links are resolved. Empty, nothing to open, when the file is missing or lies elsewhere.
QString file_open_target(const QString& path, const QString& inside, bool folder);
// True for a file that the desktop's opener might run: an executable bit, a desktop entry, a
// script ("#!" first), or the extension of a program, installer, script or archive of programs.
bool could_run(const QString& path);
// Opens file_open_target's answer with the desktop's opener by argument list; false when there is
// nothing to open or it could not start.
bool open_file_target(const QString& path, const QString& inside, bool folder);

// Message box with the application's conventions; ShowMessage is a plain OK box.
int MessageBox(QWidget* owner, const QString& text, const QString& caption, uint32_t flags);
void ShowMessage(const QString& text);
// One line to the debug output (platform/log.h).
void OutputDebugString(const QString& line);

// ---- fakes --------------------------------------------------------------------------------

class FakeScreen : public IScreen {
 public:
  RECT screen{0, 0, 1920, 1080};
  RECT work{0, 0, 1920, 1040};
  RECT screen_rect() override { return screen; }
  RECT work_area() override { return work; }
};

class FakeIdleTime : public IIdleTime {
 public:
  uint32_t idle = 0;
  uint32_t idle_ms() override { return idle; }
};

class FakeClipboard : public IClipboard {
 public:
  QString text_value;
  QStringList file_list;
  void set_text(const QString& t) override { text_value = t; }
  QString text() override { return text_value; }
  bool files_moved = false;  // the last set_files marked its files to be moved
  void set_files(const QStringList& p, bool copy) override {
    file_list = p;
    files_moved = !copy;
  }
  QStringList files() override { return file_list; }
  bool image = false;
  QImage image_value;
  bool has_image() override { return image || !image_value.isNull(); }
  QImage picture() override { return image_value; }
  bool files_cut = false;
  bool files_copied() override { return !files_cut; }
};

class FakeDialogs : public IDialogs {
 public:
  struct Box {
    QString text, caption;
    uint32_t flags;
  };
  std::vector<Box> boxes;        // every message box shown
  int next_answer = IDOK;        // the answer of the next boxes
  QString next_path;             // the path chosen by the next file dialogs (empty: cancel)
  QString last_suggested;        // the path the last save dialog proposed
  // The dialog's loop: run while each dialog is open, inside its nested loop, as the dialog's own
  // loop would handle messages. The dialog is a real one, parented to the owner the handler gives
  // (as the real services' dialogs are), and while_open runs inside its exec(). A dialog asked to
  // close meanwhile (by its nested loop, or rejected as a dialog of a closing window) answers as
  // cancelled.
  std::function<void()> while_open;
  bool asked_to_close = false;  // the last open dialog was asked to close
  // Dialogs whose owner was freed while they were open. A real dialog is a stack object of the
  // handler that Qt frees with its parent, so each of these is a crash in the real program; the
  // fake's dialog lives on the heap, goes with its owner and is counted here.
  int owners_freed = 0;
  int message_box(QWidget* owner, const QString& text, const QString& caption, uint32_t flags) override {
    boxes.push_back(Box{text, caption, flags});
    if (cancelled_while_open(owner)) return IDCANCEL;
    return next_answer;
  }
  // As the real box: a question gone stale while it was open (after while_open) answers
  // stale_answer.
  int stale_closes = 0;  // boxes closed because their question went stale
  int message_box_until(QWidget* owner, const QString& text, const QString& caption, uint32_t flags,
                        const std::function<bool()>& stale, int stale_answer) override {
    boxes.push_back(Box{text, caption, flags});
    if (cancelled_while_open(owner)) return IDCANCEL;
    if (stale && stale()) {
      ++stale_closes;
      return stale_answer;
    }
    return next_answer;
  }
  bool open_file(QWidget* owner, const QString&, const QString&, QString* path) override { return answer(owner, path); }
  QString last_filter;  // the filter of the last open-file dialog started in a folder
  QString last_folder;  // and its folder
  bool open_file_in(QWidget* owner, const QString&, const QString& folder, const QString& filter,
                    QString* path) override {
    last_filter = filter;
    last_folder = folder;
    return answer(owner, path);
  }
  bool save_file(QWidget* owner, const QString&, const QString&, const QString& suggested, QString* path) override {
    last_suggested = suggested;
    return answer(owner, path);
  }
  bool folder_new_allowed = false;  // the last folder picker offered a button to make a folder
  bool select_folder(QWidget* owner, const QString&, QString* path, bool new_folders) override {
    folder_new_allowed = new_folders;
    if (answer(owner, path)) return true;
    if (path != nullptr) path->clear();
    return false;
  }
  std::vector<FontChoice> fonts_shown;  // the font every font dialog started from
  bool font_confirmed = false;          // the next font dialogs confirm next_font
  FontChoice next_font;
  bool choose_font(QWidget* owner, FontChoice* font) override {
    fonts_shown.push_back(*font);
    if (cancelled_while_open(owner) || !font_confirmed) return false;
    *font = next_font;
    return true;
  }
  int colours_shown = 0;  // colour dialogs shown
  bool choose_colour(QWidget* owner, uint32_t*) override {
    ++colours_shown;
    cancelled_while_open(owner);
    return false;
  }
  struct Input {
    QString caption, prompt, value;
  };
  std::vector<Input> inputs;     // every input box shown, with the value it started from
  bool input_confirmed = false;  // the next input boxes confirm next_input
  QString next_input;
  bool input_box(QWidget* owner, const QString& caption, const QString& prompt, QString* value) override {
    inputs.push_back(Input{caption, prompt, *value});
    if (cancelled_while_open(owner) || !input_confirmed) return false;
    *value = next_input;
    return true;
  }

 private:
  // Runs while_open inside the exec() of a real dialog parented to `owner`, inside a nested loop;
  // true when the dialog was asked to close meanwhile. Without while_open no dialog is made.
  bool cancelled_while_open(QWidget* owner);
  bool answer(QWidget* owner, QString* path) {
    if (cancelled_while_open(owner) || next_path.isEmpty()) return false;
    if (path != nullptr) *path = next_path;
    return true;
  }
};

class FakeShell : public IShell {
 public:
  QStringList opened;  // accepted web links
  std::vector<std::pair<QString, QStringList>> started;
  bool open_url(const QString& url) override {
    if (!is_web_link(url)) return false;
    opened.push_back(url);
    return true;
  }
  bool run_program(const QString& program, const QStringList& args) override {
    if (program.isEmpty()) return false;
    started.emplace_back(program, args);
    return true;
  }
};

}  // namespace kv
