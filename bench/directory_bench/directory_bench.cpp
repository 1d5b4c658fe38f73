// directory_bench: a 10,000-user organisation snapshot (100 departments) and what the client does
// with it.
//   parse_ms            unpacking the downloaded blob and reading every entry of its sections
//   apply_ms            putting the read list into the directory (departments, users, memberships),
//                       sorted and counted
//   presence_update_us  one presence change that crosses the online limit (offline to online or
//                       back), with the department counts it moves; every timed change is a real one
//   search_us           one user search
//   search_wrong        searches whose result is not what the snapshot holds: every user named
//                       张伟... (up to the search's 10) for "zhangwei", nobody for "nobody" (0)
//   online_left         the top department's online count once everyone went offline again (0)
// With --small (the test's size) the snapshot holds 1,000 users. Last line:
//   directory_bench users=10000 parse_ms=A apply_ms=B presence_update_us=C search_us=D search_wrong=0
//   online_left=0
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "client/foundation/dll_zlib.h"
#include "client/session/directory.h"
#include "client/session/directory_snapshot.h"

namespace {

using clk = std::chrono::steady_clock;
double ms_since(clk::time_point t) { return std::chrono::duration<double, std::milli>(clk::now() - t).count(); }

struct Raw {
  std::vector<uint8_t> b;
  void u8(uint8_t v) { b.push_back(v); }
  void u16(uint16_t v) { u8(v & 0xFF); u8(v >> 8); }
  void u32(uint32_t v) { u16(v & 0xFFFF); u16(v >> 16); }
  void text(const std::string& s) { b.insert(b.end(), s.begin(), s.end()); u8(0); }
  void section(const Raw& r) { u32(static_cast<uint32_t>(r.b.size())); b.insert(b.end(), r.b.begin(), r.b.end()); }
};

const char* kSurnames[] = {"张", "王", "李", "赵", "陈", "刘", "杨", "黄", "周", "吴"};
const char* kGiven[] = {"伟", "芳", "娜", "敏", "静", "强", "磊", "军", "洋", "勇", "艳", "杰"};

}  // namespace

