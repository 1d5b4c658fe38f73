// The chat window's store of inserted pictures and voice clips.
#include <gtest/gtest.h>

#include "client/store/temp_custom.h"

namespace {

// Lookups in an empty store, a negative number included, give null, and clearing it is allowed.
TEST(TempCustom, EmptyStoreFindsNothingAndClearsQuietly) {
  kv::Tfun_temp_custom store(7);
  EXPECT_EQ(store.find(0), nullptr);
  EXPECT_EQ(store.find(-1), nullptr);
  store.clear();
  EXPECT_EQ(store.size(), 0u);
  EXPECT_EQ(store.window(), 7u);
}

// The second add is dropped whole: neither its path nor its flag and sizes overwrite the first
// node, and the count stays 1.
TEST(TempCustom, SecondNodeUnderOneNumberKeepsTheFirst) {
  kv::Tfun_temp_custom store(1);
  store.add(u"/tmp/a.png", 5, 1, 60, 30);
  store.add(u"/tmp/b.snd", 5, 0, 0, 0);
  ASSERT_EQ(store.size(), 1u);
  const auto* node = store.find(5);
  ASSERT_NE(node, nullptr);
  EXPECT_EQ(node->path, u"/tmp/a.png");
  EXPECT_EQ(node->delete_after_pack, 1);
  EXPECT_EQ(node->width, 60u);
  EXPECT_EQ(node->height, 30u);
}

TEST(TempCustom, PathsAndNumbersAsGiven) {
  const std::u16string long_path(300, u'x');
  struct Row {
    std::u16string path;
    int32_t number;
    std::u16string stored;
  } rows[] = {
      {u"/p/clip.snd", 1, u"/p/clip.snd"},
      {std::u16string(u"/p/a.png\0junk", 13), 2, u"/p/a.png"},  // up to the terminator
      {long_path, 3, long_path.substr(0, 259)},                 // cut to the record's width
      {u"/p/neg.png", -4, u"/p/neg.png"},                       // numbers compare as signed
  };
  // All nodes are added before the first lookup, so each search has to pick its node from among
  // the others.
  kv::Tfun_temp_custom store(0);
  for (const auto& r : rows) store.add(r.path, r.number, 0, 0, 0);
  for (const auto& r : rows) {
    SCOPED_TRACE(r.number);
    const auto* node = store.find(r.number);
    ASSERT_NE(node, nullptr);
    EXPECT_EQ(node->path, r.stored);
    // The node keeps its number unsigned while find() takes a signed one, so -4 is held as
    // 4294967292 and must still be found by -4.
    EXPECT_EQ(node->number, static_cast<uint32_t>(r.number));
  }
  // Number 1 was found just above, so the null below shows that clearing removed it.
  store.clear();
  EXPECT_EQ(store.find(1), nullptr);
  EXPECT_EQ(store.size(), 0u);
}

}  // namespace
