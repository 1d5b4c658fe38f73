// The auto-reply store: texts per index and the font file.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "client/foundation/autoreply.h"
#include "platform/paths.h"
#include "testkit/temp_dir.h"

namespace kv {
namespace {

// Fills a per-user folder below `scratch` (removed with it); its path.
std::string make_user_dir(const kvtest::TempDir& scratch, bool with_files) {
  // The reference is into scratch, so the folder lasts only as long as that object. Each test
  // keeps its TempDir in a local of its own until the store is done with.
  const std::string& dir = scratch.path();
  make_dirs(join_path(dir, "autoreply"));
  if (with_files) {
    for (int i = 1; i <= 3; ++i) {
      // File names count from 1 and the store's indexes from 0, so index 1 is reply02.txt with the
      // text "text 2".
      EXPECT_TRUE(write_file_atomic(join_path(dir, "autoreply/reply0" + std::to_string(i) + ".txt"), "text " + std::to_string(i)));
    }
    // Only reply02 gets a font key, which leaves indexes 0 and 2 to show what a missing key does.
    // The byte-order mark and the CRLF line ends must survive a later change of the file.
    EXPECT_TRUE(write_file_atomic(join_path(dir, "autoreply/reply_font.ini"), "\xEF\xBB\xBF[font]\r\nreply02=Sans^12\r\n"));
  }
  return dir;
}

TEST(AutoReply, ReadAndWritePerIndex) {
  const kvtest::TempDir scratch("autoreply");
  std::string dir = make_user_dir(scratch, true);
  Tfun_autoreply store(dir);
  // The starting value 3 is one past the last reply index, 2.
  EXPECT_EQ(store.selected_reply.load(), 3u);
  struct Case {
    int write_index;
    const char16_t* text;
  } cases[] = {{1, u"away \u4E2D"}, {0, u"first"}, {2, u"third"}};
  std::u16string expect[3] = {u"text 1", u"text 2", u"text 3"};
  // The writes go in the order 1, 0, 2, and all three replies are read back after each, so a write
  // that lands in a neighbour's file shows at once.
  for (const Case& c : cases) {
    EXPECT_TRUE(store.write_reply(c.write_index, c.text));
    expect[c.write_index] = c.text;
    for (int n = 0; n < 3; ++n) {
      // The seed tells a read that leaves the text alone from one that delivers something.
      std::u16string out = u"untouched";
      store.read_reply(n, out);
      EXPECT_EQ(out, expect[n]) << "after writing " << c.write_index << ", reply " << n;
    }
  }
  std::string bytes;
  read_file(join_path(dir, "autoreply/reply02.txt"), bytes);
  EXPECT_EQ(bytes, "away \xE4\xB8\xAD") << "UTF-8 without a byte-order mark";
  // Other indexes read and write nothing.
  for (int n : {-1, 3}) {
    std::u16string out = u"untouched";
    store.read_reply(n, out);
    EXPECT_EQ(out, u"untouched");
    EXPECT_FALSE(store.write_reply(n, u"x"));
  }
}

TEST(AutoReply, MissingEmptyAndLongFiles) {
  const kvtest::TempDir scratch("autoreply");
  std::string dir = make_user_dir(scratch, false);
  Tfun_autoreply store(dir);
  std::u16string out = u"untouched";
  store.read_reply(0, out);
  EXPECT_EQ(out, u"untouched");
  // Writing needs an existing reply file: without one the call fails and creates nothing.
  EXPECT_FALSE(store.write_reply(0, u"x"));
  EXPECT_FALSE(file_exists(join_path(dir, "autoreply/reply01.txt")));
  EXPECT_TRUE(write_file_atomic(join_path(dir, "autoreply/reply02.txt"), ""));
  store.read_reply(1, out);
  // An empty file counts like a missing one, so the seed from the first read is still there.
  EXPECT_EQ(out, u"untouched");
  EXPECT_TRUE(write_file_atomic(join_path(dir, "autoreply/reply03.txt"), std::string(5000, 'a')));
  store.read_reply(2, out);
  // A reply is cut at 4096 characters; the other 904 of the 5000 are dropped.
  EXPECT_EQ(out, std::u16string(4096, u'a'));
}

TEST(AutoReply, Fonts) {
  const kvtest::TempDir scratch("autoreply");
  std::string dir = make_user_dir(scratch, true);
  Tfun_autoreply store(dir);
  std::u16string font = u"untouched";
  // The font file exists here but has no reply01 key, and that alone makes the call fail.
  EXPECT_FALSE(store.get_reply_font(0, font));
  EXPECT_TRUE(store.get_reply_font(1, font));
  EXPECT_EQ(font, u"Sans^12");
  EXPECT_TRUE(store.set_reply_font(0, "Serif^10^\xE5\xAE\x8B"));
  std::string utf8;
  EXPECT_TRUE(store.get_reply_font_utf8(0, utf8));
  EXPECT_EQ(utf8, "Serif^10^\xE5\xAE\x8B");
  std::string bytes;
  read_file(join_path(dir, "autoreply/reply_font.ini"), bytes);
  EXPECT_EQ(bytes, "\xEF\xBB\xBF[font]\r\nreply01=Serif^10^\xE5\xAE\x8B\r\nreply02=Sans^12\r\n")
      << "a missing key goes to the top of its section";
  const kvtest::TempDir fresh_scratch("autoreply");
  std::string fresh = make_user_dir(fresh_scratch, false);
  Tfun_autoreply empty(fresh);
  // Unlike a reply text, the font file is created when missing, with byte-order mark and section
  // line.
  EXPECT_TRUE(empty.set_reply_font(2, "F"));
  read_file(join_path(fresh, "autoreply/reply_font.ini"), bytes);
  EXPECT_EQ(bytes, "\xEF\xBB\xBF[font]\r\nreply03=F\r\n");
}

// The replies the installation ships come each with a font, so the reply editor shows the chosen
// stock reply (without a font it shows nothing).
TEST(AutoReply, EveryShippedReplyHasAFont) {
  const kvtest::TempDir scratch("autoreply");
  const std::string dir = make_user_dir(scratch, false);
  const std::string shipped = std::string(KORVU_SOURCE_DIR) + "/client/conversation/misc/default/autoreply/";
  for (const char* f : {"reply_font.ini", "reply01.txt", "reply02.txt", "reply03.txt"}) {
    std::string bytes;
    ASSERT_TRUE(read_file(shipped + f, bytes, 1 << 16)) << f;
    ASSERT_TRUE(write_file_atomic(join_path(dir, std::string("autoreply/") + f), bytes)) << f;
  }
  Tfun_autoreply store(dir);
  for (int n = 0; n < 3; ++n) {
    SCOPED_TRACE(n);
    std::u16string text;
    store.read_reply(n, text);
    EXPECT_FALSE(text.empty());
    std::string font;
    EXPECT_TRUE(store.get_reply_font_utf8(n, font));
    // The size test must come first: on a text shorter than two characters the subtraction would
    // wrap around and substr would throw.
    EXPECT_TRUE(font.size() > 2 && font.substr(font.size() - 2) == "^|") << font;
  }
}

}  // namespace
}  // namespace kv
