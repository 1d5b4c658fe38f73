// The .velz package: byte layout, writing and reading back, refusals and re-unpacking.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstring>
#include <vector>

#include "client/foundation/dll_zlib.h"
#include "client/foundation/fmt_velz.h"
#include "client/foundation/fun_md5.h"
#include "client/foundation/tests/test_support.h"

using namespace kvtest;

namespace {

// Writes the lowest byte first whatever the byte order of the machine: 3 becomes 03 00 00 00. The
// cast keeps the low eight bits after each shift.
std::string u32le(uint32_t v) {
  std::string s(4, '\0');
  for (int i = 0; i < 4; ++i) s[i] = static_cast<char>(v >> (8 * i));
  return s;
}

uint32_t get_u32(const std::string& s, size_t at) {
  uint32_t v = 0;
  // Starts at the highest byte and shifts the rest in below it. The unsigned cast keeps a byte
  // such as 0xFF from being sign-extended over the higher bits. The caller must make sure that
  // four bytes exist at this offset.
  for (int i = 3; i >= 0; --i) v = (v << 8) | static_cast<unsigned char>(s[at + i]);
  return v;
}

std::string md5_of(const std::string& data) {
  std::string out;
  kv::Tfun_md5().get_md5_string(data.data(), out, data.size());
  return out;
}

// What a run of the unpacker reported. Its address travels through the callback's first number, so
// it must outlive the call to unpack_to_folder.
struct Seen {
  std::vector<std::string> paths;
  uintptr_t v1 = 0, v2 = 0;
};

// Turns v1 back into the Seen it was made from, so this callback may be used only with the address
// of one. v2 is kept to show that the second number arrives unchanged.
void on_entry(const char16_t* path, uintptr_t v1, uintptr_t v2) {
  Seen* seen = reinterpret_cast<Seen*>(v1);
  seen->paths.push_back(u8(path));
  seen->v2 = v2;
}

// Gives each test its own folder and loaded zlib objects, and publishes the two through the
// globals for as long as the test runs. The folder also gets src for inputs and out for unpacked
// files.
class Velz : public ::testing::Test {
 protected:
  void SetUp() override {
    // An ASSERT that fails in SetUp keeps the test body from running, so no test works with a
    // library that did not load.
    ASSERT_TRUE(binder_.load(dir_.wide()));
    kv::g_dll_zlib = &binder_;
    kv::g_fun_zlib = &gz_;
    ASSERT_TRUE(kv::Tfun_commoncc::create_directory_path(dir_.wsub("src")));
    ASSERT_TRUE(kv::Tfun_commoncc::create_directory_path(dir_.wsub("out")));
  }
  void TearDown() override {
    // The globals point at members of this fixture, so they are cleared before those members are
    // destroyed.
    kv::g_fun_zlib = nullptr;
    kv::g_dll_zlib = nullptr;
  }
  // A gzip stream of data, made by the same gzip file operation the writer uses.
  std::string gzip_of(const std::string& data) {
    write_bytes(dir_.sub("g.tmp"), data);
    // The operation works on files, so the data goes through a scratch file in the test's folder.
    // The compressed file is removed after reading, and the plain one is overwritten by the next
    // call.
    gz_.compress_file(dir_.wsub("g.tmp"), dir_.wsub("g.tmp.gz"), true);
    std::string out = read_bytes(dir_.sub("g.tmp.gz"));
    ::unlink(dir_.sub("g.tmp.gz").c_str());
    return out;
  }
  // A package built by hand: version, then (name bytes, data) pairs.
  std::string hand_package(uint32_t version, const std::vector<std::pair<std::string, std::string>>& entries,
                           int count = -1) {
    // The header is 12 bytes: magic, version, one count byte and three zeros. An entry has 44
    // fixed bytes: packed size 4, name length 4, MD5 text 32 and a zero number 4. The name and the
    // gzip data follow, and "zend" closes the package.
    std::string p = "velz" + u32le(version);
    // A count of -1 writes the true number of entries; any other value lets a test claim a number
    // that does not match.
    p += static_cast<char>(count < 0 ? entries.size() : count);
    p += std::string(3, '\0');
    for (const auto& [name, data] : entries) {
      std::string packed = gzip_of(data);
      p += u32le(static_cast<uint32_t>(packed.size()));
      // The length is in characters of the name's own encoding: bytes for version 3, UTF-16 units
      // otherwise. A 10-byte UTF-16 name is therefore stored as 5.
      p += u32le(static_cast<uint32_t>(version == 3 ? name.size() : name.size() / 2));
      // The digest covers the data before compression, so it can be compared with a file that has
      // already been unpacked.
      p += md5_of(data);
      p += u32le(0);
      p += name;
      p += packed;
    }
    return p + "zend";
  }

