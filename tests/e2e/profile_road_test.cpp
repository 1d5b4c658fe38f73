// Profile cards on the road: two real client programs against the whole system of scripts/stack,
// driven through the test control. Anna opens Ben's card: the kernel's profile of Ben (seeded in
// its table) fills the card and Anna's local store; asking again brings the same card forward. A
// private remark on Ben reaches the kernel's remark table and an empty one removes it. Anna edits
// her own card: a new name reaches the kernel's user table and Ben's contact tree, a new fax the
// kernel's profile table; a comma in the name is refused before anything is sent.
//
// One thread (the test's); the stack's watchdog stops the servers however the test ends.
#include <gtest/gtest.h>

#include <QDirIterator>
#include <QJsonArray>
#include <QJsonObject>
#include <QTemporaryDir>

#include <string>

#include "platform/process.h"
#include "tests/e2e/dialog_road.h"
#include "tests/e2e/road_client.h"
#include "tests/e2e/stack_fixture.h"

namespace kv {
namespace {

const QString kBenCard = QStringLiteral("informationform_2");
const QString kOwnCard = QStringLiteral("informationform_1");
const QString kInput = QStringLiteral("inputbox");

// A row of the user's local profile table, as sqlite3 prints it ("" without one).
std::string local_profile(Client& c, uint32_t uid) {
  QString store;
  QDirIterator it(c->data_home(), {QStringLiteral("msg.db")}, QDir::Files, QDirIterator::Subdirectories);
  if (it.hasNext()) store = it.next();
  if (store.isEmpty()) return {};
  std::string tables, out;
  int code = -1;
  if (!run_program({"sqlite3", "-readonly", store.toStdString(),
                    "SELECT name FROM sqlite_master WHERE type = 'table' AND sql LIKE '%extver%';"},
                   &tables, {}, 10000, code) ||
      code != 0)
    return {};
  const std::string table = tables.substr(0, tables.find('\n'));
  if (table.empty() || table.find('\'') != std::string::npos) return {};
  run_program({"sqlite3", "-readonly", store.toStdString(),
               "SELECT city || '|' || extver FROM '" + table + "' WHERE uid = " + std::to_string(uid) + ";"},
              &out, {}, 10000, code);
  return out;
}

bool select_user(Client& c, const QString& name) {
  int row = -1;
  if (!c->wait_until([&] { return (row = shown_user_row(c, name)) >= 0; })) return false;
  if (!c->control().click_row(kMain, QStringLiteral("tvw_mainlist"), row)) return false;
  return c->wait_until([&] {
    return c->control()
        .rows(kMain, QStringLiteral("tvw_mainlist"))[row]
        .toObject()
        .value(QStringLiteral("selected"))
        .toBool();
  });
}

// Sets the remark through the card's button and the input box.
bool set_remark(Client& c, const QString& text) {
  if (!c->control().click(kBenCard, QStringLiteral("spb_remark"))) return false;
  if (!c->wait_until([&] { return dialog::windows_of(c, QStringLiteral("QDialog")) == 1; })) return false;
  if (!dialog::retype(c, kInput, "edt_value", text)) return false;
  return c->control().click(kInput, QStringLiteral("but_ok")) &&
         c->wait_until([&] { return dialog::windows_of(c, QStringLiteral("QDialog")) == 0; });
}

QString msg(const char* key) { return language_text("informationform", key); }

TEST(ProfileRoad, ColleagueCardRemarkAndTheOwnProfile) {
  app();
  kvstack::Stack stack;
  ASSERT_TRUE(stack.up());
  ASSERT_GE(stack.accounts().size(), 2u);
  ASSERT_TRUE(stack.sql(
      "INSERT INTO im_imexte (uid,age,tel,jobs,fax,email,mobile,birthday,province,city,website,others,extver) "
      "VALUES (2,41,'+1 555 0102','Buyer','+1 555 0152','ben@example.com','+1 555 0188','1983-01-02','Ontario',"
      "'Ottawa','www.example.com','Likes tea',3);"));
  QTemporaryDir folder_a, folder_b;
  ASSERT_TRUE(folder_a.isValid() && folder_b.isValid());
  Client anna(folder_a.path(), stack.port("port_run"));
  Client ben(folder_b.path(), stack.port("port_run"));
  for (auto [c, i] : {std::pair<Client*, int>{&anna, 0}, {&ben, 1}}) {
    ASSERT_TRUE((*c)->start()) << (*c)->errors().toStdString();
    ASSERT_TRUE(sign_in(*c, QString::fromStdString(stack.accounts()[i].first),
                        QString::fromStdString(stack.accounts()[i].second)))
        << windows_on_show(*c) << (*c)->errors().toStdString();
  }

  {
    SCOPED_TRACE("Anna opens Ben's card: the kernel's profile fills it and her local store");
    ASSERT_TRUE(select_user(anna, QStringLiteral("Ben Carter")));
    ASSERT_TRUE(anna->control().click(kMain, QStringLiteral("mmu_viewinfo")));
    ASSERT_TRUE(anna->wait_until([&] { return dialog::visible(anna, kBenCard, "edt_name"); })) << windows_on_show(anna);
    EXPECT_EQ(dialog::text(anna, kBenCard, "edt_name"), QStringLiteral("Ben Carter"));
    ASSERT_TRUE(anna->wait_until([&] { return dialog::text(anna, kBenCard, "edt_city") == QStringLiteral("Ottawa"); }));
    EXPECT_EQ(dialog::text(anna, kBenCard, "edt_age"), QStringLiteral("41"));
    EXPECT_EQ(dialog::text(anna, kBenCard, "edt_fax"), QStringLiteral("+1 555 0152"));
    EXPECT_EQ(anna->fact(kBenCard, QStringLiteral("other_text")).toString(), QStringLiteral("Likes tea"));
    EXPECT_FALSE(dialog::visible(anna, kBenCard, "but_changepswd"));
    EXPECT_TRUE(anna->wait_until([&] { return local_profile(anna, 2) == "Ottawa|3\n"; })) << local_profile(anna, 2);
    // Asking again brings the open card forward.
    ASSERT_TRUE(anna->control().click(kMain, QStringLiteral("mmu_viewinfo")));
    EXPECT_EQ(dialog::windows_of(anna, QStringLiteral("Tfrm_informationform")), 1);
    anna.shot(QStringLiteral("road-card-other.png"));
  }
  {
    SCOPED_TRACE("a remark on Ben reaches the kernel; an empty one removes it");
    ASSERT_TRUE(set_remark(anna, QStringLiteral("Orders the tea")));
    ASSERT_TRUE(anna->wait_until([&] {
      return stack.rows("SELECT remark FROM im_imremark WHERE ouid = 1 AND uid = 2;") == "Orders the tea\n";
    }));
    EXPECT_EQ(dialog::text(anna, kBenCard, "edt_remark"), QStringLiteral("Orders the tea"));
    ASSERT_TRUE(set_remark(anna, QString()));
    ASSERT_TRUE(anna->wait_until(
        [&] { return stack.rows("SELECT COUNT(*) FROM im_imremark WHERE ouid = 1 AND uid = 2;") == "0\n"; }));
    ASSERT_TRUE(anna->control().click(kBenCard, QStringLiteral("but_ok")));
    ASSERT_TRUE(
        anna->wait_until([&] { return dialog::windows_of(anna, QStringLiteral("Tfrm_informationform")) == 0; }));
  }
  {
    SCOPED_TRACE("Anna's own card: a comma in the name is refused, a new name is stored and reaches Ben");
    ASSERT_TRUE(anna->control().click(kMain, QStringLiteral("mmu_info")));
    ASSERT_TRUE(anna->wait_until([&] { return dialog::visible(anna, kOwnCard, "but_changepswd"); }))
        << windows_on_show(anna);
    EXPECT_EQ(dialog::text(anna, kOwnCard, "but_ok"), msg("but_save"));
    ASSERT_TRUE(dialog::retype(anna, kOwnCard, "edt_name", QStringLiteral("Berg, Anna")));
    ASSERT_TRUE(anna->control().click(kOwnCard, QStringLiteral("but_ok")));
    ASSERT_TRUE(dialog::answer_box(anna, language_text("message", "error_vstring")));
    EXPECT_TRUE(dialog::enabled(anna, kOwnCard, "but_ok"));
    ASSERT_TRUE(dialog::retype(anna, kOwnCard, "edt_name", QStringLiteral("Anna Lind")));
    anna.shot(QStringLiteral("road-card-own.png"));
    ASSERT_TRUE(anna->control().click(kOwnCard, QStringLiteral("but_ok")));
    ASSERT_TRUE(dialog::answer_box(anna, msg("msgbox1")));
    EXPECT_EQ(stack.rows("SELECT name FROM im_imuser WHERE uid = 1;"), "Anna Lind\n");
    // Anna had no profile row: without a local copy the save carries the extended part too.
    EXPECT_EQ(stack.rows("SELECT extver FROM im_imexte WHERE uid = 1;"), "1\n");
    ASSERT_TRUE(
        anna->wait_until([&] { return dialog::windows_of(anna, QStringLiteral("Tfrm_informationform")) == 0; }));
    EXPECT_TRUE(ben->wait_until([&] { return shown_user_row(ben, QStringLiteral("Anna Lind")) >= 0; }));
  }
  {
    SCOPED_TRACE("only the fax: the kernel's profile table takes it");
    ASSERT_TRUE(anna->control().click(kMain, QStringLiteral("mmu_info")));
    ASSERT_TRUE(anna->wait_until([&] { return dialog::visible(anna, kOwnCard, "edt_fax"); }));
    ASSERT_TRUE(dialog::retype(anna, kOwnCard, "edt_fax", QStringLiteral("+1 555 0150")));
    ASSERT_TRUE(anna->control().click(kOwnCard, QStringLiteral("but_ok")));
    ASSERT_TRUE(dialog::answer_box(anna, msg("msgbox1")));
    EXPECT_EQ(stack.rows("SELECT fax, extver FROM im_imexte WHERE uid = 1;"), "+1 555 0150\t2\n");
    EXPECT_EQ(stack.rows("SELECT name FROM im_imuser WHERE uid = 1;"), "Anna Lind\n");
  }
}

}  // namespace
}  // namespace kv
