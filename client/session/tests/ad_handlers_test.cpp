// The focus advert answers and advert notices as the kernel sends them: the focus file written
// (owner-only) and announced, the chat-window advert settings stored, the notice passed on, and
// every packet cut short dropped.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>
#include <vector>

#include "client/session/ptl_handlers.h"
#include "client/session/tests/session_test_support.h"
#include "framework/ad_packets.h"
#include "platform/paths.h"

namespace {

using namespace kv;

// Builds advert packets with the framework's writers, hands them to the protocol object's dispatch
// as an attached connection would, and checks the posted messages, the focus file and the chat
// advert settings. A fresh client per packet keeps a file or setting of one bad packet from hiding
// what the next one does. Where one client gets two packets, the recorded messages are cleared in
// between, so that the first announcement cannot pass for the second.
std::vector<uint8_t> focus_packet(const std::string& text) { return write_ad_focus(text); }

// The writer returns its bytes in a string; copying by range keeps zero bytes that a C string copy
// would stop at.
std::vector<uint8_t> settings_packet(const tag_ad_settings& s) {
  const std::string b = write_ad_settings(s);
  return std::vector<uint8_t>(b.begin(), b.end());
}

std::vector<uint8_t> notice_packet(uint32_t kind) {
  std::vector<uint8_t> p(kAdNoticeSize, 0);
  write_ad_notice(p.data(), static_cast<uint16_t>(kind));
  return p;
}

struct Client {
  sesstest::ClientContext c;
  std::string focus_file() const { return c.base->appdata_folder() + "/misc/ad/focus.ini"; }
  // The length is apart from the vector's size, so a packet can be announced shorter than its
  // buffer. The pump's condition never holds: it runs only to let posted messages reach the
  // receiver.
  void deliver(std::vector<uint8_t> p, uint32_t length) {
    c.protocol->dispatch_command(p.data(), length, kv::kNetAttached);
    kv_test::pump_until([] { return false; }, 2);
  }
  void deliver(const std::vector<uint8_t>& p) { deliver(p, static_cast<uint32_t>(p.size())); }
};

TEST(AdHandlers, FocusTextIsWrittenOwnerOnlyAndAnnounced) {
  Client k;
  // The percent signs and CR LF pairs must come through byte for byte, so formatting or line-end
  // conversion on the way to the file would show.
  const std::string text = "[focus]\r\nurl=http://x/?a=%1&b=%2\r\nuseparams=1\r\n";
  k.deliver(focus_packet(text));
  ASSERT_TRUE(k.c.receiver.wait_for(KVM_AD_FOCUS_REPLY));
  std::string got;
  ASSERT_TRUE(read_file(k.focus_file(), got));
  EXPECT_EQ(got, text);
  struct stat st {};
  ASSERT_EQ(::stat(k.focus_file().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST(AdHandlers, EmptyFocusTextKeepsTheOldFile) {
  Client k;
  k.deliver(focus_packet("old"));
  ASSERT_TRUE(k.c.receiver.wait_for(KVM_AD_FOCUS_REPLY));
  k.c.receiver.got.clear();
  k.deliver(focus_packet(""));
  EXPECT_FALSE(k.c.receiver.has(KVM_AD_FOCUS_REPLY));
  std::string got;
  ASSERT_TRUE(read_file(k.focus_file(), got));
  EXPECT_EQ(got, "old");
}

TEST(AdHandlers, BadFocusPacketsAreDropped) {
  const auto good = focus_packet("abcdef");
  struct Row {
    const char* what;
    std::vector<uint8_t> p;
    uint32_t length;
  } rows[] = {
      {"shorter than the head", good, 19},
      {"one byte of text short", good, static_cast<uint32_t>(good.size() - 1)},
      {"offset inside the head",
       [&] {
         auto p = good;
         // Offset 8 would take the text out of the packet's own head.
         set_ad_focus_place(p.data(), 8, 6);
         return p;
       }(),
       static_cast<uint32_t>(good.size())},
      {"offset past the end",
       [&] {
         auto p = good;
         set_ad_focus_place(p.data(), 4000, 6);
         return p;
       }(),
       static_cast<uint32_t>(good.size())},
      {"length wrapping round",
       [&] {
         auto p = good;
         // Added in 32 bits, offset and length wrap to the head size less 16, which looks as if it
         // ended inside the packet.
         set_ad_focus_place(p.data(), kAdFocusHeadSize, 0xFFFFFFF0u);
         return p;
       }(),
       static_cast<uint32_t>(good.size())},
  };
  for (Row& r : rows) {
    Client k;
    // The head states the same length as the call, so the two never disagree and the packet has to
    // be refused for its contents or its shortness.
    write_packet_head(r.p.data(), kCmdAdFocus, r.length);
    k.deliver(r.p, r.length);
    EXPECT_FALSE(k.c.receiver.has(KVM_AD_FOCUS_REPLY)) << r.what;
    EXPECT_FALSE(file_exists(k.focus_file())) << r.what;
  }
}

TEST(AdHandlers, SettingsAreStoredWithTheAddressBounded) {
  Client k;
  tag_ad_settings s;
  s.enabled = 1;
  s.second = 1;
  s.width = 180;
  s.refresh = 30;
  s.address = std::string(1500, 'a');
  k.deliver(settings_packet(s));
  ASSERT_TRUE(k.c.receiver.wait_for(KVM_AD_SETTINGS));
  EXPECT_TRUE(k.c.base->is_chat_ad_enabled());
  EXPECT_EQ(k.c.base->get_chat_ad_width(), 180u);
  EXPECT_EQ(k.c.base->get_chat_ad_refresh(), 30u);
  // The option is the settings' second value, not the enabled one.
  EXPECT_EQ(k.c.base->get_chat_ad_option(), 1);
  std::string url;
  ASSERT_TRUE(k.c.base->get_chat_ad_url(&url));
  EXPECT_EQ(url.size(), kAdSettingsAddressLimit);
}

TEST(AdHandlers, SettingsCutShortAreDropped) {
  tag_ad_settings s;
  s.enabled = 1;
  s.width = 100;
  s.address = "http://ad/";
  const auto full = settings_packet(s);
  // 12 is the bare packet head; the last cut lacks a single byte.
  for (uint32_t length = 12; length < full.size(); ++length) {
    Client k;
    auto p = full;
    write_packet_head(p.data(), kCmdMultiRelay, length);
    k.deliver(p, length);
    EXPECT_FALSE(k.c.receiver.has(KVM_AD_SETTINGS)) << length;
    EXPECT_FALSE(k.c.base->is_chat_ad_enabled()) << length;
  }
}

TEST(AdHandlers, NoticePassesTheKindOnAndShortOnesAreDropped) {
  Client k;
  k.deliver(notice_packet(7));
  ASSERT_TRUE(k.c.receiver.wait_for(KVM_AD_NOTICE));
  EXPECT_EQ(k.c.receiver.first(KVM_AD_NOTICE)->wparam, 7u);
  k.c.receiver.got.clear();
  auto p = notice_packet(8);
  write_packet_head(p.data(), kCmdAdNotice, 19);
  k.deliver(p, 19);
  EXPECT_FALSE(k.c.receiver.has(KVM_AD_NOTICE));
}

}  // namespace
