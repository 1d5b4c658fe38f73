#include "server/kernel/msgwriter.h"

#include <mysql.h>
#include <pthread.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <chrono>
#include <cstdlib>
#include <optional>
#include <unordered_map>

#include "platform/clock.h"
#include "platform/log.h"
#include "server/kernel/database.h"
#include "server/kernel/statements.h"

namespace kv {

namespace {

// Appends a number in decimal, as a statement's text takes it (no formatting per value).
void append_number(std::string& out, uint64_t v) {
  char digits[24];
  const auto end = std::to_chars(digits, digits + sizeof digits, v).ptr;
  out.append(digits, end);
}

// Rows of one recipient insert at most (two bound values each, well under the server's limit of
// 65,535 per statement).
constexpr size_t kRowsPerStatement = 10000;

// After a commit whose answer was lost: 1 when all the group's messages are there, 0 when they
// are not, -1 when the database cannot tell now.
int group_is_stored(Tfun_database& db, uint64_t first, const std::vector<tag_held_message>& group) {
  std::string table = db.table_name("immess");
  auto pool = db.pool();
  if (!pool) return -1;
  Tmysql_lease lease(pool.get());
  if (!lease) return -1;
  Tmysql_statement q(lease.get());
  if (!q.prepare("select mid, sid from `" + table + "` where mid between ? and ?")) return -1;
  q.bind(first);
  q.bind(first + group.size() - 1);
  std::vector<std::vector<uint64_t>> rows;
  if (!q.execute() || !q.fetch(2, rows)) return -1;
  // One transaction: either every row is there or none is.
  if (rows.size() != group.size()) return 0;
  for (const auto& r : rows) {
    if (r[0] < first || r[0] - first >= group.size() || group[r[0] - first].sender != r[1]) return 0;
  }
  return 1;
}

// Runs one statement; a statement that returns rows leaves them to be read by the caller.
bool run_query(MYSQL* h, const std::string& sql) { return mysql_real_query(h, sql.data(), sql.size()) == 0; }

}  // namespace

bool db_store_group(Tfun_database& db, std::vector<tag_held_message>& group, std::vector<std::vector<uint64_t>>& iids,
                    std::string& why, const std::function<bool()>& before_commit, unsigned* error) {
  iids.assign(group.size(), {});
  if (error) *error = 0;
  if (group.empty()) return true;
  const std::string messages = db.table_name("immess"), recipients = db.table_name("immesser");
  auto pool = db.pool();
  if (!pool) {
    why = "no database";
    return false;
  }
  Tmysql_lease lease(pool.get());
  if (!lease) {
    why = "no free connection";
    return false;
  }
  MYSQL* h = lease.get();
  auto failed = [&](const char* step) {
    why = std::string(step) + ": " + mysql_error(h);
    if (error) *error = mysql_errno(h);
    return false;
  };
  std::optional<Tmysql_transaction> tx;
  tx.emplace(h);
  // A connection an outage broke is opened again here (inside a transaction it is not): once.
  if (!tx->began()) {
    tx.reset();  // reconnecting is allowed again
    if (mysql_ping(h) == 0) tx.emplace(h);
  }
  if (!tx || !tx->began()) return failed("transaction");
  // 1. The messages. The statements are plain text: every value is a number of the kernel's own or
  // the inner packet as a hexadecimal literal, so nothing a sender wrote can change a statement.
  const size_t n = group.size();
  size_t bytes = 0;
  for (const tag_held_message& m : group) bytes += m.inner.size();
  std::string sql;
  sql.reserve(64 + messages.size() + n * 48 + bytes * 2);
  sql += "insert into `" + messages + "` (sid,ref,len,msg) values ";
  for (size_t i = 0; i < n; ++i) {
    const tag_held_message& m = group[i];
    sql += i ? ",(" : "(";
    append_number(sql, m.sender);
    sql += ',';
    append_number(sql, m.ref);
    sql += ',';
    append_number(sql, m.inner.size());
    sql += ',';
    append_sql_hex(sql, m.inner.data(), m.inner.size());
    sql += ')';
  }
  sql += " returning mid, sid";
  // The rows a statement returns, up to four numbers each; false when it failed or was cut short.
  std::vector<std::array<uint64_t, 4>> back;
  auto returned = [&](size_t columns, size_t expect) {
    back.clear();
    back.reserve(expect);
    if (!run_query(h, sql)) return false;
    MYSQL_RES* res = mysql_use_result(h);
    if (!res) return false;
    while (MYSQL_ROW row = mysql_fetch_row(res)) {
      std::array<uint64_t, 4> r{};
      for (size_t c = 0; c < columns; ++c) r[c] = row[c] ? std::strtoull(row[c], nullptr, 10) : 0;
      back.push_back(r);
    }
    const bool complete = mysql_errno(h) == 0;
    mysql_free_result(res);
    return complete;
  };
  if (!returned(2, n)) return failed("messages");
  // The keys come back in the order of the rows; a multi-row insert of known size gets consecutive
  // keys (a commit whose answer is lost is checked by that range).
  if (back.size() != n || back[0][0] == 0) {
    why = "messages: keys missing";
    return false;
  }
  const uint64_t first = back[0][0];
  for (size_t i = 0; i < n; ++i) {
    if (back[i][0] != first + i || back[i][1] != group[i].sender) {
      why = "messages: a key of the group is not its own";
      return false;
    }
  }
  // 2. The recipient rows, in group order, a statement per kRowsPerStatement rows; each statement
  // returns its rows' keys in the order of its rows, and each must be the row of its recipient.
  size_t at = 0, pos = 0;  // the next row: recipient pos of message at
  for (size_t m = 0; m < n; ++m) iids[m].assign(group[m].recipients.size(), 0);
  while (at < n) {
    sql.clear();
    sql += "insert into `" + recipients + "` (mid,rid) values ";
    std::vector<std::pair<uint32_t, uint32_t>> slots;  // the statement's rows: (message, position)
    while (at < n && slots.size() < kRowsPerStatement) {
      const auto& rids = group[at].recipients;
      for (; pos < rids.size() && slots.size() < kRowsPerStatement; ++pos) {
        sql += slots.empty() ? "(" : ",(";
        append_number(sql, first + at);
        sql += ',';
        append_number(sql, rids[pos]);
        sql += ')';
        slots.push_back({static_cast<uint32_t>(at), static_cast<uint32_t>(pos)});
      }
      if (pos < rids.size()) break;  // the statement is full inside this message's rows
      ++at;
      pos = 0;
    }
    if (slots.empty()) continue;
    sql += " returning iid, mid, rid";
    if (!returned(3, slots.size())) return failed("recipients");
    if (back.size() != slots.size()) {
      why = "recipients: rows missing";
      return false;
    }
    for (size_t r = 0; r < slots.size(); ++r) {
      const auto [mi, mk] = slots[r];
      if (back[r][0] == 0 || back[r][1] != first + mi || back[r][2] != group[mi].recipients[mk]) {
        why = "recipients: a row that is not the group's";
        return false;
      }
      iids[mi][mk] = back[r][0];
    }
  }
  // 3. The commit. Until it is answered each message's rows are its unsure ones (a caller that
  // records commits reads them in before_commit).
  for (size_t i = 0; i < n; ++i) {
    group[i].unsure_mid = first + i;
    group[i].unsure_iid = iids[i].empty() ? 0 : iids[i][0];
  }
  auto settled = [&] {
    for (tag_held_message& m : group) m.unsure_mid = m.unsure_iid = 0;
  };
  if (before_commit && !before_commit()) {
    settled();
    why = "the commit could not be recorded";
    return false;
  }
  if (!tx->commit()) {
    why = std::string("commit: ") + mysql_error(h);
    if (error) *error = mysql_errno(h);
    lease.release();
    // The answer may be lost while the commit went through: then the group is stored already.
    const int stored = group_is_stored(db, first, group);
    if (stored < 0) {
      // Nobody can tell now: each message keeps the rows it may have, to be looked for before it
      // is written again, and its recipients are told once that look has found it.
      for (tag_held_message& m : group) m.tell_if_stored = true;
      return false;
    }
    if (stored == 0) {
      settled();
      return false;
    }
    log_error("messages: a group commit answered with an error but was stored (%s)", why.c_str());
  }
  settled();
  for (size_t i = 0; i < n; ++i) group[i].mid = first + i;
  return true;
}

// ---------------------------------------------------------------------------------------------

struct Tfun_msgwriter::Tlane : public Tfun_thread {
  Tlane(Tfun_msgwriter& w) : owner(w) {}
  ~Tlane() override {
    request_stop();
    join();
  }
  void run() override { owner.lane_loop(*this); }

