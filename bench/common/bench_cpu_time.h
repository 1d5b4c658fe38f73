// Processor-time measures of the benchmark programs that time work on their own thread, so a
// busy machine does not inflate their figures.
//
// Header-only. Owner: the benchmark's main(); one thread.
#pragma once
#include <time.h>

#include <algorithm>
#include <vector>

namespace kv_bench {

// Milliseconds of processor time this thread has used: the work itself, whatever else the
// machine runs meanwhile.
inline double thread_cpu_ms() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) * 1e3 + static_cast<double>(ts.tv_nsec) / 1e6;
}

// The middle value of a set of runs (the upper middle for an even count); 0 for none.
inline double median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

}  // namespace kv_bench
