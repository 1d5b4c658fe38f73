// System services: the fakes stand in for the real ones, web links only for shell open.
#include <gtest/gtest.h>

#include <QApplication>
#include <QDir>
#include <QFile>
#include <QFileDialog>
#include <QLineEdit>
#include <QMessageBox>
#include <QPushButton>
#include <QTimer>

#include <functional>
#include <string>
#include <vector>

#include "client/platform/services.h"
#include "client/platform/tests/test_app.h"
#include "platform/log.h"
#include "testkit/temp_dir.h"

namespace kv {
namespace {

class ServicesTest : public ::testing::Test {
 protected:
  void SetUp() override { kv_test::core_app(); }
  void TearDown() override { restore_real_services(); }
};

struct LinkRow {
  const char* url;
  bool web;
};

TEST_F(ServicesTest, ShellOpensWebLinksOnly) {
  const LinkRow rows[] = {
      {"http://example.invalid/page?a=1", true},
      {"https://example.invalid/", true},
      {"HTTPS://example.invalid/x", true},
      {"file:///etc/passwd", false},
      {"/usr/bin/xterm", false},
      {"javascript:alert(1)", false},
      {"http://", false},
      {"mailto:someone@example.invalid", false},
      {"", false},
  };
  FakeShell shell;
  set_services_for_test(SystemServices{nullptr, nullptr, nullptr, nullptr, &shell});
  for (const LinkRow& row : rows) {
    SCOPED_TRACE(row.url);
    EXPECT_EQ(is_web_link(QString::fromUtf8(row.url)), row.web);
    EXPECT_EQ(services().shell->open_url(QString::fromUtf8(row.url)), row.web);
  }
  EXPECT_TRUE(services().shell->run_program("/bin/true", {"a b", "; rm -rf /"}));
  ASSERT_EQ(shell.started.size(), 1u);
  EXPECT_EQ(shell.started[0].second.size(), 2);  // arguments stay whole, never split by a shell
}

struct BoxRow {
  const char* name;
  uint32_t flags;
  int answer;
};

TEST_F(ServicesTest, MessageBoxesGoToTheDialogService) {
  const BoxRow rows[] = {
      {"information", MB_ICONINFORMATION, IDOK},
      {"question answered no", MB_YESNO | MB_ICONQUESTION | MB_DEFBUTTON2, IDNO},
  };
  FakeDialogs dialogs;
  set_services_for_test(SystemServices{nullptr, nullptr, nullptr, &dialogs, nullptr});
  for (const BoxRow& row : rows) {
    SCOPED_TRACE(row.name);
    dialogs.next_answer = row.answer;
    EXPECT_EQ(MessageBox(nullptr, QStringLiteral("text"), QStringLiteral("Korvu"), row.flags), row.answer);
    EXPECT_EQ(dialogs.boxes.back().flags, row.flags);
    EXPECT_EQ(dialogs.boxes.back().caption, QStringLiteral("Korvu"));
  }
  QString path;
  EXPECT_FALSE(services().dialogs->open_file(nullptr, "t", "*.png", &path));
  dialogs.next_path = QStringLiteral("/tmp/x.png");
  EXPECT_TRUE(services().dialogs->open_file(nullptr, "t", "*.png", &path));
  EXPECT_EQ(path, QStringLiteral("/tmp/x.png"));
}

// Links from messages, notices and menus: the schemes of the one link rule open in the desktop's
// browser through xdg-open with the address as one argument; everything else is only shown.
TEST_F(ServicesTest, LinkRuleOpensWebMailAndFtpOnly) {
  struct Row {
    const char* text;
    const char* opened;  // the argument given to xdg-open; nullptr: nothing started
  } rows[] = {
      {"http://example.invalid/a?b=1", "http://example.invalid/a?b=1"},
      {"  https://example.invalid/  ", "https://example.invalid/"},
      {"ftp://files.example.invalid/pub", "ftp://files.example.invalid/pub"},
      {"mailto:someone@example.invalid", "mailto:someone@example.invalid"},
      {"www.example.invalid/x", "http://www.example.invalid/x"},
      {"WWW.Example.invalid", "http://WWW.Example.invalid"},
      {"file:///etc/passwd", nullptr},
      {"/usr/bin/xterm", nullptr},
      {"--help", nullptr},
      {"javascript:alert(1)", nullptr},
      {"smb://host/share", nullptr},
      {"mailto:", nullptr},
      {"http://", nullptr},
      {"http://exa mple.invalid", nullptr},
      {"just words", nullptr},
      {"", nullptr},
  };
  FakeShell shell;
  set_services_for_test(SystemServices{nullptr, nullptr, nullptr, nullptr, &shell});
  for (const Row& r : rows) {
    SCOPED_TRACE(r.text);
    shell.started.clear();
    EXPECT_EQ(open_link(QString::fromUtf8(r.text)), r.opened != nullptr);
    if (r.opened == nullptr) {
      EXPECT_TRUE(shell.started.empty());
      EXPECT_TRUE(link_address(QString::fromUtf8(r.text)).isEmpty());
      continue;
    }
    ASSERT_EQ(shell.started.size(), 1u);
    EXPECT_EQ(shell.started[0].first, QStringLiteral("xdg-open"));
    EXPECT_EQ(shell.started[0].second, QStringList{QString::fromUtf8(r.opened)});
  }
}

TEST_F(ServicesTest, FakesReplaceScreenIdleAndClipboard) {
  FakeScreen screen;
  FakeIdleTime idle;
  FakeClipboard clip;
  screen.work = RECT{0, 0, 1280, 984};
  idle.idle = 300000;
  set_services_for_test(SystemServices{&screen, &idle, &clip, nullptr, nullptr});
  EXPECT_EQ(services().screen->work_area().bottom, 984);
  EXPECT_EQ(services().idle->idle_ms(), 300000u);
  services().clipboard->set_files({QStringLiteral("/tmp/a.png")}, true);
  EXPECT_EQ(clip.file_list, QStringList{QStringLiteral("/tmp/a.png")});
  restore_real_services();
  EXPECT_NE(services().screen, &screen);
}

// What a paste in a file manager does with the files: copy or move.
TEST_F(ServicesTest, TheClipboardMarksFilesToBeCopiedOrMoved) {
  const QStringList files{QStringLiteral("/tmp/a.png"), QStringLiteral("/tmp/b c.txt")};
  for (bool copy : {true, false}) {
    SCOPED_TRACE(copy ? "copy" : "move");
    services().clipboard->set_files(files, copy);
    EXPECT_EQ(services().clipboard->files(), files);
    EXPECT_EQ(services().clipboard->files_copied(), copy);
  }
}

// Every dialog runs its loop as a nested loop that the end of the session can close: asked to
// close while it is open, each returns as cancelled (a dialog the request missed is closed by a
// late fallback, and the test fails).
TEST_F(ServicesTest, EveryDialogClosesWhenTheNestedLoopsAreClosed) {
  QString path;
  FontChoice font;
  uint32_t colour = 0;
  QString value = QStringLiteral("5");
  const std::pair<const char*, std::function<bool()>> rows[] = {
      {"a message box",
       [&] {
         return services().dialogs->message_box(nullptr, QStringLiteral("Sure?"), QStringLiteral("Korvu"), MB_YESNO) ==
                IDYES;
       }},
      {"the open dialog", [&] { return services().dialogs->open_file(nullptr, QStringLiteral("Open"), {}, &path); }},
      {"the open dialog in a folder",
       [&] {
         return services().dialogs->open_file_in(nullptr, QStringLiteral("Open"), QStringLiteral("/tmp"), {}, &path);
       }},
      {"the save dialog",
       [&] {
         return services().dialogs->save_file(nullptr, QStringLiteral("Save"), {}, QStringLiteral("report.txt"), &path);
       }},
      {"the folder picker",
       [&] { return services().dialogs->select_folder(nullptr, QStringLiteral("Folder"), &path, true); }},
      {"the font dialog", [&] { return services().dialogs->choose_font(nullptr, &font); }},
      {"the colour dialog", [&] { return services().dialogs->choose_colour(nullptr, &colour); }},
      {"the input box",
       [&] {
         return services().dialogs->input_box(nullptr, QStringLiteral("Count"), QStringLiteral("How many"), &value);
       }},
  };
  for (const auto& [what, open] : rows) {
    SCOPED_TRACE(what);
    bool running = false, missed = false;
    QTimer::singleShot(50, [&] {
      running = nested_loop_running();
      close_nested_loops();
    });
    QTimer fallback;
    fallback.setSingleShot(true);
    QObject::connect(&fallback, &QTimer::timeout, [&] {
      if (QWidget* left = QApplication::activeModalWidget()) {
        missed = true;
        if (auto* d = qobject_cast<QDialog*>(left)) d->reject();
      }
    });
    fallback.start(3000);
    EXPECT_FALSE(open());
    EXPECT_TRUE(running) << "the dialog's loop counts as a nested loop";
    EXPECT_FALSE(missed);
    EXPECT_FALSE(nested_loop_running());
  }
}

// A question about something that ends while it is asked closes by itself once it has gone
// stale, with the answer the caller gave for that case; a question answered first keeps the
// user's answer, and one stale before it opens shows no box.
TEST_F(ServicesTest, AQuestionThatGoesStaleWhileOpenClosesWithItsStaleAnswer) {
  struct Row {
    const char* what;
    bool stale_at_start;
    bool goes_stale;  // the subject ends while the box is open
    bool user_says_no;
    int expected;
    bool box_seen;
  } rows[] = {
      {"stale before it opens: no box", true, false, false, IDYES, false},
      {"goes stale while open: closed, answered Yes", false, true, false, IDYES, true},
      {"answered No before it went stale", false, false, true, IDNO, true},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.what);
    bool ended = r.stale_at_start, seen = false, missed = false;
    QTimer act;
    QObject::connect(&act, &QTimer::timeout, [&] {
      auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
      if (box == nullptr) return;
      seen = true;
      if (r.goes_stale) ended = true;
      if (r.user_says_no) box->button(QMessageBox::No)->click();
    });
    act.start(20);
    QTimer fallback;
    fallback.setSingleShot(true);
    QObject::connect(&fallback, &QTimer::timeout, [&] {
      if (auto* d = qobject_cast<QDialog*>(QApplication::activeModalWidget())) {
        missed = true;
        d->reject();
      }
    });
    fallback.start(5000);
    const int answer = services().dialogs->message_box_until(
        nullptr, QStringLiteral("Still running; close anyway?"), QStringLiteral("Korvu"),
        MB_YESNO | MB_ICONQUESTION | MB_DEFBUTTON2, [&] { return ended; }, IDYES);
    EXPECT_EQ(answer, r.expected);
    EXPECT_EQ(seen, r.box_seen);
    EXPECT_FALSE(missed) << "the box stayed open";
    EXPECT_EQ(QApplication::activeModalWidget(), nullptr);
  }
}

// The folder picker offers its button to make a folder only when asked; a cancel leaves no path.
TEST_F(ServicesTest, TheFolderPickerOffersANewFolderOnlyWhenAsked) {
  for (bool new_folders : {true, false}) {
    SCOPED_TRACE(new_folders ? "new folders allowed" : "no new folders");
    bool seen = false, button_shown = false;
    QTimer::singleShot(0, [&] {
      auto* dialog = qobject_cast<QFileDialog*>(QApplication::activeModalWidget());
      if (dialog == nullptr) return;
      seen = true;
      auto* button = dialog->findChild<QWidget*>(QStringLiteral("newFolderButton"));
      button_shown = button != nullptr && button->isVisibleTo(dialog) && button->isEnabled();
      dialog->reject();
    });
    QString path = QStringLiteral("/left/over");
    EXPECT_FALSE(services().dialogs->select_folder(nullptr, QStringLiteral("Folder"), &path, new_folders));
    EXPECT_TRUE(seen);
    EXPECT_EQ(button_shown, new_folders);
    EXPECT_TRUE(path.isEmpty());
  }
}

// The save dialog puts the proposed extension on a typed name before it looks for the file: a
// name that would land on an existing file is asked about, whatever the extension typed.
TEST_F(ServicesTest, TheSaveDialogAsksBeforeReplacingTheFileWithTheProposedExtension) {
  const kvtest::TempDir dir("kvsavedialog");
  const QString folder = QString::fromStdString(dir.path());
  {
    QFile old(folder + QStringLiteral("/name.png"));
    ASSERT_TRUE(old.open(QIODevice::WriteOnly));
    old.write("old picture");
  }
  struct Row {
    const char* what;
    QString typed;
    bool answer_yes;
    bool asked;
    bool chosen;
    QString path;
  };
  const Row rows[] = {
      {"a bare name of an existing file: asked, replaced on yes", QStringLiteral("name"), true, true, true,
       folder + QStringLiteral("/name.png")},
      {"a bare name of an existing file: asked, kept on no", QStringLiteral("name"), false, true, false, QString()},
      {"the full name of an existing file: asked", QStringLiteral("name.png"), true, true, true,
       folder + QStringLiteral("/name.png")},
      {"a new name: not asked, the extension added", QStringLiteral("fresh"), true, false, true,
       folder + QStringLiteral("/fresh.png")},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    bool asked = false;
    QFileDialog* seen = nullptr;
    // Answers whatever the dialog shows: the name first, then its question, if any.
    QTimer answer;
    answer.setInterval(10);
    QObject::connect(&answer, &QTimer::timeout, [&] {
      QWidget* modal = QApplication::activeModalWidget();
      if (auto* box = qobject_cast<QMessageBox*>(modal)) {
        asked = true;
        box->button(row.answer_yes ? QMessageBox::Yes : QMessageBox::No)->click();
        return;
      }
      auto* dialog = qobject_cast<QFileDialog*>(modal);
      if (dialog == nullptr) return;
      if (dialog == seen) {
        dialog->reject();  // still open after a "no"
        return;
      }
      seen = dialog;
      auto* edit = dialog->findChild<QLineEdit*>(QStringLiteral("fileNameEdit"));
      ASSERT_NE(edit, nullptr);
      edit->setText(row.typed);
      QMetaObject::invokeMethod(dialog, "accept", Qt::QueuedConnection);
    });
    answer.start();
    QString path;
    const bool chosen = services().dialogs->save_file(nullptr, QStringLiteral("Save"), QStringLiteral("PNG (*.png)"),
                                                      folder + QStringLiteral("/picture.png"), &path);
    answer.stop();
    EXPECT_NE(seen, nullptr);
    EXPECT_EQ(asked, row.asked);
    EXPECT_EQ(chosen, row.chosen);
    if (row.chosen) EXPECT_EQ(path, row.path);
  }
}

// The file dialogs start in the user's home folder when no folder is given (not in the folder the
// program was started from); a given folder or path is kept, a bare name goes into the home folder.
TEST_F(ServicesTest, FileDialogsStartInTheHomeFolderUnlessTold) {
  const QString home = QDir::homePath();
  struct Row {
    const char* what;
    std::function<void()> open;
    QString folder;  // the folder the dialog shows
  };
  QString path;
  const Row rows[] = {
      {"the open dialog", [&] { (void)services().dialogs->open_file(nullptr, QStringLiteral("Open"), {}, &path); },
       home},
      {"the open dialog in a given folder",
       [&] {
         (void)services().dialogs->open_file_in(nullptr, QStringLiteral("Open"), QStringLiteral("/tmp"), {}, &path);
       },
       QStringLiteral("/tmp")},
      {"the save dialog with a bare name",
       [&] {
         (void)services().dialogs->save_file(nullptr, QStringLiteral("Save"), {}, QStringLiteral("report.txt"), &path);
       },
       home},
      {"the folder picker",
       [&] { (void)services().dialogs->select_folder(nullptr, QStringLiteral("Folder"), &path, true); }, home},
  };
  ASSERT_NE(QDir::currentPath(), home) << "the test runs from the build folder";
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    QString shown;
    QTimer::singleShot(0, [&] {
      auto* dialog = qobject_cast<QFileDialog*>(QApplication::activeModalWidget());
      if (dialog == nullptr) return;
      shown = dialog->directory().absolutePath();
      dialog->reject();
    });
    row.open();
    EXPECT_EQ(shown, row.folder);
  }
  struct Start {
    const char* what;
    QString given, start;
  } starts[] = {
      {"nothing given", QString(), home},
      {"a bare name", QStringLiteral("a.txt"), home + QStringLiteral("/a.txt")},
      {"a full path", QStringLiteral("/srv/x/a.txt"), QStringLiteral("/srv/x/a.txt")},
  };
  for (const Start& s : starts) EXPECT_EQ(file_dialog_start(s.given), s.start) << s.what;
}

TEST_F(ServicesTest, DebugOutputReachesTheSink) {
  std::vector<std::string> lines;
  DebugSink old = set_debug_sink([&](std::string_view l) { lines.emplace_back(l); });
  OutputDebugString(QStringLiteral("&&&&& StartTime 3 : 1"));
  set_debug_sink(old);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0], "&&&&& StartTime 3 : 1");
}

}  // namespace
}  // namespace kv
