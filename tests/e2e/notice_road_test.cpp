// System notices on the road: the real client program against the whole system of scripts/stack.
// A notice posted through the SDK server (where notices come from: the monitor, a satellite or
// the SDK link) reaches the signed-in user through the kernel, opens the notice window with its
// title and text, and is kept in the user's local store as a type-4 record. A user holding the
// right to send notices writes one in the composer to every colleague: another signed-in client
// shows it once, the kernel keeps one pending row for each recipient however many departments list
// them, and the sender keeps a copy.
//
// One thread (the test's); the stack's watchdog stops the servers however the test ends.
#include <gtest/gtest.h>

#include <QDirIterator>
#include <QJsonArray>
#include <QJsonObject>
#include <QTemporaryDir>

#include <cstdio>
#include <string>

#include "platform/process.h"
#include "testkit/eventually.h"
#include "tests/e2e/dialog_road.h"
#include "tests/e2e/road_client.h"
#include "tests/e2e/stack_fixture.h"

namespace kv {
namespace {

const QString kNotice = QStringLiteral("Tfrm_showsystemmsgform");

bool notice_shown(Client& c) {
  for (const QJsonValue& w : c->control().windows()) {
    const QJsonObject o = w.toObject();
    if (o.value(QStringLiteral("class")).toString() == kNotice && o.value(QStringLiteral("visible")).toBool())
      return true;
  }
  return false;
}

QString text_of(Client& c, const char* control) {
  return c->control().control(kNotice, QString::fromUtf8(control)).value(QStringLiteral("text")).toString();
}

// The type-4 records of the user's local store, as "sender|message" lines (sqlite3 reading the
// file the client keeps open).
std::string stored_notices(Client& c) {
  QString store;
  QDirIterator it(c->data_home(), {QStringLiteral("msg.db")}, QDir::Files, QDirIterator::Subdirectories);
  if (it.hasNext()) store = it.next();
  if (store.isEmpty()) return {};
  std::string tables;
  int code = -1;
  if (!run_program(
          {"sqlite3", "-readonly", store.toStdString(), "SELECT name FROM sqlite_master WHERE type = 'table';"},
          &tables, {}, 10000, code) ||
      code != 0)
    return {};
  std::string out;
  size_t at = 0;
  while (at < tables.size()) {
    size_t end = tables.find('\n', at);
    if (end == std::string::npos) end = tables.size();
    const std::string table = tables.substr(at, end - at);
    at = end + 1;
    if (table.empty() || table.find('\'') != std::string::npos) continue;
    std::string rows;
    if (run_program({"sqlite3", "-readonly", store.toStdString(),
                     "SELECT sendid || '|' || message FROM '" + table + "' WHERE type = 4;"},
                    &rows, {}, 10000, code) &&
        code == 0)
      out += rows;
  }
  return out;
}

TEST(NoticeRoad, ANoticeThroughTheSdkServerOpensTheNoticeWindowAndIsStored) {
  app();
  kvstack::Stack stack;
  ASSERT_TRUE(stack.up());
  ASSERT_GE(stack.accounts().size(), 2u);
  QTemporaryDir folder;
  ASSERT_TRUE(folder.isValid());
  Client anna(folder.path(), stack.port("port_run"));
  ASSERT_TRUE(anna->start()) << anna->errors().toStdString();
  ASSERT_TRUE(sign_in(anna, QString::fromStdString(stack.accounts()[0].first),
                      QString::fromStdString(stack.accounts()[0].second)))
      << anna.trail().toStdString() << "\n"
      << windows_on_show(anna) << anna->errors().toStdString();
  ASSERT_FALSE(notice_shown(anna));

  // From Ben (uid 2) to Anna (uid 1): a text notice in the middle of the screen that stays.
  const std::string url = "http://127.0.0.1:" + std::to_string(stack.port("sdkport_run")) +
                          "/notify.sdk?recv=1&send=2&msgtype=0&showtime=0&showsize=360_240&showpos=5"
                          "&title=Road%20works&msg=The%20car%20park%20closes%20at%20six.";
  // The SDK server links to the kernel on its own tick: until then a notice finds no link ("ER").
  ASSERT_TRUE(kvtest::eventually(
      [&] {
        std::string out;
        int code = -1;
        return run_program({"curl", "-s", "--max-time", "5", url}, &out, {}, 10000, code) && code == 0 &&
               out.find("OK") != std::string::npos;
      },
      60000, 200));

  ASSERT_TRUE(anna->wait_until([&] { return notice_shown(anna); }, 60000)) << windows_on_show(anna);
  ASSERT_TRUE(anna->wait_until([&] { return text_of(anna, "lbl_title") == QStringLiteral("Road works"); }))
      << text_of(anna, "lbl_title").toStdString();
  ASSERT_TRUE(anna->wait_until([&] {
    return text_of(anna, "rhv_view").contains(QStringLiteral("The car park closes at six."));
  })) << text_of(anna, "rhv_view").toStdString();
  EXPECT_FALSE(text_of(anna, "lbl_time").isEmpty());
  // The window has the size the notice asked for.
  for (const QJsonValue& w : anna->control().windows()) {
    const QJsonObject o = w.toObject();
    if (o.value(QStringLiteral("class")).toString() != kNotice) continue;
    EXPECT_EQ(o.value(QStringLiteral("w")).toInt(), 360);
    EXPECT_EQ(o.value(QStringLiteral("h")).toInt(), 240);
  }
  const QString shot = anna->control().shot(kNotice, QStringLiteral("road-notice.png"));
  EXPECT_FALSE(QImage(shot).isNull());
  if (!shot.isEmpty()) QFile::copy(shot, Client::shot_folder() + QStringLiteral("/road-notice.png"));

  // Kept in the local store as type 4, from Ben.
  ASSERT_TRUE(anna->wait_until([&] {
    const std::string rows = stored_notices(anna);
    return rows.rfind("2|", 0) == 0 && rows.find("The car park closes at six.") != std::string::npos;
  })) << stored_notices(anna);
  anna->stop();
}

// Anna (uid 1, every default right) opens the composer from the department menu, checks every
// colleague and sends a text notice; Ben (uid 2) sees it once.
TEST(NoticeRoad, AComposedNoticeReachesAColleagueOnceAndTheSenderKeepsACopy) {
  app();
  kvstack::Stack stack;
  ASSERT_TRUE(stack.up());
  ASSERT_GE(stack.accounts().size(), 2u);
  QTemporaryDir anna_folder, ben_folder;
  ASSERT_TRUE(anna_folder.isValid() && ben_folder.isValid());
  Client anna(anna_folder.path(), stack.port("port_run"));
  Client ben(ben_folder.path(), stack.port("port_run"));
  ASSERT_TRUE(anna->start()) << anna->errors().toStdString();
  ASSERT_TRUE(ben->start()) << ben->errors().toStdString();
  ASSERT_TRUE(sign_in(anna, QString::fromStdString(stack.accounts()[0].first),
                      QString::fromStdString(stack.accounts()[0].second)))
      << windows_on_show(anna) << anna->errors().toStdString();
  ASSERT_TRUE(sign_in(ben, QString::fromStdString(stack.accounts()[1].first),
                      QString::fromStdString(stack.accounts()[1].second)))
      << windows_on_show(ben) << ben->errors().toStdString();

  const QString composer = QStringLiteral("Tfrm_systemmsgform");
  int row = -1;
  ASSERT_TRUE(anna->wait_until([&] {
    const QJsonArray rows = anna->control().rows(kMain, QStringLiteral("tvw_mainlist"));
    for (int i = 0; i < rows.size(); ++i)
      if (rows[i].toObject().value(QStringLiteral("what")).toString().startsWith(QStringLiteral("Management(")))
        row = i;
    return row >= 0;
  }));
  ASSERT_TRUE(anna->control().click_row(kMain, QStringLiteral("tvw_mainlist"), row));
  ASSERT_TRUE(anna->control().click(kMain, QStringLiteral("mmu_sendsystemmsg")));
  ASSERT_TRUE(anna->wait_until([&] { return dialog::windows_of(anna, composer) == 1; })) << windows_on_show(anna);
  // Every colleague: some are listed under two departments.
  ASSERT_TRUE(anna->control().click(composer, QStringLiteral("lbl_selectall")));
  ASSERT_TRUE(anna->control().type(composer, QStringLiteral("ledt_title"), QStringLiteral("Road notice")));
  ASSERT_TRUE(anna->control().type(composer, QStringLiteral("rhv_edit"), QStringLiteral("Meet at noon.")));
  ASSERT_TRUE(anna->control().click(composer, QStringLiteral("but_sendmsg")));
  ASSERT_TRUE(dialog::answer_box(anna, language_text("systemmsg", "msgbox5")));
  const QString shot = anna->control().shot(composer, QStringLiteral("road-composer.png"));
  if (!shot.isEmpty()) QFile::copy(shot, Client::shot_folder() + QStringLiteral("/road-composer.png"));

  ASSERT_TRUE(ben->wait_until([&] { return notice_shown(ben); }, 60000)) << windows_on_show(ben);
  ASSERT_TRUE(ben->wait_until([&] { return text_of(ben, "lbl_title") == QStringLiteral("Road notice"); }))
      << text_of(ben, "lbl_title").toStdString();
  ASSERT_TRUE(ben->wait_until([&] { return text_of(ben, "rhv_view").contains(QStringLiteral("Meet at noon.")); }))
      << text_of(ben, "rhv_view").toStdString();
  EXPECT_EQ(dialog::windows_of(ben, kNotice), 1);
  // The default place and size of the composer: 438 x 300.
  for (const QJsonValue& w : ben->control().windows()) {
    const QJsonObject o = w.toObject();
    if (o.value(QStringLiteral("class")).toString() != kNotice) continue;
    EXPECT_EQ(o.value(QStringLiteral("w")).toInt(), 438);
    EXPECT_EQ(o.value(QStringLiteral("h")).toInt(), 300);
  }
  // One pending row per recipient: everyone but Anna, nobody twice.
  std::string counts;
  ASSERT_TRUE(kvtest::eventually([&] {
    return stack.sql("SELECT COUNT(*), COUNT(DISTINCT rid), SUM(rid = 1) FROM im_immesser;", &counts) &&
           counts.rfind("0\t", 0) != 0;
  })) << counts;
  int rows_left = 0, distinct = 0, own = -1;
  ASSERT_EQ(std::sscanf(counts.c_str(), "%d\t%d\t%d", &rows_left, &distinct, &own), 3) << counts;
  EXPECT_EQ(rows_left, distinct) << "a recipient got the notice twice";
  EXPECT_GE(distinct, 17);
  EXPECT_EQ(own, 0);
  // Anna keeps the copy "title|||text" as type 4 from herself.
  ASSERT_TRUE(anna->wait_until([&] {
    const std::string rows = stored_notices(anna);
    return rows.rfind("1|Road notice|||", 0) == 0 && rows.find("Meet at noon.") != std::string::npos;
  })) << stored_notices(anna);
  // Ben's store holds it once.
  ASSERT_TRUE(ben->wait_until([&] { return stored_notices(ben).find("Meet at noon.") != std::string::npos; }))
      << stored_notices(ben);
  const std::string bens = stored_notices(ben);
  EXPECT_EQ(bens.find("Meet at noon."), bens.rfind("Meet at noon.")) << bens;
  anna->stop();
  ben->stop();
}

// The show text: Anna changes hers in the show-text editor (Enter saves) and the kernel stores it;
// Ben, without the right to change his, finds the editor read-only and told why.
TEST(NoticeRoad, TheShowTextEditorSendsAChangedTextAndIsReadOnlyWithoutTheRight) {
  app();
  kvstack::Stack stack;
  ASSERT_TRUE(stack.up());
  ASSERT_GE(stack.accounts().size(), 2u);
  ASSERT_TRUE(stack.sql("INSERT INTO im_impermission (uid, edit_show) VALUES (2, 0);"));
  QTemporaryDir anna_folder, ben_folder;
  ASSERT_TRUE(anna_folder.isValid() && ben_folder.isValid());
  Client anna(anna_folder.path(), stack.port("port_run"));
  Client ben(ben_folder.path(), stack.port("port_run"));
  ASSERT_TRUE(anna->start()) << anna->errors().toStdString();
  ASSERT_TRUE(ben->start()) << ben->errors().toStdString();
  ASSERT_TRUE(sign_in(anna, QString::fromStdString(stack.accounts()[0].first),
                      QString::fromStdString(stack.accounts()[0].second)))
      << windows_on_show(anna) << anna->errors().toStdString();
  ASSERT_TRUE(sign_in(ben, QString::fromStdString(stack.accounts()[1].first),
                      QString::fromStdString(stack.accounts()[1].second)))
      << windows_on_show(ben) << ben->errors().toStdString();

  const QString editor = QStringLiteral("Tfrm_showeditform");
  ASSERT_TRUE(anna->control().click(kMain, QStringLiteral("pbx_showinfo"), QStringLiteral("double")));
  ASSERT_TRUE(anna->wait_until([&] { return dialog::windows_of(anna, editor) == 1; })) << windows_on_show(anna);
  ASSERT_TRUE(dialog::retype(anna, editor, "ret_show", QStringLiteral("At the trade fair")));
  ASSERT_TRUE(anna->control().key(editor, QStringLiteral("ret_show"), QStringLiteral("Return")));
  ASSERT_TRUE(anna->wait_until([&] { return dialog::windows_of(anna, editor) == 0; })) << windows_on_show(anna);
  std::string show;
  EXPECT_TRUE(kvtest::eventually([&] {
    return stack.sql("SELECT `show` FROM im_imuser WHERE uid = 1;", &show) && show == "At the trade fair\n";
  })) << show;

  ASSERT_TRUE(ben->control().click(kMain, QStringLiteral("pbx_showinfo"), QStringLiteral("double")));
  ASSERT_TRUE(ben->wait_until([&] { return dialog::windows_of(ben, editor) == 1; })) << windows_on_show(ben);
  EXPECT_EQ(dialog::text(ben, editor, "lbl_showerror"), language_text("showeditform", "error02"));
  // Typing changes nothing; Enter then sends nothing, so the stored text stays empty.
  const QString before = dialog::text(ben, editor, "ret_show");
  ASSERT_TRUE(ben->control().type(editor, QStringLiteral("ret_show"), QStringLiteral("Boss")));
  ASSERT_TRUE(ben->control().key(editor, QStringLiteral("ret_show"), QStringLiteral("Return")));
  ASSERT_TRUE(ben->wait_until([&] { return dialog::windows_of(ben, editor) == 0; }));
  EXPECT_EQ(before, QString()) << before.toStdString();
  std::string bens;
  ASSERT_TRUE(stack.sql("SELECT IFNULL(`show`, '') FROM im_imuser WHERE uid = 2;", &bens));
  EXPECT_EQ(bens, "\n") << bens;
  anna->stop();
  ben->stop();
}

}  // namespace
}  // namespace kv
