// Client start-up: one timing line, an application that shows nothing by itself, and the main
// window as the only form made at start.
#include <gtest/gtest.h>

#include <QApplication>

#include <string>
#include <vector>

#include "client/app/startup.h"
#include "client/platform/tests/test_app.h"
#include "platform/log.h"

namespace kv {
namespace {

TEST(StartupTest, TimingLineThenHiddenApplicationAndOnlyTheMainWindow) {
  std::vector<std::string> lines;
  DebugSink old = set_debug_sink([&](std::string_view l) { lines.emplace_back(l); });
  write_start_timing_line();  // before the application object exists
  set_debug_sink(old);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].rfind("&&&&& StartTime 3 : ", 0), 0u);

  kv_test::core_app();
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
  EXPECT_EQ(main_form->Caption.get(), QStringLiteral("Korvu"));
  int forms = 0;
  for (QWidget* w : QApplication::topLevelWidgets())
    if (dynamic_cast<TForm*>(w) != nullptr) ++forms;
  EXPECT_EQ(forms, 1);

  // Closing the main form ends the application.
  SendMessage(main_form->Handle(), WM_SYSCOMMAND, SC_CLOSE, 0);
  EXPECT_TRUE(ui_quitting());
  EXPECT_FALSE(main_form->isVisible());
  delete main_form;
  set_ui_quitting(false);
}

}  // namespace
}  // namespace kv
