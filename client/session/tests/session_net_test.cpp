// The server session over loopback against a scripted server: the login request and attach bytes,
// the host-name rule of the cached address, what is posted for each connection event, sends in
// state 0 and after a stop, sends from several threads at once, and the small fixed requests.
#include <gtest/gtest.h>

#include <sys/resource.h>
#include <unistd.h>

#include <string>
#include <thread>
#include <vector>

#include "client/foundation/run_base.h"
#include "client/foundation/run_charset.h"
#include "client/platform/message_numbers.h"
#include "client/session/directory.h"
#include "client/session/login_password.h"
#include "client/session/packet_io.h"
#include "client/session/ptl_protocol.h"
#include "client/session/run_net.h"
#include "client/session/session_messages.h"
#include "client/session/tests/session_test_support.h"
#include "framework/login_packets.h"
#include "framework/message_packets.h"
#include "framework/netinfo_packets.h"
#include "framework/notice_packets.h"
#include "framework/profile_packets.h"
#include "framework/session_packets.h"
#include "platform/md5.h"

namespace {

using sesstest::ClientContext;
using sesstest::ScriptServer;

bool wait_packets(const ScriptServer& s, size_t n) {
  return kv_test::pump_until([&] { return s.packet_count() >= n; }, 2000);
}

TEST(SessionNet, LoginRequestBytes) {
  ScriptServer server;
  ClientContext c("127.0.0.1", server.port());
  kv::set_login_password(c.base.get(), u"secret");
  c.net->set_account("alice");
  c.net->reset();
  c.net->connect();
  ASSERT_TRUE(wait_packets(server, 1));
  std::vector<uint8_t> p = server.packets()[0];
  ASSERT_EQ(p.size(), 344u);
  const uint8_t head[16] = {0x58, 1, 0, 0, 12, 0, 0, 0, 0x1C, 0x1F, 0x1E, 0x1D, 0x58, 1, 0, 0};
  EXPECT_EQ(0, std::memcmp(p.data(), head, 16));
  kv::tag_login_request_fields f;
  ASSERT_TRUE(kv::read_login_request(p.data(), p.size(), f));
  EXPECT_EQ(f.account, "alice");
  EXPECT_EQ(f.digest, kv::md5_hex("secret"));
  EXPECT_EQ(f.address, "127.0.0.1");
  EXPECT_EQ(f.port, c.net->get_local_port());
  EXPECT_NE(f.port, 0u);
  EXPECT_EQ(f.version, 101u);
  EXPECT_EQ(c.net->state(), kv::kNetLogin);
  c.net->close();
}

// The server's end of the connection (what the remote desktop connects to): the host and the
// server's own port, never the client's local port.
TEST(SessionNet, TheServerEndpointIsTheServersHostAndPort) {
  ScriptServer server;
  ClientContext c("127.0.0.1", server.port());
  std::string host = "unchanged";
  EXPECT_EQ(c.net->get_server_endpoint(host), 0u) << "no connection yet";
  EXPECT_EQ(host, "unchanged");
  kv::set_login_password(c.base.get(), u"secret");
  c.net->set_account("alice");
  c.net->reset();
  c.net->connect();
  ASSERT_TRUE(wait_packets(server, 1));
  ASSERT_NE(c.net->get_local_port(), 0u);
  ASSERT_NE(c.net->get_local_port(), static_cast<uint32_t>(server.port()));
  EXPECT_EQ(c.net->get_server_endpoint(host), static_cast<uint32_t>(server.port()));
  EXPECT_EQ(host, "127.0.0.1");
  c.net->close();
}

TEST(SessionNet, AttachRequestCarriesTheDigest) {
  ScriptServer server;
  ClientContext c("127.0.0.1", 1);
  c.base->kernelport = static_cast<uint32_t>(server.port());
  c.base->my_uid = 7;
  c.base->login_status = 2;
  c.net->first_dept_of = [](uint32_t uid) { return uid == 7 ? 3u : 0u; };
  kv::set_login_password(c.base.get(), u"secret");
  c.net->set_account("alice");
  c.net->set_redirect();
  ASSERT_TRUE(wait_packets(server, 1));
  EXPECT_EQ(c.net->state(), kv::kNetKernel);
  std::vector<uint8_t> p = server.packets()[0];
  kv::tag_attach_fields want;
  want.uid = 7;
  want.dept = 3;
  want.kind = 1;
  want.client_text = kv::md5_hex("secret");
  want.client_class = 5;
  want.account = "alice";
  want.initial_state = 2;
  EXPECT_EQ(p, kv::write_attach(want));
  c.net->close();
}

// Without a seam the attach names the own user's first department from the protocol's user list.
TEST(SessionNet, AttachNamesTheFirstDepartmentOfTheUserList) {
  ScriptServer server;
  ClientContext c("127.0.0.1", 1);
  kv::Tdirectory dir;
  c.protocol->set_directory(&dir);
  auto* d = new kv::tag_dept_data;
  d->did = 12;
  dir.depts.update_dept(d);
  auto* u = new kv::tag_user_data;
  u->uid = 7;
  dir.users.add_or_update(u);
  dir.depts.add_membership(12, 7, 0);
  c.base->kernelport = static_cast<uint32_t>(server.port());
  c.base->my_uid = 7;
  kv::set_login_password(c.base.get(), u"secret");
  c.net->set_account("alice");
  c.net->set_redirect();
  ASSERT_TRUE(wait_packets(server, 1));
  std::vector<uint8_t> p = server.packets()[0];
  kv::tag_attach_fields attach;
  ASSERT_TRUE(kv::read_attach(p.data(), p.size(), attach));
  EXPECT_EQ(attach.dept, 12u);
  c.net->close();
}

TEST(SessionNet, HostNameIsCachedAsItsAddress) {
  struct Row {
    const char* host;
    bool is_name;
    const char* cached;
    bool connects;
  };
  const Row rows[] = {
      {"127.0.0.1", false, "", true},
      {"localhost", true, "127.0.0.1", true},
      {"LOCALHOST", false, "", false},  // upper-case letters are not tested: not resolved, no connect
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.host);
    ScriptServer server;
    ClientContext c(row.host, server.port());
    c.net->reset();
    c.net->connect();
    EXPECT_EQ(c.net->host_is_name(), row.is_name);
    if (row.connects) {
      ASSERT_TRUE(wait_packets(server, 1));
    } else {
      ASSERT_TRUE(c.receiver.wait_for(kv::KVM_CONNECT_FAILED));
    }
    EXPECT_EQ(kv::fixed_text(c.netsetting->get_server_info()->cached_addr, 64), row.cached);
    c.net->close();
  }
}