  Tfun_msgwriter& owner;
  std::mutex lock;
  std::condition_variable wake;  // the lane: work queued, a flush asked for, or stop
  std::condition_variable room;  // submits waiting for a full queue
  std::condition_variable done;  // flushes: a group was written
  std::deque<tag_held_message> queue;
  size_t rows = 0;        // recipient rows queued
  size_t last_group = 0;  // messages of the last group written
  uint64_t queued_seq = 0;
  uint64_t done_seq = 0;
  bool flush_wanted = false;
  bool stopping = false;
};

Tfun_msgwriter::Tfun_msgwriter(Tfun_database& db, Tfun_heldmessages& held, Tstore store, Tdeliver deliver,
                               Tonline online, unsigned lanes)
    : db_(db), held_(held), store_(std::move(store)), deliver_(std::move(deliver)), online_(std::move(online)) {
  lanes = std::max(1u, lanes);
  for (unsigned i = 0; i < kDeliveryThreads; ++i) delivery_threads_.emplace_back([this] { delivery_loop(); });
  for (unsigned i = 0; i < lanes; ++i) {
    lanes_.push_back(std::make_unique<Tlane>(*this));
    lanes_.back()->start();
  }
}

Tfun_msgwriter::~Tfun_msgwriter() { stop(); }

void Tfun_msgwriter::submit(tag_held_message message) {
  if (congested_.load(std::memory_order_acquire) != 0) {
    // A sender whose messages wait to be told (a recipient that stops reading) waits here.
    std::unique_lock<std::mutex> lock(delivery_lock_);
    auto backlog = [&] {
      auto it = strands_.find(message.sender);
      return it == strands_.end() ? size_t{0} : it->second.backlog;
    };
    while (!delivery_stopped_ && backlog() >= kDeliveryBacklog) {
      if (!delivery_done_.wait_for(lock, std::chrono::milliseconds(kWaitLogMs),
                                   [&] { return delivery_stopped_ || backlog() < kDeliveryBacklog; }))
        log_error("messages: uid %u waited %u ms for its messages to be told", message.sender, kWaitLogMs);
    }
  }
  if (!stopped_.load()) {
    Tlane& lane = *lanes_[message.sender % lanes_.size()];
    std::unique_lock<std::mutex> lock(lane.lock);
    while (!lane.stopping && lane.queue.size() >= kQueueLimit) {
      lane.flush_wanted = true;
      lane.wake.notify_one();
      if (!lane.room.wait_for(lock, std::chrono::milliseconds(kWaitLogMs),
                              [&] { return lane.stopping || lane.queue.size() < kQueueLimit; }))
        log_error("messages: a sender waited %u ms for room in the writer's queue", kWaitLogMs);
    }
    if (!lane.stopping) {
      lane.rows += message.recipients.size();
      lane.queue.push_back(std::move(message));
      ++lane.queued_seq;
      if (lane.queue.size() == 1 || lane.queue.size() >= kGroupMessages || lane.rows >= kGroupRows)
        lane.wake.notify_one();
      return;
    }
  }
  std::vector<tag_held_message> one;
  one.push_back(std::move(message));
  write_group(one);  // stopped: written at once
}

bool Tfun_msgwriter::flush(uint32_t sender) {
  if (!flush_lanes()) return false;
  if (sender == 0) return true;
  std::unique_lock<std::mutex> lock(delivery_lock_);
  if (delivery_done_.wait_for(lock, std::chrono::milliseconds(kWaitLogMs), [&] {
        if (delivery_stopped_) return true;
        auto it = strands_.find(sender);
        return it == strands_.end() || it->second.backlog == 0;
      }))
    return true;
  log_error("messages: a flush waited %u ms for the messages of uid %u to be told", kWaitLogMs, sender);
  return false;
}

bool Tfun_msgwriter::flush_lanes() {
  for (auto& l : lanes_) {
    std::unique_lock<std::mutex> lock(l->lock);
    const uint64_t target = l->queued_seq;
    if (l->done_seq >= target) continue;
    l->flush_wanted = true;
    l->wake.notify_one();
    if (!l->done.wait_for(lock, std::chrono::milliseconds(kWaitLogMs), [&] { return l->done_seq >= target; })) {
      log_error("messages: a flush waited %u ms for the writer in vain", kWaitLogMs);
      return false;
    }
  }
  return true;
}

size_t Tfun_msgwriter::queued() {
  size_t n = 0;
  for (auto& l : lanes_) {
    std::lock_guard<std::mutex> guard(l->lock);
    n += l->queue.size();
  }
  return n;
}

void Tfun_msgwriter::lane_loop(Tlane& lane) {
  pthread_setname_np(pthread_self(), "kvmsg-lane");
  std::unique_lock<std::mutex> lock(lane.lock);
  for (;;) {
    lane.wake.wait(lock, [&] { return lane.stopping || !lane.queue.empty(); });
    if (lane.queue.empty()) return;  // stopping with nothing left
    auto full = [&] { return lane.queue.size() >= kGroupMessages || lane.rows >= kGroupRows; };
    if (lane.last_group > 1 && !lane.stopping && !lane.flush_wanted && !full()) {
      lane.wake.wait_for(lock, std::chrono::milliseconds(kGatherMs),
                         [&] { return lane.stopping || lane.flush_wanted || full(); });
    }
    std::vector<tag_held_message> group;
    size_t rows = 0, bytes = 0;
    while (!lane.queue.empty()) {
      const tag_held_message& next = lane.queue.front();
      if (!group.empty() && (group.size() >= kGroupMessages || rows + next.recipients.size() > kGroupRows ||
                             bytes + next.inner.size() > kGroupBytes))
        break;
      rows += next.recipients.size();
      bytes += next.inner.size();
      group.push_back(std::move(lane.queue.front()));
      lane.queue.pop_front();
    }
    lane.rows -= rows;
    if (lane.queue.empty()) lane.flush_wanted = false;
    lane.room.notify_all();
    const size_t taken = group.size(), left = lane.queue.size();
    lane.last_group = taken;
    lock.unlock();
    write_group(group, left);
    lock.lock();
    lane.done_seq += taken;
    lane.done.notify_all();
  }
}

void Tfun_msgwriter::write_group(std::vector<tag_held_message>& group, size_t queued) {
  if (group.empty()) return;
  // A sender with older messages held writes behind them: his messages of the group join the held
  // queue (decided once per sender, so that none of his overtakes another). The others are written.
  // A message whose rule the database must settle is held whole, and its sender's next ones behind it.
  const bool unchecked = std::any_of(group.begin(), group.end(), [](const tag_held_message& m) { return m.unchecked; });
  if (unchecked || held_.holding()) {
    std::unordered_map<uint32_t, bool> behind;
    std::vector<tag_held_message> rest;
    rest.reserve(group.size());
    for (tag_held_message& m : group) {
      auto it = behind.find(m.sender);
      if (it == behind.end()) it = behind.emplace(m.sender, held_.holding(m.sender)).first;
      if (m.unchecked) {
        it->second = true;
        held_.hold(std::move(m));
      } else if (it->second) {
        hold_unstored(std::move(m));
      } else {
        rest.push_back(std::move(m));
      }
    }
    group.swap(rest);
    if (group.empty()) return;
  }
  {
    std::vector<std::vector<uint64_t>> iids;
    std::string why = "a fault of the test";
    bool stored = false;
    unsigned error = 0;
    using Clock = std::chrono::steady_clock;
    const Clock::time_point begin = Clock::now();
    Clock::time_point commit = begin;
    for (int attempt = 0; attempt < kGroupAttempts && !stored && !group_fault_.load(); ++attempt) {
      stored = db_store_group(
          db_, group, iids, why,
          [this, &commit] {
            at_commit();
            commit = Clock::now();
            return true;
          },
          &error);
      if (stored || !is_lock_conflict(error) || attempt + 1 == kGroupAttempts) break;
      ++retries_;
    }
    if (!stored && !group.empty() && group[0].unsure_mid != 0) {
      // Its commit may have gone in: the held road looks for each message before writing it again,
      // and behind it every newer message waits (nobody has been told of these yet).
      ++unsure_;
      log_error("messages: a group of %zu may be stored (%s); held until the database can tell", group.size(),
                why.c_str());
      for (tag_held_message& m : group) held_.hold(std::move(m));
      return;
    }
    if (commit != begin) {
      const auto us = [](Clock::duration d) {
        return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::microseconds>(d).count());
      };
      figures_.group(group.size(), queued, us(commit - begin), us(Clock::now() - commit), get_tick_count64());
    }
    if (stored) {
      ++groups_;
      grouped_ += group.size();
      post_deliveries(group, iids);
      return;
    }
    ++fallbacks_;
    log_error("messages: a group of %zu could not be stored (%s); written one by one", group.size(), why.c_str());
  }
  // Once one message cannot be written, the rest of the group is held (the database is likely
  // away, and each would wait for it in vain); a sender with messages held stays behind them.
  bool failed = false;
  for (tag_held_message& m : group) {
    if (!failed && !held_.holding(m.sender)) {
      if (store_(m)) continue;
      failed = true;
    }
    hold_unstored(std::move(m));
  }
}

