// The HTTP queues of the client over the real HTTP library and a local server: what each mode
// reports and how often, a download that cannot start, removal, clearing while downloads run, and
// the upload queue's scripts, addresses and reports over a recording upload object.
#include <gtest/gtest.h>

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "client/platform/tests/test_app.h"
#include "client/session/http_upload.h"
#include "client/transfer/core/dll_kvweb.h"
#include "client/transfer/core/http_download.h"
#include "client/transfer/http_upload_queue.h"
#include "client/transfer/tests/transfer_test_support.h"
#include "platform/clock.h"
#include "platform/codepage.h"
#include "platform/paths.h"
#include "testkit/temp_dir.h"

namespace kv {
namespace {

using kvtransfer_test::QueueServer;

using kvtransfer_test::Recorder;

class DownloadQueue : public ::testing::Test {
 protected:
  void SetUp() override {
    kv_test::core_app();
    ASSERT_TRUE(web_.load(library_path(kvtransfer_test::build_dir(), "kvweb"))) << web_.library.error();
    ASSERT_TRUE(server_.start());
    ASSERT_TRUE(folder_.ok());
  }
  std::u16string file(const std::string& name) const { return utf8_to_utf16(dir_ + "/" + name); }

  Tdll_kvweb web_;
  QueueServer server_;
  kvtest::TempDir folder_{"kvqueue"};
  const std::string dir_ = folder_.path();
};

tag_http_task* task_of_kind(uint32_t kind) {
  auto* t = new tag_http_task();
  t->kind = kind;
  return t;
}

// Each mode's reports, from the first to the end report, for a file smaller than one read, a
// missing file, and a queue without the library.
TEST_F(DownloadQueue, EachModeReportsOnceAtTheEnd) {
  Tdll_kvweb unbound;  // nothing loaded
  const struct {
    const char* what;
    bool notify;
    const char* route;
    bool library;
    std::vector<UINT> reports;  // message numbers in order
    int end_wparam;             // notify mode: wParam of the end report
  } rows[] = {
      {"plain, 500 bytes", false, "/sized/500", true, {KVM_DOWNLOAD_DONE}, 0},
      {"plain, missing", false, "/missing", true, {KVM_DOWNLOAD_FAILED}, 0},
      {"plain, no library", false, "/sized/500", false, {KVM_DOWNLOAD_FAILED}, 0},
      // Smaller than one read: the answer, one progress (done equal to total), the end.
      {"notify, 500 bytes", true, "/sized/500", true, {kNotifyAnswered, kNotifyProgress, kNotifyEnd}, 1},
      {"notify, missing", true, "/missing", true, {kNotifyEnd}, 0},
      {"notify, no library", true, "/sized/500", false, {kNotifyEnd}, 0},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    Thttp_download_queue queue(row.library ? &web_ : &unbound);
    Recorder owner;
    tag_http_task* record = task_of_kind(7);
    const std::u16string path = file("got.bin");
    queue.add(server_.url(row.route), path, record, owner.Handle(), row.notify);
    const UINT end = row.notify ? kNotifyEnd : row.reports.back();
    ASSERT_TRUE(kv_test::pump_until([&] { return owner.count_of(end) == 1; })) << "no end report";
    ASSERT_EQ(queue.count(), 1u) << "the task stays until its receiver removes it";
    std::vector<UINT> got;
    for (const auto& r : owner.got) got.push_back(r.msg);
    EXPECT_EQ(got, row.reports);
    const auto& last = owner.got.back();
    auto* task = reinterpret_cast<Thttp_download*>(last.lparam);
    EXPECT_TRUE(queue.contains(task));
    if (row.notify) {
      EXPECT_EQ(static_cast<int>(last.wparam), row.end_wparam);
      if (got.size() == 3) {
        EXPECT_EQ(owner.got[1].wparam, 500u);
        EXPECT_EQ(owner.got[1].lparam, 500);
      }
    } else {
      EXPECT_EQ(reinterpret_cast<tag_http_task*>(last.wparam), record);
    }
    const bool ok = row.reports.back() == KVM_DOWNLOAD_DONE || row.end_wparam == 1;
    std::string bytes;
    EXPECT_EQ(read_file(utf16_to_utf8(path), bytes), ok);
    if (ok) {
      EXPECT_EQ(bytes, kvtransfer_test::pattern(500));
    }
    queue.remove(task);
    EXPECT_EQ(queue.count(), 0u);
    ::unlink(utf16_to_utf8(path).c_str());
  }
}

// A clock the test moves.
class StepClock : public Clock {
 public:
  uint64_t now = 100000;
  uint64_t tick_ms() override { return now; }
  int64_t unix_time() override { return 1463126829; }
};

// Notify-mode progress: at most one report a second, and always the final one.
TEST_F(DownloadQueue, ProgressIsReportedOnceASecondAndAtTheEnd) {
  StepClock clock;
  set_clock_for_test(&clock);
  Recorder owner;
  Thttp_download task(&web_);
  task.set_owner(owner.Handle(), nullptr, true);
  task.start(u"", u"");  // no download object: only the report time is set
  const struct {
    uint64_t at_ms;  // since the start
    int32_t done, total;
    bool reported;
  } rows[] = {
      {0, 0, 5000, false},     {999, 1024, 5000, false}, {1000, 2048, 5000, true},
      {1500, 3072, 5000, false}, {2001, 4096, 5000, true}, {2002, 5000, 5000, true},
  };
  const uint64_t start = clock.now;
  size_t expected = 0;
  for (const auto& row : rows) {
    SCOPED_TRACE(row.at_ms);
    clock.now = start + row.at_ms;
    task.on_progress(kNotifyProgress, row.done, row.total);
    expected += row.reported;
    ASSERT_TRUE(kv_test::pump_until([&] { return owner.got.size() == expected; }));
    if (row.reported) {
      EXPECT_EQ(owner.got.back().wparam, static_cast<WPARAM>(row.done));
    }
  }
  set_clock_for_test(nullptr);
}

TEST_F(DownloadQueue, RemovingAnUnlistedTaskDoesNothing) {
  Thttp_download_queue queue(&web_);
  Recorder owner;
  queue.add(server_.url("/sized/10"), file("a.bin"), task_of_kind(1), owner.Handle(), false);
  ASSERT_TRUE(kv_test::pump_until([&] { return owner.count_of(KVM_DOWNLOAD_DONE) == 1; }));
  auto* task = reinterpret_cast<Thttp_download*>(owner.got.back().lparam);
  Thttp_download stranger(&web_);
  queue.remove(&stranger);
  queue.remove(nullptr);
  EXPECT_EQ(queue.count(), 1u);
  queue.remove(task);
  queue.remove(task);  // a second end report of the same task: already gone
  EXPECT_EQ(queue.count(), 0u);
}

// Clearing the queue while five downloads run closes each transfer and posts nothing for them:
// no end report of a cleared task reaches its owner (its record is freed with it).
TEST_F(DownloadQueue, ClearingWhileFiveRunReportsNothingLater) {
  for (bool notify : {true, false}) {
    SCOPED_TRACE(notify ? "notify" : "plain");
    const int before = server_.trickles();
    Recorder owner;
    {
      Thttp_download_queue queue(&web_);
      for (int i = 0; i < 5; ++i) {
        queue.add(server_.url("/trickle"), file("t" + std::to_string(i)), task_of_kind(1), owner.Handle(), notify);
      }
      ASSERT_TRUE(kv_test::pump_until([&] { return server_.trickles() - before == 5; }))
          << "the five downloads did not reach the server";
      if (notify) {
        ASSERT_TRUE(kv_test::pump_until([&] { return owner.count_of(kNotifyAnswered) == 5; }));
      }
      queue.clear();
      EXPECT_EQ(queue.count(), 0u);
      // The queue's own destruction after a clear finds nothing to do.
    }
    QCoreApplication::processEvents();
    QCoreApplication::processEvents();
    EXPECT_EQ(owner.count_of(kNotifyEnd), 0u);
    EXPECT_EQ(owner.count_of(KVM_DOWNLOAD_DONE) + owner.count_of(KVM_DOWNLOAD_FAILED), 0u);
    for (int i = 0; i < 5; ++i) EXPECT_FALSE(file_exists(dir_ + "/t" + std::to_string(i))) << "partial file left";
  }
}

// ---- the upload queue over a recording upload object ---------------------------------------

struct UploadCall {
  std::u16string url, field, path;
};
// Written by the jobs' worker threads, read by the test: under the lock.
std::mutex g_lock;
std::vector<UploadCall> g_calls;
kvweb::HRESULT g_result = kvweb::S_OK;
int g_live_uploaders = 0;

size_t calls() {
  std::lock_guard<std::mutex> l(g_lock);
  return g_calls.size();
}

class RecordingUpload final : public IHttpUpload {
 public:
  kvweb::HRESULT init() override { return kvweb::S_OK; }
  void close() override {}
  kvweb::HRESULT upload_file(const char16_t* url, const char16_t* field, const char16_t* path, uint8_t* answer,
                             uint32_t size) override {
    std::lock_guard<std::mutex> l(g_lock);
    g_calls.push_back({url, field, path});
    if (answer && size) answer[0] = 0;
    return g_result;
  }
  kvweb::HRESULT upload_data(const char16_t*, const char16_t*, const uint8_t*, uint32_t, uint8_t*, uint32_t) override {
    return kvweb::E_FAIL;
  }
  ~RecordingUpload() = default;
};

void create_recording(IHttpUpload** out) {
  std::lock_guard<std::mutex> l(g_lock);
  ++g_live_uploaders;
  *out = new RecordingUpload();
}
void delete_recording(IHttpUpload** held) {
  std::lock_guard<std::mutex> l(g_lock);
  --g_live_uploaders;
  delete static_cast<RecordingUpload*>(*held);
}

TEST(UploadQueue, ScriptAddressAndReportOfEachUpload) {
  kv_test::core_app();
  Tdll_kvweb fake;
  fake.CreateHttpUpload = &create_recording;
  fake.DeleteHttpUpload = &delete_recording;
  Tdll_kvweb unbound;
  const struct {
    const char* what;
    uint32_t kind;
    const char16_t* form;
    kvweb::HRESULT result;
    bool library;
    const char16_t* address;  // null: no upload
    UINT report;              // 0: none
  } rows[] = {
      {"chat picture", 1, u"userid=7&userpw=tok", kvweb::S_OK, true,
       u"http://h:1/data/fun_data_uploadobject.php?userid=7&userpw=tok", KVM_UPLOAD_DONE},
      {"package 19", 19, u"savename=a.bdms&userid=7&userpw=tok", kvweb::S_OK, true,
       u"http://h:1/data/fun_data_uploadtemp.php?savename=a.bdms&userid=7&userpw=tok", KVM_UPLOAD_DONE},
      {"package 20", 20, u"savename=b.bdms", kvweb::E_FAIL, true, u"http://h:1/data/fun_data_uploadtemp.php?savename=b.bdms",
       KVM_UPLOAD_FAILED},
      {"package 21", 21, u"x=1", kvweb::S_OK, true, u"http://h:1/data/fun_data_uploadtemp.php?x=1", KVM_UPLOAD_DONE},
      {"kind 22", 22, u"x=1", kvweb::S_OK, true, u"http://h:1/data/fun_data_uploadobject.php?x=1", KVM_UPLOAD_DONE},
      {"empty form", 18, u"", kvweb::S_OK, true, u"http://h:1/data/fun_data_uploadobject.php", KVM_UPLOAD_DONE},
      {"other failure", 1, u"", kvweb::E_HANDLE, true, u"http://h:1/data/fun_data_uploadobject.php", KVM_UPLOAD_FAILED},
      {"no library", 1, u"", kvweb::S_OK, false, nullptr, KVM_UPLOAD_FAILED},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    g_calls.clear();
    g_result = row.result;
    Recorder owner;
    Thttp_upload_queue queue([] { return std::u16string(u"http://h:1/"); }, row.library ? &fake : &unbound);
    tag_http_task* record = task_of_kind(row.kind);
    queue.add(row.kind, u"/tmp/pic 1.png", row.form, record, owner.Handle());
    ASSERT_TRUE(kv_test::pump_until([&] { return owner.got.size() == 1; })) << "no report";
    EXPECT_EQ(owner.got[0].msg, row.report);
    EXPECT_EQ(reinterpret_cast<tag_http_task*>(owner.got[0].wparam), record);
    if (row.address) {
      ASSERT_EQ(g_calls.size(), 1u);
      EXPECT_TRUE(g_calls[0].url == row.address) << utf16_to_utf8(g_calls[0].url);
      EXPECT_TRUE(g_calls[0].field == u"korvu");
      EXPECT_TRUE(g_calls[0].path == u"/tmp/pic 1.png");
    } else {
      EXPECT_TRUE(g_calls.empty());
    }
    auto* job = reinterpret_cast<Thttp_upload*>(owner.got[0].lparam);
    EXPECT_EQ(queue.count(), 1u);
    queue.remove(job);
    queue.remove(job);
    EXPECT_EQ(queue.count(), 0u);
    EXPECT_EQ(g_live_uploaders, 0) << "the upload object is deleted with its job";
  }
}

// A positive result of the library is neither success nor failure: nothing is reported and the
// job stays until the queue is cleared, which frees it with its record.
TEST(UploadQueue, APositiveResultReportsNothing) {
  kv_test::core_app();
  Tdll_kvweb fake;
  fake.CreateHttpUpload = &create_recording;
  fake.DeleteHttpUpload = &delete_recording;
  g_calls.clear();
  g_result = 1;
  Recorder owner;
  {
    Thttp_upload_queue queue([] { return std::u16string(u"http://h:1/"); }, &fake);
    queue.add(1, u"/tmp/x.png", u"", task_of_kind(1), owner.Handle());
    ASSERT_TRUE(kv_test::pump_until([&] { return calls() == 1; }));
    EXPECT_EQ(queue.count(), 1u);
  }
  QCoreApplication::processEvents();
  EXPECT_TRUE(owner.got.empty());
  EXPECT_EQ(g_live_uploaders, 0);
  g_result = kvweb::S_OK;
}

}  // namespace
}  // namespace kv
