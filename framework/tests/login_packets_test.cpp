// The sign-in reply 12 as the login server writes it and the client reads it: each case reads back
// what was written, a cut packet reads as far as it goes and no further, the bytes lie where the
// layout puts them, and the kernel's push-out notice reads as a refusal.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "framework/commands.h"
#include "framework/login_packets.h"
#include "framework/packet.h"
#include "framework/session_packets.h"
#include "testkit/pair_checks.h"

namespace kv {
namespace {

using Bytes = std::vector<uint8_t>;

Bytes reply_of(const tag_login_reply_fields& f) {
  Tput_packet p(kCmdLogin, 8192);
  EXPECT_TRUE(write_login_reply(p, f));
  p.finish();
  return Bytes(p.data(), p.data() + p.length());
}

// The expected bytes, written out field by field.
struct Wire {
  Bytes b;
  Wire& u16(uint16_t v) {
    b.push_back(static_cast<uint8_t>(v));
    b.push_back(static_cast<uint8_t>(v >> 8));
    return *this;
  }
  Wire& u32(uint32_t v) { return u16(static_cast<uint16_t>(v)).u16(static_cast<uint16_t>(v >> 16)); }
  Wire& text(const std::string& s) {
    b.insert(b.end(), s.begin(), s.end());
    b.push_back(0);
    return *this;
  }
};

tag_login_grant grant_case() {
  tag_login_grant g;
  g.p2p_port = 6800;
  g.max_size = 2048;
  g.offline_max_size = 1024;
  g.group_max_size = 512;
  g.force_server = 1;
  g.disk_sizes[0] = 100;
  g.disk_sizes[1] = 200;
  g.disk_sizes[2] = 300;
  g.permission = "101010101010101010101010";
  g.company = "Korvu Ltd";
  g.report = "report";
  g.no_file_server = 0;
  g.clear = 0;
  g.file_server = "files.example";
  g.file_port = 6700;
  g.desk_port = 6900;
  g.no_long_message = 1;
  g.no_club = 0;
  g.no_emoji = 1;
  g.data_version = 77;
  g.kernel_port = 6866;
  g.ad_on = 1;
  g.ad_url = "http://ads.example/a";
  g.ad_width = 120;
  g.ad_option = 1;
  g.ad_refresh = 30;
  g.web_port = 8080;
  return g;
}

tag_login_reply_fields signed_in_case() {
  return {.uid = 42,
          .name = "alice",
          .show = "Alice A.",
          .sex = "f",
          .version = "1.2.3",
          .update_url = "http://up.example",
          .grant = grant_case()};
}

struct Row {
  const char* what;
  tag_login_reply_fields fields;
  Tlogin_reply_read read_as;
};

std::vector<Row> rows() {
  tag_login_reply_fields clear = signed_in_case();
  clear.grant.clear = 1;
  clear.grant.file_server.clear();
  tag_login_reply_fields no_server = signed_in_case();
  no_server.grant.no_file_server = 1;
  no_server.grant.clear = 0;
  no_server.grant.file_server.clear();
  no_server.grant.file_port = 0;
  return {
      {"signed in, a file server with its address", signed_in_case(), Tlogin_reply_read::signed_in},
      {"signed in, a file server without its address", clear, Tlogin_reply_read::signed_in},
      {"signed in, no file server", no_server, Tlogin_reply_read::signed_in},
      {"refused with the server's version",
       {.refused = true, .reason = 3, .version = "1.2.3", .update_url = "http://up.example"},
       Tlogin_reply_read::refused},
      {"refused bare (the deny list)", {.refused = true, .reason = 6, .bare = true}, Tlogin_reply_read::refused},
  };
}

TEST(LoginPackets, EachReplyReadsBackWhatWasWritten) {
  for (const Row& r : rows()) {
    SCOPED_TRACE(r.what);
    const Bytes b = reply_of(r.fields);
    kvtest::expect_pair_head(b, kCmdLogin);
    tag_login_reply_fields got;
    EXPECT_EQ(read_login_reply(b.data(), b.size(), got), r.read_as);
    EXPECT_EQ(got, r.fields);
  }
}

// A cut reply never reads as more than it holds: below its result and reason nothing, a signed-in
// one cut in its texts or after them never as signed in, a refusal as a refusal with what it has.
TEST(LoginPackets, ACutReplyReadsAsFarAsItGoes) {
  for (const Row& r : rows()) {
    SCOPED_TRACE(r.what);
    const Bytes b = reply_of(r.fields);
    for (size_t n = 0; n < b.size(); ++n) {
      const Bytes cut(b.begin(), b.begin() + static_cast<long>(n));
      tag_login_reply_fields got;
      const Tlogin_reply_read read = read_login_reply(cut.data(), n, got);
      if (n < 24) {
        EXPECT_EQ(read, Tlogin_reply_read::cut_head) << "cut at " << n;
      } else if (r.read_as == Tlogin_reply_read::refused) {
        EXPECT_EQ(read, Tlogin_reply_read::refused) << "cut at " << n;
        EXPECT_EQ(got.reason, r.fields.reason);
      } else {
        EXPECT_TRUE(read == Tlogin_reply_read::cut_texts || read == Tlogin_reply_read::cut_grant) << "cut at " << n;
      }
    }
  }
  // Where a signed-in reply's texts end, the grant begins.
  const Bytes b = reply_of(signed_in_case());
  const size_t texts_end = 28 + std::string("alice").size() + 1 + std::string("Alice A.").size() + 1 + 2 +
                           std::string("1.2.3").size() + 1 + std::string("http://up.example").size() + 1;
  tag_login_reply_fields got;
  EXPECT_EQ(read_login_reply(b.data(), texts_end - 1, got), Tlogin_reply_read::cut_texts);
  EXPECT_EQ(read_login_reply(b.data(), texts_end, got), Tlogin_reply_read::cut_grant);
  EXPECT_EQ(got.name, "alice");
}

TEST(LoginPackets, TheBytesLieWhereTheLayoutPutsThem) {
  struct LayoutRow {
    const char* what;
    tag_login_reply_fields fields;
    Bytes body;  // everything after the 12-byte head
  };
  tag_login_reply_fields no_server = signed_in_case();
  no_server.grant.no_file_server = 1;
  no_server.grant.file_server.clear();
  no_server.grant.file_port = 0;
  auto signed_in_body = [](bool with_server) {
    Wire w;
    w.u32(540).u32(0).u32(0).u32(42);
    w.text("alice").text("Alice A.").text("f").text("1.2.3").text("http://up.example");
    w.u16(6800).u16(2048).u16(1024).u16(512).u32(1).u32(100).u32(200).u32(300);
    w.text("101010101010101010101010").text("Korvu Ltd").text("report");
    if (with_server) {
      w.u32(0).u32(0).text("files.example").u16(6700);
    } else {
      w.u32(1);
    }
    w.u32(0).u32(0).u16(6900).u32(1).u32(0).u32(1).u32(77).u16(6866);
    w.u32(1).text("http://ads.example/a").u16(120).u32(1).u32(30).u16(8080);
    return w.b;
  };
  const LayoutRow layout[] = {
      {"signed in, a file server with its address", signed_in_case(), signed_in_body(true)},
      {"signed in, no file server", no_server, signed_in_body(false)},
      {"refused with the server's version",
       {.refused = true, .reason = 3, .uid = 0, .version = "1.2.3", .update_url = "http://up"},
       Wire{}.u32(540).u32(1).u32(3).u32(0).text("1.2.3").text("http://up").u16(0).u32(0).b},
      {"refused bare", {.refused = true, .reason = 6, .bare = true}, Wire{}.u32(540).u32(1).u32(6).u32(0).b},
  };
  for (const LayoutRow& r : layout) {
    SCOPED_TRACE(r.what);
    const Bytes b = reply_of(r.fields);
    ASSERT_GE(b.size(), kPacketHeadSize);
    EXPECT_EQ(Bytes(b.begin() + kPacketHeadSize, b.end()), r.body);
  }
  EXPECT_EQ(reply_of({.refused = true, .reason = 6, .bare = true}).size(), kLoginReplyBareSize);
}

// The reader cuts each text to its limit less one byte; the writer sends it whole.
TEST(LoginPackets, LongTextsAreCutToTheirLimits) {
  tag_login_reply_fields f = signed_in_case();
  f.name = std::string(300, 'n');
  f.grant.company = std::string(400, 'c');
  f.grant.ad_url = std::string(2000, 'u');
  const Bytes b = reply_of(f);
  tag_login_reply_fields got;
  ASSERT_EQ(read_login_reply(b.data(), b.size(), got), Tlogin_reply_read::signed_in);
  EXPECT_EQ(got.name, std::string(kLoginNameCut - 1, 'n'));
  EXPECT_EQ(got.grant.company, std::string(kLoginCompanyCut - 1, 'c'));
  EXPECT_EQ(got.grant.ad_url, std::string(kLoginAdUrlCut - 1, 'u'));
  EXPECT_EQ(got.grant.web_port, 8080) << "the fields after a cut text are still read";
}

// The kernel's push-out notice shares the command: the client reads it as a refusal for its reason.
TEST(LoginPackets, ThePushOutNoticeReadsAsARefusal) {
  Bytes b(kPushOutSize);
  write_push_out(b.data(), 42);
  tag_login_reply_fields got;
  ASSERT_EQ(read_login_reply(b.data(), b.size(), got), Tlogin_reply_read::refused);
  EXPECT_EQ(got.reason, kPushOutReason);
  EXPECT_EQ(got.uid, 42u);
  EXPECT_TRUE(got.bare);
  EXPECT_TRUE(got.version.empty());
}

}  // namespace
}  // namespace kv