void Tfun_msgwriter::hold_unstored(tag_held_message m) {
  tag_held_message live;
  std::vector<uint32_t> offline;
  for (uint32_t uid : m.recipients) (online_ && online_(uid) ? live.recipients : offline).push_back(uid);
  m.recipients.swap(offline);
  if (!live.recipients.empty()) {
    live.sender = m.sender;
    live.inner = m.inner;
    // A stored row (written in part) counts these recipients too: it comes down by them.
    if (m.mid != 0) m.unref += static_cast<uint32_t>(live.recipients.size());
    std::vector<uint64_t> none(live.recipients.size(), 0);
    post_delivery(std::move(live), std::move(none));
  }
  if (m.mid == 0) {
    if (m.recipients.empty()) return;  // everyone had it live: nothing to store
    m.ref = static_cast<uint16_t>(m.recipients.size());
  } else if (m.recipients.empty() && m.unref == 0) {
    return;
  }
  held_.hold(std::move(m));  // a message it cannot take is logged and counted there
}

bool Tfun_msgwriter::queue_on_strand(tag_held_message&& message, std::vector<uint64_t>&& iids) {
  const uint32_t sender = message.sender;
  Tstrand& s = strands_[sender];
  s.jobs.push_back({std::move(message), std::move(iids)});
  ++delivery_posted_;
  if (++s.backlog == kDeliveryBacklog) congested_.fetch_add(1, std::memory_order_release);
  if (s.backlog != 1) return false;  // a thread has the strand already
  ready_.push_back(sender);
  return true;
}

