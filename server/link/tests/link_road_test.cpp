// A post from another program reaches a signed-in user: the kernel runs here, the SDK server runs
// under its host program kvlinkhost in a process of its own (one socket engine per process), a raw
// socket posts to the SDK port, and the recipient's test client receives the message with the
// font text in front of the posted text.
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <zlib.h>

#include <chrono>
#include <thread>

#include "framework/message_packets.h"
#include "platform/paths.h"
#include "platform/profile.h"
#include "server/kernel/tests/road_harness.h"

extern char** environ;

namespace {

class HostProcess {
 public:
  HostProcess(const std::string& folder, const std::string& program) {
    std::string path = folder + "/bin/" + program;
    std::string copy = "cp '" + kvtest::build_dir() + "/bin/" + program + "' '" + path + "'";
    if (std::system(copy.c_str()) != 0) return;
    std::vector<char> p(path.begin(), path.end());
    p.push_back(0);
    char* argv[] = {p.data(), const_cast<char*>("-kvwarden"), nullptr};
    if (posix_spawn(&pid_, path.c_str(), nullptr, nullptr, argv, environ) != 0) pid_ = -1;
  }
  ~HostProcess() {
    if (pid_ <= 0) return;
    kill(pid_, SIGTERM);
    int status = 0;
    for (int i = 0; i < 150; ++i) {
      if (waitpid(pid_, &status, WNOHANG) == pid_) return;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    kill(pid_, SIGKILL);
    waitpid(pid_, &status, 0);
  }
  bool running() const { return pid_ > 0; }

 private:
  pid_t pid_ = -1;
};

// Sends one text request and returns the reply's text after its head.
std::string sdk_request(int port, const std::string& text) {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    close(fd);
    return "<no connection>";
  }
  (void)send(fd, text.data(), text.size(), MSG_NOSIGNAL);
  std::string out;
  for (;;) {
    pollfd pfd{fd, POLLIN, 0};
    if (poll(&pfd, 1, out.empty() ? 5000 : 200) <= 0) break;
    char buf[2048];
    ssize_t n = recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  close(fd);
  size_t at = out.find("\n\n\n");
  return at == std::string::npos ? "<no reply>" : out.substr(at + 3);
}

TEST(LinkRoad, PostReachesTheRecipientsClient) {
  kvtest::TestDatabase db;
  KV_REQUIRE_DB(db);
  roadtest::Road road(db);
  ASSERT_TRUE(road.ready());
  road.add_user(1);
  road.add_user(2);
  auto bob = road.online(2);
  ASSERT_TRUE(bob);

  // The SDK server's program folder, with the kernel's port and database.
  kvtest::ProgramFolder folder;
  for (const char* lib : {"libkvlink.so"}) {
    std::string from = kvtest::build_dir() + "/bin/" + lib;
    (void)symlink(from.c_str(), (folder.path() + "/bin/" + lib).c_str());
  }
  int sdk_base = kvtest::free_base_port();
  folder.write_settings("[base]\nsdkport=" + std::to_string(sdk_base) + "\nkernelport_run=" +
                        std::to_string(road.port()) + "\nthreads=2\n[db]\nhost=" + db.host() +
                        "\nport=" + std::to_string(db.port()) + "\nuser=" + db.user() + "\npswd=" + db.pass() +
                        "\ndb=" + db.name() + "\nprefix=t_\ncharset=utf8\n");
  HostProcess host(folder.path(), "kvlinkhost");
  ASSERT_TRUE(host.running());
  int sdk_port = 0;
  for (int i = 0; i < 100 && sdk_port == 0; ++i) {
    sdk_port = kv::profile_get_int(folder.settings(), "base", "sdkport_run", 0);
    if (sdk_port == 0) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  ASSERT_GT(sdk_port, 0);

  // The link registers within a tick; the post is answered OK once it has.
  std::string reply;
  for (int i = 0; i < 50; ++i) {
    reply = sdk_request(sdk_port, "GET /post.sdk?recv=2&send=1&msg=hello+from+the+SDK HTTP/1.1\r\nHost: k\r\n\r\n");
    if (reply == "OK") break;
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  }
  ASSERT_EQ(reply, "OK");

  // bob's client receives the message: the inner 1002 with its row id and the compressed body.
  std::string text;
  for (int i = 0; i < 50 && text.empty(); ++i) {
    roadtest::Packet p = bob->read(200);
    kv::tag_inner_message inner;
    if (!p.ok() || p.command != 1002 || !kv::read_inner_message(p.bytes.data(), p.bytes.size(), inner)) continue;
    std::vector<uint8_t> body(65536);
    uLongf n = body.size();
    if (::uncompress(body.data(), &n, inner.packed, inner.packed_length) != Z_OK || n <= kv::kMessageHeadBytes)
      continue;
    kv::tag_message_head head;
    ASSERT_TRUE(kv::read_message_head(body.data(), n, head));
    EXPECT_EQ(head.sender, 1u);
    EXPECT_EQ(head.recipient, 2u);
    text = reinterpret_cast<const char*>(body.data() + kv::kMessageHeadBytes);
  }
  EXPECT_EQ(text, "微软雅黑^-17^0^134^0^0^0^0^|hello from the SDK");
}

}  // namespace
