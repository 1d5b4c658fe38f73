// Files dropped on the main window: pictures on the own photo (the first one, copied or turned
// into PNG in the photo folder, then uploaded), files and folders on a contact (sent through the
// conversation window by the right and the transfer flag), and the tabs where nothing happens.
// Also the finished object-package download reaching its conversation window.
#include <gtest/gtest.h>

#include <QApplication>
#include <QDir>
#include <QImage>
#include <QImageReader>
#include <QPointer>

#include "client/conversation/chat/message_form.h"
#include "client/foundation/run_base.h"
#include "client/platform/tests/test_app.h"
#include "client/session/directory.h"
#include "client/session/ptl_protocol.h"
#include "client/shell/fastreply_pool.h"
#include "client/shell/shots/contact_directory.h"
#include "client/shell/tests/main_window_fixture.h"
#include "client/skin/photoview.h"
#include "client/transfer/core/http_task.h"
#include "client/transfer/upload_progress_form.h"
#include "platform/codepage.h"
#include "platform/paths.h"

namespace kv {
namespace {

using kv_test::MainWindowFixture;
using kv_test::TestMainWindow;

// A right is one character, counted from 0: in kNoFiles eight ones come before the 0, so it stands
// at index 8.
const char kAllRights[] = "111111111111111111111111";
const char kNoFiles[] = "111111110111111111111111";  // right 8 off

// Signed-in state shared by the tests: user 1 is the own user, user 2 the contact, and chat
// records what the window sends to that contact's conversation. Tests build a new one for each
// case, so no photo or flag carries over from the case before.
struct Dropped {
  MainWindowFixture fx;
  TestMainWindow* w = nullptr;
  kv_test::RecorderWindow chat;
  explicit Dropped(const char* rights = kAllRights) {
    w = fx.create();
    if (g_directory == nullptr) g_directory = new Tdirectory();
    kv_test::fill_directory(*g_directory, {{10, 0, 0, 1, u"Company"}},
                            {{1, u"Own", 0, 1, 0, {10}}, {2, u"Anna", 0, 1, 3, {10}}});
    g_directory->permission.set_from_text(rights);
    g_run_base->my_uid = 1;
    g_run_base->make_user_folders(1);
    w->show_phase(kPhaseContacts, false);
    w->current_tab = 0;
    // The key is the id and a kind, 0 for a contact. Messages for user 2 therefore land in the
    // recorder instead of a real conversation window.
    w->chats[{2, 0}] = chat.Handle();
    // Setup may have recorded calls of its own; the tests compare only what comes after this
    // point.
    w->clear_pending_calls();
  }
  std::string folder() const { return fx.root() + "/in"; }
  // The format decides the encoding and the name only the suffix, so callers must keep the two in
  // step. Saving fails the test if Qt has no writer for the format.
  std::string picture(const char* name, const char* format) const {
    QImage img(9, 5, QImage::Format_RGB32);
    img.fill(Qt::blue);
    const std::string path = join_path(folder(), name);
    make_dirs(folder());
    EXPECT_TRUE(img.save(QString::fromStdString(path), format));
    return path;
  }
  std::string file(const char* name, std::string_view bytes) const {
    make_dirs(folder());
    const std::string path = join_path(folder(), name);
    EXPECT_TRUE(write_file_atomic(path, bytes));
    return path;
  }
  // A photo folder that was never made also gives an empty list, so "nothing stored" needs no
  // separate check.
  QStringList photos() const {
    return QDir(QString::fromStdString(fx.appdata() + "/misc/photo")).entryList(QDir::Files);
  }
  // Sets by hand the flag that a drag over the photo would set, so the drop does not depend on
  // where the widget lies on the screen.
  void drop_on_photo(const QStringList& files) {
    w->drop_on_photo = true;
    w->on_drop(files, 0, 0);
  }
};

// Raw bytes because Qt reads GIF but does not write it. They contain zeros, so the length must be
// sizeof less the closing zero; strlen would stop early.
const char kGif[] =
    "GIF89a\x01\x00\x01\x00\x80\x00\x00\x00\x00\x00\xff\xff\xff\x21\xf9\x04\x01\x00\x00\x00\x00"
    "\x2c\x00\x00\x00\x00\x01\x00\x01\x00\x00\x02\x02\x44\x01\x00\x3b";

// Only the first picture's type varies. The BMP and JPEG behind it are valid too, so a drop that
// took every file would leave three photos. GIF is the one type here that is not stored as PNG.
TEST(MainWindowDrop, PicturesOnTheOwnPhotoBecomeThePhotoByTheFirstOnly) {
  struct Row {
    const char* format;  // null: the GIF bytes
    const char* suffix;
    const char* stored_as;
  } rows[] = {{"JPEG", ".jpg", "png"},
              {"BMP", ".bmp", "png"},
              {"TIFF", ".tif", "png"},
              {"PNG", ".png", "png"},
              {nullptr, ".gif", "gif"}};
  for (const Row& r : rows) {
    SCOPED_TRACE(r.stored_as);
    Dropped d;
    const std::string first = r.format != nullptr ? d.picture((std::string("a") + r.suffix).c_str(), r.format)
                                                  : d.file("a.gif", std::string_view(kGif, sizeof kGif - 1));
    const std::string second = d.picture("b.bmp", "BMP");
    const std::string third = d.picture("c.jpg", "JPEG");
    d.drop_on_photo({QString::fromStdString(first), QString::fromStdString(second), QString::fromStdString(third)});
    const QStringList stored = d.photos();
    ASSERT_EQ(stored.size(), 1) << "three pictures give one photo";
    EXPECT_TRUE(stored[0].endsWith(QStringLiteral(".") + r.stored_as)) << stored[0].toStdString();
    const std::string path = d.fx.appdata() + "/misc/photo/" + stored[0].toStdString();
    EXPECT_EQ(d.w->dropped_photo_path, utf8_to_utf16(path));
    // Looks at the content as well: a BMP merely renamed to .png would pass the suffix check above
    // but be reported as bmp here.
    EXPECT_EQ(QImageReader(QString::fromStdString(path)).format(), QByteArray(r.stored_as));
    // The upload window takes the stored picture under the own user id.
    ASSERT_NE(g_upload_progress_form, nullptr);
    EXPECT_EQ(g_upload_progress_form->local_path, path);
    // The upload window outlives the drop, so it is deleted by hand before the next row expects
    // one of its own.
    delete g_upload_progress_form;
    EXPECT_FALSE(d.w->drop_on_photo);
  }
}

// A second photo dropped while the first one's upload window is open replaces it: the first
// window stops its upload and goes, one upload window remains, for the second picture.
TEST(MainWindowDrop, ASecondPhotoUploadReplacesTheFirstWindow) {
  Dropped d;
  d.drop_on_photo({QString::fromStdString(d.picture("a.png", "PNG"))});
  ASSERT_NE(g_upload_progress_form, nullptr);
  // The global moves on to the second window, so this guarded pointer, which turns null when its
  // object is destroyed, is what shows the first one's end.
  QPointer<Tfrm_upload_progress_form> first(g_upload_progress_form);
  d.drop_on_photo({QString::fromStdString(d.picture("b.jpg", "JPEG"))});
  ASSERT_NE(g_upload_progress_form, nullptr);
  EXPECT_NE(g_upload_progress_form, first.data());
  EXPECT_EQ(g_upload_progress_form->local_path, utf16_to_utf8(d.w->dropped_photo_path));
  EXPECT_TRUE(kv_test::pump_until([&] {
    // Pumping events alone need not carry out a deleteLater, so the deferred deletes are sent
    // explicitly.
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    return first.isNull();
  })) << "the first window stays";
  // Counts by type among all top-level widgets, which also finds a window the global no longer
  // points to.
  int windows = 0;
  for (QWidget* top : QApplication::topLevelWidgets())
    windows += dynamic_cast<Tfrm_upload_progress_form*>(top) != nullptr ? 1 : 0;
  EXPECT_EQ(windows, 1);
  delete g_upload_progress_form;
}

TEST(MainWindowDrop, NoUploadForWhatIsNoPicture) {
  Dropped d;
  // The valid BMP in second place must not be used instead: an unreadable first file ends the
  // whole drop.
  d.drop_on_photo({QString::fromStdString(d.file("x.png", "not a picture at all")),
                   QString::fromStdString(d.picture("b.bmp", "BMP"))});
  d.drop_on_photo({QString::fromStdString(d.folder() + "/missing.png")});
  EXPECT_TRUE(d.photos().isEmpty());
  EXPECT_EQ(g_upload_progress_form, nullptr);
}

TEST(MainWindowDrop, FilesAndFoldersOnAContactGoThroughItsConversation) {
  struct Row {
    const char* what;
    const char* rights;
    bool relayed;
    uint32_t target;
    uint32_t tab;
    std::vector<std::string> sent;
    size_t boxes;
  };
  // Every row drops a file, a folder and a path that does not exist; the last never appears in the
  // sent list. The club row lacks right 8 on purpose: on a contact tab that gives two boxes, so
  // zero boxes shows that the drop ends before rights matter.
  const Row rows[] = {
      {"direct", kAllRights, false, 2, 0, {"chat_send_direct a.txt", "chat_send_folder sub"}, 0},
      {"through the server: no folders", kAllRights, true, 2, 0, {"chat_send_relayed a.txt"}, 0},
      {"recent contacts", kAllRights, false, 2, 3, {"chat_send_direct a.txt", "chat_send_folder sub"}, 0},
      {"without right 8: a box a file", kNoFiles, false, 2, 0, {}, 2},
      {"no contact under the pointer", kAllRights, false, 0, 0, {}, 0},
      {"club tab: nothing", kNoFiles, false, 2, 2, {}, 0},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.what);
    Dropped d(r.rights);
    g_run_base->forcett = r.relayed;
    const std::string file = d.file("a.txt", "hello");
    make_dirs(d.folder() + "/sub");
    d.w->current_tab = r.tab;
    d.w->drop_target_uid = r.target;
    d.fx.dialogs.boxes.clear();
    d.w->on_drop({QString::fromStdString(file), QString::fromStdString(d.folder() + "/sub"),
                  QString::fromStdString(d.folder() + "/missing")},
                 0, 0);
    std::vector<std::string> sent;
    for (const std::string& call : d.w->pending_calls()) {
      if (call.rfind("chat_send_", 0) != 0) continue;
      // Splits at the first blank, so a path with blanks stays whole, and cuts the path to its
      // last part because the root folder is the fixture's: "chat_send_direct <root>/in/a.txt"
      // becomes "chat_send_direct a.txt".
      const size_t blank = call.find(' ');
      sent.push_back(call.substr(0, blank + 1) + base_name(call.substr(blank + 1)));
    }
    EXPECT_EQ(sent, r.sent);
    EXPECT_EQ(d.fx.dialogs.boxes.size(), r.boxes);
    // The target is cleared in every row, also where nothing was sent, so a later drop cannot
    // reach an old contact.
    EXPECT_EQ(d.w->drop_target_uid, 0u);
  }
}

TEST(MainWindowDrop, DragOverThePhotoMarksItAndLeavingClearsIt) {
  Dropped d;
  d.w->show();
  ASSERT_NE(d.w->photo_view, nullptr);
  ASSERT_TRUE(d.w->photo_view->isVisible());
  // The drag position is in screen coordinates, hence the mapping from the widget's own centre.
  const QPoint centre = d.w->photo_view->mapToGlobal(d.w->photo_view->rect().center());
  d.w->on_drag_over(centre.x(), centre.y());
  EXPECT_TRUE(d.w->drop_on_photo);
  d.w->on_drag_leave();
  EXPECT_FALSE(d.w->drop_on_photo);
  EXPECT_EQ(d.w->drop_target_uid, 0u);
}

TEST(MainWindowDrop, FinishedObjectPackageGoesToItsConversation) {
  Dropped d;
  std::u16string seen;
  // lparam is only a pointer to the text, so the text is copied while the message is being
  // handled.
  d.chat.free_payload = [&](const kv_test::RecorderWindow::Got& g) {
    if (g.msg == KVM_CHAT_OBJECT_PACKAGE) seen = *reinterpret_cast<const std::u16string*>(g.lparam);
  };
  d.w->on_download_done(kHttpObjectPackage, 0, u"/objects/p.velz", 2);
  ASSERT_TRUE(d.chat.has(KVM_CHAT_OBJECT_PACKAGE));
  EXPECT_EQ(d.chat.first(KVM_CHAT_OBJECT_PACKAGE)->wparam, 2u);
  EXPECT_EQ(seen, u"/objects/p.velz");
  // No window for the club: nothing, and kinds from 14 on are not the window's.
  d.w->on_download_done(kHttpObjectPackage, 1, u"/objects/q.velz", 2);
  // Id 2 with kind 0 does have a window, so here the download kind alone must stop the message.
  d.w->on_download_done(14, 0, u"/objects/r.velz", 2);
  size_t n = 0;
  for (const auto& g : d.chat.got) n += g.msg == KVM_CHAT_OBJECT_PACKAGE;
  EXPECT_EQ(n, 1u);
}

TEST(MainWindowDownloads, ChannelAndAdvertPackagesGoToTheQueue) {
  Dropped d;
  d.w->download_channel_package();
  d.w->download_advert_package(7);
  d.w->download_advert_package(8);
  d.w->download_advert_package(3);  // no such advert kind
  ASSERT_EQ(d.w->downloads.size(), 3u);
  // In the order of the calls above: 7 gives the text adverts, 8 the image adverts, and 3 adds no
  // entry. Only the end of each address is compared, as the part before it is not this test's
  // concern.
  const struct {
    uint32_t kind;
    const char16_t* url_end;
    const char* local_end;
  } rows[] = {{kHttpChannelPackage, u"filename=channel/channel.velz", "/misc/channel/channel.velz"},
              {kHttpTextAdverts, u"filename=ad/txtad.velz", "/misc/temp/txtad.velz"},
              {kHttpImageAdverts, u"filename=ad/imgad.velz", "/misc/temp/imgad.velz"}};
  for (size_t i = 0; i < 3; ++i) {
    const auto& got = d.w->downloads[i];
    EXPECT_EQ(got.kind, rows[i].kind);
    EXPECT_EQ(got.id, 1u);
    const std::u16string end(rows[i].url_end);
    // Without this check a shorter address would make the unsigned subtraction below wrap around
    // and substr throw.
    ASSERT_GE(got.url.size(), end.size());
    EXPECT_EQ(got.url.substr(got.url.size() - end.size()), end);
    EXPECT_EQ(got.local_path, utf8_to_utf16(d.fx.appdata() + rows[i].local_end));
  }
}

TEST(MainWindowDownloads, ChosenQuickReplyReachesTheConversationThatOpenedTheMenu) {
  Dropped d;
  const std::string folder = g_run_base->get_user_dir(true) + "fastreply";
  make_dirs(folder);
  ASSERT_TRUE(write_file_atomic(folder + "/1.txt", "See you at noon"));
  // Lies in the same folder but is no reply; the count of 1 below shows that it gets no menu item.
  ASSERT_TRUE(write_file_atomic(folder + "/fontfmt.ini", "[1]\r\n"));
  d.w->load_fast_replies();
  ASSERT_NE(d.w->fastreply_pool, nullptr);
  ASSERT_EQ(d.w->fastreply_pool->count(), 1u);
  EXPECT_EQ(d.w->fastreply_pool->item_of(0)->Caption.get(), QStringLiteral("See you at noon"));
  std::string seen;
  d.chat.on_message = [&](kv::TMessage& m) {
    if (m.Msg != KVM_FAST_REPLY_CHOSEN) return;
    if (const std::string* path = KVM_FAST_REPLY_CHOSEN.wparam(m)) seen = *path;
  };
  // Stands for opening the menu from the conversation: the click is reported to the window named
  // here.
  d.w->ppm_fastreply->owner_hwnd = d.chat.Handle();
  d.w->fastreply_pool->item_of(0)->Click();
  ASSERT_TRUE(kv_test::pump_until([&] { return d.chat.has(KVM_FAST_REPLY_CHOSEN); }));
  // The message carries the path of the reply's file, while the menu shows the file's text.
  EXPECT_EQ(seen, folder + "/1.txt");
  // Loading again makes the menu anew: still one item.
  d.w->load_fast_replies();
  EXPECT_EQ(d.w->fastreply_pool->count(), 1u);
  // The menu is counted apart from the pool, since a stale entry could stay in it while the pool
  // is right.
  EXPECT_EQ(d.w->ppm_fastreply->actions().size(), 1);
}

}  // namespace
}  // namespace kv