void Tfun_msgwriter::post_deliveries(std::vector<tag_held_message>& group, std::vector<std::vector<uint64_t>>& iids) {
  size_t ready = 0;
  bool stopped = false;
  {
    std::lock_guard<std::mutex> guard(delivery_lock_);
    stopped = delivery_stopped_;
    for (size_t i = 0; i < group.size() && !stopped; ++i)
      ready += queue_on_strand(std::move(group[i]), std::move(iids[i]));
  }
  if (stopped) {  // told at once
    for (size_t i = 0; i < group.size(); ++i) deliver_(group[i], iids[i]);
    return;
  }
  // A wake-up for each turn's worth of strands made ready (every thread at most).
  const size_t turns = (ready + kStrandsPerTurn - 1) / kStrandsPerTurn;
  if (turns >= kDeliveryThreads) {
    delivery_wake_.notify_all();
  } else {
    for (size_t i = 0; i < turns; ++i) delivery_wake_.notify_one();
  }
}

void Tfun_msgwriter::post_delivery(tag_held_message message, std::vector<uint64_t> iids) {
  {
    std::lock_guard<std::mutex> guard(delivery_lock_);
    if (!delivery_stopped_) {
      if (queue_on_strand(std::move(message), std::move(iids))) delivery_wake_.notify_one();
      return;
    }
  }
  deliver_(message, iids);  // stopped: told at once
}

