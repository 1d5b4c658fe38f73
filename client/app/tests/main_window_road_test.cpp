// The real client program under the test control: it starts in the sign-in view, answers what a
// test reads, takes typed keys, gives its picture, and quits on the exit command or when another
// program of the user sends the quit message. Without the control variable it opens no control
// socket.
#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QImage>
#include <QTemporaryDir>

#include <dirent.h>
#include <signal.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <set>
#include <sstream>
#include <string>

#include "client/platform/local_channel.h"
#include "client/platform/message_numbers.h"
#include "client/platform/test_control_client.h"

namespace kv {
namespace {

const QString kMain = QStringLiteral("Tfrm_korvu_mainform");

QCoreApplication* app() {
  static int argc = 1;
  static char arg0[] = "main_window_road_test";
  static char* argv[] = {arg0, nullptr};
  if (QCoreApplication::instance() == nullptr) new QCoreApplication(argc, argv);
  return QCoreApplication::instance();
}

// The Unix socket paths a process has bound (listening or not): its socket inodes matched
// against the system's table of Unix sockets.
std::set<std::string> bound_socket_paths(qint64 pid) {
  std::set<std::string> inodes;
  const std::string fd_dir = "/proc/" + std::to_string(pid) + "/fd";
  if (DIR* d = opendir(fd_dir.c_str())) {
    while (dirent* e = readdir(d)) {
      char target[256];
      const ssize_t n = readlink((fd_dir + "/" + e->d_name).c_str(), target, sizeof target - 1);
      if (n <= 0) continue;
      target[n] = '\0';
      const std::string t(target);
      if (t.rfind("socket:[", 0) == 0) inodes.insert(t.substr(8, t.size() - 9));
    }
    closedir(d);
  }
  std::set<std::string> paths;
  std::ifstream table("/proc/net/unix");
  std::string line;
  std::getline(table, line);  // header
  while (std::getline(table, line)) {
    std::istringstream in(line);
    std::string num, refs, protocol, flags, type, state, inode, path;
    in >> num >> refs >> protocol >> flags >> type >> state >> inode >> path;
    if (!path.empty() && inodes.count(inode) != 0) paths.insert(path);
  }
  return paths;
}

TEST(MainWindowRoad, DrivenByTheTestControlItShowsPhaseOneAndGivesItsPicture) {
  app();
  QTemporaryDir folder;
  ASSERT_TRUE(folder.isValid());
  ControlledClient client(QStringLiteral(KV_KORVU_PROGRAM), folder.path());
  ASSERT_TRUE(client.start()) << client.errors().toStdString();

  ASSERT_TRUE(client.wait_until([&] { return client.fact(kMain, QStringLiteral("phase")).toInt() == 1; }));
  bool main_visible = false;
  for (const QJsonValue& w : client.control().windows()) {
    const QJsonObject o = w.toObject();
    if (o.value(QStringLiteral("class")).toString() == kMain) main_visible = o.value(QStringLiteral("visible")).toBool();
  }
  EXPECT_TRUE(main_visible);
  EXPECT_TRUE(client.control().control(kMain, QStringLiteral("but_login")).value(QStringLiteral("visible")).toBool());
  EXPECT_FALSE(client.control().control(kMain, QStringLiteral("pnl_immain")).value(QStringLiteral("visible")).toBool());
  EXPECT_TRUE(client.fact(kMain, QStringLiteral("tray_icon")).toBool());

  // Keys typed into the account box arrive there; the password box never tells its text.
  ASSERT_TRUE(client.control().type(kMain, QStringLiteral("rve_account"), QStringLiteral("anna")));
  ASSERT_TRUE(client.wait_until([&] {
    return client.control().control(kMain, QStringLiteral("rve_account")).value(QStringLiteral("text")).toString() ==
           QStringLiteral("anna");
  }));
  ASSERT_TRUE(client.control().type(kMain, QStringLiteral("edt_password"), QStringLiteral("secret")));
  ASSERT_TRUE(client.wait_until([&] {
    return client.control().control(kMain, QStringLiteral("edt_password")).value(QStringLiteral("length")).toInt() == 6;
  }));
  EXPECT_TRUE(client.control().control(kMain, QStringLiteral("edt_password")).value(QStringLiteral("text")).toString().isEmpty());

  const QString png = client.control().shot(kMain, QStringLiteral("phase1.png"));
  ASSERT_FALSE(png.isEmpty());
  EXPECT_TRUE(png.startsWith(folder.path()));
  const QImage shot(png);
  ASSERT_FALSE(shot.isNull());
  EXPECT_EQ(shot.size(), QSize(260, 560));
  const QColor band = shot.pixelColor(100, 4);  // above the title's text
  EXPECT_GT(band.blue(), 150) << "the caption band is the skin's blue";
  // A file name that is not plain is refused.
  EXPECT_TRUE(client.control().shot(kMain, QStringLiteral("../x.png")).isEmpty());

  // The exit command quits the program.
  ASSERT_TRUE(client.control().click(kMain, QStringLiteral("mmu_xexit")));
  ASSERT_TRUE(client.wait_for_exit(30000));
}

// A stop from outside (SIGTERM, as a desktop's logout or `scripts/run client stop` sends it) ends
// the program as its exit command does: it closes cleanly, keeps its window's bounds in the
// settings, and returns from its main instead of dying of the signal.
TEST(MainWindowRoad, ASigtermEndsItAsTheExitCommandDoes) {
  app();
  QTemporaryDir folder;
  ASSERT_TRUE(folder.isValid());
  ControlledClient client(QStringLiteral(KV_KORVU_PROGRAM), folder.path());
  const QString settings = client.data_home() + QStringLiteral("/Korvu/users/setting.ini");
  ASSERT_TRUE(QDir().mkpath(client.data_home() + QStringLiteral("/Korvu/users")));
  {
    QFile f(settings);
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    f.write("[baseconfig]\r\n");
  }
  ASSERT_TRUE(client.start()) << client.errors().toStdString();
  ASSERT_TRUE(client.wait_until([&] { return client.fact(kMain, QStringLiteral("phase")).toInt() == 1; }));
  ASSERT_EQ(::kill(static_cast<pid_t>(client.pid()), SIGTERM), 0);
  ASSERT_TRUE(client.wait_for_exit(30000));
  EXPECT_TRUE(client.ended_by_itself()) << client.errors().toStdString();
  QFile f(settings);
  ASSERT_TRUE(f.open(QIODevice::ReadOnly));
  const QByteArray text = f.readAll();
  EXPECT_TRUE(text.contains("[formsize]")) << text.toStdString();
  EXPECT_TRUE(text.contains("w=260")) << text.toStdString();
}

TEST(MainWindowRoad, WithoutTheVariableNoControlSocketAndTheQuitMessageEndsIt) {
  app();
  QTemporaryDir folder;
  ASSERT_TRUE(folder.isValid());
  ControlledClient client(QStringLiteral(KV_KORVU_PROGRAM), folder.path());
  ASSERT_TRUE(client.start(60000, false));
  // The program is up once its local channel listens.
  const QString channel = client.runtime_dir() + QStringLiteral("/korvu/Tfrm_korvu_mainform.sock");
  ASSERT_TRUE(client.wait_until([&] { return QFile::exists(channel) || !client.running(); }, 60000));
  ASSERT_TRUE(client.running()) << client.errors().toStdString();
  EXPECT_FALSE(QFile::exists(client.socket_path()));
  const std::set<std::string> bound = bound_socket_paths(client.pid());
  EXPECT_EQ(bound, std::set<std::string>{channel.toStdString()});

  // Another program of the user asks it to quit.
  setenv("XDG_RUNTIME_DIR", client.runtime_dir().toLocal8Bit().constData(), 1);
  ASSERT_TRUE(send_local_message("Tfrm_korvu_mainform", LocalFrame{KVM_QUIT, 0, 0}, false, 0, nullptr));
  ASSERT_TRUE(client.wait_for_exit(30000));
}

}  // namespace
}  // namespace kv
