// What the account dialogs' tests share: the default skin and the English texts of the source
// tree, a recording message-box service, the client's name checker and base with the own user
// id 7, a directory with two contact groups, and the texts of the language table.
#pragma once
#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QDir>

#include <memory>
#include <string>

#include "client/foundation/langres.h"
#include "client/foundation/run_base.h"
#include "client/foundation/vcl/vclcommon.h"
#include "client/platform/services.h"
#include "client/platform/tests/test_app.h"
#include "client/session/directory.h"
#include "client/session/ptl_protocol.h"
#include "client/shell/tests/source_look.h"
#include "client/skin/skinres.h"
#include "testkit/temp_dir.h"

namespace kv {

inline QString text_of(const char* key) { return QString::fromStdU16String(get_text_or_empty(key)); }

class AccountDialogTest : public ::testing::Test {
 protected:
  void SetUp() override {
    kv_test::core_app();
    set_services_for_test(SystemServices{&screen_, nullptr, nullptr, &dialogs_, nullptr});
    ASSERT_TRUE(look_.load(KV_SOURCE_SKIN_DIR, KV_SOURCE_LANG_DIR));
    const std::string appdata = dir_.file("appdata");
    QDir().mkpath(QString::fromStdString(appdata));
    run_base_ = std::make_unique<Trun_base>(dir_.file("program"), appdata);
    g_run_base = run_base_.get();
    g_run_base->my_uid = 7;
    g_vclcommon = &vcl_;
    directory_.groups.add_group(10, 1, "Friends", 3);
    directory_.groups.add_group(11, 2, "Work", 3);
    g_directory = &directory_;
  }
  void TearDown() override {
    QCoreApplication::processEvents();
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    g_directory = nullptr;
    g_vclcommon = nullptr;
    g_run_base = nullptr;
    look_.release();
    restore_real_services();
  }
  // The text of the last message box ("" without one) and how many were shown.
  QString last_box() const { return dialogs_.boxes.empty() ? QString() : dialogs_.boxes.back().text; }
  size_t box_count() const { return dialogs_.boxes.size(); }
  void settle() {
    QCoreApplication::processEvents();
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
  }

  kvtest::TempDir dir_;
  FakeScreen screen_;
  FakeDialogs dialogs_;
  kv_test::SourceLook look_;
  std::unique_ptr<Trun_base> run_base_;
  Tfun_vclcommon vcl_;
  Tdirectory directory_;
};

}  // namespace kv
