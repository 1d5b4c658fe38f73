/*
 * Adds up the size, queue length and times of each written group under one mutex and logs the
 * totals once a period has run its length, then starts again from zero. A slow commit is logged at
 * once, before the mutex is taken.
 */
#include "server/kernel/commitfigures.h"

#include <algorithm>

#include "platform/clock.h"
#include "platform/log.h"

namespace kv {

void CommitFigures::group(size_t messages, size_t queued, uint64_t insert_us, uint64_t commit_us, uint64_t now) {
  // Times come in microseconds and the limit is in milliseconds: 200 * 1000 makes 200,000 the
  // first value that counts as slow.
  if (commit_us >= uint64_t{kSlowCommitMs} * 1000)
    log_warn("messages: the commit of a group of %zu took %.0f ms (its inserts %.1f ms, %zu messages queued behind)",
             messages, double(commit_us) / 1e3, double(insert_us) / 1e3, queued);
  std::lock_guard<std::mutex> guard(lock_);
  if (period_start_ms_ == 0) period_start_ms_ = now;
  ++groups_;
  messages_ += messages;
  largest_ = std::max<uint64_t>(largest_, messages);
  queued_max_ = std::max<uint64_t>(queued_max_, queued);
  insert_us_ += insert_us;
  commit_us_ += commit_us;
  commit_max_us_ = std::max(commit_max_us_, commit_us);
  if (commit_us >= uint64_t{kSlowCommitMs} * 1000) ++slow_;
  // The current group is already counted here, so groups_ is at least 1 and the averages below
  // never divide by zero.
  if (ms_between(period_start_ms_, now) < kSummaryMs) return;
  log_info(
      "messages: %llu groups in %.1f s, %.1f messages each on average and %llu at most; inserts %.2f ms and commits "
      "%.2f ms on average, the slowest commit %.0f ms, %llu commits of %u ms or more; lane queues at most %llu",
      static_cast<unsigned long long>(groups_), double(ms_between(period_start_ms_, now)) / 1e3,
      double(messages_) / double(groups_), static_cast<unsigned long long>(largest_),
      double(insert_us_) / 1e3 / double(groups_), double(commit_us_) / 1e3 / double(groups_),
      double(commit_max_us_) / 1e3, static_cast<unsigned long long>(slow_), kSlowCommitMs,
      static_cast<unsigned long long>(queued_max_));
  period_start_ms_ = now;
  groups_ = messages_ = largest_ = queued_max_ = insert_us_ = commit_us_ = commit_max_us_ = slow_ = 0;
}

}  // namespace kv
