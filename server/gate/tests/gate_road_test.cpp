// The whole sign-in road on loopback: the kernel runs in its host program, the login server in
// this process registers with it; two users sign in through the login server, attach to the
// kernel with the announced port and their password digest, and one sends the other a message.
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <chrono>
#include <thread>

#include "framework/session_packets.h"
#include "platform/profile.h"
#include "server/gate/gate.h"
#include "server/gate/tests/gate_harness.h"
#include "testkit/eventually.h"

// Starts the kernel as a child process and the login server inside the test, both on one folder
// and its settings file, then drives them with plain socket clients. The kernel comes first,
// because the port it writes into the settings is what the sign-in replies later announce.
// Sign-ins begin once the login server reports itself registered. Each user's kernel connection
// stays open after the attach, and the message travels over those two connections.
extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;


// Ends and reaps the child on every way out of the test, a failed ASSERT included. It sends
// SIGTERM, polls for up to 15 s, then sends SIGKILL and waits. A pid of 0 must be skipped, since
// kill(0, ...) would signal the test's own process group.
struct ChildGuard {
  pid_t pid = 0;
  ~ChildGuard() {
    if (pid > 0) {
      kill(pid, SIGTERM);
      if (!kvtest::eventually([&] { return waitpid(pid, nullptr, WNOHANG) == pid; }, 15000)) {
        kill(pid, SIGKILL);
        waitpid(pid, nullptr, 0);
      }
    }
  }
};

// Attach 13: uid, first department, kind 1, the digest as client text, class 5, account, state.
std::vector<uint8_t> attach_body(uint32_t uid, uint32_t dept, const std::string& digest, const std::string& account) {
  kv::TMemPut put;
  // 256 bytes are working room; the resize at the end cuts the body to what was written, so the
  // digest and account must stay short.
  std::vector<uint8_t> b(256, 0);
  put = kv::TMemPut(b.data(), static_cast<uint32_t>(b.size()));
  put.put_u32(uid);
  put.put_u32(dept);
  put.put_u16(1);
  put.put_string(digest);
  put.put_u16(5);
  put.put_string(account);
  put.put_u16(0);
  b.resize(put.length());
  return b;
}

// Outer 1002 from `from` to `to` carrying an inner 1002 with the text.
std::vector<uint8_t> message_body(uint32_t from, uint32_t to, const std::string& text) {
  // 12 bytes of head, 6 left zero, then the text with its NUL, so the text starts at offset 18.
  // "hello bob" gives 12 + 6 + 9 + 1 = 28 bytes.
  std::vector<uint8_t> inner(12 + 6 + text.size() + 1, 0);
  kv::write_packet_head(inner.data(), 1002, static_cast<uint32_t>(inner.size()));
  std::memcpy(inner.data() + 18, text.c_str(), text.size() + 1);
  std::vector<uint8_t> b(64 + inner.size(), 0);
  kv::TMemPut put(b.data(), static_cast<uint32_t>(b.size()));
  put.put_u16(0);
  put.put_u32(from);
  put.put_u16(1);
  put.put_u16(0);
  put.put_u32(to);
  put.put_u16(0);
  // The inner length travels in 16 bits, so the inner packet must stay below 65536 bytes.
  put.put_u16(static_cast<uint16_t>(inner.size()));
  put.put_bytes(inner.data(), static_cast<uint32_t>(inner.size()));
  b.resize(put.length());
  return b;
}

// Reads packets until one of the command comes (or time runs out).
std::vector<uint8_t> read_command(kvtest::Client& c, uint32_t command, int timeout_ms = 5000) {
  // Packets of other commands are read and thrown away. The deadline is checked only between reads
  // of up to 1000 ms, so the call can overrun it by about one read.
  auto end = Clock::now() + std::chrono::milliseconds(timeout_ms);
  while (Clock::now() < end) {
    std::vector<uint8_t> p = gatetest::read_packet(c, 1000);
    if (p.size() >= 12 && kv::packet_command(p.data()) == command) return p;
  }
  return {};
}

// What sign_in got as far as: kernel stays null unless the login succeeded, and attach_result
// stays 99, neither success (0) nor refusal (1), until an attach reply is read.
struct Signed {
  gatetest::LoginReply login;
  std::unique_ptr<kvtest::Client> kernel;
  uint32_t attach_result = 99;
};

