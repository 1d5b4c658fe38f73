// The client's HTTP road against the installation's web service running in this process over a
// real database: the session token the kernel keeps for a signed-in user opens the data scripts.
// Command 37 fetches a changed photo once into the user's small picture file; the upload queue
// stores a chat picture (and refuses a second one of the same name) and a broadcast package; the
// update window fetches the update program into the user's folder and says where it is, or that
// it could not.
#include <gtest/gtest.h>
#include <mysql.h>

#include <memory>
#include <string>

#include "client/foundation/langres.h"
#include "client/session/http_upload.h"
#include "client/session/photo_download.h"
#include "client/session/tests/session_test_support.h"
#include "client/transfer/core/dll_kvweb.h"
#include "client/transfer/core/http_download.h"
#include "client/transfer/http_upload_queue.h"
#include "client/transfer/simpledownloadform.h"
#include "client/transfer/tests/transfer_test_support.h"
#include "framework/utils.h"
#include "platform/codepage.h"
#include "platform/paths.h"
#include "server/kernel/database.h"
#include "server/websvc/websvc.h"
#include "testkit/test_database.h"

namespace {

using namespace kv;
using kvtransfer_test::Recorder;

constexpr uint32_t kUser = 7;
// SetUp stores this token in the user's im_imustate row and also hands it to the client as its web
// password, so the requests are accepted only while the two sides agree.
const char* const kToken = "6f1c2e0a-1111-2222-3333-0123456789ab";

// Each test gets its own database, service folder, running service and client context. SetUp works
// in dependency order: the tables before the rows, the config file before the service that reads
// it, and the service before the client, which needs its port. A failed ASSERT there ends the
// setup, and the test body does not run.
class WebRoad : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(kvtest::db_env_present()) << "KORVU_DB_* name no test database (run under scripts/test)";
    ASSERT_TRUE(db_.ok()) << "the test database cannot be created";
    MYSQL* h = mysql_init(nullptr);
    ASSERT_TRUE(mysql_real_connect(h, db_.host().c_str(), db_.user().c_str(), db_.pass().c_str(), db_.name().c_str(),
                                   db_.port(), nullptr, 0));
    Tfun_database::db_create_tables(h, "im_");
    mysql_close(h);
    // User 7 gets state 1 with the token, and user 8 gets state 4 as the signed-out user of the
    // upload test. The web service checks requests against these rows, so they must exist before
    // the first request.
    ASSERT_TRUE(db_.run("INSERT INTO im_imustate (uid,ustate,uguid,uip) VALUES (" + std::to_string(kUser) + ",1,'" +
                        kToken + "','127.0.0.1'),(8,4,'','')"));

    server_dir_ = c_.dir.path() + "/server";
    ASSERT_TRUE(make_dirs(server_dir_ + "/config"));
    // The search for a free port starts between 21000 and 40999 depending on the process id, so
    // that test processes running side by side seldom begin at the same port. Process 20005, for
    // example, starts at 21005.
    const int base = find_free_port(false, 21000 + static_cast<int>(getpid() % 20000), "");
    ASSERT_TRUE(write_file_atomic(
        server_dir_ + "/config/svrconfig.ini",
        "[base]\nwebport=" + std::to_string(base) + "\nthreads=2\n[db]\nhost=" + db_.host() + "\nport=" +
            std::to_string(db_.port()) + "\nuser=" + db_.user() + "\npswd=" + db_.pass() + "\ndb=" + db_.name() +
            "\nprefix=im_\ncharset=utf8\n"));
    websvc::tag_websvc_options o;
    o.bind_address = "127.0.0.1";
    ASSERT_TRUE(web_.start(server_dir_, std::move(o)));

