#include "server/kernel/ackbatch.h"

#include <mysql.h>
#include <pthread.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>

#include "platform/log.h"
#include "server/kernel/database.h"
#include "server/kernel/messages.h"
#include "server/kernel/statements.h"

namespace kv {

namespace {

// A statement on the transaction's connection; its rows' first columns are appended to `first`
// when it returns rows. -1 when it failed, else the rows it changed.
int64_t run_on(MYSQL* h, const std::string& sql, std::vector<uint64_t>* first = nullptr) {
  if (mysql_real_query(h, sql.data(), sql.size()) != 0) return -1;
  int64_t changed = static_cast<int64_t>(mysql_affected_rows(h));
  if (MYSQL_RES* res = mysql_store_result(h)) {
    while (MYSQL_ROW row = mysql_fetch_row(res)) {
      if (first && row[0]) first->push_back(std::strtoull(row[0], nullptr, 10));
    }
    changed = static_cast<int64_t>(mysql_num_rows(res));
    mysql_free_result(res);
  } else if (mysql_field_count(h) != 0) {
    return -1;
  }
  return changed;
}

}  // namespace

int64_t db_ack_batch(Tfun_database& db, const std::vector<tag_ack>& acks, unsigned* error) {
  if (error) *error = 0;
  if (acks.empty()) return 0;
  const std::string recipients = db.table_name("immesser"), messages = db.table_name("immess");
  auto pool = db.pool();
  if (!pool) return -1;
  Tmysql_lease lease(pool.get());
  if (!lease) return -1;
  MYSQL* h = lease.get();
  auto failed = [&] {
    if (error) *error = mysql_errno(h);
    return int64_t{-1};
  };
  // The three steps are one transaction: the rows go and their messages' counts go down together,
  // or nothing changes (and the caller writes the acknowledgements one by one).
  Tmysql_transaction tx(h);
  if (!tx.began()) return failed();

  // 1. The rows, each bound to the uid that acknowledged it. "iid in" finds them by key; the pair
  // test keeps only rows of that uid. RETURNING names the message of every row this statement
  // deleted, and only those: a row deleted meanwhile by another acknowledgement is not counted.
  std::string ids, pairs;
  ids.reserve(acks.size() * 12);
  pairs.reserve(acks.size() * 20);
  char number[64];
  for (const tag_ack& a : acks) {
    const char* comma = ids.empty() ? "" : ",";
    std::snprintf(number, sizeof number, "%s%llu", comma, static_cast<unsigned long long>(a.iid));
    ids += number;
    std::snprintf(number, sizeof number, "%s(%llu,%u)", comma, static_cast<unsigned long long>(a.iid), a.rid);
    pairs += number;
  }
  // Each statement ends with a limit of the keys it names (a key is one row at most, so the limit
  // never cuts): the server then reads the rows by key instead of scanning a table that holds only
  // a few batches' rows, which it would otherwise think cheaper.
  std::vector<uint64_t> deleted;
  if (run_on(h,
             "delete from `" + recipients + "` where iid in (" + ids + ") and (iid, rid) in (" + pairs + ") limit " +
                 std::to_string(acks.size()) + " returning mid",
             &deleted) < 0)
    return failed();
  std::map<uint64_t, int64_t> lost;  // message -> its rows deleted just now
  for (uint64_t mid : deleted) ++lost[mid];
  if (lost.empty()) return tx.commit() ? 0 : failed();

  // 2. Each touched message loses as many recipients as it lost rows, a pair of statements per
  // count of rows lost (nearly always only count 1): a message whose count the loss uses up goes
  // at once (no update of a row about to go), the others are lowered by that count. The server
  // compares each row once (no case list per row).
  struct Tcount {
    std::string mids;
    size_t n = 0;
  };
  std::map<int64_t, Tcount> by_count;  // rows lost -> the messages that lost that many
  std::string mids;
  for (const auto& [mid, n] : lost) {
    Tcount& c = by_count[n];
    if (c.n++) c.mids += ',';
    c.mids += std::to_string(mid);
    if (!mids.empty()) mids += ',';
    mids += std::to_string(mid);
  }
  int64_t lowered = 0;
  for (const auto& [n, c] : by_count) {
    const std::string count = std::to_string(n), where = " where mid in (" + c.mids + ")";
    const std::string limit = " limit " + std::to_string(c.n);
    const int64_t gone = run_on(h, "delete from `" + messages + "`" + where + " and ref <= " + count + limit);
    if (gone < 0) return failed();
    if (gone == static_cast<int64_t>(c.n)) continue;  // every one of them went: none is left to lower
    const int64_t changed =
        run_on(h, "update `" + messages + "` set ref = greatest(ref - " + count + ", 0)" + where + limit);
    if (changed < 0) return failed();
    lowered += changed;
  }
  // 3. A message another release lowered between the two statements of its count may have reached
  // 0 in the update: it goes too.
  if (lowered > 0 && run_on(h, "delete from `" + messages + "` where mid in (" + mids + ") and ref <= 0 limit " +
                                   std::to_string(lost.size())) < 0)
    return failed();
  if (!tx.commit()) {
    log_error("acknowledgements: a batch of %zu could not be committed: %s", acks.size(), mysql_error(h));
    return failed();
  }
  return static_cast<int64_t>(deleted.size());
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
  pthread_setname_np(pthread_self(), "kvmsg-acks");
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
    std::vector<tag_ack> batch;
    if (queue_.size() <= kBatchRows) {
      batch.swap(queue_);
      queue_.reserve(batch.size());
    } else {
      batch.assign(queue_.begin(), queue_.begin() + static_cast<std::ptrdiff_t>(kBatchRows));
      queue_.erase(queue_.begin(), queue_.begin() + static_cast<std::ptrdiff_t>(kBatchRows));
    }
    if (queue_.empty()) flush_wanted_ = false;
    room_.notify_all();
    lock.unlock();
    write(batch);
    lock.lock();
    // Batches go in queue order: everything up to this number is written.
    done_seq_ += batch.size();
    // A user's last queued acknowledgement is in the batch that writes it: only this batch's
    // users can be done now (the other entries stay, however many users there are).
    for (const tag_ack& a : batch) {
      auto it = last_of_user_.find(a.rid);
      if (it != last_of_user_.end() && it->second <= done_seq_) last_of_user_.erase(it);
    }
    done_.notify_all();
  }
}

void Tfun_ackbatch::write(const std::vector<tag_ack>& batch) {
  int64_t deleted = -1;
  unsigned error = 0;
  // A batch that lost a lock conflict was rolled back whole: it is written again as a batch.
  for (int attempt = 0; attempt < kBatchAttempts && !batch_fault_.load(); ++attempt) {
    deleted = db_ack_batch(db_, batch, &error);
    if (deleted >= 0 || !is_lock_conflict(error) || attempt + 1 == kBatchAttempts) break;
    ++conflict_retries_;
  }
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
