// The photo download worker without a network: the requests it makes (remote name and picture
// file of the small and the large picture), and what command 37 gives it. Its downloads go to a
// queue without the HTTP library, which ends each one at once with a failure report: one report
// per download the worker asked for.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "client/session/photo_download.h"
#include "client/session/tests/session_test_support.h"
#include "client/transfer/core/dll_kvweb.h"
#include "client/transfer/core/http_download.h"
#include "platform/codepage.h"

namespace {

using namespace kv;

TEST(PhotoDownload, RequestsNameTheSmallOrTheLargePictureAndItsOwnFile) {
  sesstest::ClientContext c;
  c.base->photo_dir = c.dir.path() + "/photo";
  const struct {
    uint32_t uid;
    bool full;
    const char16_t* remote;
    const char* local;
  } rows[] = {
      {12, false, u"12s", "/photo/12s.png"},
      {12, true, u"12", "/photo/12.png"},
      {4294967295u, false, u"4294967295s", "/photo/4294967295s.png"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(utf16_to_utf8(row.remote));
    std::unique_ptr<tag_http_task> t(Tfun_downloadphotothread::make_photo_task(row.uid, 77, row.full, c.base.get()));
    ASSERT_TRUE(t);
    EXPECT_EQ(t->direction, 0u);
    EXPECT_EQ(t->kind, kHttpUserPhoto);
    EXPECT_EQ(t->id, row.uid);
    EXPECT_EQ(t->caller, 77u);
    EXPECT_TRUE(std::u16string(t->remote_name) == row.remote);
    EXPECT_EQ(utf16_to_utf8(t->local_path), c.dir.path() + row.local);
  }
  EXPECT_EQ(Tfun_downloadphotothread::make_photo_task(1, 0, false, nullptr), nullptr);
}

TEST(PhotoDownload, CommandThirtySevenQueuesEachNamedUserOnce) {
  sesstest::ClientContext c;
  c.base->photo_dir = c.dir.path() + "/photo";
  c.base->my_uid = 7;
  c.base->set_web_password("tok");
  Tdll_kvweb unbound;
  const struct {
    const char* what;
    std::vector<uint8_t> packet;
    std::vector<uint32_t> downloads;  // the users whose pictures were asked for, in order
  } rows[] = {
      {"the same user twice", kvtest::Bytes::packet(37).u16(2).u32(9).u32(9).done(), {9}},
      {"three users", kvtest::Bytes::packet(37).u16(3).u32(5).u32(9).u32(5).done(), {5, 9}},
      {"count 0", kvtest::Bytes::packet(37).u16(0).done(), {}},
      {"cut short", kvtest::Bytes::packet(37).u16(3).u32(5).u32(6).done(), {}},
      {"no count", kvtest::Bytes::packet(37).done(), {}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    sesstest::HeadlessReceiver main_window;
    Thttp_download_queue queue(&unbound);
    Tfun_downloadphotothread worker(main_window.Handle(), &queue, c.net.get(), c.base.get());
    c.protocol->set_photo_thread(&worker);
    c.protocol->dispatch_command(row.packet.data(), static_cast<uint32_t>(row.packet.size()), kv::kNetAttached);
    if (row.downloads.empty()) {
      EXPECT_EQ(worker.pending_count(), 0u);
      EXPECT_FALSE(worker.started()) << "the worker is not started for nothing";
      continue;
    }
    ASSERT_TRUE(kv_test::pump_until([&] {
      return worker.pending_count() == 0 && main_window.count(KVM_DOWNLOAD_FAILED) == row.downloads.size();
    }));
    // Nothing is pending any more: no further request can come.
    ASSERT_EQ(queue.count(), row.downloads.size());
    for (size_t i = 0; i < row.downloads.size(); ++i) {
      auto* task = reinterpret_cast<tag_http_task*>(main_window.got[i].wparam);
      EXPECT_EQ(task->id, row.downloads[i]);
      EXPECT_TRUE(std::u16string(task->remote_name) == utf8_to_utf16(std::to_string(row.downloads[i]) + "s"));
      auto* download = reinterpret_cast<Thttp_download*>(main_window.got[i].lparam);
      EXPECT_EQ(utf16_to_utf8(download->url()),
                "http://127.0.0.1:6880/data/fun_data_download.php?userid=7&userpw=tok&filename=photo/" +
                    std::to_string(row.downloads[i]) + "s");
      EXPECT_EQ(download->owner(), main_window.Handle());
      EXPECT_FALSE(download->notify());
    }
    c.protocol->set_photo_thread(nullptr);
  }
}

}  // namespace