    ASSERT_TRUE(kvweb_.load(library_path(kvtransfer_test::build_dir(), "kvweb")));
    c_.base->my_uid = kUser;
    // The port is taken from the running service and not from base, so the client follows whatever
    // port the service reports.
    c_.base->webport = static_cast<uint32_t>(web_.port());
    c_.base->set_web_password(kToken);
    c_.base->photo_dir = c_.dir.path() + "/photo";
    ASSERT_TRUE(make_dirs(c_.base->photo_dir));
  }
  // The service is stopped while the database and the folder it works on still exist; the members
  // are destroyed only after TearDown.
  void TearDown() override { web_.stop(); }

  std::string stored(const std::string& rel) const {
    std::string bytes;
    return read_file(server_dir_ + "/" + rel, bytes) ? bytes : std::string("<none>");
  }

  kvtest::TestDatabase db_;
  sesstest::ClientContext c_;
  std::string server_dir_;
  websvc::Tsvr_main web_;
  Tdll_kvweb kvweb_;
};

// Sends the protocol a command naming user 9 twice and expects one message, one queued task and
// one file. A second token then shows that the same worker reports a failure and leaves no file
// behind.
TEST_F(WebRoad, APhotoNamedTwiceIsFetchedOnceIntoTheSmallPictureFile) {
  const std::string picture = kvtransfer_test::pattern(70000, 3);
  ASSERT_TRUE(write_file_atomic(server_dir_ + "/data/photo/9s", picture));
  Recorder main_window;
  Thttp_download_queue queue(&kvweb_);
  Tfun_downloadphotothread worker(main_window.Handle(), &queue, c_.net.get(), c_.base.get());
  c_.protocol->set_photo_thread(&worker);
  // The packet holds a count of 2 followed by the user ids 9 and 9.
  std::vector<uint8_t> p = kvtest::Bytes::packet(37).u16(2).u32(9).u32(9).done();
  c_.protocol->dispatch_command(p.data(), static_cast<uint32_t>(p.size()), kv::kNetAttached);
  // Both conditions are needed: an empty pending list alone does not show that the window has
  // already been told, and the message alone does not show that the duplicate was dropped.
  ASSERT_TRUE(kv_test::pump_until([&] { return worker.pending_count() == 0 && main_window.got.size() == 1; }, 4000));
  EXPECT_EQ(main_window.got[0].msg, KVM_DOWNLOAD_DONE);
  EXPECT_EQ(queue.count(), 1u);
  std::string got;
  ASSERT_TRUE(read_file(c_.base->photo_dir + "/9s.png", got));
  EXPECT_TRUE(got == picture);
  EXPECT_FALSE(file_exists(c_.base->photo_dir + "/9.png")) << "the large picture's file is not touched";
  // The message carries the task's address in lparam. The finished task stays in the queue, as the
  // count of 1 above shows, until the receiver removes it.
  queue.remove(reinterpret_cast<Thttp_download*>(main_window.got[0].lparam));

  // Another token (the user's earlier sign-in) gets nothing.
  c_.base->set_web_password("6f1c2e0a-1111-2222-3333-000000000000");
  worker.add_user(10);
  worker.start();
  // The recorder is not cleared between the two parts, so the failure is the second message, at
  // index 1.
  ASSERT_TRUE(kv_test::pump_until([&] { return main_window.got.size() == 2; }, 4000));
  EXPECT_EQ(main_window.got[1].msg, KVM_DOWNLOAD_FAILED);
  EXPECT_FALSE(file_exists(c_.base->photo_dir + "/10s.png"));
  // The worker is a local of this test while the protocol belongs to the fixture, so its pointer
  // is taken back before the worker goes.
  c_.protocol->set_photo_thread(nullptr);
}

