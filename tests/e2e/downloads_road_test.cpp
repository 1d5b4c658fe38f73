// The main window's downloads on the road: the real client program against the whole system of
// scripts/stack, driven through the test control. The stack's web service holds a channel package
// and the text and image advert packages; after Anna signs in her client fetches them through the
// web service's download script, unpacks them into her own folder, and the channel bar shows the
// package's channels after the built-in ones while the text banner shows the text advert. With the
// focus advert switched on at the kernel, her request after sign-in brings the focus settings,
// kept owner-only in her folder with her account filled into the page's address.
//
// One thread (the test's); the stack's watchdog stops the servers however the test ends.
#include <gtest/gtest.h>

#include <QJsonArray>
#include <QJsonObject>
#include <QTemporaryDir>

#include <sys/stat.h>

#include <filesystem>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include "client/foundation/dll_zlib.h"
#include "client/foundation/fmt_velz.h"
#include "platform/codepage.h"
#include "platform/paths.h"
#include "testkit/image_bytes.h"
#include "testkit/temp_dir.h"
#include "tests/e2e/dialog_road.h"
#include "tests/e2e/road_client.h"
#include "tests/e2e/stack_fixture.h"

namespace kv {
namespace {

// Writes a package of the given files (name, contents) to `target`, its folders made.
bool write_package(const kvtest::TempDir& scratch, const std::string& target,
                   const std::vector<std::pair<std::string, std::string>>& files) {
  if (!make_dirs(dir_name(target))) return false;
  Tfmt_velz_encode enc;
  enc.create(utf8_to_utf16(target).c_str());
  for (const auto& [file, data] : files) {
    const std::string source = scratch.write(base_name(target) + ".src/" + file, data);
    enc.add_file(utf8_to_utf16(source), utf8_to_utf16(file));
  }
  enc.close();
  return file_exists(target);
}

// The focus advert switched on as an administrator does it: the setting, the page's settings file
// and the reload through the kernel's monitor port; the answer to a later request on that
// connection says the reload is done.
bool switch_focus_on(const kvstack::Stack& stack, const std::string& settings) {
  if (!profile_write_int(stack.folder() + "/config/svrconfig.ini", "focus", "enabled", 1)) return false;
  if (!make_dirs(stack.folder() + "/data/ad") || !write_file_atomic(stack.folder() + "/data/ad/focus.ini", settings))
    return false;
  kvtest::Client monitor(stack.port("kernelport_run"));
  if (!monitor.connected() || !monitor.send_packet(kCmdMonitorAttach) ||
      kvstack::packet_of(monitor, kCmdMonitorAttach, 10000).empty())
    return false;
  const kvstack::Bytes reload = kvstack::reload_body(5);
  if (!monitor.send_packet(kCmdReload, reload) || !monitor.send_packet(kCmdMonitorAttach)) return false;
  return !kvstack::packet_of(monitor, kCmdMonitorAttach, 10000).empty();
}

// The file below the folder whose path ends in `tail`; empty when none.
std::string find_below(const std::string& folder, const std::string& tail) {
  std::error_code ec;
  for (auto it = std::filesystem::recursive_directory_iterator(folder, ec);
       !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
    const std::string p = it->path().string();
    if (p.size() > tail.size() && p.compare(p.size() - tail.size(), tail.size(), tail) == 0) return p;
  }
  return {};
}

QStringList channels_of(Client& c) {
  QStringList out;
  for (const QJsonValue& v : c->fact(kMain, QStringLiteral("channels")).toArray()) out << v.toString();
  return out;
}

TEST(DownloadsRoad, TheWebServicesChannelAndAdvertPackagesReachTheBarAndTheBanner) {
  app();
  kvstack::Stack stack;
  ASSERT_TRUE(stack.up());
  ASSERT_EQ(stack.accounts()[0].first, "anna");
  const kvtest::TempDir scratch("kvdownloads");
  Tdll_zlib zlib;
  ASSERT_TRUE(zlib.load(scratch.wide()));
  Tfun_zlib gz(&zlib);
  g_dll_zlib = &zlib;
  g_fun_zlib = &gz;
  const std::string data = stack.folder() + "/data";
  ASSERT_TRUE(write_package(scratch, data + "/channel/channel.velz",
                            {{"channel.ini",
                              "[News]\nurl=http://news.invalid/?u=%1\nfilename=n.png\nuseparam=1\n"
                              "[Shop]\nurl=http://shop.invalid/\nfilename=s.png\noutopen=1\n"},
                             {"n.png", kvtest::png_bytes(Qt::red, 24, 24)},
                             {"s.png", kvtest::png_bytes(Qt::blue, 24, 24)}}));
  ASSERT_TRUE(write_package(scratch, data + "/ad/txtad.velz",
                            {{"txt.ini", "[a]\ntxt=Lunch at noon\ncolor=0,0,255\nshowtime=5\n"}}));
  ASSERT_TRUE(
      write_package(scratch, data + "/ad/imgad.velz",
                    {{"img.ini", "[a]\nimg=a.png\nshowtime=5\n"}, {"a.png", kvtest::png_bytes(Qt::green, 142, 42)}}));
  g_fun_zlib = nullptr;
  g_dll_zlib = nullptr;

  ASSERT_TRUE(switch_focus_on(stack, "[focus]\r\nurl=http://focus.invalid/?u=%1\r\nuseparams=1\r\n"));

  QTemporaryDir folder;
  ASSERT_TRUE(folder.isValid());
  Client anna(folder.path(), stack.port("port_run"));
  ASSERT_TRUE(anna->start()) << anna->errors().toStdString();
  const QStringList built_in = channels_of(anna);
  ASSERT_TRUE(sign_in(anna, QString::fromStdString(stack.accounts()[0].first),
                      QString::fromStdString(stack.accounts()[0].second)))
      << windows_on_show(anna) << anna->errors().toStdString();
  {
    SCOPED_TRACE("the channel package: its channels follow the built-in ones");
    ASSERT_TRUE(
        anna->wait_until([&] { return channels_of(anna).size() >= 2 && channels_of(anna).last() == "Shop"; }, 60000))
        << channels_of(anna).join(QLatin1Char(',')).toStdString();
    const QStringList channels = channels_of(anna);
    EXPECT_EQ(channels.mid(channels.size() - 2), (QStringList{QStringLiteral("News"), QStringLiteral("Shop")}));
    EXPECT_GE(channels.size(), 2 + static_cast<int>(built_in.size()));
  }
  {
    SCOPED_TRACE("the advert packages: the text banner shows its advert, the image advert is listed");
    ASSERT_TRUE(anna->wait_until(
        [&] { return anna->fact(kMain, QStringLiteral("text_advert")).toString() == QStringLiteral("Lunch at noon"); },
        60000));
    ASSERT_TRUE(anna->wait_until([&] { return anna->fact(kMain, QStringLiteral("image_adverts")).toInt() == 1; }));
  }
  {
    SCOPED_TRACE("unpacked into the user's own folder, the stack's packages untouched");
    EXPECT_TRUE(file_exists(data + "/channel/channel.velz"));
    const std::string home = anna->data_home().toStdString();
    for (const char* file : {"/channel/channel.ini", "/ad/txt/txt.ini", "/ad/img/a.png"})
      EXPECT_FALSE(find_below(home, file).empty()) << file << " under " << home;
  }
  {
    SCOPED_TRACE("the focus settings: written owner-only, the account filled in, the menu entries on");
    std::string focus;
    ASSERT_TRUE(anna->wait_until([&] {
      focus = find_below(anna->data_home().toStdString(), "/ad/focus.ini");
      std::string text;
      return !focus.empty() && read_file(focus, text) && text.find("u=anna") != std::string::npos;
    })) << focus;
    struct stat st {};
    ASSERT_EQ(::stat(focus.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_TRUE(dialog::enabled(anna, kMain, "mmu_showfocus"));
  }
}

}  // namespace
}  // namespace kv
