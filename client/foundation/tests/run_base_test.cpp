// The settings and state object: per-user files, defaults and resets, names and folders.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstdlib>
#include <string>

#include "client/foundation/config_file.h"
#include "client/foundation/optiondata.h"
#include "client/foundation/run_base.h"
#include "platform/codepage.h"
#include "platform/paths.h"
#include "platform/profile.h"
#include "testkit/temp_dir.h"

namespace kv {
namespace {

// A program folder and a per-user folder below a fresh temporary folder, removed with it.
struct Folders {
  // The members are initialised before this body runs, so program is already set. The per-user
  // folder is deliberately not made here, which lets the tests see what Trun_base creates.
  Folders() { make_dirs(join_path(program, "users")); }
  kvtest::TempDir dir{"runbase"};
  // Members are initialised in the order they are declared: dir, then root from its path, then
  // program and appdata from root. Moving one above what it depends on would read an object that
  // does not exist yet.
  std::string root = dir.path(), program = join_path(root, "prog"), appdata = join_path(root, "home/Korvu");
};

// The permission bits of a file or folder (-1 when it does not exist).
int mode_of(const std::string& path) {
  struct stat st {};
  // The mask drops the file type bits and keeps the permission, set-id and sticky bits, so a
  // result can be compared directly with an octal value such as 0700.
  return ::stat(path.c_str(), &st) == 0 ? static_cast<int>(st.st_mode & 07777) : -1;
}

TEST(RunBase, PerUserFilesCopiedOnceNeverOverwritten) {
  struct Case {
    bool shipped;       // the program folder has the default file
    const char* mine;   // existing per-user copy or nullptr
    const char* expect; // per-user file afterwards, nullptr = absent
  } cases[] = {
      {true, nullptr, "[baseconfig]\nskindir=shipped\n"},
      {true, "[baseconfig]\nskindir=mine\n", "[baseconfig]\nskindir=mine\n"},
      {false, nullptr, nullptr},
  };
  for (const Case& c : cases) {
    Folders f;
    // Both files get the same text, and the skindir value tells where the final text came from:
    // "shipped" for a copied default, "mine" for a file left alone.
    for (const char* name : {"users/setting.ini", "users/userlist.ini"}) {
      if (c.shipped) {
        EXPECT_TRUE(write_file_atomic(join_path(f.program, name), "[baseconfig]\nskindir=shipped\n"));
      }
      // The user's copy has to be in place before Trun_base is constructed, because the
      // constructor is what does the copying.
      if (c.mine) {
        make_dirs(join_path(f.appdata, "users"));
        EXPECT_TRUE(write_file_atomic(join_path(f.appdata, name), c.mine));
      }
    }
    Trun_base base(f.program, f.appdata);
    EXPECT_TRUE(dir_exists(join_path(f.appdata, "users")));
    for (const char* name : {"users/setting.ini", "users/userlist.ini"}) {
      std::string text;
      // The return value of read_file serves as the existence check. In the third row nothing is
      // shipped and nothing is there, so the constructor must not create an empty file either.
      bool exists = read_file(join_path(f.appdata, name), text);
      EXPECT_EQ(exists, c.expect != nullptr) << name;
      if (c.expect) {
        EXPECT_EQ(text, c.expect) << name;
      }
    }
  }
}

TEST(RunBase, DefaultsAndReset) {
  Folders f;
  Trun_base b(f.program, f.appdata);
  // The program folder is read-only at run time: the log folder is the user's, and private.
  EXPECT_FALSE(dir_exists(join_path(f.program, "logs")));
  // The mode is octal 0700: the owner may read, write and enter, group and others have no access.
  EXPECT_EQ(mode_of(join_path(f.appdata, "logs")), 0700);
  EXPECT_EQ(mode_of(join_path(f.appdata, "users")), 0700);
  // Change every run-time value, then reset.
  b.set_password_digest("0123456789abcdef0123456789abcdef");
  b.set_web_password("webpw");
  b.kernelport = 1;
  b.p2pport = 2;
  b.webport = 3;
  // The values set here differ from the defaults checked below, so a field that reset skips is
  // noticed: 5 against 1000 for the first two and against 10 for groupmaxsize.
  b.maxsize = b.offlinemaxsize = b.groupmaxsize = 5;
  b.forcett = b.disableclub = b.disableemoji = b.disablelwmsg = b.no_emotion = b.login_flag = true;
  // This flag is on by default, unlike the ones above, so it has to be switched off to show that
  // reset turns it on again.
  b.edisk_off = false;
  b.set_file_server(false, "files", 99);
  b.set_chat_ad("http://ad", true, 10, 1, 20);
  b.set_my_status(0);
  // next_sequence counts up before it returns. After reset it must give 1; without the reset it
  // would give 10.
  b.set_sequence(9);
  b.picture_counter = 777;
  b.remote_desktop_port = 5;
  // The first argument is the index and the second the value. One index is changed for each
  // measure, and the loop after the reset checks all three.
  b.set_chat_width(0, 1);
  b.set_chat_height(1, 2);
  b.set_chat_splitvalue(2, 3);
  b.set_chat_editheight(0, 4);
  b.login_status = 3;
  b.net_state = 5;
  b.set_main_title(u"title");
  b.reset();
  EXPECT_TRUE(b.password_digest.empty());
  EXPECT_TRUE(b.web_password.empty());
  EXPECT_EQ(b.kernelport, 6866u);
  EXPECT_EQ(b.p2pport, 6800u);
  EXPECT_EQ(b.webport, 6880u);
  EXPECT_EQ(b.maxsize, 1000u);
  EXPECT_EQ(b.offlinemaxsize, 1000u);
  EXPECT_EQ(b.groupmaxsize, 10u);
  // One expression covers six flags: it is true as soon as a single one is still set.
  EXPECT_FALSE(b.forcett || b.disableclub || b.disableemoji || b.disablelwmsg || b.no_emotion || b.login_flag);
  EXPECT_TRUE(b.edisk_off);
  std::string host;
  // Starting at 1 shows that get_file_server writes the port even when it returns false: the check
  // after the call expects 0.
  uint32_t port = 1;
  EXPECT_FALSE(b.get_file_server(host, port));
  EXPECT_EQ(port, 0u);
  EXPECT_FALSE(b.is_chat_ad_enabled());
  EXPECT_EQ(b.get_my_status(), 4u);
  EXPECT_EQ(b.next_sequence(), 1u);
  EXPECT_EQ(b.picture_counter, 200u);
  EXPECT_EQ(b.remote_desktop_port, -1);
  // Index 0 has a narrower default width than the other two; height, split value and edit height
  // share one default across the indexes.
  const uint32_t widths[3] = {600, 700, 700};
  for (int k = 0; k < 3; ++k) {
    EXPECT_EQ(b.get_chat_width(k), widths[k]);
    EXPECT_EQ(b.get_chat_height(k), 600u);
    EXPECT_EQ(b.get_chat_splitvalue(k), 260u);
    EXPECT_EQ(b.get_chat_editheight(k), 150u);
  }
  EXPECT_EQ(b.login_status, 0u);
  EXPECT_EQ(b.net_state, 5) << "net_state is not reset";
  EXPECT_EQ(b.main_title, u"title") << "main_title is not reset";
  EXPECT_EQ(b.skin_dir, join_path(f.program, "themes/default/"));
  EXPECT_EQ(b.lang_dir, join_path(f.program, "i18n/2052/"));
}

TEST(RunBase, LanguageAndSkinNames) {
  // A missing key and an empty key do not fall back alike. Without languagedir the folder is
  // i18n/2052/ and the name reads "2052". With "languagedir=" the folder becomes i18n/chs/ and the
  // caller's buffer keeps its old text. The skin falls back to themes/default/ in both cases.
  struct Case {
    const char* setting;  // users/setting.ini text
    const char* lang_folder;
    const char* skin_folder;
    const char16_t* lang_read;  // read_language_name into a buffer holding "keep"
  } cases[] = {
      {"", "i18n/2052/", "themes/default/", u"2052"},
      {"[baseconfig]\nlanguagedir=\nskindir=\n", "i18n/chs/", "themes/default/", u"keep"},
      {"[baseconfig]\nlanguagedir=1033\nskindir=blue\n", "i18n/1033/", "themes/blue/", u"1033"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.setting);
    Folders f;
    make_dirs(join_path(f.appdata, "users"));
    // The settings text is written before the object is constructed, so the object starts with
    // these settings already in its per-user file.
    EXPECT_TRUE(write_file_atomic(join_path(f.appdata, "users/setting.ini"), c.setting));
    Trun_base b(f.program, f.appdata);
    EXPECT_EQ(b.get_language_dir(), join_path(f.program, c.lang_folder));
    EXPECT_EQ(b.get_skin_dir(), join_path(f.program, c.skin_folder));
    std::u16string name = u"keep";
    b.read_language_name(name);
    EXPECT_EQ(name, c.lang_read);
  }
  Folders f;
  Trun_base b(f.program, f.appdata);
  // No settings file exists in this fresh folder. Setting a language must change the folder that
  // is reported at once and also store the name on disk.
  b.set_language(u"1033");
  b.set_skin(u"dark");
  EXPECT_EQ(b.get_language_dir(), join_path(f.program, "i18n/1033/"));
  // The value is read from the file itself, so a setter that changed memory alone would fail here.
  EXPECT_EQ(profile_get_string(join_path(f.appdata, "users/setting.ini"), "baseconfig", "languagedir"), "1033");
  EXPECT_EQ(profile_get_string(join_path(f.appdata, "users/setting.ini"), "baseconfig", "skindir"), "dark");
  std::u16string em = u"x";
  // With no emotion set configured the call still succeeds and replaces the buffer with "default".
  // This differs from read_language_name, which can leave the buffer as it was.
  EXPECT_TRUE(b.read_emotions_name(em));
  EXPECT_EQ(em, u"default");
}

TEST(RunBase, AccountNamesAndFolders) {
  Folders f;
  std::string defaults = join_path(f.program, "misc/default");
  make_dirs(join_path(defaults, "autoreply"));
  // Each template holds its own file name as text, so a copy in the user's folder can be traced to
  // its source.
  for (const char* n : {"reply_font.ini", "reply01.txt", "reply02.txt", "reply03.txt"}) {
    EXPECT_TRUE(write_file_atomic(join_path(defaults, std::string("autoreply/") + n), std::string("default ") + n));
  }
  EXPECT_TRUE(write_file_atomic(join_path(defaults, "em_config.ini"), "em"));
  EXPECT_TRUE(write_file_atomic(join_path(defaults, "em_icon.bmp"), "BM"));
  Tfun_optiondata opt(f.program, f.appdata);  // no korvu.ini: data folder under the per-user folder
  // The global keeps a plain pointer to an object on this stack frame, so it is set back to null
  // at the end of the test. The checks are EXPECT and not ASSERT, which lets a failed one still
  // run through to that reset.
  g_optiondata = &opt;
  Trun_base b(f.program, f.appdata);

  // "10" counts as male, so the text is not compared as a whole with "1". Empty and null texts
  // give false.
  struct SexCase {
    const char* sex;
    bool male;
  } sexes[] = {{"1", true}, {"0", false}, {"", false}, {"10", true}, {nullptr, false}};
  for (const SexCase& s : sexes) {
    // The name arrives as UTF-8 bytes: E5 BC A0 is one character, U+5F20, so five bytes become
    // three UTF-16 units.
    b.set_my_account(42, "Zh\xE5\xBC\xA0", "remark", s.sex);
    EXPECT_EQ(b.my_male, s.male) << (s.sex ? s.sex : "null");
  }
  EXPECT_EQ(b.my_uid, 42u);
  EXPECT_EQ(b.my_name, u"Zh\u5F20");
  EXPECT_EQ(b.uid_text, "42");
  // The account's folder is named after its number and sits below the per-user folder, not below
  // the program folder.
  std::string user = join_path(f.appdata, "users/42");
  EXPECT_EQ(b.get_user_dir(false), user);
  // The argument decides whether the path ends in a separator, which matters to callers that
  // append a file name directly.
  EXPECT_EQ(b.get_user_dir(true), user + "/");
  EXPECT_FALSE(dir_exists(join_path(f.program, "users/42")));
  EXPECT_EQ(mode_of(user), 0700);
  // No folder was made by hand for this account; these come from set_my_account, which must leave
  // the nested database/object in place too. Each one must be private to the user.
  for (const char* sub : {"photo", "database", "database/object", "autoreply", "fastreply", "temp", "recvfiles",
                          "favorite"}) {
    EXPECT_TRUE(dir_exists(join_path(user, sub))) << sub;
    EXPECT_EQ(mode_of(join_path(user, sub)), 0700) << sub;
  }
  EXPECT_EQ(b.get_object_dir(true), user + "/database/object/");
  EXPECT_EQ(b.get_recvfiles_dir(true), user + "/recvfiles/");
  // The two emotion files change names on the way: em_config.ini becomes emotions.ini and
  // em_icon.bmp becomes icon.bmp.
  EXPECT_TRUE(file_exists(join_path(user, "favorite/emotions.ini")));
  EXPECT_TRUE(file_exists(join_path(user, "favorite/icon.bmp")));
  // A reply the user changed is never replaced by the default at the next sign-in.
  EXPECT_TRUE(write_file_atomic(join_path(user, "autoreply/reply02.txt"), "mine"));
  b.make_user_folders(42);
  std::string text;
  read_file(join_path(user, "autoreply/reply02.txt"), text);
  EXPECT_EQ(text, "mine");
  // The untouched reply shows that the defaults really were copied. Without it, the check on
  // "mine" would also pass if nothing had ever been copied.
  read_file(join_path(user, "autoreply/reply01.txt"), text);
  EXPECT_EQ(text, "default reply01.txt");

  // An empty name is ignored and the old one stays, while an empty remark below is accepted and
  // clears the field.
  b.set_my_name(u"");
  EXPECT_EQ(b.my_name, u"Zh\u5F20");
  b.set_my_name(u"New");
  EXPECT_EQ(b.my_name, u"New");
  b.set_my_remark(u"");
  EXPECT_TRUE(b.my_remark.empty());
  b.set_my_remark_ansi("r");
  EXPECT_EQ(b.my_remark, u"r");
  g_optiondata = nullptr;
}

TEST(RunBase, PathsPhotosAndCounters) {
  Folders f;
  Trun_base b(f.program, f.appdata);
  b.make_user_folders(7);
  std::string objects = b.get_object_dir(true);
  // There are three outcomes. A good name gives folder, name and ".velz". A name with a path part,
  // or one that makes the path too long, returns false and leaves just the folder in out. A name
  // of 260 characters returns false before out is touched.
  struct PkgCase {
    std::string name;
    bool ok;
    std::string out;  // "-" = untouched
  } pkgs[] = {
      {"abc", true, objects + "abc.velz"},
      {"../evil", false, objects},
      {"a/b", false, objects},
      {"..", false, objects},
      {std::string(259, 'x'), false, objects},  // path would pass 260 characters
      {std::string(260, 'x'), false, "-"},
  };
  for (const PkgCase& p : pkgs) {
    std::string out = "-";
    EXPECT_EQ(b.make_object_package_path(p.name, out), p.ok) << p.name.substr(0, 10);
    EXPECT_EQ(out, p.out);
  }
  EXPECT_EQ(b.get_photo_path(5, false), b.get_photo_dir(false) + "/5.png");
  // The small picture differs by an "s" after the number, 5s.png beside 5.png, in the same folder.
  EXPECT_EQ(b.get_photo_path(5, true), b.get_photo_dir(false) + "/5s.png");
  std::string out;
  b.get_photo_or_default(5, false, out, false);
  EXPECT_EQ(out, join_path(f.program, "misc/default/female.png"));
  // The eight bytes of the PNG signature are enough for the file to count as a readable picture
  // here.
  EXPECT_TRUE(write_file_atomic(b.get_photo_path(5, false), "\x89PNG\r\n\x1a\n"));
  b.get_photo_or_default(5, true, out, false);
  EXPECT_EQ(out, b.get_photo_path(5, false));
  // A picture that cannot be read is deleted and replaced.
  std::string bad = b.get_photo_path(6, false);
  EXPECT_TRUE(write_file_atomic(bad, "not a picture"));
  // A true result means the photo was replaced by the default and out names that default. False,
  // as for photo 5 below, means the photo was good and out is its own path.
  EXPECT_TRUE(b.get_valid_photo(bad, 6, true, out));
  EXPECT_FALSE(file_exists(bad));
  EXPECT_EQ(out, join_path(f.program, "misc/default/male.png"));
  EXPECT_FALSE(b.get_valid_photo(b.get_photo_path(5, false), 5, true, out));
  EXPECT_EQ(out, b.get_photo_path(5, false));

  b.set_sequence(10);
  // The value set counts as the last one used, so the next number is one higher.
  EXPECT_EQ(b.next_sequence(), 11u);
  // Zero and negative widths are ignored, so the default of 700 for index 1 remains.
  for (int v : {0, -3}) {
    b.set_chat_width(1, v);
    EXPECT_EQ(b.get_chat_width(1), 700u);
  }
  struct VersionCase {
    const char* own;
    const char* offered;
    bool newer;
  } versions[] = {{"5.11.4.9", "5.11.4.17", true}, {"5.11.4.17", "5.11.4.17", false}, {"5.99.99.99", "6", true},
                  {"1.0.0.1", "", false}, {"1.0.0.1", "ER", false}, {"2.0", "1.9.9.9", false}};
  for (const VersionCase& v : versions) {
    EXPECT_EQ(b.check_new_version(v.own, v.offered), v.newer) << v.offered;
    // The answer is also kept in new_version. The second row follows a true one, so it shows that
    // the field goes back to false.
    EXPECT_EQ(b.new_version, v.newer);
  }
  std::string host;
  uint32_t port = 0;
  // The true flag makes get_file_server return false and ignore the host, yet the port passed here
  // is still handed out.
  b.set_file_server(true, "ignored", 8080);
  EXPECT_FALSE(b.get_file_server(host, port));
  EXPECT_EQ(port, 8080u);
  b.set_chat_ad("", false, 1, 1, 1);
  // With the ad switched off the width reads 0 although 1 was passed, while the option keeps its
  // value.
  EXPECT_EQ(b.get_chat_ad_width(), 0u);
  EXPECT_EQ(b.get_chat_ad_option(), 1);
  std::u16string wide;
  b.set_web_password("pw");
  // One call fills both forms, the bytes and the UTF-16 text.
  b.get_web_password(&host, &wide);
  EXPECT_EQ(host, "pw");
  EXPECT_EQ(wide, u"pw");
}

// The server's title is kept for the user, without control characters: a title that tries to
// start lines of its own (another section, another text) stays one value, the shared language
// file is never written, and the next start shows the title.
TEST(RunBase, TitleKeptPerUserWithoutControlCharacters) {
  struct Row {
    const char* name;
    const char* sent;
    std::u16string kept;
  };
  // Control characters are dropped, not replaced by blanks. In the second row both CR LF pairs
  // vanish and the parts join into one line, so "[message]" is ordinary text in the middle of a
  // title.
  const Row rows[] = {
      {"plain", "Korvu \xE4\xB8\xAD", u"Korvu \u4E2D"},
      {"line breaks and a section", "Korvu\r\n[message]\r\nerror_idpswd=x", u"Korvu[message]error_idpswd=x"},
      {"tab and bell", "A\tB\aC", u"ABC"},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    Folders f;
    std::string lang_file;
    {
      // The inner block ends this object's life before the second one is constructed, so the title
      // can reach the second one only through the file.
      Trun_base b(f.program, f.appdata);
      // The language folder does not exist in the fresh program folder, and base.ini needs it.
      make_dirs(b.get_language_dir());
      lang_file = join_path(b.get_language_dir(), "base.ini");
      ASSERT_TRUE(write_file_atomic(lang_file, "\xEF\xBB\xBF[mainform]\r\ntitle1=A\r\n"));
      b.update_main_title(r.sent);
      EXPECT_EQ(b.main_title, r.kept);
    }
    std::string text;
    read_file(lang_file, text);
    // The comparison covers the byte order mark and the line ends too, so even a rewrite with the
    // same entries in another form would be noticed.
    EXPECT_EQ(text, "\xEF\xBB\xBF[mainform]\r\ntitle1=A\r\n");
    const std::string settings = join_path(f.appdata, "users/setting.ini");
    // One section with one entry proves that the title did not split: a surviving line break would
    // have added a "message" section or a second key.
    EXPECT_EQ(profile_section_names(settings), std::vector<std::string>{"mainform"});
    EXPECT_EQ(profile_section(settings, "mainform").size(), 1u);
    Trun_base next(f.program, f.appdata);
    EXPECT_EQ(next.main_title, r.kept);
  }
}

// Nothing the client writes into an ini file carries a line break or another control character.
TEST(RunBase, IniWritesRefuseControlCharacters) {
  Folders f;
  make_dirs(f.appdata);
  const std::string file = join_path(f.appdata, "x.ini");
  ASSERT_TRUE(write_file_atomic(file, "[a]\r\nk=1\r\n"));
  struct Row {
    const char* name;
    const char* section;
    const char* key;
    const char* value;
    bool written;
  };
  // The second value would open a section [b] if its line breaks reached the file. The others
  // place the control character in the key and in the section name, so all three parts of an entry
  // are covered.
  const Row rows[] = {
      {"plain value", "a", "k", "2", true},
      {"CR LF in the value", "a", "k", "3\r\n[b]\r\nz=1", false},
      {"LF in the key", "a", "k\nq", "4", false},
      {"control character in the section", "a\x01", "k", "5", false},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    std::string before;
    // The snapshot is taken before both writers run. For a refused row the final comparison
    // therefore catches a change made by either of them.
    read_file(file, before);
    EXPECT_EQ(profile_write_string(file, r.section, r.key, r.value), r.written);
    // The second writer gets the same file and the same texts, converted to UTF-16, and must
    // accept or refuse exactly as the first one did.
    Tfun_config_file utf16(file, true);
    EXPECT_EQ(utf16.write_value(utf8_to_utf16(r.section), utf8_to_utf16(r.key), utf8_to_utf16(r.value).c_str(), true),
              r.written);
    std::string after;
    read_file(file, after);
    if (!r.written) {
      EXPECT_EQ(after, before);
    }
  }
  // After all rows the file still has just [a], so no refused text became a section.
  EXPECT_EQ(profile_section_names(file), std::vector<std::string>{"a"});
}

}  // namespace
}  // namespace kv
