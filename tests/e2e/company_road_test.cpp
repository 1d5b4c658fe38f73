// A company of 20,000 users in 200 departments (scripts/stack add-users --depts) and the real
// client program signed in as one of them: a colleague of another department has a row in the
// contact tree under that department, and the search box finds the colleague. The whole company reaches the client:
// with a directory this size the login server once sent its company list without a single user.
//
// One thread (the test's), plus the client program and the stack's processes.
#include <gtest/gtest.h>

#include <QJsonArray>
#include <QJsonObject>
#include <QTemporaryDir>

#include <fstream>
#include <string>

#include "platform/process.h"
#include "tests/e2e/road_client.h"
#include "tests/e2e/stack_fixture.h"

namespace {

using namespace kv;

constexpr int kUsers = 20000;
constexpr int kDepts = 200;
constexpr int kFirst = 1000;

// The contact tree's rows: 20,000 of them take the program longer to describe than a small
// tree, so the answer is given the time a loaded machine with sanitizers needs.
QJsonArray contact_rows(Client& c) {
  return c->control()
      .call({{QStringLiteral("cmd"), QStringLiteral("rows")},
             {QStringLiteral("window"), kMain},
             {QStringLiteral("control"), QStringLiteral("tvw_mainlist")}},
            180000)
      .value(QStringLiteral("rows"))
      .toArray();
}

// The row of a user once it is shown: the departments above it are opened with a click each, as
// a user does. -1 when the user has no row.
int shown_row(Client& c, const QString& name, QJsonArray& rows) {
  for (int attempt = 0; attempt < 6; ++attempt) {
    rows = contact_rows(c);
    int at = -1;
    for (int i = 0; i < rows.size() && at < 0; ++i)
      if (rows[i].toObject().value(QStringLiteral("what")).toString().startsWith(name + QStringLiteral(" ["))) at = i;
    if (at < 0) return -1;
    if (rows[at].toObject().value(QStringLiteral("visible")).toBool()) return at;
    // The outermost collapsed department above the row.
    int level = rows[at].toObject().value(QStringLiteral("level")).toInt(), open = -1;
    for (int i = at - 1; i >= 0 && level > 0; --i) {
      const QJsonObject o = rows[i].toObject();
      if (o.value(QStringLiteral("level")).toInt() >= level) continue;
      level = o.value(QStringLiteral("level")).toInt();
      if (!o.value(QStringLiteral("expanded")).toBool()) open = i;
    }
    if (open < 0 || !c->control().click_row(kMain, QStringLiteral("tvw_mainlist"), open)) return -1;
  }
  return -1;
}

// The department row a tree row lies under (the nearest row above it one level up).
QString department_of(const QJsonArray& rows, int at) {
  const int level = rows[at].toObject().value(QStringLiteral("level")).toInt();
  for (int i = at - 1; i >= 0; --i) {
    const QJsonObject o = rows[i].toObject();
    if (o.value(QStringLiteral("level")).toInt() == level - 1) return o.value(QStringLiteral("what")).toString();
  }
  return {};
}

TEST(CompanyRoad, AUserOfTwentyThousandFindsAColleagueOfAnotherDepartment) {
  app();
  kvstack::Stack stack;
  ASSERT_TRUE(stack.up());
  const std::string root = stack.folder().substr(0, stack.folder().size() - std::string("/korvu").size());
  int code = -1;
  ASSERT_TRUE(
      run_program({std::string(KORVU_SOURCE_DIR) + "/scripts/stack", "add-users", "--root", root, "--count",
                   std::to_string(kUsers), "--first", std::to_string(kFirst), "--depts", std::to_string(kDepts)},
                  nullptr, root + "/users.log", 300000, code) &&
      code == 0);
  std::ifstream accounts(root + "/load-accounts.txt");
  std::string first, count, password;
  accounts >> first >> count >> password;
  ASSERT_FALSE(password.empty());
  // The colleague: the last user, in the last department; the user: the first, in the first.
  ASSERT_EQ(stack.rows("SELECT d.name FROM im_imdeptuser m JOIN im_imdept d ON d.did = m.did WHERE m.uid IN (1000, "
                       "20999) ORDER BY m.uid;"),
            "Load department 1\nLoad department 200\n");

  QTemporaryDir folder;
  ASSERT_TRUE(folder.isValid());
  Client me(folder.path(), stack.port("port_run"));
  ASSERT_TRUE(me->start()) << me->errors().toStdString();
  ASSERT_TRUE(sign_in(me, QStringLiteral("load1000"), QString::fromStdString(password)))
      << me.trail().toStdString() << "\n"
      << windows_on_show(me) << me->errors().toStdString();

  // In the tree, under its own department.
  const QString colleague = QStringLiteral("Load 20999");
  QJsonArray rows;
  const int row = shown_row(me, colleague, rows);
  ASSERT_GE(row, 0) << "the colleague has no row in the contact tree (" << rows.size() << " rows)";
  EXPECT_TRUE(department_of(rows, row).startsWith(QStringLiteral("Load department 200(")))
      << department_of(rows, row).toStdString();
  int users = 0;
  for (const QJsonValue& v : rows)
    if (const QString what = v.toObject().value(QStringLiteral("what")).toString();
        what.startsWith(QStringLiteral("Load ")) && !what.startsWith(QStringLiteral("Load department ")))
      ++users;
  EXPECT_GE(users, kUsers) << "user rows of the company in the tree";

  // Through the search box (a click takes its prompt away).
  ASSERT_TRUE(me->control().click(kMain, QStringLiteral("edt_search")));
  ASSERT_TRUE(me->wait_until([&] { return me.box("edt_search").isEmpty(); }));
  ASSERT_TRUE(me->control().type(kMain, QStringLiteral("edt_search"), QStringLiteral("20999")));
  // One result row, the colleague's.
  QStringList found;
  const bool shown = me->wait_until(
      [&] {
        found.clear();
        for (const QJsonValue& v : me->control().rows(kMain, QStringLiteral("tvw_searchlist"))) {
          found << v.toObject().value(QStringLiteral("what")).toString();
        }
        return found.size() == 1 && found.front().startsWith(colleague);
      },
      30000);
  EXPECT_TRUE(shown) << found.join(QLatin1Char('\n')).toStdString();
}

}  // namespace
