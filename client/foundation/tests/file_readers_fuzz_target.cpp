// Fuzz target of the readers of files that come from outside the program: the input's first byte
// picks the reader and the rest is the file's bytes, written into a fresh folder and read as the
// program reads it:
//   0  the client's ini class (code page and byte-order-mark detection), every lookup;
//   1  the same in UTF-8 mode and the language table over it (language files);
//   2  a package, unpacked into a folder of its own: every entry must land inside that folder;
//   3  the servers' profile reader (every settings file of config/).
// Nothing may read or write outside its buffers, and no file may be written outside the folder.
#include <dirent.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <initializer_list>
#include <string>

#include "client/foundation/config_file.h"
#include "client/foundation/dll_zlib.h"
#include "client/foundation/fmt_velz.h"
#include "client/foundation/fun_commoncc.h"
#include "client/foundation/langres.h"
#include "platform/codepage.h"
#include "platform/paths.h"
#include "platform/profile.h"
#include "tests/fuzz/fuzz_wire.h"
#include "tests/fuzz/fuzz_world.h"

namespace {

struct FileWorld {
  std::string root;  // the run's folder; the fuzzed file and the package's target lie in it
  kv::Tdll_zlib binder;
  kv::Tfun_zlib gz{&binder};
  FileWorld() {
    char tmpl[] = "/tmp/kvfiles-fuzz-XXXXXX";
    char* p = mkdtemp(tmpl);
    if (!p) kvfuzz::fail("mkdtemp");
    root = p;
    binder.load(u"");
    kv::g_dll_zlib = &binder;
    kv::g_fun_zlib = &gz;
  }
  ~FileWorld() {
    kv::g_fun_zlib = nullptr;
    kv::g_dll_zlib = nullptr;
    kvfuzz::remove_tree(root);
  }
};


// The folder holds only the names given: a package's target lies two folders down from the run's
// folder, so that an entry that climbs out of it shows up in one of the folders above.
void holds_only(const std::string& folder, std::initializer_list<const char*> names) {
  DIR* d = opendir(folder.c_str());
  if (!d) return;
  while (dirent* e = readdir(d)) {
    std::string n = e->d_name;
    if (n == "." || n == "..") continue;
    bool known = false;
    for (const char* k : names) known = known || n == k;
    if (!known) {
      closedir(d);
      std::fprintf(stderr, "unexpected %s/%s\n", folder.c_str(), n.c_str());
      kvfuzz::fail("a package entry was written outside its folder");
    }
  }
  closedir(d);
}

void read_ini(const std::string& path, bool utf8) {
  kv::Tfun_config_file f(path, utf8);
  std::u16string out;
  for (const char16_t* section : {u"config", u"base", u"", u"a"}) {
    for (const char16_t* key : {u"key", u"name", u"", u"x"}) {
      (void)f.read_value(section, key, out);
      (void)f.read_string(section, key, u"def");
      (void)f.read_bool(section, key);
    }
  }
}

}  // namespace

KV_FUZZ_WORLD(FileWorld)

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 1 << 20) return 0;
  FileWorld& world = kvfuzz::world<FileWorld>();
  const std::string& root = world.root;
  kvfuzz::InputCursor in{data, size};
  uint8_t mode = in.byte() % 4;
  std::string bytes = in.rest();
  std::string file = root + "/file";
  if (!kvfuzz::write_plain(file, bytes)) kvfuzz::fail("write the input file");
  switch (mode) {
    case 0:
      read_ini(file, false);
      break;
    case 1: {
      read_ini(file, true);
      kv::make_dirs(root + "/lang");
      kvfuzz::write_plain(root + "/lang/base.ini", bytes);
      kv::Tres_langres table;
      table.set_lang_dir(root + "/lang/");
      table.load_language_file();
      (void)table.get_text(std::string_view("main_title"));
      break;
    }
    case 2: {
      std::string out = root + "/n1/n2/out";
      kvfuzz::remove_tree(out);
      kv::make_dirs(out);
      kv::Tfmt_velz_decode r;
      r.unpack_limit = 4u << 20;
      (void)r.unpack_to_folder(kv::utf8_to_utf16(file), kv::utf8_to_utf16(out), nullptr, 0, 0);
      holds_only(root, {"file", "lang", "n1"});
      holds_only(root + "/n1", {"n2"});
      holds_only(root + "/n1/n2", {"out"});
      break;
    }
    default: {
      (void)kv::profile_get_string(file, "base", "kernelport", "");
      (void)kv::profile_get_int(file, "db", "port", 3306);
      for (const std::string& s : kv::profile_section_names(file)) (void)kv::profile_section(file, s);
      break;
    }
  }
  return 0;
}
