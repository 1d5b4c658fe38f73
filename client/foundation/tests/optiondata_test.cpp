// The configuration store: data-folder types, the user's file, hot-key migration, generic access.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdlib>
#include <string>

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
  // The members' initializers have run by now, so both paths are set although they are declared
  // below.
  Folders() {
    make_dirs(program);
    make_dirs(appdata);
  }
  // Declared first because the paths are built from it in order: root, then program and appdata
  // below root. Reordering the members would read unset strings.
  kvtest::TempDir dir{"optdata"};
  std::string root = dir.path(), program = join_path(root, "prog"), appdata = join_path(root, "home/Korvu");
};

TEST(OptionData, DataFolderTypes) {
  // Type 2 is kept only with a folder that exists; a missing or absent dir falls back to the
  // per-user folder and 1 is written to the file. An unknown type such as 7 gives no data folder
  // and is left in the file as it was.
  struct Case {
    const char* korvu_ini;  // nullptr: no file; "%s" in it is replaced by an existing folder
    const char* expect;     // "A" appdata/users/, "C" custom/users/, "" empty
    int type_after;         // "dir"/"type" after the load (-1: no file)
  } cases[] = {
      {nullptr, "A", -1},                 // the read-only program folder is never the data folder
      {"[dir]\ntype=0\n", "A", 0},
      {"[dir]\ntype=1\n", "A", 1},
      {"[dir]\ntype=2\ndir=%s\n", "C", 2},
      {"[dir]\ntype=2\ndir=/nonexistent/korvu/folder\n", "A", 1},  // rewritten to 1
      {"[dir]\ntype=2\n", "A", 1},
      {"[dir]\ntype=7\n", "", 7},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.korvu_ini ? c.korvu_ini : "none");
    Folders f;
    std::string custom = join_path(f.root, "custom");
    make_dirs(custom);
    std::string ini = join_path(f.appdata, "korvu.ini");
    if (c.korvu_ini) {
      std::string text = c.korvu_ini;
      size_t p = text.find("%s");
      if (p != std::string::npos) text.replace(p, 2, custom);
      EXPECT_TRUE(write_file_atomic(ini, text));
    }
    // The data folder is chosen in the constructor, so korvu.ini has to be written before this
    // line.
    Tfun_optiondata opt(f.program, f.appdata);
    std::string expect;
    if (*c.expect == 'A') expect = join_path(f.appdata, "users/");
    if (*c.expect == 'C') expect = custom + "/users/";
    EXPECT_EQ(opt.data_dir(), expect);
    if (c.type_after >= 0) EXPECT_EQ(profile_get_int(ini, "dir", "type", -1), c.type_after);
    else EXPECT_FALSE(file_exists(ini));
    std::string path;
    // The percent signs must come through unchanged. A name used as a format would make the call
    // look for arguments that were not passed. With type 7 the result is just "%s%s", as the
    // folder is empty.
    opt.get_data_path(path, "%s%s");
    EXPECT_EQ(path, expect + "%s%s");
  }
}

