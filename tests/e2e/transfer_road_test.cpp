// File transfers between two real client programs against the whole system of scripts/stack.
// Anna sends Ben files from the contact menu ("Send files": his chat window opens with its file
// dialog) and from the chat window's file menu; every transfer shows in the chat windows'
// transfer lists and notices:
//   - straight: the offer reaches Ben's client through the kernel, his chat window shows it,
//     he receives it from Anna's listener, and the file in his received-files folder holds the
//     same bytes; both nodes end, Ben's row in state 4;
//   - refused: Ben refuses the offer, Anna's node stops and says he did;
//   - cancelled: Anna withdraws an offer Ben has not taken, and his node stops;
//   - a folder with a subfolder arrives whole, straight again;
//   - through the server while Ben is away: Anna switches her offer to the server, uploads it,
//     Ben signs in, gets the notice by the replay of stored notices, downloads it, and holds the
//     same bytes;
//   - switched to the server while Ben looks at the offer: his node ends with the moved notice
//     and the file comes again as one waiting on the server, which he downloads;
//   - relayed: Anna's listener reaches nobody, Ben falls back to the kernel's relay;
//   - the address filter (the kernel's 2014 instead of the offer) and the offline limit (8036);
//   - the notice that Ben took a file Anna left on the server opens her closed chat window;
//   - a stop signal while Ben's "Save as" dialog of an offer is open: his program closes the dialog,
//     signs out and ends with code 0, and writes its settings.
//
// The clients run offscreen under the test control; one thread (the test's); the stack's watchdog
// stops the servers however the test ends.
#include <gtest/gtest.h>

#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QJsonObject>

#include <signal.h>

#include <string>

#include "tests/e2e/transfer_road.h"

