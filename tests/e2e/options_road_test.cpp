// The options dialog of the real client program against the whole system of scripts/stack: a
// signed-in client opens it from its menu, keeps the main window on top and presses OK; the
// choice reaches the user's "uconfig.ini" and the main window applies it (its "on top" menu entry
// is checked). A second command while it is open shows the same dialog.
//
// The client runs offscreen under the test control; one thread (the test's); the stack's watchdog
// stops the servers however the test ends.
#include <gtest/gtest.h>

#include <QDirIterator>
#include <QFileInfo>
#include <QTemporaryDir>

#include <string>

#include "platform/profile.h"
#include "tests/e2e/dialog_road.h"
#include "tests/e2e/road_client.h"
#include "tests/e2e/stack_fixture.h"

namespace kv {
namespace {

const QString kOptions = QStringLiteral("Tfrm_optionform");

// The signed-in user's settings file below the client's per-user folder (empty until it exists).
std::string user_config(Client& c) {
  QDirIterator it(c->data_home() + QStringLiteral("/Korvu/users"), {QStringLiteral("uconfig.ini")}, QDir::Files,
                  QDirIterator::Subdirectories);
  return it.hasNext() ? it.next().toStdString() : std::string();
}

TEST(OptionsRoad, ChangeFromTheMenuIsSavedAndApplied) {
  app();
  kvstack::Stack stack;
  ASSERT_TRUE(stack.up());
  ASSERT_GE(stack.accounts().size(), 1u);
  const auto& [account, password] = stack.accounts()[0];
  QTemporaryDir folder;
  ASSERT_TRUE(folder.isValid());
  Client c(folder.path(), stack.port("port_run"));
  ASSERT_TRUE(c->start()) << c->errors().toStdString();
  ASSERT_TRUE(sign_in(c, QString::fromStdString(account), QString::fromStdString(password))) << c.trail().toStdString();
  ASSERT_FALSE(c.checked("mmu_ontop"));

  ASSERT_TRUE(c->control().click(kMain, QStringLiteral("mmu_option")));
  ASSERT_TRUE(c->wait_until([&] { return dialog::windows_of(c, kOptions) == 1; })) << windows_on_show(c);
  EXPECT_EQ(dialog::text(c, kOptions, "lbl_title"), language_text("optionform", "fun_01"));
  ASSERT_TRUE(c->control().click(kMain, QStringLiteral("mmu_option")));
  EXPECT_EQ(dialog::windows_of(c, kOptions), 1);

  // The start-up entry follows its box (OK reads the keys page, which brings it in line), in the
  // client's own desktop settings.
  ASSERT_TRUE(c->control().click(kOptions, QStringLiteral("ckb_autorun")));
  ASSERT_TRUE(c->control().click(kOptions, QStringLiteral("ckb_awaytop")));
  ASSERT_TRUE(c->control().click(kOptions, QStringLiteral("but_ok")));
  ASSERT_TRUE(c->wait_until([&] { return dialog::windows_of(c, kOptions) == 0; }));
  const std::string config = user_config(c);
  ASSERT_FALSE(config.empty());
  EXPECT_EQ(profile_get_int(config, "normal", "ckb_awaytop", 0), 1);
  EXPECT_TRUE(c->wait_until([&] { return c.checked("mmu_ontop"); })) << "the main window applied it";
  EXPECT_EQ(profile_get_int(config, "normal", "ckb_autorun", 0), 1);
  EXPECT_TRUE(QFileInfo::exists(folder.path() + QStringLiteral("/config/autostart/Korvu.desktop")));
}

}  // namespace
}  // namespace kv
