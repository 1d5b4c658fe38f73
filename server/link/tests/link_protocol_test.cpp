// The SDK request protocol without sockets: the parameter and escape rules, every request kind
// with its reply, and the 1002 packets of posts and notices byte by byte (the services stand in
// for the kernel link and the database).
#include <gtest/gtest.h>
#include <zlib.h>

#include <algorithm>
#include <map>

#include "framework/account_packets.h"
#include "framework/command_rows.h"
#include "framework/message_packets.h"
#include "framework/packet.h"
#include "framework/satellite_packets.h"
#include "platform/codepage.h"
#include "platform/paths.h"
#include "server/link/link.h"
#include "testkit/temp_dir.h"

namespace {

using kv::link::Tsdk_protocol;

// Checks the request protocol from request text to packet bytes, with this class in place of the
// kernel and the database. It records every packet handed to it while its link is up and answers
// from two fixed users and a fixed time, so results can be compared exactly. The tests feed
// requests to Tsdk_protocol::handle, and decode unwraps a recorded packet down to its uncompressed
// body. The text rules and the address list are tested directly, by tables of inputs and expected
// values.
class FakeServices : public kv::link::Tsdk_services {
 public:
  FakeServices() {
    // A lambda without captures converts to the plain function pointer that the table holds. The
    // real zlib runs behind it, so decode can uncompress what was sent.
    api_.compress = [](unsigned char* d, unsigned long* dl, const unsigned char* s, unsigned long sl) {
      return ::compress(d, dl, s, sl);
    };
  }
  int send_to_kernel(const void* data, uint32_t length) override {
    // Returns 0 as the interface asks when there is no link, and records nothing, so a test can
    // tell a lost packet from a sent one.
    if (!link_up) return 0;
    // The bytes are copied, since the sender's buffer ends with its call.
    sent.emplace_back(static_cast<const uint8_t*>(data), static_cast<const uint8_t*>(data) + length);
    return static_cast<int>(length);
  }
  bool user_name(uint32_t uid, std::string& name) override {
    auto it = users.find(uid);
    if (it == users.end()) return false;
    name = it->second;
    return true;
  }
  uint32_t uid_by_names(const std::string& dept, const std::string& user) override {
    asked_dept = dept;
    asked_user = user;
    // Exactly one pair has a uid; every other pair gives 0, the interface's value for no user.
    return dept == "Sales" && user == "Alice" ? 1 : 0;
  }
  std::string version_text() override { return "1.0.0.1"; }
  const kv::ZlibApi* zlib() override { return &api_; }
  std::string now_text() override { return "2026-01-02 03:04:05"; }

  bool link_up = true;
  // Users that may appear as senders. Recipients are not looked up, which is why the tests can
  // post to 10001 and 10002.
  std::map<uint32_t, std::string> users = {{1, "Alice"}, {2, "Bob"}};
  std::vector<std::vector<uint8_t>> sent;
  std::string asked_dept, asked_user;