namespace kv {
namespace {

using namespace kv::transfer_road;

class TransferRoad : public ::testing::Test, protected transfer_road::Pair {
 protected:
  void SetUp() override { ASSERT_TRUE(ready()); }
};

// The chat window of a program as the test control lists it (its place and size); empty when none
// is on show.
QJsonObject chat_window_of(Client& c) {
  for (const QJsonValue& w : c->control().windows()) {
    const QJsonObject o = w.toObject();
    if (o.value(QStringLiteral("class")).toString() == kChat && o.value(QStringLiteral("visible")).toBool()) return o;
  }
  return {};
}

TEST_F(TransferRoad, AFileGoesStraightToTheColleagueWithTheSameBytes) {
  // Ben signs in first: Anna's status, with her listener's port, reaches him as she comes online.
  ASSERT_TRUE(start(ben_, ben_dir_, 1));
  ASSERT_TRUE(start(anna_, anna_dir_, 0));
  ASSERT_TRUE(open_window_for_ben()) << windows_on_show(*anna_);
  const qint64 size = 16 << 20;
  const QString sent = make_file(files_.path(), QStringLiteral("survey results.bin"), size);
  ASSERT_FALSE(sent.isEmpty());
  ASSERT_TRUE(anna_sends(sent)) << nodes_described(*anna_);
  // Anna's node shows the file's name only, never where it lies on her disk.
  EXPECT_EQ(node_named(*anna_, QStringLiteral("survey results.bin")).value(QStringLiteral("sender")).toBool(), true);

  const QJsonObject offer = ben_gets(QStringLiteral("survey results.bin"));
  ASSERT_FALSE(offer.isEmpty()) << windows_on_show(*ben_);
  EXPECT_FALSE(offer.value(QStringLiteral("sender")).toBool());
  {
    SCOPED_TRACE("the window the offer opened stands where a chat window the user opens stands");
    // Both are the first chat window of their program on screens of one size: the cascade puts
    // both in the middle of the screen, whatever made them.
    const QJsonObject opened = chat_window_of(*anna_), offered = chat_window_of(*ben_);
    ASSERT_FALSE(opened.isEmpty() || offered.isEmpty()) << windows_on_show(*ben_);
    EXPECT_EQ(offered.value(QStringLiteral("x")).toInt(), opened.value(QStringLiteral("x")).toInt());
    EXPECT_EQ(offered.value(QStringLiteral("y")).toInt(), opened.value(QStringLiteral("y")).toInt());
    EXPECT_GT(offered.value(QStringLiteral("x")).toInt(), 0) << "not at the screen's corner";
  }
  ASSERT_TRUE((*ben_)->control().click(kChat, offer.value(QStringLiteral("receive_button")).toString()));

  QString got;
  ASSERT_TRUE((*ben_)->wait_until(
      [&] { return !(got = received_file(*ben_, QStringLiteral("survey results.bin"), size)).isEmpty(); }, 120000))
      << nodes_described(*ben_);
  ASSERT_TRUE((*ben_)->wait_until([&] {
    return node_named(*ben_, QStringLiteral("survey results.bin")).value(QStringLiteral("state")).toInt() == 4;
  })) << nodes_described(*ben_);
  EXPECT_FALSE(node_named(*ben_, QStringLiteral("survey results.bin")).value(QStringLiteral("relayed")).toBool())
      << "the transfer did not go straight to Anna's listener";
  EXPECT_TRUE(contents(got) == contents(sent)) << "the received file differs";
  ASSERT_TRUE((*anna_)->wait_until([&] {
    return node_named(*anna_, QStringLiteral("survey results.bin")).value(QStringLiteral("stopped")).toBool();
  })) << nodes_described(*anna_);
  ASSERT_TRUE((*anna_)->wait_until([&] { return has_notice(*anna_, language_text("transfile", "ts_oksfile")); }))
      << nodes_described(*anna_);
  ASSERT_TRUE((*ben_)->wait_until([&] { return has_notice(*ben_, language_text("transfile", "ts_okrfile")); }))
      << nodes_described(*ben_);
  (*anna_)->control().shot(kChat, QStringLiteral("road-transfer-sent.png"));
  (*ben_)->control().shot(kChat, QStringLiteral("road-transfer-received.png"));

  // A refused offer: Anna's node stops and says so, nothing arrives.
  const QString refused = make_file(files_.path(), QStringLiteral("draft.txt"), 40000);
  ASSERT_TRUE(anna_sends(refused));
  const QJsonObject second = ben_gets(QStringLiteral("draft.txt"));
  ASSERT_FALSE(second.isEmpty());
  ASSERT_TRUE((*ben_)->control().click(kChat, second.value(QStringLiteral("refuse_button")).toString()));
  ASSERT_TRUE((*anna_)->wait_until([&] {
    return node_named(*anna_, QStringLiteral("draft.txt")).value(QStringLiteral("stopped")).toBool();
  })) << nodes_described(*anna_);
  ASSERT_TRUE((*anna_)->wait_until([&] {
    return has_notice(*anna_, language_text("transfile", "ts_crecvfile"), QStringLiteral("draft.txt"));
  })) << nodes_described(*anna_);
  EXPECT_EQ(node_named(*ben_, QStringLiteral("draft.txt")).value(QStringLiteral("state")).toInt(), 2);
  EXPECT_TRUE(received_file(*ben_, QStringLiteral("draft.txt"), 40000).isEmpty());

  // Anna withdraws an offer Ben has not taken: his node stops.
  const QString withdrawn = make_file(files_.path(), QStringLiteral("old plan.txt"), 30000);
  ASSERT_TRUE(anna_sends(withdrawn));
  ASSERT_FALSE(ben_gets(QStringLiteral("old plan.txt")).isEmpty());
  const QJsonObject mine = node_named(*anna_, QStringLiteral("old plan.txt"));
  ASSERT_TRUE((*anna_)->control().click(kChat, mine.value(QStringLiteral("cancel_button")).toString()));
  ASSERT_TRUE((*ben_)->wait_until([&] {
    return node_named(*ben_, QStringLiteral("old plan.txt")).value(QStringLiteral("stopped")).toBool();
  })) << nodes_described(*ben_);
  // The notice names the file: "... the file "old plan.txt" (size)."
  ASSERT_TRUE((*ben_)->wait_until([&] {
    return has_notice(*ben_, language_text("transfile", "ts_hcsend"), QStringLiteral("old plan.txt"));
  })) << nodes_described(*ben_);

  // A folder goes whole, with its subfolder, straight again.
  const QString tree = files_.path() + QStringLiteral("/minutes");
  ASSERT_TRUE(QDir().mkpath(tree + QStringLiteral("/2026")));
  const QString january = make_file(tree, QStringLiteral("january.txt"), 70000);
  const QString december = make_file(tree + QStringLiteral("/2026"), QStringLiteral("december.txt"), 90000);
  ASSERT_TRUE(anna_sends(tree, true));
  const QJsonObject folder = ben_gets(QStringLiteral("minutes"));
  ASSERT_FALSE(folder.isEmpty()) << nodes_described(*ben_);
  EXPECT_TRUE(folder.value(QStringLiteral("folder")).toBool());
  ASSERT_TRUE((*ben_)->control().click(kChat, folder.value(QStringLiteral("receive_button")).toString()));
  QString got_first, got_second;
  ASSERT_TRUE((*ben_)->wait_until(
      [&] {
        got_first = received_file(*ben_, QStringLiteral("january.txt"), 70000);
        got_second = received_file(*ben_, QStringLiteral("december.txt"), 90000);
        return !got_first.isEmpty() && !got_second.isEmpty() &&
               node_named(*ben_, QStringLiteral("minutes")).value(QStringLiteral("stopped")).toBool();
      },
      60000))
      << nodes_described(*ben_);
  EXPECT_TRUE(got_second.endsWith(QStringLiteral("/minutes/2026/december.txt"))) << got_second.toStdString();
  EXPECT_TRUE(contents(got_first) == contents(january));
  EXPECT_TRUE(contents(got_second) == contents(december));
}

TEST_F(TransferRoad, WithoutADirectConnectionTheFileGoesThroughTheRelay) {
  // Anna's listener reaches nobody: Ben's direct connection fails and he falls back to the
  // rendezvous through the kernel's relay, and the data flows between the two lanes.
  ASSERT_TRUE(start(ben_, ben_dir_, 1));
  ASSERT_TRUE(start(anna_, anna_dir_, 0, true));
  ASSERT_TRUE(open_window_for_ben()) << windows_on_show(*anna_);
  const qint64 size = 8 << 20;
  const QString sent = make_file(files_.path(), QStringLiteral("site photos.tar"), size);
  ASSERT_FALSE(sent.isEmpty());
  ASSERT_TRUE(anna_sends(sent)) << nodes_described(*anna_);
  const QJsonObject offer = ben_gets(QStringLiteral("site photos.tar"));
  ASSERT_FALSE(offer.isEmpty()) << windows_on_show(*ben_);
  ASSERT_TRUE((*ben_)->control().click(kChat, offer.value(QStringLiteral("receive_button")).toString()));
  ASSERT_TRUE((*ben_)->wait_until([&] {
    return node_named(*ben_, QStringLiteral("site photos.tar")).value(QStringLiteral("relayed")).toBool();
  })) << nodes_described(*ben_);
  QString got;
  ASSERT_TRUE((*ben_)->wait_until(
      [&] {
        return node_named(*ben_, QStringLiteral("site photos.tar")).value(QStringLiteral("state")).toInt() == 4 &&
               !(got = received_file(*ben_, QStringLiteral("site photos.tar"), size)).isEmpty();
      },
      180000))
      << nodes_described(*ben_);
  EXPECT_TRUE(contents(got) == contents(sent)) << "the received file differs";
  ASSERT_TRUE((*anna_)->wait_until([&] {
    const QJsonObject mine = node_named(*anna_, QStringLiteral("site photos.tar"));
    return mine.value(QStringLiteral("stopped")).toBool() && mine.value(QStringLiteral("started")).toBool();
  })) << nodes_described(*anna_);
  EXPECT_TRUE(has_notice(*anna_, language_text("transfile", "ts_oksfile"))) << nodes_described(*anna_);
}

TEST_F(TransferRoad, TheAddressFilterAndTheOfflineLimitHoldAnOfferBack) {
  // Ben signs in, and the sign-in log names an address of his; with both online the address
  // filter goes on with no address allowed, and the offline limit down to 1 MiB.
  ASSERT_TRUE(start(ben_, ben_dir_, 1));
  ASSERT_TRUE(
      stack_.sql("INSERT INTO im_kvgateinfo (uid, ip, port, ertype, dtime) SELECT uid, '10.1.2.3', 0, 0, NOW() "
                 "FROM im_imuser WHERE account = '" +
                 stack_.accounts()[1].first + "';"));
  ASSERT_TRUE(start(anna_, anna_dir_, 0));
  ASSERT_TRUE(reload_file_settings([](const std::string& ini) {
    return profile_write_int(ini, "setting", "ipfilter", 1) && profile_write_int(ini, "setting", "offlinemaxsize", 1);
  }));
  ASSERT_TRUE(open_window_for_ben()) << windows_on_show(*anna_);
  const QString sent = make_file(files_.path(), QStringLiteral("plans.zip"), 2 << 20);
  ASSERT_FALSE(sent.isEmpty());
  ASSERT_TRUE(anna_sends(sent)) << nodes_described(*anna_);
  // The kernel refuses the offer (2014): Anna's window says so and the offer stays.
  ASSERT_TRUE((*anna_)->wait_until([&] { return has_notice(*anna_, language_text("transfile", "ts_block")); }, 60000))
      << nodes_described(*anna_);
  EXPECT_FALSE(node_named(*anna_, QStringLiteral("plans.zip")).value(QStringLiteral("stopped")).toBool());
  EXPECT_TRUE(node_named(*ben_, QStringLiteral("plans.zip")).isEmpty()) << "the offer never reached Ben";
  // Through the server instead: the file is over the offline limit (8036).
  ASSERT_TRUE(anna_switches_to_server(QStringLiteral("plans.zip")));
  ASSERT_TRUE((*anna_)->wait_until([&] {
    return has_notice(*anna_, language_text("transfile", "ts_fileisbig"), QStringLiteral("plans.zip"));
  })) << nodes_described(*anna_);
  EXPECT_FALSE(node_named(*anna_, QStringLiteral("plans.zip")).value(QStringLiteral("offline")).toBool());
}

TEST_F(TransferRoad, AFileLeftOnTheServerReachesTheColleagueWhenHeSignsIn) {
  ASSERT_TRUE(start(anna_, anna_dir_, 0));
  ASSERT_TRUE(open_window_for_ben()) << windows_on_show(*anna_);
  const qint64 size = 3 << 20;
  const QString sent = make_file(files_.path(), QStringLiteral("handbook.pdf"), size);
  ASSERT_FALSE(sent.isEmpty());
  ASSERT_TRUE(anna_sends(sent)) << nodes_described(*anna_);
  ASSERT_TRUE(anna_switches_to_server(QStringLiteral("handbook.pdf"))) << nodes_described(*anna_);
  ASSERT_TRUE((*anna_)->wait_until([&] {
    return node_named(*anna_, QStringLiteral("handbook.pdf")).value(QStringLiteral("offline")).toBool();
  })) << nodes_described(*anna_);
  ASSERT_TRUE((*anna_)->wait_until(
      [&] { return node_named(*anna_, QStringLiteral("handbook.pdf")).value(QStringLiteral("stopped")).toBool(); },
      120000))
      << nodes_described(*anna_) << (*anna_)->errors().toStdString();
  ASSERT_TRUE((*anna_)->wait_until([&] { return has_notice(*anna_, language_text("transfile", "ts_oksfile")); }))
      << nodes_described(*anna_);

  // Ben was away: the notice waits for him and comes with the stored ones when he signs in.
  ASSERT_TRUE(start(ben_, ben_dir_, 1));
  const QJsonObject waiting = ben_gets(QStringLiteral("handbook.pdf"));
  ASSERT_FALSE(waiting.isEmpty()) << windows_on_show(*ben_);
  EXPECT_TRUE(waiting.value(QStringLiteral("offline")).toBool());
  ASSERT_TRUE((*ben_)->control().click(kChat, waiting.value(QStringLiteral("receive_button")).toString()));
  ASSERT_TRUE((*ben_)->wait_until(
      [&] { return node_named(*ben_, QStringLiteral("handbook.pdf")).value(QStringLiteral("state")).toInt() == 4; },
      120000))
      << nodes_described(*ben_);
  const QString got = received_file(*ben_, QStringLiteral("handbook.pdf"), size);
  ASSERT_FALSE(got.isEmpty());
  EXPECT_TRUE(contents(got) == contents(sent)) << "the downloaded file differs";
}

// Anna leaves a file on the server for Ben and closes her chat window. When Ben takes the file,
// the notice of it (1007) opens Anna's chat window with Ben again, where it says he received it.
TEST_F(TransferRoad, TheNoticeOfAFileTakenOpensTheSendersChatWindow) {
  ASSERT_TRUE(start(anna_, anna_dir_, 0));
  ASSERT_TRUE(open_window_for_ben()) << windows_on_show(*anna_);
  const qint64 size = 1 << 20;
  const QString sent = make_file(files_.path(), QStringLiteral("minutes.odt"), size);
  ASSERT_FALSE(sent.isEmpty());
  ASSERT_TRUE(anna_sends(sent)) << nodes_described(*anna_);
  ASSERT_TRUE(anna_switches_to_server(QStringLiteral("minutes.odt"))) << nodes_described(*anna_);
  ASSERT_TRUE(
      (*anna_)->wait_until([&] { return has_notice(*anna_, language_text("transfile", "ts_oksfile")); }, 120000))
      << nodes_described(*anna_);
  // Anna closes her chat window as a person does, with its close button.
  ASSERT_TRUE((*anna_)->control().close(kChat));
  ASSERT_TRUE((*anna_)->wait_until([&] { return windows_of(*anna_, kChat) == 0; })) << windows_on_show(*anna_);

  ASSERT_TRUE(start(ben_, ben_dir_, 1));
  const QJsonObject waiting = ben_gets(QStringLiteral("minutes.odt"));
  ASSERT_FALSE(waiting.isEmpty()) << windows_on_show(*ben_);
  ASSERT_TRUE((*ben_)->control().click(kChat, waiting.value(QStringLiteral("receive_button")).toString()));
  ASSERT_TRUE((*ben_)->wait_until(
      [&] { return node_named(*ben_, QStringLiteral("minutes.odt")).value(QStringLiteral("state")).toInt() == 4; },
      120000))
      << nodes_described(*ben_);
  // Anna's chat window with Ben comes up by itself.
  ASSERT_TRUE((*anna_)->wait_until([&] { return windows_of(*anna_, kChat) == 1; }, 60000)) << windows_on_show(*anna_);
  EXPECT_TRUE((*anna_)->wait_until([&] {
    for (const QJsonValue& w : (*anna_)->control().windows())
      if (w.toObject().value(QStringLiteral("class")).toString() == kChat &&
          w.toObject().value(QStringLiteral("title")).toString().contains(QStringLiteral("Ben Carter")))
        return true;
    return false;
  })) << windows_on_show(*anna_);
}

TEST_F(TransferRoad, AnOfferSwitchedToTheServerComesAgainAsAFileWaitingThere) {
  ASSERT_TRUE(start(ben_, ben_dir_, 1));
  ASSERT_TRUE(start(anna_, anna_dir_, 0));
  ASSERT_TRUE(open_window_for_ben()) << windows_on_show(*anna_);
  const qint64 size = 2 << 20;
  const QString sent = make_file(files_.path(), QStringLiteral("budget.xlsx"), size);
  ASSERT_FALSE(sent.isEmpty());
  ASSERT_TRUE(anna_sends(sent)) << nodes_described(*anna_);
  const QJsonObject offer = ben_gets(QStringLiteral("budget.xlsx"));
  ASSERT_FALSE(offer.isEmpty()) << windows_on_show(*ben_);
  EXPECT_FALSE(offer.value(QStringLiteral("offline")).toBool());
  // Anna switches it (2013): Ben's offer ends with the moved notice.
  ASSERT_TRUE(anna_switches_to_server(QStringLiteral("budget.xlsx"))) << nodes_described(*anna_);
  ASSERT_TRUE((*ben_)->wait_until([&] {
    return has_notice(*ben_, language_text("transfile", "ts_hmsendt"), QStringLiteral("budget.xlsx"));
  })) << nodes_described(*ben_);
  // Once uploaded, the file comes again as one waiting on the server.
  QJsonObject waiting;
  ASSERT_TRUE((*ben_)->wait_until(
      [&] {
        for (const QJsonValue& v : nodes_of(*ben_)) {
          const QJsonObject n = v.toObject();
          if (n.value(QStringLiteral("name")).toString() == QStringLiteral("budget.xlsx") &&
              n.value(QStringLiteral("offline")).toBool() && !n.value(QStringLiteral("stopped")).toBool())
            waiting = n;
        }
        return !waiting.isEmpty();
      },
      120000))
      << nodes_described(*ben_);
  ASSERT_TRUE((*ben_)->control().click(kChat, waiting.value(QStringLiteral("receive_button")).toString()));
  QString got;
  ASSERT_TRUE((*ben_)->wait_until(
      [&] { return !(got = received_file(*ben_, QStringLiteral("budget.xlsx"), size)).isEmpty(); }, 120000))
      << nodes_described(*ben_);
  ASSERT_TRUE((*ben_)->wait_until([&] {
    for (const QJsonValue& v : nodes_of(*ben_))
      if (v.toObject().value(QStringLiteral("offline")).toBool() &&
          v.toObject().value(QStringLiteral("state")).toInt() == 4)
        return true;
    return false;
  })) << nodes_described(*ben_);
  EXPECT_TRUE(contents(got) == contents(sent)) << "the downloaded file differs";
}

// A stop from outside (SIGTERM, as a desktop's log-out sends it) while Ben's "Save as" dialog of
// Anna's offer is open: the dialog's loop handles the end of the session, which closes the dialog
// and runs once it has returned. The program signs out (Anna's row of him turns offline), ends by
// itself with code 0 and has written what Exit writes.
TEST_F(TransferRoad, ASigtermWhileASaveAsDialogIsOpenSignsOutAndEndsWithCodeZero) {
  ASSERT_TRUE(start(ben_, ben_dir_, 1));
  ASSERT_TRUE(start(anna_, anna_dir_, 0));
  Client& a = *anna_;
  Client& b = *ben_;
  const QString ben = b.box("lbl_nameinfo");
  ASSERT_FALSE(ben.isEmpty());
  ASSERT_TRUE(a->wait_until([&] { return status_in_tree(a, ben) == 0; }, 60000)) << "Ben's row is not online";
  ASSERT_TRUE(open_window_for_ben()) << windows_on_show(a);
  const QString sent = make_file(files_.path(), QStringLiteral("budget.ods"), 50000);
  ASSERT_FALSE(sent.isEmpty());
  ASSERT_TRUE(anna_sends(sent)) << nodes_described(a);
  const QJsonObject offer = ben_gets(QStringLiteral("budget.ods"));
  ASSERT_FALSE(offer.isEmpty()) << windows_on_show(b);
  const QString save_as = offer.value(QStringLiteral("save_as_button")).toString();
  ASSERT_FALSE(save_as.isEmpty()) << nodes_described(b);
  ASSERT_TRUE(b->control().click(kChat, save_as));
  ASSERT_TRUE(b->wait_until([&] { return windows_of(b, kFileDialog) == 1; })) << windows_on_show(b);
  const QString settings = b->data_home() + QStringLiteral("/Korvu/users/setting.ini");
  ASSERT_TRUE(QFile::exists(settings));

  ASSERT_EQ(::kill(static_cast<pid_t>(b->pid()), SIGTERM), 0);
  ASSERT_TRUE(b->wait_for_exit(60000)) << "the client keeps running after SIGTERM";
  int code = -1;
  EXPECT_TRUE(b->ended_by_itself(&code)) << b->errors().toStdString();
  EXPECT_EQ(code, 0);
  EXPECT_TRUE(received_file(b, QStringLiteral("budget.ods"), 50000).isEmpty()) << "nothing was received";

  // The kernel saw him go.
  EXPECT_TRUE(a->wait_until([&] { return status_in_tree(a, ben) == 4; }, 60000))
      << "Ben's row stays at status " << status_in_tree(a, ben);

  // What Exit writes: the sign-in window's size in the shared settings, the window's place and the
  // session's counter in the user's.
  auto text_of_file = [](const QString& path) {
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll().toStdString() : std::string();
  };
  const std::string shared = text_of_file(settings);
  EXPECT_NE(shared.find("[formsize]"), std::string::npos) << shared;
  QDirIterator it(b->data_home(), {QStringLiteral("uconfig.ini")}, QDir::Files, QDirIterator::Subdirectories);
  ASSERT_TRUE(it.hasNext()) << "the user has no settings file";
  const std::string own = text_of_file(it.next());
  EXPECT_NE(own.find("left_pos="), std::string::npos) << own;
  EXPECT_NE(own.find("swpnode="), std::string::npos) << own;
}

}  // namespace
}  // namespace kv
