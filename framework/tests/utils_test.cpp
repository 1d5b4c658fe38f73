// Server utilities: paths, file size, addresses and ports, texts, the line splitter, the guarded
// lock, the file filter list and the digests.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <optional>
#include <thread>

#include <gtest/gtest.h>

#include "framework/utils.h"
#include "platform/clock.h"
#include "platform/crc32.h"
#include "platform/profile.h"
#include "platform/tests/test_support.h"

namespace kv {
namespace {

std::string cwd() { return program_folder_of(""); }

TEST(FrameworkUtils, MakeAppPathTable) {
  struct {
    const char* module;
    const char* relative;
    std::string expected;
  } rows[] = {
      {"/srv/korvuhost", "\\bin\\kvweb.dll", "/srv/bin/kvweb.dll"},
      {"/srv/korvuhost", "\\config\\svrconfig.ini", "/srv/config/svrconfig.ini"},
      {"/srv/bin/korvuhost", "\\config\\svrconfig.ini", "/srv/config/svrconfig.ini"},
      {"/srv/bin/libkvcore.so", "/data/ad/focus.ini", "/srv/data/ad/focus.ini"},
      {"/opt/korvu/korvuhost", "config/kvupdater.ini", "/opt/korvu/config/kvupdater.ini"},
      {"", "\\config\\svrconfig.ini", cwd() + "/config/svrconfig.ini"},
      {"korvuhost", "\\log\\", cwd() + "/log/"},
  };
  for (auto& r : rows) {
    SCOPED_TRACE(std::string(r.module) + " + " + r.relative);
    Tsvr_module m;
    m.path = r.module;
    EXPECT_EQ(make_app_path(m, r.relative), r.expected);
  }
  std::string saved = svr_module().path;
  svr_module().path = "/srv/korvuhost";
  EXPECT_EQ(make_app_path("\\bin\\kvweb.dll"), "/srv/bin/kvweb.dll");
  svr_module().path = saved;
}

TEST(FrameworkUtils, LastBackslashTable) {
  struct {
    const char* text;
    int expected;
  } rows[] = {{"", -1}, {"abc", -1}, {"\\", 0}, {"C:\\srv\\korvuhost.exe", 6}, {"/srv/bin/x", 8},
              {"a\\b/c", 3}, {"trailing\\", 8}};
  for (auto& r : rows) EXPECT_EQ(last_backslash(r.text), r.expected) << r.text;
}

bool failing_size(int, int64_t&) { return false; }

TEST(FrameworkUtils, GetFileSize) {
  test::TempDir dir;
  std::string f = dir.write("f.bin", std::string(12345, 'x'));
  std::string empty = dir.write("e.bin", "");
  Tsvr_module m;
  bool failed = true;
  EXPECT_EQ(get_file_size(m, f, failed), 12345u);
  EXPECT_FALSE(failed);
  EXPECT_EQ(get_file_size(m, empty, failed), 0u);
  EXPECT_FALSE(failed);
  EXPECT_EQ(get_file_size(m, dir.file("missing"), failed), 0u);
  EXPECT_TRUE(failed);
  m.file_size = &failing_size;  // the size cannot be read: 0, not a failure to open
  EXPECT_EQ(get_file_size(m, f, failed), 0u);
  EXPECT_FALSE(failed);
  m.file_size = nullptr;
  EXPECT_EQ(get_file_size(m, f, failed), 0u);
  EXPECT_FALSE(failed);
  EXPECT_EQ(get_file_size(f, failed), 12345u);  // through the library's module record
}

TEST(FrameworkUtils, LocalAddressTable) {
  const std::vector<std::string> host = {"192.168.1.10", "10.0.0.5"};
  struct {
    const char* address;
    bool local;
  } rows[] = {
      {"192.168.1.10", true}, {"10.0.0.5", true},  {"127.0.0.1", false},  // the name resolves to network addresses only
      {"192.168.1.1", false}, {"192.168.1.100", false}, {"", false}, {" 10.0.0.5", false},
  };
  for (auto& r : rows) EXPECT_EQ(is_local_address(r.address, host), r.local) << r.address;
  EXPECT_FALSE(is_local_address("10.0.0.5", {}));
  // The real host: each of its own addresses is local; a documentation address is not.
  for (const std::string& a : host_addresses()) EXPECT_TRUE(is_local_address(a)) << a;
  EXPECT_FALSE(is_local_address("203.0.113.77"));
  EXPECT_FALSE(is_local_address(""));
}

// A socket holding a loopback port: listening for TCP, bound for UDP. -1 when it cannot.
int hold_port(bool udp, int port) {
  int fd = ::socket(AF_INET, udp ? SOCK_DGRAM : SOCK_STREAM, 0);
  if (fd < 0) return -1;
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  sa.sin_port = htons(static_cast<uint16_t>(port));
  if (::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 || (!udp && ::listen(fd, 4) != 0)) {
    ::close(fd);
    return -1;
  }
  return fd;
}

TEST(FrameworkUtils, FreePortSkipsTakenPorts) {
  for (bool udp : {false, true}) {
    SCOPED_TRACE(udp ? "udp" : "tcp");
    // A base found free at run time, with its next port free too, then both taken by this test.
    int fds[2] = {-1, -1};
    int base = 0;
    for (int attempt = 0; attempt < 50 && fds[1] < 0; ++attempt) {
      base = find_free_port(udp, 20000 + (::getpid() * 7 + attempt * 101) % 30000, "127.0.0.1");
      ASSERT_LT(base, 65534);
      fds[0] = hold_port(udp, base);
      fds[1] = fds[0] >= 0 ? hold_port(udp, base + 1) : -1;
      if (fds[1] < 0 && fds[0] >= 0) {
        ::close(fds[0]);
        fds[0] = -1;
      }
    }
    ASSERT_GE(fds[1], 0);
    int got = find_free_port(udp, base, "127.0.0.1");
    EXPECT_GE(got, base + 2);
    EXPECT_LT(got, base + 200);
    // The same on every address: a port taken on loopback is taken for the wildcard too.
    int any = find_free_port(udp, base, "");
    EXPECT_GE(any, base + 2);
    // The port found can be taken.
    int fd = hold_port(udp, got);
    EXPECT_GE(fd, 0);
    if (fd >= 0) ::close(fd);
    ::close(fds[0]);
    ::close(fds[1]);
  }
}

TEST(FrameworkUtils, FreePortEdgeCases) {
  EXPECT_EQ(find_free_port(false, 6866, "not-an-address"), 65535);
  EXPECT_EQ(find_free_port(false, 6866, "::1"), 65535);
  // An address of no interface here binds nowhere: 65535 after the last port.
  EXPECT_EQ(find_free_port(false, 65530, "203.0.113.77"), 65535);
  EXPECT_EQ(find_free_port(true, 65530, "203.0.113.77"), 65535);
  int p = find_free_port(false, 65534, "127.0.0.1");
  EXPECT_TRUE(p == 65534 || p == 65535);
}

TEST(FrameworkUtils, WideToUtf8) {
  EXPECT_EQ(wide_to_utf8(u"abc"), "abc");
  EXPECT_EQ(wide_to_utf8(u"\u4E2D\u6587"), "\xE4\xB8\xAD\xE6\x96\x87");
  EXPECT_EQ(wide_to_utf8(std::u16string{char16_t(0xD83D), char16_t(0xDE00)}), "\xF0\x9F\x98\x80");
  EXPECT_EQ(wide_to_utf8(u""), "");
}

TEST(FrameworkUtils, ReadIniAnsiTable) {
  test::TempDir dir;
  std::string f = dir.write("t.ini",
                            "[s]\nascii=hello\nchinese=\xE4\xB8\xAD\xE6\x96\x87\nempty=\nlong=abcdefghij\n"
                            "mixed=ab\xE4\xB8\xAD\n");
  struct {
    const char* key;
    size_t size;
    bool ok;
    std::string expected;  // the array's text afterwards
  } rows[] = {
      {"ascii", 16, true, "hello"},
      {"chinese", 16, true, "\xD6\xD0\xCE\xC4"},
      {"missing", 16, false, "untouched"},
      {"empty", 16, false, "untouched"},
      {"long", 5, true, "abcd"},
      {"mixed", 4, true, "ab"},  // the double-byte character does not fit: left out whole
      {"mixed", 5, true, "ab\xD6\xD0"},
  };
  for (auto& r : rows) {
    SCOPED_TRACE(std::string(r.key) + "/" + std::to_string(r.size));
    char out[16];
    std::memset(out, 0, sizeof out);
    std::memcpy(out, "untouched", 9);
    EXPECT_EQ(read_ini_ansi(f, "S", r.key, out, r.size), r.ok);
    EXPECT_EQ(std::string(out), r.expected);
    if (r.ok) {
      for (size_t i = r.expected.size(); i < r.size; ++i) EXPECT_EQ(out[i], 0) << i;  // zero-padded
    }
  }
}

TEST(FrameworkUtils, GuidString) {
  char out[64];
  std::memset(out, 0, sizeof out);
  ASSERT_TRUE(make_guid_string(out));
  EXPECT_EQ(std::strlen(out), 36u);
  EXPECT_EQ(out[8], '-');
  EXPECT_EQ(out[23], '-');
  char marked[40];
  std::memset(marked, '#', sizeof marked);
  ASSERT_TRUE(make_guid_string(marked));
  EXPECT_EQ(marked[36], '#');  // no terminating zero is written
  EXPECT_FALSE(make_guid_string(nullptr));
}

TEST(FrameworkUtils, SplitLinesTable) {
  struct {
    const char* name;
    std::string text;
    std::vector<std::string> pieces;
  } rows[] = {
      {"empty", "", {}},
      {"one line without end", "abc", {"abc"}},
      {"one line with end", "abc\r\n", {"abc"}},
      {"two lines", "a\r\nb", {"a", "b"}},
      {"two lines with end", "a\r\nb\r\n", {"a", "b"}},
      {"empty line stops", "10.0.*\r\n\r\n192.168.*", {"10.0.*", "\r\n192.168.*"}},
      {"empty first line", "\r\nabc", {"\r\nabc"}},
      {"only a line end", "\r\n", {"\r\n"}},
      {"lone LF lines", "a\nb\n", {"a", "b"}},
      {"lone LF empty line", "a\n\nb", {"a", "\nb"}},
      {"lone CR stays in the text", "a\rb\r\n", {"a\rb"}},
      {"blank line is not empty", "a\r\n \r\nb", {"a", " ", "b"}},
  };
  for (auto& r : rows) {
    SCOPED_TRACE(r.name);
    std::vector<std::string> out = {"kept"};
    split_lines(r.text, out);
    std::vector<std::string> expected = {"kept"};
    expected.insert(expected.end(), r.pieces.begin(), r.pieces.end());
    EXPECT_EQ(out, expected);
  }
}

TEST(FrameworkUtils, GuardedLock) {
  tag_lock l;
  l.enter();  // not initialised: nothing happens
  l.leave();
  l.init();
  l.enter();
  l.enter();  // recursive
  std::atomic<bool> other_entered{false};
  std::thread t([&] {
    tag_lock_guard g(l);
    other_entered = true;
  });
  sleep_ms(20);
  EXPECT_FALSE(other_entered.load());
  l.leave();
  l.destroy();  // a thread that entered still leaves
  l.leave();
  t.join();
  EXPECT_TRUE(other_entered.load());
  l.destroy();  // a second delete does nothing
  EXPECT_FALSE(l.initialised());
  l.leave();  // leave without enter: nothing
}

const char kSixtyFourOnes[] = "1111111111111111111111111111111111111111111111111111111111111111";

struct FilterRow {
  const char* name;
  std::string ipfile;  // contents of filefilterip.dat
  const char* address;
  bool filtered;
};

TEST(FrameworkUtils, FilterPatternTable) {
  const FilterRow rows[] = {
      {"prefix written out", "192.168.1.1", "192.168.1.10", true},
      {"prefix written out, exact", "192.168.1.1", "192.168.1.1", true},
      {"prefix longer than the address", "192.168.1.1", "192.168.1", false},
      {"star pattern", "192.168.*", "192.168.5.5", true},
      {"star pattern, other net", "192.168.*", "192.169.5.5", false},
      {"star alone matches all", "*", "8.8.8.8", true},
      {"star alone matches empty", "*", "", true},
      {"only the part before the first star counts", "10.*.1.*", "10.200.3.4", true},
      {"second line", "10.0.*\r\n172.16.*\r\n", "172.16.0.1", true},
      {"no pattern matches", "10.0.*\r\n172.16.*\r\n", "8.8.8.8", false},
      {"text after an empty line never matches", "10.0.*\r\n\r\n192.168.*", "192.168.5.5", false},
      {"pattern before an empty line still matches", "10.0.*\r\n\r\n192.168.*", "10.0.0.9", true},
      {"no file: nothing matches", "", "10.0.0.1", false},
      {"LF-only file", "10.0.*\n192.168.*\n", "192.168.0.1", true},
      {"pattern of 64 characters is left out", std::string(64, '1'), kSixtyFourOnes, false},
      {"pattern of 63 characters is kept", std::string(63, '1'), kSixtyFourOnes, true},
  };
  for (const FilterRow& r : rows) {
    SCOPED_TRACE(r.name);
    test::TempDir dir;
    if (!r.ipfile.empty()) dir.write("config/filefilterip.dat", r.ipfile);
    Tlst_filefilter f(dir.path());
    f.load();
    EXPECT_EQ(f.is_filtered_ip(r.address), r.filtered);
  }
}

TEST(FrameworkUtils, FilterLoadClearAndMessage) {
  test::TempDir dir;
  dir.write("config/filefilterip.dat", "10.0.*\r\n\r\n192.168.*");
  std::string msg = "Transfers from your address are refused.\r\n\xD6\xD0";
  dir.write("config/filefiltermsg.dat", msg);
  Tlst_filefilter f(dir.path());
  EXPECT_FALSE(f.is_filtered_ip("10.0.0.1"));  // nothing loaded yet
  f.load();
  // One usable pattern (10.0.); the rest after the empty line is one piece that never matches.
  EXPECT_EQ(f.patterns(), (std::vector<std::string>{"10.0.*", "\r\n192.168.*"}));
  EXPECT_EQ(f.message(), msg);
  EXPECT_EQ(f.message_length(), msg.size());
  // Reload after the files changed: the old entries are gone.
  dir.write("config/filefilterip.dat", "172.16.*\r\n");
  ::unlink(dir.file("config/filefiltermsg.dat").c_str());
  f.load();
  EXPECT_EQ(f.patterns(), (std::vector<std::string>{"172.16.*"}));
  EXPECT_EQ(f.message_length(), 0);
  EXPECT_FALSE(f.is_filtered_ip("10.0.0.1"));
  f.clear();
  EXPECT_TRUE(f.patterns().empty());
  EXPECT_FALSE(f.is_filtered_ip("172.16.0.1"));
}

TEST(FrameworkUtils, FilterFileLimits) {
  test::TempDir dir;
  // The address file is read up to 8191 bytes: a pattern beyond that is not seen, and one cut
  // by the limit is left out rather than shortened into a wider prefix.
  std::string ips = std::string(8180, '#') + "\r\n1.2.*\r\n9.9.*\r\n";
  dir.write("config/filefilterip.dat", ips);
  dir.write("config/filefiltermsg.dat", std::string(10000, 'm'));
  Tlst_filefilter f(dir.path());
  f.load();
  EXPECT_TRUE(f.is_filtered_ip("1.2.3.4"));  // ends at byte 8189
  EXPECT_FALSE(f.is_filtered_ip("9.9.9.9"));  // cut at "9": would match every 9.x address
  EXPECT_FALSE(f.is_filtered_ip("9.1.1.1"));
  EXPECT_EQ(f.message_length(), 8192);
}

TEST(FrameworkUtils, FilterReadersWhileReloading) {
  test::TempDir dir;
  dir.write("config/filefilterip.dat", "10.0.*\r\n");
  Tlst_filefilter f(dir.path());
  f.load();
  std::atomic<bool> stop{false};
  std::atomic<int> wrong{0};
  std::thread reader([&] {
    while (!stop) {
      if (!f.is_filtered_ip("10.0.0.1")) ++wrong;
      (void)f.message();
    }
  });
  for (int i = 0; i < 200; ++i) f.load();
  stop = true;
  reader.join();
  EXPECT_EQ(wrong.load(), 0);
}

TEST(FrameworkUtils, Digests) {
  test::TempDir dir;
  struct {
    std::string data;
    const char* md5;
  } rows[] = {
      {"", "d41d8cd98f00b204e9800998ecf8427e"},
      {"abc", "900150983cd24fb0d6963f7d28e17f72"},
      {"message digest", "f96b697d7cb7938d525a2f31aaf161d0"},
      {std::string(1000, 'x'), nullptr},
  };
  for (auto& r : rows) {
    char out[40];
    std::memset(out, '#', sizeof out);
    md5_hex(r.data.data(), r.data.size(), out);
    EXPECT_EQ(out[32], 0);
    EXPECT_EQ(out[33], '#');
    if (r.md5) {
      EXPECT_STREQ(out, r.md5);
    }
    std::string appended = "prefix:";
    md5_hex_file(dir.write("m.bin", r.data), appended);
    EXPECT_EQ(appended, std::string("prefix:") + out);
  }
  // Password digests: MD5 of the password text followed by the salt.
  char pw[33];
  md5_hex("pass" "salt", 8, pw);
  EXPECT_STREQ(pw, md5_hex("passsalt").c_str());
  std::string none = "x";
  md5_hex_file("", none);
  md5_hex_file(dir.file("missing"), none);
  EXPECT_EQ(none, "x");
  EXPECT_EQ(file_crc32(dir.write("empty", "")), 0u);
  EXPECT_EQ(file_crc32(dir.write("nine", "123456789")), 0xCBF43926u);
  EXPECT_EQ(file_crc32(dir.file("missing")), 0u);
}

// The photo checksum text: what the client reports for its own photo and compares with the
// server's. No photo (missing, empty) is false with the caller's text left as it was.
TEST(FrameworkUtils, PhotoChecksumText) {
  test::TempDir dir;
  struct Row {
    const char* name;
    std::optional<std::string> content;  // nullopt: no file
    bool ok;
    const char* text;
  } rows[] = {
      {"abc", std::string("abc"), true, "891568578"},
      {"nine", std::string("123456789"), true, "3421780262"},  // high bit set: unsigned text
      {"empty", std::string(), false, "untouched"},
      {"missing", std::nullopt, false, "untouched"},
      {"two-blocks", std::string(8192 * 2 + 7, 'q'), true, nullptr},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    const std::string path = r.content ? dir.write(r.name, *r.content) : dir.file(r.name);
    std::string out = "untouched";
    EXPECT_EQ(file_crc_text(path, out), r.ok);
    if (r.text) {
      EXPECT_EQ(out, r.text);
    } else {
      EXPECT_EQ(out, std::to_string(crc32_of(r.content->data(), r.content->size())));
    }
  }
  std::string out = "untouched";
  EXPECT_FALSE(file_crc_text("", out));
  EXPECT_FALSE(file_crc_text(dir.path(), out));  // a folder reads nothing
  EXPECT_EQ(out, "untouched");
}

}  // namespace
}  // namespace kv
