// Client start-up: one timing line, an application that shows nothing by itself, and the main
// window as the only form made at start; its exit command ends the application.
#include <gtest/gtest.h>

#include <QApplication>
#include <QFile>
#include <QImage>

#include <sys/stat.h>

#include <cstdlib>
#include <stdexcept>
#include <string>
#include <vector>

#include "client/app/startup.h"
#include "client/conversation/capture/capture_form.h"
#include "client/conversation/capture/snapshot_source.h"
#include "client/conversation/history/history_form.h"
#include "client/platform/services.h"
#include "client/platform/tests/test_app.h"
#include "client/shell/main_window.h"
#include "client/shell/system_ui.h"
#include "platform/codepage.h"
#include "platform/log.h"
#include "platform/paths.h"
#include "testkit/temp_dir.h"

namespace kv {
namespace {

// A failure thrown while the program starts is shown in a message box, with the application
// object still standing when the box shows.
TEST(StartupTest, AFailureAtStartShowsItsMessage) {
  struct Dialogs : FakeDialogs {
    bool app_at_box = false;
    int message_box(QWidget* owner, const QString& text, const QString& caption, uint32_t flags) override {
      app_at_box = qobject_cast<QApplication*>(QCoreApplication::instance()) != nullptr;
      return FakeDialogs::message_box(owner, text, caption, flags);
    }
  } dialogs;
  set_services_for_test(SystemServices{nullptr, nullptr, nullptr, &dialogs, nullptr});
  char name[] = "korvu";
  char* argv[] = {name, nullptr};
  EXPECT_EQ(run_guarded(1, argv, [] { throw std::runtime_error("the data folder cannot be made"); }), 0);
  restore_real_services();
  ASSERT_EQ(dialogs.boxes.size(), 1u);
  EXPECT_EQ(dialogs.boxes[0].text, QStringLiteral("the data folder cannot be made"));
  EXPECT_TRUE(dialogs.app_at_box);
}

TEST(StartupTest, TimingLineThenHiddenApplicationAndOnlyTheMainWindow) {
  std::vector<std::string> lines;
  DebugSink old = set_debug_sink([&](std::string_view l) { lines.emplace_back(l); });
  write_start_timing_line();  // before the application object exists
  set_debug_sink(old);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].rfind("&&&&& StartTime 3 : ", 0), 0u);

