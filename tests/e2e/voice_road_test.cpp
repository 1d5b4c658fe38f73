// Voice clips on the road: the real client program against the whole system of scripts/stack,
// driven through the test control, with the fake sound devices the program takes under the test
// control (KORVU_TEST_FAKE_AUDIO=1: a microphone giving a tone, a speaker that plays at real
// pace). Anna records clips in two chat windows, two in her window with Ben and one in the Lunch
// club's, each recording running until the window stops it at the longest clip (a minute), and
// sends them; each view shows its clips. Then only one clip plays at a time: starting the second
// clip of a window stops the first, starting a clip in the other window stops the one playing in
// the first, and back again. What is read of each clip is what its control shows: the pause
// glyph while it plays, and its bar, which fills as the speaker takes the clip's frames and
// empties when the clip is stopped.
//
// One thread (the test's); the stack's watchdog stops the servers however the test ends.
#include <gtest/gtest.h>

#include <QJsonArray>
#include <QJsonObject>
#include <QStringList>
#include <QTemporaryDir>

#include <string>
#include <vector>

#include "tests/e2e/anna_road.h"
#include "tests/e2e/road_client.h"

namespace kv {
namespace {

const QString kChat = QStringLiteral("Tfrm_messageform");
const QString kView = QStringLiteral("rhv_view");

// The titles of the chat windows on show.
QStringList chat_titles(Client& c) {
  QStringList out;
  for (const QJsonValue& w : c->control().windows()) {
    const QJsonObject o = w.toObject();
    if (o.value(QStringLiteral("class")).toString() == kChat && o.value(QStringLiteral("visible")).toBool())
      out << o.value(QStringLiteral("title")).toString();
  }
  return out;
}

// Double-clicks row `row` of the main window's tree and returns the title of the chat window that
// opens (empty when none opens).
QString open_chat(Client& c, const QString& tree, int row) {
  const QStringList before = chat_titles(c);
  if (row < 0 || !c->control().click_row(kMain, tree, row, QStringLiteral("double"))) return {};
  QString opened;
  c->wait_until([&] {
    for (const QString& t : chat_titles(c))
      if (!before.contains(t) && !t.isEmpty()) opened = t;
    return !opened.isEmpty();
  });
  return opened;
}

bool shows(Client& c, const QString& window, const char* control) {
  return c->control().control(window, QString::fromUtf8(control)).value(QStringLiteral("visible")).toBool();
}

// The clip controls of a chat window's view, one {"text", "active"} each.
QJsonArray clips(Client& c, const QString& window) { return c->control().rows(window, kView); }

// One mark per clip of the window's view, in its order: "+" for a clip that plays with its bar
// filling (the speaker takes its frames), "-" for one that does not play with its bar empty, "?"
// for anything between (a start whose first frames are not reported yet, a clip that ended).
std::string playing(Client& c, const QString& window) {
  const QJsonArray rows = clips(c, window);
  const QJsonArray played = c->fact(window, QStringLiteral("clips_played_ms")).toArray();
  if (played.size() != rows.size())
    return "rows " + std::to_string(rows.size()) + " bars " + std::to_string(played.size());
  std::string out;
  for (qsizetype i = 0; i < rows.size(); ++i) {
    const bool active = rows[i].toObject().value(QStringLiteral("active")).toBool();
    const bool filled = played[i].toInteger() > 0;
    out += active && filled ? '+' : !active && !filled ? '-' : '?';
  }
  return out;
}

// Records a clip on the window's voice page, lets the window stop the recording by itself once the
// clip is full, and sends it; true once the view shows one clip more.
bool record_and_send(Client& c, const QString& window) {
  const qsizetype before = clips(c, window).size();
  auto fact = [&](const char* name) { return c->fact(window, QString::fromUtf8(name)); };
  if (!c->control().click(window, QStringLiteral("spb_record"))) return false;
  // The recording starts with the click; the window ends it when the clip holds a minute.
  if (!c->wait_until([&] { return !fact("recording").toBool() && fact("recorded_bytes").toInteger() > 0; }, 120000)) {
    ADD_FAILURE() << "the recording did not end: " << fact("recorded_bytes").toInteger() << " bytes";
    return false;
  }
  // A send soon after the last one is refused with a notice in the view (a recording can end
  // that soon on a quick machine): the clip stays, and the user sends it again.
  qsizetype notices = fact("notices").toArray().size();
  if (!c->control().click(window, QStringLiteral("but_sendmsg"))) return false;
  int refused = 0;
  const bool sent = c->wait_until([&] {
    if (clips(c, window).size() == before + 1) return true;
    const QJsonArray now = fact("notices").toArray();
    if (now.size() > notices && now.last().toString().contains(QStringLiteral("sending too fast"))) {
      notices = now.size();
      ++refused;
      c->control().click(window, QStringLiteral("but_sendmsg"));
    }
    return false;
  });
  if (!sent) ADD_FAILURE() << "the clip was not sent; refused as too fast " << refused << " times";
  return sent;
}

using VoiceRoad = AnnaRoad;

TEST_F(VoiceRoad, OneClipPlaysAtATimeInOneWindowAndAcrossWindows) {
  QTemporaryDir folder;
  ASSERT_TRUE(folder.isValid());
  Client anna(folder.path(), stack_.port("port_run"));
  anna->environment().insert(QStringLiteral("KORVU_TEST_FAKE_AUDIO"), QStringLiteral("1"));
  ASSERT_NO_FATAL_FAILURE(sign_in_anna(anna));

  // Her window with Ben, from his row of the contact tree.
  const int ben_row = shown_user_row(anna, QStringLiteral("Ben Carter"));
  ASSERT_GE(ben_row, 0) << described(anna, QStringLiteral("tvw_mainlist")).join(QLatin1Char('\n')).toStdString();
  const QString with_ben = open_chat(anna, QStringLiteral("tvw_mainlist"), ben_row);
  ASSERT_FALSE(with_ben.isEmpty()) << windows_on_show(anna);
  ASSERT_TRUE(anna->control().click(with_ben, QStringLiteral("pbx_subbut_record")));
  ASSERT_TRUE(anna->wait_until([&] { return shows(anna, with_ben, "spb_record"); }));
  ASSERT_TRUE(record_and_send(anna, with_ben)) << windows_on_show(anna);
  ASSERT_TRUE(record_and_send(anna, with_ben)) << windows_on_show(anna);

  // The Lunch club's window, from the club tree.
  const QString lunch = open_chat(anna, QStringLiteral("tvw_clublist"), shown_club_row(anna, QStringLiteral("Lunch")));
  ASSERT_FALSE(lunch.isEmpty()) << windows_on_show(anna);
  ASSERT_NE(lunch, with_ben);
  ASSERT_TRUE(anna->control().click(lunch, QStringLiteral("pbx_subbut_record")));
  ASSERT_TRUE(anna->wait_until([&] { return shows(anna, lunch, "spb_record"); }));
  ASSERT_TRUE(record_and_send(anna, lunch)) << windows_on_show(anna);

  // Each clip shows its length and none plays.
  for (const QString& window : {with_ben, lunch})
    for (const QJsonValue& v : clips(anna, window))
      EXPECT_FALSE(v.toObject().value(QStringLiteral("text")).toString().isEmpty());
  ASSERT_EQ(playing(anna, with_ben), "--");
  ASSERT_EQ(playing(anna, lunch), "-");

  // The first clip with Ben plays.
  ASSERT_TRUE(anna->control().click_row(with_ben, kView, 0));
  ASSERT_TRUE(anna->wait_until([&] { return playing(anna, with_ben) == "+-"; })) << playing(anna, with_ben);
  // His second one stops it.
  ASSERT_TRUE(anna->control().click_row(with_ben, kView, 1));
  ASSERT_TRUE(anna->wait_until([&] { return playing(anna, with_ben) == "-+"; })) << playing(anna, with_ben);
  EXPECT_EQ(playing(anna, lunch), "-");
  // The club's clip stops the one playing in the window with Ben.
  ASSERT_TRUE(anna->control().click_row(lunch, kView, 0));
  ASSERT_TRUE(anna->wait_until([&] { return playing(anna, lunch) == "+" && playing(anna, with_ben) == "--"; }))
      << playing(anna, lunch) << " " << playing(anna, with_ben);
  // And back: the first clip with Ben stops the club's.
  ASSERT_TRUE(anna->control().click_row(with_ben, kView, 0));
  ASSERT_TRUE(anna->wait_until([&] { return playing(anna, with_ben) == "+-" && playing(anna, lunch) == "-"; }))
      << playing(anna, lunch) << " " << playing(anna, with_ben);
  anna->control().shot(with_ben, QStringLiteral("road-voice-one-clip-plays.png"));
}

}  // namespace
}  // namespace kv
