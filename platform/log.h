// Diagnostics: the debug-output sink and the failed-system-call log line.
//
// Thread-safe. Any thread may call; the sink is swapped only by tests.
#pragma once
#include <functional>
#include <string>
#include <string_view>

namespace kv {

// Writes one diagnostic line. By default lines go to standard error when the environment
// variable KORVU_DEBUG is set (the stand-in for the debugger output), and are dropped otherwise.
void debug_output(std::string_view line);

// printf-style form of debug_output.
void debug_printf(const char* fmt, ...) __attribute__((format(printf, 1, 2)));

// Logs a failed system call as "<call> failed: errno N (text)[: detail]". Always written to
// standard error, and to the sink when one is set. Pass errno as it was right after the call.
void log_syscall_error(const char* call, int err, std::string_view detail = {});

// Logs an error line that is always shown (standard error and the sink).
void log_error(const char* fmt, ...) __attribute__((format(printf, 1, 2)));

// Tests capture the diagnostics here; nullptr restores the default. Returns the previous sink.
using DebugSink = std::function<void(std::string_view)>;
DebugSink set_debug_sink(DebugSink sink);

}  // namespace kv
