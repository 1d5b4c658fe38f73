// The whole system on loopback: scripts/stack lays out an install tree in a temporary folder,
// starts a private MariaDB, the schema and demo directory, and the guard with its five hosts
// (their idle time shortened to 3 s); a protocol client then walks the road of a sign-in and of
// chat messages through the login server, the kernel and the SDK server: two signed-in clients
// stay quiet past the idle time and then exchange a message, the satellites still registered; a
// kernel host killed with SIGSEGV leaves a dump and runs again under the guard without losing a
// stored message. While the stack comes up, no process shows the database password on its
// command line.
//
// One process, one thread (plus a watchdog process that stops the stack when this one ends,
// however it ends).
#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <dirent.h>
#include <fstream>
#include <set>
#include <functional>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "platform/paths.h"
#include "platform/profile.h"
#include "platform/service.h"
#include "tests/e2e/stack_fixture.h"

namespace {

using namespace kvstack;

// The idle time of the stack's servers in this test.
constexpr int kIdleMs = 3000;

// Receives one live message, checks its text and acknowledges it.
void receive_live(User& u, const std::string& text) {
  Bytes got = packet_of(*u.session, kv::kCmdMessage, 10000);
  ASSERT_FALSE(got.empty()) << u.account << " got nothing";
  EXPECT_EQ(kvstack::delivered_status(got), 0u);
  if (!text.empty()) {
    EXPECT_EQ(kvstack::delivered_text(got), text);
  }
  ASSERT_NE(kvstack::delivered_id(got), 0u);
  ASSERT_TRUE(u.session->send_packet(kv::kCmdMessageAck, kvstack::ack_body(kvstack::delivered_id(got))));
  ASSERT_TRUE(sync(*u.session));
}

// Fetches the stored queue (25) until its end; returns the texts in order, acknowledging each.
std::vector<std::string> fetch_stored(User& u) {
  std::vector<std::string> texts;
  uint32_t previous = 0;
  for (int i = 0; i < 50; ++i) {
    if (!u.session->send_packet(kv::kCmdFetchStored, kvstack::fetch_body(u.uid, previous))) break;
    Bytes got = packet_of(*u.session, kv::kCmdMessage, 10000);
    if (got.empty() || kvstack::delivered_status(got) != 1) break;
    texts.push_back(kvstack::delivered_text(got));
    previous = kvstack::delivered_id(got);
  }
  return texts;
}

// The monitor's status 4001: satellites attached (login, cloud-disk, SDK server).
bool all_satellites(const Bytes& status) {
  kv::tag_monitor_status s;
  return kv::read_monitor_status(status.data(), status.size(), s) && s.gate == 1 && s.drive == 1 && s.link == 1;
}

TEST(StackRoad, SignInMessagesSdkClubAndACrashUnderTheGuard) {
  Stack s(kIdleMs, WatchCommandLines::yes);
  ASSERT_TRUE(s.up());
  EXPECT_GT(s.command_lines_watched(), 0u);
  EXPECT_FALSE(s.password_shown()) << "the database password was on a command line";
  ASSERT_GE(s.accounts().size(), 5u);
  const int kernel_port = s.port("kernelport_run");
  ASSERT_GT(kernel_port, 0);
  std::vector<User> u(5);
  for (size_t i = 0; i < u.size(); ++i) {
    u[i].account = s.accounts()[i].first;
    u[i].password = s.accounts()[i].second;
  }
  User& anna = u[0];  // uid 1, both clubs' member of the first
  User& ben = u[1];   // uid 2
  User& clara = u[2]; // uid 3
  User& david = u[3]; // uid 4

  // The road, step by step; each step sees what the ones before it left.
  const struct {
    const char* step;
    std::function<void()> run;
  } steps[] = {
      {"a wrong password is refused by the login server",
       [&] {
         User wrong{anna.account, anna.password + "x"};
         kvtest::Client gate(s.port("port_run"));
         ASSERT_TRUE(gate.send_packet(kv::kCmdLogin, kvstack::login_body(wrong.account, kvstack::digest_of(wrong.password), "127.0.0.1", 1)));
         kvstack::LoginResult r = kvstack::read_login_reply(packet_of(gate, kv::kCmdLogin, 10000));
         EXPECT_EQ(r.result, 1u);
       }},
      {"two users sign in and attach",
       [&] {
         ASSERT_TRUE(sign_in(s, anna, kernel_port));
         ASSERT_TRUE(sign_in(s, ben, kernel_port));
         EXPECT_EQ(anna.uid, 1u);
         EXPECT_EQ(ben.uid, 2u);
       }},
      {"quiet past the idle time: sessions, monitor and satellites stay; a silent connection goes",
       [&] {
         // The monitor attaches once all three satellites are registered.
         kvtest::Client monitor(kernel_port);
         ASSERT_TRUE(monitor.connected());
         bool registered = kvtest::eventually(
             [&] { return monitor.send_packet(kv::kCmdMonitorAttach) && all_satellites(packet_of(monitor, kv::kCmdMonitorAttach, 5000)); }, 30000, 200);
         ASSERT_TRUE(registered);
         // A status read in the wait above may have been a push, its own answer still on the way:
         // everything before the answer to an echo is left behind.
         ASSERT_TRUE(monitor.send_packet(kv::kCmdEcho, {9}));
         for (int i = 0; i < 50; ++i) {
           Bytes p = read_packet(monitor, 10000);
           ASSERT_FALSE(p.empty());
           if (command_of(p) == 10000) break;
         }
         // A connection opened after all of them and silent since: once it is closed for
         // idleness, the two clients and the monitor have said nothing for longer than that.
         kvtest::Client silent(kernel_port);
         ASSERT_TRUE(silent.connected());
         EXPECT_TRUE(silent.closed_by_peer(kIdleMs * 5));
         // No satellite dropped meanwhile: the kernel tells the monitor of every change, and
         // nothing came before the answer to this echo.
         ASSERT_TRUE(monitor.send_packet(kv::kCmdEcho, {1, 2, 3}));
         int changes = 0;
         for (int i = 0; i < 50; ++i) {
           Bytes p = read_packet(monitor, 10000);
           ASSERT_FALSE(p.empty());
           if (command_of(p) == 10000) break;
           if (command_of(p) == 4001) ++changes;
         }
         EXPECT_EQ(changes, 0) << "the monitor heard of satellite changes";
         ASSERT_TRUE(monitor.send_packet(kv::kCmdMonitorAttach));
         EXPECT_TRUE(all_satellites(packet_of(monitor, kv::kCmdMonitorAttach, 5000)));
       }},
      {"an online message both ways",
       [&] {
         ASSERT_TRUE(anna.session->send_packet(kv::kCmdMessage, kvstack::to_users(anna.uid, {ben.uid}, "hello ben")));
         receive_live(ben, "hello ben");
         ASSERT_TRUE(ben.session->send_packet(kv::kCmdMessage, kvstack::to_users(ben.uid, {anna.uid}, "hello anna")));
         receive_live(anna, "hello anna");
       }},
      {"an offline message is stored and delivered after the recipient signs in",
       [&] {
         ASSERT_TRUE(anna.session->send_packet(kv::kCmdMessage, kvstack::to_users(anna.uid, {3}, "for clara, later")));
         ASSERT_TRUE(sync(*anna.session));
         ASSERT_TRUE(sign_in(s, clara, kernel_port));
         EXPECT_EQ(fetch_stored(clara), std::vector<std::string>{"for clara, later"});
         // Nothing twice: a new sign-in finds the queue empty.
         clara.session.reset();
         ASSERT_TRUE(sign_in(s, clara, kernel_port));
         EXPECT_TRUE(fetch_stored(clara).empty());
       }},
      {"a message posted through the SDK server with curl reaches its recipient",
       [&] {
         std::string url = "http://127.0.0.1:" + std::to_string(s.port("sdkport_run")) +
                           "/post.sdk?recv=" + std::to_string(ben.uid) + "&send=" + std::to_string(anna.uid) + "&msg=from-sdk";
         // The SDK server registers with the kernel on its own tick: a post may find no link yet.
         bool delivered = kvtest::eventually(
             [&] {
               std::string out;
               int code = 0;
               kv::run_program({"curl", "-s", "--max-time", "5", url}, &out, "", 10000, code);
               if (code != 0 || out.find("OK") == std::string::npos) return false;
               Bytes got = packet_of(*ben.session, kv::kCmdMessage, 3000);
               if (got.empty()) return false;
               EXPECT_NE(kvstack::delivered_id(got), 0u);
               ben.session->send_packet(kv::kCmdMessageAck, kvstack::ack_body(kvstack::delivered_id(got)));
               return sync(*ben.session);
             },
             30000, 200);
         EXPECT_TRUE(delivered);
       }},
      {"a club message reaches the online members",
       [&] {
         ASSERT_TRUE(anna.session->send_packet(kv::kCmdMessage, kvstack::to_club(anna.uid, 1, "lunch at noon")));
         receive_live(ben, "lunch at noon");
         receive_live(clara, "lunch at noon");
       }},
      {"the kernel host killed with SIGSEGV leaves a dump, runs again, and loses no stored message",
       [&] {
         // Stored and confirmed before the crash: two messages for david, who is offline.
         ASSERT_TRUE(anna.session->send_packet(kv::kCmdMessage, kvstack::to_users(anna.uid, {4}, "before the crash 1")));
         ASSERT_TRUE(anna.session->send_packet(kv::kCmdMessage, kvstack::to_users(anna.uid, {4}, "before the crash 2")));
         ASSERT_TRUE(sync(*anna.session));
         std::string exe = s.folder() + "/bin/korvuhost";
         std::vector<pid_t> before = processes_of(exe);
         ASSERT_EQ(before.size(), 1u);
         ASSERT_EQ(kill(before[0], SIGSEGV), 0);
         EXPECT_TRUE(kvtest::eventually(
             [&] {
               std::string out;
               int code = 0;
               kv::run_program({"/bin/bash", "-c", "ls '" + s.folder() + "/crash' | grep -c '\\.dmp$'"}, &out, "", 5000, code);
               return std::atoi(out.c_str()) > 0;
             },
             30000, 200))
             << "no dump in " << s.folder() << "/crash";
         ASSERT_TRUE(kvtest::eventually(
             [&] {
               std::vector<pid_t> now = processes_of(exe);
               return now.size() == 1 && now[0] != before[0];
             },
             60000, 200))
             << "the guard did not start the kernel host again";
         // The old sessions went with the old process; signing in again works on the new one.
         User again{anna.account, anna.password};
         ASSERT_TRUE(kvtest::eventually([&] { return sign_in(s, again, s.port("kernelport_run")); }, 60000, 200));
         ASSERT_TRUE(sign_in(s, david, s.port("kernelport_run")));
         // david is a member of the lunch club too: its message waited for him as well.
         EXPECT_EQ(fetch_stored(david),
                   (std::vector<std::string>{"lunch at noon", "before the crash 1", "before the crash 2"}));
       }},
  };
  for (const auto& st : steps) {
    SCOPED_TRACE(st.step);
    st.run();
    if (HasFatalFailure()) return;
  }
}

}  // namespace