 private:
  kv::ZlibApi api_;
};

// A decoded outer 1002 with its inner body uncompressed.
struct Message {
  uint16_t kind = 0;
  uint32_t sender = 0, recipient = 0;
  // by_id starts at 9, so a field that was never filled can't pass for the expected 0.
  uint16_t count = 0, by_id = 9;
  std::string push;
  std::vector<uint8_t> body;
  // Set as the last step of decode; while it is false the other fields may be only partly filled.
  bool ok = false;
};

// Each failed check returns early with ok still false, so a test needs to assert ok before it
// reads any other field. The checks go from the outside in: outer head, outer fields, inner head,
// then the compressed body.
Message decode(const std::vector<uint8_t>& p) {
  Message m;
  // The size is tested first because the length and the command are read from the 12-byte head.
  if (p.size() < 12 || kv::load_u32(p.data()) != p.size() || kv::packet_command(p.data()) != 1002) return m;
  kv::tag_outer_message outer;
  if (kv::read_outer_message(p.data(), p.size(), outer) != kv::Touter_read::ok) return m;
  // The inner packet ends the outer one.
  if (outer.inner + outer.inner_length != p.data() + p.size()) return m;
  m.kind = outer.target_kind;
  m.sender = outer.sender;
  m.count = outer.count;
  m.by_id = outer.list_flag;
  // Just the first target is kept; the protocol sends one packet per recipient with a count of 1.
  m.recipient = outer.targets.empty() ? 0 : outer.targets[0];
  if (outer.preview_flag != 0) m.push = outer.preview;
  const uint8_t* inner = outer.inner;
  const uint16_t inner_len = outer.inner_length;
  kv::tag_inner_message in;
  // The head size is checked before the fields are read, so a short inner packet fails here.
  if (inner_len < kv::kInnerHeadSize || !kv::read_inner_message(inner, inner_len, in)) return m;
  if (kv::load_u32(inner) != inner_len || kv::packet_command(inner) != 1002 || !kv::packet_marker_ok(inner)) return m;
  // Head and packed bytes must fill the inner packet exactly: neither missing nor extra bytes are
  // accepted.
  if (kv::kInnerHeadSize + in.packed_length != inner_len) return m;
  // uncompress needs the room in advance and fails when the body is larger; afterwards the buffer
  // shrinks to the real length.
  m.body.resize(65536);
  unsigned long out = m.body.size();
  if (::uncompress(m.body.data(), &out, in.packed, in.packed_length) != Z_OK) return m;
  m.body.resize(out);
  m.ok = true;
  return m;
}

// Written out instead of taken from kSdkFontText, so changing the prefix there makes the
// comparisons here fail.
const std::string kFont = "微软雅黑^-17^0^134^0^0^0^0^|";

TEST(SdkRules, ParametersEscapesAndSplitting) {
  struct ParamRow {
    const char* request;
    const char* key;
    size_t field;
    const char* value;
  };
  // The rows cover each way a value can end: at "&", before the version with and without a space,
  // at the end of the text, and by the field size, where 4 leaves the 3 bytes "abc". A key in
  // capitals isn't found.
  const ParamRow params[] = {
      {"get /post.sdk?recv=1&send=2&msg=hi HTTP/1.1", "msg=", 4096, "hi"},
      {"get /post.sdk?recv=1&send=2&msg=hi HTTP/1.1", "recv=", 1024, "1"},
      {"get /post.sdk?msg=hiHTTP/1.1", "msg=", 4096, "hi"},
      {"get /post.sdk?msg=to the end", "msg=", 4096, "to the end"},
      {"get /post.sdk?MSG=x", "msg=", 4096, ""},
      {"get /post.sdk?send=&msg=x", "send=", 64, ""},
      {"get /post.sdk?msg=abcdef", "msg=", 4, "abc"},
  };
  for (const ParamRow& r : params) EXPECT_EQ(kv::link::sdk_get_param(r.request, r.key, r.field), r.value) << r.request;

  struct DecodeRow {
    const char* in;
    const char* out;
    bool escapes;
  };
  // Upper and lower case hex digits both decode, while an incomplete or invalid escape is copied
  // and leaves the flag false.
  const DecodeRow decodes[] = {
      {"a+b", "a b", false},      {"%41%4a%4A", "AJJ", true}, {"100%", "100%", false},
      {"%zz1", "%zz1", false},    {"%E4%BD%A0", "你", true},  {"%4", "%4", false},
  };
  for (const DecodeRow& r : decodes) {
    // Must start at false for each row, because decoding only ever sets it.
    bool esc = false;
    EXPECT_EQ(kv::link::sdk_url_decode(r.in, esc), r.out) << r.in;
    EXPECT_EQ(esc, r.escapes) << r.in;
  }

  EXPECT_EQ(kv::link::split_text("10001,10002", ',', false), (std::vector<std::string>{"10001", "10002"}));
  EXPECT_EQ(kv::link::split_text("1,,2,", ',', false), (std::vector<std::string>{"1", "2"}));
  // With stop set the empty piece ends the cutting, so the 2 after it is lost; the line before
  // shows the same gap skipped.
  EXPECT_EQ(kv::link::split_text("1,,2", ',', true), (std::vector<std::string>{"1"}));
  EXPECT_TRUE(kv::link::split_text("", ',', false).empty());
  EXPECT_EQ(kv::link::sdk_number("12abc"), 12u);
  EXPECT_EQ(kv::link::sdk_number("x1"), 0u);

  EXPECT_TRUE(kv::link::sdk_legacy_browser("get /x HTTP/1.1\nUser-Agent: Mozilla/4.0 (compatible; MSIE 8.0)"));
  // This agent has no MSIE and is recognised by Trident and "like Gecko" together.
  EXPECT_TRUE(kv::link::sdk_legacy_browser("get /x HTTP/1.1\nUser-Agent: Trident/7.0; rv:11.0) like Gecko"));
  // Gecko by itself is not enough, so this one counts as a modern browser.
  EXPECT_FALSE(kv::link::sdk_legacy_browser("get /x HTTP/1.1\nUser-Agent: Mozilla/5.0 Gecko/20100101"));
}

TEST(SdkRules, ReplyTextCountsTheLeadingLineFeed) {
  // The 7 bytes of the version and the line feed in front of them make the announced 8.
  EXPECT_EQ(kv::link::format_sdk_reply("1.0.0.1"),
            "HTTP/1.1 200 OK\nServer: Microsoft-IIS/5.0\nConnection: Keep-Alive\nContent-Length: 8\nContent-Type: "
            "text/html\n\n\n1.0.0.1");
  // The limit holds for header and text together, not for the text alone.
  EXPECT_LE(kv::link::format_sdk_reply(std::string(5000, 'x')).size(), 1023u);
}

TEST(SdkRules, AddressList) {
  const kvtest::TempDir folder("kvlink-ip");
  const std::string dir = folder.path();
  std::string path = dir + "/sdkiplist.dat";
  struct Row {
    const char* file;  // null: no file
    bool open;
    const char* address;
    bool allowed;
  };
  const Row rows[] = {
      {nullptr, false, "127.0.0.1", true},
      {nullptr, false, "127.0.0.2", true},
      {nullptr, false, "10.0.0.5", false},
      {"", false, "10.0.0.5", false},
      {"10.0.0.5\r\n10.0.0.6\r\n", false, "10.0.0.5", true},
      {"10.0.0.5\r\n10.0.0.6\r\n", false, "10.0.0.6", true},
      {"10.0.0.5\r\n10.0.0.6\r\n", false, "10.0.0.51", false},
      {"10.0.0.5\r\n10.0.0.6\r\n", false, "127.0.0.1", false},
      {"10.0.0.5\r\n\r\n10.0.0.7\r\n", false, "10.0.0.7", false},
      {"10.0.0.5", true, "192.0.2.1", true},
  };
  for (const Row& r : rows) {
    // Removes the file of the row before; otherwise a row without a file would read the old list.
    unlink(path.c_str());
    if (r.file) {
      EXPECT_TRUE(kv::write_file_atomic(path, r.file));
    }
    kv::link::Tlst_sdkip list;
    list.load(path, r.open);
    EXPECT_EQ(list.allows(r.address), r.allowed) << (r.file ? r.file : "(none)") << " " << r.address;
  }
  std::string cmd = "rm -rf '" + dir + "'";
  (void)std::system(cmd.c_str());
}

// One request with everything it should cause: the reply, the number of packets to the kernel and
// the reason it is counted under. With replied false the reply text isn't compared.
struct RequestRow {
  const char* what;
  const char* request;
  bool replied;
  const char* reply;
  size_t packets;
  const char* dropped;  // the reason the request is counted under (null: none)
};

// "ER" appears with and without a drop reason: an unknown sender is counted, an empty recipient
// list is not. The first request has exactly 20 bytes, one below the minimum. The two requests
// without a line feed are otherwise the same as ones that succeed, so the line feed alone makes
// the difference.
const RequestRow kRequests[] = {
    {"twenty bytes", "get /post.sdk?recv=1", true, "Error protocol for Korvu SDK Server", 0, kv::link::kDropSdkLength},
    {"unknown request", "get /other.sdk?recv=1&x=2 HTTP/1.1\n", true, "Error protocol for Korvu SDK Server", 0,
     kv::kDropUnknownCommand},
    {"index page", "GET / HTTP/1.1\r\nHost: x\r\n\r\n", true,
     "<html><head><title>Korvu SDK Server</title></head><body><br/><center>Korvu SDK Server is "
     "working.</center></body></html>",
     0, nullptr},
    {"post to two", "GET /post.sdk?recv=10001,10002&send=1&msg=hello HTTP/1.1\r\n", true, "OK", 2, nullptr},
    {"post from an unknown sender", "GET /post.sdk?recv=2&send=99&msg=hello HTTP/1.1\r\n", true, "ER", 0,
     kv::kDropUnknown},
    {"post without a sender", "GET /post.sdk?recv=2&msg=hello HTTP/1.1\r\n", true, "ER", 0, kv::kDropUnknown},
    {"post without recipients", "GET /post.sdk?recv=&send=1&msg=hello HTTP/1.1\r\n", true, "ER", 0, nullptr},
    {"notice",
     "GET /notify.sdk?recv=2&send=1&showtime=10&msgtype=3&showsize=300_200&showpos=2&title=T&msg=m HTTP/1.1\r\n", true,
     "OK", 1, nullptr},
    {"update 18", "GET /update.sdk?type=18 HTTP/1.1\r\n", true, "OK", 1, nullptr},
    {"update 1a", "GET /update.sdk?type=1a HTTP/1.1\r\n", true, "OK", 0, nullptr},
    {"getuid", "GET /getuid.sdk?dept=Sales&user=Alice HTTP/1.1\r\n", true, "1", 0, nullptr},
    {"getuid unknown", "GET /getuid.sdk?dept=Sales&user=Nobody HTTP/1.1\r\n", true, "0", 0, nullptr},
    {"getuid without dept", "GET /getuid.sdk?user=Alice HTTP/1.1\r\n", false, "", 0, kv::kDropShort},
    {"getuid without a line feed", "GET /getuid.sdk?dept=Sales&user=Alice HTTP/1.1", false, "", 0, kv::kDropShort},
    {"getversion", "GET /getversion.sdk? HTTP/1.1\r\n", true, "1.0.0.1", 0, nullptr},
    {"getversion without a line feed", "GET /getversion.sdk? HTTP/1.1", false, "", 0, kv::kDropShort},
};

TEST(SdkProtocol, EveryRequestKind) {
  for (const RequestRow& row : kRequests) {
    // New services and a new protocol for each row, so packets and drop counts start from zero.
    FakeServices s;
    Tsdk_protocol p(s);
    auto reply = p.handle(row.request);
    EXPECT_EQ(reply.has_value(), row.replied) << row.what;
    if (reply) {
      EXPECT_EQ(*reply, row.reply) << row.what;
    }
    EXPECT_EQ(s.sent.size(), row.packets) << row.what;
    // The total is checked as well as the single reason below, so a request counted twice or under
    // another reason fails.
    EXPECT_EQ(p.drops().total(), row.dropped ? 1u : 0u) << row.what;
    if (row.dropped) {
      EXPECT_EQ(p.drops().count(0, row.dropped), 1u) << row.what;
    }
  }
}

TEST(SdkProtocol, PostBecomesOneMessagePerRecipient) {
  FakeServices s;
  Tsdk_protocol p(s);
  // The plus sign must arrive as a space, both in the push text and in the message.
  ASSERT_EQ(p.handle("GET /post.sdk?recv=10001,10002&send=1&msg=hello+world HTTP/1.1\r\n"), std::string("OK"));
  ASSERT_EQ(s.sent.size(), 2u);
  const uint32_t recipients[] = {10001, 10002};
  for (size_t i = 0; i < 2; ++i) {
    // The packets are expected in the order of the recv list, so the index serves for both arrays.
    Message m = decode(s.sent[i]);
    ASSERT_TRUE(m.ok);
    EXPECT_EQ(m.kind, 0);
    EXPECT_EQ(m.sender, 1u);
    EXPECT_EQ(m.count, 1);
    EXPECT_EQ(m.by_id, 0);
    EXPECT_EQ(m.recipient, recipients[i]);
    EXPECT_EQ(m.push, "Alice : hello world");
    kv::TMemGet g(m.body.data(), static_cast<uint32_t>(m.body.size()));
    uint32_t a, b, snd, rcp, six;
    std::string text, time, empty;
    // The && chain reads the fields strictly from left to right and stops at the first failure, so
    // its order is the wire order of a post's body.
    ASSERT_TRUE(g.get_u32(a) && g.get_u32(b) && g.get_u32(snd) && g.get_u32(rcp) && g.get_u32(six) &&
                g.get_string(text) && g.get_string(time) && g.get_string(empty));
    // Nothing may follow the third string; an added field would show up here.
    EXPECT_EQ(g.remaining(), 0u);
    EXPECT_EQ(a, 0u);
    EXPECT_EQ(snd, 1u);
    EXPECT_EQ(rcp, recipients[i]);
    EXPECT_EQ(six, 6u);
    EXPECT_EQ(text, kFont + "hello world");
    EXPECT_EQ(time, "2026-01-02 03:04:05");
    // The third string is present but empty: its terminator has to be there for get_string to
    // succeed.
    EXPECT_TRUE(empty.empty());
  }
}

TEST(SdkProtocol, CharacterSetRule) {
  struct Row {
    std::string request;
    std::string text;
  };
  const std::string gbk_ni = "\xC4\xE3";  // the same character in the ANSI code page
  // All three must yield the same character: UTF-8 escapes from a modern browser, ANSI escapes
  // from a legacy one, and raw ANSI bytes without any escape.
  const Row rows[] = {
      {"GET /post.sdk?recv=2&send=1&msg=%E4%BD%A0 HTTP/1.1\r\nUser-Agent: Mozilla/5.0\r\n", "你"},
      {"GET /post.sdk?recv=2&send=1&msg=%C4%E3 HTTP/1.1\r\nUser-Agent: Mozilla/4.0 (compatible; MSIE 8.0)\r\n", "你"},
      {"GET /post.sdk?recv=2&send=1&msg=" + gbk_ni + " HTTP/1.1\r\n", "你"},
  };
  for (const Row& r : rows) {
    FakeServices s;
    Tsdk_protocol p(s);
    ASSERT_EQ(p.handle(r.request), std::string("OK")) << r.request;
    ASSERT_EQ(s.sent.size(), 1u);
    Message m = decode(s.sent[0]);
    ASSERT_TRUE(m.ok);
    // Skips the five 32-bit fields in front of the message, 5 * 4 = 20 bytes.
    std::string body(m.body.begin() + 20, m.body.end());
    // c_str stops at the first zero byte, so this compares the message without the time that
    // follows it.
    EXPECT_EQ(std::string(body.c_str()), kFont + r.text) << r.request;
  }
}

TEST(SdkProtocol, NoticeLayoutAndLinkFailures) {
  FakeServices s;
  Tsdk_protocol p(s);
  ASSERT_EQ(p.handle("GET /notify.sdk?recv=2&send=1&showtime=10&msgtype=3&showsize=300_200&showpos=2&title=Hi&msg=m"
                     " HTTP/1.1\r\n"),
            std::string("OK"));
  ASSERT_EQ(s.sent.size(), 1u);
  Message m = decode(s.sent[0]);
  ASSERT_TRUE(m.ok);
  // Kind 4 marks the notice in the outer packet, and the first field of the body repeats it; a
  // post has 0 in both places.
  EXPECT_EQ(m.kind, 4);
  // A notice is sent without a push text, so its flag is 0 and the string is left out.
  EXPECT_TRUE(m.push.empty());
  kv::TMemGet g(m.body.data(), static_cast<uint32_t>(m.body.size()));
  uint32_t four, zero, snd, zero2, six, snd2;
  uint16_t msgtype, showtime, showpos, w, h;
  std::string title, text, time;
  // The sender is read twice, as third and sixth field, with no recipient between them. The
  // position comes before width and height, although the request names the size first.
  ASSERT_TRUE(g.get_u32(four) && g.get_u32(zero) && g.get_u32(snd) && g.get_u32(zero2) && g.get_u32(six) &&
              g.get_u32(snd2) && g.get_u16(msgtype) && g.get_u16(showtime) && g.get_u16(showpos) && g.get_u16(w) &&
              g.get_u16(h) && g.get_string(title) && g.get_string(text) && g.get_string(time));
  EXPECT_EQ(g.remaining(), 0u);
  EXPECT_EQ(four, 4u);
  EXPECT_EQ(snd, 1u);
  EXPECT_EQ(snd2, 1u);
  EXPECT_EQ(msgtype, 3);
  EXPECT_EQ(showtime, 10);
  EXPECT_EQ(showpos, 2);
  // "300_200" is split at the underscore, with the width first.
  EXPECT_EQ(w, 300);
  EXPECT_EQ(h, 200);
  EXPECT_EQ(title, "Hi");
  EXPECT_EQ(text, kFont + "m");

  // Update sends the reload with its sub-type.
  s.sent.clear();
  ASSERT_EQ(p.handle("GET /update.sdk?type=18 HTTP/1.1\r\n"), std::string("OK"));
  ASSERT_EQ(s.sent.size(), 1u);
  ASSERT_EQ(s.sent[0].size(), 36u);
  uint8_t want[kv::kReloadPacketSize];
  kv::write_reload(want, {18});
  // The expected bytes come from the same write_reload that the protocol uses, so this checks the
  // sub-type and that the packet is passed on whole.
  EXPECT_TRUE(std::equal(s.sent[0].begin(), s.sent[0].end(), want)) << "the kernel's own reload, byte for byte";

  // Without a link, a post is not delivered; a message too large for the link is not sent.
  s.link_up = false;
  // The services return 0 bytes without a link, the sum stays 0, and the reply is therefore ER.
  EXPECT_EQ(p.handle("GET /post.sdk?recv=2&send=1&msg=x HTTP/1.1\r\n"), std::string("ER"));
  s.link_up = true;
  s.sent.clear();
  // The bytes must not compress: 10000 equal bytes would shrink far below the limit of 8192 and be
  // sent.
  std::vector<uint8_t> noise(10000);
  uint32_t x = 12345;
  for (auto& byte : noise) {
    x = x * 1103515245u + 12345u;
    // Takes higher bits of the generator, because the lowest bits of such a sequence repeat after
    // a few steps and would compress.
    byte = static_cast<uint8_t>(x >> 16);
  }
  // Called directly, since handle refuses requests of 8192 bytes and more and so could not carry
  // this body.
  EXPECT_EQ(p.send_im_packet(noise, 0, "", 1, 2), 0);
  // The return value 0 also stands for a missing link; the empty list, with the link up, shows
  // that the packet never reached the services.
  EXPECT_TRUE(s.sent.empty());
}

}  // namespace