TEST_F(WebRoad, UploadsAreStoredOnceByteForByte) {
  const std::string picture = kvtransfer_test::pattern(40000, 5);
  const std::string local = c_.dir.path() + "/pic 1.png";
  ASSERT_TRUE(write_file_atomic(local, picture));
  Recorder main_window;
  Thttp_upload_queue queue([&] { return c_.net->make_web_url(u""); }, &kvweb_);
  const std::u16string form = u"userid=7&userpw=" + utf8_to_utf16(kToken);
  // The rows depend on their order: the second is refused because the first has already stored
  // that name. A null stored_as means that only the report is checked.
  const struct {
    const char* what;
    uint32_t kind;
    std::u16string form;
    UINT report;
    const char* stored_as;
  } rows[] = {
      {"a chat picture", 1, form, KVM_UPLOAD_DONE, "data/object/pic 1.png"},
      {"the same name again", 1, form, KVM_UPLOAD_FAILED, "data/object/pic 1.png"},
      {"a package under its save name", 19, u"savename=0a1b.bdms&" + form, KVM_UPLOAD_DONE, "data/temp/0a1b.bdms"},
      {"a signed-out user", 1, u"userid=8&userpw=", KVM_UPLOAD_FAILED, nullptr},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    main_window.got.clear();
    queue.add(row.kind, utf8_to_utf16(local), row.form, new tag_http_task(), main_window.Handle());
    ASSERT_TRUE(kv_test::pump_until([&] { return main_window.got.size() == 1; }, 4000));
    EXPECT_EQ(main_window.got[0].msg, row.report);
    if (row.stored_as) {
      // For the repeated name this shows that the refused upload left the first file whole.
      EXPECT_TRUE(stored(row.stored_as) == picture);
    }
    // Each row removes its own task, so the next row starts with nothing left over from it.
    queue.remove(reinterpret_cast<Thttp_upload*>(main_window.got[0].lparam));
  }
}

TEST_F(WebRoad, TheUpdateIsSavedInTheUsersFolderOrItsFailureShown) {
  Tres_langres lang;
  lang.set_lang_dir(join_path(kvtransfer_test::build_dir(), "i18n/1033"));
  ASSERT_TRUE(lang.load_language_file());
  g_langres = &lang;
  const std::string program = kvtransfer_test::pattern(300000, 9);
  const std::string target = Tfrm_simpledownloadform::default_target(c_.base.get());
  EXPECT_EQ(target, c_.dir.path() + "/appdata/update/korvu_client_update.exe");
  const struct {
    const char* what;
    bool present;
    WPARAM told;
  } rows[] = {{"present", true, kUpdateSaved}, {"missing", false, kUpdateFailed}};
  // Both the target and the served program are deleted first, so the "missing" row cannot pass or
  // fail on files left by the "present" row.
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    ::unlink(target.c_str());
    ::unlink((server_dir_ + "/webroot/files/korvu_update.exe").c_str());
    if (row.present) {
      ASSERT_TRUE(write_file_atomic(server_dir_ + "/webroot/files/korvu_update.exe", program));
    }
    Recorder main_window;
    Thttp_download_queue queue(&kvweb_);
    auto* form = create_form<Tfrm_simpledownloadform>(main_window.Handle(), &queue);
    form->show();
    form->start_download(utf8_to_utf16(target), 2, c_.net->make_web_url(u""));
    ASSERT_TRUE(kv_test::pump_until([&] { return main_window.count_of(KVM_UPDATE_DOWNLOADED) == 1; }, 4000));
    EXPECT_EQ(main_window.got.back().wparam, row.told);
    // Here nobody calls remove: the window itself has handed the finished task back, in success
    // and in failure.
    EXPECT_EQ(queue.count(), 0u);
    EXPECT_TRUE(form->lbl_result->isVisible());
    std::string got;
    EXPECT_EQ(read_file(target, got), row.present);
    if (row.present) {
      EXPECT_TRUE(got == program);
      EXPECT_TRUE(form->lbl_result->text().contains(QString::fromStdString(target)));
    }
    // The form was given this pass's queue and recorder, both locals of the loop body, so it is
    // closed and the pending events run before they go out of scope.
    form->Close();
    QCoreApplication::processEvents();
  }
  // The global points at a local of this test and must not outlive it.
  g_langres = nullptr;
}

}  // namespace
