// bin/libkvtrap.so: see kvtrap.h.
#include "server/trap/kvtrap.h"

#include <dlfcn.h>
#include <execinfo.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/syscall.h>
#include <time.h>
#include <ucontext.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <exception>
#include <string>

#include "platform/codepage.h"
#include "platform/log.h"
#include "platform/paths.h"
#include "server/trap/kvpack/kvpack.h"
#include "server/trap/kvrun/kvrun.h"
#include "server/trap/wide_text.h"

// Prepares a crash filter in advance and writes a text dump from inside the signal handler.
// kvInitCrash loads two helper libraries and binds their entries by index; kvtrapInitialize fills
// fixed global buffers with the paths and the UTC offset, so the handler need not allocate or look
// them up. A fatal signal enters on_signal, which lets one thread through to the filter in
// g_filter and then raises the signal again. on_terminate runs before the abort of an uncaught
// exception and sets the flag that makes crash_filter decline it.
#define KVTRAP_EXPORT extern "C" __attribute__((visibility("default")))

namespace {

// Wide buffers hold this many UTF-16 units; the UTF-8 ones are three times as large, since one
// unit needs at most three bytes.
constexpr size_t kPathBytes = 1040;
constexpr int kSignals[] = {SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGABRT, SIGTRAP, SIGSYS};

// ---- bindings of the helper libraries
void* g_kvrun = nullptr;
void* g_kvpack = nullptr;
void* g_kvrun_entries[16] = {};
void* g_kvpack_entries[5] = {};

// The index is the position of the name in kKvrunNames, so this and kvrun_version must change
// together with that list. The result is null while unbound, and callers check for it.
PfnKvrunCreateDirectory kvrun_create_directory() {
  return reinterpret_cast<PfnKvrunCreateDirectory>(g_kvrun_entries[1]);
}
PfnKvrunGetFileVersionString kvrun_version() {
  return reinterpret_cast<PfnKvrunGetFileVersionString>(g_kvrun_entries[5]);
}

// ---- filter settings, fixed before the handlers can run
std::atomic<KvCrashFilter> g_filter{nullptr};
KvCrashFilter g_previous = nullptr;
uint8_t g_flag = 0;
char16_t g_app_name[260] = {};
char16_t g_crash_folder_w[kPathBytes] = {};
char g_crash_folder[kPathBytes * 3] = {};
char16_t g_program_w[kPathBytes] = {};
char g_program[kPathBytes * 3] = {};
const char* g_program_name = "";
long g_utc_offset = 0;  // seconds east of UTC when the filter was set
char16_t g_restart_path[261] = {};
bool g_handlers_set = false;
std::atomic<int> g_uncaught_exception{0};
std::terminate_handler g_previous_terminate = nullptr;
std::atomic<int> g_crashing{0};
alignas(16) char g_alt_stack[256 * 1024];

// ---- async-signal-safe output
class Out {
 public:
  explicit Out(int fd) : fd_(fd) {}
  ~Out() { flush(); }
  void s(const char* t) {
    while (t && *t) put(*t++);
  }
  // Digits come out lowest first, so they are collected and then written backwards. The do-while
  // makes 0 print as "0".
  void u(uint64_t v) {
    char b[24];
    int n = 0;
    do {
      b[n++] = static_cast<char>('0' + v % 10);
      v /= 10;
    } while (v);
    while (n) put(b[--n]);
  }
  void x(uint64_t v) {
    s("0x");
    for (int i = 60; i >= 0; i -= 4) put("0123456789abcdef"[(v >> i) & 15]);
  }
  void flush() {
    size_t off = 0;
    while (off < n_) {
      ssize_t w = ::write(fd_, buf_ + off, n_ - off);
      if (w < 0 && errno == EINTR) continue;
      if (w <= 0) break;
      off += static_cast<size_t>(w);
    }
    // Emptied even after a failed write: the unsent rest is lost, but put() then has room again
    // and cannot run past buf_.
    n_ = 0;
  }