TEST(SessionNet, ConnectionEventsPostTheirMessages) {
  // The server closes: 8050 and state 0.
  {
    ScriptServer server;
    ClientContext c("127.0.0.1", server.port());
    c.net->connect();
    ASSERT_TRUE(wait_packets(server, 1));
    server.drop_current();
    ASSERT_TRUE(c.receiver.wait_for(kv::KVM_CONNECTION_CLOSED));
    EXPECT_EQ(c.net->state(), kv::kNetIdle);
  }
  // After a stop, the close of the stopped connection posts nothing.
  {
    ScriptServer server;
    ClientContext c("127.0.0.1", server.port());
    c.net->connect();
    ASSERT_TRUE(wait_packets(server, 1));
    c.net->stop();
    server.drop_current();
    kv_test::pump_until([] { return false; }, 40);
    EXPECT_TRUE(c.receiver.got.empty());
    EXPECT_EQ(c.net->send("x", 1), 0u);  // closing: nothing is sent
  }
  // Redirect state: a failure posts nothing.
  {
    ClientContext c("127.0.0.1", sesstest::unused_port());
    c.base->kernelport = static_cast<uint32_t>(sesstest::unused_port());
    c.net->set_redirect();  // state 3 while connecting
    ASSERT_TRUE(c.receiver.wait_for(kv::KVM_CONNECT_FAILED));
    EXPECT_EQ(c.net->state(), kv::kNetIdle);
  }
}

// A connection that cannot even be opened (no socket can be made: every descriptor the process may
// have is taken) fails at once with 8049, as a refused one does: the sign-in does not wait for its
// time-out.
TEST(SessionNet, AConnectionThatCannotOpenPostsItsFailure) {
  ClientContext c("127.0.0.1", sesstest::unused_port());
  // A first connection, refused, with descriptors to spare: the checked build has met the
  // connection's types before the descriptors run out.
  c.net->connect();
  ASSERT_TRUE(c.receiver.wait_for(kv::KVM_CONNECT_FAILED));
  c.net->close();  // its socket is gone before the descriptors are counted
  c.receiver.got.clear();
  rlimit old{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &old), 0);
  const int lowest_free = ::dup(0);
  ASSERT_GE(lowest_free, 0);
  ::close(lowest_free);
  rlimit none = old;
  none.rlim_cur = static_cast<rlim_t>(lowest_free);
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &none), 0);
  c.net->connect();
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &old), 0);
  ASSERT_TRUE(c.receiver.wait_for(kv::KVM_CONNECT_FAILED));
  EXPECT_EQ(c.net->state(), kv::kNetIdle);
}

