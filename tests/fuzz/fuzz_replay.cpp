// Replays a fuzz target's committed corpus through its fuzz entry under the test build's
// sanitizers: every file, a few prefixes of it (a packet or a file cut short), and a fixed number
// of seeded mutations spread over the files, the same on every run (KORVU_FUZZ_MUTATIONS
// overrides the number). Compiled once for every target; the corpus folder and the target's name
// stand in a small source korvu_fuzz() in CMake writes for each target.
#include <dirent.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include "platform/paths.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);
extern "C" __attribute__((weak)) int LLVMFuzzerInitialize(int* argc, char*** argv);
extern "C" __attribute__((weak)) void kv_fuzz_release();
extern "C" const char kv_fuzz_name[];
extern "C" const char kv_fuzz_corpus[];

namespace {

int run_one(const std::string& bytes) {
  return LLVMFuzzerTestOneInput(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size());
}

// One seeded mutation: the kinds that find framing and length faults (bit flips, boundary
// values in bytes and in little-endian length words, cuts, repeats, inserted bytes).
std::string mutate(const std::string& in, std::mt19937& rng) {
  std::string s = in;
  auto pick = [&](size_t n) { return n == 0 ? 0 : static_cast<size_t>(rng() % n); };
  static const uint32_t kWords[] = {0, 1, 11, 12, 13, 255, 256, 8191, 8192, 8193, 16384, 32768, 65535, 65536,
                                    0x7fffffffu, 0x80000000u, 0xffffffffu};
  static const uint8_t kBytes[] = {0, 1, 0x7f, 0x80, 0xff, '\n', '\r', '=', '[', ']', '&', '%', '?', ' '};
  int steps = 1 + static_cast<int>(rng() % 4);
  for (int k = 0; k < steps; ++k) {
    switch (rng() % 7) {
      case 0:
        if (!s.empty()) s[pick(s.size())] ^= static_cast<char>(1u << (rng() % 8));
        break;
      case 1:
        if (!s.empty()) s[pick(s.size())] = static_cast<char>(kBytes[pick(sizeof kBytes)]);
        break;
      case 2:
        if (s.size() >= 4) {
          size_t at = pick(s.size() - 3);
          uint32_t v = rng() % 3 == 0 ? static_cast<uint32_t>(s.size() + pick(3)) - 1 : kWords[pick(std::size(kWords))];
          for (int i = 0; i < 4; ++i) s[at + i] = static_cast<char>(v >> (8 * i));
        }
        break;
      case 3:
        s.resize(pick(s.size() + 1));
        break;
      case 4:
        if (!s.empty()) {
          size_t at = pick(s.size()), n = 1 + pick(std::min<size_t>(s.size() - at, 64));
          s.insert(at, s.substr(at, n));
        }
        break;
      case 5:
        s.insert(pick(s.size() + 1), std::string(1 + pick(8), static_cast<char>(kBytes[pick(sizeof kBytes)])));
        break;
      default:
        if (s.size() >= 2) s.erase(pick(s.size()), 1 + pick(std::min<size_t>(s.size(), 16)));
        break;
    }
  }
  return s;
}

TEST(FuzzReplay, EveryCorpusFileItsPrefixesAndMutationsRunClean) {
  if (LLVMFuzzerInitialize) {
    int argc = 1;
    std::string name_text = kv_fuzz_name;
    char* name = name_text.data();
    char* args[] = {name, nullptr};
    char** argv = args;
    LLVMFuzzerInitialize(&argc, &argv);
  }
  std::vector<std::string> files;
  if (DIR* d = opendir(kv_fuzz_corpus)) {
    while (dirent* e = readdir(d)) {
      if (e->d_name[0] != '.') files.push_back(std::string(kv_fuzz_corpus) + "/" + e->d_name);
    }
    closedir(d);
  }
  std::sort(files.begin(), files.end());
  ASSERT_GE(files.size(), 3u) << "the corpus of " << kv_fuzz_name << " is missing: " << kv_fuzz_corpus;
  size_t mutations = 512;
  if (const char* m = std::getenv("KORVU_FUZZ_MUTATIONS")) mutations = static_cast<size_t>(std::max(0, std::atoi(m)));
  uint32_t seed = 2025;
  for (size_t k = 0; k < files.size(); ++k) {
    const std::string& f = files[k];
    SCOPED_TRACE(f);
    std::string bytes;
    ASSERT_TRUE(kv::read_file(f, bytes));
    EXPECT_EQ(run_one(bytes), 0);
    // Cut after the head, in the middle and just before the end.
    for (size_t n : {size_t{0}, std::min<size_t>(12, bytes.size() / 2), bytes.size() / 2, bytes.size() - (bytes.empty() ? 0 : 1)}) {
      if (n < bytes.size()) run_one(bytes.substr(0, n));
    }
    std::mt19937 rng(seed++);
    size_t share = mutations / files.size() + (k < mutations % files.size() ? 1 : 0);
    for (size_t i = 0; i < share; ++i) run_one(mutate(bytes, rng));
  }
  if (kv_fuzz_release) kv_fuzz_release();
}

}  // namespace
