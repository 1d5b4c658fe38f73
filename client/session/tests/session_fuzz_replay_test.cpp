// Replays the fuzz target's committed corpus (every file of fuzz_corpus/) through the fuzz entry
// under the test build's sanitizers.
#include <dirent.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/paths.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);
extern "C" void session_fuzz_release();

TEST(SessionFuzzReplay, EveryCorpusFileRunsClean) {
  std::vector<std::string> files;
  if (DIR* d = opendir(KVSESSION_FUZZ_CORPUS)) {
    while (dirent* e = readdir(d)) {
      if (e->d_name[0] != '.') files.push_back(std::string(KVSESSION_FUZZ_CORPUS) + "/" + e->d_name);
    }
    closedir(d);
  }
  ASSERT_GE(files.size(), 5u);
  for (const std::string& f : files) {
    SCOPED_TRACE(f);
    std::string bytes;
    ASSERT_TRUE(kv::read_file(f, bytes));
    EXPECT_EQ(LLVMFuzzerTestOneInput(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()), 0);
    // Every prefix of the file too: each is a packet cut short.
    for (size_t n = 0; n < bytes.size(); n += 7) {
      LLVMFuzzerTestOneInput(reinterpret_cast<const uint8_t*>(bytes.data()), n);
    }
  }
  session_fuzz_release();
}