// Nothing resolves relative to the working folder: a relative custom folder is not taken (even
// where the working folder holds it), and an unknown type opens no user file there.
TEST(OptionData, NothingLandsInTheWorkingFolder) {
  struct Case {
    const char* korvu_ini;
    bool per_user_folder;  // the data folder is appdata/users/ (else none)
  } cases[] = {
      {"[dir]\ntype=2\ndir=custom\n", true},
      {"[dir]\ntype=7\n", false},
  };
  // With a null buffer getcwd allocates the string itself, hence the free at the end.
  char* before = ::getcwd(nullptr, 0);
  ASSERT_NE(before, nullptr);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.korvu_ini);
    Folders f;
    // The folder really exists below the working folder, so a relative "custom" would be found if
    // it were resolved from there.
    ASSERT_TRUE(make_dirs(join_path(f.root, "custom")));
    // The working folder belongs to the whole process. It is set back at the end of the pass,
    // before the scratch folder is removed and before other tests run.
    ASSERT_EQ(::chdir(f.root.c_str()), 0);
    ASSERT_TRUE(write_file_atomic(join_path(f.appdata, "korvu.ini"), c.korvu_ini));
    Tfun_optiondata opt(f.program, f.appdata);
    EXPECT_EQ(opt.data_dir(), c.per_user_folder ? join_path(f.appdata, "users/") : std::string());
    opt.open_user_config(5);
    opt.write_bool("normal", "k", true);
    // With an empty data folder, a path made by plain joining would be "5/uconfig.ini" and land
    // here, in the working folder.
    EXPECT_FALSE(file_exists(join_path(f.root, "5/uconfig.ini")));
    EXPECT_FALSE(file_exists(join_path(f.root, "custom/users/5/uconfig.ini")));
    EXPECT_EQ(opt.user_config_file(),
              c.per_user_folder ? join_path(f.appdata, "users/") + "5/uconfig.ini" : std::string());
    ASSERT_EQ(::chdir(before), 0);
  }
  std::free(before);
}

TEST(OptionData, UserConfigCreationAndHotKeyMigration) {
  // 49240 and 0xC058 are the same number, written in decimal and in hex, and both become 0x658
  // (1624). The default file's 273 is 0x111. The -1 is the fallback of the read below and means
  // that the key is absent.
  struct Case {
    const char* existing;  // nullptr: created from the default file
    int hotkey_after;
  } cases[] = {
      {nullptr, 0x111},                              // copied from the defaults as it stands
      {"[hotkey]\nctrlvalue=49240\n", 0x658},        // 0xC058 is rewritten once
      {"[hotkey]\nctrlvalue=0xC058\n", 0x658},
      {"[hotkey]\nctrlvalue=1234\n", 1234},          // any other value stays
      {"[other]\nx=1\n", -1},                        // absent stays absent
  };
  for (const Case& c : cases) {
    Folders f;
    make_dirs(join_path(f.program, "misc/default"));
    EXPECT_TRUE(write_file_atomic(join_path(f.program, "misc/default/baseconfig.ini"),
                      "[hotkey]\nctrlvalue=273\n[fontinfo]\nname=Sans\nsize=11\ncolor_r=1\ncolor_g=2\ncolor_b=3\n"));
    EXPECT_TRUE(write_file_atomic(join_path(f.appdata, "korvu.ini"), "[dir]\ntype=1\n"));
    Tfun_optiondata opt(f.program, f.appdata);
    Trun_base base(f.program, f.appdata);
    // Both globals point to objects of this pass, so they are cleared at its end, before those
    // objects are destroyed.
    g_optiondata = &opt;
    g_run_base = &base;
    base.make_user_folders(9);
    std::string file = join_path(f.appdata, "users/9/uconfig.ini");
    // A file present before the open is kept and only its hot key is migrated; without one,
    // opening copies the default file.
    if (c.existing) {
      EXPECT_TRUE(write_file_atomic(file, c.existing));
    }
    opt.open_user_config(9);
    EXPECT_EQ(opt.user_config_file(), file);
    EXPECT_EQ(profile_get_int(file, "hotkey", "ctrlvalue", -1), c.hotkey_after);
    // The receive folder is checked only for a newly created file, as the default file has no such
    // key and the value must come from the open.
    if (!c.existing) {
      EXPECT_EQ(profile_get_string(file, "transfer", "edt_recvfilepath"), base.get_recvfiles_dir(true));
    }
    ASSERT_NE(opt.get_default_font(), nullptr);
    EXPECT_EQ(std::u16string(opt.get_default_font()->name), u"Sans");
    // Red is the lowest byte: 1 + (2 << 8) + (3 << 16) = 0x030201. The default file names no
    // charset, so the 134 below is the built-in value.
    EXPECT_EQ(opt.get_default_font()->color, 0x030201u);
    EXPECT_EQ(opt.get_default_font()->charset, 134);
    g_optiondata = nullptr;
    g_run_base = nullptr;
  }
}

