// Handlers that open a dialog run the dialog's loop inside themselves, and messages are handled in
// that loop. Every such handler of a signed-in main window is opened through its control, and the
// fake dialog's loop handles what a real one would meanwhile: the end of the session (a stop
// signal, a desktop log-out), a colleague's removal of the file, the cancel of the offer or the
// lost connection. Nothing reaches a freed window, node or record (AddressSanitizer); the end of
// the session closes the dialog and runs once its loop has returned.
#include <gtest/gtest.h>

#include <QApplication>
#include <QCoreApplication>
#include <QDialog>
#include <QImage>
#include <QPointer>
#include <QTreeWidgetItem>

#include <cstdint>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "client/conversation/chat/chat_file_list.h"
#include "client/conversation/chat/message_form.h"
#include "client/foundation/langres.h"
#include "client/foundation/optiondata.h"
#include "client/foundation/run_base.h"
#include "client/platform/forms.h"
#include "client/platform/message_numbers.h"
#include "client/platform/services.h"
#include "client/platform/tests/test_app.h"
#include "client/session/directory.h"
#include "client/session/directory_messages.h"
#include "client/session/ptl_protocol.h"
#include "client/session/session_messages.h"
#include "client/shell/main_window.h"
#include "client/shell/main_window_services.h"
#include "client/shell/tests/main_window_fixture.h"
#include "client/shell/tooltip_form.h"
#include "client/transfer/core/edisk_list.h"
#include "client/transfer/core/transfer_records.h"
#include "client/transfer/edisk_form.h"
#include "client/transfer/edisk_progress_form.h"
#include "client/transfer/file_nodes.h"
#include "framework/commands.h"
#include "platform/paths.h"

namespace kv {
namespace {

using kv_test::MainWindowFixture;

constexpr uint32_t kMe = 1;
constexpr uint32_t kPeer = 9;
constexpr uint32_t kClub = 60;
constexpr uint32_t kOfferKey = 4242;

// A signed-in main window with one colleague, the real transfer list in the chat windows and a
// cloud-disk listing with one file.
struct Session {
  MainWindowFixture fx;
  kv_test::TestMainWindow* w = nullptr;

  Session() {
    g_make_chat_file_list = make_chat_transfer_list;
    w = fx.create();
    w->create_session_services();
    make_dirs(g_optiondata->data_dir() + "1");
    g_optiondata->open_user_config(1);
    g_run_base->my_uid = kMe;
    g_directory->permission.set_from_text("111111111111111111111111");
    auto* d = new tag_dept_data();
    d->did = 10;
    g_directory->depts.update_dept(d);
    uint32_t position = 0;
    for (uint32_t uid : {kMe, kPeer}) {
      auto* u = new tag_user_data();
      u->uid = uid;
      u->status = 0;
      g_directory->users.add_or_update(u);
      g_directory->depts.add_membership(10, uid, position++);
    }
    for (Tedisk_quota q : {kQuotaShared, kQuotaDept, kQuotaPersonal}) g_edisklist->set_quota(q, 100);
    g_edisklist->add_file_now(u"\\plan.txt", kDiskShared, 10);
    PostMessage(w->Handle(), KVM_ONLINE, 0, 0);
    kv_test::pump_until([] { return g_edisk_queue != nullptr; });
  }
  ~Session() {
    EXPECT_EQ(fx.dialogs.owners_freed, 0) << "a dialog's owner was freed inside the dialog's loop";
    fx.dialogs.while_open = nullptr;
    for (Tfrm_messageform* f : open_chat_windows()) delete f;
    g_make_chat_file_list = nullptr;
  }

