#include "server/kernel/ackbatch.h"

#include <mysql.h>

#include <chrono>
#include <cstdlib>
#include <map>
#include <string>

#include "platform/log.h"
#include "server/kernel/database.h"
#include "server/kernel/messages.h"
#include "server/kernel/statements.h"

namespace kv {

namespace {

// One message's count lowered by n on its own (when the update of the whole batch failed).
bool lower_one(Tfun_database& db, const std::string& table, uint64_t mid, int64_t n) {
  for (int attempt = 0; attempt < 3; ++attempt) {
    int64_t changed = db_exec_count(db, [&](MYSQL*) {
      return "update `" + table + "` set ref = greatest(ref - " + std::to_string(n) + ", 0) where mid = " +
             sql_num(mid) + ";";
    });
    if (changed >= 0) return true;
  }
  return false;
}

}  // namespace

int64_t db_ack_batch(Tfun_database& db, const std::vector<tag_ack>& acks) {
  if (acks.empty()) return 0;
  const std::string recipients = db.table_name("immesser"), messages = db.table_name("immess");

  // 1. The rows, each bound to the uid that acknowledged it. "iid in" finds them by key; the pair
  // test keeps only rows of that uid. RETURNING names the message of every row this statement
  // deleted, and only those: a row deleted meanwhile by another acknowledgement is not counted.
  std::string ids, pairs;
  for (const tag_ack& a : acks) {
    if (!ids.empty()) {
      ids += ',';
      pairs += ',';
    }
    ids += std::to_string(a.iid);
    pairs += "(" + std::to_string(a.iid) + "," + std::to_string(a.rid) + ")";
  }
  std::vector<tag_sql_row> rows;
  if (!db.query_rows(
          [&](MYSQL*) {
            return "delete from `" + recipients + "` where iid in (" + ids + ") and (iid, rid) in (" + pairs +
                   ") returning mid;";
          },
          rows))
    return -1;
  std::map<uint64_t, int64_t> lost;  // message -> its rows deleted just now
  for (const tag_sql_row& r : rows) {
    if (r.empty() || !r[0]) continue;
    ++lost[std::strtoull(r[0]->c_str(), nullptr, 10)];
  }
  if (lost.empty()) return 0;

  // 2. Each touched message loses as many recipients as it lost rows, in one statement.
  std::string cases, mids;
  for (const auto& [mid, n] : lost) {
    cases += " when " + std::to_string(mid) + " then " + std::to_string(n);
    if (!mids.empty()) mids += ',';
    mids += std::to_string(mid);
  }
  int64_t lowered = db_exec_count(db, [&](MYSQL*) {
    return "update `" + messages + "` set ref = greatest(ref - case mid" + cases + " else 0 end, 0) where mid in (" +
           mids + ");";
  });
  if (lowered < 0) {
    // The rows are gone already: the counts are lowered message by message instead.
    for (const auto& [mid, n] : lost) {
      if (!lower_one(db, messages, mid, n))
        log_error("acknowledgements: the count of stored message %llu could not be lowered by %lld",
                  (unsigned long long)mid, (long long)n);
    }
  }

  // 3. The touched messages without a recipient left go.
  bool removed = false;
  for (int attempt = 0; attempt < 3 && !removed; ++attempt) {
    removed = db_exec_count(db, [&](MYSQL*) {
                return "delete from `" + messages + "` where mid in (" + mids + ") and ref <= 0;";
              }) >= 0;
  }
  if (!removed) log_error("acknowledgements: released messages (%s) could not be removed", mids.c_str());
  return static_cast<int64_t>(rows.size());
}

Tfun_ackbatch::Tfun_ackbatch(Tfun_database& db, size_t limit) : db_(db), limit_(limit ? limit : 1) { start(); }

Tfun_ackbatch::~Tfun_ackbatch() { stop(); }

void Tfun_ackbatch::enqueue(uint64_t iid, uint32_t rid) {
  {
    std::unique_lock<std::mutex> lock(lock_);
    if (!stopped_ && queue_.size() >= limit_) {
      // Full: the writer is asked to take a batch now, and this acknowledgement waits for room.
      flush_wanted_ = true;
      wake_.notify_one();
      room_.wait_for(lock, std::chrono::milliseconds(kFlushWaitMs),
                     [&] { return stopped_ || queue_.size() < limit_; });
    }
    if (!stopped_ && queue_.size() < limit_) {
      queue_.push_back({iid, rid});
      last_of_user_[rid] = ++queued_seq_;
      // The writer sleeps on an empty queue, or gathers until the batch is full.
      if (queue_.size() == 1 || queue_.size() >= kBatchRows) wake_.notify_one();
      return;
    }
    if (!stopped_) log_error("acknowledgements: the queue stayed full for %u ms; written at once", kFlushWaitMs);
  }
  write({tag_ack{iid, rid}});  // the thread has ended, or the queue stays full: written at once
}

size_t Tfun_ackbatch::queued() {
  std::lock_guard<std::mutex> guard(lock_);
  return queue_.size();
}

void Tfun_ackbatch::hold_writer_for_test(bool on) {
  {
    std::lock_guard<std::mutex> guard(lock_);
    held_ = on;
  }
  wake_.notify_all();
}

bool Tfun_ackbatch::wait_done(std::unique_lock<std::mutex>& lock, uint64_t target) {
  flush_wanted_ = true;
  wake_.notify_one();
  if (done_.wait_for(lock, std::chrono::milliseconds(kFlushWaitMs), [&] { return done_seq_ >= target; })) return true;
  log_error("acknowledgements: a flush waited %u ms for the writer in vain", kFlushWaitMs);
  return false;
}

bool Tfun_ackbatch::flush_user(uint32_t rid) {
  std::unique_lock<std::mutex> lock(lock_);
  auto it = last_of_user_.find(rid);
  if (it == last_of_user_.end() || it->second <= done_seq_) return true;
  return wait_done(lock, it->second);
}

bool Tfun_ackbatch::flush() {
  std::unique_lock<std::mutex> lock(lock_);
  if (done_seq_ >= queued_seq_) return true;
  return wait_done(lock, queued_seq_);
}

void Tfun_ackbatch::run() {
  std::unique_lock<std::mutex> lock(lock_);
  for (;;) {
    wake_.wait(lock, [&] { return stopping_ || (!queue_.empty() && !held_); });
    if (queue_.empty()) return;  // stopping with nothing left
    // The acknowledgements of one message come within a few milliseconds of each other: the first
    // one waits that long for the others, unless someone waits for it or the batch is full.
    if (!stopping_ && !flush_wanted_ && queue_.size() < kBatchRows) {
      wake_.wait_for(lock, std::chrono::milliseconds(kGatherMs),
                     [&] { return stopping_ || flush_wanted_ || queue_.size() >= kBatchRows; });
    }
    size_t take = std::min(queue_.size(), kBatchRows);
    std::vector<tag_ack> batch(queue_.begin(), queue_.begin() + static_cast<std::ptrdiff_t>(take));
    queue_.erase(queue_.begin(), queue_.begin() + static_cast<std::ptrdiff_t>(take));
    if (queue_.empty()) flush_wanted_ = false;
    room_.notify_all();
    lock.unlock();
    write(batch);
    lock.lock();
    // Batches go in queue order: everything up to this number is written.
    done_seq_ += batch.size();
    for (auto it = last_of_user_.begin(); it != last_of_user_.end();) {
      if (it->second <= done_seq_) it = last_of_user_.erase(it);
      else ++it;
    }
    done_.notify_all();
  }
}

void Tfun_ackbatch::write(const std::vector<tag_ack>& batch) {
  int64_t deleted = batch_fault_.load() ? -1 : db_ack_batch(db_, batch);
  if (deleted >= 0) {
    rows_deleted_ += static_cast<uint64_t>(deleted);
    return;
  }
  // The batch did not run: each acknowledgement on its own, with the single-row routine.
  ++batches_retried_;
  log_error("acknowledgements: a batch of %zu could not be written; written one by one", batch.size());
  for (const tag_ack& a : batch) {
    if (db_ack_recipient(db_, a.iid, a.rid)) ++rows_deleted_;
  }
}

void Tfun_ackbatch::stop() {
  {
    std::lock_guard<std::mutex> guard(lock_);
    if (stopped_) return;
    stopping_ = true;
  }
  wake_.notify_all();
  request_stop();
  join();
  // Whatever the thread left (it may end before its first run) is written here; from now on
  // enqueue writes at once.
  std::vector<tag_ack> rest;
  {
    std::lock_guard<std::mutex> guard(lock_);
    rest.assign(queue_.begin(), queue_.end());
    queue_.clear();
    stopped_ = true;
  }
  room_.notify_all();
  for (size_t from = 0; from < rest.size(); from += kBatchRows) {
    std::vector<tag_ack> batch(rest.begin() + static_cast<std::ptrdiff_t>(from),
                               rest.begin() + static_cast<std::ptrdiff_t>(std::min(rest.size(), from + kBatchRows)));
    write(batch);
  }
  std::lock_guard<std::mutex> guard(lock_);
  done_seq_ = queued_seq_;
  last_of_user_.clear();
  done_.notify_all();
}

}  // namespace kv