 private:
  void put(char c) {
    if (n_ == sizeof buf_) flush();
    buf_[n_++] = c;
  }
  int fd_;
  char buf_[4096];
  size_t n_ = 0;
};

// Small text buffer for building the file name.
struct Text {
  char b[kPathBytes * 3 + 64];
  size_t n = 0;
  void s(const char* t) {
    while (t && *t && n + 1 < sizeof b) b[n++] = *t++;
    b[n] = 0;
  }
  void u(uint64_t v) {
    char d[24];
    int k = 0;
    do {
      d[k++] = static_cast<char>('0' + v % 10);
      v /= 10;
    } while (v);
    while (k && n + 1 < sizeof b) b[n++] = d[--k];
    b[n] = 0;
  }
};

const char* signal_name(int sig) {
  switch (sig) {
    case SIGSEGV: return "SIGSEGV";
    case SIGBUS: return "SIGBUS";
    case SIGILL: return "SIGILL";
    case SIGFPE: return "SIGFPE";
    case SIGABRT: return "SIGABRT";
    case SIGTRAP: return "SIGTRAP";
    case SIGSYS: return "SIGSYS";
    default: return "?";
  }
}

// The name of the fault in the system's exception-code words.
const char* fault_name(int sig, int code) {
  switch (sig) {
    case SIGSEGV: return "ACCESS_VIOLATION";
    case SIGBUS: return code == BUS_ADRALN ? "DATATYPE_MISALIGNMENT" : "IN_PAGE_ERROR";
    case SIGILL: return code == ILL_PRVOPC || code == ILL_PRVREG ? "PRIV_INSTRUCTION" : "ILLEGAL_INSTRUCTION";
    case SIGFPE:
      switch (code) {
        case FPE_INTDIV: return "INT_DIVIDE_BY_ZERO";
        case FPE_INTOVF: return "INT_OVERFLOW";
        case FPE_FLTDIV: return "FLT_DIVIDE_BY_ZERO";
        case FPE_FLTOVF: return "FLT_OVERFLOW";
        case FPE_FLTUND: return "FLT_UNDERFLOW";
        case FPE_FLTRES: return "FLT_INEXACT_RESULT";
        case FPE_FLTINV: return "FLT_INVALID_OPERATION";
        case FPE_FLTSUB: return "ARRAY_BOUNDS_EXCEEDED";
        default: return "FLT_INVALID_OPERATION";
      }
    case SIGTRAP: return code == TRAP_TRACE ? "SINGLE_STEP" : "BREAKPOINT";
    case SIGABRT: return "ABORT";
    default: return "UNKNOWN";
  }
}

// Counts years from 1 March, so that a leap day comes last, in eras of 400 years or 146097 days.
// For z = 0: 719468 gives era 4 and doe 135080, then yoe 369 and y 1969; doy 306 gives mp 10, so d
// = 1 and m = 1. January and February belong to the next civil year, so y becomes 1970.
void civil_from_days(long z, long& y, unsigned& m, unsigned& d) {
  z += 719468;
  const long era = (z >= 0 ? z : z - 146096) / 146097;
  const unsigned doe = static_cast<unsigned>(z - era * 146097);
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  y = static_cast<long>(yoe) + era * 400;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  d = doy - (153 * mp + 2) / 5 + 1;
  m = mp < 10 ? mp + 3 : mp - 9;
  y += m <= 2;
}

void write_registers(Out& o, const ucontext_t* uc) {
#if defined(__x86_64__)
  static const char* const kNames[] = {"r8",  "r9",  "r10", "r11", "r12", "r13",    "r14", "r15",
                                       "rdi", "rsi", "rbp", "rbx", "rdx", "rax",    "rcx", "rsp",
                                       "rip", "efl", "csgsfs", "err", "trapno", "oldmask", "cr2"};
  // kNames follows gregs of the x86-64 context index for index; another order would put wrong
  // names on the values.
  for (int i = 0; i < NGREG; ++i) {
    o.s("  ");
    o.s(kNames[i]);
    o.s(" = ");
    o.x(static_cast<uint64_t>(uc->uc_mcontext.gregs[i]));
    o.s("\n");
  }
#else
  (void)uc;
  o.s("  (registers of this processor are not listed)\n");
#endif
}

void copy_maps(Out& o, int out_fd) {
  // The map goes straight to the descriptor, so buffered text must be written first or it would
  // land after the map.
  o.flush();
  int fd = ::open("/proc/self/maps", O_RDONLY | O_CLOEXEC);
  if (fd < 0) return;
  char buf[4096];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    ssize_t off = 0;
    while (off < n) {
      ssize_t w = ::write(out_fd, buf + off, static_cast<size_t>(n - off));
      if (w < 0 && errno == EINTR) continue;
      if (w <= 0) break;
      off += w;
    }
  }
  ::close(fd);
}