  TempDir dir_;
  kv::Tdll_zlib binder_;
  kv::Tfun_zlib gz_;
};

TEST_F(Velz, EmptyPackageIsSixteenBytes) {
  kv::Tfmt_velz_encode w;
  std::u16string path = dir_.wsub("empty.velz");
  w.create(path.c_str());
  EXPECT_TRUE(w.is_open());
  w.close();
  EXPECT_FALSE(w.is_open());
  // Twelve header bytes and the four of "zend" make 16. The length is passed explicitly because
  // the text contains zero bytes.
  EXPECT_EQ(read_bytes(dir_.sub("empty.velz")), std::string("velz\x03\x00\x00\x00\x00\x00\x00\x00zend", 16));
  // A package with no entries unpacks nothing.
  kv::Tfmt_velz_decode r;
  EXPECT_EQ(r.unpack_to_folder(path, dir_.wsub("out"), nullptr, 0, 0), 0);
  w.create(nullptr);  // does nothing
  EXPECT_FALSE(w.is_open());
}

TEST_F(Velz, WrittenPackageHasTheExactLayoutAndReadsBack) {
  // The rows cover an empty file, a name and content outside ASCII, and data that is long but
  // compresses well.
  struct Row {
    std::string file;
    std::u16string name;
    std::string data;
  } rows[] = {
      {"a.png", u"1.png", std::string("\x89PNG") + std::string(3000, 'p')},
      {"zero", u"2.txt", ""},
      {"cjk", u"3.名字.txt", "some text 中文"},
      {"big", u"4.bin", std::string(70000, 'b')},
  };
  kv::Tfmt_velz_encode w;
  std::u16string pkg = dir_.wsub("p.velz");
  w.create(pkg.c_str());
  // Entries are written in the order they are added, and the walk over the bytes further down
  // relies on it.
  for (const Row& r : rows) {
    ASSERT_TRUE(write_bytes(dir_.sub("src/" + r.file), r.data));
    w.add_file(dir_.wsub("src/" + r.file), r.name);
  }
  // A source path with a trailing CR LF is added as if they were not there.
  ASSERT_TRUE(write_bytes(dir_.sub("src/crlf"), "crlf data"));
  w.add_file(dir_.wsub("src/crlf") + u"\r\n", u"5.txt");
  // A missing source adds nothing.
  w.add_file(dir_.wsub("src/missing"), u"6.txt");
  w.close();
  for (const Row& r : rows) EXPECT_FALSE(kv::Tfun_commoncc::file_exists(dir_.wsub("src/" + r.file + ".imte")));

  std::string bytes = read_bytes(dir_.sub("p.velz"));
  ASSERT_GE(bytes.size(), 16u);
  EXPECT_EQ(bytes.substr(0, 4), "velz");
  EXPECT_EQ(get_u32(bytes, 4), 3u);
  // Four rows and the CR LF file make five. The missing source must not be counted, or a reader
  // would look for an entry that is not there.
  EXPECT_EQ(static_cast<unsigned char>(bytes[8]), 5u);
  EXPECT_EQ(bytes.substr(9, 3), std::string(3, '\0'));
  EXPECT_EQ(bytes.substr(bytes.size() - 4), "zend");
  // The walk starts after the 12-byte header and moves on by 44 fixed bytes, the name and the
  // packed size. A wrong size field would throw off all later checks.
  size_t at = 12;
  std::vector<std::pair<std::string, std::string>> want;
  for (const Row& r : rows) want.push_back({u8(r.name), r.data});
  want.push_back({"5.txt", "crlf data"});
  for (const auto& [name, data] : want) {
    uint32_t size = get_u32(bytes, at);
    // The stored length is the number of UTF-8 bytes, which for the Chinese name is more than its
    // number of characters.
    EXPECT_EQ(get_u32(bytes, at + 4), name.size()) << name;
    EXPECT_EQ(bytes.substr(at + 8, 32), md5_of(data)) << name;
    EXPECT_EQ(get_u32(bytes, at + 40), 0u);
    EXPECT_EQ(bytes.substr(at + 44, name.size()), name);
    EXPECT_GT(size, 0u) << name;  // a gzip stream even for an empty file
    // 0x1F is the first byte of a gzip stream, so this shows that the data starts directly after
    // the name.
    EXPECT_EQ(static_cast<unsigned char>(bytes[at + 44 + name.size()]), 0x1F) << name;
    at += 44 + name.size() + size;
  }
  // After the last entry just the four bytes of "zend" may be left, so there are no gaps and no
  // extra bytes.
  EXPECT_EQ(at + 4, bytes.size());

  // Read back: every entry byte-exact, the callback once per entry in order.
  Seen seen;
  kv::Tfmt_velz_decode r;
  // The address of seen goes in as the first number and 77 as the second; the result is the number
  // of entries unpacked.
  EXPECT_EQ(r.unpack_to_folder(pkg, dir_.wsub("out"), on_entry, reinterpret_cast<uintptr_t>(&seen), 77), 5);
  ASSERT_EQ(seen.paths.size(), 5u);
  EXPECT_EQ(seen.v2, 77u);
  for (size_t i = 0; i < want.size(); ++i) {
    EXPECT_EQ(seen.paths[i], dir_.sub("out/" + want[i].first));
    EXPECT_EQ(read_bytes(dir_.sub("out/" + want[i].first)), want[i].second) << want[i].first;
    EXPECT_FALSE(kv::Tfun_commoncc::file_exists(dir_.wsub("out/" + want[i].first + ".imte")));
  }
}

TEST_F(Velz, UnpackingTwiceDecompressesNothing) {
  std::string pkg = hand_package(3, {{"1.txt", "one"}, {"2.txt", std::string(5000, 't')}});
  ASSERT_TRUE(write_bytes(dir_.sub("p.velz"), pkg));
  kv::Tfmt_velz_decode r;
  Seen first;
  EXPECT_EQ(r.unpack_to_folder(dir_.wsub("p.velz"), dir_.wsub("out"), on_entry, reinterpret_cast<uintptr_t>(&first), 0), 2);
  struct stat before[2];
  ASSERT_EQ(::stat(dir_.sub("out/1.txt").c_str(), &before[0]), 0);
  ASSERT_EQ(::stat(dir_.sub("out/2.txt").c_str(), &before[1]), 0);
  // Make the gzip data unreadable: a second run that decompressed anything would fail now.
  std::string broken = pkg;
  // Header 12, fixed fields 44 and the name "1.txt" 5, so the gzip data of the first entry starts
  // at byte 61. Ten bytes are overwritten in place, which keeps every later offset valid, and the
  // digest in the entry still matches the file on disk.
  size_t data_at = 12 + 44 + 5;
  for (size_t k = 0; k < 10; ++k) broken[data_at + k] = 'X';
  ASSERT_TRUE(write_bytes(dir_.sub("p.velz"), broken));
  Seen second;
  EXPECT_EQ(r.unpack_to_folder(dir_.wsub("p.velz"), dir_.wsub("out/"), on_entry, reinterpret_cast<uintptr_t>(&second), 0),
            2);
  EXPECT_EQ(second.paths, first.paths);  // with or without the trailing separator
  struct stat after[2];
  ASSERT_EQ(::stat(dir_.sub("out/1.txt").c_str(), &after[0]), 0);
  ASSERT_EQ(::stat(dir_.sub("out/2.txt").c_str(), &after[1]), 0);
  for (int i = 0; i < 2; ++i) {
    // Both checks are needed: a file written anew and renamed into place would have another inode,
    // and one rewritten in place would have another modification time.
    EXPECT_EQ(after[i].st_ino, before[i].st_ino);
    EXPECT_EQ(after[i].st_mtim.tv_sec, before[i].st_mtim.tv_sec);
    EXPECT_EQ(after[i].st_mtim.tv_nsec, before[i].st_mtim.tv_nsec);
  }
  EXPECT_EQ(read_bytes(dir_.sub("out/1.txt")), "one");
  // A target with other content is overwritten.
  ASSERT_TRUE(write_bytes(dir_.sub("out/1.txt"), "changed"));
  // The intact package is put back because 1.txt now has to be decompressed again.
  ASSERT_TRUE(write_bytes(dir_.sub("p.velz"), pkg));
  EXPECT_EQ(r.unpack_to_folder(dir_.wsub("p.velz"), dir_.wsub("out"), nullptr, 0, 0), 2);
  EXPECT_EQ(read_bytes(dir_.sub("out/1.txt")), "one");
}

TEST_F(Velz, EntryNamesThatLeaveTheFolderAreRefused) {
  // The list has both kinds of slash, a subfolder, an absolute path, the two dot names and an
  // empty name. A name counts as acceptable only if it stays directly in the target folder.
  struct Row {
    std::string name;
  } rows[] = {{"../escape.txt"}, {"..\\escape.txt"}, {"sub/inner.txt"}, {"/tmp/abs.txt"}, {".."}, {"."}, {""}};
  for (const Row& row : rows) {
    std::string pkg = hand_package(3, {{"ok1.txt", "first"}, {row.name, "evil"}, {"ok2.txt", "last"}});
    ASSERT_TRUE(write_bytes(dir_.sub("p.velz"), pkg));
    TempDir out;
    // Unpacking goes one level below the temporary folder, so an escaping "../" name would land
    // where the test can see it and where it is cleaned up.
    ASSERT_TRUE(kv::Tfun_commoncc::create_directory_path(out.wsub("inner")));
    Seen seen;
    kv::Tfmt_velz_decode r;
    // Two of three are unpacked: a refused entry is passed over and does not end the run.
    EXPECT_EQ(r.unpack_to_folder(dir_.wsub("p.velz"), out.wsub("inner"), on_entry, reinterpret_cast<uintptr_t>(&seen), 0), 2)
        << row.name;
    EXPECT_EQ(seen.paths.size(), 2u) << row.name;
    EXPECT_FALSE(kv::Tfun_commoncc::file_exists(out.wsub("escape.txt"))) << row.name;
    EXPECT_FALSE(kv::Tfun_commoncc::file_exists(out.wsub("inner/sub/inner.txt"))) << row.name;
    // The last entry is readable only if the reader also skipped the data of the refused one and
    // stayed in step.
    EXPECT_EQ(read_bytes(out.sub("inner/ok2.txt")), "last") << row.name;
  }
  EXPECT_FALSE(kv::Tfun_commoncc::file_exists(u"/tmp/abs.txt.imte"));
}

TEST_F(Velz, ReaderRows) {
  struct Row {
    const char* what;
    std::string bytes;
    int want;
    std::vector<std::pair<std::string, std::string>> files;
  };
  // Five UTF-16 units, low byte first, spell "a.txt". The explicit length of 10 keeps the zero
  // bytes.
  std::string utf16_name = std::string("a\0.\0t\0x\0t\0", 10);
  // A good package to cut and patch: byte 8 is the count, so the zero-count row replaces just that
  // byte.
  std::string good = hand_package(3, {{"x.txt", "x"}});
  // Cutting 10 bytes removes "zend" and the last six bytes of the gzip data, so the entry is
  // incomplete and nothing is unpacked. A count of 3 with one entry present gives that entry and
  // then stops. A colon in a name turns into a blank.
  std::vector<Row> rows = {
      {"foreign magic", "vela" + good.substr(4), 0, {}},
      {"zero count", good.substr(0, 8) + std::string(1, '\0') + good.substr(9), 0, {}},
      {"colon becomes blank", hand_package(3, {{"a:b.png", "pic"}}), 1, {{"a b.png", "pic"}}},
      {"other version: UTF-16 names", hand_package(2, {{utf16_name, "v2"}}), 1, {{"a.txt", "v2"}}},
      {"cut inside an entry", good.substr(0, good.size() - 10), 0, {}},
      {"count beyond the entries", hand_package(3, {{"y.txt", "y"}}, 3), 1, {{"y.txt", "y"}}},
      {"too short for a header", "velz", 0, {}},
  };
  for (const Row& r : rows) {
    TempDir out;
    ASSERT_TRUE(write_bytes(dir_.sub("r.velz"), r.bytes));
    kv::Tfmt_velz_decode dec;
    EXPECT_EQ(dec.unpack_to_folder(dir_.wsub("r.velz"), out.wide(), nullptr, 0, 0), r.want) << r.what;
    for (const auto& [name, data] : r.files) EXPECT_EQ(read_bytes(out.sub(name)), data) << r.what;
    if (r.files.empty()) {
      uint64_t total = 0;
      EXPECT_EQ(kv::Tfun_commoncc::get_folder_size(out.wide(), total), 0) << r.what;
    }
  }
  kv::Tfmt_velz_decode dec;
  EXPECT_EQ(dec.unpack_to_folder(dir_.wsub("missing.velz"), dir_.wsub("out"), nullptr, 0, 0), 0);
}

// A package from another user is unpacked within a bound: an entry that would inflate past what
// the package may unpack is not written, nor is anything after it; an entry that fails leaves an
// existing file of its name as it was; nothing half-written or temporary stays behind.
TEST_F(Velz, UnpackingIsBoundedAndNeverDamagesAnExistingFile) {
  const std::string big(3 * 1024 * 1024, 'z');  // compresses to a few kilobytes
  struct Row {
    const char* what;
    std::vector<std::pair<std::string, std::string>> entries;
    uint64_t limit;
    int want;
    std::vector<std::string> present;  // files in the folder afterwards (besides "keep.txt")
  };
  // The bound counts unpacked bytes over the whole package. With 4 MiB, one 3 MiB entry fits, but
  // a second would make 6 MiB and is refused. With 1 MiB, a.txt fits and b.bin does not; c.txt is
  // small enough but comes after it, so it is not written either.
  const std::vector<Row> rows = {
      {"within the bound", {{"a.txt", "aaa"}, {"b.bin", big}}, 4 * 1024 * 1024, 2, {"a.txt", "b.bin"}},
      {"one entry past the bound", {{"a.txt", "aaa"}, {"b.bin", big}, {"c.txt", "ccc"}}, 1024 * 1024, 1, {"a.txt"}},
      {"entries together past the bound", {{"b.bin", big}, {"d.bin", big}}, 4 * 1024 * 1024, 1, {"b.bin"}},
      {"an entry that replaces a file is written whole", {{"keep.txt", "new"}}, 1024, 1, {}},
      {"an entry too big for the file it would replace", {{"keep.txt", big}}, 1024, 0, {}},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.what);
    TempDir out;
    write_bytes(out.sub("keep.txt"), "old");
    ASSERT_TRUE(write_bytes(dir_.sub("b.velz"), hand_package(3, r.entries)));
    kv::Tfmt_velz_decode dec;
    // The limit belongs to the decoder object and has to be set before unpacking starts.
    dec.unpack_limit = r.limit;
    EXPECT_EQ(dec.unpack_to_folder(dir_.wsub("b.velz"), out.wide(), nullptr, 0, 0), r.want);
    std::vector<std::string> names;
    // list_folder shows hidden names too, so a leftover temporary file would appear here. It also
    // sorts, so the expected names must be given in sorted order.
    for (const std::string& n : list_folder(out.path())) {
      if (n != "keep.txt") names.push_back(n);
    }
    EXPECT_EQ(names, r.present);
    // Just one row both names keep.txt and unpacks it; in the others the old content has to
    // survive, including the one where the new content is too big.
    const bool replaced = r.want == 1 && r.entries[0].first == "keep.txt";
    EXPECT_EQ(read_bytes(out.sub("keep.txt")), replaced ? "new" : "old");
  }
  // A corrupt entry: the file of its name keeps its content.
  std::string pkg = hand_package(3, {{"keep.txt", "replacement"}});
  // Header 12, fields 44 and the name "keep.txt" 8 lead to the start of the data, and this byte
  // lies 20 further on. Flipping bits keeps the length, so the package still parses and the
  // failure comes from the content.
  pkg[12 + 44 + 8 + 20] ^= 0x55;  // inside the gzip stream of the entry
  TempDir out;
  write_bytes(out.sub("keep.txt"), "old");
  ASSERT_TRUE(write_bytes(dir_.sub("c.velz"), pkg));
  kv::Tfmt_velz_decode dec;
  EXPECT_EQ(dec.unpack_to_folder(dir_.wsub("c.velz"), out.wide(), nullptr, 0, 0), 0);
  EXPECT_EQ(read_bytes(out.sub("keep.txt")), "old");
  EXPECT_EQ(list_folder(out.path()), std::vector<std::string>{"keep.txt"});
}

