// A stand-in crash library for the host tests, with the five exports of the real one: a fault
// writes one dump file <folder>crash/<version>__<program>__<ymd>__<hms>.dmp and ends the process
// with the same signal.
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <string>

#include "platform/codepage.h"
#include "platform/paths.h"
#include "platform/version.h"

namespace {
// These strings are built in kvtrapInitialize, ahead of any fault, so that on_fault only has to
// add the time and the suffix.
char g_prefix[2048];  // "<folder>crash/<version>__<program>__"
char g_crash_folder[1024];
char g_program[512];
bool g_installed = false;
// g_previous[i] holds the earlier action of kSignals[i]; the array size and both loops rely on
// there being five signals.
const int kSignals[] = {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT};
struct sigaction g_previous[5];

void on_fault(int sig, siginfo_t* info, void*) {
  time_t now = time(nullptr);
  struct tm t;
  localtime_r(&now, &t);
  char name[sizeof g_prefix + 64];
  // tm_year counts from 1900 and tm_mon from 0: 131 and 2 become 2031 and 3.
  std::snprintf(name, sizeof name, "%s%d%d%d__%d%d%d.dmp", g_prefix, t.tm_year + 1900, t.tm_mon + 1, t.tm_mday,
                t.tm_hour, t.tm_min, t.tm_sec);
  ::mkdir(g_crash_folder, 0755);
  int fd = ::open(name, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  // When the file can't be opened the dump is skipped, but the process still ends by the signal.
  if (fd >= 0) {
    char text[256];
    int n = std::snprintf(text, sizeof text, "signal %d address %p program %s\n", sig, info ? info->si_addr : nullptr,
                          g_program);
    (void)!::write(fd, text, n);
    ::close(fd);
  }
  // The signal is blocked while its handler runs, so the raised one stays pending and ends the
  // process, by the default action, once the handler returns.
  signal(sig, SIG_DFL);
  raise(sig);
}
}  // namespace

extern "C" {
__attribute__((visibility("default"))) int kvInitCrash(const char16_t*, const char16_t*) { return 0; }
__attribute__((visibility("default"))) void kvUnintCrash() {}

// The folder must end with its separator, since "crash" is appended directly: "/t/" gives
// "/t/crash". A null folder gives the relative path "crash".
__attribute__((visibility("default"))) void* kvtrapInitialize(uint8_t, const char16_t* folder, const char16_t*) {
  std::string f = kv::utf16_to_utf8(folder ? std::u16string(folder) : std::u16string());
  std::string module = kv::module_path();
  std::string version;
  kv::read_file_version(module, version);
  std::snprintf(g_crash_folder, sizeof g_crash_folder, "%scrash", f.c_str());
  std::snprintf(g_program, sizeof g_program, "%s", kv::base_name(module).c_str());
  std::snprintf(g_prefix, sizeof g_prefix, "%s/%s__%s__", g_crash_folder, version.c_str(), g_program);
  // A separate stack lets the handler run even when the thread's own stack is exhausted. It is
  // static because it must outlive this call, and it serves only the calling thread.
  static char stack[64 * 1024];
  stack_t ss{};
  ss.ss_sp = stack;
  ss.ss_size = sizeof stack;
  sigaltstack(&ss, nullptr);
  struct sigaction sa {};
  sa.sa_sigaction = on_fault;
  sa.sa_flags = SA_SIGINFO | SA_ONSTACK;
  sigemptyset(&sa.sa_mask);
  for (int i = 0; i < 5; ++i) sigaction(kSignals[i], &sa, &g_previous[i]);
  g_installed = true;
  return nullptr;
}

__attribute__((visibility("default"))) void* kvtrapUninitialize() {
  // Without a prior kvtrapInitialize, g_previous is all zero and restoring it would reset the
  // signals to their default actions.
  if (g_installed) {
    for (int i = 0; i < 5; ++i) sigaction(kSignals[i], &g_previous[i], nullptr);
    g_installed = false;
  }
  return nullptr;
}

__attribute__((visibility("default"))) const char16_t* kvtrapRestartInstance() {
  static char16_t path[261];
  std::u16string p = kv::utf8_to_utf16(kv::module_path());
  // At most 260 units are copied, which leaves the last of the 261 for the terminator; a longer
  // path is cut.
  size_t n = p.size() < 260 ? p.size() : 260;
  std::memcpy(path, p.data(), n * sizeof(char16_t));
  path[n] = 0;
  return path;
}
}