  // The colleague's chat window with his offer of a file.
  Tfrm_messageform* chat_with_offer() {
    auto* chat = create_form<Tfrm_messageform>(nullptr);
    chat->init_user_chat(kPeer);
    chat->show();
    w->chats[{kPeer, 0}] = chat->Handle();
    auto offer = std::make_unique<tag_file_offer>();
    offer->sender_uid = kPeer;
    offer->receiver_uid = kMe;
    offer->key = kOfferKey;
    std::strcpy(offer->name, "report.pdf");
    offer->size = 1000;
    KVM_FILE_OFFER.post(chat->Handle(), std::move(offer));
    kv_test::pump_until([chat] { return receiving_node(chat) != nullptr; });
    return chat;
  }
  static Tgui_imfilenode_recver* receiving_node(QWidget* chat) {
    for (QWidget* c : chat->findChildren<QWidget*>())
      if (auto* n = dynamic_cast<Tgui_imfilenode_recver*>(c)) return n;
    return nullptr;
  }
  // The cloud-disk window on the shared disk, its file selected.
  Tfrm_ediskform* disk_window() {
    w->mmu_edisk->Click();
    Tfrm_ediskform* disk = g_frm_ediskform;
    if (disk == nullptr) return nullptr;
    w->dialogs[MainDialog::kCloudDisk] = disk->Handle();
    disk->select_disk_type(kDiskShared);
    if (QTreeWidgetItem* top = disk->tvw_edisklist->topLevelItem(0)) {
      disk->tvw_edisklist->setCurrentItem(top);
      disk->tvw_edisklistChange(nullptr);
    }
    for (int i = 0; i < disk->lvw_filelist->topLevelItemCount(); ++i)
      if (disk->lvw_filelist->topLevelItem(i)->text(4) == QStringLiteral("\\plan.txt"))
        disk->lvw_filelist->setCurrentItem(disk->lvw_filelist->topLevelItem(i));
    return disk;
  }
  // The dialog's loop: `meanwhile` arrives, and the loop runs until the dialog is asked to close
  // or the messages are handled.
  void during_dialog(std::function<void()> meanwhile) {
    fx.dialogs.while_open = [this, meanwhile] {
      fx.dialogs.while_open = nullptr;  // a dialog opened after this one is answered at once
      meanwhile();
      for (int i = 0; i < 50 && !fx.dialogs.asked_to_close; ++i) QCoreApplication::processEvents();
    };
  }
  std::string file(const char* name) const { return fx.root() + "/" + name; }
};

int progress_windows() {
  int n = 0;
  for (QWidget* top : QApplication::topLevelWidgets())
    if (dynamic_cast<Tfrm_edisk_progress_form*>(top) != nullptr && top->isVisible()) ++n;
  return n;
}

void close_progress_windows() {
  for (QWidget* top : QApplication::topLevelWidgets())
    if (auto* p = dynamic_cast<Tfrm_edisk_progress_form*>(top)) p->Close();
  QApplication::processEvents();
}

// Each handler that opens a dialog, opened through its control.
struct Handler {
  const char* name;
  std::function<bool(Session&)> open;  // false: the handler's window could not be made
};

const std::vector<Handler>& handlers() {
  static const std::vector<Handler> table = {
      {"a file offer's Save as",
       [](Session& s) {
         Tfrm_messageform* chat = s.chat_with_offer();
         Tgui_imfilenode_recver* node = Session::receiving_node(chat);
         if (node == nullptr) return false;
         s.fx.dialogs.next_path = QString::fromStdString(s.file("report.pdf"));
         node->button(Tgui_imfilenode_recver::kButtonSaveAs)->Click();
         return true;
       }},
      {"the cloud disk's download",
       [](Session& s) {
         Tfrm_ediskform* disk = s.disk_window();
         if (disk == nullptr) return false;
         s.fx.dialogs.next_path = QString::fromStdString(s.file("plan.txt"));
         disk->spt_download->Click();
         return true;
       }},
      {"the cloud disk's upload",
       [](Session& s) {
         Tfrm_ediskform* disk = s.disk_window();
         if (disk == nullptr) return false;
         if (!write_file_atomic(s.file("notes.txt"), "notes")) return false;
         s.fx.dialogs.next_path = QString::fromStdString(s.file("notes.txt"));
         disk->spt_upload->Click();
         return true;
       }},
      {"the cloud disk's question before replacing a file",
       [](Session& s) {
         Tfrm_ediskform* disk = s.disk_window();
         if (disk == nullptr) return false;
         // A file of the listed name and size: the window asks before it uploads.
         if (!write_file_atomic(s.file("plan.txt"), "0123456789")) return false;
         s.fx.dialogs.next_answer = IDYES;
         disk->on_drop({QString::fromStdString(s.file("plan.txt"))});
         return true;
       }},
      {"the chat window's font dialog",
       [](Session& s) {
         Tfrm_messageform* chat = s.chat_with_offer();
         PostMessage(chat->Handle(), KVM_TOOLBAR_CLICK, 0, 0);
         QCoreApplication::processEvents();
         return true;
       }},
      {"the chat window's colour dialog",
       [](Session& s) {
         Tfrm_messageform* chat = s.chat_with_offer();
         PostMessage(chat->Handle(), KVM_MORE_COLORS, 0, 0);
         QCoreApplication::processEvents();
         return true;
       }},
      {"the chat window's count of recent messages",
       [](Session& s) {
         Tfrm_messageform* chat = s.chat_with_offer();
         s.fx.dialogs.input_confirmed = true;
         s.fx.dialogs.next_input = QStringLiteral("20");
         chat->mmu_his_custom_last->Click();
         return true;
       }},
      {"the chat window's Picture button",
       [](Session& s) {
         Tfrm_messageform* chat = s.chat_with_offer();
         QImage picture(4, 4, QImage::Format_RGB32);
         picture.fill(Qt::blue);
         if (!picture.save(QString::fromStdString(s.file("dot.png")), "PNG")) return false;
         s.fx.dialogs.next_path = QString::fromStdString(s.file("dot.png"));
         PostMessage(chat->Handle(), KVM_TOOLBAR_CLICK, 4, 0);
         QCoreApplication::processEvents();
         return true;
       }},
      {"the club tree's question before leaving a club",
       [](Session& s) {
         g_directory->clubs.add_or_update_club(kClub, kPeer, "Chess", "", 0, 0);
         for (uint32_t uid : {kMe, kPeer}) g_directory->clubs.add_member_id(kClub, uid);
         PostMessage(s.w->Handle(), KVM_CLUBS_CHANGED, 0, 0);
         TTreeNode* node = nullptr;
         kv_test::pump_until([&] {
           QCoreApplication::processEvents();
           for (TTreeNode* n = s.w->tvw_clublist->Items()->GetFirstNode(); n != nullptr && node == nullptr;
                n = n->GetNext())
             if (n->Level() == 1) node = n;
           return node != nullptr;
         });
         if (node == nullptr) return false;
         s.w->tvw_clublist->SetSelected(node);
         s.fx.dialogs.next_answer = IDYES;
         s.w->mmu_delete_club->Click();
         return true;
       }},
  };
  return table;
}

// The end of the session (a stop signal, the desktop's log-out) while each dialog is open: the
// dialog is closed, its handler returns, and the session ends after it.
TEST(NestedLoops, TheEndOfTheSessionWaitsForEveryDialogsLoop) {
  for (const Handler& h : handlers()) {
    SCOPED_TRACE(h.name);
    Session s;
    s.during_dialog([&s] { PostMessage(s.w->Handle(), KVM_END_SESSION, 0, 0); });
    ASSERT_TRUE(h.open(s));
    EXPECT_TRUE(s.fx.dialogs.asked_to_close) << "the end of the session closed the dialog";
    EXPECT_TRUE(kv_test::pump_until([] { return g_edisk_queue == nullptr; })) << "the session ended after it";
    close_progress_windows();
  }
}

// What a colleague or the connection does while a dialog is open: the handler finds what it
// uses again once the dialog returns, and starts nothing on what is gone.
TEST(NestedLoops, AColleaguesActionWhileADialogIsOpenReachesNothingFreed) {
  struct Row {
    const char* name;
    size_t handler;  // index into handlers()
    std::function<void(Session&)> meanwhile;
    std::function<void(Session&)> check;
  };
  const auto removal = [](Session& s) {
    auto notice = std::make_unique<tag_edisk_notice>();
    notice->kind = kEdiskFileRemoved;
    std::strcpy(notice->path, "\\plan.txt");
    KVM_EDISK_SHARE_NOTICE.post(s.w->Handle(), std::move(notice));
  };
  const auto offline = [](Session& s) { PostMessage(s.w->Handle(), KVM_CONNECTION_CLOSED, 0, 0); };
  const auto cancel = [](Session& s) { KVM_OFFER_CANCELLED.post(s.w->Handle(), kPeer, kOfferKey); };
  const auto nothing_downloaded = [](Session& s) {
    EXPECT_EQ(progress_windows(), 0) << "no download started";
    bool said = false;
    const QString gone = QString::fromStdU16String(get_text_or_empty("ediskform_filegone"));
    for (const auto& b : s.fx.dialogs.boxes) said = said || b.text == gone;
    EXPECT_TRUE(said) << "the window says the file is gone";
  };
  const auto nothing_received = [](Session& s) {
    auto* chat = dynamic_cast<Tfrm_messageform*>(window_registry().sink_of(s.w->chats[{kPeer, 0}]));
    ASSERT_NE(chat, nullptr);
    Tgui_imfilenode_recver* node = Session::receiving_node(chat);
    ASSERT_NE(node, nullptr);
    EXPECT_TRUE(node->stopped());
    EXPECT_FALSE(node->accepted()) << "nothing is received for a cancelled offer";
  };
  const auto club_gone = [](Session& s) { KVM_CLUB_MEMBER_GONE.post(s.w->Handle(), kClub, kMe); };
  const auto nothing_left = [](Session& s) {
    EXPECT_TRUE(s.w->recorder.packets_of(kCmdClubLeave).empty()) << "no leave sent for a club that is gone";
  };
  const std::vector<Row> rows = {
      {"a colleague removes the file being downloaded", 1, removal, nothing_downloaded},
      {"the club's owner deletes it under the question before leaving it", 8, club_gone, nothing_left},
      {"the connection goes under the chat window's Picture button", 7, offline, [](Session&) {}},
      {"the connection goes while the download dialog is open", 1, offline, nothing_downloaded},
      {"the colleague cancels the offer under its Save as", 0, cancel, nothing_received},
      {"the connection goes under a Save as", 0, offline, [](Session&) {}},
      {"the connection goes under the upload dialog", 2, offline, [](Session&) {}},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    Session s;
    s.during_dialog([&s, &r] {
      r.meanwhile(s);
      for (int i = 0; i < 50; ++i) QCoreApplication::processEvents();
    });
    ASSERT_TRUE(handlers()[r.handler].open(s));
    r.check(s);
    close_progress_windows();
  }
}

// The user signs out from the tray's menu (reachable while a dialog is open) or two ends of the
// session arrive while a dialog is open: the dialog closes, its handler returns, and the sign-out
// or the end then happens once.
TEST(NestedLoops, ASignOutOrTwoEndsWhileADialogIsOpenRunAfterIt) {
  struct Row {
    const char* name;
    std::function<void(Session&)> meanwhile;
    std::function<bool(Session&)> after;
  };
  const std::vector<Row> rows = {
      {"sign out from the tray's menu",
       [](Session& s) {
         s.fx.dialogs.next_answer = IDYES;  // a chat window with an open offer asks before it closes
         s.w->mmu_logout->Click();
       },
       [](Session& s) { return s.w->phase() == kPhaseSignIn; }},
      {"a stop signal and the desktop's log-out",
       [](Session& s) {
         PostMessage(s.w->Handle(), KVM_END_SESSION, 0, 0);
         PostMessage(s.w->Handle(), WM_QUERYENDSESSION, 0, 0);
         PostMessage(s.w->Handle(), KVM_END_SESSION, 0, 0);
       },
       [](Session&) { return g_edisk_queue == nullptr; }},
  };
  for (const Row& r : rows) {
    for (size_t handler : {size_t{0}, size_t{2}}) {
      SCOPED_TRACE(std::string(r.name) + " under " + handlers()[handler].name);
      Session s;
      s.during_dialog([&s, &r] { r.meanwhile(s); });
      ASSERT_TRUE(handlers()[handler].open(s));
      EXPECT_TRUE(s.fx.dialogs.asked_to_close) << "the dialog closed";
      EXPECT_TRUE(kv_test::pump_until([&] { return r.after(s); })) << "it happened after the dialog";
      close_progress_windows();
    }
  }
}

// A club's window closed while a dialog it opened is open (the user is taken out of the club):
// the handler that opened the dialog finds its window gone and touches nothing of it.
TEST(NestedLoops, AClubWindowClosedUnderItsOwnDialog) {
  constexpr uint32_t kClub = 4;
  struct Row {
    const char* name;
    std::function<void(Session&, Tfrm_messageform*)> open;
  };
  const std::vector<Row> rows = {
      {"its count of recent messages",
       [](Session& s, Tfrm_messageform* chat) {
         s.fx.dialogs.input_confirmed = true;
         s.fx.dialogs.next_input = QStringLiteral("20");
         chat->mmu_his_custom_last->Click();
       }},
      {"its font dialog",
       [](Session&, Tfrm_messageform* chat) {
         PostMessage(chat->Handle(), KVM_TOOLBAR_CLICK, 0, 0);
         QCoreApplication::processEvents();
       }},
      {"its colour dialog",
       [](Session&, Tfrm_messageform* chat) {
         PostMessage(chat->Handle(), KVM_MORE_COLORS, 0, 0);
         QCoreApplication::processEvents();
       }},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    Session s;
    g_directory->clubs.add_or_update_club(kClub, kMe, "Tea", "", 0, 0);
    auto* chat = create_form<Tfrm_messageform>(nullptr);
    chat->init_club_chat(kClub);
    chat->show();
    s.w->chats[{kClub, 1}] = chat->Handle();
    QPointer<Tfrm_messageform> alive(chat);
    s.during_dialog([&s] {
      KVM_CLUB_LEFT.post(s.w->Handle(), true, kClub);
      for (int i = 0; i < 50; ++i) QCoreApplication::processEvents();
    });
    r.open(s, chat);
    for (int i = 0; i < 20; ++i) QCoreApplication::processEvents();
    EXPECT_TRUE(alive == nullptr || !alive->isVisible()) << "the club's window closed";
  }
}

// The dialogs the tests see are real ones of their owner, as the program's are: a handler whose
// owner is freed inside its dialog's loop (which frees the program's dialog under its exec()) is
// seen for every kind of dialog, and the dialog answers as cancelled.
TEST(NestedLoops, ADialogsOwnerFreedInsideItsLoopIsSeen) {
  struct Row {
    const char* what;
    std::function<bool(FakeDialogs&, QWidget*)> open;  // true: the dialog answered as chosen
  };
  const std::vector<Row> rows = {
      {"a message box",
       [](FakeDialogs& d, QWidget* owner) {
         return d.message_box(owner, QStringLiteral("text"), QString(), MB_YESNO) == IDYES;
       }},
      {"the open dialog",
       [](FakeDialogs& d, QWidget* owner) {
         QString path;
         return d.open_file(owner, QString(), QString(), &path);
       }},
      {"the open dialog in a folder",
       [](FakeDialogs& d, QWidget* owner) {
         QString path;
         return d.open_file_in(owner, QString(), QStringLiteral("/tmp"), QString(), &path);
       }},
      {"the save dialog",
       [](FakeDialogs& d, QWidget* owner) {
         QString path;
         return d.save_file(owner, QString(), QString(), QStringLiteral("a.txt"), &path);
       }},
      {"the folder picker",
       [](FakeDialogs& d, QWidget* owner) {
         QString path;
         return d.select_folder(owner, QString(), &path, true);
       }},
      {"the font dialog",
       [](FakeDialogs& d, QWidget* owner) {
         FontChoice font;
         return d.choose_font(owner, &font);
       }},
      {"the colour dialog",
       [](FakeDialogs& d, QWidget* owner) {
         uint32_t colour = 0;
         d.choose_colour(owner, &colour);
         return false;
       }},
      {"the input box",
       [](FakeDialogs& d, QWidget* owner) {
         QString value;
         return d.input_box(owner, QString(), QString(), &value);
       }},
  };
  MainWindowFixture fx;  // the application and its services
  for (const Row& r : rows) {
    SCOPED_TRACE(r.what);
    FakeDialogs d;
    d.next_answer = IDYES;
    d.next_path = QStringLiteral("/tmp/a.txt");
    d.font_confirmed = d.input_confirmed = true;
    auto* owner = new QWidget();
    owner->show();
    bool had_dialog = false;
    d.while_open = [&owner, &had_dialog] {
      auto* dialog = owner->findChild<QDialog*>();
      had_dialog = dialog != nullptr && dialog->isVisible() && dialog->isModal();
      delete owner;
      owner = nullptr;
    };
    EXPECT_FALSE(r.open(d, owner)) << "the dialog answers as cancelled";
    EXPECT_TRUE(had_dialog) << "a modal dialog of the owner was open";
    EXPECT_EQ(d.owners_freed, 1) << "the owner freed under it is seen";
    EXPECT_TRUE(d.asked_to_close);
    delete owner;
  }
}

// A message queued behind the end of the session (an online notice of a sign-in that was still
// running) finds the services freed by the close step and makes none again.
TEST(NestedLoops, AfterItsCloseStepTheWindowHandlesNoSessionMessage) {
  Session s;
  ASSERT_NE(g_edisk_queue, nullptr);
  PostMessage(s.w->Handle(), KVM_END_SESSION, 0, 0);
  PostMessage(s.w->Handle(), KVM_ONLINE, 0, 0);
  PostMessage(s.w->Handle(), KVM_CONNECTION_CLOSED, 0, 0);
  ASSERT_TRUE(kv_test::pump_until([] { return g_edisk_queue == nullptr; }));
  for (int i = 0; i < 20; ++i) QCoreApplication::processEvents();
  EXPECT_EQ(g_edisk_queue, nullptr);
  EXPECT_EQ(g_tooltip_queue, nullptr);
}

}  // namespace
}  // namespace kv