// The crash filter: writes the dump file. Runs inside the signal handler.
int32_t crash_filter(const KvCrashInfo* info) {
  // An exception thrown by the C++ run-time that nobody caught is not handled here.
  if (info->signal == SIGABRT && g_uncaught_exception.load()) return -1;

  // Without kvrun this step and the version lookup are skipped: the folder must then already exist
  // for the open below to work, and the version part of the name stays empty.
  if (auto mk = kvrun_create_directory()) mk(g_crash_folder_w, 1);
  char version[128] = "";
  if (auto ver = kvrun_version()) {
    char16_t w[260];
    if (ver(g_program_w, w, 260)) kvtrap_text::to_utf8(w, version, sizeof version);
  }
  timespec now{};
  ::clock_gettime(CLOCK_REALTIME, &now);
  const long local = static_cast<long>(now.tv_sec) + g_utc_offset;
  // Rounds down before 1970 too: local = -1 gives (-1 - 86399) / 86400 = -1 day and 86399 seconds,
  // where plain division would give day 0 and a negative time.
  const long days = local >= 0 ? local / 86400 : (local - 86399) / 86400;
  const long secs = local - days * 86400;
  long year;
  unsigned month, day;
  civil_from_days(days, year, month, day);

  Text name;
  name.s(g_crash_folder);
  name.s("/");
  name.s(version);
  name.s("__");
  name.s(g_program_name);
  name.s("__");
  name.u(static_cast<uint64_t>(year));
  name.u(month);
  name.u(day);
  name.s("__");
  name.u(static_cast<uint64_t>(secs / 3600));
  name.u(static_cast<uint64_t>(secs / 60 % 60));
  name.u(static_cast<uint64_t>(secs % 60));
  name.s(".dmp");

  ::unlink(name.b);
  int fd = ::open(name.b, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) return 1;  // no dump; the process still ends
  {
    Out o(fd);
    o.s("Korvu crash dump\nprogram: ");
    o.s(g_program);
    o.s("\nversion: ");
    o.s(version);
    o.s("\nprocess: ");
    o.u(static_cast<uint64_t>(::getpid()));
    o.s("\nthread: ");
    o.u(static_cast<uint64_t>(::syscall(SYS_gettid)));
    o.s("\nsignal: ");
    o.u(static_cast<uint64_t>(info->signal));
    o.s(" ");
    o.s(signal_name(info->signal));
    o.s("\ncode: ");
    // Shown as unsigned 32 bits: abort() arrives with SI_TKILL, which is -6, and prints as
    // 4294967290.
    o.u(static_cast<uint64_t>(static_cast<uint32_t>(info->code)));
    o.s("\nexception: ");
    o.s(fault_name(info->signal, info->code));
    o.s("\nfault address: ");
    o.x(reinterpret_cast<uint64_t>(info->address));
    o.s("\nlocal time: ");
    o.u(static_cast<uint64_t>(year));
    o.s("-");
    o.u(month);
    o.s("-");
    o.u(day);
    o.s(" ");
    o.u(static_cast<uint64_t>(secs / 3600));
    o.s(":");
    o.u(static_cast<uint64_t>(secs / 60 % 60));
    o.s(":");
    o.u(static_cast<uint64_t>(secs % 60));
    o.s("\n\nregisters:\n");
    if (info->context) write_registers(o, static_cast<const ucontext_t*>(info->context));
    o.s("\nstack:\n");
    // backtrace_symbols_fd bypasses the buffer of o, so the headings must reach the descriptor
    // before it runs.
    o.flush();
    void* frames[128];
    int n = ::backtrace(frames, 128);
    ::backtrace_symbols_fd(frames, n, fd);
    o.s("\nmemory map:\n");
    copy_maps(o, fd);
  }
  ::close(fd);
  return 1;
}

