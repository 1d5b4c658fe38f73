// The update download window fed with the download queue's notify-mode reports: the size label,
// the bar's end fixed by the first report, a download done within the first second, and the end
// of a download either way (the window says how, its owner hears of it, the task goes).
#include <gtest/gtest.h>

#include <QApplication>

#include <memory>
#include <string>

#include "client/foundation/langres.h"
#include "client/platform/tests/test_app.h"
#include "client/transfer/core/dll_kvweb.h"
#include "client/transfer/core/http_download.h"
#include "client/transfer/simpledownloadform.h"
#include "client/transfer/tests/transfer_test_support.h"
#include "platform/paths.h"

namespace kv {
namespace {

using kvtransfer_test::Recorder;

// The English texts of the source tree.
class UpdateWindow : public ::testing::Test {
 protected:
  void SetUp() override {
    kv_test::core_app();
    lang_.set_lang_dir(join_path(kvtransfer_test::build_dir(), "i18n/1033"));
    ASSERT_TRUE(lang_.load_language_file());
    g_langres = &lang_;
    form_ = create_form<Tfrm_simpledownloadform>(owner_.Handle(), &queue_);
    form_->show();
  }
  void TearDown() override {
    delete form_;
    g_langres = nullptr;
  }
  QString text(TLabel* l) const { return l->text(); }

  Tres_langres lang_;
  Recorder owner_;
  Tdll_kvweb unbound_;
  Thttp_download_queue queue_{&unbound_};
  Tfrm_simpledownloadform* form_ = nullptr;
};

TEST_F(UpdateWindow, TheFirstReportFixesTheBarsEnd) {
  form_->Perform(kNotifyAnswered, 0, 0);
  EXPECT_FALSE(form_->tmr_calcspeed->Enabled) << "the answer alone changes nothing";
  form_->Perform(kNotifyProgress, 0, 10u << 20);
  EXPECT_TRUE(form_->tmr_calcspeed->Enabled);
  EXPECT_EQ(form_->pgb_bar->maximum(), 10240u);
  EXPECT_EQ(text(form_->lbl_filesizes), QStringLiteral("10.00 MB"));
  EXPECT_EQ(text(form_->lbl_realinfo), QStringLiteral("Measuring the files..."));
  form_->Perform(kNotifyProgress, 4u << 20, 20u << 20);
  EXPECT_EQ(form_->pgb_bar->maximum(), 10240u) << "a later total does not move the end";
  EXPECT_EQ(form_->pgb_bar->position(), 4096u);
  // One second later: speed and time left, the total first in the size label.
  form_->tmr_calcspeed->fire();
  EXPECT_EQ(text(form_->lbl_filesizes), QStringLiteral("10.00 MB / 4.00 MB"));
  EXPECT_EQ(text(form_->lbl_realinfo), QStringLiteral("4.00 MB /s"));
  EXPECT_EQ(text(form_->lbl_times), QStringLiteral("Time left: 00:00:01"));
  // Nothing arrived in the next second: no speed is shown anew.
  form_->Perform(kNotifyProgress, 4u << 20, 10u << 20);
  form_->lbl_realinfo->setText(QStringLiteral("unchanged"));
  form_->tmr_calcspeed->fire();
  EXPECT_EQ(text(form_->lbl_realinfo), QStringLiteral("unchanged"));
}

TEST_F(UpdateWindow, EachEndIsShownAndToldToTheOwner) {
  const struct {
    const char* what;
    bool success;
    QString result;
    WPARAM told;
  } rows[] = {
      {"saved", true, QStringLiteral("The update was saved to:\n/home/u/.local/share/Korvu/update/korvu_client_update.exe"),
       kUpdateSaved},
      {"failed", false, QStringLiteral("The update could not be downloaded. Please try again later."), kUpdateFailed},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    delete form_;
    owner_.got.clear();
    form_ = create_form<Tfrm_simpledownloadform>(owner_.Handle(), &queue_);
    form_->show();
    form_->value = 5;
    form_->target_path = u"/home/u/.local/share/Korvu/update/korvu_client_update.exe";
    form_->Perform(kNotifyProgress, 1000, 1000);  // done within the first second: no speed yet
    EXPECT_EQ(text(form_->lbl_realinfo), QStringLiteral("Measuring the files..."));
    kNotifyEnd.perform(form_, row.success ? 1 : 0, nullptr);
    EXPECT_FALSE(form_->tmr_calcspeed->Enabled);
    EXPECT_TRUE(form_->lbl_result->isVisible());
    EXPECT_EQ(text(form_->lbl_result), row.result);
    EXPECT_FALSE(form_->pgb_bar->isVisible());
    EXPECT_TRUE(form_->but_close->isVisible());
    EXPECT_TRUE(form_->isVisible()) << "the user closes the window";
    ASSERT_TRUE(kv_test::pump_until([&] { return owner_.count_of(KVM_UPDATE_DOWNLOADED) == 1; }));
    EXPECT_EQ(owner_.got[0].wparam, row.told);
    EXPECT_EQ(owner_.got[0].lparam, 5);
    // A second end report (none should come) changes nothing.
    kNotifyEnd.perform(form_, 1, nullptr);
    QCoreApplication::processEvents();
    EXPECT_EQ(owner_.count_of(KVM_UPDATE_DOWNLOADED), 1u);
  }
}

// A download the queue cannot start (no HTTP library) ends at once: the window shows the failure,
// tells its owner and hands the task back.
TEST_F(UpdateWindow, ADownloadThatCannotStartIsAFailure) {
  form_->start_download(u"/tmp/never/korvu_client_update.exe", 3, u"http://h:1/");
  ASSERT_TRUE(kv_test::pump_until([&] { return owner_.count_of(KVM_UPDATE_DOWNLOADED) == 1; }));
  EXPECT_EQ(owner_.got[0].wparam, kUpdateFailed);
  EXPECT_EQ(owner_.got[0].lparam, 3);
  EXPECT_EQ(queue_.count(), 0u);
  EXPECT_TRUE(form_->lbl_result->isVisible());
}

}  // namespace
}  // namespace kv