TEST(SessionNet, SendNeedsAState) {
  ClientContext c;
  std::vector<uint8_t> p(12);
  kv::write_packet_head(p.data(), 25, 12);
  EXPECT_EQ(c.net->send(p.data(), 12), 0u);  // state 0, no connection
  EXPECT_EQ(c.protocol->send_ack(5), 0u);
  EXPECT_EQ(kv::first_bindable_port(false, 65535, ""), 65535u);
  for (int i = 0; i < 50; ++i) {
    uint32_t v = kv::random_port_in_range(1100, 1105);
    EXPECT_GE(v, 1100u);
    EXPECT_LE(v, 1105u);
  }
}

TEST(SessionNet, SendsFromSeveralThreadsStayWhole) {
  ScriptServer server;
  ClientContext c("127.0.0.1", server.port());
  c.net->connect();
  ASSERT_TRUE(wait_packets(server, 1));  // the login request
  constexpr int kThreads = 6, kEach = 150;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) {
        kv::Tput_protocol p(1002, 4096);
        p.put_u32(static_cast<uint32_t>(t));
        p.put_u32(static_cast<uint32_t>(i));
        std::string filler(static_cast<size_t>((i * 37 + t * 101) % 3000), static_cast<char>('a' + t));
        p.put_string(filler);
        p.finish();
        c.net->send(p.data(), p.length());
      }
    });
  }
  for (std::thread& th : threads) th.join();
  ASSERT_TRUE(wait_packets(server, 1 + kThreads * kEach));
  EXPECT_FALSE(server.framing_broken());
  std::vector<int> next(kThreads, 0);
  const std::vector<std::vector<uint8_t>> all = server.packets();
  for (size_t k = 1; k < all.size(); ++k) {
    const std::vector<uint8_t>& p = all[k];
    kv::Tget_protocol g(p.data(), static_cast<uint32_t>(p.size()));
    uint32_t t = 0, i = 0;
    std::string filler;
    ASSERT_TRUE(g.get_u32(t) && g.get_u32(i) && g.get_string(filler));
    ASSERT_LT(t, static_cast<uint32_t>(kThreads));
    EXPECT_EQ(static_cast<int>(i), next[t]++);  // each thread's packets whole and in its order
    EXPECT_EQ(filler.find_first_not_of(static_cast<char>('a' + t)), std::string::npos);
  }
  c.net->close();
}

