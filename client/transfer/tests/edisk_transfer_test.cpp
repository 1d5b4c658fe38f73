// The cloud-disk transfer tasks and their queue against the real cloud-disk server over loopback
// (with an access check of the test's own): uploads stored byte for byte under "(n)" names when a
// name is taken, downloads that land under their final name without replacing a file, an empty
// file, a refused download, a refused token, and the queue's remote paths.
#include <gtest/gtest.h>

#include <unistd.h>

#include <memory>
#include <string>

#include "client/platform/tests/test_app.h"
#include "client/transfer/edisk_transfer.h"
#include "client/transfer/tests/transfer_test_support.h"
#include "framework/tcp_socket.h"
#include "platform/paths.h"
#include "server/drive/tests/drive_harness.h"
#include "testkit/eventually.h"
#include "testkit/loopback.h"
#include "testkit/temp_dir.h"

namespace kv {
namespace {

// Everybody signed in from loopback is user 1, with the token "tok".
class TokenAccess : public drive::Tdrive_access {
 public:
  bool users_at(const std::string&, std::vector<uint32_t>& uids) override {
    uids = {1};
    return true;
  }
  bool any_member(uint32_t did, const std::vector<uint32_t>&) override { return did == 2; }
  uint32_t user_of_token(const std::string& token, const std::string&) override { return token == "tok" ? 1 : 0; }
  bool has_right(uint32_t, int) override { return true; }
  bool quota_mib(uint16_t, uint32_t, uint64_t& mib) override {
    mib = 1000;
    return true;
  }
};

std::string bytes_of(size_t n, uint32_t seed) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>((i * 131 + seed) >> 3);
  return s;
}

class EdiskTransfer : public ::testing::Test {
 protected:
  void SetUp() override {
    kv_test::core_app();
    ASSERT_TRUE(dir_.ok());
    ASSERT_TRUE(drive_.start(drivetest::settings_for(nullptr, 1),
                             "[edisk]\ndiskport=" + std::to_string(kvtest::free_base_port()) + "\n", false,
                             std::make_unique<TokenAccess>()));
    // The disk port serves once the server's engine runs.
    ASSERT_TRUE(kvtest::eventually([&] {
      int fd = kvtest::connect_loopback(drive_.port);
      if (fd >= 0) ::close(fd);
      return fd >= 0;
    }));
    target_.host = "127.0.0.1";
    target_.port = static_cast<uint32_t>(drive_.port);
    target_.token = "tok";
  }
  std::string local(const std::string& name) const { return dir_.path() + "/" + name; }
  std::string stored(const std::string& rel) const { return drive_.main->folders().share + "/" + rel; }

  // Runs a task until it reports its end (or is done without a report); the last report.
  UINT run(Tfun_edisk_transfer& task, kvtransfer_test::Recorder& owner) {
    EXPECT_TRUE(task.connect_to(target_));
    auto ended = [&] {
      for (const auto& r : owner.got) {
        if (r.msg == KVM_EDISK_TASK_DONE || r.msg == kTcpError || r.msg == kTcpClosed || r.msg == 7029) return true;
      }
      return false;
    };
    EXPECT_TRUE(kv_test::pump_until([&] { return ended() || (task.done() && !task.is_upload()); }));
    kv_test::pump_until([] { return false; }, 2);
    for (const auto& r : owner.got) {
      if (r.msg == KVM_EDISK_TASK_DONE || r.msg == kTcpError || r.msg == kTcpClosed || r.msg == 7029) return r.msg;
    }
    return 0;
  }