  kv_test::core_app();
  // The main window's folders and desktop services are the test's own.
  const kvtest::TempDir root_dir("kv_startup");
  const std::string& root = root_dir.path();
  make_dirs(root + "/program/bin");
  make_dirs(root + "/run");
  ::chmod((root + "/run").c_str(), 0700);
  // The data folder is chosen already (no first-run dialog): the count below is of the forms the
  // application makes.
  make_dirs(root + "/data/Korvu/users");
  ASSERT_TRUE(write_file_atomic(root + "/data/Korvu/korvu.ini", "[dir]\r\ntype=1\r\n"));
  setenv("XDG_DATA_HOME", (root + "/data").c_str(), 1);
  setenv("XDG_RUNTIME_DIR", (root + "/run").c_str(), 1);
  Tfrm_korvu_mainform::set_program_path_for_test(utf8_to_utf16(root + "/program/bin/korvu"));
  FakeDialogs dialogs;
  FakeTrayIcon tray;
  set_services_for_test(SystemServices{nullptr, nullptr, nullptr, &dialogs, nullptr});
  set_shell_services_for_test(&tray, nullptr);
  TApplication app;
  prepare_application(app);
  struct Row {
    const char* name;
    bool value;
    bool expect;
  };
  const Row rows[] = {
      {"main form not on the task bar", app.MainFormOnTaskBar, false},
      {"hints off", app.ShowHint, false},
      {"message loop does not show the main form", app.ShowMainForm, false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(row.value, row.expect);
  }
  EXPECT_EQ(app.Title, QStringLiteral("Korvu"));
  EXPECT_TRUE(QApplication::topLevelWidgets().isEmpty());  // nothing shown before the main window

  TForm* main_form = create_main_window(app);
  ASSERT_NE(main_form, nullptr);
  EXPECT_EQ(app.MainForm, main_form);
  EXPECT_TRUE(main_form->created());
  EXPECT_EQ(main_form->ClassName(), QStringLiteral("Tfrm_korvu_mainform"));
  EXPECT_TRUE(main_form->isVisible());
  int forms = 0;
  for (QWidget* w : QApplication::topLevelWidgets())
    if (dynamic_cast<TForm*>(w) != nullptr) ++forms;
  EXPECT_EQ(forms, 1);

  // The main window's history command reaches the history window through the opener the
  // program installed: one window, brought up again by a second command.
  auto* main_window = static_cast<Tfrm_korvu_mainform*>(main_form);
  main_window->show_history_form(0, 10);
  main_window->show_history_form(0, 9);
  int histories = 0;
  for (QWidget* w : QApplication::topLevelWidgets())
    if (w->isVisible() && dynamic_cast<Tfrm_historymessageform*>(w) != nullptr) ++histories;
  EXPECT_EQ(histories, 1);

  // The capture hot key reaches the capture window through the opener the program installed.
  // Where the desktop refuses a picture: its reason, no window.
  TFixedSnapshotSource refusing{QImage(), QStringLiteral("no screen here")};
  set_snapshot_source_for_test(&refusing);
  const size_t boxes = dialogs.boxes.size();
  main_window->open_capture_form();
  EXPECT_EQ(g_captureform, nullptr);
  ASSERT_EQ(dialogs.boxes.size(), boxes + 1);
  EXPECT_EQ(dialogs.boxes.back().text, QStringLiteral("no screen here"));
  // With a picture: one capture window, brought forward again by a second key press.
  QImage screen(320, 200, QImage::Format_RGB32);
  screen.fill(QColor(20, 140, 60));
  TFixedSnapshotSource fixed{screen};
  set_snapshot_source_for_test(&fixed);
  main_window->open_capture_form();
  Tfrm_captureform* capture = g_captureform;
  ASSERT_NE(capture, nullptr);
  EXPECT_TRUE(capture->isVisible());
  main_window->start_capture();
  EXPECT_EQ(g_captureform, capture);
  int captures = 0;
  for (QWidget* w : QApplication::topLevelWidgets())
    if (w->isVisible() && dynamic_cast<Tfrm_captureform*>(w) != nullptr) ++captures;
  EXPECT_EQ(captures, 1);
  // Its picture comes back as a posted path (2060), which puts the file on the clipboard.
  FakeClipboard clipboard;
  set_services_for_test(SystemServices{nullptr, nullptr, &clipboard, nullptr, nullptr});
  capture->has_selection = true;
  capture->selection = TCaptureRect{10, 20, 110, 70};
  capture->run_command(Tgui_capture_toolbar::kTagOk);
  ASSERT_TRUE(kv_test::pump_until([&] { return !clipboard.file_list.isEmpty(); }));
  ASSERT_EQ(clipboard.file_list.size(), 1);
  const QImage handed(clipboard.file_list[0], "PNG");
  EXPECT_EQ(handed.size(), QSize(100, 50));
  EXPECT_EQ(handed.pixelColor(50, 25), QColor(20, 140, 60));
  QFile::remove(clipboard.file_list[0]);
  EXPECT_TRUE(kv_test::pump_until([] { return g_captureform == nullptr; }));
  set_snapshot_source_for_test(nullptr);

  // The exit command ends the application.
  static_cast<Tfrm_korvu_mainform*>(main_form)->mmu_xexit->trigger();
  EXPECT_TRUE(kv_test::pump_until([] { return ui_quitting(); }));
  EXPECT_FALSE(main_form->isVisible());
  delete main_form;
  set_ui_quitting(false);
  restore_shell_services();
  restore_real_services();
  Tfrm_korvu_mainform::set_program_path_for_test({});
}

}  // namespace
}  // namespace kv