void Tfun_msgwriter::delivery_loop() {
  pthread_setname_np(pthread_self(), "kvmsg-tell");
  // The strands of one turn: a thread takes up to kStrandsPerTurn ready senders under one lock,
  // tells their messages, and settles them under one lock again, so that a group's messages cost
  // two lock hand-offs per turn instead of per sender. The emptied job vectors go back to their
  // strands, so the strands' vectors are reused instead of allocated for every turn.
  struct Tturn {
    uint32_t sender;
    std::vector<Tjob> jobs;
    size_t told = 0;
  };
  std::vector<Tturn> turn;
  turn.reserve(kStrandsPerTurn);
  std::unique_lock<std::mutex> lock(delivery_lock_);
  for (;;) {
    delivery_wake_.wait(lock, [&] { return delivery_stopping_ || !ready_.empty(); });
    if (ready_.empty()) return;  // stopping with nothing left
    turn.clear();
    while (!ready_.empty() && turn.size() < kStrandsPerTurn) {
      const uint32_t sender = ready_.front();
      ready_.pop_front();
      turn.push_back({sender, {}});
      turn.back().jobs.swap(strands_.find(sender)->second.jobs);
    }
    // Others are still ready: another thread may take them meanwhile (woken once the lock is
    // free, so that it does not wake only to wait for it).
    const bool more = !ready_.empty();
    lock.unlock();
    if (more) delivery_wake_.notify_one();
    at_telling();
    for (Tturn& t : turn) {
      for (Tjob& j : t.jobs) deliver_(j.message, j.iids);
      t.told = t.jobs.size();
      t.jobs.clear();  // the messages are freed here, outside the lock
    }
    lock.lock();
    for (Tturn& t : turn) {
      auto it = strands_.find(t.sender);
      const size_t before = it->second.backlog;
      it->second.backlog -= t.told;
      if (before >= kDeliveryBacklog && it->second.backlog < kDeliveryBacklog)
        congested_.fetch_sub(1, std::memory_order_release);
      delivery_made_ += t.told;
      if (!it->second.jobs.empty()) {
        ready_.push_back(t.sender);  // more came meanwhile: still this strand's turn
      } else if (strands_.size() > kIdleStrandsKept) {
        strands_.erase(it);
      } else {
        // An idle strand stays in the table (its sender is likely to write again) with its
        // vector: no entry and no vector is made and freed for every message.
        it->second.jobs.swap(t.jobs);
      }
    }
    delivery_done_.notify_all();
  }
}

