// The cloud-disk cache: change notices, lookups, search, sorting, used totals and quotas.
#include <gtest/gtest.h>

#include <cstring>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "client/transfer/core/edisk_list.h"

namespace kv {
namespace {

// Builds a notice the way the list takes it, as a record whose ownership can be handed over. The
// path is narrow UTF-8 text, which the list converts for its UTF-16 entries.
std::unique_ptr<tag_edisk_notice> notice(uint16_t kind, const char* path, uint32_t value = 0) {
  auto n = std::make_unique<tag_edisk_notice>();
  n->kind = kind;
  // The copy stops one byte short of the field, relying on the zeroed record from make_unique for
  // the terminator of a long path.
  std::strncpy(n->path, path, sizeof n->path - 1);
  n->value = value;
  return n;
}

struct NoticeRow {
  const char* name;
  uint16_t kind;
  const char* path;
  size_t expect_count;  // entries of the shared area afterwards (it starts with \a.txt and \docs)
};

// Each row starts from two entries, so 3 means one was added, 1 that one was removed and 2 that
// the notice had no effect. A removal has to match the kind of the entry as well as its path.
TEST(EdiskList, ChangeNoticesApplyByKind) {
  const NoticeRow rows[] = {
      {"file added", kEdiskFileAdded, "\\new.txt", 3},
      {"file removed", kEdiskFileRemoved, "\\a.txt", 1},
      {"folder added", kEdiskFolderAdded, "\\\xe6\x96\x87\xe6\xa1\xa3", 3},
      {"folder removed", kEdiskFolderRemoved, "\\docs", 1},
      {"a file notice does not remove a folder", kEdiskFileRemoved, "\\docs", 2},
      {"a path that is not cached", kEdiskFileRemoved, "\\none.txt", 2},
      {"kind 4 changes nothing", 4, "\\a.txt", 2},
  };
  for (const NoticeRow& row : rows) {
    SCOPED_TRACE(row.name);
    Trun_edisklist list;
    list.add_file_now(u"\\a.txt", kDiskShared, 10);
    list.add_folder_now(u"\\docs", kDiskShared);
    list.apply_share_disk_notice(notice(row.kind, row.path, 77));  // the record is freed either way
    EXPECT_EQ(list.count(kDiskShared), row.expect_count);
    // These notices carry no area of their own and must touch the shared one only.
    EXPECT_EQ(list.count(kDiskDept), 0u);
  }
  Trun_edisklist list;
  // 4000000000 is above the largest signed 32-bit number, 2147483647, so a signed step between the
  // notice and the entry would spoil the size.
  list.apply_share_disk_notice(notice(kEdiskFileAdded, "\\big.bin", 4000000000u));
  ASSERT_NE(list.find(u"\\big.bin", false, kDiskShared), nullptr);
  EXPECT_EQ(list.find(u"\\big.bin", false, kDiskShared)->size, 4000000000u);
  auto dept = std::make_unique<tag_edisk_dept_notice>();
  dept->did = 99;  // not compared with the own departments
  dept->kind = kEdiskFolderAdded;
  std::strcpy(dept->path, "\\plans");
  list.apply_dept_disk_notice(std::move(dept));
  EXPECT_NE(list.find(u"\\plans", true, kDiskDept), nullptr);
}

TEST(EdiskList, RenameNoticeRenamesOnlyACachedEntryOfItsKind) {
  Trun_edisklist list;
  list.add_folder_now(u"\\old", kDiskPersonal);
  // The folder flag selects the kind of entry to look for, and the record passes to the list with
  // the call.
  auto rename = [&](const char* from, const char* to, uint8_t folder) {
    auto n = std::make_unique<tag_edisk_rename_notice>();
    n->disk_type = kDiskPersonal;
    std::strcpy(n->old_path, from);
    std::strcpy(n->new_path, to);
    n->folder = folder;
    list.apply_rename_notice(std::move(n));
  };
  rename("\\old", "\\file", 0);  // a file of that path is not cached
  EXPECT_NE(list.find(u"\\old", true, kDiskPersonal), nullptr);
  // A rename of an unknown path must not create an entry under the new name, which the count of 1
  // at the end confirms.
  rename("\\missing", "\\x", 1);
  rename("\\old", "\\new", 1);
  EXPECT_EQ(list.find(u"\\old", true, kDiskPersonal), nullptr);
  EXPECT_NE(list.find(u"\\new", true, kDiskPersonal), nullptr);
  EXPECT_EQ(list.count(kDiskPersonal), 1u);
}

// The name is compared with the last part of the path, and size and area must match too.
TEST(EdiskList, FindFileMatchesNameAndSizeInAnyFolder) {
  Trun_edisklist list;
  list.add_file_now(u"\\a\\b\\report.doc", kDiskDept, 5);
  EXPECT_NE(list.find_file(u"report.doc", 5, kDiskDept), nullptr);
  EXPECT_EQ(list.find_file(u"report.doc", 6, kDiskDept), nullptr);
  EXPECT_EQ(list.find_file(u"report.doc", 5, kDiskShared), nullptr);
  // "b" is only a folder inside the stored path, with no entry of its own.
  EXPECT_EQ(list.find_file(u"b", 0, kDiskDept), nullptr);
}

// There are 5 shared and 7 personal matches, 12 in all. The limit of 8 is filled with the 7
// personal ones first, leaving room for one shared entry, although the shared files were added
// earlier.
TEST(EdiskList, SearchTakesAtMostEightPersonalFirst) {
  Trun_edisklist list;
  for (int i = 0; i < 5; ++i) list.add_file_now(u"\\share" + std::u16string(1, u'0' + i) + u".txt", kDiskShared, 1);
  for (int i = 0; i < 6; ++i) list.add_file_now(u"\\mine" + std::u16string(1, u'0' + i) + u".txt", kDiskPersonal, 1);
  list.add_file_now(u"\\Upper.TXT", kDiskPersonal, 1);
  std::vector<tag_edisk_node*> out;
  list.search(u".TXT", out);  // the case of neither side counts
  ASSERT_EQ(out.size(), 8u);
  for (int i = 0; i < 7; ++i) EXPECT_EQ(out[static_cast<size_t>(i)]->disk_type, kDiskPersonal);
  EXPECT_EQ(out[7]->disk_type, kDiskShared);
  out.clear();
  list.search(u"upper", out);  // a stored path with capitals is found by its lower-case text
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0]->path, u"\\Upper.TXT");
  out.clear();
  // An empty text matches every entry, so the limit applies again.
  list.search(u"", out);
  EXPECT_EQ(out.size(), 8u);
}

