// The cloud-disk change notices 2505-2507 as the kernel relays them: which reach the main window
// as records (by the signed-in user's rights, department and own disk), what the records hold, and
// packets too short or with unterminated paths.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "client/foundation/run_base.h"
#include "client/session/directory.h"
#include "client/session/ptl_handlers.h"
#include "client/session/tests/session_test_support.h"
#include "client/transfer/core/edisk_list.h"
#include "framework/packet.h"

namespace {

using namespace kv;

// The rows set these two ids against 3, a department this user does not belong to, and 7, another
// user. The numbers must stay distinct, or a notice meant for someone else would match the
// signed-in user and be delivered.
constexpr uint32_t kMe = 1;
constexpr uint32_t kMyDept = 2;

// Keeps the records of 2140-2142.
class NoticeSink : public TMsgWindow {
 public:
  std::vector<std::unique_ptr<tag_edisk_notice>> share;
  std::vector<std::unique_ptr<tag_edisk_dept_notice>> dept;
  std::vector<std::unique_ptr<tag_edisk_rename_notice>> rename;
  size_t total() const { return share.size() + dept.size() + rename.size(); }

 protected:
  // Taking the payload makes the sink the record's owner, and the record lives until the sink is
  // destroyed or a test moves it out. The pointer is pushed without a check, so a null one would
  // still count in total(); that is why the tests assert it is not null before reading it.
  void WndProc(TMessage& m) override {
    if (m.Msg == KVM_EDISK_SHARE_NOTICE) share.push_back(take_payload<tag_edisk_notice>(m));
    if (m.Msg == KVM_EDISK_DEPT_NOTICE) dept.push_back(take_payload<tag_edisk_dept_notice>(m));
    if (m.Msg == KVM_EDISK_RENAME_NOTICE) rename.push_back(take_payload<tag_edisk_rename_notice>(m));
  }
};

// The zero fill matters: any text shorter than its field is terminated by the zeros behind it.
std::vector<uint8_t> packet(uint32_t command, uint32_t size) {
  std::vector<uint8_t> p(size, 0);
  write_packet_head(p.data(), command, size);
  return p;
}
void put32(std::vector<uint8_t>& p, size_t at, uint32_t v) { std::memcpy(p.data() + at, &v, 4); }
void put16(std::vector<uint8_t>& p, size_t at, uint16_t v) { std::memcpy(p.data() + at, &v, 2); }
// Copies the bytes without a terminator and without a bounds check, so the text must fit in the
// packet behind `at`.
void put_text(std::vector<uint8_t>& p, size_t at, const std::string& s) {
  std::memcpy(p.data() + at, s.data(), s.size());
}

std::vector<uint8_t> file_notice(uint16_t kind, const std::string& path, uint32_t size) {
  auto p = packet(2505, 540);
  put32(p, 16, 7);
  put16(p, 20, kind);
  put_text(p, 22, path);
  put32(p, 536, size);
  return p;
}
std::vector<uint8_t> dept_notice(uint32_t did, uint16_t kind, const std::string& path, uint32_t size) {
  auto p = packet(2506, 544);
  put32(p, 16, did);
  put32(p, 20, 7);
  put16(p, 24, kind);
  put_text(p, 26, path);
  put32(p, 540, size);
  return p;
}
// What `target` means depends on `area`: the rows pass 0 with area 0 (shared), a department id
// with area 1 and a user id with area 2. Each path has 512 bytes, from 26 to 537 and from 538 to
// 1049.
std::vector<uint8_t> rename_notice(uint32_t target, uint32_t sender, uint16_t area, bool folder) {
  auto p = packet(2507, 1052);
  put32(p, 16, target);
  put32(p, 20, sender);
  put16(p, 24, area);
  put_text(p, 26, "\\old");
  put_text(p, 538, "\\new");
  p[1051] = folder ? 1 : 0;
  return p;
}

// The protocol object holds raw pointers into the other members. It is declared last so that it is
// destroyed first, while they still exist.
struct Fixture {
  sesstest::ClientContext c;
  Tdirectory dir;
  NoticeSink sink;
  std::unique_ptr<Tptl_protocol> protocol;
  explicit Fixture(const std::string& rights) {
    c.base->my_uid = kMe;
    auto* me = new tag_user_data;
    me->uid = kMe;
    dir.users.add_or_update(me);
    auto* d = new tag_dept_data;
    d->did = kMyDept;
    d->present = 1;
    dir.depts.update_dept(d);
    dir.depts.add_membership(kMyDept, kMe, 0);
    dir.permission.set_from_text(rights);
    protocol = std::make_unique<Tptl_protocol>(sink.Handle(), c.net.get(), c.base.get(), nullptr);
    protocol->set_directory(&dir);
  }
  // Dispatches the packet directly, without a socket, then pumps for a short bounded time so that
  // posted messages reach the sink. It returns the increase in records, not the total, so one
  // fixture can take several packets in a row.
  size_t deliver(const std::vector<uint8_t>& p) {
    const size_t before = sink.total();
    protocol->dispatch_command(p.data(), static_cast<uint32_t>(p.size()), kv::kNetAttached);
    kv_test::pump_until([] { return false; }, 2);
    return sink.total() - before;
  }
};

// All 24 flags, with the given ones off.
std::string rights_without(std::initializer_list<int> off) {
  std::string s(24, '1');
  // A flag's number is its position in the text, so {14} turns off s[14]. Numbers must lie between
  // 0 and 23.
  for (int n : off) s[static_cast<size_t>(n)] = '0';
  return s;
}

// Refused rows stand beside delivered ones of the same kind, which ties each refusal to a right,
// an id or the length. Flag 14 governs shared notices and renames, 17 department notices, and 20
// renames on the own disk.
TEST(EdiskNotices, ReachTheMainWindowOnlyWithTheRightsToSee) {
  const struct {
    const char* what;
    std::string rights;
    std::vector<uint8_t> packet;
    size_t delivered;
  } rows[] = {
      {"shared, right 14", rights_without({}), file_notice(0, "\\a.txt", 5), 1},
      {"shared without 14", rights_without({14}), file_notice(0, "\\a.txt", 5), 0},
      {"shared, one byte short", rights_without({}),
       [] {
         // The head is rewritten to 539 after the last byte is dropped, so the stated length and
         // the buffer agree and the packet is refused for being shorter than 540.
         auto p = file_notice(0, "\\a", 1);
         p.pop_back();
         write_packet_head(p.data(), 2505, 539);
         return p;
       }(),
       0},
      {"own department, right 17", rights_without({}), dept_notice(kMyDept, 2, "\\d", 0), 1},
      {"another department", rights_without({}), dept_notice(3, 2, "\\d", 0), 0},
      {"own department without 17", rights_without({17}), dept_notice(kMyDept, 2, "\\d", 0), 0},
      {"rename shared", rights_without({}), rename_notice(0, 7, 0, false), 1},
      {"rename shared without 14", rights_without({14}), rename_notice(0, 7, 0, false), 0},
      {"rename own department", rights_without({}), rename_notice(kMyDept, 7, 1, true), 1},
      {"rename another department", rights_without({}), rename_notice(3, 7, 1, true), 0},
      {"rename own disk from another session", rights_without({}), rename_notice(kMe, kMe, 2, false), 1},
      {"rename another user's disk", rights_without({}), rename_notice(7, 7, 2, false), 0},
      {"rename own disk without 20", rights_without({20}), rename_notice(kMe, kMe, 2, false), 0},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    Fixture f(row.rights);
    EXPECT_EQ(f.deliver(row.packet), row.delivered);
  }
}

TEST(EdiskNotices, RecordsHoldThePacketsFieldsWithTerminatedPaths) {
  Fixture f(rights_without({}));
  ASSERT_EQ(f.deliver(file_notice(0, "\\docs\\报告.txt", 4096)), 1u);
  ASSERT_NE(f.sink.share[0], nullptr);
  EXPECT_EQ(f.sink.share[0]->kind, 0);
  EXPECT_STREQ(f.sink.share[0]->path, "\\docs\\报告.txt");
  EXPECT_EQ(f.sink.share[0]->value, 4096u);

  // The 512 letters fill bytes 26 to 537, the whole path field, and leave no room for a
  // terminator. The record keeps 511 of them and ends with its own zero.
  ASSERT_EQ(f.deliver(dept_notice(kMyDept, 1, std::string(512, 'a'), 9)), 1u);
  ASSERT_NE(f.sink.dept[0], nullptr);
  EXPECT_EQ(f.sink.dept[0]->did, kMyDept);
  EXPECT_EQ(f.sink.dept[0]->kind, 1);
  EXPECT_EQ(std::strlen(f.sink.dept[0]->path), 511u) << "an unterminated path is cut, never read past";

  ASSERT_EQ(f.deliver(rename_notice(kMyDept, 7, 1, true)), 1u);
  ASSERT_NE(f.sink.rename[0], nullptr);
  EXPECT_EQ(f.sink.rename[0]->id, kMyDept);
  EXPECT_EQ(f.sink.rename[0]->disk_type, 1);
  EXPECT_STREQ(f.sink.rename[0]->old_path, "\\old");
  EXPECT_STREQ(f.sink.rename[0]->new_path, "\\new");
  EXPECT_EQ(f.sink.rename[0]->folder, 1);

  // Applied to a cache: the shared notice adds the file.
  Trun_edisklist cache;
  // The record moves into the cache, so share[0] is null from here on.
  cache.apply_share_disk_notice(std::move(f.sink.share[0]));
  ASSERT_EQ(cache.count(kDiskShared), 1u);
  EXPECT_EQ(cache.at(kDiskShared, 0)->size, 4096u);
}

}  // namespace