Signed sign_in(int gate_port, const std::string& account, const std::string& password, uint32_t dept) {
  Signed s;
  {
    kvtest::Client c(gate_port);
    std::string digest = gatetest::digest(password);
    if (!c.send_packet(12, gatetest::login_body(account, digest))) return s;
    s.login = gatetest::decode_login_reply(gatetest::read_packet(c));
  }  // the login connection closes before the kernel connection opens
  if (!s.login.complete || s.login.code != 0) return s;
  // The port comes from the login reply, not the settings, so a wrong announcement fails here.
  s.kernel = std::make_unique<kvtest::Client>(s.login.kernelport);
  if (!s.kernel->connected()) return s;
  s.kernel->send_packet(13, attach_body(s.login.uid, dept, gatetest::digest(password), account));
  std::vector<uint8_t> reply = read_command(*s.kernel, 13);
  uint32_t result = 0;
  if (kv::read_attach_result(reply.data(), reply.size(), result)) s.attach_result = result;
  return s;
}

TEST(GateRoad, SignInAttachAndExchangeAMessage) {
  kvtest::TestDatabase db;
  KV_REQUIRE_DB(db);
  ASSERT_TRUE(gatetest::load_fixture(db));
  gatetest::GateFolder folder;
  ASSERT_TRUE(folder.copy_program("korvuhost"));
  folder.link("libkvcore.so");
  folder.link("libkvweb.so");
  int kernel_base = gatetest::free_base_port();
  // Nothing is bound yet, so each search starts at a different offset to keep two of them from
  // picking the same port.
  int p2p_base = kv::find_free_port(true, kernel_base + 1, "");
  int gate_base = kv::find_free_port(false, kernel_base + 10, "");
  std::string settings = gatetest::gate_settings(db, gate_base, 0, "kernelport=" + std::to_string(kernel_base) +
                                                                       "\np2pport=" + std::to_string(p2p_base) + "\n");
  // The kernel writes kernelport_run itself.
  settings.replace(settings.find("kernelport_run=0\n"), 17, "");
  folder.write("/config/svrconfig.ini", settings);

  std::string program = folder.path() + "/bin/korvuhost";
  char* argv[] = {program.data(), const_cast<char*>("-kvwarden"), nullptr};
  pid_t pid = 0;
  ASSERT_EQ(posix_spawn(&pid, program.c_str(), nullptr, nullptr, argv, environ), 0);
  ChildGuard guard{pid};
  int kernel_port = 0;
  // The kernelport_run line was removed above, so a value over 0 can only come from the running
  // kernel.
  ASSERT_TRUE(kvtest::eventually(
      [&] {
        kernel_port = kv::profile_get_int(folder.settings(), "base", "kernelport_run", 0);
        return kernel_port > 0;
      },
      15000));
  {
    kvtest::Client probe(kernel_port);
    ASSERT_TRUE(probe.connected());
    ASSERT_EQ(probe.status().size(), 28u);
  }

  kv::gate::Tsvr_main gate;
  ASSERT_TRUE(gate.start(folder.path()));
  ASSERT_TRUE(kvtest::eventually([&] { return gate.worker()->registered.load(); }, 10000)) << "6501 not answered";

  Signed alice = sign_in(gate.login_port(), "alice", "secret", 1);
  ASSERT_TRUE(alice.login.complete);
  EXPECT_EQ(alice.login.code, 0u);
  EXPECT_EQ(alice.login.kernelport, kernel_port);
  EXPECT_EQ(alice.attach_result, 0u);
  Signed bob = sign_in(gate.login_port(), "bob", "b0b-pass", 2);
  EXPECT_EQ(bob.attach_result, 0u);
  ASSERT_TRUE(alice.kernel && bob.kernel);

  // A wrong digest is no attach proof.
  {
    kvtest::Client mallory(kernel_port);
    mallory.send_packet(13, attach_body(2, 2, gatetest::digest("guess"), "bob"));
    std::vector<uint8_t> r = read_command(mallory, 13);
    uint32_t result = 0;
    // result starts at 0, the success value, so the 1 expected below must come from the reply.
    ASSERT_TRUE(kv::read_attach_result(r.data(), r.size(), result));
    EXPECT_EQ(result, 1u);
  }

  ASSERT_TRUE(alice.kernel->send_packet(1002, message_body(1, 2, "hello bob")));
  std::vector<uint8_t> got = read_command(*bob.kernel, 1002);
  // Bob receives the inner packet without its outer wrapping: text at offset 18, then 9 letters
  // and the NUL.
  ASSERT_GE(got.size(), 18u + 10u);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(got.data() + 18)), "hello bob");

  gate.stop();
}

}  // namespace
