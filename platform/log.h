// Diagnostics: leveled log lines, the failed-system-call line, the debug output and a debug-only
// assertion for invariants.
//
// A line written to standard error starts with the local time to the millisecond, the level, the
// program, its process id and the calling thread:
//   2026-12-13 18:47:30.125 [error] korvuhost[4711]#4713: kvcore: ...
// (a host's standard error is its own file in log/, opened by the guard). The sink, which tests
// set, gets the bare message.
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
// A warning (a degraded state the system goes on in) and a line of information (a start, a stop,
// a periodic count): always shown, like errors.
void log_warn(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
void log_info(const char* fmt, ...) __attribute__((format(printf, 1, 2)));

// The prefix of a line of `level` ("error", "warn", "info", "debug") as written to standard error.
std::string log_prefix(const char* level);

// Ends the process with a log line when an internal invariant does not hold. Checked in debug
// builds only (NDEBUG unset); never used for input, which must get a clear error instead.
[[noreturn]] void assertion_failed(const char* expression, const char* file, int line);

// Tests capture the diagnostics here; nullptr restores the default. Returns the previous sink.
using DebugSink = std::function<void(std::string_view)>;
DebugSink set_debug_sink(DebugSink sink);

}  // namespace kv

#ifdef NDEBUG
#define KV_ASSERT(condition) ((void)0)
#else
#define KV_ASSERT(condition) ((condition) ? (void)0 : ::kv::assertion_failed(#condition, __FILE__, __LINE__))
#endif
