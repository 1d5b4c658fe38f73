// The pieces of the stack load program (bench/stack_bench) that can go wrong on their own, kept
// here so a test can check them:
//  - write_message(): the one-to-one 1002 a user sends, written into the caller's buffer (the
//    bytes packet(1002, to_users(...)) of stack_protocol.h makes, without allocating), with the
//    text "SENT_NS SENDER SEQUENCE" in decimal, and read_stamp() that reads that text back;
//  - LatencyHistogram: 10 us buckets up to 1 s, written by the one process that owns it (in memory
//    the processes share), and merge_histograms()/percentile_ms() over several;
//  - SeenTable: the (sender, sequence) keys a process has received, one bit each;
//  - RateSearch: the step mode's choice of the next rate (raise by half until a phase fails, then
//    halve the gap between the highest rate held and the lowest one failed);
//  - parse_rates() and parse_cpu_list(): the open-loop mode's list of rates and the processor
//    lists the load and the system are pinned to;
//  - StallWatch: the longest time in which nothing was delivered while messages were in flight;
//  - best_open_rate(): the open-loop mode's result, the highest rate whose step held.
//
// Header-only, no threads. A LatencyHistogram is written by one thread of one process and may be
// read by another process (relaxed atomics: counts read while it writes may be a moment old); every
// other object is used by one thread.
#pragma once
#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "framework/message_packets.h"
#include "framework/packet.h"

namespace kvstack {

// Bytes of the whole one-to-one 1002 with a text of `text_len` bytes: the head (12), the outer
// fields (18), the inner head (12), status, id and length (8), the text.
constexpr size_t message_size(size_t text_len) { return 50 + text_len; }

// The longest text write_message() writes: 20 + 1 + 10 + 1 + 10 digits and spaces.
constexpr size_t kStampTextMax = 42;

// Writes `v` in decimal at `out`; returns the digits written.
inline size_t write_decimal(char* out, uint64_t v) {
  char tmp[20];
  size_t n = 0;
  do {
    tmp[n++] = char('0' + v % 10);
    v /= 10;
  } while (v);
  for (size_t i = 0; i < n; ++i) out[i] = tmp[n - 1 - i];
  return n;
}

// Writes the message from `sender` to `to` carrying "SENT_NS SENDER SEQUENCE" into `out` (at least
// message_size(kStampTextMax) bytes); returns its size.
inline size_t write_message(uint8_t* out, uint32_t sender, uint32_t to, uint64_t sent_ns, uint32_t seq) {
  char text[kStampTextMax];
  size_t t = write_decimal(text, sent_ns);
  text[t++] = ' ';
  t += write_decimal(text + t, sender);
  text[t++] = ' ';
  t += write_decimal(text + t, seq);
  const size_t size = message_size(t);
  // The inner packet on the stack first, then the outer around it: no allocation per message.
  uint8_t inner[kv::kInnerHeadSize + kStampTextMax];
  kv::TMemPut in(inner, sizeof inner);
  in.put_zeros(kv::kPacketHeadSize);
  kv::put_inner_body(in, kv::kMessageStatusLive, 0, reinterpret_cast<const uint8_t*>(text), static_cast<uint16_t>(t));
  kv::write_packet_head(inner, 1002, static_cast<uint32_t>(in.length()));
  kv::tag_outer_message_view m;  // to users, one recipient, no list name nor preview
  m.sender = sender;
  m.targets = &to;
  m.target_count = 1;
  m.inner = inner;
  m.inner_length = static_cast<uint16_t>(in.length());
  kv::TMemPut put(out, static_cast<uint32_t>(size));
  put.put_zeros(kv::kPacketHeadSize);
  kv::put_outer_body(put, m);
  kv::write_packet_head(out, 1002, static_cast<uint32_t>(size));
  return size;
}

// Reads "SENT_NS SENDER SEQUENCE" (decimal, one space between) from `n` bytes at `p`.
inline bool read_stamp(const uint8_t* p, size_t n, uint64_t& sent_ns, uint32_t& sender, uint32_t& seq) {
  uint64_t v[3] = {0, 0, 0};
  size_t at = 0;
  for (int f = 0; f < 3; ++f) {
    if (f > 0) {
      if (at >= n || p[at] != ' ') return false;
      ++at;
    }
    size_t digits = 0;
    while (at < n && p[at] >= '0' && p[at] <= '9' && digits < 20) {
      v[f] = v[f] * 10 + uint64_t(p[at] - '0');
      ++at;
      ++digits;
    }
    if (digits == 0 || (f > 0 && v[f] > 0xFFFFFFFFull)) return false;
  }
  if (at != n) return false;
  sent_ns = v[0];
  sender = static_cast<uint32_t>(v[1]);
  seq = static_cast<uint32_t>(v[2]);
  return true;
}

constexpr int kLatencyBuckets = 100000;  // 10 us each, up to 1 s; one more for everything longer

struct LatencyHistogram {
  std::atomic<uint64_t> bucket[kLatencyBuckets + 1];