// The signal is blocked while its own handler runs, so raise leaves it pending and this function
// returns. Setting SIG_DFL first keeps on_signal from being entered again.
void reraise(int sig) {
  struct sigaction dfl {};
  dfl.sa_handler = SIG_DFL;
  sigemptyset(&dfl.sa_mask);
  ::sigaction(sig, &dfl, nullptr);
  ::raise(sig);  // delivered with its default action when the handler returns
}

void on_signal(int sig, siginfo_t* si, void* uc) {
  const int saved = errno;
  // The exchange lets one caller see 0. A fault of another kind inside the filter comes here as
  // well and sees 1, so the filter is not entered twice.
  if (g_crashing.exchange(1) != 0) {
    // Another thread is writing the dump; it ends the process.
    timespec pause{0, 100000000};
    // 100 pauses of 0.1 s give the dump about 10 s before this thread raises its own signal.
    for (int i = 0; i < 100; ++i) ::nanosleep(&pause, nullptr);
  } else if (KvCrashFilter f = g_filter.load()) {
    KvCrashInfo info{sig, si ? si->si_code : 0, si ? si->si_addr : nullptr, uc};
    f(&info);
  }
  reraise(sig);
  errno = saved;
}

void on_terminate() {
  // A std::terminate with no exception in flight leaves the flag at 0, so the abort that follows
  // is still dumped.
  if (std::current_exception()) g_uncaught_exception = 1;
  if (g_previous_terminate) g_previous_terminate();
  ::abort();
}

void install_handlers() {
  // The unwinder is loaded now, so that the stack walk in the handler allocates nothing.
  void* warm[4];
  ::backtrace(warm, 4);
  stack_t ss{};
  ss.ss_sp = g_alt_stack;
  ss.ss_size = sizeof g_alt_stack;
  if (::sigaltstack(&ss, nullptr) != 0) kv::log_syscall_error("sigaltstack", errno);
  for (int sig : kSignals) {
    struct sigaction sa {};
    sa.sa_sigaction = on_signal;
    sa.sa_flags = SA_SIGINFO | SA_ONSTACK;
    sigemptyset(&sa.sa_mask);
    if (::sigaction(sig, &sa, nullptr) != 0) kv::log_syscall_error("sigaction", errno, signal_name(sig));
  }
  g_previous_terminate = std::set_terminate(on_terminate);
  g_handlers_set = true;
}

// size must be at least 1, because size - 1 is unsigned. Longer text is cut, and the result ends
// in a zero either way.
void copy_text(const std::u16string& from, char16_t* to, size_t size) {
  size_t n = std::min(from.size(), size - 1);
  for (size_t i = 0; i < n; ++i) to[i] = from[i];
  to[n] = 0;
}

}  // namespace

