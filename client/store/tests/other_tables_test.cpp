// The extended-profile, file-transfer and photo-checksum tables.
#include <gtest/gtest.h>

#include "platform/codepage.h"
#include "store_test_util.h"

namespace {

using storetest::raw_column;
using storetest::TempDir;

// Gives each test a new store on a file in its own directory. Members are destroyed in reverse
// order, so store goes before the dir that holds its file.
class Tables : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(store.open_utf8(file())); }
  std::string file() const { return dir.file("msg.db"); }
  TempDir dir;
  kv::Tdbx_imdb store;
};

// Zeroes the whole field first, then copies at most N - 1 units, so a terminator always remains:
// with N at 32, a text of 40 characters keeps 31.
template <size_t N>
void put(char16_t (&field)[N], const std::u16string& s) {
  std::memset(field, 0, sizeof field);
  std::memcpy(field, s.data(), std::min(s.size(), N - 1) * sizeof(char16_t));
}

kv::tag_user_exte profile(uint32_t uid, uint32_t version, const std::u16string& tel, const std::u16string& others) {
  kv::tag_user_exte p;
  // Fields not set below stay zero, so the remaining texts are empty rather than indeterminate.
  std::memset(&p, 0, sizeof p);
  p.uid = uid;
  p.age = 30;
  p.extver = version;
  put(p.tel, tel);
  put(p.others, others);
  put(p.city, u"\u5317\u4eac");
  return p;
}

TEST_F(Tables, ProfilesInsertUpdateAndReadBack) {
  // All three rows use uid 5, so the second and third inserts must replace the stored profile; the
  // count of 1 after the loop proves it.
  struct Row {
    uint32_t version;
    std::u16string tel, others;
    int result;
  } rows[] = {
      {1, u"123", u"first", 1},
      {2, u"456'; drop table imexte;--", u"O'Brien \"x\"", 1},
      {3, std::u16string(40, u'9'), u"\u4e2d" + std::u16string(600, u'x'), 1},  // cut to their buffers
  };
  EXPECT_EQ(store.get_exte_version(5), 0u);
  for (const Row& r : rows) {
    auto p = profile(5, r.version, r.tel, r.others);
    EXPECT_EQ(store.insert(&p, kv::kPartExte), r.result);
    kv::tag_user_exte back;
    std::memset(&back, 0, sizeof back);
    // The record is both question and answer: uid selects the row, and the other fields are filled
    // from it.
    back.uid = 5;
    ASSERT_EQ(store.select_by_id(&back, kv::kPartExte), 1);
    EXPECT_EQ(back.extver, r.version);
    EXPECT_EQ(std::u16string(back.tel), r.tel.substr(0, 31));
    std::u16string others(back.others);
    EXPECT_EQ(others, r.others.substr(0, others.size()));
    // The limit counts UTF-8 bytes, not characters: U+4E2D takes three, so at most 508 of the 600
    // x's can follow it within 511.
    EXPECT_LE(kv::utf16_to_utf8(others).size(), 511u);
    EXPECT_EQ(std::u16string(back.city), u"\u5317\u4eac");
  }
  EXPECT_EQ(store.get_exte_version(5), 3u);
  EXPECT_EQ(raw_column(file(), "select count(*) from imexte"), std::vector<std::string>{"1"});
  kv::tag_user_exte missing;
  std::memset(&missing, 0, sizeof missing);
  missing.uid = 6;
  EXPECT_EQ(store.select_by_id(&missing, kv::kPartExte), 0);
}

kv::tag_file_data file_row(const std::string& guid, const std::u16string& local, const std::string& remote) {
  kv::tag_file_data f;
  std::memset(&f, 0, sizeof f);
  f.work_type = 1;
  f.transfer_state = 0;
  f.user_id = 77;
  // Larger than 32 bits can hold: a size narrowed on its way through the table would read back as
  // 705032704.
  f.file_size = 5000000000ULL;
  kv::set_fixed_text(f.verify_guid, sizeof f.verify_guid, guid);
  kv::set_fixed_text(f.remote_filename, sizeof f.remote_filename, remote);
  kv::set_fixed_text(f.upload_time, sizeof f.upload_time, "2024-01-01 00:00:00");
  kv::set_fixed_text(f.begin_time, sizeof f.begin_time, "2024-01-01 00:00:01");
  put(f.local_filename, local);
  return f;
}

