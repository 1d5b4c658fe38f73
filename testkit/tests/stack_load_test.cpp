/*
 * Checks the load program's helpers one at a time, without sockets, a database or other processes.
 * Most tests run a table of rows through one helper and print the row's name or text on failure.
 * The message test compares the allocation-free writer with the general packet builder, so a
 * change to the layout on one side alone shows up here.
 */
#include "testkit/stack_load.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "testkit/stack_protocol.h"

namespace {

TEST(StackLoad, MessageIsTheBytesTheProtocolBuilds) {
  struct Row {
    uint32_t sender, to, seq;
    uint64_t ns;
  };
  // The second row takes the time and the sequence to their type's maximum: its text is 20 + 1 + 4
  // + 1 + 10 = 36 bytes, so the whole message is 86.
  const Row rows[] = {
      {1000, 1001, 1, 0}, {1999, 1000, 4294967295u, 18446744073709551615ull}, {7, 12345678, 42, 1234567890123ull}};
  for (const Row& r : rows) {
    uint8_t buf[kvstack::message_size(kvstack::kStampTextMax)];
    const size_t n = kvstack::write_message(buf, r.sender, r.to, r.ns, r.seq);
    const std::string text = std::to_string(r.ns) + " " + std::to_string(r.sender) + " " + std::to_string(r.seq);
    const kvstack::Bytes want = kvstack::packet(1002, kvstack::to_users(r.sender, {r.to}, text));
    EXPECT_EQ(kvstack::Bytes(buf, buf + n), want) << text;

    // The text as a recipient gets it back.
    uint64_t ns = 1;
    uint32_t sender = 0, seq = 0;
    // ns starts at 1 because the first row's time is 0: a reader that left its output untouched
    // would otherwise pass.
    ASSERT_TRUE(kvstack::read_stamp(reinterpret_cast<const uint8_t*>(text.data()), text.size(), ns, sender, seq));
    EXPECT_EQ(ns, r.ns);
    EXPECT_EQ(sender, r.sender);
    EXPECT_EQ(seq, r.seq);
  }
}

TEST(StackLoad, StampRejectsOtherTexts) {
  // Each text breaks one rule of the format. 4294967296 is one more than 32 bits hold, and the
  // 21-digit number fails because the reader stops after 20 digits and then finds a digit where it
  // needs a space.
  const char* const bad[] = {
      "", "12 3", "12 3 4 ", "12  3 4", "a 3 4", "12 3 4x", "12 4294967296 1", "12 3 -4", "123456789012345678901 1 1"};
  for (const char* t : bad) {
    uint64_t ns = 0;
    uint32_t sender = 0, seq = 0;
    EXPECT_FALSE(kvstack::read_stamp(reinterpret_cast<const uint8_t*>(t), std::strlen(t), ns, sender, seq)) << t;
  }
}

TEST(StackLoad, HistogramsAddUpAcrossProcesses) {
  auto a = std::make_unique<kvstack::LatencyHistogram>();
  auto b = std::make_unique<kvstack::LatencyHistogram>();
  a->clear();
  b->clear();
  for (int i = 0; i < 98; ++i) a->add(1000);  // 1 ms
  b->add(1000);
  b->add(40000);    // 40 ms
  b->add(5000000);  // past the last bucket
  // The two parts hold 101 messages: 99 in bucket 100 (1000 us / 10), one in bucket 4000 and one
  // in the overflow bucket.
  const kvstack::LatencyHistogram* parts[] = {a.get(), b.get()};
  const std::vector<uint64_t> sum = kvstack::merge_histograms(parts, 2);
  EXPECT_EQ(sum[100], 99u);
  EXPECT_EQ(sum[4000], 1u);
  EXPECT_EQ(sum[kvstack::kLatencyBuckets], 1u);
  EXPECT_DOUBLE_EQ(kvstack::percentile_ms(sum, 0.5), 1.01);
  // The rank is truncated and must be exceeded: 0.985 * 101 gives 99, which the 99 messages at 1
  // ms only equal, so the answer moves on to the 40 ms bucket and its upper edge, 40.01. In the
  // same way 0.995 gives 100, passed only in the overflow bucket.
  EXPECT_DOUBLE_EQ(kvstack::percentile_ms(sum, 0.985), 40.01);
  EXPECT_DOUBLE_EQ(kvstack::percentile_ms(sum, 0.995), 1000.01);
  EXPECT_EQ(kvstack::percentile_ms(std::vector<uint64_t>(10, 0), 0.99), 0.0);
  a->clear();
  EXPECT_EQ(kvstack::merge_histograms(parts, 1)[100], 0u);
}

TEST(StackLoad, SeenTableFindsRepeatsPerSender) {
  kvstack::SeenTable seen(3);
  EXPECT_TRUE(seen.first_time(0, 1));
  EXPECT_TRUE(seen.first_time(1, 1));
  EXPECT_FALSE(seen.first_time(0, 1));
  EXPECT_TRUE(seen.first_time(2, 100000));  // grows
  EXPECT_FALSE(seen.first_time(2, 100000));
  // 99999 and 100000 are bits 31 and 32 of the same word (1562), so this shows that neighbouring
  // sequences stay apart.
  EXPECT_TRUE(seen.first_time(2, 99999));
  EXPECT_FALSE(seen.first_time(3, 1));  // no such sender
}

TEST(StackLoad, RateSearchRaisesThenHalvesTheGap) {
  struct Row {
    const char* name;
    uint64_t start;
    const char* outcomes;  // H held, F failed, one per phase
    std::vector<uint64_t> rates;
    uint64_t best;
  };
  // In the last row 3000 fails first, then each middle above 2000 fails too. At 2125 the gap of
  // 125 is still over 4 % of 2000 (80), so 2062 is tried; its gap of 62 ends the search.
  const Row rows[] = {
      // Up by half: 2000 3000 4500 6750 held, 10125 fails; then the middle until within 4 %.
      {"rise then refine", 2000, "HHHHFHFHF", {2000, 3000, 4500, 6750, 10125, 8437, 9281, 8859, 9070}, 8859},
      {"first phase fails", 2000, "F", {2000}, 0},
      {"every refinement fails", 2000, "HFFFFF", {2000, 3000, 2500, 2250, 2125, 2062}, 2000},
  };
  for (const Row& r : rows) {
    // Stopping at done() catches both errors: a search that ends early leaves rates short, and one
    // that runs on fails the done() check.
    kvstack::RateSearch s(r.start);
    std::vector<uint64_t> rates;
    for (const char* o = r.outcomes; *o && !s.done(); ++o) {
      rates.push_back(s.rate());
      s.record(*o == 'H');
    }
    EXPECT_TRUE(s.done()) << r.name;
    EXPECT_EQ(rates, r.rates) << r.name;
    EXPECT_EQ(s.held(), r.best) << r.name;
    // With nothing held the allowed gap would be 0, so the precision rule applies only after a
    // phase has held.
    if (s.held() != 0) {
      EXPECT_LE(double(s.failed() - s.held()), 0.04 * double(s.held())) << r.name;
    }
  }
}

TEST(StackLoad, RatesAndProcessorListsAreReadWhole) {
  struct Row {
    const char* what;
    const char* text;
    bool rates_ok;
    std::vector<uint64_t> rates;
    bool cpus_ok;
    std::vector<int> cpus;
  };
  // Both parsers read each text, since what one accepts the other may refuse: 0 is a processor but
  // not a rate, and 16000 is a rate but beyond the processor limit of 1023.
  const Row rows[] = {
      {"one rate, no processor", "16000", true, {16000}, false, {}},
      {"a list", "16000,32000,48000", true, {16000, 32000, 48000}, false, {}},
      {"processor ranges", "0-4,6", false, {}, true, {0, 1, 2, 3, 4, 6}},
      {"a single processor", "5", true, {5}, true, {5}},
      {"empty", "", false, {}, false, {}},
      {"an empty item", "1000,,2000", false, {}, false, {}},
      {"a trailing comma", "1000,", false, {}, false, {}},
      {"zero", "0", false, {}, true, {0}},
      {"a sign", "-5", false, {}, false, {}},
      {"a range backwards", "4-2", false, {}, false, {}},
      {"a letter", "12k", false, {}, false, {}},
      {"too many digits", "99999999999", false, {}, false, {}},
  };
  for (const Row& r : rows) {
    // The leftover 7 shows that the parsers clear their output, on failure as well as on success.
    std::vector<uint64_t> rates{7};
    std::vector<int> cpus{7};
    EXPECT_EQ(kvstack::parse_rates(r.text, rates), r.rates_ok) << r.what;
    EXPECT_EQ(rates, r.rates) << r.what;
    EXPECT_EQ(kvstack::parse_cpu_list(r.text, cpus), r.cpus_ok) << r.what;
    EXPECT_EQ(cpus, r.cpus) << r.what;
  }
}

TEST(StackLoad, StallIsTheLongestTimeNothingArrivedWhileMessagesWereOnTheirWay) {
  struct Sample {
    uint64_t ms, sent, received;
  };
  struct Row {
    const char* what;
    std::vector<Sample> samples;
    uint64_t longest_ms, from_ms;
    std::vector<std::pair<uint64_t, uint64_t>> kept_ms;  // the stalls of 5 ms or more
  };
  // In "the longer of two" the count stands at 5 from 0 to 2 ms, too short to keep, then at 25
  // from 3 to 10 ms. That gives a longest stall of 7 ms from 3, also kept because it reaches 5 ms.
  const Row rows[] = {
      {"steady arrivals", {{0, 10, 5}, {1, 20, 15}, {2, 30, 25}, {3, 40, 35}}, 0, 0, {}},
      {"nothing in flight is no stall", {{0, 10, 10}, {5, 10, 10}, {50, 10, 10}}, 0, 0, {}},
      {"a stall between arrivals", {{0, 10, 5}, {1, 20, 5}, {2, 30, 5}, {3, 40, 5}, {4, 50, 45}}, 3, 0, {}},
      {"the longer of two",
       {{0, 10, 5}, {2, 20, 5}, {3, 30, 25}, {4, 40, 25}, {10, 50, 25}, {11, 60, 55}},
       7,
       3,
       {{3, 10}}},
      {"a stall still running at the end", {{0, 10, 5}, {1, 20, 10}, {100, 30, 10}}, 99, 1, {{1, 100}}},
      {"two stalls kept", {{0, 10, 5}, {6, 20, 5}, {7, 30, 25}, {20, 40, 25}, {21, 50, 45}}, 13, 7, {{0, 6}, {7, 20}}},
  };
  for (const Row& r : rows) {
    kvstack::StallWatch w(5000000);
    // Times are shifted by 1 ms because StallWatch uses 0 for "no stall" and "no sample yet"; a
    // stall beginning at a real 0 would be lost.
    for (const Sample& s : r.samples) w.sample(1000000 + s.ms * 1000000, s.sent, s.received);
    EXPECT_EQ(w.longest_ns() / 1000000, r.longest_ms) << r.what;
    // Without a stall the start is 0, and taking the shift off that unsigned value would wrap
    // around.
    EXPECT_EQ(w.longest_from_ns() ? (w.longest_from_ns() - 1000000) / 1000000 : 0, r.from_ms) << r.what;
    std::vector<std::pair<uint64_t, uint64_t>> kept;
    for (const auto& [from, to] : w.stalls()) kept.push_back({(from - 1000000) / 1000000, (to - 1000000) / 1000000});
    EXPECT_EQ(kept, r.kept_ms) << r.what;
  }
}

TEST(StackLoad, StallsDuringSlowCommitsAreThoseThatOverlapOne) {
  struct Row {
    const char* what;
    std::vector<std::pair<uint64_t, uint64_t>> stalls, slow;
    size_t during;
  };
  // The comparison is strict at both ends, so a commit that starts at 20 does not touch a stall
  // that ends at 20. The count is of stalls, not of pairs: one commit can mark two stalls, and two
  // commits in one stall count once.
  const Row rows[] = {
      {"no slow commits", {{10, 20}, {30, 40}}, {}, 0},
      {"a commit inside a stall", {{10, 20}}, {{12, 15}}, 1},
      {"a commit over the start of a stall", {{10, 20}}, {{5, 11}}, 1},
      {"touching ends do not overlap", {{10, 20}}, {{20, 30}, {0, 10}}, 0},
      {"one commit over two stalls", {{10, 20}, {25, 30}}, {{15, 27}}, 2},
      {"a stall counted once", {{10, 40}}, {{12, 15}, {20, 25}}, 1},
  };
  for (const Row& r : rows) EXPECT_EQ(kvstack::stalls_during(r.stalls, r.slow), r.during) << r.what;
}

TEST(StackLoad, BestOpenRateIsTheHighestStepThatHeld) {
  struct Row {
    const char* what;
    std::vector<kvstack::OpenStep> steps;
    int best;
  };
  // The result is an index into steps, not a rate. A failed step does not rule out a higher one,
  // so 48000 wins although 32000 had a p99 of 180 ms, and the steps need not be in order of rate.
  const Row rows[] = {
      {"all held", {{16000, 5, true}, {32000, 7, true}, {48000, 20, true}}, 2},
      {"a stall in the middle", {{16000, 5, true}, {32000, 180, true}, {48000, 20, true}}, 2},
      {"the highest failed", {{16000, 5, true}, {32000, 7, true}, {64000, 900, true}}, 1},
      {"p99 at the limit fails", {{16000, 50, true}}, -1},
      {"messages missing", {{16000, 5, false}, {8000, 5, true}}, 1},
      {"none held", {{16000, 60, true}}, -1},
      {"no steps", {}, -1},
  };
  for (const Row& r : rows) EXPECT_EQ(kvstack::best_open_rate(r.steps, 50.0), r.best) << r.what;
}

}  // namespace
