// Helpers shared by the foundation's tests: temp folders, a fixed clock, file writing.
#pragma once
#include <dirent.h>
#include <stdlib.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <ctime>
#include <string>
#include <vector>

#include "client/foundation/fun_commoncc.h"
#include "platform/clock.h"
#include "platform/codepage.h"
#include "testkit/temp_dir.h"

namespace kvtest {

// The wall time stands still until set is called, while tick_ms moves on by one with each call.
// Two tick readings therefore always differ, without real waiting.
class FixedClock : public kv::Clock {
 public:
  explicit FixedClock(int64_t unix_seconds) : now_(unix_seconds) {}
  uint64_t tick_ms() override { return ticks_ += 1; }
  int64_t unix_time() override { return now_; }
  void set(int64_t t) { now_ = t; }

 private:
  int64_t now_;
  uint64_t ticks_ = 0;
};

// Unix seconds of a UTC date and time.
inline int64_t utc(int y, int mo, int d, int h = 0, int mi = 0, int s = 0) {
  // The struct counts years from 1900 and months from 0. For example utc(1970, 1, 2) fills in 70,
  // 0 and 2 and gives 86400.
  std::tm t{};
  t.tm_year = y - 1900;
  t.tm_mon = mo - 1;
  t.tm_mday = d;
  t.tm_hour = h;
  t.tm_min = mi;
  t.tm_sec = s;
  // timegm reads the fields as UTC; mktime would apply the local time zone.
  return static_cast<int64_t>(::timegm(&t));
}

// Changes the time zone of the whole process, and it stays changed. tzset makes the C library take
// over the new TZ value.
inline void use_utc() {
  ::setenv("TZ", "UTC", 1);
  ::tzset();
}

using TempDir = kvtest::TempDir;

inline bool write_bytes(const std::string& path, const std::string& data) {
  std::FILE* f = std::fopen(path.c_str(), "wb");
  if (!f) return false;
  bool ok = std::fwrite(data.data(), 1, data.size(), f) == data.size();
  // fclose comes first in the expression so that the file is closed even after a short write. It
  // also reports a failure to flush buffered data.
  return std::fclose(f) == 0 && ok;
}

// A missing file and an empty one both give an empty string, so a test that cares must check
// existence separately.
inline std::string read_bytes(const std::string& path) {
  std::string out;
  std::FILE* f = std::fopen(path.c_str(), "rb");
  if (!f) return out;
  char buf[4096];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) out.append(buf, n);
  std::fclose(f);
  return out;
}

inline std::string u8(const std::u16string& s) { return kv::utf16_to_utf8(s); }
inline std::u16string u16(const std::string& s) { return kv::utf8_to_utf16(s); }

// The names in a folder (hidden ones too), sorted.
inline std::vector<std::string> list_folder(const std::string& path) {
  std::vector<std::string> names;
  if (DIR* d = opendir(path.c_str())) {
    while (dirent* e = readdir(d)) {
      std::string n = e->d_name;
      if (n != "." && n != "..") names.push_back(n);
    }
    closedir(d);
  }
  // readdir promises no order, so the names are sorted to let tests compare whole lists. A folder
  // that cannot be opened gives an empty list.
  std::sort(names.begin(), names.end());
  return names;
}

}  // namespace kvtest