  // Only the owner calls add(): a plain increment, no locked instruction.
  void add(uint64_t latency_us) {
    std::atomic<uint64_t>& b = bucket[latency_us / 10 < kLatencyBuckets ? latency_us / 10 : kLatencyBuckets];
    b.store(b.load(std::memory_order_relaxed) + 1, std::memory_order_relaxed);
  }
  void clear() {
    for (auto& b : bucket) b.store(0, std::memory_order_relaxed);
  }
};

// The sum of `count` histograms, bucket by bucket.
inline std::vector<uint64_t> merge_histograms(const LatencyHistogram* const* parts, size_t count) {
  std::vector<uint64_t> sum(kLatencyBuckets + 1, 0);
  for (size_t p = 0; p < count; ++p)
    for (int i = 0; i <= kLatencyBuckets; ++i) sum[size_t(i)] += parts[p]->bucket[i].load(std::memory_order_relaxed);
  return sum;
}

// The latency under which a share `q` of the counted messages arrived (the upper edge of its
// bucket), in ms; 0 when nothing was counted. Past the last bucket it says 1000.01.
inline double percentile_ms(const std::vector<uint64_t>& hist, double q) {
  uint64_t total = 0;
  for (uint64_t c : hist) total += c;
  if (total == 0) return 0;
  const uint64_t want = static_cast<uint64_t>(q * double(total));
  uint64_t acc = 0;
  for (size_t i = 0; i < hist.size(); ++i) {
    acc += hist[i];
    if (acc > want) return double(i + 1) * 0.01;
  }
  return double(hist.size()) * 0.01;
}

// The (sender, sequence) keys received, a bit per sequence number of each sender; senders are
// numbered 0 .. senders-1 by the caller, sequences from 1.
class SeenTable {
 public:
  explicit SeenTable(size_t senders) : bits_(senders) {}
  // True the first time a key is seen; false for a repeat or a sender out of range.
  bool first_time(size_t sender, uint32_t seq) {
    if (sender >= bits_.size()) return false;
    std::vector<uint64_t>& b = bits_[sender];
    const size_t word = seq / 64;
    if (word >= b.size()) b.resize(std::max(word + 1, b.size() * 2), 0);
    const uint64_t mask = uint64_t(1) << (seq % 64);
    if (b[word] & mask) return false;
    b[word] |= mask;
    return true;
  }

 private:
  std::vector<std::vector<uint64_t>> bits_;
};

// The step mode's rates: from `start`, each phase half again the last while every phase holds;
// after the first failure, the middle between the highest rate held and the lowest one failed,
// until the two are within `precision` (a share of the held rate) of each other. The best rate
// held is then within that share of the highest rate the system holds (as far as one phase
// tells). A failing first phase ends the search.
class RateSearch {
 public:
  explicit RateSearch(uint64_t start, double precision = 0.04) : rate_(start), precision_(precision) {}
  uint64_t rate() const { return rate_; }
  uint64_t held() const { return held_; }
  uint64_t failed() const { return failed_; }
  bool done() const { return done_; }

  // The outcome of the phase at rate(); moves to the next rate or ends the search.
  void record(bool held) {
    if (held) {
      held_ = rate_;
    } else if (failed_ == 0 || rate_ < failed_) {
      failed_ = rate_;
    }
    if (failed_ == 0) {
      rate_ += rate_ / 2;
      return;
    }
    if (held_ == 0 || held_ >= failed_ || double(failed_ - held_) <= precision_ * double(held_)) {
      done_ = true;
      return;
    }
    rate_ = held_ + (failed_ - held_) / 2;
  }

