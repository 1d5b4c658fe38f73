/*
 * Lays out an installation tree in a temporary folder and fills it from the build's bin/. The
 * constructor makes bin/ and config/ before it links anything, since the links and the settings
 * file go into them. Libraries are linked while programs are copied.
 */
#include "testkit/program_folder.h"

#include <dirent.h>
#include <unistd.h>

#include <cstdlib>

#include "framework/utils.h"
#include "platform/paths.h"

namespace kvtest {

std::string build_dir() {
  const char* d = std::getenv("KORVU_BUILD_DIR");
  return d ? d : "";
}

int thread_count() {
  // Linux lists one entry per thread here; "." and ".." are skipped, and the count is 0 when the
  // folder cannot be opened.
  int n = 0;
  if (DIR* d = opendir("/proc/self/task")) {
    while (dirent* e = readdir(d)) {
      if (e->d_name[0] != '.') ++n;
    }
    closedir(d);
  }
  return n;
}

ProgramFolder::ProgramFolder(std::initializer_list<const char*> libraries, std::string_view prefix) : dir_(prefix) {
  kv::make_dirs(dir_.file("bin"));
  kv::make_dirs(dir_.file("config"));
  for (const char* lib : libraries) link(lib);
}

bool ProgramFolder::has_lib(const char* lib) const { return kv::file_exists(dir_.file(std::string("bin/") + lib)); }

void ProgramFolder::link(const char* name) const {
  std::string from = build_dir() + "/bin/" + name;
  // A library the build lacks is skipped without an error; a test can ask has_lib() first.
  if (kv::file_exists(from)) (void)symlink(from.c_str(), dir_.file(std::string("bin/") + name).c_str());
}

bool ProgramFolder::copy_program(const char* name) const {
  std::string data;
  std::string to = dir_.file(std::string("bin/") + name);
  // Mode 0755 lets the copy be run.
  if (!kv::read_file(build_dir() + "/bin/" + name, data) || !kv::write_file_atomic(to, data, 0755)) return false;
  return true;
}

void ProgramFolder::write_settings(const std::string& text) const { (void)kv::write_file_atomic(settings(), text); }

void ProgramFolder::write(const std::string& relative, const std::string& text) const {
  (void)kv::write_file_atomic(kv::join_path(path(), relative), text);
}

}  // namespace kvtest
