#include "platform/log.h"

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>

namespace kv {
namespace {
std::mutex g_sink_lock;
DebugSink g_sink;

bool debug_enabled() {
  static const bool on = std::getenv("KORVU_DEBUG") != nullptr;
  return on;
}

void emit(std::string_view line, bool always) {
  std::lock_guard<std::mutex> lock(g_sink_lock);
  if (g_sink) g_sink(line);
  if (always || debug_enabled()) {
    std::fprintf(stderr, "%.*s\n", static_cast<int>(line.size()), line.data());
  }
}

std::string vformat(const char* fmt, va_list ap) {
  char small[512];
  va_list copy;
  va_copy(copy, ap);
  int n = std::vsnprintf(small, sizeof small, fmt, copy);
  va_end(copy);
  if (n < 0) return {};
  if (static_cast<size_t>(n) < sizeof small) return std::string(small, n);
  std::string big(static_cast<size_t>(n) + 1, '\0');
  std::vsnprintf(big.data(), big.size(), fmt, ap);
  big.resize(n);
  return big;
}
}  // namespace

void debug_output(std::string_view line) { emit(line, false); }

void debug_printf(const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  std::string s = vformat(fmt, ap);
  va_end(ap);
  emit(s, false);
}

void log_syscall_error(const char* call, int err, std::string_view detail) {
  char buf[128];
  const char* text = strerror_r(err, buf, sizeof buf);
  std::string line = std::string(call) + " failed: errno " + std::to_string(err) + " (" + text + ")";
  if (!detail.empty()) {
    line += ": ";
    line += detail;
  }
  emit(line, true);
}

void log_error(const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  std::string s = vformat(fmt, ap);
  va_end(ap);
  emit(s, true);
}

DebugSink set_debug_sink(DebugSink sink) {
  std::lock_guard<std::mutex> lock(g_sink_lock);
  DebugSink old = std::move(g_sink);
  g_sink = std::move(sink);
  return old;
}

}  // namespace kv