// The chat windows' send key: one stored form for the options dialog and the chat windows.
TEST(OptionData, SendKeyIsEnterOnlyWhenStoredSo) {
  Folders f;
  Tfun_optiondata opt(f.program, f.appdata);
  EXPECT_FALSE(opt.enter_sends()) << "before sign-in: Ctrl+Enter";
  opt.open_user_config(5);
  // The open settles the file's path even without the folder, but the folder must exist before the
  // rows write to the file.
  make_dirs(opt.data_dir() + "5");
  const std::string file = opt.data_dir() + "5/uconfig.ini";
  EXPECT_FALSE(opt.enter_sends()) << "nothing stored: Ctrl+Enter";
  const struct {
    const char* what;
    const char* stored;
    bool enter;
  } rows[] = {
      {"Enter", "1", true},
      {"Ctrl+Enter", "0", false},
      {"Ctrl+Enter as older chat windows wrote it", "2", false},
      {"an unreadable value", "x", false},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.what);
    // Written past the object on purpose: enter_sends has to read the file again, not answer from
    // a value kept since the open.
    ASSERT_TRUE(profile_write_string(file, "hotkey", "rbt_opentype", r.stored));
    EXPECT_EQ(opt.enter_sends(), r.enter);
  }
  // Setting stores only "1" or "0", so the older "2" is understood when read but not written
  // again.
  for (bool enter : {true, false}) {
    opt.set_enter_sends(enter);
    EXPECT_EQ(opt.enter_sends(), enter);
    EXPECT_EQ(profile_get_string(file, "hotkey", "rbt_opentype", ""), enter ? "1" : "0");
  }
}

