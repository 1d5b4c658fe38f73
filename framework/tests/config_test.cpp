// The settings object: every key with its default and a set value, the edge cases, the files
// beside svrconfig.ini, the write-back, and several processes writing _run keys at once.
#include <sys/wait.h>
#include <unistd.h>
#include <atomic>
#include <functional>
#include <thread>

#include <gtest/gtest.h>

#include "framework/config.h"
#include "platform/crc32.h"
#include "platform/md5.h"
#include "platform/clock.h"
#include "platform/profile.h"
#include "platform/tests/test_support.h"

namespace kv {
namespace {

using Getter = std::function<std::string(Tsvr_config&)>;

// The getters turn every setting into text, so one table can hold strings, numbers and flags. They
// are macros because the member is given by name.
#define TEXT(f) [](Tsvr_config& c) { return std::string(c.f); }
// The argument is pasted behind "c.", so a call such as snapshot_limit() works as well as a field.
#define NUM(f) [](Tsvr_config& c) { return std::to_string(c.f); }
#define FLAG(f) [](Tsvr_config& c) { return std::string(c.f ? "on" : "off"); }
// The file limits are reached through file_settings() instead of a direct member, since a reload
// may replace them while others read.
#define FILE_NUM(f) [](Tsvr_config& c) { return std::to_string(c.file_settings().f); }
#define FILE_FLAG(f) [](Tsvr_config& c) { return std::string(c.file_settings().f ? "on" : "off"); }

// One key of one settings file. value and got differ where the text is interpreted: a flag written
// as 1 gives on, and disablepush written as 2 gives off.
struct KeyRow {
  const char* file;  // relative to the program folder
  const char* section;
  const char* key;
  Getter get;
  const char* def;    // what a missing key gives
  const char* value;  // a value written
  const char* got;    // what that value gives
};

const char* kSvr = "config/svrconfig.ini";
const char* kFileSetting = "config/filesetting.ini";

// The table is built once and then stays in place. EachKeyAloneOverTheDefaults relies on that when
// it recognises a row by its address.
const std::vector<KeyRow>& key_rows() {
  static const std::vector<KeyRow> rows = {
      {kSvr, "base", "ipaddr", TEXT(ipaddr), "", "192.168.1.5", "192.168.1.5"},
      {kSvr, "base", "port", NUM(port), "6800", "7800", "7800"},
      {kSvr, "base", "kernelport", NUM(kernelport), "6866", "7866", "7866"},
      {kSvr, "base", "threads", NUM(threads), "10", "4", "4"},
      {kSvr, "base", "listsize", NUM(listsize), "1000000", "5001", "5001"},
      {kSvr, "base", "p2pport", NUM(p2pport), "6800", "6900", "6900"},
      {kSvr, "base", "kernelport_run", NUM(kernelport_run), "0", "6867", "6867"},
      {kSvr, "base", "p2pport_run", NUM(p2pport_run), "0", "6801", "6801"},
      {kSvr, "base", "snapshotsize", NUM(snapshotsize), "64", "128", "128"},
      {kSvr, "base", "maxperaddress", NUM(maxperaddress), "4096", "16", "16"},
      {kSvr, "db", "host", TEXT(db_host), "", "127.0.0.1", "127.0.0.1"},
      {kSvr, "db", "port", NUM(db_port), "80", "3306", "3306"},
      {kSvr, "db", "user", TEXT(db_user), "", "korvu", "korvu"},
      {kSvr, "db", "pswd", TEXT(db_pswd), "", "s3cret", "s3cret"},
      {kSvr, "db", "db", TEXT(db_name), "", "korvudb", "korvudb"},
      {kSvr, "db", "prefix", TEXT(db_prefix), "", "kv_", "kv_"},
      {kSvr, "db", "charset", TEXT(db_charset), "", "gbk", "gbk"},
      {kSvr, "config", "saveloginlog", FLAG(saveloginlog), "off", "1", "on"},
      {kSvr, "config", "disablelwmsg", FLAG(disablelwmsg), "off", "1", "on"},
      {kSvr, "config", "disableclub", FLAG(disableclub), "off", "1", "on"},
      {kSvr, "config", "disableemoji", FLAG(disableemoji), "off", "1", "on"},
      {kSvr, "config", "disablepush", FLAG(disablepush), "off", "2", "off"},
      {kSvr, "regid", "switch", [](Tsvr_config& c) { return std::string(c.signup().regid_switch ? "on" : "off"); },
       "off", "1", "on"},
      {kSvr, "defaultpurview", "newuser", [](Tsvr_config& c) { return c.signup().newuser; }, "", "1,2,5", "1,2,5"},
      {kSvr, "regdisplayindex", "reguser", [](Tsvr_config& c) { return std::to_string(c.reguser.load()); }, "1000",
       "1234", "1234"},
      {kSvr, "focus", "enabled", FLAG(focus_enabled), "off", "1", "on"},
      {"config/kvupdater.ini", "update", "verurl", [](Tsvr_config& c) { return c.update_url(); }, "",
       "http://127.0.0.1/update.ini", "http://127.0.0.1/update.ini"},
      {kFileSetting, "setting", "maxsize", FILE_NUM(maxsize), "1000", "20", "20"},
      {kFileSetting, "setting", "offlinemaxsize", FILE_NUM(offlinemaxsize), "1000", "30", "30"},
      {kFileSetting, "setting", "groupmaxsize", FILE_NUM(groupmaxsize), "10", "40", "40"},
      {kFileSetting, "setting", "forcett", FILE_FLAG(forcett), "off", "1", "on"},
      {kFileSetting, "setting", "ipfilter", FILE_FLAG(ipfilter), "off", "1", "on"},
      {kFileSetting, "setting", "ipfiltermsg", FILE_FLAG(ipfiltermsg), "off", "1", "on"},
      {"config/preconfig.ini", "config", "companyname", [](Tsvr_config& c) { return c.company_name(); }, "",
       "Acme \xE4\xB8\xAD\xE6\x96\x87", "Acme \xE4\xB8\xAD\xE6\x96\x87"},
  };
  return rows;
}

std::string svr_path(const test::TempDir& d) { return d.file(kSvr); }

// Only svrconfig.ini exists, and it is empty. Its keys are therefore missing from a file that is
// there, while the other keys belong to files that are absent; both cases must give the default.
TEST(FrameworkConfig, EveryKeyDefault) {
  test::TempDir dir;
  dir.write(kSvr, "");
  Tsvr_config c(svr_path(dir), dir.path());
  for (const KeyRow& r : key_rows()) {
    SCOPED_TRACE(std::string(r.section) + "/" + r.key);
    EXPECT_EQ(r.get(c), r.def);
  }
  // Not a key itself but derived from db/charset; with no charset set it is 937.
  EXPECT_EQ(c.charset_code, 937u);
  EXPECT_EQ(c.focus_length, 0u);
  EXPECT_STREQ(c.channel_digest, "");
  EXPECT_STREQ(c.logo_checksum, "");
  EXPECT_EQ(c.settings_path(), svr_path(dir));
}

TEST(FrameworkConfig, EveryKeySetValue) {
  test::TempDir dir;
  dir.write(kSvr, "");
  for (const KeyRow& r : key_rows()) {
    // The file is created for its first key and kept for the later ones, so the keys of one file
    // add up instead of replacing each other.
    ASSERT_TRUE(profile_write_string(dir.write_if_missing(r.file), r.section, r.key, r.value));
  }
  Tsvr_config c(svr_path(dir), dir.path());
  for (const KeyRow& r : key_rows()) {
    SCOPED_TRACE(std::string(r.section) + "/" + r.key);
    EXPECT_EQ(r.get(c), r.got);
  }
  // Follows from the table's row that sets the charset to gbk.
  EXPECT_EQ(c.charset_code, 936u);
}

TEST(FrameworkConfig, EachKeyAloneOverTheDefaults) {
  // One key set at a time: it changes its own field and no other.
  for (const KeyRow& r : key_rows()) {
    SCOPED_TRACE(std::string(r.section) + "/" + r.key);
    // A new folder for each key, so nothing set in an earlier round remains.
    test::TempDir dir;
    dir.write(kSvr, "");
    ASSERT_TRUE(profile_write_string(dir.write_if_missing(r.file), r.section, r.key, r.value));
    Tsvr_config c(svr_path(dir), dir.path());
    // Checks the whole table each time, which catches keys of the same name in two sections:
    // base/port set to 7800 must leave db/port at 80.
    for (const KeyRow& other : key_rows()) {
      // Compares addresses, not contents; both loops walk the same static table.
      bool same = &other == &r;
      EXPECT_EQ(other.get(c), same ? other.got : other.def) << other.section << "/" << other.key;
    }
  }
}

// Holds the text of a whole svrconfig.ini instead of one key, so that blanks, quotes and letter
// case in the file itself can be tested.
struct EdgeRow {
  const char* name;
  const char* svrconfig;
  Getter get;
  const char* expected;
};

TEST(FrameworkConfig, EdgeCases) {
  // The two cut rows depend on a limit of 31 bytes for the charset. Forty digits are cut to 31.
  // Thirty digits and one Chinese character, which takes 2 bytes in GBK, would need 32, so the
  // character is dropped whole and 30 bytes remain.
  const EdgeRow rows[] = {
      {"charset GBK in capitals gives 937", "[db]\ncharset=GBK\n", NUM(charset_code), "937"},
      {"charset gbk gives 936", "[db]\ncharset=gbk\n", NUM(charset_code), "936"},
      {"charset utf8 gives 937", "[db]\ncharset=utf8\n", NUM(charset_code), "937"},
      {"charset empty gives 937", "[db]\ncharset=\n", NUM(charset_code), "937"},
      {"db port missing gives 80", "[db]\nhost=h\n", NUM(db_port), "80"},
      {"db port empty gives 80", "[db]\nport=\n", NUM(db_port), "80"},
      {"disablepush 2 is off", "[config]\ndisablepush=2\n", FLAG(disablepush), "off"},
      {"disablepush 0 is off", "[config]\ndisablepush=0\n", FLAG(disablepush), "off"},
      {"disablepush yes is off", "[config]\ndisablepush=yes\n", FLAG(disablepush), "off"},
      {"flag 1 with blanks is on", "[config]\ndisableclub = 1 \n", FLAG(disableclub), "on"},
      {"sections and keys ignore case", "[BASE]\nKernelPort=7000\n", NUM(kernelport), "7000"},
      {"integer with trailing text", "[base]\nthreads=12ab\n", NUM(threads), "12"},
      {"hex integer", "[base]\nlistsize=0x10\n", NUM(listsize), "16"},
      {"snapshot bound of 0 MiB gives 1 MiB", "[base]\nsnapshotsize=0\n", NUM(snapshot_limit()), "1048576"},
      {"snapshot bound above 2048 MiB gives 2048", "[base]\nsnapshotsize=99999\n", NUM(snapshotsize), "2048"},
      {"connections per address 0 gives 1", "[base]\nmaxperaddress=0\n", NUM(maxperaddress), "1"},
      {"quoted text", "[db]\nuser=\"admin\"\n", TEXT(db_user), "admin"},
      {"focus on without focus.ini", "[focus]\nenabled=1\n", NUM(focus_length), "0"},
      {"text longer than its field is cut", "[db]\ncharset=0123456789012345678901234567890123456789\n",
       TEXT(db_charset), "0123456789012345678901234567890"},
      {"chinese text stored as GBK", "[defaultpurview]\nnewuser=\xE4\xB8\xAD\xE6\x96\x87\n",
       [](Tsvr_config& c) { return c.signup().newuser; }, "\xD6\xD0\xCE\xC4"},
      {"GBK cut keeps characters whole", "[db]\ncharset=012345678901234567890123456789\xE4\xB8\xAD\n", TEXT(db_charset),
       "012345678901234567890123456789"},
  };
  for (const EdgeRow& r : rows) {
    SCOPED_TRACE(r.name);
    test::TempDir dir;
    dir.write(kSvr, r.svrconfig);
    Tsvr_config c(svr_path(dir), dir.path());
    EXPECT_EQ(r.get(c), r.expected);
  }
}

// A reload (sub-types 1, 3 and 4 of the login server) replaces the company name, the size limits
// and the sign-up settings while other threads read them: a reader sees the old or the new values,
// never a cleared or half-written field.
TEST(FrameworkConfig, ReloadedSettingsAreReadWhole) {
  // The files do not change during the test, so every reload yields the same values. Any other
  // value a reader sees must come from a reload caught halfway.
  test::TempDir dir;
  dir.write(kSvr, "[regid]\nswitch=1\n[defaultpurview]\nnewuser=1101000000000000000000000\n");
  dir.write(kFileSetting, "[setting]\nmaxsize=20\nofflinemaxsize=30\ngroupmaxsize=40\n");
  dir.write("config/preconfig.ini", "[config]\ncompanyname=Acme Works\n");
  Tsvr_config c(svr_path(dir), dir.path());
  std::atomic<bool> done{false};
  std::thread reloader([&] {
    for (int i = 0; i < 300; ++i) {
      c.read_signup();
      c.read_filesetting();
      c.read_company();
    }
    // Set after the last reload, so the reading loop runs for as long as reloads may happen.
    done = true;
  });
  int torn = 0, reads = 0;
  while (!done.load()) {
    // Takes each group of settings once and compares within that copy, so the fields judged
    // together come from one read.
    const tag_signup_settings signup = c.signup();
    const tag_file_settings files = c.file_settings();
    const std::string& newuser = signup.newuser;
    const bool on = signup.regid_switch;
    // 20 + 30 + 40 = 90; a limit seen as cleared or at its default changes the sum.
    const int limits = files.maxsize + files.offlinemaxsize + files.groupmaxsize;
    // Counts bad reads instead of failing on each, so the result is one message with the number of
    // reads beside it.
    if (newuser != "1101000000000000000000000" || !on || limits != 90 || c.company_name() != "Acme Works") ++torn;
    ++reads;
  }
  // The thread uses the settings object by reference and must have ended before that object is
  // destroyed.
  reloader.join();
  // Without a single read, a count of 0 torn ones would prove nothing.
  EXPECT_GT(reads, 0);
  EXPECT_EQ(torn, 0) << "of " << reads << " reads";
}

// The key stands in svrconfig.ini under the right section but in the wrong file, and must be
// ignored there.
TEST(FrameworkConfig, UpdateAddressOnlyWithItsFile) {
  test::TempDir dir;
  dir.write(kSvr, "[update]\nverurl=http://wrong-file/\n");
  Tsvr_config c(svr_path(dir), dir.path());
  EXPECT_EQ(c.update_url(), "");  // kvupdater.ini absent
  dir.write("config/kvupdater.ini", "[update]\nverurl=http://127.0.0.1:8080/ver.ini\n");
  // The new file is picked up by this call; the constructor ran before it existed.
  c.read_update_url();
  EXPECT_EQ(c.update_url(), "http://127.0.0.1:8080/ver.ini");
}

TEST(FrameworkConfig, FocusTextChannelDigestAndLogoChecksum) {
  test::TempDir dir;
  dir.write(kSvr, "[focus]\nenabled=1\n");
  // The two high bytes are a GBK character. The text must come through byte for byte, with its
  // line ends and without conversion.
  std::string focus = "[ad]\r\ntext=\xD6\xD0\r\n";
  dir.write("data/ad/focus.ini", focus);
  std::string velz(3000, 'v');
  dir.write("data/channel/channel.velz", velz);
  std::string logo = "BM logo bytes";
  dir.write("client/korvu/misc/default/logo.bmp", logo);
  Tsvr_config c(svr_path(dir), dir.path());
  // Built from the stored length, so the comparison covers exactly the bytes that were loaded.
  EXPECT_EQ(std::string(c.focus_text, c.focus_length), focus);
  EXPECT_EQ(std::string(c.channel_digest), md5_hex(velz));
  // The checksum is kept as decimal text, not as hex like the digest.
  EXPECT_EQ(std::string(c.logo_checksum), std::to_string(crc32_of(logo.data(), logo.size())));
  // Loading twice gives the same digest, not two of them.
  c.load();
  EXPECT_EQ(std::string(c.channel_digest), md5_hex(velz));
}

TEST(FrameworkConfig, FocusLimitsAndEmptyLogo) {
  test::TempDir dir;
  dir.write(kSvr, "[focus]\nenabled=1\n");
  // 9000 bytes are more than the field takes; the text is cut to 8192 instead of being rejected.
  dir.write("data/ad/focus.ini", std::string(9000, 'f'));
  dir.write("client/korvu/misc/default/logo.bmp", "");  // checksum 0: no checksum text
  Tsvr_config c(svr_path(dir), dir.path());
  EXPECT_EQ(c.focus_length, 8192u);
  EXPECT_STREQ(c.logo_checksum, "");
  // Focus off: the file is not read.
  profile_write_string(svr_path(dir), "focus", "enabled", "0");
  // The object still holds the 8192 bytes read before, so this also shows that switching focus off
  // clears the old text.
  c.read_focus();
  EXPECT_EQ(c.focus_length, 0u);
  EXPECT_EQ(c.focus_text[0], 0);
}

// The company name stays in UTF-8, 3 bytes to a character here, whereas the new user's setting is
// turned into GBK. A 171st character would need 513 bytes.
TEST(FrameworkConfig, LongCompanyNameCutAtACharacter) {
  test::TempDir dir;
  dir.write(kSvr, "");
  std::string name;
  for (int i = 0; i < 300; ++i) name += "\xE4\xB8\xAD";  // 300 characters of 3 bytes
  dir.write("config/preconfig.ini", "[config]\ncompanyname=" + name + "\n");
  Tsvr_config c(svr_path(dir), dir.path());
  std::string got = c.company_name();
  EXPECT_EQ(got.size(), 510u);  // 170 whole characters fit 511 bytes
  EXPECT_EQ(got, name.substr(0, 510));
}

TEST(FrameworkConfig, ReadBaseClearsAndReloadRereadsFlags) {
  test::TempDir dir;
  dir.write(kSvr, "[base]\nipaddr=10.0.0.1\n[db]\nprefix=kv_\n[config]\ndisablelwmsg=1\n");
  Tsvr_config c(svr_path(dir), dir.path());
  EXPECT_STREQ(c.ipaddr, "10.0.0.1");
  EXPECT_TRUE(c.disablelwmsg);
  // Replaces the whole file, so the address, the prefix and the first flag are now missing from
  // it. Each read call must then reset its own fields to the defaults and not keep the old values.
  dir.write(kSvr, "[base]\nkernelport=7001\n[config]\ndisableclub=1\n");
  c.read_config();
  EXPECT_FALSE(c.disablelwmsg);
  EXPECT_TRUE(c.disableclub);
  EXPECT_STREQ(c.ipaddr, "10.0.0.1");  // read_config leaves [base] alone
  // Covers the [db] section as well: the prefix is emptied by the same call.
  c.read_base();
  EXPECT_STREQ(c.ipaddr, "");
  EXPECT_STREQ(c.db_prefix, "");
  EXPECT_EQ(c.kernelport, 7001);
}

TEST(FrameworkConfig, WriteBackStoresTheCounter) {
  test::TempDir dir;
  // Uses CR LF line ends, since the whole file is compared afterwards and a write-back that
  // changed them would show.
  dir.write(kSvr, "[base]\r\nkernelport=6866\r\n[regdisplayindex]\r\nreguser=1500\r\n");
  {
    // The inner block ends the first object before the file is checked and loaded again, so the
    // 1503 can only come from the file.
    Tsvr_config c(svr_path(dir), dir.path());
    EXPECT_EQ(c.reguser.load(), 1500);
    c.reguser += 3;
    EXPECT_TRUE(c.write_back());
  }
  EXPECT_EQ(dir.read(kSvr), "[base]\r\nkernelport=6866\r\n[regdisplayindex]\r\nreguser=1503\r\n");
  Tsvr_config again(svr_path(dir), dir.path());
  EXPECT_EQ(again.reguser.load(), 1503);
}

TEST(FrameworkConfig, MissingFilesGiveDefaults) {
  test::TempDir dir;  // not even svrconfig.ini
  // The folder config is missing too. Loading copes with that and gives defaults, but writing back
  // fails because it does not create the folder.
  Tsvr_config c(dir.file(kSvr), dir.path());
  EXPECT_EQ(c.kernelport, 6866);
  EXPECT_EQ(c.reguser.load(), 1000);
  EXPECT_EQ(c.update_url(), "");
  EXPECT_FALSE(c.write_back());  // the config folder does not exist
}

TEST(FrameworkConfig, ProgramFolderFromTheModuleRecord) {
  test::TempDir dir;
  dir.write(kSvr, "");
  dir.write(kFileSetting, "[setting]\nmaxsize=77\n");
  // The module record is shared by the whole process, so the old path is kept and put back for the
  // tests that follow.
  std::string saved = svr_module().path;
  // The program lies in bin, and the program folder expected below is the one above it.
  svr_module().path = dir.file("bin/korvuhost");
  {
    // Leaves out the folder argument, so the object must work it out from the module record. The
    // limit of 77 instead of the default 1000 shows that the files beside svrconfig.ini were found
    // through it.
    Tsvr_config c(make_app_path("\\config\\svrconfig.ini"));
    EXPECT_EQ(c.program_folder(), dir.path());
    EXPECT_EQ(c.file_settings().maxsize, 77);
  }
  svr_module().path = saved;
}

// Four processes write their own _run key into one file at the same time, many times over;
// afterwards every key holds its last value and the rest of the file is intact.
TEST(FrameworkConfig, FourProcessesWritingRunKeysLoseNone) {
  test::TempDir dir;
  const std::string head = "[base]\r\nipaddr=\r\nkernelport=6866\r\n[db]\r\nhost=127.0.0.1\r\n";
  std::string file = dir.write(kSvr, head);
  const char* keys[4] = {"kernelport_run", "p2pport_run", "port_run", "sdkport_run"};
  constexpr int kWrites = 40;
  pid_t children[4];
  for (int i = 0; i < 4; ++i) {
    // Real processes instead of threads, so a lock that works only inside one process would not be
    // enough to keep the keys.
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      bool ok = true;
      // The write stands before "&& ok", so it is still made after an earlier one has failed. Each
      // process has its own range: the third ends at 30000 + 40 = 30040, and a value under the
      // wrong key would be recognised.
      for (int n = 1; n <= kWrites; ++n) ok = profile_write_int(file, "base", keys[i], 10000 * (i + 1) + n) && ok;
      ::_exit(ok ? 0 : 1);
    }
    children[i] = pid;
  }
  for (pid_t pid : children) {
    // Starts at -1, which does not count as a normal exit, so a failing waitpid also fails the
    // check below.
    int status = -1;
    pid_t got = 0;
    // Polls every 5 ms for about a minute instead of blocking, so writers stuck waiting for each
    // other cannot hang the test. A result of 0 means the child is still running.
    for (int waited = 0; waited < 60000 && (got = ::waitpid(pid, &status, WNOHANG)) == 0; waited += 5) sleep_ms(5);
    if (got == 0) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, &status, 0);
      FAIL() << "a writer did not finish";
    }
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }
  for (int i = 0; i < 4; ++i) {
    // The fallback of -1 is outside every writer's range, so a lost key cannot pass for a written
    // one.
    EXPECT_EQ(profile_get_int(file, "base", keys[i], -1), 10000 * (i + 1) + kWrites) << keys[i];
  }
  // These two keys were never written by the children; they show that rewriting the file carried
  // the other lines over.
  EXPECT_EQ(profile_get_int(file, "base", "kernelport", -1), 6866);
  EXPECT_EQ(profile_get_string(file, "db", "host"), "127.0.0.1");
  // Still a CR LF file with each key once, and no temporary file left behind.
  std::string text = dir.read(kSvr);
  EXPECT_EQ(text.find("\n\n"), std::string::npos);
  for (const char* k : keys) {
    // The line break in front matters: port_run is also the end of the three other key names, so a
    // search without it would find those.
    std::string line = std::string("\n") + k + "=";
    size_t first = text.find(line);
    ASSERT_NE(first, std::string::npos) << k;
    // Looks again from just behind the first hit; a second one would mean that a writer added the
    // key instead of replacing it.
    EXPECT_EQ(text.find(line, first + 1), std::string::npos) << k;
  }
  std::string listing;
  // The -a option also lists names that start with a dot, so a hidden temporary file would be
  // seen.
  FILE* ls = ::popen(("ls -a '" + dir.file("config") + "'").c_str(), "r");
  char buf[256];
  while (ls && fgets(buf, sizeof buf, ls)) listing += buf;
  if (ls) ::pclose(ls);
  // If ls could not be started, the listing is empty and this comparison fails too.
  EXPECT_EQ(listing, ".\n..\nsvrconfig.ini\n");
}

}  // namespace
}  // namespace kv