bool Tfun_msgwriter::flush_deliveries() {
  std::unique_lock<std::mutex> lock(delivery_lock_);
  const uint64_t target = delivery_posted_;
  if (delivery_done_.wait_for(lock, std::chrono::milliseconds(kWaitLogMs), [&] { return delivery_made_ >= target; }))
    return true;
  log_error("messages: a flush waited %u ms for the deliveries in vain", kWaitLogMs);
  return false;
}

void Tfun_msgwriter::stop() {
  if (stopped_.exchange(true)) return;
  close_commit_gate_for_test(false);
  for (auto& l : lanes_) {
    {
      std::lock_guard<std::mutex> guard(l->lock);
      l->stopping = true;
    }
    l->wake.notify_all();
    l->room.notify_all();
  }
  for (auto& l : lanes_) {
    l->request_stop();
    l->join();
    // What the lane did not take (it may end before its first run) is written here.
    std::vector<tag_held_message> rest;
    {
      std::lock_guard<std::mutex> guard(l->lock);
      for (auto& m : l->queue) rest.push_back(std::move(m));
      l->queue.clear();
      l->rows = 0;
    }
    for (size_t from = 0; from < rest.size(); from += kGroupMessages) {
      std::vector<tag_held_message> group;
      for (size_t i = from; i < std::min(rest.size(), from + kGroupMessages); ++i) group.push_back(std::move(rest[i]));
      write_group(group);
    }
    std::lock_guard<std::mutex> guard(l->lock);
    l->done_seq = l->queued_seq;
    l->done.notify_all();
  }
  // Everything stored is told before the delivery threads end.
  {
    std::lock_guard<std::mutex> guard(delivery_lock_);
    delivery_stopping_ = true;
  }
  delivery_wake_.notify_all();
  for (auto& t : delivery_threads_) t.join();
  std::vector<Tjob> rest;  // posted while the threads were ending
  {
    std::lock_guard<std::mutex> guard(delivery_lock_);
    delivery_stopped_ = true;
    for (auto& [sender, strand] : strands_) {
      for (Tjob& j : strand.jobs) rest.push_back(std::move(j));
    }
    strands_.clear();
    congested_ = 0;
    ready_.clear();
    delivery_done_.notify_all();
  }
  for (Tjob& j : rest) deliver_(j.message, j.iids);
}

