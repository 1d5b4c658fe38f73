// Long messages and packages through the whole system under the guard: an outer 1002 to 2,000
// users, too large for the session, goes as a .bdms file through the web service's temporary
// folder and a 32 {route 2, kind 19}; the kernel replays it to the online recipient at once and to
// the offline one after her sign-in, and removes the file. A file that names another sender than
// the user who sends the 32 is not replayed. A chat package uploaded to the object folder is
// announced to its receiver by the 32 and fetched byte for byte.
#include <httplib.h>

#include "framework/routed_notice.h"
#include "tests/e2e/stack_fixture.h"

namespace {

using namespace kvstack;

// The outer packet as the client writes it into a package file: the head with its length word 0.
std::string package_of(uint32_t command, const Bytes& body) {
  std::string p(12 + body.size(), '\0');
  kv::write_packet_head(p.data(), command, static_cast<uint32_t>(p.size()));
  kv::store_u32(p.data(), 0);
  std::memcpy(p.data() + 12, body.data(), body.size());
  return p;
}

Bytes routed(uint32_t route, uint32_t target, uint32_t kind, const std::string& name) {
  kv::tag_routed_notice n;
  n.route = route;
  n.target = target;
  n.kind = kind;
  n.name = name;
  Bytes p(kv::kRoutedNoticeSize);
  kv::write_routed_notice(p.data(), n);
  return Bytes(p.begin() + 12, p.end());
}

bool carries(const Bytes& p, const std::string& text) {
  return std::search(p.begin(), p.end(), text.begin(), text.end()) != p.end();
}

TEST(PackageRoad, LongMessagesGoThroughTheTemporaryFolderAndOnlyForTheirSender) {
  Stack s;
  ASSERT_TRUE(s.up());
  const int kernel_port = s.port("kernelport_run");
  const int web_port = s.port("webport_run");
  User anna, ben, clara;
  for (auto [user, i] : {std::pair<User*, size_t>{&anna, 0}, {&ben, 1}, {&clara, 2}}) {
    user->account = s.accounts()[i].first;
    user->password = s.accounts()[i].second;
  }
  ASSERT_TRUE(sign_in(s, anna, kernel_port));
  ASSERT_TRUE(sign_in(s, ben, kernel_port));
  ASSERT_TRUE(sign_in(s, clara, kernel_port));
  const uint32_t clara_uid = clara.uid;
  clara.session.reset();  // offline from here on

  httplib::Client web("127.0.0.1", web_port);
  auto upload_temp = [&](const User& u, const std::string& save, const std::string& content) {
    const std::string target =
        "/data/fun_data_uploadtemp.php?savename=" + save + "&userid=" + std::to_string(u.uid) + "&userpw=" + u.token;
    httplib::Result r = web.Post(target.c_str(), multipart("korvu", "x.bdms", content), kFormType);
    return r ? r->status : -1;
  };
  const std::string root = s.folder();

  // To 2,000 users: ben and clara, and 1,998 ids nobody has.
  std::vector<uint32_t> to = {ben.uid, clara_uid};
  for (uint32_t i = 0; to.size() < 2000; ++i) to.push_back(900000 + i);
  const std::string text = "a message to two thousand users";
  const std::string long_message = package_of(kv::kCmdMessage, to_users(anna.uid, to, text));
  ASSERT_GT(long_message.size(), 7168u);

  // A file naming ben as its sender, uploaded by anna and announced by anna: never replayed.
  const std::string forged = package_of(kv::kCmdMessage, to_users(ben.uid, {anna.uid, clara_uid}, "forged by anna"));
  const std::string forged_name = "11111111-2222-4333-8444-555555555555.bdms";
  ASSERT_EQ(upload_temp(anna, forged_name, forged), 200);
  ASSERT_TRUE(anna.session->send_packet(kv::kCmdRoutedMessage, routed(2, 0, 19, forged_name)));

  const std::string save = "0a1b2c3d-0000-4000-8000-00000000abcd.bdms";
  ASSERT_EQ(upload_temp(anna, save, long_message), 200);
  ASSERT_TRUE(anna.session->send_packet(kv::kCmdRoutedMessage, routed(2, 0, 19, save)));
  Bytes got = packet_of(*ben.session, kv::kCmdMessage, 20000);
  ASSERT_FALSE(got.empty()) << "the online recipient did not get the long message";
  EXPECT_EQ(kvstack::delivered_text(got), text);
  ASSERT_TRUE(kvtest::eventually([&] { return !kv::file_exists(root + "/data/temp/" + save); }, 10000))
      << "a replayed file stays";
  // The same 32 again sends nothing more.
  ASSERT_TRUE(anna.session->send_packet(kv::kCmdRoutedMessage, routed(2, 0, 19, save)));

  // clara signs in and fetches what was kept for her: the long message, nothing forged.
  ASSERT_TRUE(sign_in(s, clara, kernel_port));
  bool long_seen = false, forged_seen = false;
  uint32_t previous = 0;
  for (int i = 0; i < 10; ++i) {
    ASSERT_TRUE(clara.session->send_packet(kv::kCmdFetchStored, kvstack::fetch_body(clara.uid, previous)));
    Bytes p = packet_of(*clara.session, kv::kCmdMessage, 10000);
    if (p.empty() || kvstack::delivered_status(p) != 1) break;
    long_seen = long_seen || kvstack::delivered_text(p) == text;
    forged_seen = forged_seen || kvstack::delivered_text(p) == "forged by anna";
    previous = kvstack::delivered_id(p);
  }
  EXPECT_TRUE(long_seen) << "the offline recipient did not get the long message after her sign-in";
  EXPECT_FALSE(forged_seen);
  // ben got the long message once, and nothing forged reached anna.
  ASSERT_TRUE(sync(*ben.session));
  for (Bytes p = read_packet(*anna.session, 500); !p.empty(); p = read_packet(*anna.session, 500))
    EXPECT_FALSE(command_of(p) == kv::kCmdMessage && carries(p, "forged by anna"));
  // A refused replay goes as a replayed one does, so uploads cannot fill the temporary folder.
  EXPECT_TRUE(kvtest::eventually([&] { return !kv::file_exists(root + "/data/temp/" + forged_name); }))
      << "the forged file is removed with its refusal";

  // A chat package: anna uploads it to the object folder and tells ben with a 32; ben's 32 names
  // it and he fetches it byte for byte.
  std::string package(50000, '\0');
  for (size_t i = 0; i < package.size(); ++i) package[i] = static_cast<char>(i * 7 + 3);
  const std::string guid = "9f8e7d6c-5b4a-4392-8170-6f5e4d3c2b1a";
  const std::string object_target =
      "/data/fun_data_uploadobject.php?userid=" + std::to_string(anna.uid) + "&userpw=" + anna.token;
  httplib::Result up = web.Post(object_target.c_str(), multipart("korvu", guid + ".velz", package), kFormType);
  ASSERT_TRUE(up);
  ASSERT_EQ(up->status, 200);
  ASSERT_TRUE(anna.session->send_packet(kv::kCmdRoutedMessage, routed(0, ben.uid, 1, guid)));
  Bytes notice = packet_of(*ben.session, kv::kCmdRoutedMessage, 10000);
  kv::tag_routed_notice n;
  ASSERT_TRUE(kv::read_routed_notice(notice.data(), static_cast<uint32_t>(notice.size()), n));
  EXPECT_EQ(n.name, guid);
  EXPECT_EQ(n.kind, 1u);
  const std::string fetch = "/data/fun_data_download.php?userid=" + std::to_string(ben.uid) + "&userpw=" + ben.token +
                            "&filename=object/" + n.name + ".velz";
  httplib::Result down = web.Get(fetch.c_str());
  ASSERT_TRUE(down);
  EXPECT_EQ(down->status, 200);
  EXPECT_TRUE(down->body == package);
}

}  // namespace
