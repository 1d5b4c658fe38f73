/*
 * Slows repeated failures by keeping a count and a hold per key in one table, and runs held-back
 * jobs on a separate thread. failed() raises the counts and, past the free ones, sets
 * next_allowed; admit() reads those holds and offers the attempt to the caller's queue with its
 * due time; succeeded() lowers or erases them. The runner keeps its jobs ordered by due time:
 * post() fills the map and loop() empties it.
 */
#include "framework/login_throttle.h"

#include <algorithm>
#include <chrono>
#include <tuple>
#include <vector>

#include "platform/clock.h"

namespace kv {

namespace {
std::string address_key(std::string_view a) { return "a:" + std::string(a); }
// An address holds no space: the first space ends it, whatever the account's text.
std::string pair_key(std::string_view address, std::string_view account) {
  std::string key = "p:";
  key.append(address).append(" ").append(account);
  return key;
}
}  // namespace

Tlst_login_throttle::Tadmit Tlst_login_throttle::admit(std::string_view address, std::string_view account, uint64_t now,
                                                       const std::function<bool(uint64_t due)>& queue) {
  std::lock_guard<std::mutex> guard(lock_);
  std::string keys[2] = {address_key(address)};
  if (!account.empty()) keys[1] = pair_key(address, account);
  uint64_t due = now;
  // The later of the two holds decides.
  for (const std::string& key : keys) {
    if (key.empty()) continue;
    auto it = entries_.find(key);
    if (it != entries_.end() && it->second.next_allowed > due) due = it->second.next_allowed;
  }
  if (due == now) return Tadmit::now;
  if (!queue(due)) return Tadmit::refused;
  // Taken: both slots are taken, each one delay past this attempt's turn.
  for (const std::string& key : keys) {
    if (key.empty()) continue;
    auto it = entries_.find(key);
    // With the address held to 11000 (delay 1000) and the pair to 14000 (delay 4000), due is
    // 14000: the address moves to 15000 and the pair to 18000, where the next attempt goes. A hold
    // that has run out is left alone.
    if (it != entries_.end() && it->second.next_allowed > now) it->second.next_allowed = due + it->second.delay;
  }
  return Tadmit::queued;
}

// The caller holds lock_. A count quiet for longer than forget_ms starts over, its hold included.
void Tlst_login_throttle::count_failure(const std::string& key, const tag_rule& rule, uint64_t now) {
  tag_entry& e = entries_[key];
  if (e.failures > 0 && ms_between(e.last_failure, now) > policy_.forget_ms) e = tag_entry{};
  e.failures++;
  e.last_failure = std::max(e.last_failure, now);
  if (e.failures > rule.free_failures) {
    // The first failure past the free ones waits the base delay, hence the minus one. With 5 free,
    // base 1000 and cap 30000, failure 6 gives 1000, failure 8 gives 4000, and failure 11 gives
    // 32000, cut to 30000. Sixteen steps at most cannot overflow 64 bits.
    uint32_t steps = std::min<uint32_t>(e.failures - rule.free_failures - 1, 16);
    uint64_t delay = static_cast<uint64_t>(rule.base_delay_ms) << steps;
    e.delay = static_cast<uint32_t>(std::min<uint64_t>(delay, rule.max_delay_ms));
    // A hold that admit() has pushed further out stays, so a new failure does not reopen slots
    // already given to queued attempts.
    e.next_allowed = std::max(e.next_allowed, now + e.delay);
  }
}

void Tlst_login_throttle::failed(std::string_view address, std::string_view account, uint64_t now) {
  std::lock_guard<std::mutex> guard(lock_);
  // A failure adds at most two counts (the address's and the pair's).
  if (entries_.size() + 2 > policy_.max_entries) prune(now, 2);
  count_failure(address_key(address), policy_.address, now);
  if (!account.empty()) count_failure(pair_key(address, account), policy_.account, now);
}

void Tlst_login_throttle::succeeded(std::string_view address, std::string_view account) {
  std::lock_guard<std::mutex> guard(lock_);
  if (!account.empty()) entries_.erase(pair_key(address, account));
  auto it = entries_.find(address_key(address));
  if (it == entries_.end()) return;
  tag_entry& e = it->second;
  // Unsigned, so the credit stops at zero. With a credit of 5 and 20 free, 23 failures fall to 18
  // and the hold ends; 30 fall to 25 and it stays.
  e.failures = e.failures > policy_.address_credit ? e.failures - policy_.address_credit : 0;
  if (e.failures <= policy_.address.free_failures) {
    // Back within the free failures: the address is no longer held.
    e.next_allowed = 0;
    e.delay = 0;
  }
  if (e.failures == 0) entries_.erase(it);
}

uint32_t Tlst_login_throttle::failures(std::string_view address, std::string_view account) const {
  std::lock_guard<std::mutex> guard(lock_);
  auto it = entries_.find(account.empty() ? address_key(address) : pair_key(address, account));
  return it == entries_.end() ? 0 : it->second.failures;
}

size_t Tlst_login_throttle::size() const {
  std::lock_guard<std::mutex> guard(lock_);
  return entries_.size();
}

void Tlst_login_throttle::prune(uint64_t now, size_t room) {
  for (auto it = entries_.begin(); it != entries_.end();) {
    if (ms_between(it->second.last_failure, now) > policy_.forget_ms && it->second.next_allowed <= now)
      it = entries_.erase(it);
    else
      ++it;
  }
  // Still without room: the oldest half goes (a flood of distinct keys must not grow the table),
  // the counts that hold nothing first: a hold still running goes only when nothing else is left,
  // so that a stranger cannot end his own by failing elsewhere.
  if (entries_.size() + room > policy_.max_entries) {
    std::vector<std::tuple<bool, uint64_t, std::string>> ages;
    for (auto& [k, e] : entries_) ages.emplace_back(e.next_allowed > now, e.last_failure, k);
    std::sort(ages.begin(), ages.end());
    // Dropping half keeps the sort from recurring at each new key. The second term counts in small
    // tables: with 2 entries, a maximum of 2 and room for 2, half is 1 but both must go.
    const size_t drop = std::min(ages.size(), std::max(ages.size() / 2, ages.size() + room - policy_.max_entries));
    for (size_t i = 0; i < drop; ++i) entries_.erase(std::get<2>(ages[i]));
  }
}

// ---------------------------------------------------------------------------------------------

Tfun_delay_runner::Tfun_delay_runner(size_t limit, size_t per_key)
    : limit_(limit), per_key_(per_key), thread_([this] { loop(); }) {}

Tfun_delay_runner::~Tfun_delay_runner() { stop(); }

bool Tfun_delay_runner::post(uint64_t due_ms, const std::string& key, std::function<void()> job) {
  std::lock_guard<std::mutex> guard(lock_);
  if (stop_ || jobs_.size() >= limit_) {
    ++refused_;
    return false;
  }
  size_t& mine = per_key_count_[key];
  if (mine >= per_key_) {
    if (mine == 0) per_key_count_.erase(key);
    ++refused_;
    return false;
  }
  ++mine;
  ++taken_;
  jobs_.emplace(due_ms, tag_job{key, std::move(job)});
  wake_.notify_one();
  return true;
}

void Tfun_delay_runner::stop() {
  {
    std::lock_guard<std::mutex> guard(lock_);
    stop_ = true;
    jobs_.clear();
    per_key_count_.clear();
    wake_.notify_all();
  }
  // Joined after the lock is released, since loop() needs it to see stop_ and leave. A job must
  // not call stop(): its thread would be joining itself.
  if (thread_.joinable()) thread_.join();
}

size_t Tfun_delay_runner::pending() const {
  std::lock_guard<std::mutex> guard(lock_);
  return jobs_.size();
}

uint64_t Tfun_delay_runner::completed() const {
  std::lock_guard<std::mutex> guard(lock_);
  return completed_;
}

uint64_t Tfun_delay_runner::taken() const {
  std::lock_guard<std::mutex> guard(lock_);
  return taken_;
}

uint64_t Tfun_delay_runner::refused() const {
  std::lock_guard<std::mutex> guard(lock_);
  return refused_;
}

void Tfun_delay_runner::loop() {
  std::unique_lock<std::mutex> guard(lock_);
  while (!stop_) {
    if (jobs_.empty()) {
      wake_.wait(guard);
      continue;
    }
    uint64_t now = get_tick_count64();
    auto first = jobs_.begin();
    // due_ms has to be on the get_tick_count64() clock. The wait may end early, for a new job, a
    // stop or no cause, so the loop starts over and looks at the earliest job again.
    if (first->first > now) {
      wake_.wait_for(guard, std::chrono::milliseconds(first->first - now));
      continue;
    }
    tag_job job = std::move(first->second);
    jobs_.erase(first);
    // The key's share is freed as the job starts: a running job counts neither for per_key_ nor
    // for limit_.
    auto count = per_key_count_.find(job.key);
    if (count != per_key_count_.end() && --count->second == 0) per_key_count_.erase(count);
    guard.unlock();
    // Runs without the lock, so a job may call post(). It must not throw: an exception leaving the
    // thread's function ends the process.
    job.run();
    guard.lock();
    ++completed_;
  }
}

}  // namespace kv
