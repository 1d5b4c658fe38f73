// The club search on the road: the real client program against the whole system of scripts/stack,
// driven through the test control. Clara (uid 3, a member of Anna's Lunch club) searches the
// clubs by keyword: an empty keyword is refused in the dialog; the kernel's clubs come with their
// creators and Clara's own membership marked; she joins Ida's open Book club, the kernel's answer
// marks the row with the joined message and the kernel holds her membership.
//
// One thread (the test's); the stack's watchdog stops the servers however the test ends.
#include <gtest/gtest.h>

#include <QJsonArray>
#include <QJsonObject>
#include <QTemporaryDir>

#include <string>

#include "tests/e2e/road_client.h"
#include "tests/e2e/stack_fixture.h"

namespace kv {
namespace {

const QString kSearch = QStringLiteral("Tfrm_findclubform");

std::string rows_of(const kvstack::Stack& stack, const std::string& query) {
  std::string out;
  EXPECT_TRUE(stack.sql(query, &out)) << query;
  return out;
}

bool answer_box(Client& c, const QString& text) {
  QJsonObject box;
  if (!c->wait_until([&] { return message_box_shown(c, &box); })) return false;
  EXPECT_EQ(box.value(QStringLiteral("text")).toString(), text);
  if (!c->control().click(QStringLiteral("QMessageBox"), QStringLiteral("OK"))) return false;
  return c->wait_until([&] { return !message_box_shown(c); });
}

// The result rows as "name|creator|members|rule" lines.
QStringList result_rows(Client& c) {
  QStringList out;
  for (const QJsonValue& v : c->control().rows(kSearch, QStringLiteral("lvw_clublist"))) {
    QStringList cells;
    for (const QJsonValue& cell : v.toObject().value(QStringLiteral("cells")).toArray()) cells << cell.toString();
    out << cells.join(QLatin1Char('|'));
  }
  return out;
}

TEST(ClubsRoad, ClaraFindsTheClubsAndJoinsTheOpenBookClub) {
  app();
  kvstack::Stack stack;
  ASSERT_TRUE(stack.up());
  ASSERT_GE(stack.accounts().size(), 3u);
  ASSERT_EQ(stack.accounts()[2].first, "clara");
  QTemporaryDir folder;
  ASSERT_TRUE(folder.isValid());
  Client clara(folder.path(), stack.port("port_run"));
  ASSERT_TRUE(clara->start()) << clara->errors().toStdString();
  ASSERT_TRUE(sign_in(clara, QString::fromStdString(stack.accounts()[2].first),
                      QString::fromStdString(stack.accounts()[2].second)))
      << windows_on_show(clara) << clara->errors().toStdString();

  ASSERT_TRUE(clara->control().click(kMain, QStringLiteral("spb_findclub")));
  auto shown = [&] {
    for (const QJsonValue& w : clara->control().windows()) {
      const QJsonObject o = w.toObject();
      if (o.value(QStringLiteral("class")).toString() == kSearch && o.value(QStringLiteral("visible")).toBool())
        return true;
    }
    return false;
  };
  ASSERT_TRUE(clara->wait_until(shown));
  {
    SCOPED_TRACE("an empty keyword asks for one");
    ASSERT_TRUE(clara->control().click(kSearch, QStringLiteral("but_findclub")));
    ASSERT_TRUE(answer_box(clara, language_text("findclubform", "msgbox3")));
  }
  {
    SCOPED_TRACE("the keyword finds both clubs with their creators; Clara's Lunch club carries no join");
    ASSERT_TRUE(clara->control().type(kSearch, QStringLiteral("edt_keyword"), QStringLiteral("club")));
    ASSERT_TRUE(clara->control().click(kSearch, QStringLiteral("but_findclub")));
    ASSERT_TRUE(clara->wait_until([&] { return result_rows(clara).size() == 2; })) << windows_on_show(clara);
    const QString open = language_text("findclubform", "clubstate1");
    EXPECT_EQ(result_rows(clara), (QStringList{QStringLiteral("Lunch club|Anna Berg|8|") + open,
                                               QStringLiteral("Book club|Ida Jensen|6|") + open}));
    // The first row is Clara's own club: joining it again is refused in the dialog.
    ASSERT_TRUE(clara->control().key(kSearch, QStringLiteral("lvw_clublist"), QStringLiteral("Down")));
    ASSERT_TRUE(clara->wait_until([&] {
      return clara->control()
          .control(kSearch, QStringLiteral("spb_findclub"))
          .value(QStringLiteral("enabled"))
          .toBool();
    }));
    ASSERT_TRUE(clara->control().click(kSearch, QStringLiteral("spb_findclub")));
    ASSERT_TRUE(answer_box(clara, language_text("findclubform", "msgbox1")));
  }
  {
    SCOPED_TRACE("joining the open Book club: the kernel's 310 marks the row and the kernel holds her");
    ASSERT_TRUE(clara->control().key(kSearch, QStringLiteral("lvw_clublist"), QStringLiteral("Down")));
    ASSERT_TRUE(clara->wait_until([&] {
      for (const QJsonValue& v : clara->control().rows(kSearch, QStringLiteral("lvw_clublist"))) {
        const QJsonObject o = v.toObject();
        if (o.value(QStringLiteral("selected")).toBool())
          return o.value(QStringLiteral("text")).toString() == "Book club";
      }
      return false;
    }));
    ASSERT_TRUE(clara->control().click(kSearch, QStringLiteral("spb_findclub")));
    ASSERT_TRUE(answer_box(clara, language_text("findclubform", "msgbox2")));
    EXPECT_EQ(rows_of(stack, "SELECT type FROM im_imclubuser WHERE cid = 2 AND uid = 3;"), "0\n");
  }
}

}  // namespace
}  // namespace kv
