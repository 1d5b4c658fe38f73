// A server library for the host tests: every start and stop entry of the five hosted libraries,
// each appending a line to calls.txt in the program folder of the path given to the start entry.
// A file crash_once in that folder makes the next start delete it and fault.
#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <string>

#include "platform/codepage.h"
#include "platform/paths.h"

namespace {
std::string g_folder;

void record(const std::string& line) {
  std::string path = g_folder + "/calls.txt";
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  if (fd < 0) return;
  std::string text = line + "\n";
  (void)!::write(fd, text.data(), text.size());
  ::close(fd);
}

uint8_t start(const char* entry, const char16_t* path) {
  std::u16string wide;
  if (path) wide = path;
  std::string module = kv::utf16_to_utf8(wide);
  g_folder = kv::program_folder_of(module);
  record(std::string("start ") + entry + " " + module + " " + std::to_string(::getpid()));
  std::string marker = g_folder + "/crash_once";
  if (::unlink(marker.c_str()) == 0) {
    // A store into a page that allows no access: the fault the crash capture must record.
    void* page = ::mmap(nullptr, 4096, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    *static_cast<volatile int*>(page) = 1;
  }
  return 1;
}

void stop(const char* entry) { record(std::string("stop ") + entry + " " + std::to_string(::getpid())); }
}  // namespace

extern "C" {
__attribute__((visibility("default"))) uint8_t kvcoreStart(const char16_t* p) { return start("kvcoreStart", p); }
__attribute__((visibility("default"))) void kvcoreStop() { stop("kvcoreStop"); }
__attribute__((visibility("default"))) uint8_t kvlinkStart(const char16_t* p) { return start("kvlinkStart", p); }
__attribute__((visibility("default"))) void kvlinkStop() { stop("kvlinkStop"); }
__attribute__((visibility("default"))) uint8_t kvgateStart(const char16_t* p) { return start("kvgateStart", p); }
__attribute__((visibility("default"))) void kvgateStop() { stop("kvgateStop"); }
__attribute__((visibility("default"))) uint8_t kvdriveStart(const char16_t* p) { return start("kvdriveStart", p); }
__attribute__((visibility("default"))) void kvdriveStop() { stop("kvdriveStop"); }
__attribute__((visibility("default"))) uint8_t kvwebsvcStart(const char16_t* p) { return start("kvwebsvcStart", p); }
__attribute__((visibility("default"))) void kvwebsvcStop() { stop("kvwebsvcStop"); }
}
