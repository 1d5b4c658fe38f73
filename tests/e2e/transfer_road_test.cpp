// File transfers between two real client programs against the whole system of scripts/stack.
// Anna opens her transfer window for Ben from the contact menu ("Send files"), names a file in
// its path box and sends it:
//   - straight: the offer reaches Ben's client through the kernel, his transfer window shows it,
//     he receives it from Anna's listener, and the file in his received-files folder holds the
//     same bytes; both nodes end, Ben's row in state 4;
//   - refused: Ben refuses the offer, Anna's node stops and says he did;
//   - cancelled: Anna withdraws an offer Ben has not taken, and his node stops;
//   - a folder with a subfolder arrives whole, straight again;
//   - through the server while Ben is away: Anna uploads it, Ben signs in, gets the notice by the
//     replay of stored notices, downloads it, and holds the same bytes.
//
// The clients run offscreen under the test control; one thread (the test's); the stack's watchdog
// stops the servers however the test ends.
#include <gtest/gtest.h>

#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTemporaryDir>

#include <algorithm>
#include <memory>
#include <string>

#include "tests/e2e/dialog_road.h"
#include "tests/e2e/road_client.h"
#include "tests/e2e/stack_fixture.h"

namespace kv {
namespace {

using namespace kv::dialog;

const QString kHost = QStringLiteral("Tfrm_transferhost");

// A file of `size` bytes that differ along the file (a shifted or cut copy would not match).
QString make_file(const QString& folder, const QString& name, qint64 size) {
  const QString path = folder + QLatin1Char('/') + name;
  QFile f(path);
  if (!f.open(QIODevice::WriteOnly)) return {};
  QByteArray block(1 << 16, '\0');
  uint32_t x = 2463534242u;
  for (qint64 done = 0; done < size;) {
    for (char& c : block) {
      x ^= x << 13;
      x ^= x >> 17;
      x ^= x << 5;
      c = static_cast<char>(x);
    }
    const qint64 n = std::min<qint64>(block.size(), size - done);
    if (f.write(block.constData(), n) != n) return {};
    done += n;
  }
  return path;
}

QByteArray contents(const QString& path) {
  QFile f(path);
  return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

// Where a file of that name and size lies under the client's per-user folders ("" when nowhere).
QString received_file(Client& c, const QString& name, qint64 size) {
  QDirIterator it(c->data_home(), QStringList{name}, QDir::Files, QDirIterator::Subdirectories);
  while (it.hasNext()) {
    const QString path = it.next();
    if (QFileInfo(path).size() == size) return path;
  }
  return {};
}

QJsonArray nodes_of(Client& c) { return c->fact(kHost, QStringLiteral("nodes")).toArray(); }
QString status_of(Client& c) { return c->fact(kHost, QStringLiteral("status")).toString(); }

// The node of the transfer window whose file has that name (empty when none).
QJsonObject node_named(Client& c, const QString& name) {
  for (const QJsonValue& v : nodes_of(c))
    if (v.toObject().value(QStringLiteral("name")).toString() == name) return v.toObject();
  return {};
}

std::string nodes_described(Client& c) {
  return QJsonDocument(nodes_of(c)).toJson(QJsonDocument::Compact).toStdString() +
         " status: " + status_of(c).toStdString();
}

class TransferRoad : public ::testing::Test {
 protected:
  void SetUp() override {
    app();
    ASSERT_TRUE(stack_.up());
    ASSERT_GE(stack_.accounts().size(), 2u);
    ASSERT_TRUE(anna_dir_.isValid() && ben_dir_.isValid() && files_.isValid());
  }
  void TearDown() override {
    if (ben_) (*ben_)->stop();
    if (anna_) (*anna_)->stop();
  }

  // Starts the client of the account (0 Anna, 1 Ben) and signs it in.
  bool start(std::unique_ptr<Client>& c, QTemporaryDir& dir, size_t account) {
    c = std::make_unique<Client>(dir.path(), stack_.port("port_run"));
    if (!(*c)->start()) {
      ADD_FAILURE() << (*c)->errors().toStdString();
      return false;
    }
    const bool in = sign_in(*c, QString::fromStdString(stack_.accounts()[account].first),
                            QString::fromStdString(stack_.accounts()[account].second));
    if (!in) ADD_FAILURE() << c->trail().toStdString();
    return in;
  }

  // Anna's transfer window for Ben, from the contact menu of his row.
  bool open_window_for_ben() {
    Client& a = *anna_;
    const QString tree = QStringLiteral("tvw_mainlist");
    auto find = [&](const QString& start, QJsonObject* data) {
      const QJsonArray rows = a->control().rows(kMain, tree);
      for (int i = 0; i < rows.size(); ++i)
        if (rows[i].toObject().value(QStringLiteral("what")).toString().startsWith(start)) {
          if (data != nullptr) *data = rows[i].toObject();
          return i;
        }
      return -1;
    };
    QJsonObject dept;
    int row = -1;
    if (!a->wait_until([&] { return (row = find(QStringLiteral("Management("), &dept)) >= 0; })) {
      ADD_FAILURE() << "no department row";
      return false;
    }
    if (!dept.value(QStringLiteral("expanded")).toBool() && !a->control().click_row(kMain, tree, row)) return false;
    QJsonObject ben;
    if (!a->wait_until([&] {
          row = find(QStringLiteral("Ben Carter ["), &ben);
          return row >= 0 && ben.value(QStringLiteral("visible")).toBool();
        })) {
      ADD_FAILURE() << "no row of Ben";
      return false;
    }
    if (!a->control().click_row(kMain, tree, row)) return false;
    if (!a->wait_until([&] { return enabled(a, kMain, "mmu_sendfiles"); })) return false;
    return a->control().click(kMain, QStringLiteral("mmu_sendfiles")) &&
           a->wait_until([&] { return windows_of(a, kHost) == 1; });
  }

  // Anna names the file in her window's path box and sends it (through the server when offline).
  bool anna_sends(const QString& path, bool offline) {
    Client& a = *anna_;
    const int before = static_cast<int>(nodes_of(a).size());
    return retype(a, kHost, "edt_path", path) &&
           a->control().click(kHost, QString::fromUtf8(offline ? "but_sendoffline" : "but_send")) &&
           a->wait_until([&] { return nodes_of(a).size() == before + 1; });
  }

  // Ben's node of the file, once his window shows it.
  QJsonObject ben_gets(const QString& name, int timeout_ms = 60000) {
    QJsonObject node;
    (*ben_)->wait_until([&] { return !(node = node_named(*ben_, name)).isEmpty(); }, timeout_ms);
    return node;
  }

  kvstack::Stack stack_;
  QTemporaryDir anna_dir_, ben_dir_, files_;
  std::unique_ptr<Client> anna_, ben_;
};

TEST_F(TransferRoad, AFileGoesStraightToTheColleagueWithTheSameBytes) {
  // Ben signs in first: Anna's status, with her listener's port, reaches him as she comes online.
  ASSERT_TRUE(start(ben_, ben_dir_, 1));
  ASSERT_TRUE(start(anna_, anna_dir_, 0));
  ASSERT_TRUE(open_window_for_ben()) << windows_on_show(*anna_);
  const qint64 size = 16 << 20;
  const QString sent = make_file(files_.path(), QStringLiteral("survey results.bin"), size);
  ASSERT_FALSE(sent.isEmpty());
  ASSERT_TRUE(anna_sends(sent, false)) << nodes_described(*anna_);
  // Anna's node shows the file's name only, never where it lies on her disk.
  EXPECT_EQ(node_named(*anna_, QStringLiteral("survey results.bin")).value(QStringLiteral("sender")).toBool(), true);

  const QJsonObject offer = ben_gets(QStringLiteral("survey results.bin"));
  ASSERT_FALSE(offer.isEmpty()) << windows_on_show(*ben_);
  EXPECT_FALSE(offer.value(QStringLiteral("sender")).toBool());
  ASSERT_TRUE((*ben_)->control().click(kHost, offer.value(QStringLiteral("receive_button")).toString()));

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
  EXPECT_TRUE(status_of(*anna_).startsWith(language_text("transfile", "ts_oksfile"))) << nodes_described(*anna_);
  (*anna_)->control().shot(kHost, QStringLiteral("road-transfer-sent.png"));
  (*ben_)->control().shot(kHost, QStringLiteral("road-transfer-received.png"));

  // A refused offer: Anna's node stops and says so, nothing arrives.
  const QString refused = make_file(files_.path(), QStringLiteral("draft.txt"), 40000);
  ASSERT_TRUE(anna_sends(refused, false));
  const QJsonObject second = ben_gets(QStringLiteral("draft.txt"));
  ASSERT_FALSE(second.isEmpty());
  ASSERT_TRUE((*ben_)->control().click(kHost, second.value(QStringLiteral("refuse_button")).toString()));
  ASSERT_TRUE((*anna_)->wait_until([&] {
    return node_named(*anna_, QStringLiteral("draft.txt")).value(QStringLiteral("stopped")).toBool();
  })) << nodes_described(*anna_);
  EXPECT_TRUE(status_of(*anna_).startsWith(language_text("transfile", "ts_crecvfile"))) << nodes_described(*anna_);
  EXPECT_EQ(node_named(*ben_, QStringLiteral("draft.txt")).value(QStringLiteral("state")).toInt(), 2);
  EXPECT_TRUE(received_file(*ben_, QStringLiteral("draft.txt"), 40000).isEmpty());

  // Anna withdraws an offer Ben has not taken: his node stops.
  const QString withdrawn = make_file(files_.path(), QStringLiteral("old plan.txt"), 30000);
  ASSERT_TRUE(anna_sends(withdrawn, false));
  ASSERT_FALSE(ben_gets(QStringLiteral("old plan.txt")).isEmpty());
  const QJsonObject mine = node_named(*anna_, QStringLiteral("old plan.txt"));
  ASSERT_TRUE((*anna_)->control().click(kHost, mine.value(QStringLiteral("cancel_button")).toString()));
  ASSERT_TRUE((*ben_)->wait_until([&] {
    return node_named(*ben_, QStringLiteral("old plan.txt")).value(QStringLiteral("stopped")).toBool();
  })) << nodes_described(*ben_);
  // The notice names the file: "... the file “old plan.txt” ( size )."
  const QString stopped = language_text("transfile", "ts_hssend");
  EXPECT_TRUE(status_of(*ben_).startsWith(stopped.section(QStringLiteral("%s"), 0, 0))) << nodes_described(*ben_);
  EXPECT_TRUE(status_of(*ben_).contains(QStringLiteral("old plan.txt"))) << nodes_described(*ben_);

  // A folder goes whole, with its subfolder, straight again.
  const QString tree = files_.path() + QStringLiteral("/minutes");
  ASSERT_TRUE(QDir().mkpath(tree + QStringLiteral("/2026")));
  const QString january = make_file(tree, QStringLiteral("january.txt"), 70000);
  const QString december = make_file(tree + QStringLiteral("/2026"), QStringLiteral("december.txt"), 90000);
  ASSERT_TRUE(anna_sends(tree, false));
  const QJsonObject folder = ben_gets(QStringLiteral("minutes"));
  ASSERT_FALSE(folder.isEmpty()) << nodes_described(*ben_);
  EXPECT_TRUE(folder.value(QStringLiteral("folder")).toBool());
  ASSERT_TRUE((*ben_)->control().click(kHost, folder.value(QStringLiteral("receive_button")).toString()));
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

TEST_F(TransferRoad, AFileLeftOnTheServerReachesTheColleagueWhenHeSignsIn) {
  ASSERT_TRUE(start(anna_, anna_dir_, 0));
  ASSERT_TRUE(open_window_for_ben()) << windows_on_show(*anna_);
  const qint64 size = 3 << 20;
  const QString sent = make_file(files_.path(), QStringLiteral("handbook.pdf"), size);
  ASSERT_FALSE(sent.isEmpty());
  ASSERT_TRUE(anna_sends(sent, true)) << nodes_described(*anna_);
  EXPECT_TRUE(node_named(*anna_, QStringLiteral("handbook.pdf")).value(QStringLiteral("offline")).toBool());
  ASSERT_TRUE((*anna_)->wait_until(
      [&] { return node_named(*anna_, QStringLiteral("handbook.pdf")).value(QStringLiteral("stopped")).toBool(); },
      120000))
      << nodes_described(*anna_) << (*anna_)->errors().toStdString();
  EXPECT_TRUE(status_of(*anna_).startsWith(language_text("transfile", "ts_oksfile"))) << nodes_described(*anna_);

  // Ben was away: the notice waits for him and comes with the stored ones when he signs in.
  ASSERT_TRUE(start(ben_, ben_dir_, 1));
  const QJsonObject waiting = ben_gets(QStringLiteral("handbook.pdf"));
  ASSERT_FALSE(waiting.isEmpty()) << windows_on_show(*ben_);
  EXPECT_TRUE(waiting.value(QStringLiteral("offline")).toBool());
  ASSERT_TRUE((*ben_)->control().click(kHost, waiting.value(QStringLiteral("receive_button")).toString()));
  ASSERT_TRUE((*ben_)->wait_until(
      [&] { return node_named(*ben_, QStringLiteral("handbook.pdf")).value(QStringLiteral("state")).toInt() == 4; },
      120000))
      << nodes_described(*ben_);
  const QString got = received_file(*ben_, QStringLiteral("handbook.pdf"), size);
  ASSERT_FALSE(got.isEmpty());
  EXPECT_TRUE(contents(got) == contents(sent)) << "the downloaded file differs";
}

}  // namespace
}  // namespace kv