// May be called again: a library already loaded is not reopened, but its entries are looked up
// anew. The answer is that of InitZip alone, so it is 0 without kvpack even when kvrun was bound.
KVTRAP_EXPORT int32_t kvInitCrash(const char16_t* kvrun_path, const char16_t* kvpack_path) {
  const std::string run = kvrun_path ? kv::utf16_to_utf8(kvrun_path) : std::string();
  const std::string pack = kvpack_path ? kv::utf16_to_utf8(kvpack_path) : std::string();
  if (!g_kvrun && !run.empty()) {
    g_kvrun = ::dlopen(run.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!g_kvrun) kv::debug_printf("dlopen %s failed: %s", run.c_str(), ::dlerror());
  }
  if (g_kvrun) {
    for (int i = 0; i < 16; ++i) g_kvrun_entries[i] = ::dlsym(g_kvrun, kKvrunNames[i]);  // missing names stay unbound
  }
  if (!g_kvpack && !pack.empty()) {
    g_kvpack = ::dlopen(pack.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!g_kvpack) kv::debug_printf("dlopen %s failed: %s", pack.c_str(), ::dlerror());
  }
  if (g_kvpack) {
    for (int i = 0; i < 5; ++i) g_kvpack_entries[i] = ::dlsym(g_kvpack, kKvpackNames[i]);
  }
  auto init_zip = reinterpret_cast<PfnInitZip>(g_kvpack_entries[0]);
  return init_zip ? init_zip(kvrun_path) : 0;
}

// The entries are cleared because they would point into unloaded code after dlclose. The filter
// itself stays set: a later crash still tries to write a dump, but without making the folder or
// reading the version.
KVTRAP_EXPORT void kvUnintCrash() {
  for (auto& e : g_kvrun_entries) e = nullptr;
  for (auto& e : g_kvpack_entries) e = nullptr;
  if (g_kvrun) ::dlclose(g_kvrun);
  if (g_kvpack) ::dlclose(g_kvpack);
  g_kvrun = g_kvpack = nullptr;
}

KVTRAP_EXPORT KvCrashFilter kvtrapInitialize(uint8_t flag, const char16_t* folder, const char16_t* app_name) {
  g_flag = flag;
  copy_text(app_name ? std::u16string(app_name) : std::u16string(), g_app_name, 260);
  std::string base = folder ? kv::utf16_to_utf8(folder) : kv::program_folder();
  for (char& c : base) {
    if (c == '\\') c = '/';
  }
  if (base.empty()) base = kv::program_folder();
  const std::string crash = kv::join_path(base, "crash");
  // Copying one byte less than the size keeps the final zero. strncpy fills the rest with zeros,
  // so a shorter path set later leaves nothing of the longer one.
  std::strncpy(g_crash_folder, crash.c_str(), sizeof g_crash_folder - 1);
  copy_text(kv::utf8_to_utf16(crash), g_crash_folder_w, kPathBytes);
  const std::string program = kv::module_path();
  std::strncpy(g_program, program.c_str(), sizeof g_program - 1);
  copy_text(kv::utf8_to_utf16(program), g_program_w, kPathBytes);
  const char* slash = std::strrchr(g_program, '/');
  g_program_name = slash ? slash + 1 : g_program;
  time_t t = ::time(nullptr);
  tm lt{};
  ::localtime_r(&t, &lt);
  g_utc_offset = lt.tm_gmtoff;
  // Done once: a second set_terminate would return on_terminate as the previous handler, and it
  // would then call itself without end.
  if (!g_handlers_set) install_handlers();
  // Comes last, so that on the first call the filter is reachable only when the buffers it reads
  // are filled.
  KvCrashFilter previous = g_filter.exchange(&crash_filter);
  g_previous = previous;
  return previous;
}

// Acts only if the last initialize replaced a filter. After a first initialize g_previous is null,
// so crash_filter stays in force. The signal handlers remain installed in both cases.
KVTRAP_EXPORT KvCrashFilter kvtrapUninitialize() {
  if (!g_previous) return nullptr;
  KvCrashFilter replaced = g_filter.exchange(g_previous);
  g_previous = nullptr;
  return replaced;
}

KVTRAP_EXPORT const char16_t* kvtrapRestartInstance() {
  copy_text(kv::utf8_to_utf16(kv::module_path()), g_restart_path, 261);
  return g_restart_path;
}