int main(int argc, char** argv) {
  const bool small = argc > 1 && std::strcmp(argv[1], "--small") == 0;
  const uint32_t kUsers = small ? 1000 : 10000, kDepts = 100;
  Raw d, u, m, r, raw;
  d.u16(kDepts);
  for (uint32_t i = 1; i <= kDepts; ++i) {
    d.u32(i); d.u32(i <= 10 ? 0 : (i - 1) / 10); d.u16(i <= 10 ? 0 : 1);
    d.text("Department " + std::to_string(i)); d.u32(0); d.u32(0); d.u16(static_cast<uint16_t>(i));
  }
  u.u16(kUsers);
  for (uint32_t i = 0; i < kUsers; ++i) {
    u.u32(1000 + i); u.text("user" + std::to_string(i));
    u.text(std::string(kSurnames[i % 10]) + kGiven[(i / 10) % 12] + kGiven[(i / 120) % 12]);
    u.u32(0); u.u32(0); u.text("signature"); u.u8('1');
  }
  m.u16(kUsers);
  for (uint32_t i = 0; i < kUsers; ++i) { m.u32(1000 + i); m.u32(11 + i % 90); m.u16(0); }
  r.u16(0);
  raw.section(d); raw.section(u); raw.section(m); raw.section(r); raw.u32(0);

  kv::Tdll_zlib zlib;
  if (!zlib.load(u"")) { std::fprintf(stderr, "zlib not loaded\n"); return 1; }
  unsigned long csize = static_cast<unsigned long>(raw.b.size() + raw.b.size() / 10 + 64);
  std::vector<uint8_t> blob(4 + csize);
  blob[0] = raw.b.size() & 0xFF; blob[1] = (raw.b.size() >> 8) & 0xFF;
  blob[2] = (raw.b.size() >> 16) & 0xFF; blob[3] = (raw.b.size() >> 24) & 0xFF;
  if (zlib.compress(blob.data() + 4, &csize, raw.b.data(), static_cast<unsigned long>(raw.b.size())) != 0) {
    std::fprintf(stderr, "directory_bench: the snapshot was not packed\n");
    return 1;
  }
  blob.resize(4 + csize);

  kv::Tdirectory dir;
  dir.permission.set_from_text("100");
  auto t0 = clk::now();
  std::vector<uint8_t> plain;
  bool exact = false;
  if (!kv::unpack_snapshot(zlib, blob.data(), blob.size(), plain, exact) || !exact) {
    std::fprintf(stderr, "directory_bench: the snapshot did not unpack to its stated size\n");
    return 1;
  }
  kv::tag_org_snapshot org;
  if (!kv::parse_organisation(plain.data(), plain.size(), org)) {
    std::fprintf(stderr, "directory_bench: the snapshot did not parse\n");
    return 1;
  }
  double parse_ms = ms_since(t0);
  auto t1 = clk::now();
  if (!kv::apply_organisation(dir, org)) {
    std::fprintf(stderr, "directory_bench: the snapshot was not applied\n");
    return 1;
  }
  double apply_ms = ms_since(t1);
  if (dir.users.count() != kUsers || dir.depts.count() != kDepts) {
    std::fprintf(stderr, "directory_bench: the directory holds %u users and %u departments, not %u and %u\n",
                 dir.users.count(), dir.depts.count(), kUsers, kDepts);
    return 1;
  }

  // Presence changes that each cross the online limit: every user comes online, then goes offline
  // again (everyone starts offline), so each timed call moves the department counts.
  const int kRounds = 2 * static_cast<int>(kUsers);
  int crossings = 0;
  auto t2 = clk::now();
  for (int i = 0; i < kRounds; ++i) {
    const bool online = i < static_cast<int>(kUsers);
    int change = dir.users.set_status(1000 + static_cast<uint32_t>(i % kUsers), static_cast<uint16_t>(online ? 0 : 4),
                                      false, 1, "pc", 0, 0, 0);
    crossings += change == (online ? 1 : 0);
  }
  double presence_us = ms_since(t2) * 1000.0 / kRounds;
  if (crossings != kRounds) {
    std::fprintf(stderr, "only %d of %d presence changes crossed the online limit\n", crossings, kRounds);
    return 1;
  }

  const int kSearches = 50;
  size_t hits = 0;
  std::vector<std::vector<kv::tag_user_data*>> results(kSearches);
  auto t3 = clk::now();
  for (int i = 0; i < kSearches; ++i) {
    std::vector<kv::tag_user_data*>& out = results[i];
    dir.users.search(i % 2 ? u"zhangwei" : u"nobody", out);
    hits += out.size();
  }
  double search_us = ms_since(t3) * 1000.0 / kSearches;
  // The users named 张伟... in the snapshot: surname 0 and first given name 0.
  uint32_t planted = 0;
  for (uint32_t i = 0; i < kUsers; ++i) planted += i % 10 == 0 && (i / 10) % 12 == 0;
  const std::u16string zhang_wei = u"\u5f20\u4f1f";
  int search_wrong = 0;
  for (int i = 0; i < kSearches; ++i) {
    const std::vector<kv::tag_user_data*>& out = results[i];
    const size_t want = i % 2 ? std::min<size_t>(planted, 10) : 0;
    const bool all_planted = std::all_of(out.begin(), out.end(), [&](const kv::tag_user_data* u) {
      return u->name.compare(0, zhang_wei.size(), zhang_wei) == 0;
    });
    search_wrong += out.size() != want || !all_planted;
  }
  const uint32_t online_left = dir.depts.find_dept(1)->online_count;
  std::printf("hits=%zu online_top=%u\n", hits, online_left);
  std::printf(
      "directory_bench users=%u parse_ms=%.1f apply_ms=%.1f presence_update_us=%.2f search_us=%.1f search_wrong=%d "
      "online_left=%u\n",
      kUsers, parse_ms, apply_ms, presence_us, search_us, search_wrong, online_left);
  return search_wrong == 0 && online_left == 0 ? 0 : 1;
}
