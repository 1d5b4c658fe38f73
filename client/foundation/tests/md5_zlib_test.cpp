// Tfun_md5 (RFC 1321 vectors, file digests) and the zlib binder with its gzip file operations.
#include <gtest/gtest.h>

#include <cstring>

#include "client/foundation/dll_zlib.h"
#include "client/foundation/fun_md5.h"
#include "client/foundation/tests/test_support.h"

using namespace kvtest;

namespace {

// Checks the digest helper against known strings and files, then the zlib binding and the gzip
// file operations built on it. The string digests come first because the file test takes them as
// its reference. The zlib tests share a fixture that binds a library and publishes it through
// kv::g_dll_zlib before the test body runs; the gzip operations fail while that pointer is null.
// Data goes from a scratch folder through a packed file and back, and is compared byte for byte.
TEST(Md5, Rfc1321VectorsInLowerCase) {
  struct Row {
    std::string in;
    const char* want;
  } rows[] = {
      {"", "d41d8cd98f00b204e9800998ecf8427e"},
      {"a", "0cc175b9c0f1b6a831c399e269772661"},
      {"abc", "900150983cd24fb0d6963f7d28e17f72"},
      {"message digest", "f96b697d7cb7938d525a2f31aaf161d0"},
      {"abcdefghijklmnopqrstuvwxyz", "c3fcd3d76192e4007dfb496cca67e13b"},
      {"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789", "d174ab98d277d9f5a5611c2c9f419d9f"},
      {"12345678901234567890123456789012345678901234567890123456789012345678901234567890",
       "57edf4a22be3c955ac49da2e2107b67a"},
  };
  kv::Tfun_md5 md5;
  for (const Row& r : rows) {
    char out[33];
    // The fill keeps a stray zero in the buffer from passing as the terminator: the call has to
    // write 32 hex digits and the closing NUL itself, which is why the array holds 33.
    std::memset(out, 'z', sizeof out);
    md5.get_md5_string(r.in.data(), out, r.in.size());
    EXPECT_STREQ(out, r.want) << r.in;
    std::string s;
    md5.get_md5_string(r.in.data(), s, r.in.size());
    EXPECT_EQ(s, r.want);
  }
  md5.get_md5_string("abc", static_cast<char*>(nullptr), 3);  // nothing is written, no fault
}

TEST(Md5, FileDigestsReadTheWholeFile) {
  TempDir t;
  // The sizes sit around multiples of 512: one byte short, exact, one over, and 1025 = 2 * 512 +
  // 1. A block loop that mishandles a short last block or an exact end gives another digest.
  struct Row {
    std::string name;
    size_t size;
  } rows[] = {{"empty", 0}, {"f511", 511}, {"f512", 512}, {"f513", 513}, {"f1025", 1025}};
  kv::Tfun_md5 md5;
  for (const Row& r : rows) {
    std::string data;
    // Gives 3, 10, 17 and so on, wrapping from 255 at i = 36 to 6 at i = 37. The run contains zero
    // bytes and bytes above 0x7F, so reading the file as text would show.
    for (size_t i = 0; i < r.size; ++i) data += static_cast<char>((i * 7 + 3) & 0xFF);
    ASSERT_TRUE(write_bytes(t.sub(r.name), data));
    std::string want;
    md5.get_md5_string(data.data(), want, data.size());
    std::string got;
    md5.get_file_md5_string(t.wsub(r.name), got);
    EXPECT_EQ(got, want) << r.name;
  }
  std::string out;
  // An unreadable file gives an empty string, which differs from the digest of an empty file
  // (d41d8cd9...).
  md5.get_file_md5_string(t.wsub("missing"), out);
  EXPECT_EQ(out, "");
  md5.get_file_md5_string(u"", out);
  EXPECT_EQ(out, "");
}

class Zlib : public ::testing::Test {
 protected:
  void SetUp() override {
    // Nothing is put at this path in the scratch folder, so the load has to succeed with a library
    // from elsewhere.
    ASSERT_TRUE(binder_.load(dir_.wsub("bin/zlib1.dll")));
    kv::g_dll_zlib = &binder_;
  }
  // The global points into the fixture, so it must be cleared before binder_ is destroyed.
  void TearDown() override { kv::g_dll_zlib = nullptr; }
  TempDir dir_;
  kv::Tdll_zlib binder_;
};

TEST_F(Zlib, LoadBindsSixEntriesAndDoesNotReload) {
  EXPECT_TRUE(binder_.loaded());
  EXPECT_NE(binder_.compress, nullptr);
  EXPECT_NE(binder_.uncompress, nullptr);
  EXPECT_NE(binder_.gzopen, nullptr);
  EXPECT_NE(binder_.gzwrite, nullptr);
  EXPECT_NE(binder_.gzclose, nullptr);
  EXPECT_NE(binder_.gzread, nullptr);
  std::string first = binder_.library_path();
  // A second load on a bound object returns false and leaves the first binding in place; false
  // here does not mean that nothing is loaded.
  EXPECT_FALSE(binder_.load(dir_.wide()));
  EXPECT_EQ(binder_.library_path(), first);
  EXPECT_TRUE(binder_.loaded());

  // The compress entries work as zlib's own.
  std::string src(5000, 'k');
  unsigned char packed[6000];
  // The length goes in as the buffer's capacity and comes back as the bytes used. 6000 leaves room
  // even if the 5000 input bytes did not shrink.
  unsigned long packed_len = sizeof packed;
  ASSERT_EQ(binder_.compress(packed, &packed_len, reinterpret_cast<const unsigned char*>(src.data()), src.size()), 0);
  std::string back(5000, '\0');
  unsigned long back_len = back.size();
  ASSERT_EQ(binder_.uncompress(reinterpret_cast<unsigned char*>(back.data()), &back_len, packed, packed_len), 0);
  EXPECT_EQ(back, src);

  binder_.unload();
  EXPECT_FALSE(binder_.loaded());
  EXPECT_EQ(binder_.gzread, nullptr);
  EXPECT_EQ(binder_.load_error_text().find("Load Error!") != std::string::npos, true);
}

TEST_F(Zlib, AProgramFolderLibraryWithoutAllEntriesIsNotKept) {
  // bin/libz.so.1 of the program folder lacks the gzip entries: the binding falls back to the
  // system's library and keeps nothing of the broken one.
  TempDir prog;
  ASSERT_TRUE(kv::Tfun_commoncc::create_directory_path(prog.wsub("bin")));
  ASSERT_TRUE(write_bytes(prog.sub("bin/libz.so.1"), "not a library"));
  // A separate binder is needed, since the fixture's one is already loaded and would refuse.
  kv::Tdll_zlib other;
  EXPECT_TRUE(other.load(prog.wsub("bin/zlib1.dll")));
  EXPECT_EQ(other.library_path().find(prog.path()), std::string::npos);
}

TEST_F(Zlib, GzipFilesRoundTrip) {
  kv::Tfun_zlib gz;
  // The sizes straddle the copy buffer: nothing, less than one buffer, exactly one, one byte into
  // a second, and a larger run.
  struct Row {
    std::string name;
    size_t size;
  } rows[] = {{"zero", 0}, {"small", 100}, {"exact", kv::Tfun_zlib::kCopyBuffer}, {"more", kv::Tfun_zlib::kCopyBuffer + 1},
              {"big", 200000}};
  for (const Row& r : rows) {
    std::string data;
    // Repeats "abcdefgh", but at multiples of 1000, which are also multiples of 8, the 'a' becomes
    // 'b'. The text packs well without being fully uniform.
    for (size_t i = 0; i < r.size; ++i) data += static_cast<char>("abcdefgh"[i % 8] + (i % 1000 == 0));
    ASSERT_TRUE(write_bytes(dir_.sub(r.name), data));
    ASSERT_TRUE(gz.compress_file(dir_.wsub(r.name), dir_.wsub(r.name + ".gz"), false)) << r.name;
    std::string packed = read_bytes(dir_.sub(r.name + ".gz"));
    ASSERT_GE(packed.size(), 18u) << r.name;  // a gzip stream, even for an empty file
    EXPECT_EQ(static_cast<unsigned char>(packed[0]), 0x1F);
    EXPECT_EQ(static_cast<unsigned char>(packed[1]), 0x8B);
    // The true flag deletes the packed input after a successful unpack, which the check on the .gz
    // file below relies on.
    ASSERT_TRUE(gz.decompress_file(dir_.wsub(r.name + ".gz"), dir_.wsub(r.name + ".out"), true)) << r.name;
    EXPECT_EQ(read_bytes(dir_.sub(r.name + ".out")), data) << r.name;
    EXPECT_FALSE(kv::Tfun_commoncc::file_exists(dir_.wsub(r.name + ".gz")));
  }
  // The delete flag of compress_file removes the source.
  ASSERT_TRUE(write_bytes(dir_.sub("gone"), "x"));
  EXPECT_TRUE(gz.compress_file(dir_.wsub("gone"), dir_.wsub("gone.gz"), true));
  EXPECT_FALSE(kv::Tfun_commoncc::file_exists(dir_.wsub("gone")));
}

TEST_F(Zlib, FailuresAreReportedAsFalse) {
  kv::Tfun_zlib gz;
  EXPECT_FALSE(gz.compress_file(dir_.wsub("missing"), dir_.wsub("m.gz"), false));
  EXPECT_FALSE(gz.decompress_file(dir_.wsub("missing.gz"), dir_.wsub("m"), false));
  ASSERT_TRUE(write_bytes(dir_.sub("src"), std::string(1000, 'q')));
  EXPECT_FALSE(gz.compress_file(dir_.wsub("src"), dir_.wsub("no/such/folder/x.gz"), false));
  // A cut gzip stream does not decompress as a success.
  ASSERT_TRUE(gz.compress_file(dir_.wsub("src"), dir_.wsub("src.gz"), false));
  std::string packed = read_bytes(dir_.sub("src.gz"));
  // Half the stream loses the trailer with its checksum and length, so the end of the data cannot
  // be confirmed.
  ASSERT_TRUE(write_bytes(dir_.sub("cut.gz"), packed.substr(0, packed.size() / 2)));
  EXPECT_FALSE(gz.decompress_file(dir_.wsub("cut.gz"), dir_.wsub("cut.out"), false));
  // Without a loaded binder nothing runs.
  kv::g_dll_zlib = nullptr;
  kv::Tfun_zlib unbound;
  EXPECT_FALSE(unbound.compress_file(dir_.wsub("src"), dir_.wsub("u.gz"), false));
}

}  // namespace