TEST(SessionNet, SmallRequestsBytes) {
  ScriptServer server;
  ClientContext c("127.0.0.1", server.port());
  c.base->my_uid = 7;
  c.net->connect();
  ASSERT_TRUE(wait_packets(server, 1));
  struct Row {
    const char* what;
    std::function<uint32_t()> send;
    std::vector<uint8_t> want;  // empty: nothing sent
  };
  // The packets as their pairs write them (the pairs' own test pins their bytes).
  auto fixed = [](uint32_t size, std::function<void(uint8_t*)> write) {
    std::vector<uint8_t> p(size, 0);
    write(p.data());
    return p;
  };
  const std::vector<Row> rows = {
      {"photo check of user 0 sends nothing", [&] { return c.net->send_photo_check(0); }, {}},
      {"photo check without a cached photo: empty text", [&] { return c.net->send_photo_check(9); },
       fixed(kv::kPhotoCrcSize,
             [](uint8_t* p) {
               kv::write_photo_crc(p, kv::kCmdPhotoCheck, {9, ""});
             })},
      {"own photo checksum", [&] { return c.net->send_own_photo_crc(); },
       fixed(kv::kPhotoCrcSize,
             [](uint8_t* p) {
               kv::write_photo_crc(p, kv::kCmdPhotoCrcUpdate, {7, ""});
             })},
      {"2505", [&] { return c.net->send_edisk_notice("a/b.txt", 77, 1); },
       fixed(kv::kDiskFileNoticeSize,
             [](uint8_t* p) {
               kv::write_disk_file_notice(p, {7, 1, "a/b.txt", 77});
             })},
      {"2506", [&] { return c.net->send_edisk_notice_to(3, "d", 5, 2); },
       fixed(kv::kDiskShareNoticeSize,
             [](uint8_t* p) {
               kv::write_disk_share_notice(p, {3, 7, 2, "d", 5});
             })},
      {"2507", [&] { return c.net->send_edisk_rename_notice(3, "old", "new", 1, true); },
       fixed(kv::kDiskRenameNoticeSize,
             [](uint8_t* p) {
               kv::write_disk_rename_notice(p, {3, 7, 1, "old", "new", true});
             })},
      {"25 without text", [&] { return c.protocol->send_ack(44); }, kv::write_fetch_stored({7, 44, 0, {}})},
      {"25 with text", [&] { return c.protocol->send_ack(44, "obj"); }, kv::write_fetch_stored({7, 44, 1, "obj"})},
      {"1005", [&] { return c.protocol->send_stored_done(1); }, kvtest::Bytes::packet(1005).u32(7).u16(1).done()},
      {"1007 with first id 0 sends nothing", [&] { return c.net->send_file_notice(0, 2, "x", 1); }, {}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    size_t before = server.packet_count();
    uint32_t sent = row.send();
    if (row.want.empty()) {
      EXPECT_EQ(sent, 0u);
      continue;
    }
    EXPECT_EQ(sent, row.want.size());
    ASSERT_TRUE(wait_packets(server, before + 1));
    EXPECT_EQ(server.packets()[before], row.want);
  }
  // 1007: the time stamp varies; the fields around it do not.
  size_t before = server.packet_count();
  ASSERT_GT(c.net->send_file_notice(5, 6, "guid-1", 3), 0u);
  ASSERT_TRUE(wait_packets(server, before + 1));
  std::vector<uint8_t> p = server.packets()[before];
  kv::Tget_protocol g(p.data(), static_cast<uint32_t>(p.size()));
  uint16_t status = 9, kind = 0;
  uint32_t stored = 9, first = 0, second = 0, uid = 0;
  std::string stamp, text;
  ASSERT_TRUE(g.get_u16(status) && g.get_u32(stored) && g.get_u32(first) && g.get_u32(second) && g.get_u16(kind) &&
              g.get_u32(uid) && g.get_string(stamp) && g.get_string(text));
  EXPECT_EQ(g.remaining(), 0u);
  EXPECT_EQ(status, 0);
  EXPECT_EQ(stored, 0u);
  EXPECT_EQ(first, 5u);
  EXPECT_EQ(second, 6u);
  EXPECT_EQ(kind, 3);
  EXPECT_EQ(uid, 7u);
  EXPECT_EQ(stamp.size(), 19u);
  EXPECT_EQ(text, "guid-1");
  // The web addresses.
  c.base->webport = 6880;
  c.base->set_web_password("tok");
  EXPECT_EQ(c.net->make_web_url(u"edisk/x.php"), u"http://127.0.0.1:6880/edisk/x.php");
  EXPECT_EQ(c.net->make_download_url(u"a", u"b.png"),
            u"http://127.0.0.1:6880/data/fun_data_download.php?userid=7&userpw=tok&filename=ab.png");
  c.net->close();
}

}  // namespace

