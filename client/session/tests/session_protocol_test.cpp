// The protocol object without a network: every command of the table routed to its handler, the
// ignored commands, the paused flag, the routing of finished and failed list downloads, the
// login and attach reply handlers on whole, short and odd replies, the version check and the
// password digest; the checks of the list downloads' replies; and, over a loopback stand-in, the
// connection thread that never waits for the interface thread.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "client/foundation/run_base.h"
#include "client/session/directory.h"
#include "client/session/directory_messages.h"
#include "client/session/login_password.h"
#include "client/session/msg_transceiver.h"
#include "client/session/ptl_handlers.h"
#include "client/session/session_messages.h"
#include "client/session/tests/msg_test_support.h"
#include "client/session/tests/session_test_support.h"
#include "client/store/imdb.h"
#include "client/transfer/core/edisk_list.h"
#include "framework/session_packets.h"
#include "framework/transfer_protocol.h"
#include "platform/md5.h"
#include "testkit/eventually.h"

namespace {

using kvtest::Bytes;
using sesstest::ClientContext;

std::vector<uint8_t> plain_packet(uint32_t command, uint32_t size = 96) {
  std::vector<uint8_t> p(size, 0);
  kv::write_packet_head(p.data(), command, size);
  return p;
}

// The connection state in which `command` comes from its own server (the attached kernel's for a
// command outside the table).
uint32_t own_state(uint32_t command) {
  for (const kv::tag_ptl_route& r : kv::Tptl_protocol::default_routes()) {
    if (r.number == command) return kv::Tptl_protocol::state_of(r.who);
  }
  return kv::kNetAttached;
}

// A packet as its own server's connection hands it over.
void dispatch(ClientContext& c, const std::vector<uint8_t>& p) {
  const uint32_t command = p.size() >= kv::kPacketHeadSize ? kv::packet_command(p.data()) : 0;
  c.protocol->dispatch_command(p.data(), static_cast<uint32_t>(p.size()), own_state(command));
  kv_test::pump_until([] { return false; }, 2);  // let posted messages arrive
}

TEST(SessionProtocol, EveryCommandReachesItsHandler) {
  ClientContext c;
  for (const kv::tag_ptl_route& r : kv::Tptl_protocol::default_routes()) {
    SCOPED_TRACE(r.what);
    EXPECT_EQ(c.protocol->handler_of(r.number), r.handler);
    if (r.number == 12 || r.number == 13 || r.number == 27) continue;  // built here: below
    dispatch(c, plain_packet(r.number));  // an empty packet of every command is taken safely
  }
  EXPECT_EQ(kv::Tptl_protocol::default_routes().size(), 55u);
  // 26 and 1002 share the chat-message handler.
  EXPECT_EQ(c.protocol->handler_of(26), c.protocol->handler_of(1002));
}

// Each command is taken only from the server its row names, in the connection state it belongs
// to: every row of the route table is handled on its own server's connection, and dropped and
// counted on any other (from the other server, or in the wrong state of its own).
TEST(SessionProtocol, EveryCommandIsTakenOnlyFromItsOwnServer) {
  // What a connection does with a command of each origin: 'H' handles it, 'N' drops it as not
  // allowed for the connection (another server's), 'S' drops it as not expected in its state.
  struct Link {
    const char* what;
    uint32_t state;
    const char* login_server;  // then kernel_attach, kernel, peer
  };
  const Link links[] = {
      {"the login server's connection", kv::kNetLogin, "HNNN"},
      {"the kernel's connection before its attach reply", kv::kNetKernel, "NHSS"},
      {"the attached kernel connection", kv::kNetAttached, "NSHH"},
      {"no connection", kv::kNetIdle, "SSSS"},
      {"the login server's connection being replaced by the kernel's", kv::kNetRedirect, "SSSS"},
  };
  static std::atomic<int> calls{0};
  ClientContext c;
  for (const kv::tag_ptl_route& r : kv::Tptl_protocol::default_routes()) {
    c.protocol->register_handler(r.number, [](kv::Tptl_protocol*, const uint8_t*, uint32_t) { ++calls; });
  }
  for (const kv::tag_ptl_route& r : kv::Tptl_protocol::default_routes()) {
    SCOPED_TRACE(r.what);
    for (const Link& link : links) {
      SCOPED_TRACE(link.what);
      const char outcome = link.login_server[static_cast<int>(r.who)];
      const char* reason = outcome == 'N' ? kv::kDropNotAllowed : kv::kDropState;
      const uint64_t total = c.protocol->drops().total();
      const uint64_t counted = c.protocol->drops().count(r.number, reason);
      calls = 0;
      const std::vector<uint8_t> p = plain_packet(r.number);
      c.protocol->dispatch_command(p.data(), static_cast<uint32_t>(p.size()), link.state);
      if (outcome == 'H') {
        EXPECT_EQ(calls.load(), 1) << "handled";
        EXPECT_EQ(c.protocol->drops().total(), total);
      } else {
        EXPECT_EQ(calls.load(), 0) << "never handled";
        EXPECT_EQ(c.protocol->drops().count(r.number, reason), counted + 1) << "dropped and counted: " << reason;
        EXPECT_EQ(c.protocol->drops().total(), total + 1);
      }
    }
  }
  // The login server sends the sign-in's reply alone, and the kernel's attach reply comes before
  // anything else of the kernel.
  for (const kv::tag_ptl_route& r : kv::Tptl_protocol::default_routes()) {
    SCOPED_TRACE(r.what);
    if (r.number == kv::kCmdLogin) EXPECT_EQ(r.who, kv::Tptl_from::login_server);
    if (r.number == kv::kCmdAttach) EXPECT_EQ(r.who, kv::Tptl_from::kernel_attach);
    if (r.number != kv::kCmdLogin && r.number != kv::kCmdAttach) {
      EXPECT_TRUE(r.who == kv::Tptl_from::kernel || r.who == kv::Tptl_from::peer);
    }
  }
}

TEST(SessionProtocol, IgnoredCommandsAndBadFramesDoNothing) {
  struct Row {
    const char* what;
    std::vector<uint8_t> packet;
  };
  std::vector<uint8_t> lying = plain_packet(16, 40);
  kv::store_u32(lying.data(), 400);  // declares more than arrived
  const Row rows[] = {
      {"echo 10000", plain_packet(10000)},
      {"command outside the table", plain_packet(11)},
      {"command above the number space", plain_packet(99999)},
      {"shorter than a head", std::vector<uint8_t>{12, 0, 0, 0, 16}},
      {"declared length beyond what arrived", lying},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    ClientContext c;
    dispatch(c, row.packet);
    EXPECT_TRUE(c.receiver.got.empty());
  }
}

TEST(SessionProtocol, RegisteredHandlerReplacesTheTableEntry) {
  ClientContext c;
  static int calls = 0;
  calls = 0;
  c.protocol->register_handler(955, [](kv::Tptl_protocol*, const uint8_t*, uint32_t) { ++calls; });
  dispatch(c, plain_packet(955));
  EXPECT_EQ(calls, 1);
  c.protocol->register_handler(955, nullptr);  // removed: ignored
  dispatch(c, plain_packet(955));
  EXPECT_EQ(calls, 1);
}

// A successful login reply as the login server writes it.
struct ReplyFields {
  uint32_t uid = 7;
  std::string version = "1.0";
  uint32_t no_file_server = 0;
  uint32_t clear = 0;
  uint32_t org_version = 3;
  uint32_t clubs_off = 0;
};

Bytes success_reply(const ReplyFields& f) {
  Bytes b = Bytes::packet(12);
  b.u32(540).u32(0).u32(0).u32(f.uid);
  b.text("Name").text("Show").text("1").text(f.version).text("http://update");
  b.u16(7001).u16(500).u16(400).u16(20).u32(1);
  b.u32(100).u32(2000).u32(5000).text("1101").text("Title").text("");
  b.u32(f.no_file_server);
  if (f.no_file_server == 0) {
    b.u32(f.clear);
    if (f.clear == 0) b.text("files.example");
    b.u16(6888);
  }
  b.u32(0).u32(0).u16(6900).u32(1).u32(f.clubs_off).u32(1).u32(f.org_version).u16(6866);
  b.u32(1).text("http://ad").u16(120).u32(1).u32(30).u16(6880);
  return b;
}

TEST(SessionProtocol, LoginReplySuccessStoresEveryField) {
  struct Row {
    const char* what;
    ReplyFields fields;
    bool file_server;
    std::vector<uint32_t> queued;
  };
  const Row rows[] = {
      {"organisation changed: kind 8 queued", ReplyFields{}, true, {8}},
      {"no file server: fields 18 absent", ReplyFields{7, "1.0", 1, 0, 3, 0}, false, {8}},
      {"file server cleared: no address text", ReplyFields{7, "1.0", 0, 1, 3, 0}, false, {8}},
      {"same organisation version: the club list", ReplyFields{7, "1.0", 0, 0, 0, 0}, true, {11}},
      {"clubs off: straight to the kernel", ReplyFields{7, "1.0", 0, 0, 0, 1}, true, {10}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    ClientContext c;
    kv::Tdirectory dir;
    kv::Trun_edisklist disk;
    c.protocol->set_directory(&dir);
    c.protocol->set_edisk_list(&disk);
    c.protocol->local_version = "1.0";
    std::vector<uint8_t> p = Bytes(success_reply(row.fields)).done();
    dispatch(c, p);
    // The rights and the cloud-disk sizes reach their owners with the reply.
    EXPECT_TRUE(dir.permission.has(kv::Trun_permission::login_hide));
    EXPECT_FALSE(dir.permission.has(kv::Trun_permission::login_viewhide));
    EXPECT_TRUE(dir.permission.has(kv::Trun_permission::edit_name));
    EXPECT_EQ(dir.permission.online_limit(), 3u);
    EXPECT_EQ(disk.quota(kv::kQuotaPersonal), 100u);
    EXPECT_EQ(disk.quota(kv::kQuotaDept), 2000u);
    EXPECT_EQ(disk.quota(kv::kQuotaShared), 5000u);
    const kv::Trun_base& b = *c.base;
    ASSERT_TRUE(c.receiver.has(kv::KVM_LOGIN_ACCEPTED));
    EXPECT_EQ(c.receiver.first(kv::KVM_LOGIN_ACCEPTED)->wparam, 7u);
    EXPECT_EQ(b.my_uid, 7u);
    EXPECT_EQ(b.my_name, u"Name");
    EXPECT_EQ(b.my_remark, u"Show");
    EXPECT_EQ(b.p2pport, 7001u);
    EXPECT_EQ(b.maxsize, 500u);
    EXPECT_EQ(b.offlinemaxsize, 400u);
    EXPECT_EQ(b.groupmaxsize, 20u);
    EXPECT_TRUE(b.forcett);
    EXPECT_EQ(b.edisk_off, row.fields.no_file_server != 0);
    EXPECT_EQ(b.edisk_host, row.file_server ? "files.example" : "");
    EXPECT_EQ(b.remote_desktop_port, 6900);
    EXPECT_TRUE(b.disablelwmsg);
    EXPECT_EQ(b.disableclub, row.fields.clubs_off != 0);
    EXPECT_TRUE(b.disableemoji);
    EXPECT_EQ(b.kernelport, 6866u);
    EXPECT_EQ(b.webport, 6880u);
    EXPECT_EQ(b.chat_ad_url, "http://ad");
    EXPECT_EQ(b.chat_ad_width, 120u);
    EXPECT_EQ(c.protocol->login_extras.permission_text, "1101");
    EXPECT_EQ(c.protocol->org_changed.load(), row.fields.org_version != 0 ? 1 : 0);
    std::vector<uint32_t> kinds;
    for (const kv::Tmem_download& d : c.protocol->queue()->items()) kinds.push_back(d.kind);
    EXPECT_EQ(kinds, row.queued);
  }
}

TEST(SessionProtocol, ShortOrOddLoginRepliesAreRejectedOrReported) {
  std::vector<uint8_t> full = Bytes(success_reply(ReplyFields{})).done();
  auto cut = [&](size_t n) {
    std::vector<uint8_t> p(full.begin(), full.begin() + n);
    kv::store_u32(p.data(), static_cast<uint32_t>(n));
    return p;
  };
  std::vector<uint8_t> odd = plain_packet(12, 7196);
  kv::set_push_out_fields(odd.data(), {0, 1, 3, 0});
  std::vector<uint8_t> pushed_out(kv::kPushOutSize);
  kv::write_push_out(pushed_out.data(), 7);
  struct Row {
    const char* what;
    std::vector<uint8_t> packet;
    uint32_t refused_reason;  // 0: no 2132
  };
  const Row rows[] = {
      {"success cut inside its texts", cut(40), 0},
      {"success cut inside its numbers", cut(full.size() - 3), 0},
      {"success without its last byte", cut(full.size() - 1), 0},
      {"shorter than the result field", cut(18), 0},
      {"the deny list's 28 bytes: reason 6", Bytes::packet(12).u32(540).u32(1).u32(6).u32(0).done(), 6},
      {"the kernel's push-out notice: reason 1", pushed_out, 1},
      {"refusal with its texts", Bytes::packet(12).u32(540).u32(1).u32(3).u32(0).text("").text("").u16(0).u32(0).done(),
       3},
      {"refusal text without terminator", Bytes::packet(12).u32(540).u32(1).u32(3).u32(0).u8('1').done(), 3},
      {"a reply of 7196 bytes is ignored", odd, 0},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    ClientContext c;
    c.protocol->local_version = "1.0";
    dispatch(c, row.packet);
    EXPECT_FALSE(c.receiver.has(kv::KVM_LOGIN_ACCEPTED));
    EXPECT_EQ(c.base->my_uid, 0u);
    EXPECT_EQ(c.base->kernelport, 6866u);
    EXPECT_EQ(c.protocol->queue()->count(), 0u);
    if (row.refused_reason) {
      ASSERT_TRUE(c.receiver.has(kv::KVM_LOGIN_REFUSED));
      EXPECT_EQ(c.receiver.first(kv::KVM_LOGIN_REFUSED)->wparam, row.refused_reason);
    } else {
      EXPECT_FALSE(c.receiver.has(kv::KVM_LOGIN_REFUSED));
    }
  }
}

// Of the 12s on the attached kernel connection, only the kernel's push-out notice for the
// signed-in user is taken: the main window is told the sign-in ended for reason 1. A sign-in's
// success or another refusal there is dropped and counted, and nothing of the session changes.
TEST(SessionProtocol, TheKernelConnectionTakesOnlyThePushOutNoticeOfTheSignInReplies) {
  msgtest::zlib();
  std::vector<uint8_t> pushed_out(kv::kPushOutSize);
  kv::write_push_out(pushed_out.data(), 7);
  std::vector<uint8_t> other_user(kv::kPushOutSize);
  kv::write_push_out(other_user.data(), 8);
  std::vector<uint8_t> longer = pushed_out;
  longer.resize(kv::kPushOutSize + 4);
  kv::write_packet_head(longer.data(), kv::kCmdLogin, static_cast<uint32_t>(longer.size()));
  kv::set_push_out_fields(longer.data(), {kv::kPushOutLoginReplySize, 1, kv::kPushOutReason, 7});
  struct Row {
    const char* what;
    std::vector<uint8_t> packet;
    uint32_t state;
    bool taken;  // KVM_LOGIN_REFUSED with reason 1, nothing dropped
  };
  const Row rows[] = {
      {"the push-out notice on the attached kernel connection", pushed_out, kv::kNetAttached, true},
      {"the push-out notice before the attach reply", pushed_out, kv::kNetKernel, false},
      {"a push-out notice for another user", other_user, kv::kNetAttached, false},
      {"a push-out notice with bytes after it", longer, kv::kNetAttached, false},
      {"a sign-in's success for another user", Bytes(success_reply(ReplyFields{8})).done(), kv::kNetAttached, false},
      {"a sign-in's refusal for a wrong password",
       Bytes::packet(12).u32(540).u32(1).u32(3).u32(7).text("").text("").u16(0).u32(0).done(), kv::kNetAttached, false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    ClientContext c;
    c.base->my_uid = 7;
    c.protocol->local_version = "1.0";
    c.protocol->dispatch_command(row.packet.data(), static_cast<uint32_t>(row.packet.size()), row.state);
    kv_test::pump_until([] { return false; }, 2);
    EXPECT_EQ(c.receiver.has(kv::KVM_LOGIN_REFUSED), row.taken);
    if (row.taken) {
      EXPECT_EQ(c.receiver.first(kv::KVM_LOGIN_REFUSED)->wparam, kv::kPushOutReason);
      EXPECT_EQ(c.protocol->drops().total(), 0u);
    } else {
      EXPECT_EQ(c.protocol->drops().total(), 1u) << "dropped and counted";
    }
    EXPECT_FALSE(c.receiver.has(kv::KVM_LOGIN_ACCEPTED));
    EXPECT_EQ(c.base->my_uid, 7u);
    EXPECT_EQ(c.base->kernelport, 6866u);
    EXPECT_EQ(c.protocol->queue()->count(), 0u);
  }
}

TEST(SessionProtocol, ClientVersionCheck) {
  struct Row {
    const char* server;
    int result;
    uint32_t message;  // 0 none
  };
  const Row rows[] = {
      {"6.0", 0, 0}, {"6.1", 1, kv::KVM_NEWER_CLIENT}, {"6.0.0.0", 1, kv::KVM_LOGIN_REFUSED},
      {"5.9", 1, kv::KVM_LOGIN_REFUSED}, {"", 0, 0}, {"ER", 1, kv::KVM_LOGIN_REFUSED},
      {"7", 1, kv::KVM_NEWER_CLIENT},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.server);
    ClientContext c;
    EXPECT_EQ(kv::check_client_version(c.protocol.get(), row.server, "http://update", "6.0"), row.result);
    kv_test::pump_until([] { return false; }, 2);
    if (row.message == 0) {
      EXPECT_TRUE(c.receiver.got.empty());
    } else {
      ASSERT_EQ(c.receiver.got.size(), 1u);
      EXPECT_EQ(c.receiver.got[0].msg, row.message);
      if (row.message == kv::KVM_LOGIN_REFUSED) {
        EXPECT_EQ(c.receiver.got[0].wparam, kv::kLoginReasonVersion);
      }
      if (row.message == kv::KVM_NEWER_CLIENT) {
        EXPECT_EQ(c.receiver.got[0].text1, row.server);
        EXPECT_EQ(c.receiver.got[0].text2, "http://update");
      }
    }
  }
  // A newer server stops the reply before its numbers are read.
  ClientContext c;
  c.protocol->local_version = "1.0";
  ReplyFields f;
  f.version = "2.0";
  dispatch(c, Bytes(success_reply(f)).done());
  EXPECT_TRUE(c.receiver.has(kv::KVM_NEWER_CLIENT));
  EXPECT_FALSE(c.receiver.has(kv::KVM_LOGIN_ACCEPTED));
  EXPECT_EQ(c.base->kernelport, 6866u);
}

TEST(SessionProtocol, AttachReply) {
  struct Row {
    const char* what;
    std::vector<uint8_t> packet;
    bool attached;
    uint32_t refused;  // 2254 wParam, 0 none
  };
  const Row rows[] = {
      {"accepted: token stored", Bytes::packet(13).u32(84).u32(0).field("0123-token", 64).done(), true, 0},
      {"refused with its result", Bytes::packet(13).u32(84).u32(1).field("", 64).done(), false, 1},
      {"refused, short", Bytes::packet(13).u32(84).u32(5).done(), false, 5},
      {"accepted but shorter than the token field", Bytes::packet(13).u32(84).u32(0).field("x", 20).done(), false, 0},
      {"shorter than the result", Bytes::packet(13).u32(84).u16(0).done(), false, 0},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    ClientContext c;
    c.base->my_uid = 7;
    dispatch(c, row.packet);
    EXPECT_EQ(c.net->state() == kv::kNetAttached, row.attached);
    EXPECT_EQ(c.base->web_password, row.attached ? "0123-token" : "");
    EXPECT_EQ(c.protocol->queue()->count(), row.attached ? 1u : 0u);
    if (row.refused) {
      ASSERT_TRUE(c.receiver.has(kv::KVM_ATTACH_REFUSED));
      EXPECT_EQ(c.receiver.first(kv::KVM_ATTACH_REFUSED)->wparam, row.refused);
    } else {
      EXPECT_FALSE(c.receiver.has(kv::KVM_ATTACH_REFUSED));
    }
  }
}

TEST(SessionProtocol, RelayPostsItsValue) {
  ClientContext c;
  dispatch(c, Bytes::packet(27).u32(0).u32(7).u32(0x1234).done());
  ASSERT_TRUE(c.receiver.has(kv::KVM_RELAYED_PACKET));
  EXPECT_EQ(c.receiver.first(kv::KVM_RELAYED_PACKET)->wparam, 0x1234u);
  ClientContext shorter;
  dispatch(shorter, Bytes::packet(27).u32(0).u32(7).u16(1).done());
  EXPECT_TRUE(shorter.receiver.got.empty());
}

TEST(SessionProtocol, PausedIgnoresPacketsAndFinishedDownloads) {
  ClientContext c;
  c.protocol->paused = 1;
  c.protocol->local_version = "1.0";
  dispatch(c, Bytes(success_reply(ReplyFields{})).done());
  EXPECT_FALSE(c.receiver.has(kv::KVM_LOGIN_ACCEPTED));
  kv::Tmem_download* item = c.protocol->queue()->push(7, c.receiver.Handle(), 8, nullptr);
  c.protocol->on_work_done(item->sequence, 8);
  EXPECT_EQ(c.protocol->queue()->count(), 1u);
  // A failed download is still routed and removed.
  c.protocol->queue()->push(7, c.receiver.Handle(), 9, nullptr);
  c.protocol->on_work_failed(0, 9);
  EXPECT_TRUE(c.receiver.wait_for(kv::KVM_ONLINE, 50));
  EXPECT_EQ(c.protocol->queue()->count(), 1u);
}

TEST(SessionProtocol, FinishedDownloadsGoToTheirParser) {
  for (const kv::tag_ptl_work_route& r : kv::Tptl_protocol::work_routes()) {
    SCOPED_TRACE(r.name);
    ClientContext c;
    kv::Tmem_download* item = c.protocol->queue()->push(7, c.receiver.Handle(), r.kind, nullptr);
    const uint32_t sequence = item->sequence;
    c.protocol->on_work_done(sequence, r.kind);
    // The parser ran (the parsers' own tests check what each does) and the item is gone; a chain
    // step may have queued the next list.
    EXPECT_FALSE(c.protocol->queue()->contains(sequence));
  }
}

TEST(SessionProtocol, FailedDownloadsContinueTheSignIn) {
  struct Row {
    uint32_t kind;
    uint32_t message;                  // posted, 0 none
    std::vector<uint32_t> queued;      // queue afterwards (the failed item removed)
  };
  const Row rows[] = {
      {9, kv::KVM_ONLINE, {}},
      {10, 0, {22}},
      {11, kv::KVM_SWITCH_TO_KERNEL, {10}},
      {17, kv::KVM_CLUB_SEARCH_DONE, {}},
      {22, 0, {}},
      // The organisation list failing would leave the sign-in waiting: it ends with a failure.
      {8, kv::KVM_LOGIN_REFUSED, {}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.kind);
    ClientContext c;
    c.protocol->queue()->push(7, c.receiver.Handle(), row.kind, nullptr);
    c.protocol->on_work_failed(0, row.kind);
    kv_test::pump_until([] { return false; }, 3);
    // Downloads queued here have no server to go to: their own failure reports are left out.
    std::erase_if(c.receiver.got, [](const sesstest::Recorded& r) { return r.msg == kv::KVM_WORK_FAILED; });
    if (row.message) {
      ASSERT_EQ(c.receiver.got.size(), 1u);
      EXPECT_EQ(c.receiver.got[0].msg, row.message);
    } else {
      EXPECT_TRUE(c.receiver.got.empty());
    }
    std::vector<uint32_t> kinds;
    for (const kv::Tmem_download& d : c.protocol->queue()->items()) kinds.push_back(d.kind);
    EXPECT_EQ(kinds, row.queued);
  }
}

TEST(SessionProtocol, PasswordDigestIsAlwaysTheHashOfTheTypedText) {
  struct Row {
    const char* what;
    std::u16string typed;
    std::string utf8;
  };
  const Row rows[] = {
      {"31 characters", u"0123456789abcdef0123456789abcde", "0123456789abcdef0123456789abcde"},
      {"32 characters that look like a digest", u"0123456789abcdef0123456789abcdef",
       "0123456789abcdef0123456789abcdef"},
      {"40 characters", u"0123456789012345678901234567890123456789", "0123456789012345678901234567890123456789"},
      {"empty", u"", ""},
      {"not ASCII: the UTF-8 bytes", u"p\u00e4ss\u5bc6", "p\xc3\xa4ss\xe5\xaf\x86"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    ClientContext c;
    kv::set_login_password(c.base.get(), row.typed);
    EXPECT_EQ(c.base->password_digest, kv::md5_hex(row.utf8));
    EXPECT_EQ(c.base->password_digest.size(), 32u);
  }
  ClientContext c;
  kv::set_login_digest(c.base.get(), "0123456789abcdef0123456789abcdef");
  EXPECT_EQ(c.base->password_digest, "0123456789abcdef0123456789abcdef");
}

}  // namespace

namespace {

// ---- list downloads ----------------------------------------------------------------------------

std::vector<uint8_t> size_reply(uint16_t status, uint32_t size) { return kv::transfer_size_reply32(status, size); }

std::vector<uint8_t> piece_reply(uint64_t offset, uint16_t length, uint8_t fill = 0x5A) {
  Bytes b = Bytes::packet(1503);
  b.u32(static_cast<uint32_t>(offset)).u32(static_cast<uint32_t>(offset >> 32)).u16(length);
  b.bytes(std::vector<uint8_t>(length, fill));
  return b.done();
}

// The replies of the list server are checked before anything is copied: one size per start, each
// piece at the offset received so far and within what is missing. A broken exchange ends the
// download as lost, a refusal as refused; nothing is ever written past the blob.
TEST(ListDownload, RepliesAreCheckedBeforeAnythingIsCopied) {
  struct Row {
    const char* what;
    std::vector<std::vector<uint8_t>> replies;
    uint32_t posted;  // 8524, 8525 or 0
    bool lost;
    uint64_t received;
  };
  const std::vector<Row> rows = {
      {"4096 bytes in one piece", {size_reply(0, 4096), piece_reply(0, 4096)}, kv::KVM_WORK_DONE, false, 4096},
      {"4097 bytes in two", {size_reply(0, 4097), piece_reply(0, 4096), piece_reply(4096, 1)}, kv::KVM_WORK_DONE, false, 4097},
      {"size 0 is a refusal", {size_reply(0, 0)}, kv::KVM_WORK_FAILED, false, 0},
      {"status not 0 is a refusal", {size_reply(1, 100)}, kv::KVM_WORK_FAILED, false, 0},
      {"a second, smaller size after a piece",
       {size_reply(0, 8192), piece_reply(0, 4096), size_reply(0, 100), piece_reply(4096, 4096)}, kv::KVM_WORK_FAILED,
       true, 4096},
      {"a second size before any piece", {size_reply(0, 8192), size_reply(0, 8192)}, kv::KVM_WORK_FAILED, true, 0},
      {"a piece at another offset", {size_reply(0, 8192), piece_reply(4096, 4096)}, kv::KVM_WORK_FAILED, true, 0},
      {"a piece at an offset above 4 GB", {size_reply(0, 8192), piece_reply(1ull << 32, 16)}, kv::KVM_WORK_FAILED, true, 0},
      {"a piece longer than what is missing", {size_reply(0, 10), piece_reply(0, 11)}, kv::KVM_WORK_FAILED, true, 0},
      {"a piece before the size", {piece_reply(0, 16)}, kv::KVM_WORK_FAILED, true, 0},
      {"an empty piece", {size_reply(0, 10), piece_reply(0, 0)}, kv::KVM_WORK_FAILED, true, 0},
      {"a piece after the end is ignored", {size_reply(0, 8), piece_reply(0, 8), piece_reply(8, 8)}, kv::KVM_WORK_DONE,
       false, 8},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    ClientContext c;
    kv::Tmem_download item(c.receiver.Handle(), 8, nullptr);
    item.sequence = 77;
    std::vector<std::vector<uint8_t>> asked;
    item.sender = [&](const void* p, uint32_t n) {
      const auto* b = static_cast<const uint8_t*>(p);
      asked.emplace_back(b, b + n);
      return true;
    };
    for (const auto& r : row.replies) item.on_reply(r.data(), static_cast<uint32_t>(r.size()));
    kv_test::pump_until([] { return false; }, 2);
    EXPECT_EQ(item.received.load(), row.received);
    EXPECT_EQ(item.lost.load() != 0, row.lost);
    EXPECT_EQ(item.finished.load(), row.posted != 0 ? 1 : 0);
    EXPECT_LE(item.received.load(), item.data.size());
    ASSERT_EQ(c.receiver.got.size(), row.posted != 0 ? 1u : 0u);
    if (row.posted != 0) {
      EXPECT_EQ(c.receiver.got[0].msg, row.posted);
      EXPECT_EQ(c.receiver.got[0].wparam, 77u);  // the download's sequence number, not its address
      EXPECT_EQ(c.receiver.got[0].lparam, 8);
    }
    // Every piece asked for is asked at the count received so far.
    uint64_t at = 0;
    for (const auto& a : asked) {
      ASSERT_EQ(kv::packet_command(a.data()), 1502u);
      kv::tag_piece_request asked_piece;
      ASSERT_TRUE(kv::read_piece_request(a.data(), static_cast<uint32_t>(a.size()), asked_piece));
      EXPECT_EQ(asked_piece.offset, static_cast<uint32_t>(at));
      at = std::min<uint64_t>(at + 4096, item.total.load());
    }
  }
}

// A list of many pieces is asked for ahead of what arrived (a window of pieces in flight, in
// order, never past the blob's end), so its download costs a few round trips, not one a piece.
TEST(ListDownload, PiecesAreAskedAheadInOrderNeverPastTheEnd) {
  const struct {
    uint32_t size;
    size_t asked_at_size;  // requests right after the size reply
  } rows[] = {{100, 1},
              {4096, 1},
              {20000, 5},
              {kv::kPiecesInFlight * 4096u, kv::kPiecesInFlight},
              {1000000, kv::kPiecesInFlight}};
  for (const auto& row : rows) {
    SCOPED_TRACE(row.size);
    ClientContext c;
    kv::Tmem_download item(c.receiver.Handle(), 8, nullptr);
    item.sequence = 5;
    std::vector<uint32_t> offsets;
    item.sender = [&](const void* p, uint32_t n) {
      kv::tag_piece_request asked_piece;
      EXPECT_TRUE(kv::read_piece_request(static_cast<const uint8_t*>(p), n, asked_piece));
      offsets.push_back(asked_piece.offset);
      return true;
    };
    const std::vector<uint8_t> size = size_reply(0, row.size);
    item.on_reply(size.data(), static_cast<uint32_t>(size.size()));
    EXPECT_EQ(offsets.size(), row.asked_at_size);
    // Every piece answered in order: each answer asks for at most one more.
    for (uint64_t at = 0; at < row.size && !item.finished; at += 4096) {
      const std::vector<uint8_t> piece =
          piece_reply(at, static_cast<uint16_t>(std::min<uint64_t>(4096, row.size - at)));
      item.on_reply(piece.data(), static_cast<uint32_t>(piece.size()));
    }
    EXPECT_EQ(item.complete.load(), 1);
    ASSERT_EQ(offsets.size(), (row.size + 4095) / 4096);
    for (size_t i = 0; i < offsets.size(); ++i) EXPECT_EQ(offsets[i], i * 4096);
  }
}

// Completion messages name downloads by sequence number: a late message for a download of a
// recreated queue finds nothing, even when a new download sits at the same address.
TEST(ListDownload, LateCompletionOfARecreatedQueueDoesNothing) {
  ClientContext c;
  kv::Tdirectory dir;
  c.protocol->set_directory(&dir);
  const uint32_t old_sequence = c.protocol->queue()->push(7, c.receiver.Handle(), 22, nullptr)->sequence;
  c.protocol->recreate_queue();
  kv::Tmem_download* fresh = c.protocol->queue()->push(7, c.receiver.Handle(), 22, nullptr);
  EXPECT_NE(fresh->sequence, old_sequence);
  c.protocol->on_work_done(old_sequence, 22);
  c.protocol->on_work_failed(old_sequence, 22);
  EXPECT_EQ(c.protocol->queue()->count(), 1u);
  EXPECT_TRUE(c.protocol->queue()->contains(fresh->sequence));
  // A number of another kind does nothing either.
  c.protocol->on_work_done(fresh->sequence, 9);
  EXPECT_EQ(c.protocol->queue()->count(), 1u);
}

// ---- the connection thread and the interface thread ----------------------------------------

std::atomic<int> g_markers{0};

// A condition, checked every few milliseconds without handling any event of this thread (the
// interface thread of the test is busy elsewhere).
bool without_events_until(const std::function<bool()>& done) { return kvtest::eventually(done); }

// The connection thread never waits for the interface thread: the login accepted (2128), a newer
// client (2170) and the end of the stored messages (2072) are posted, so the connection thread
// handles the next packet while the interface thread handles nothing. The next packet is one the
// dispatcher drops (a command outside the table): its count shows the thread has gone on to it.
TEST(SessionThreads, ConnectionThreadNeverWaitsForTheInterface) {
  msgtest::zlib();
  struct Row {
    const char* what;
    std::function<std::vector<uint8_t>()> first;
    bool kernel;  // on the attached kernel's connection (else the login server's, after the login request)
    uint32_t posted;
  };
  const std::vector<Row> rows = {
      {"login accepted", [] { return Bytes(success_reply(ReplyFields{})).done(); }, false, kv::KVM_LOGIN_ACCEPTED},
      {"newer client",
       [] {
         return Bytes(success_reply(ReplyFields{7, "9.9"})).done();
       },
       false, kv::KVM_NEWER_CLIENT},
      {"end of the stored messages", [] { return msgtest::delivery(2, 0, {}); }, true, kv::KVM_STORED_END},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    const std::vector<uint8_t> first = row.first();
    const std::vector<uint8_t> marker = plain_packet(11, 24);
    sesstest::ScriptServer server([&](int fd, const std::vector<uint8_t>& p) {
      if (kv::packet_command(p.data()) != 12) return;
      sesstest::ScriptServer::send_all(fd, first);
      sesstest::ScriptServer::send_all(fd, marker);
    });
    if (row.kernel) server.greet({first, marker});
    ClientContext c("127.0.0.1", server.port());
    c.protocol->local_version = "1.0";
    kv::Tdbx_imdb store;
    store.open_utf8(c.dir.path() + "/msg.db");
    kv::Tfun_message_transceiver transceiver(c.receiver.Handle(), c.protocol.get(), &store);
    kv::set_login_password(c.base.get(), u"pw");
    c.net->set_account("me");
    // The kernel's connection counts as attached from its start: it sends no login request.
    if (row.kernel) c.net->set_attached();
    c.net->connect();
    EXPECT_TRUE(without_events_until([&] { return c.protocol->drops().total() == 1; }));
    c.net->close();
    ASSERT_TRUE(c.receiver.wait_for(row.posted));
    if (row.posted == kv::KVM_NEWER_CLIENT) {
      EXPECT_EQ(c.receiver.first(row.posted)->text1, "9.9");
      EXPECT_EQ(c.receiver.first(row.posted)->text2, "http://update");
    }
  }
}

std::atomic<int> g_send_results{-1};
void on_blocking_send(kv::Tptl_protocol* protocol, const uint8_t*, uint32_t) {
  ++g_markers;
  g_send_results = static_cast<int>(kv::SendMessage(protocol->owner(), 5555, 1, 0));
}

// Signing out from the interface thread while a handler on the connection thread is blocked
// sending to the main window: the send gives up and the join returns; the message never runs.
TEST(SessionThreads, SignOutWhileTheConnectionThreadIsBlockedInASend) {
  g_markers = 0;
  g_send_results = -1;
  sesstest::ScriptServer server([&](int fd, const std::vector<uint8_t>& p) {
    if (kv::packet_command(p.data()) == 12) sesstest::ScriptServer::send_all(fd, plain_packet(12, 24));
  });
  ClientContext c("127.0.0.1", server.port());
  c.protocol->register_handler(12, &on_blocking_send);
  kv::set_login_password(c.base.get(), u"pw");
  c.net->set_account("me");
  c.net->connect();
  ASSERT_TRUE(without_events_until([] { return g_markers.load() == 1; }));
  c.net->close();  // joins the connection thread, which is inside SendMessage
  EXPECT_EQ(g_send_results.load(), 0);
  kv_test::pump_until([] { return false; }, 3);
  EXPECT_FALSE(c.receiver.has(5555));
}

// Signing out recreates the download queue while the connection thread queues downloads: the
// handler keeps the queue it took alive, so neither side touches a freed queue.
TEST(SessionThreads, QueueRecreatedWhileTheConnectionThreadQueues) {
  ClientContext c;
  c.base->my_uid = 7;
  std::atomic<bool> stop{false};
  std::thread connection([&] {
    while (!stop.load()) kv::queue_groups(c.protocol.get());  // what a handler does
  });
  for (int i = 0; i < 2000; ++i) c.protocol->recreate_queue();
  stop = true;
  connection.join();
  c.protocol->recreate_queue();
  EXPECT_EQ(c.protocol->queue()->count(), 0u);
  kv_test::pump_until([] { return false; }, 3);
}

}  // namespace
