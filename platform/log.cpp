/*
 * Formats diagnostic lines and sends them to the test sink and to standard error. The logging
 * calls build their text first and then pass it to emit, which gives the sink the bare message and
 * adds the prefix for standard error. One mutex guards the sink and keeps lines from different
 * threads apart. Debug lines reach standard error only when the environment variable is set.
 */
#include "platform/log.h"

#include <sys/syscall.h>
#include <unistd.h>

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <mutex>

#include "platform/clock.h"

namespace kv {
namespace {
std::mutex g_sink_lock;
DebugSink g_sink;

bool debug_enabled() {
  // Read once, so a later change of the environment has no effect.
  static const bool on = std::getenv("KORVU_DEBUG") != nullptr;
  return on;
}

// The short name of the running program, read once.
const std::string& program_name() {
  static const std::string name = [] {
    std::string n;
    if (FILE* f = std::fopen("/proc/self/comm", "r")) {
      char buf[64] = {};
      if (std::fgets(buf, sizeof buf, f)) n = buf;
      std::fclose(f);
    }
    while (!n.empty() && (n.back() == '\n' || n.back() == ' ')) n.pop_back();
    // The fallback covers a name that could not be read as well as a blank one.
    return n.empty() ? std::string("korvu") : n;
  }();
  return name;
}

void emit(const char* level, std::string_view line, bool always) {
  // The lock is held while the sink and log_prefix run and is not recursive, so neither a sink nor
  // an injected clock may log or swap the sink: that would deadlock.
  std::lock_guard<std::mutex> lock(g_sink_lock);
  if (g_sink) g_sink(line);
  if (always || debug_enabled()) {
    std::string prefix = log_prefix(level);
    std::fprintf(stderr, "%s%.*s\n", prefix.c_str(), static_cast<int>(line.size()), line.data());
  }
}

std::string vformat(const char* fmt, va_list ap) {
  char small[512];
  va_list copy;
  // The first vsnprintf uses up the list it is given, so it gets a copy and ap stays fresh for a
  // second pass.
  va_copy(copy, ap);
  int n = std::vsnprintf(small, sizeof small, fmt, copy);
  va_end(copy);
  if (n < 0) return {};
  // n leaves out the terminating zero: 511 characters still fit, 512 need the larger buffer.
  if (static_cast<size_t>(n) < sizeof small) return std::string(small, n);
  std::string big(static_cast<size_t>(n) + 1, '\0');
  std::vsnprintf(big.data(), big.size(), fmt, ap);
  big.resize(n);
  return big;
}
}  // namespace

void debug_output(std::string_view line) { emit("debug", line, false); }

void debug_printf(const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  std::string s = vformat(fmt, ap);
  va_end(ap);
  emit("debug", s, false);
}

void log_syscall_error(const char* call, int err, std::string_view detail) {
  char buf[128];
  // The returned pointer need not point into buf, so the text is taken from it.
  const char* text = strerror_r(err, buf, sizeof buf);
  std::string line = std::string(call) + " failed: errno " + std::to_string(err) + " (" + text + ")";
  if (!detail.empty()) {
    line += ": ";
    line += detail;
  }
  // The finished line is not used as a format, so a percent sign in the detail stays as it is.
  emit("error", line, true);
}

void log_error(const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  std::string s = vformat(fmt, ap);
  va_end(ap);
  emit("error", s, true);
}

void log_warn(const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  std::string s = vformat(fmt, ap);
  va_end(ap);
  emit("warn", s, true);
}

void log_info(const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  std::string s = vformat(fmt, ap);
  va_end(ap);
  emit("info", s, true);
}

std::string log_prefix(const char* level) {
  // A single reading supplies both the second and its milliseconds, so the two always belong
  // together: 1500 gives second 1 and ".500".
  int64_t ms = current_clock().unix_time_ms();
  std::string when = local_time_text(ms / 1000);
  char text[160];
  std::snprintf(text, sizeof text, "%s.%03d [%s] %s[%d]#%ld: ", when.c_str(), static_cast<int>(ms % 1000), level,
                program_name().c_str(), static_cast<int>(::getpid()), static_cast<long>(::syscall(SYS_gettid)));
  return text;
}

void assertion_failed(const char* expression, const char* file, int line) {
  log_error("assertion failed: %s (%s:%d)", expression, file, line);
  std::abort();
}

DebugSink set_debug_sink(DebugSink sink) {
  // Waits for an emit in progress, so the old sink is no longer running when this returns.
  std::lock_guard<std::mutex> lock(g_sink_lock);
  DebugSink old = std::move(g_sink);
  g_sink = std::move(sink);
  return old;
}

}  // namespace kv
