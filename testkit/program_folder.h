// kvtest::ProgramFolder: an installation folder for a server under test, in a fresh temporary
// folder: bin/ with links to the built run-time libraries named, config/ for its settings. One per
// test; one thread.
#pragma once
#include <initializer_list>
#include <string>
#include <string_view>

#include "testkit/loopback.h"
#include "testkit/temp_dir.h"

namespace kvtest {

// The build folder of the test run (KORVU_BUILD_DIR, set by CTest for every test).
std::string build_dir();
// The count of threads of this process.
int thread_count();

class ProgramFolder {
 public:
  // `libraries`: file names of bin/ of the build ("libkvpump.so").
  explicit ProgramFolder(std::initializer_list<const char*> libraries = {"libkvpump.so", "libkvweb.so", "libkvcore.so"},
                         std::string_view prefix = "kvserver");

  const std::string& path() const { return dir_.path(); }
  std::string settings() const { return dir_.file("config/svrconfig.ini"); }
  bool has_lib(const char* lib) const;
  // Links one more library of the build's bin/.
  void link(const char* name) const;
  // Copies a program of the build's bin/ (programs find their folder through their own path).
  bool copy_program(const char* name) const;
  void write_settings(const std::string& text) const;
  // Writes a file below the folder ("/config/edisksvr.ini").
  void write(const std::string& relative, const std::string& text) const;

 private:
  TempDir dir_;
};

}  // namespace kvtest