TEST_F(Velz, WriterRefusesWhatTheFormatCannotHold) {
  ASSERT_TRUE(write_bytes(dir_.sub("src/f"), "f"));
  kv::Tfmt_velz_encode w;
  std::u16string pkg = dir_.wsub("many.velz");
  w.create(pkg.c_str());
  // The count field is a single byte, so 255 entries are the most it can describe. Of the files
  // 0.f to 299.f the first 255 are kept, ending with 254.f, and the rest are dropped without
  // harming the package.
  for (int i = 0; i < 300; ++i) w.add_file(dir_.wsub("src/f"), kvtest::u16(std::to_string(i) + ".f"));
  w.add_file(dir_.wsub("src/f"), std::u16string(600, u'n'));
  w.add_file(dir_.wsub("src/f"), u"");
  w.close();
  std::string bytes = read_bytes(dir_.sub("many.velz"));
  ASSERT_GT(bytes.size(), 12u);
  EXPECT_EQ(static_cast<unsigned char>(bytes[8]), 255u);
  kv::Tfmt_velz_decode dec;
  EXPECT_EQ(dec.unpack_to_folder(pkg, dir_.wsub("out"), nullptr, 0, 0), 255);
  EXPECT_TRUE(kv::Tfun_commoncc::file_exists(dir_.wsub("out/254.f")));
  EXPECT_FALSE(kv::Tfun_commoncc::file_exists(dir_.wsub("out/255.f")));
}

