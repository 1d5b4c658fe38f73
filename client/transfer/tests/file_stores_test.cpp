// The file-id cache (pairs of received offers, cleared at sign-out), the broadcast file list (its
// file rewritten at every add) and the transfer texts (looked up once from the language table).
#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "client/foundation/langres.h"
#include "client/transfer/core/file_stores.h"
#include "framework/packet.h"
#include "framework/relay_packets.h"
#include "platform/paths.h"
#include "testkit/temp_dir.h"

namespace kv {
namespace {

// Drives three small stores directly, each test with its own instance. The cache tests feed in
// offers, either as a raw packet built by this helper or as a sender and key, then query by pair.
// The list and text tests work in a temporary folder, so what one leaves on disk can't reach
// another. The one piece of process-wide state touched is the language table pointer, which is put
// back straight after use.
std::vector<uint8_t> offer_packet(uint32_t sender, uint32_t key) {
  tag_p2p_address_fields f;
  f.sender = sender;
  f.receiver = 77;  // not part of the pair
  f.key = key;
  std::vector<uint8_t> p(kP2pAddressSize);
  write_p2p_address(p.data(), f);
  return p;
}

TEST(FileIdCache, KeepsEachOfferedPairUntilCleared) {
  Tfun_fileidcache cache;
  auto a = offer_packet(5, 1001);
  cache.add(a.data(), static_cast<uint32_t>(a.size()));
  cache.add(a.data(), static_cast<uint32_t>(a.size()));
  EXPECT_EQ(cache.size(), 2u) << "a second offer with the same pair adds a second entry";
  EXPECT_TRUE(cache.contains(5, 1001));
  EXPECT_FALSE(cache.contains(1001, 5)) << "sender and key are not interchangeable";
  EXPECT_FALSE(cache.contains(77, 1001)) << "the receiver is not the pair's sender";
  // The buffer is still whole; only the stated length is short, so the length argument must decide
  // the refusal.
  cache.add(a.data(), 27);
  EXPECT_EQ(cache.size(), 2u) << "a cut packet adds nothing";
  cache.clear();
  EXPECT_FALSE(cache.contains(5, 1001));
  EXPECT_EQ(cache.size(), 0u);
}

TEST(FileIdCache, TheSessionThreadAddsWhileTheWindowAsks) {
  Tfun_fileidcache cache;
  // Keys rise from 1 to 2000, so once the polling loop sees the pair (9, 2000), the earlier adds
  // are done too. The loop has no timeout: a lost last add would hang the test, not fail it.
  std::thread adder([&] {
    for (uint32_t k = 1; k <= 2000; ++k) cache.add(9, k);
  });
  while (!cache.contains(9, 2000)) (void)cache.contains(9, 1);
  adder.join();
  EXPECT_EQ(cache.size(), 2000u);
}

TEST(BroadcastFileList, StartsEmptyWithoutItsFileAndRewritesItAtEachAdd) {
  kvtest::TempDir dir;
  Trun_broadcast_filelist list(dir.path());
  EXPECT_TRUE(list.items().empty());
  EXPECT_FALSE(file_exists(list.file_path()));
  EXPECT_EQ(base_name(list.file_path()), "bdfileguid.lst");

  ASSERT_TRUE(list.add("6F9619FF-8B86-D011-B42D-00C04FC964FF"));
  std::string text;
  ASSERT_TRUE(read_file(list.file_path(), text));
  EXPECT_EQ(text, "6F9619FF-8B86-D011-B42D-00C04FC964FF\r\n");
  ASSERT_TRUE(list.add("6F9619FF-8B86-D011-B42D-00C04FC964FF"));
  ASSERT_TRUE(read_file(list.file_path(), text));
  EXPECT_EQ(text, "6F9619FF-8B86-D011-B42D-00C04FC964FF\r\n6F9619FF-8B86-D011-B42D-00C04FC964FF\r\n")
      << "a GUID added twice appears twice";
  EXPECT_FALSE(list.add("A\r\nB")) << "a line break would make two entries of one";
  EXPECT_FALSE(list.add(""));

  // A new object on the same folder, now with a trailing slash, must find the same file. Its two
  // entries also show that both refused adds left nothing on disk.
  Trun_broadcast_filelist again(dir.path() + "/");
  EXPECT_TRUE(again.contains("6F9619FF-8B86-D011-B42D-00C04FC964FF"));
  EXPECT_FALSE(again.contains("6F9619FF"));
  EXPECT_EQ(again.items().size(), 2u);
}

TEST(TransferTexts, TakesTheEighteenTextsOfTheLanguageTable) {
  kvtest::TempDir dir;
  ASSERT_TRUE(make_dirs(dir.path() + "/2052"));
  ASSERT_TRUE(write_file_atomic(dir.path() + "/2052/base.ini",
                                "[transferfileform]\r\nlbl_finish=Done\r\nlist_title_info=Info\r\n"));
  Tres_langres table;
  table.set_lang_dir(dir.path() + "/2052/");
  ASSERT_TRUE(table.load_language_file());
  // The texts are read after the old pointer is back, so they must have been fetched during
  // construction.
  Tres_langres* before = g_langres;
  g_langres = &table;
  Tres_transferfiles_class texts;
  g_langres = before;
  EXPECT_EQ(std::u16string(texts.text(Tres_transferfiles_class::lbl_finish)), u"Done");
  EXPECT_EQ(std::u16string(texts.text(Tres_transferfiles_class::list_title_info)), u"Info");
  EXPECT_EQ(std::u16string(texts.text(Tres_transferfiles_class::lbl_hour)), u"") << "a missing text is empty";
  EXPECT_STREQ(Tres_transferfiles_class::kKeys[Tres_transferfiles_class::list_title_userr],
               "transferfileform_list_title_userr");
}

}  // namespace
}  // namespace kv
