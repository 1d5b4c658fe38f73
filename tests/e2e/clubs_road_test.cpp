// The club search on the road: the real client program against the whole system of scripts/stack,
// driven through the test control. Clara (uid 3, a member of Anna's Lunch club) searches the
// clubs by keyword: an empty keyword is refused in the dialog; the kernel's clubs come with their
// creators and Clara's own membership marked; she joins Ida's open Book club, the kernel's answer
// marks the row with the joined message and the kernel holds her membership; she asks to join Ida's
// Chess club, which needs the owner's approval, and the request goes to Ida (stored for her while
// she is away) without making Clara a member.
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

TEST(ClubsRoad, ClaraJoinsAnOpenClubAndAsksToJoinAnApprovalClub) {
  app();
  kvstack::Stack stack;
  ASSERT_TRUE(stack.up());
  ASSERT_GE(stack.accounts().size(), 3u);
  ASSERT_EQ(stack.accounts()[2].first, "clara");
  // Ida's Chess club needs her approval.
  ASSERT_TRUE(
      stack.sql("INSERT INTO im_imclub (cid,name,rootuid,level,createtime,deleted,jointype) VALUES "
                "(3,'Chess club',9,1,NOW(),0,1); INSERT INTO im_imclubuser (cid,uid,type) VALUES (3,9,1);",
                nullptr));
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
    SCOPED_TRACE("the keyword finds the clubs with their creators; Clara's Lunch club carries no join");
    ASSERT_TRUE(clara->control().type(kSearch, QStringLiteral("edt_keyword"), QStringLiteral("club")));
    ASSERT_TRUE(clara->control().click(kSearch, QStringLiteral("but_findclub")));
    ASSERT_TRUE(clara->wait_until([&] { return result_rows(clara).size() == 3; })) << windows_on_show(clara);
    const QString open = language_text("findclubform", "clubstate1");
    EXPECT_EQ(
        result_rows(clara),
        (QStringList{QStringLiteral("Lunch club|Anna Berg|8|") + open, QStringLiteral("Book club|Ida Jensen|6|") + open,
                     QStringLiteral("Chess club|Ida Jensen|1|") + language_text("findclubform", "clubstate2")}));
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
  {
    SCOPED_TRACE("asking to join the approval club: the request goes to Ida, Clara is no member yet");
    const std::string before = rows_of(stack, "SELECT COUNT(*) FROM im_immesser WHERE rid = 9;");
    ASSERT_TRUE(clara->control().key(kSearch, QStringLiteral("lvw_clublist"), QStringLiteral("Down")));
    ASSERT_TRUE(clara->wait_until([&] {
      return clara->control()
                 .control(kSearch, QStringLiteral("spb_findclub"))
                 .value(QStringLiteral("text"))
                 .toString() == language_text("findclubform", "spb_findclub2");
    }));
    ASSERT_TRUE(clara->control().click(kSearch, QStringLiteral("spb_findclub")));
    const QString join = QStringLiteral("Tfrm_joinclubform");
    ASSERT_TRUE(clara->wait_until([&] {
      for (const QJsonValue& w : clara->control().windows()) {
        const QJsonObject o = w.toObject();
        if (o.value(QStringLiteral("class")).toString() == join && o.value(QStringLiteral("visible")).toBool())
          return true;
      }
      return false;
    }));
    ASSERT_TRUE(clara->control().type(join, QStringLiteral("mem_verifymsg"), QStringLiteral("I play every week")));
    ASSERT_TRUE(clara->control().click(join, QStringLiteral("but_send")));
    ASSERT_TRUE(answer_box(clara, language_text("joinclubform", "msgbox1")));
    ASSERT_TRUE(
        clara->wait_until([&] { return rows_of(stack, "SELECT COUNT(*) FROM im_immesser WHERE rid = 9;") != before; }));
    EXPECT_EQ(rows_of(stack, "SELECT COUNT(*) FROM im_imclubuser WHERE cid = 3 AND uid = 3;"), "0\n");
  }
}

}  // namespace
}  // namespace kv
