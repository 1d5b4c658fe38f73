// CommitFigures: what the message writer's groups cost, for the log. Each group written reports
// its size, the messages still queued on its lane when it was taken, the time of its inserts and
// the time of its commit (the server's durable write). A commit of kSlowCommitMs or more is logged
// on its own; while groups are written, a summary of the last kSummaryMs (groups, their mean and
// largest size, mean insert and commit times, the slowest commit, the commits over kSlowCommitMs
// and the longest lane queue) is logged once per period, by the lane whose group ends it.
//
// Owner: the message writer (Tfun_msgwriter). Threads: group() on the lanes' threads. Thread-safe
// (one mutex, taken once per group).
#pragma once
#include <cstddef>
#include <cstdint>
#include <mutex>

namespace kv {

class CommitFigures {
 public:
  static constexpr uint32_t kSlowCommitMs = 200;
  static constexpr uint32_t kSummaryMs = 10000;

  // One group written (stored or not): `queued` messages were left on its lane when it was taken.
  // `now` is the tick its lane read before the lock: another lane may have ended the period with a
  // later one meanwhile, and the period then goes on.
  void group(size_t messages, size_t queued, uint64_t insert_us, uint64_t commit_us, uint64_t now);

 private:
  std::mutex lock_;
  uint64_t period_start_ms_ = 0;
  uint64_t groups_ = 0, messages_ = 0, largest_ = 0, queued_max_ = 0;
  uint64_t insert_us_ = 0, commit_us_ = 0, commit_max_us_ = 0, slow_ = 0;
};

}  // namespace kv