TEST_F(Tables, FileTransfersByGuid) {
  struct Row {
    std::string guid, remote;
    std::u16string local;
  } rows[] = {
      {"G-1", "G-1.trs", u"/home/u/a.txt"},
      {"G-2' or '1'='1", "it's.trs", u"/home/u/O'Brien \"report\".doc"},
      {"G-3", "x", u"/home/u/\u6587\u4ef6" + std::u16string(600, u'y')},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.guid);
    auto f = file_row(r.guid, r.local, r.remote);
    ASSERT_EQ(store.insert(&f, kv::kPartFiles), 1);
    // With a null record the call only tells whether the guid exists.
    EXPECT_TRUE(store.select_file_by_guid(r.guid.c_str(), nullptr));
    kv::tag_file_data back;
    std::memset(&back, 0, sizeof back);
    ASSERT_TRUE(store.select_file_by_guid(r.guid.c_str(), &back));
    EXPECT_EQ(std::string(back.remote_filename), r.remote);
    std::u16string local(back.local_filename);
    // The third name may come back shortened, so the comparison covers only as many characters as
    // were returned.
    EXPECT_EQ(local, r.local.substr(0, local.size()));
    EXPECT_EQ(back.user_id, 77u);
    EXPECT_EQ(back.file_size, 5000000000ULL);
    EXPECT_EQ(back.notice_id, 0u);
  }
  EXPECT_EQ(raw_column(file(), "select user_id from imfile where verify_guid='G-1'"), std::vector<std::string>{"77"});
  // The column is declared varchar, whose text affinity makes the engine store the number 77 as
  // text; the record still reads it back as a number.
  EXPECT_EQ(raw_column(file(), "select typeof(user_id) from imfile limit 1"), std::vector<std::string>{"text"});
  EXPECT_FALSE(store.select_file_by_guid("G-4", nullptr));

  // A state change without an end time leaves end_time alone.
  auto f = file_row("G-1", u"", "");
  f.transfer_state = 4;
  EXPECT_EQ(store.update_file_state(f), 1);
  // In SQL, joining with null gives null, so "4/" also shows that end_time holds an empty text.
  EXPECT_EQ(raw_column(file(), "select transfer_state||'/'||end_time from imfile where verify_guid='G-1'"),
            std::vector<std::string>{"4/"});
  kv::set_fixed_text(f.end_time, sizeof f.end_time, "2024-01-02 00:00:00");
  f.transfer_state = 5;
  EXPECT_EQ(store.update_file_state(f), 1);
  EXPECT_EQ(raw_column(file(), "select transfer_state||'/'||end_time from imfile where verify_guid='G-1'"),
            std::vector<std::string>{"5/2024-01-02 00:00:00"});
  put(f.local_filename, u"/new/place");
  EXPECT_EQ(store.update_file_local_name(f), 1);

  std::vector<std::unique_ptr<kv::tag_file_data>> sent;
  EXPECT_EQ(store.select_files_by_work_type(sent, 1), 3);
  EXPECT_EQ(std::u16string(sent[0]->local_filename), u"/new/place");
  store.delete_file(sent[0]->id);
  // This record's id is zero, so the row can only be found by its guid. Exactly one row goes, and
  // G-3 remains.
  auto second = file_row("G-2' or '1'='1", u"", "");
  EXPECT_EQ(store.delete_by_id(&second, kv::kPartFiles), 1);
  EXPECT_EQ(raw_column(file(), "select verify_guid from imfile"), std::vector<std::string>{"G-3"});
}

TEST_F(Tables, PhotoChecksums) {
  struct Row {
    uint32_t uid;
    const char* crc;
  } rows[] = {{1, "123"}, {1, "456"}, {2, "7'8"}, {2, "9"}};
  // The marker text shows that a lookup without a row leaves the caller's buffer untouched.
  char out[64] = "unchanged";
  EXPECT_FALSE(store.get_photo_crc(1, out));
  EXPECT_STREQ(out, "unchanged");
  // Each uid comes twice, and the second checksum must replace the first: four calls leave two
  // rows.
  for (const Row& r : rows) {
    EXPECT_EQ(store.set_photo_crc(r.uid, r.crc), 1);
    ASSERT_TRUE(store.get_photo_crc(r.uid, out));
    EXPECT_STREQ(out, r.crc);
  }
  EXPECT_EQ(raw_column(file(), "select count(*) from imuser"), std::vector<std::string>{"2"});
}

}  // namespace