// A colleague's question 34 is answered with 35 only when it names this client's user; the
// answer carries the own address, the connection's local port and the adapters' MAC addresses.
TEST(SessionNet, NetworkDetailsQuestionIsAnsweredOnlyForTheOwnUser) {
  ScriptServer server;
  ClientContext c("127.0.0.1", server.port());
  c.base->my_uid = 7;
  c.net->connect();
  ASSERT_TRUE(wait_packets(server, 1));
  auto question = [](uint32_t asker, uint32_t asked) {
    std::vector<uint8_t> p(kv::kNetinfoQuerySize);
    kv::write_netinfo_query(p.data(), asker, asked);
    return p;
  };
  const std::vector<uint8_t> others = question(9, 8);
  std::vector<uint8_t> shorter = question(9, 7);
  shorter.pop_back();
  c.protocol->dispatch_command(others.data(), static_cast<uint32_t>(others.size()), kv::kNetAttached);
  c.protocol->dispatch_command(shorter.data(), static_cast<uint32_t>(shorter.size()), kv::kNetAttached);
  const std::vector<uint8_t> mine = question(9, 7);
  c.protocol->dispatch_command(mine.data(), static_cast<uint32_t>(mine.size()), kv::kNetAttached);
  ASSERT_TRUE(wait_packets(server, 2));
  const std::vector<uint8_t> answer = server.packets()[1];
  ASSERT_EQ(answer.size(), kv::kNetinfoReplySize);
  EXPECT_EQ(kv::packet_command(answer.data()), kv::kCmdRelayWithAddress);
  EXPECT_EQ(kv::packet_length(answer.data()), kv::kNetinfoReplySize);
  kv::tag_netinfo_reply r;
  ASSERT_TRUE(kv::read_netinfo_reply(answer.data(), static_cast<uint32_t>(answer.size()), r));
  EXPECT_EQ(r.answerer, 7u);
  EXPECT_EQ(r.asker, 9u);
  EXPECT_EQ(r.seen_address, "");  // the kernel fills it
  EXPECT_EQ(r.seen_port, 0u);
  EXPECT_EQ(r.lan_address, "127.0.0.1");
  EXPECT_EQ(r.lan_port, c.net->get_local_port());
  EXPECT_NE(r.lan_port, 0u);
  std::string macs;
  kv::get_mac_address(macs);
  EXPECT_EQ(r.mac_text, macs);
  kv_test::pump_until([] { return false; }, 5);
  EXPECT_EQ(server.packet_count(), 2u);  // the other two went unanswered
}

// The answer 35 for this client's user fills the answering user's record (the address the
// kernel saw as the gateway) and tells the main window by 2247; one for another user, one too
// short, one from a user not asked (or asked once and answered already) and one of an unknown
// user change nothing.
TEST(SessionNet, NetworkDetailsAnswerFillsTheRecordAndTellsTheWindow) {
  ClientContext c;
  kv::Tdirectory dir;
  c.protocol->set_directory(&dir);
  c.base->my_uid = 7;
  auto* u = new kv::tag_user_data();
  u->uid = 9;
  u->present = 1;
  dir.users.add_or_update(u);
  auto answer = [](uint32_t answerer, uint32_t asker) {
    kv::tag_netinfo_reply r{answerer, asker, "203.0.113.5", 40001, "10.0.0.9", 50123, "001122AABBCC 0A0B0C0D0E0F"};
    std::vector<uint8_t> p(kv::kNetinfoReplySize);
    kv::write_netinfo_reply(p.data(), r);
    return p;
  };
  struct Row {
    const char* what;
    std::vector<uint8_t> packet;
    bool filled;
    bool told;
  };
  std::vector<uint8_t> cut = answer(9, 7);
  cut.resize(cut.size() - 1);
  const Row rows[] = {{"for another user", answer(9, 8), false, false},
                      {"too short", cut, false, false},
                      {"not asked", answer(11, 7), false, false},
                      {"from an unknown user", answer(10, 7), false, true},
                      {"for the own user", answer(9, 7), true, true}};
  c.protocol->note_netinfo_question(9);
  c.protocol->note_netinfo_question(10);
  for (const Row& r : rows) {
    SCOPED_TRACE(r.what);
    c.receiver.got.clear();
    c.protocol->dispatch_command(r.packet.data(), static_cast<uint32_t>(r.packet.size()), kv::kNetAttached);
    kv_test::pump_until([] { return false; }, 3);
    kv::Tread_guard g(dir.lock);
    const kv::tag_user_data* user = dir.users.find_user(9);
    EXPECT_EQ(user->lan_ip, r.filled ? "10.0.0.9" : "");
    EXPECT_EQ(c.receiver.has(kv::KVM_NETINFO_REPLY), r.told);
    if (!r.filled) continue;
    EXPECT_EQ(user->lan_port, 50123u);
    EXPECT_EQ(user->gateway_ip, "203.0.113.5");
    EXPECT_EQ(user->gateway_port, 40001u);
    EXPECT_EQ(user->mac_text, "001122AABBCC 0A0B0C0D0E0F");
  }
  // A second answer to one question is not taken.
  c.receiver.got.clear();
  const std::vector<uint8_t> again = answer(9, 7);
  c.protocol->dispatch_command(again.data(), static_cast<uint32_t>(again.size()), kv::kNetAttached);
  kv_test::pump_until([] { return false; }, 3);
  EXPECT_FALSE(c.receiver.has(kv::KVM_NETINFO_REPLY));
}
