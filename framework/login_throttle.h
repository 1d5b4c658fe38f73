// The slow-down of failed sign-ins that the login server (12) and the kernel (attach 13) share,
// and the thread that runs the held-back checks at their time.
//
// Tlst_login_throttle counts failed sign-ins per account at an address (the pair) and per peer
// address. A pair is slowed first: after `account.free_failures` failures of the account from
// that address (forgotten after `forget_ms` without one) the next check of the account from there
// waits base_delay_ms, doubling with each further failure up to max_delay_ms. The hold is the
// pair's, never the account's alone: what one address tries holds back only the account's
// attempts from that address, so that nobody keeps an account from its owner elsewhere, while the
// guesses one address makes at an account stay spaced by the delay. An address is slowed only
// after many more failures, with a lower cap, and every sign-in that succeeds from it takes
// `address_credit` failures off its count: the other users of a shared address (NAT, a terminal
// server) are not held back by one who mistypes. Attempts that arrive while one waits are spaced
// by the same delay, but only those the caller's queue takes: an attempt refused at the door
// costs nothing, so the slots run at most the queue's share of one address ahead. The answer
// stays what it would have been; only its time moves. Times are milliseconds of the caller's
// monotonic clock. The table holds at most `max_entries` counts: past them the forgotten ones go,
// then the oldest half, so that a stranger naming many accounts or addresses cannot grow it; the
// counts holding nothing go before any hold still running, so that he cannot end his own hold so.
//
// Tfun_delay_runner runs jobs at a due time on one thread of its own, at most `limit` waiting at
// once and at most `per_key` for one key (an address), so that nobody fills it.
//
// Owner: the login server's worker and the kernel's worker, one of each per server. Threads:
// admit(), failed() and succeeded() on the engine workers and the delay thread at once; both
// classes are thread-safe (one lock each; admit() calls its queue under the throttle's lock, and
// a queue may post to a runner, whose jobs run outside the runner's lock). A runner's jobs run on
// its thread; stop() (or the destructor) drops the jobs not yet run and waits for the running one.
#pragma once
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>

namespace kv {

class Tlst_login_throttle {
 public:
  struct tag_rule {
    uint32_t free_failures;
    uint32_t base_delay_ms;
    uint32_t max_delay_ms;
  };
  struct tag_policy {
    tag_rule account{5, 1000, 30000};  // an account's failures from one address
    tag_rule address{20, 1000, 5000};
    uint32_t address_credit = 5;  // failures a good sign-in from the address takes off
    uint32_t forget_ms = 900000;
    size_t max_entries = 65536;
  };
  Tlst_login_throttle() = default;
  explicit Tlst_login_throttle(const tag_policy& policy) : policy_(policy) {}

  // What became of an attempt: checked at once, queued for its turn, or refused at the door.
  enum class Tadmit { now, queued, refused };
  // Nothing holds the attempt back: `now`. Held back: queue(due) is asked to take it for its
  // time; only an attempt it takes takes its slot (the next attempt from that address then waits
  // one delay longer). An attempt the queue refuses leaves every hold as it was. queue runs under
  // the throttle's lock: it must not call the throttle.
  Tadmit admit(std::string_view address, std::string_view account, uint64_t now,
               const std::function<bool(uint64_t due)>& queue);
  // A wrong password (address and account) or an unknown account (address only: account empty).
  void failed(std::string_view address, std::string_view account, uint64_t now);
  // A good password: the account's failures from the address are forgotten and the address's
  // eased (its failures from other addresses stay theirs).
  void succeeded(std::string_view address, std::string_view account);
  // The failures counted of the account from the address, or of the address (account empty).
  uint32_t failures(std::string_view address, std::string_view account) const;
  // The counts held (addresses and pairs).
  size_t size() const;

 private:
  struct tag_entry {
    uint32_t failures = 0;
    uint64_t last_failure = 0;
    uint64_t next_allowed = 0;
    uint32_t delay = 0;
  };
  void count_failure(const std::string& key, const tag_rule& rule, uint64_t now);
  // Makes room for `room` new counts.
  void prune(uint64_t now, size_t room);

  tag_policy policy_;
  mutable std::mutex lock_;
  std::unordered_map<std::string, tag_entry> entries_;
};

class Tfun_delay_runner {
 public:
  static constexpr size_t kDefaultLimit = 1024;
  static constexpr size_t kDefaultPerKey = 16;

  explicit Tfun_delay_runner(size_t limit = kDefaultLimit, size_t per_key = kDefaultPerKey);
  ~Tfun_delay_runner();
  Tfun_delay_runner(const Tfun_delay_runner&) = delete;
  Tfun_delay_runner& operator=(const Tfun_delay_runner&) = delete;

  // Queues the job for its due time; false (the job is dropped unrun) when the runner is full,
  // the key has its share waiting, or the runner has stopped.
  bool post(uint64_t due_ms, const std::string& key, std::function<void()> job);
  void stop();
  size_t pending() const;
  // Jobs that have run to their end.
  uint64_t completed() const;
  // Jobs taken for their time, and jobs refused, since the start.
  uint64_t taken() const;
  uint64_t refused() const;

 private:
  struct tag_job {
    std::string key;
    std::function<void()> run;
  };
  void loop();

  const size_t limit_;
  const size_t per_key_;
  mutable std::mutex lock_;
  std::condition_variable wake_;
  std::multimap<uint64_t, tag_job> jobs_;
  std::unordered_map<std::string, size_t> per_key_count_;
  uint64_t completed_ = 0;
  uint64_t taken_ = 0;
  uint64_t refused_ = 0;
  bool stop_ = false;
  std::thread thread_;
};

}  // namespace kv