 private:
  uint64_t rate_;
  double precision_;
  uint64_t held_ = 0, failed_ = 0;
  bool done_ = false;
};

// "R1,R2,...": each a positive decimal rate; false (and `out` empty) for anything else.
inline bool parse_rates(const std::string& text, std::vector<uint64_t>& out) {
  out.clear();
  uint64_t v = 0;
  size_t digits = 0;
  for (size_t i = 0; i <= text.size(); ++i) {
    if (i == text.size() || text[i] == ',') {
      if (digits == 0 || v == 0) {
        out.clear();
        return false;
      }
      out.push_back(v);
      v = 0;
      digits = 0;
      continue;
    }
    if (text[i] < '0' || text[i] > '9' || ++digits > 9) {
      out.clear();
      return false;
    }
    v = v * 10 + uint64_t(text[i] - '0');
  }
  return true;
}

// "0-4,6": processor numbers and ranges (each below 1024); false (and `out` empty) for anything
// else, an empty list or a range that runs backwards.
inline bool parse_cpu_list(const std::string& text, std::vector<int>& out) {
  out.clear();
  size_t at = 0;
  auto number = [&](int& v) {
    size_t digits = 0;
    v = 0;
    while (at < text.size() && text[at] >= '0' && text[at] <= '9' && digits < 5) {
      v = v * 10 + (text[at++] - '0');
      ++digits;
    }
    return digits > 0 && v < 1024;
  };
  while (true) {
    int low = 0, high = 0;
    if (!number(low)) break;
    high = low;
    if (at < text.size() && text[at] == '-') {
      ++at;
      if (!number(high) || high < low) break;
    }
    for (int c = low; c <= high; ++c) out.push_back(c);
    if (at == text.size()) return true;
    if (text[at++] != ',') break;
  }
  out.clear();
  return false;
}

// The stalls of a step: fed samples of the messages sent and received so far (taken every
// millisecond or so), it keeps the longest time in which the received count did not move while
// something sent was still on its way, and every such time of `keep_ns` or more (from, to). A
// stall still running at the last sample counts up to it.
class StallWatch {
 public:
  explicit StallWatch(uint64_t keep_ns = 100000000) : keep_ns_(keep_ns) {}
  void sample(uint64_t now_ns, uint64_t sent, uint64_t received) {
    if (received != received_ || sent <= received) {
      if (since_ns_ && last_ns_ - since_ns_ >= keep_ns_) kept_.push_back({since_ns_, last_ns_});
      since_ns_ = 0;  // something arrived, or nothing is on its way
    } else if (since_ns_ == 0) {
      since_ns_ = last_ns_ ? last_ns_ : now_ns;  // stalled since the sample before
    }
    if (since_ns_ && now_ns - since_ns_ > longest_ns_) {
      longest_ns_ = now_ns - since_ns_;
      longest_from_ns_ = since_ns_;
    }
    received_ = received;
    last_ns_ = now_ns;
  }
  uint64_t longest_ns() const { return longest_ns_; }
  // When the longest stall began (0 when there was none).
  uint64_t longest_from_ns() const { return longest_from_ns_; }
  // Every stall of keep_ns or more, the one still running included.
  std::vector<std::pair<uint64_t, uint64_t>> stalls() const {
    std::vector<std::pair<uint64_t, uint64_t>> out = kept_;
    if (since_ns_ && last_ns_ - since_ns_ >= keep_ns_) out.push_back({since_ns_, last_ns_});
    return out;
  }

 private:
  uint64_t keep_ns_;
  std::vector<std::pair<uint64_t, uint64_t>> kept_;
  uint64_t received_ = ~uint64_t{0};
  uint64_t last_ns_ = 0, since_ns_ = 0, longest_ns_ = 0, longest_from_ns_ = 0;
};

// How many of the `stalls` (from, to) overlap at least one of the `slow` times (from, to).
inline size_t stalls_during(const std::vector<std::pair<uint64_t, uint64_t>>& stalls,
                            const std::vector<std::pair<uint64_t, uint64_t>>& slow) {
  size_t n = 0;
  for (const auto& s : stalls) {
    for (const auto& c : slow) {
      if (c.first < s.second && s.first < c.second) {
        ++n;
        break;
      }
    }
  }
  return n;
}

// One step of the open-loop mode, as best_open_rate() weighs it.
struct OpenStep {
  uint64_t rate = 0;
  double p99_ms = 0;
  bool delivered = false;  // every message sent in the step arrived, once
};

// The highest rate whose step delivered everything with a p99 under `p99_limit_ms`; the index of
// that step, or -1 when none did.
inline int best_open_rate(const std::vector<OpenStep>& steps, double p99_limit_ms) {
  int best = -1;
  for (size_t i = 0; i < steps.size(); ++i) {
    const OpenStep& s = steps[i];
    if (!s.delivered || !(s.p99_ms < p99_limit_ms)) continue;
    if (best < 0 || s.rate > steps[size_t(best)].rate) best = static_cast<int>(i);
  }
  return best;
}

}  // namespace kvstack