TEST(VelzCopy, CopyDataRows) {
  TempDir t;
  // A count of 0 means up to the end of the file. A count larger than the file gives what is
  // there: 300 bytes for a request of 1000. A smaller one stops early, as with 1000 of 1234.
  struct Row {
    size_t size;
    int64_t count;
    int64_t want;
  } rows[] = {{0, 0, 0}, {100, 0, 100}, {500, 500, 500}, {501, 0, 501}, {1234, 1000, 1000}, {300, 1000, 300}};
  for (const Row& r : rows) {
    std::string data(r.size, 'c');
    // Since 31 is odd, the pattern repeats only after 256 bytes, so neighbouring bytes differ and
    // data shifted by a few places does not match.
    for (size_t i = 0; i < r.size; ++i) data[i] = static_cast<char>(i * 31);
    ASSERT_TRUE(write_bytes(t.sub("in"), data));
    std::FILE* in = std::fopen(t.sub("in").c_str(), "rb");
    std::FILE* out = std::fopen(t.sub("out").c_str(), "wb");
    ASSERT_TRUE(in && out);
    // The size is taken from the open file first, and the copy that follows must still deliver the
    // data from its first byte.
    EXPECT_EQ(kv::Tfmt_velz::get_file_size(in), static_cast<int64_t>(r.size));
    EXPECT_EQ(kv::Tfmt_velz::copy_data(in, out, r.count), r.want) << r.size;
    std::fclose(in);
    // Closing flushes the output, which has to happen before the file is read back.
    std::fclose(out);
    EXPECT_EQ(read_bytes(t.sub("out")), data.substr(0, static_cast<size_t>(r.want)));
  }
  EXPECT_EQ(kv::Tfmt_velz::get_file_size(nullptr), -1);
}

}  // namespace