TEST(OptionData, GenericAccessAndViewFlags) {
  Folders f;
  Tfun_optiondata opt(f.program, f.appdata);
  // Before sign-in: defaults and no writes.
  EXPECT_FALSE(opt.photoshape);
  EXPECT_TRUE(opt.maintabstyle);
  // Before sign-in read_bool answers false even with a default of true, while read_int below does
  // return its default.
  EXPECT_FALSE(opt.read_bool("a", "b", true));
  EXPECT_EQ(opt.read_int("a", "b", 5), 5);
  EXPECT_EQ(opt.get_default_font(), nullptr);
  std::u16string s;
  // The text default is not used before sign-in either; the output stays empty.
  opt.read_string("a", "b", s, 10, u"def");
  EXPECT_TRUE(s.empty());
  opt.open_user_config(3);  // no default file: the user's file is missing but open
  std::string file = opt.data_dir() + "3/uconfig.ini";
  // Opening a user turns these flags around even though the file is missing: photoshape goes from
  // false to true and maintabstyle from true to false.
  EXPECT_TRUE(opt.photoshape);
  EXPECT_FALSE(opt.maintabstyle);
  EXPECT_TRUE(opt.zoomphoto);
  opt.write_int("n", "i", 4);  // the file does not exist yet: nothing written
  EXPECT_FALSE(file_exists(file));
  // Once the folder exists, the same write calls create the file and their values can be read
  // back.
  make_dirs(opt.data_dir() + "3");
  opt.write_bool("n", "b", true);
  EXPECT_TRUE(opt.read_bool("n", "b", false));
  opt.write_int("n", "i", -1);
  EXPECT_EQ(opt.read_int("n", "i", 8), 8) << "a stored -1 reads as the default";
  opt.write_int("n", "i", 12);
  EXPECT_EQ(opt.read_int("n", "i", 8), 12);
  // The size counts the terminator: "abc" needs 4 and fits, while "abcd" needs 5 and gives an
  // empty string instead of a cut one. A null default also reads as empty.
  struct StrCase {
    const char16_t* def;
    size_t size;
    const char16_t* out;
  } strs[] = {{u"abc", 4, u"abc"}, {u"abcd", 4, u""}, {u"", 4, u""}, {nullptr, 4, u""}};
  for (const StrCase& c : strs) {
    std::u16string out;
    opt.read_string("n", "absent", out, c.size, c.def);
    EXPECT_EQ(out, c.out);
  }
  std::u16string snd;
  // Sound 0 has a file under misc/sound without any setting, and 5 has none. A stored sound_wave4
  // is returned as it stands for sound 4.
  opt.get_sound_file(0, snd);
  EXPECT_NE(snd.find(u"misc/sound/msg.wav"), std::u16string::npos);
  opt.get_sound_file(5, snd);
  EXPECT_TRUE(snd.empty());
  opt.write_string("sound", "sound_wave4", u"/x/ring.wav");
  opt.get_sound_file(4, snd);
  EXPECT_EQ(snd, u"/x/ring.wav");
  std::u16string dir;
  opt.get_send_dir(dir);
  const char* home = std::getenv("HOME");
  EXPECT_EQ(dir, utf8_to_utf16(home != nullptr && home[0] != '\0' ? home : "/")) << "the home folder by default";
  opt.set_send_dir(u"/home/u/");
  opt.get_send_dir(dir);
  EXPECT_EQ(dir, u"/home/u/");
  EXPECT_EQ(opt.get_club_msg_mode(77), 0);
  opt.set_club_msg_mode(77, 2);
  EXPECT_EQ(opt.get_club_msg_mode(77), 2);
  // Deleting removes the key itself, which is the club's number in the clubmsg section, so the
  // read below gets its fallback.
  opt.delete_club_msg_mode(77);
  EXPECT_EQ(profile_get_string(file, "clubmsg", "77", "gone"), "gone");

  // View 0 sets both flags, 1 only the icon style and 2 neither; an unknown view such as 9 ends up
  // like 2.
  struct ViewCase {
    int view;
    bool photoshape, iconstyle;
  } views[] = {{0, true, true}, {1, false, true}, {2, false, false}, {9, false, false}};
  for (const ViewCase& v : views) {
    opt.set_contact_view(v.view);
    EXPECT_EQ(opt.photoshape, v.photoshape) << v.view;
    EXPECT_EQ(opt.mainiconstyle, v.iconstyle) << v.view;
  }
  opt.set_display_remark(true);
  EXPECT_TRUE(opt.read_bool("mainform_pos", "display_remark", false));

  tag_font_info font{};
  font.size = 12;
  font.color = 0x102030;
  font.bold = true;
  const char16_t name[] = u"Mono";
  // Copies five units, the four letters and the terminator.
  std::copy(name, name + 5, font.name);
  opt.save_font(font);
  // Starts zeroed, so the name, size, color and bold checked below can only come from the stored
  // font.
  tag_font_info back{};
  opt.load_font(back);
  EXPECT_EQ(std::u16string(back.name), u"Mono");
  EXPECT_EQ(back.size, 12);
  EXPECT_EQ(back.color, 0x102030u);
  EXPECT_TRUE(back.bold);
  EXPECT_FALSE(back.italic);

  Trun_base base(f.program, f.appdata);
  g_run_base = &base;
  // Saving stores the number after the current one and moves on: 65533 gives 65534, and the second
  // save would reach 65535, so it stores 1.
  base.set_sequence(65533);
  opt.save_sequence();
  EXPECT_EQ(opt.read_int("normal", "swpnode", 0), 65534);
  opt.save_sequence();
  EXPECT_EQ(opt.read_int("normal", "swpnode", 0), 1) << "65535 or more stores 1";
  // base is a local object, so the global must not keep pointing to it after the test.
  g_run_base = nullptr;
}

}  // namespace
}  // namespace kv