// The last row differs from the stored emoji only in the second half of its surrogate pair (DE01
// against DE00), so comparing the first half alone would find it wrongly. The row "\abc" checks
// that a match cannot run past the end of a shorter path.
TEST(EdiskList, SearchMatchesTextsOutsideAsciiAndSurrogatePairs) {
  Trun_edisklist list;
  list.add_file_now(u"\\\u00c4rger\\\U0001F600 Photo.JPG", kDiskDept, 1);
  list.add_folder_now(u"\\ab", kDiskShared);
  struct Row {
    std::u16string text;
    size_t found;
  } rows[] = {
      {u"\u00c4rger", 1},        // a letter outside ASCII, as stored
      {u"\U0001F600 photo", 1},  // a surrogate pair followed by letters of either case
      {u"\\AB", 1},              // the whole path
      {u"\\abc", 0},             // longer than the only path it starts
      {u"\U0001F601", 0},
  };
  for (size_t i = 0; i < std::size(rows); ++i) {
    std::vector<tag_edisk_node*> out;
    list.search(rows[i].text, out);
    EXPECT_EQ(out.size(), rows[i].found) << "row " << i;
  }
}

// Kind counts before length: the folder "\a\b" stands ahead of the files, and among those "\x.bin"
// with 6 characters precedes "\a\long-name.bin" with 16.
TEST(EdiskList, SortPutsFoldersFirstThenShorterPathsAndUsedCountsFiles) {
  Trun_edisklist list;
  list.add_file_now(u"\\a\\long-name.bin", kDiskShared, 100);
  list.add_folder_now(u"\\a\\b", kDiskShared);
  list.add_file_now(u"\\x.bin", kDiskShared, 23);
  list.add_folder_now(u"\\a", kDiskShared);
  list.sort(kDiskShared);
  std::vector<std::u16string> order;
  for (size_t i = 0; i < list.count(kDiskShared); ++i) order.push_back(list.at(kDiskShared, i)->path);
  EXPECT_EQ(order, (std::vector<std::u16string>{u"\\a", u"\\a\\b", u"\\x.bin", u"\\a\\long-name.bin"}));
  // Entries added directly are totalled by this call: 100 + 23 = 123, with the folders adding
  // nothing.
  list.update_used_share();
  EXPECT_EQ(list.used(kDiskShared), 123u);
  EXPECT_EQ(list.used(kDiskPersonal), 0u);
}

// The limit counts the leading backslash: kPath letters after it make kPath + 1 units and are
// refused, while kPath - 1 letters make exactly kPath and still fit. A refused entry is reported
// as a null pointer.
TEST(EdiskList, RefusesUnknownAreasAndOverlongPathsAndFormatsDates) {
  Trun_edisklist list;
  EXPECT_EQ(list.add_file_now(u"\\a", 3, 1), nullptr);
  EXPECT_EQ(list.add_file_now(u"\\" + std::u16string(tag_edisk_node::kPath, u'x'), kDiskShared, 1), nullptr);
  EXPECT_NE(list.add_file_now(u"\\" + std::u16string(tag_edisk_node::kPath - 1, u'x'), kDiskShared, 1), nullptr);
  std::tm when{};
  // A tm counts years from 1900 and months from 0, so 124 and 0 mean January 2024.
  when.tm_year = 124;
  when.tm_mon = 0;
  when.tm_mday = 5;
  when.tm_hour = 7;
  tag_edisk_node* e = list.add(kDiskDept, u"\\f", 0, true, when);
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(e->date, "2024-01-05 07:00:00");
  list.set_quota(kQuotaPersonal, 300);
  EXPECT_EQ(list.quota(kQuotaPersonal), 300u);
  // Each quota is kept separately, and one that was never set reads as 0.
  EXPECT_EQ(list.quota(kQuotaShared), 0u);
  list.clear();
  EXPECT_EQ(list.count(kDiskDept), 0u);
}

}  // namespace
}  // namespace kv