void Tfun_msgwriter::close_commit_gate_for_test(bool closed) {
  {
    std::lock_guard<std::mutex> guard(gate_lock_);
    gate_closed_ = closed;
  }
  gate_wake_.notify_all();
}

int Tfun_msgwriter::waiting_at_commit() {
  std::lock_guard<std::mutex> guard(gate_lock_);
  return gate_waiting_;
}

void Tfun_msgwriter::at_commit() {
  std::unique_lock<std::mutex> lock(gate_lock_);
  if (!gate_closed_) return;
  ++gate_waiting_;
  gate_wake_.wait(lock, [&] { return !gate_closed_; });
  --gate_waiting_;
}

void Tfun_msgwriter::close_telling_gate_for_test(bool closed) {
  {
    std::lock_guard<std::mutex> guard(gate_lock_);
    telling_closed_ = closed;
  }
  gate_wake_.notify_all();
}

int Tfun_msgwriter::waiting_to_tell() {
  std::lock_guard<std::mutex> guard(gate_lock_);
  return telling_waiting_;
}

void Tfun_msgwriter::at_telling() {
  std::unique_lock<std::mutex> lock(gate_lock_);
  if (!telling_closed_) return;
  ++telling_waiting_;
  gate_wake_.wait(lock, [&] { return !telling_closed_; });
  --telling_waiting_;
}

}  // namespace kv