  kvtest::TempDir dir_{"kvedisktask"};
  drivetest::Drive drive_;
  tag_upload_target target_;
};

TEST_F(EdiskTransfer, UploadsAreStoredByteForByteAndATakenNameGetsANumber) {
  const std::string body = bytes_of(300000, 7);
  ASSERT_TRUE(write_file_atomic(local("a.bin"), body));
  const char* names[] = {"a.bin", "a(1).bin"};
  for (const char* name : names) {
    SCOPED_TRACE(name);
    kvtransfer_test::Recorder owner;
    Tfun_edisk_transfer task(owner.Handle(), 0, 1, 0);
    EXPECT_EQ(task.prepare_upload(local("a.bin"), "\\docs\\a.bin"), body.size());
    ASSERT_EQ(run(task, owner), KVM_EDISK_TASK_DONE);
    EXPECT_EQ(owner.got.front().msg, KVM_EDISK_TASK_READY);
    EXPECT_EQ(task.get_result_text(), name);
    std::string got;
    ASSERT_TRUE(read_file(stored(std::string("docs/") + name), got));
    EXPECT_TRUE(got == body);
  }
}

TEST_F(EdiskTransfer, DownloadsLandUnderTheirNameWithoutReplacingAFile) {
  const std::string body = bytes_of(100001, 3);
  ASSERT_TRUE(make_dirs(stored("docs")));
  ASSERT_TRUE(write_file_atomic(stored("docs/plan.txt"), body));
  ASSERT_TRUE(write_file_atomic(stored("empty.txt"), ""));
  const struct {
    const char* remote;
    const char* target;
    const char* lands;
    const std::string* bytes;
  } rows[] = {
      {"\\docs\\plan.txt", "plan.txt", "plan.txt", &body},
      {"\\docs\\plan.txt", "plan.txt", "plan(1).txt", &body},  // plan.txt is kept
      {"\\empty.txt", "empty.txt", "empty.txt", nullptr},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.lands);
    kvtransfer_test::Recorder owner;
    Tfun_edisk_transfer task(owner.Handle(), 0, 1, 0);
    task.prepare_download(local(row.target), row.remote);
    ASSERT_EQ(run(task, owner), KVM_EDISK_TASK_DONE);
    EXPECT_EQ(task.get_local_path(), local(row.lands));
    std::string got;
    ASSERT_TRUE(read_file(local(row.lands), got));
    EXPECT_TRUE(got == (row.bytes ? *row.bytes : std::string()));
    EXPECT_FALSE(file_exists(local(std::string(row.target) + ".tmp")));
  }
  std::string first;
  ASSERT_TRUE(read_file(local("plan.txt"), first));
  EXPECT_TRUE(first == body);
}

TEST_F(EdiskTransfer, RefusalsEndTheTask) {
  {
    // No such file: the task ends without a report and without a file.
    kvtransfer_test::Recorder owner;
    Tfun_edisk_transfer task(owner.Handle(), 0, 1, 0);
    task.prepare_download(local("none.txt"), "\\none.txt");
    EXPECT_EQ(run(task, owner), 0u);
    EXPECT_TRUE(task.done());
    EXPECT_FALSE(file_exists(local("none.txt")));
  }
  {
    // Another department's disk, and a wrong token: the server closes, the task reports it.
    ASSERT_TRUE(write_file_atomic(local("b.bin"), "bytes"));
    const struct {
      uint32_t type, dept;
      const char* token;
    } rows[] = {{1, 3, "tok"}, {0, 0, "wrong"}};
    for (const auto& row : rows) {
      kvtransfer_test::Recorder owner;
      Tfun_edisk_transfer task(owner.Handle(), row.type, 1, row.dept);
      task.prepare_upload(local("b.bin"), "\\b.bin");
      target_.token = row.token;
      EXPECT_EQ(run(task, owner), static_cast<UINT>(kTcpClosed));
      EXPECT_TRUE(task.get_result_text().empty());
    }
  }
}

TEST(EdiskQueue, RemotePathsAndOwnership) {
  const struct {
    const char* folder;
    const char* local;
    const char* remote;
  } rows[] = {{"\\", "C:\\a\\b.txt", "\\b.txt"},
              {"\\docs", "C:\\a\\b.txt", "\\docs\\b.txt"},
              {"\\docs\\", "/home/u/b.txt", "\\docs\\b.txt"},
              {"", "b.txt", "\\b.txt"}};
  for (const auto& row : rows) EXPECT_EQ(Tnet_edisk_queue::upload_path(row.folder, row.local), row.remote);

  kv_test::core_app();
  Tnet_edisk_queue queue;
  queue.target = std::make_unique<tag_upload_target>();
  queue.target->host = "127.0.0.1";
  queue.target->port = static_cast<uint32_t>(kvtest::unused_port());
  Tfun_edisk_transfer* down = queue.add_download(0, "\\x.doc", "/tmp/never-written-x.doc", 2);
  EXPECT_EQ(queue.downloads(), 1u);
  EXPECT_TRUE(queue.find(down));
  EXPECT_EQ(down->type_code(), 15);
  EXPECT_EQ(down->owner_id(), 0u) << "no signed-in user here";
  queue.remove(down);
  EXPECT_EQ(queue.downloads(), 0u);
  queue.remove(down);  // no longer listed: nothing happens
}

}  // namespace
}  // namespace kv
