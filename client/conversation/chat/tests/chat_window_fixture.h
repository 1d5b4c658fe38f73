// The one fixture of the chat window's tests: the faked desktop services, a ChatWorld (the
// directory, the store and the program folder of a signed-in client) in a temporary folder, and
// make(), which opens a window of one of the three kinds. A test's own fixture derives from it and
// fills only what it needs: the seams of each window it opens (fill_seams), the signed-in user
// with every right (sign_in_with_all_rights), its own hooks in SetUp after ChatFixture::SetUp.
// Every packet the windows send is recorded in packets_ (the client's one sender).
// TearDown frees the world and the windows it deleted later, clears the transfer-list factory and
// the main window's hooks and gives the real services back.
//
// Owned by GoogleTest, one per test; the user interface thread of the test program.
#pragma once
#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QEvent>

#include <cstdint>
#include <memory>

#include "client/conversation/chat/message_form.h"
#include "client/conversation/chat/shots/chat_world.h"
#include "client/platform/services.h"
#include "client/platform/tests/test_app.h"
#include "client/session/tests/packet_recorder.h"
#include "client/skin/tests/recording_main_host.h"
#include "testkit/temp_dir.h"

namespace kv {

class ChatFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    kv_test::core_app();
    set_services_for_test(SystemServices{&screen_, nullptr, &clipboard_, &dialogs_, &shell_});
    world_ = std::make_unique<ChatWorld>(build_program_folder(), dir_.file("appdata"));
  }
  void TearDown() override {
    world_.reset();
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    g_make_chat_file_list = nullptr;
    kv_test::reset_main_hooks();
    restore_real_services();
  }

  // The signed-in user is ChatWorld::kMe and holds every right.
  void sign_in_with_all_rights() {
    g_run_base->my_uid = ChatWorld::kMe;
    world_->dir.permission.set_from_text("111111111111111111111111");
  }

  // A window of the kind (0 one-to-one with the user id, 1 the club id, 2 multi-party) with the
  // fixture's seams filled.
  Tfrm_messageform* make(int kind, uint32_t id = 0) {
    auto* f = create_form<Tfrm_messageform>(nullptr);
    if (kind == 0)
      f->init_user_chat(id);
    else if (kind == 1)
      f->init_club_chat(id);
    else
      f->init_multi_chat();
    fill_seams(f);
    return f;
  }
  // What a test's fixture gives each window it opens (senders, upload queue, ...).
  virtual void fill_seams(Tfrm_messageform*) {}

  kvtest::TempDir dir_;
  FakeScreen screen_;
  FakeClipboard clipboard_;
  FakeDialogs dialogs_;
  FakeShell shell_;
  std::unique_ptr<ChatWorld> world_;
  kvtest::PacketRecorder packets_;
};

}  // namespace kv
