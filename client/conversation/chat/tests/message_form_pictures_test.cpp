// The chat window's pictures and actions: pictures inserted, pasted and dropped, packed with the
// message and uploaded; the top buttons; the state notices; the multi-party progress; the pages.
#include <gtest/gtest.h>

#include <QApplication>
#include <QDir>
#include <QFile>
#include <QImage>
#include <QJsonArray>
#include <QKeyEvent>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "client/conversation/chat/shots/chat_world.h"
#include "client/conversation/chat/tests/chat_window_fixture.h"
#include "client/conversation/chat/toolbars.h"
#include "client/conversation/rich/font_spec.h"
#include "client/foundation/dll_zlib.h"
#include "client/foundation/langres.h"
#include "client/foundation/optiondata.h"
#include "client/platform/message_numbers.h"
#include "client/platform/services.h"
#include "client/platform/tests/test_app.h"
#include "client/session/custom_objects.h"
#include "client/skin/drawing_board.h"
#include "client/skin/photoview.h"
#include "client/skin/tests/recording_main_host.h"
#include "client/store/db_message.h"
#include "client/store/sqlite_tables.h"
#include "client/store/temp_custom.h"
#include "client/transfer/core/http_task.h"
#include "platform/codepage.h"
#include "platform/paths.h"
#include "testkit/allocation_watch.h"
#include "testkit/image_bytes.h"
#include "testkit/temp_dir.h"

namespace kv {
namespace {

// One call of the window's queue_upload seam, kept for the checks. The task is held by value
// because the seam receives it in a unique_ptr that frees the original as soon as the recording
// lambda returns.
struct Upload {
  std::u16string local, form;
  tag_http_task task;
};

// The length is bounded by the size of the record's array, so a message that fills the field to
// its last byte, with no terminator, is still read only within the field.
std::string message_of(const tag_db_message& r) { return std::string(r.message, strnlen(r.message, sizeof r.message)); }

QString text(std::string_view key) { return QString::fromStdU16String(get_text_or_empty(key)); }

// A transfer list whose one node holds a file row, as a node of the real list does: the row goes
// with the node when the transfers end (sign-out, end_transfers).
class HeldRowList : public IChatFileList {
 public:
  // The list is the sole owner of the row. Tests fill it through this pointer and hand its address
  // to the window, and after end_all that address no longer names a live object.
  std::unique_ptr<tag_file_data> row = std::make_unique<tag_file_data>();
  bool has_unfinished() const override { return false; }
  void cancel_all() override {}
  void end_all() override { row.reset(); }
  void set_visible(bool) override {}
  bool visible() const override { return true; }
  void set_bounds(int, int, int, int) override {}
  void update_scroll() override {}
  // Compares addresses only and never reads through record, so a caller may ask about a pointer
  // whose row has already been freed. Once end_all has emptied row the answer is false for every
  // pointer, null included, because of the first test.
  bool find_node_by_record(const void* record, TChatFileNode*) const override {
    return row != nullptr && record == row.get();
  }
};

// Adds recording senders to the chat window fixture: a sent record lands in sent_ and a queued
// upload in uploads_, both as copies, so they stay readable after the window that produced them is
// deleted. A test checks the two vectors instead of a network.
class ChatPictures : public ChatFixture {
 protected:
  void SetUp() override {
    // The base goes first because it creates world_, through which sign_in_with_all_rights sets
    // the permissions.
    ChatFixture::SetUp();
    sign_in_with_all_rights();
    // This value comes back as userpw in the upload form that the first test compares word for
    // word, so the two have to change together.
    g_run_base->set_web_password("token-of-the-session");
    kv_test::reset_main_hooks();
  }
  void TearDown() override {
    // Hooks set by a test capture its local variables by reference, and those are gone by now.
    // Clearing the hooks before the base destroys the world keeps anything that runs during that
    // destruction from calling into them.
    kv_test::reset_main_hooks();
    ChatFixture::TearDown();
  }
  // Called by make() after the window's init function, so every window opened through make() has
  // both seams. The lambdas capture this, which means a window must not send once the fixture is
  // gone; the tests delete their windows before they end.
  void fill_seams(Tfrm_messageform* f) override {
    f->send_record = [this](const tag_db_message& r, std::string_view, const std::vector<uint32_t>*) {
      // Returning true reports the record as sent. The window queues its package only after that,
      // so the upload checks in the tests below rest on this answer.
      sent_.push_back(r);
      return true;
    };
    f->queue_upload = [this](const std::u16string& local, const std::u16string& form,
                             std::unique_ptr<tag_http_task> task) {
      // The task is copied out, and its original is freed when the lambda ends. A later check
      // therefore sees the values the task had at the moment it was queued.
      uploads_.push_back(Upload{local, form, *task});
    };
  }
  // A PNG picture of w x h pixels at the path (folders made).
  static std::string picture(const std::string& path, int w = 40, int h = 30) {
    // The parent folders are made first because QImage::save does not create them. That lets a
    // test name a path such as album/c.png in a folder that does not exist yet.
    QDir().mkpath(QString::fromStdString(std::filesystem::path(path).parent_path().string()));
    QImage img(w, h, QImage::Format_RGB32);
    // A QImage made from a size and a format starts with uninitialised pixels, so the fill is what
    // gives two pictures of one size the same content.
    img.fill(Qt::red);
    img.save(QString::fromStdString(path), "PNG");
    return path;
  }
  std::string user_file(const std::string& name) const { return g_run_base->get_user_dir(true) + name; }
  static int pictures_in(Tgui_richedit* e) {
    int n = 0;
    // The comparison adds 0 or 1 for each item. Any item of the picture kind counts, whatever put
    // it there: an emoticon drawn as its picture is counted too, which the quick reply test relies
    // on.
    for (const tag_rich_item& item : e->content.items()) n += item.kind == tag_rich_item::Picture;
    return n;
  }

  std::vector<tag_db_message> sent_;
  std::vector<Upload> uploads_;
};

// ---- inserting and sending --------------------------------------------------------------------------

TEST_F(ChatPictures, AnInsertedPictureGoesWithItsMessageAsAnUploadedPackage) {
  Tfrm_messageform* f = make(0, 2);
  const uint32_t before = g_run_base->picture_counter;
  ASSERT_TRUE(f->insert_picture(picture(user_file("a.png")), false));
  // The counter is raised for the new object, which then carries the raised value: with 10 before
  // the call, the object is number 11 and the message body is expected to contain "/tt:11:".
  const uint32_t n = before + 1;
  EXPECT_EQ(g_run_base->picture_counter, n) << "one number per object";
  ASSERT_NE(f->temp_objects, nullptr);
  const tag_temp_object_node* node = f->temp_objects->find(static_cast<int32_t>(n));
  ASSERT_NE(node, nullptr);
  EXPECT_EQ(node->width, 40u);
  EXPECT_EQ(node->height, 30u);
  EXPECT_TRUE(f->but_sendmsg->isEnabled());

  f->send_from_editor();
  ASSERT_EQ(sent_.size(), 1u);
  const std::string body = message_of(sent_[0]);
  EXPECT_NE(body.find("/tt:" + std::to_string(n) + ":"), std::string::npos) << body;
  const std::string package(sent_[0].customobj);
  // A GUID in text form without braces has 32 hexadecimal digits and 4 hyphens, which makes 36
  // characters.
  EXPECT_EQ(package.size(), 36u) << "the package is named by a GUID";
  ASSERT_EQ(uploads_.size(), 1u) << "uploaded after the record went";
  const Upload& up = uploads_[0];
  EXPECT_EQ(up.task.direction, 1);
  EXPECT_EQ(up.task.kind, static_cast<uint32_t>(kHttpObjectPackage));
  EXPECT_EQ(up.task.sub_kind, 0u) << "the conversation's kind";
  EXPECT_EQ(up.task.id, 2u) << "the peer";
  EXPECT_EQ(utf16_to_utf8(up.task.remote_name), package);
  EXPECT_EQ(up.task.caller, static_cast<uintptr_t>(f->Handle()));
  EXPECT_TRUE(std::filesystem::is_regular_file(utf16_to_utf8(up.local))) << "the package file is there";
  EXPECT_EQ(up.form, u"userid=7&userpw=token-of-the-session");
  // The own echo shows the picture itself.
  int item = -1;
  // item starts at -1, so the check below can pass only when the lookup has written an index. The
  // name "view:" plus the object's number is how the sender's own echo refers to its picture.
  Trhv_view().find_picture_item(f->rhv_view, QStringLiteral("view:%1").arg(n), item);
  EXPECT_GE(item, 0) << "the own copy shows the inserted picture";
  delete f;
}

// The receiving side: the message shows a placeholder until its package is downloaded; the
// package handed over (2031) is unpacked for the window and the picture takes the placeholder's
// place with the bytes that were inserted.
TEST_F(ChatPictures, ADownloadedPackageReplacesThePlaceholderWithTheSentPicture) {
  // Packages are compressed: the system's compression library.
  Tdll_zlib zlib;
  ASSERT_TRUE(zlib.load(utf8_to_utf16(dir_.path())));
  Tfun_zlib gz;
  // Both globals point at locals of this test, so they are set back to null at its end, after the
  // windows that use them have been deleted.
  g_dll_zlib = &zlib;
  g_fun_zlib = &gz;
  const std::string inserted = picture(user_file("sent.png"), 64, 48);
  Tfrm_messageform* sender = make(0, 2);
  ASSERT_TRUE(sender->insert_picture(inserted, false));
  sender->send_from_editor();
  ASSERT_EQ(sent_.size(), 1u);
  ASSERT_EQ(uploads_.size(), 1u);
  // The sending window can go now: sent_ and uploads_ hold copies, and the package file named by
  // the upload stays on disk to play the downloaded one further down.
  delete sender;
  // The same record as the peer receives it, before its package is there (the sender keeps a copy
  // in the object folder the two windows share here).
  std::string kept;
  ASSERT_TRUE(g_run_base->make_object_package_path(sent_[0].customobj, kept));
  // Only the copy under the object folder's path is removed. The file named by uploads_[0].local
  // has to survive, because it is handed to the receiving window later.
  std::filesystem::remove(kept);
  // The copy keeps customobj, the package's name, and the message body with its object number.
  // Only sender and receiver are turned round, so that the record reads as one from user 2 to the
  // signed-in user, under an id of its own.
  tag_db_message incoming = sent_[0];
  incoming.sendid = 2;
  incoming.recvid = ChatWorld::kMe;
  incoming.id = 900;
  Tfun_customobj_ungroup ungroup;
  g_customobj_ungroup = &ungroup;
  Tfrm_messageform* f = make(0, 2);
  f->show_incoming_message(incoming);
  EXPECT_TRUE(f->shown_pictures().empty()) << "a placeholder until the package comes";

  const std::u16string missing = u"/nonexistent/package.velz";
  KVM_CHAT_OBJECT_PACKAGE.perform(f, 2, &missing);
  EXPECT_TRUE(f->shown_pictures().empty()) << "a package that is not there changes nothing";
  // A null path must be accepted by the handler and must leave the placeholder as it is, just like
  // the path of a file that does not exist.
  KVM_CHAT_OBJECT_PACKAGE.perform(f, 2, nullptr);
  EXPECT_TRUE(f->shown_pictures().empty());

  const std::u16string package = uploads_[0].local;
  KVM_CHAT_OBJECT_PACKAGE.perform(f, 2, &package);
  ASSERT_EQ(f->shown_pictures().size(), 1u);
  QFile a(QString::fromStdString(inserted)), b(QString::fromStdString(f->shown_pictures()[0]));
  ASSERT_TRUE(a.open(QIODevice::ReadOnly) && b.open(QIODevice::ReadOnly));
  // Compared inside EXPECT_TRUE on purpose: EXPECT_EQ would print both byte arrays on a mismatch,
  // which is of no use for two picture files.
  EXPECT_TRUE(a.readAll() == b.readAll()) << "the shown picture holds the inserted bytes";
  const QJsonArray facts = f->test_facts()["pictures"].toArray();
  ASSERT_EQ(facts.size(), 1);
  EXPECT_EQ(facts[0].toString().toStdString(), f->shown_pictures()[0]);
  g_customobj_ungroup = nullptr;
  delete f;
  g_fun_zlib = nullptr;
  g_dll_zlib = nullptr;
}

// A picture that comes in a package but does not decode (nothing, cut short, a header stating more
// pixels than the bound, no picture) leaves its message's placeholder, and its header's size costs
// nothing: the package's file went bad between the insert and the send.
TEST_F(ChatPictures, APackagedPictureThatDoesNotDecodeKeepsThePlaceholder) {
  Tdll_zlib zlib;
  ASSERT_TRUE(zlib.load(utf8_to_utf16(dir_.path())));
  Tfun_zlib gz;
  g_dll_zlib = &zlib;
  g_fun_zlib = &gz;
  Tfun_customobj_ungroup ungroup;
  g_customobj_ungroup = &ungroup;
  for (const kvtest::BadPicture& bad : kvtest::undecodable_pictures()) {
    SCOPED_TRACE(bad.what);
    // Each round sends exactly one message and one upload, and the checks read index 0, so the
    // records of the round before have to go first.
    sent_.clear();
    uploads_.clear();
    Tfrm_messageform* sender = make(0, 2);
    // The picture is a good one at this point, since insert_picture refuses a file that is not a
    // picture. The bad bytes are put in its place only after it has been accepted.
    ASSERT_TRUE(sender->insert_picture(picture(user_file("sent.png"), 64, 48), false));
    // After an insert the counter holds the number of the object just added, which makes it the
    // key to find the object's node and, through it, the file that will be packed.
    const tag_temp_object_node* node = sender->temp_objects->find(static_cast<int32_t>(g_run_base->picture_counter));
    ASSERT_NE(node, nullptr);
    {
      // The inner block closes the stream, so the bad bytes are fully written before
      // send_from_editor packs the file. Without the block, part of them could still sit in the
      // stream's buffer.
      std::ofstream out(utf16_to_utf8(node->path), std::ios::binary | std::ios::trunc);
      out.write(bad.bytes.data(), static_cast<std::streamsize>(bad.bytes.size()));
    }
    sender->send_from_editor();
    delete sender;
    ASSERT_EQ(sent_.size(), 1u);
    ASSERT_EQ(uploads_.size(), 1u);
    std::string kept;
    ASSERT_TRUE(g_run_base->make_object_package_path(sent_[0].customobj, kept));
    std::filesystem::remove(kept);
    tag_db_message incoming = sent_[0];
    incoming.sendid = 2;
    incoming.recvid = ChatWorld::kMe;
    incoming.id = 900;
    Tfrm_messageform* f = make(0, 2);
    f->show_incoming_message(incoming);
    const std::u16string package = uploads_[0].local;
    size_t largest = 0;
    bool watched = false;
    {
      // The watch spans only the handover of the package, and its results are copied out before it
      // ends. The assertions come afterwards, so memory used by the test framework itself is not
      // counted.
      kvtest::AllocationWatch watch;
      KVM_CHAT_OBJECT_PACKAGE.perform(f, 2, &package);
      largest = watch.largest();
      watched = watch.available();
    }
    EXPECT_TRUE(f->shown_pictures().empty()) << "the placeholder stays";
    // Where the watch is not available its figure means nothing, so only the placeholder check
    // above applies.
    if (watched) {
      EXPECT_LE(largest, kvtest::kBadPictureAllocationBound);
    }
    delete f;
  }
  g_customobj_ungroup = nullptr;
  g_fun_zlib = nullptr;
  g_dll_zlib = nullptr;
}

// A colleague who started again numbers his pictures from the start: his new message carries an
// object of the same number as an earlier one whose package never came. The new message's package
// shows its picture in the new message; the earlier placeholder stays as it was.
TEST_F(ChatPictures, APackageFillsItsOwnMessageWhereAnEarlierOneUsedTheSameNumber) {
  Tdll_zlib zlib;
  ASSERT_TRUE(zlib.load(utf8_to_utf16(dir_.path())));
  Tfun_zlib gz;
  g_dll_zlib = &zlib;
  g_fun_zlib = &gz;
  const std::string inserted = picture(user_file("again.png"), 64, 48);
  Tfrm_messageform* sender = make(0, 2);
  const uint32_t counter = g_run_base->picture_counter;
  for (int i = 0; i < 2; ++i) {
    // Both rounds start from the same counter: with 10 here, the first and the second message each
    // carry an object numbered 11. Two packages then exist for one number, and the number alone
    // cannot tell which message a package belongs to.
    g_run_base->picture_counter = counter;  // the sender's session begins again
    ASSERT_TRUE(sender->insert_picture(inserted, false));
    sender->send_from_editor();
    // The timer is fired by hand rather than waited for, so the second round's send does not fall
    // into the pause that follows the first one.
    for (int tick = 0; tick < 4; ++tick) sender->tmr_delay_send->fire();  // the pause after a send
  }
  ASSERT_EQ(sent_.size(), 2u);
  ASSERT_EQ(uploads_.size(), 2u);
  delete sender;
  Tfun_customobj_ungroup ungroup;
  g_customobj_ungroup = &ungroup;
  Tfrm_messageform* f = make(0, 2);
  for (size_t i = 0; i < 2; ++i) {
    std::string kept;
    ASSERT_TRUE(g_run_base->make_object_package_path(sent_[i].customobj, kept));
    std::filesystem::remove(kept);
    tag_db_message incoming = sent_[i];
    incoming.sendid = 2;
    incoming.recvid = ChatWorld::kMe;
    // The two records get the ids 900 and 901, so the window sees two messages although their
    // object numbers are equal.
    incoming.id = 900 + static_cast<uint32_t>(i);
    f->show_incoming_message(incoming);
  }
  // Lists, in the order of the view, the pictures whose names do not begin with "view:". Index 0
  // therefore belongs to the message shown first and index 1 to the later one.
  auto placeholders = [&] {
    std::vector<QString> names;
    for (const tag_rich_item& item : f->rhv_view->content.items())
      if (item.kind == tag_rich_item::Picture && !item.name.startsWith(QStringLiteral("view:")))
        names.push_back(item.name);
    return names;
  };
  const std::vector<QString> before = placeholders();
  ASSERT_EQ(before.size(), 2u);
  ASSERT_EQ(before[0], before[1]) << "both messages name their object alike";
  const std::u16string second = uploads_[1].local;
  KVM_CHAT_OBJECT_PACKAGE.perform(f, 2, &second);
  ASSERT_EQ(f->shown_pictures().size(), 1u);
  const std::vector<QString> after = placeholders();
  // The list is still two long after the package has arrived: the filled item changes its name,
  // but the new name does not begin with "view:" either, so it is still listed. That is why the
  // checks compare names rather than counts.
  ASSERT_EQ(after.size(), 2u);
  EXPECT_EQ(after[0], before[0]) << "the earlier message keeps its placeholder";
  EXPECT_NE(after[1], before[1]) << "the new message shows its picture";
  g_customobj_ungroup = nullptr;
  delete f;
  g_fun_zlib = nullptr;
  g_dll_zlib = nullptr;
}

// The picture button's dialog opens in the folder of the last chosen picture and remembers the
// new one.
TEST_F(ChatPictures, ThePictureDialogStartsInTheLastPicturesFolder) {
  Tfun_optiondata options(dir_.file("program"), dir_.file("options"));
  // The user's folder is made before open_user_config is called for that user. The options are a
  // separate object in a folder of their own, so the test controls the remembered folder from the
  // start.
  make_dirs(dir_.file("options") + "/users/" + std::to_string(ChatWorld::kMe));
  options.open_user_config(ChatWorld::kMe);
  g_optiondata = &options;
  options.set_photo_dir(utf8_to_utf16(dir_.file("earlier") + "/"));
  Tfrm_messageform* f = make(0, 2);
  const std::string chosen = picture(dir_.file("holiday/beach.png"));
  dialogs_.next_path = QString::fromStdString(chosen);
  f->choose_picture();
  // The folder is compared as text with its trailing slash, exactly as it was stored. It is never
  // created, since the faked dialog only records what it was asked to open.
  EXPECT_EQ(dialogs_.last_folder.toStdString(), dir_.file("earlier") + "/");
  EXPECT_EQ(pictures_in(f->rhv_edit), 1);
  std::u16string now;
  options.get_photo_dir(now);
  // What is remembered is the chosen file's folder, slash included: choosing holiday/beach.png
  // leaves holiday/ behind and replaces earlier/.
  EXPECT_EQ(utf16_to_utf8(now), dir_.file("holiday") + "/");
  delete f;
  // options is a local of this test, so the global must not keep pointing at it after the test
  // returns.
  g_optiondata = nullptr;
}

// Three separate reasons for a refusal: no such file, a file whose content is not a picture, and a
// disabled editor. The last call passes a good picture, so the editor's state is the only thing
// that can cause its refusal. None of the three may leave an item in the editor.
TEST_F(ChatPictures, WhatInsertPictureRefuses) {
  Tfrm_messageform* f = make(0, 2);
  QFile text_file(QString::fromStdString(user_file("note.txt")));
  ASSERT_TRUE(text_file.open(QIODevice::WriteOnly));
  text_file.write("not a picture");
  text_file.close();
  EXPECT_FALSE(f->insert_picture(user_file("missing.png"), false));
  EXPECT_FALSE(f->insert_picture(user_file("note.txt"), false));
  f->rhv_edit->setEnabled(false);
  EXPECT_FALSE(f->insert_picture(picture(user_file("b.png")), false));
  EXPECT_EQ(pictures_in(f->rhv_edit), 0);
  delete f;
}

// The same dialog as in the test before, but reached as a user reaches it: button 4 of the tool
// bar arrives at the window procedure as a message. The folder is read back from the options the
// fixture already has in place.
TEST_F(ChatPictures, ThePictureDialogInsertsAndRemembersTheFolder) {
  Tfrm_messageform* f = make(0, 2);
  dialogs_.next_path = QString::fromStdString(picture(user_file("album/c.png")));
  TMessage m{KVM_TOOLBAR_CLICK, 4, 0};
  f->WndProc(m);
  EXPECT_EQ(pictures_in(f->rhv_edit), 1);
  std::u16string folder;
  g_optiondata->get_photo_dir(folder);
  EXPECT_EQ(utf16_to_utf8(folder), user_file("album/"));
  delete f;
}

// ---- the clipboard and drops ------------------------------------------------------------------------

TEST_F(ChatPictures, PastedTextBecomesAPictureOnlyForTheUsersOwnFiles) {
  // Both files are real pictures and both are pasted with the same "tt:" prefix. They differ only
  // in where they lie, so the location alone decides between a picture and plain text.
  const std::string inside = picture(user_file("shot.png"));
  const std::string outside = picture(dir_.file("elsewhere/secret.png"));
  struct Row {
    const char* what;
    std::string clip;
    int pictures;
  } rows[] = {
      {"a picture of the user's folder", "tt:" + inside, 1},
      {"a file outside the user's folders stays text", "tt:" + outside, 0},
      {"an address stays text", "http://10.0.0.1/9.png", 0},
      {"a name too short stays text", "a:b.p", 0},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    // A new window for each row, so the editor is empty at the start and the picture count belongs
    // to this paste alone.
    Tfrm_messageform* f = make(0, 2);
    clipboard_.text_value = QString::fromStdString(row.clip);
    // The paste goes in as Ctrl+V sent to the editor, not as a call of paste_from_clipboard, so
    // the editor's own handling of the key is covered as well.
    QKeyEvent paste(QEvent::KeyPress, Qt::Key_V, Qt::ControlModifier);
    QApplication::sendEvent(f->rhv_edit, &paste);
    EXPECT_EQ(pictures_in(f->rhv_edit), row.pictures);
    if (row.pictures == 0) {
      std::u16string typed;
      Trhv_edit().get_message_text(f->rhv_edit, typed, Trhv_edit::kMessageCapacity);
      EXPECT_EQ(utf16_to_utf8(typed), row.clip) << "inserted as text";
    }
    delete f;
  }
}

// Pastes from two sources in turn, a bitmap and a file list, in one window, so the picture count
// runs on: 1 after the bitmap, still 1 after the cut file, 2 after the copied one.
TEST_F(ChatPictures, PastedPicturesAndFiles) {
  Tfrm_messageform* f = make(0, 2);
  // A bitmap is saved in the temporary folder and inserted as a copy to delete after packing.
  clipboard_.image_value = QImage(20, 10, QImage::Format_RGB32);
  clipboard_.image_value.fill(Qt::blue);
  f->paste_from_clipboard();
  ASSERT_EQ(pictures_in(f->rhv_edit), 1);
  const tag_temp_object_node* node = f->temp_objects->find(static_cast<int32_t>(g_run_base->picture_counter));
  ASSERT_NE(node, nullptr);
  EXPECT_EQ(node->delete_after_pack, 1);
  // rfind with start position 0 can match only at the very beginning, so a result of 0 means that
  // the path starts with the temporary folder.
  EXPECT_EQ(utf16_to_utf8(node->path).rfind(g_run_base->get_temp_dir(true), 0), 0u) << "in the temporary folder";
  // The bitmap is taken off the clipboard so that the pastes below can only come from the file
  // list.
  clipboard_.image_value = QImage();
  // Files cut elsewhere are not taken; copied ones are.
  clipboard_.file_list = {QString::fromStdString(picture(dir_.file("d.png")))};
  clipboard_.files_cut = true;
  f->paste_from_clipboard();
  EXPECT_EQ(pictures_in(f->rhv_edit), 1);
  clipboard_.files_cut = false;
  f->paste_from_clipboard();
  EXPECT_EQ(pictures_in(f->rhv_edit), 2);
  delete f;
}

// Which dropped files the editor takes as pictures; where the others go is the file side's
// (message_form_files_test).
TEST_F(ChatPictures, DroppedPicturesGoIntoTheEditorUnlessPhotosGoAsFiles) {
  // Each row drops a picture together with a folder. The expected count of 1 therefore also shows
  // that the folder does not become a picture in the editor.
  const QString pic = QString::fromStdString(picture(dir_.file("drop/p.png")));
  const QString folder = QString::fromStdString(dir_.file("drop/sub"));
  ASSERT_TRUE(QDir().mkpath(folder));
  struct Row {
    const char* what;
    bool photos_as_files;
    int pictures;
  } rows[] = {
      {"a picture into the editor", false, 1},
      {"pictures as files", true, 0},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    g_optiondata->write_bool("transfer", "ckb_photofile", row.photos_as_files);
    Tfrm_messageform* f = make(0, 2);
    f->drop_files({pic, folder});
    EXPECT_EQ(pictures_in(f->rhv_edit), row.pictures);
    delete f;
  }
  g_optiondata->write_bool("transfer", "ckb_photofile", false);
}

// ---- the view ---------------------------------------------------------------------------------------

TEST_F(ChatPictures, WidePicturesFitTheViewAndADoubleClickOpensACopy) {
  Tfrm_messageform* f = make(0, 2);
  // The window is shown before the picture is sent because the limit is taken from the width of
  // the view, which has to be laid out by then.
  f->show();
  ASSERT_TRUE(f->insert_picture(picture(user_file("wide.png"), 900, 300), false));
  f->send_from_editor();
  const uint32_t n = g_run_base->picture_counter;
  tag_rich_item shown;
  for (const tag_rich_item& item : f->rhv_view->content.items())
    if (item.name == QStringLiteral("view:%1").arg(n)) shown = item;
  // If no item has the expected name, shown stays default-built and this check stops the test
  // before the scaled size is looked at.
  ASSERT_EQ(shown.natural, QSize(900, 300));
  // A picture may be as wide as the viewport less 43 pixels. With a viewport of 443 the limit is
  // 400, and the height becomes 300 * 400 / 900 = 133. The multiplication has to come first, since
  // 400 / 900 is 0 in whole numbers.
  const int limit = f->rhv_view->viewport()->width() - 43;
  // Makes sure the picture really is wider than the limit. Otherwise it would not be scaled, and
  // the two checks below would say nothing about fitting.
  ASSERT_LT(limit, 900);
  EXPECT_EQ(shown.shown.width(), limit);
  EXPECT_EQ(shown.shown.height(), 300 * limit / 900);
  f->set_zoom_pictures(false);
  for (const tag_rich_item& item : f->rhv_view->content.items()) {
    if (item.name == QStringLiteral("view:%1").arg(n)) {
      EXPECT_EQ(item.shown, QSize(900, 300));
    }
  }
  f->set_zoom_pictures(true);

  std::string opened;
  // Stands in for opening the picture outside the program: it only notes the path it is given. The
  // double click acts on the picture selected by click_picture_item just before it.
  f->open_picture_copy = [&](const std::string& path) {
    opened = path;
    return true;
  };
  int item = -1;
  Trhv_view().find_picture_item(f->rhv_view, QStringLiteral("view:%1").arg(n), item);
  ASSERT_TRUE(Trhv_view().click_picture_item(f->rhv_view, item));
  f->rhv_viewDblClick();
  ASSERT_FALSE(opened.empty());
  EXPECT_EQ(opened.rfind(g_run_base->get_temp_dir(true), 0), 0u);
  EXPECT_TRUE(opened.ends_with(".png"));
  EXPECT_TRUE(std::filesystem::is_regular_file(opened));
  delete f;
}

// Each row reports one state change to a window open with user 2 and lists how the notices it adds
// must begin. An empty list means that none may be added. Only the beginning is compared, so a
// notice may carry more text after it.
TEST_F(ChatPictures, StateNoticesOfThePeer) {
  struct Row {
    const char* what;
    uint32_t uid, terminal, online;
    bool offline_tip;
    uint16_t status;
    std::vector<QString> starts;
  } rows[] = {
      {"online", 2, 0, 1, false, 0, {text("messageform_userstateonline").replace("%s", "Ann")}},
      {"offline with the tip",
       2,
       1,
       0,
       true,
       4,
       {text("messageform_userstateoffline").replace("%s", "Ann"), text("messageform_tooltipoffline")}},
      {"no crossing: no notice", 2, 0, 2, false, 0, {}},
      {"a phone terminal: no notice", 2, 2, 1, true, 4, {}},
      {"another user", 3, 0, 1, false, 0, {}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    g_run_base->disablelwmsg = row.offline_tip;
    world_->dir.users.find_user(2)->status = row.status;
    Tfrm_messageform* f = make(0, 2);
    // The count is taken after the window is made, so notices it may already have are left out and
    // only those of this state change are examined.
    const size_t before = f->notices().size();
    f->on_user_state_changed(row.uid, row.terminal, row.online);
    ASSERT_EQ(f->notices().size() - before, row.starts.size());
    for (size_t i = 0; i < row.starts.size(); ++i)
      EXPECT_TRUE(f->notices()[before + i].startsWith(row.starts[i])) << f->notices()[before + i].toStdString();
    // isVisibleTo is used because the window itself is not shown here, and isVisible would be
    // false in every row. Of the rows above, only the one with terminal 2 expects the mark; a
    // report about user 3 must not touch it.
    EXPECT_EQ(f->pnl_phoneicon->isVisibleTo(f), row.uid == 2 && row.terminal > 1);
    delete f;
  }
  g_run_base->disablelwmsg = false;
  world_->dir.users.find_user(2)->status = 0;
}

// A phone terminal shows the phone mark on the photo's corner, the second mark for terminal 4; the
// window's top left corner looks the same whatever the terminal (no empty square there).
TEST_F(ChatPictures, ThePhoneMarkSitsOnThePhotoAndLeavesTheCornerAlone) {
  Tfrm_messageform* f = make(0, 2);
  f->resize(600, 500);
  auto corner = [](const QImage& shot, QPoint at) { return shot.copy(QRect(at, QSize(16, 16))); };
  // The last argument, 2, is the value for which the test above expects no notice. The pictures
  // taken here can then differ by the phone mark without new notice lines changing them too.
  f->on_user_state_changed(2, 0, 2);
  const QImage plain = f->grab().toImage();
  // The mark's top left point, 16 pixels in from the photo's right and bottom edges: a photo at x
  // 10 with a width of 100 puts it at x 94.
  const QPoint mark_at(f->photo->x() + f->photo->width() - 16, f->photo->y() + f->photo->height() - 16);
  struct Row {
    const char* what;
    uint32_t terminal;
    bool mark;
  };
  // The order matters: the row for terminal 2 stores first_mark, and the rows for 3 and 4 after it
  // are compared with that picture.
  const Row rows[] = {
      {"a desktop: no mark", 1, false},
      {"a phone", 2, true},
      {"a phone of kind 3", 3, true},
      {"terminal 4: the second mark", 4, true},
  };
  QImage first_mark;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    f->on_user_state_changed(2, row.terminal, 2);
    const QImage shot = f->grab().toImage();
    EXPECT_EQ(corner(shot, QPoint(0, 0)), corner(plain, QPoint(0, 0))) << "the window's corner is untouched";
    EXPECT_EQ(corner(shot, mark_at) != corner(plain, mark_at), row.mark);
    if (row.terminal == 2) first_mark = corner(shot, mark_at);
    if (row.terminal == 3) {
      EXPECT_EQ(corner(shot, mark_at), first_mark);
    }
    if (row.terminal == 4) {
      EXPECT_NE(corner(shot, mark_at), first_mark);
    }
  }
  delete f;
}

// ---- top buttons ------------------------------------------------------------------------------------

TEST_F(ChatPictures, TopButtons) {
  // The three main window hooks only count their calls or note the club id, so a row can state
  // exactly which of them a click may reach. They are shared by the rows, hence the reset at the
  // top of the loop.
  int club_forms = 0, multiparty = 0;
  std::vector<uint32_t> editors;
  kv_test::main_hooks().open_club_form_ = [&] { ++club_forms; };
  kv_test::main_hooks().open_club_editor_ = [&](uint32_t cid) { editors.push_back(cid); };
  kv_test::main_hooks().open_multiparty_ = [&] { ++multiparty; };
  struct Row {
    const char* what;
    int kind;
    uint32_t id;
    // Picks the button: 1 is tbt_club, and the other value used in the table, 3, is
    // tbt_messagegroup.
    int tag;
    // Null stands for the string with every right set.
    const char* rights;
    const char* box;  // the refusal, or null
    int club_forms, multiparty;
    std::vector<uint32_t> editors;
  } rows[] = {
      {"the owner edits the club", 1, 50, 1, nullptr, nullptr, 0, 0, {50}},
      {"another member may not", 1, 51, 1, nullptr, "message_conferned", 0, 0, {}},
      {"a new club needs its right", 0, 2, 1, "111111111111100000000000", "purviewinfo_pur_box3", 0, 0, {}},
      {"a new club", 0, 2, 1, nullptr, nullptr, 1, 0, {}},
      {"multi-party from a one-to-one chat", 0, 2, 3, nullptr, nullptr, 0, 1, {}},
      {"multi-party from a club needs its right",
       1,
       50,
       3,
       "111111111110000000000000",
       "purviewinfo_pur_box15",
       0,
       0,
       {}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    club_forms = multiparty = 0;
    editors.clear();
    dialogs_.boxes.clear();
    world_->dir.permission.set_from_text(row.rights != nullptr ? row.rights : "111111111111111111111111");
    Tfrm_messageform* f = make(row.kind, row.id);
    TkvFlatButton* b = row.tag == 1 ? f->tbt_club : f->tbt_messagegroup;
    // Both buttons go through this one handler, which has to tell them apart by the button it is
    // given.
    f->tbt_clubClick(b);
    if (row.box != nullptr) {
      ASSERT_EQ(dialogs_.boxes.size(), 1u);
      EXPECT_EQ(dialogs_.boxes[0].text, text(row.box));
      EXPECT_EQ(dialogs_.boxes[0].caption, QStringLiteral("Korvu"));
    } else {
      EXPECT_TRUE(dialogs_.boxes.empty());
    }
    EXPECT_EQ(club_forms, row.club_forms);
    EXPECT_EQ(multiparty, row.multiparty);
    EXPECT_EQ(editors, row.editors);
    // Nothing happens while offline.
    f->offline = true;
    // The box of a refusal above is cleared first. If it stayed, the check after the offline click
    // would count it again.
    dialogs_.boxes.clear();
    f->tbt_clubClick(b);
    EXPECT_TRUE(dialogs_.boxes.empty());
    delete f;
  }
  world_->dir.permission.set_from_text("111111111111111111111111");
}

// Capture can be started by button 3 of the tool bar or by KVM_START_CAPTURE. Each must pass the
// window's own handle as owner, so the same handle is expected twice.
TEST_F(ChatPictures, CaptureStartsFromTheToolBarAndItsPictureIsInserted) {
  std::vector<HWND> started;
  kv_test::main_hooks().start_capture_ = [&](HWND owner) { started.push_back(owner); };
  Tfrm_messageform* f = make(0, 2);
  TMessage tool{KVM_TOOLBAR_CLICK, 3, 0};
  f->WndProc(tool);
  TMessage start{KVM_START_CAPTURE, 0, 0};
  f->WndProc(start);
  EXPECT_EQ(started, (std::vector<HWND>{f->Handle(), f->Handle()}));
  // The capture posts its picture's path back.
  const std::string shot = picture(g_run_base->get_temp_dir(true) + "capture.png");
  // The message takes over the path through the unique_ptr, and the window receives it on a later
  // turn of the event loop. The test therefore pumps events until the picture appears instead of
  // checking at once.
  KVM_CLIPBOARD_FILE.post(f->Handle(), std::make_unique<std::u16string>(utf8_to_utf16(shot)), 0);
  ASSERT_TRUE(kv_test::pump_until([&] { return pictures_in(f->rhv_edit) == 1; }));
  delete f;
}

// ---- multi-party progress and pages -----------------------------------------------------------------

TEST_F(ChatPictures, MultiPartySendsAndFilesShowTheirProgress) {
  // The factory has to be in place before show_file_list, so that the window's transfer list is
  // the HeldRowList the test can look into.
  g_make_chat_file_list = [](QWidget*, const std::string&, HWND, bool) { return std::make_unique<HeldRowList>(); };
  Tfrm_messageform* f = make(2, 0);
  for (uint32_t uid : {2u, 4u}) {
    QTreeWidgetItem* node = f->tvw_msgformlist->ItemsAdd(nullptr, QStringLiteral("x"));
    node->setData(0, Qt::UserRole, uid);
    node->setData(0, Tfrm_messageform::kNodeKindRole, Tfrm_messageform::kNodeUser);
    // The value 2 is Qt::Checked, so both users count as chosen recipients of what the window
    // sends.
    node->setData(0, Tfrm_messageform::kCheckRole, 2);
  }
  Trhv_edit().insert_text_with_emoticons(f->rhv_edit, u"hello", true);
  f->send_from_editor();
  EXPECT_EQ(f->progress_shown, 2) << "one step per recipient";
  EXPECT_EQ(f->progress, nullptr) << "closed at the end";
  EXPECT_TRUE(f->rhv_edit->isEnabled());

  // The file's row, held by a node of the window's transfer list.
  f->show_file_list();
  auto* list = dynamic_cast<HeldRowList*>(f->file_list.get());
  ASSERT_NE(list, nullptr);
  // A reference into the list's own row. Passing its address below is what makes the window find
  // it through find_node_by_record; a copy would be treated as unknown.
  tag_file_data& row = *list->row;
  row.work_type = 1;
  std::strcpy(row.remote_filename, "plan.pdf");
  KVM_CHAT_MULTI_FILE.perform(f, &row);
  // The count runs on over both sends: 2 steps for the message and 2 more for the file, one for
  // each checked recipient.
  EXPECT_EQ(f->progress_shown, 4);
  int rows2 = 0, rows4 = 0;
  std::vector<std::unique_ptr<tag_file_data>> files;
  world_->store.select_files_by_work_type(files, 1);
  for (const auto& r : files) {
    rows2 += r->user_id == 2;
    rows4 += r->user_id == 4;
  }
  EXPECT_EQ(rows2, 1);
  EXPECT_EQ(rows4, 1);
  delete f;
  g_make_chat_file_list = nullptr;
}

// 2061 names the row of the node that sent the file; the window reads it only while a node of its
// list still holds it. A notice that arrives after the transfers ended (their nodes and rows freed)
// or that names no node of the list records nothing.
TEST_F(ChatPictures, AMultiPartyFileIsRecordedOnlyWhileItsNodeHoldsTheRow) {
  enum class Row { kHeld, kTransfersEnded, kStranger };
  struct Case {
    const char* what;
    Row row;
    int recorded;
  };
  const Case cases[] = {
      {"a row a node holds: one record per checked recipient", Row::kHeld, 2},
      {"the transfers ended after the post: the freed row is not read", Row::kTransfersEnded, 0},
      {"a row no node of the list holds", Row::kStranger, 0},
  };
  g_make_chat_file_list = [](QWidget*, const std::string&, HWND, bool) { return std::make_unique<HeldRowList>(); };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Tfrm_messageform* f = make(2, 0);
    for (uint32_t uid : {2u, 4u}) {
      QTreeWidgetItem* node = f->tvw_msgformlist->ItemsAdd(nullptr, QStringLiteral("x"));
      node->setData(0, Qt::UserRole, uid);
      node->setData(0, Tfrm_messageform::kNodeKindRole, Tfrm_messageform::kNodeUser);
      node->setData(0, Tfrm_messageform::kCheckRole, 2);
    }
    f->show_file_list();
    auto* list = dynamic_cast<HeldRowList*>(f->file_list.get());
    ASSERT_NE(list, nullptr);
    list->row->work_type = 7;
    std::strcpy(list->row->remote_filename, "minutes.doc");
    // The same content as the held row at a different address, so a window that recognised a row
    // by its fields instead of its address would fail the last case. It lives until the end of the
    // round and thus outlasts the posted message.
    tag_file_data stranger = *list->row;
    // As the list passes a finished offline send on: posted, handled on a later turn.
    ASSERT_TRUE(KVM_CHAT_MULTI_FILE.post(f->Handle(), c.row == Row::kStranger ? &stranger : list->row.get()));
    // The message is already queued with the row's address when the transfers end and the row is
    // freed. When it is handled below, the window has to ask its list about the address before it
    // reads anything from it.
    if (c.row == Row::kTransfersEnded) f->end_transfers();
    QCoreApplication::sendPostedEvents();
    std::vector<std::unique_ptr<tag_file_data>> files;
    world_->store.select_files_by_work_type(files, 7);
    EXPECT_EQ(static_cast<int>(files.size()), c.recorded);
    for (const auto& r : files) EXPECT_EQ(std::string(r->remote_filename), "minutes.doc");
    // The store is shared by the cases, so the records are deleted here to let the next case count
    // from zero.
    for (const auto& r : files) world_->store.delete_file(r->id);
    delete f;
  }
  g_make_chat_file_list = nullptr;
}

// Nothing is drawn on the board before the send, and it still goes out. The result looks like that
// of an inserted picture: one record whose text carries "/tt:" and one upload.
TEST_F(ChatPictures, TheDrawingPageSendsItsPicture) {
  Tfrm_messageform* f = make(0, 2);
  f->show();
  f->select_page(Tfrm_messageform::kPagePaint);
  ASSERT_NE(f->velpaint, nullptr);
  EXPECT_EQ(f->velpaint->tool(), Tgui_velpaint::kPen);
  EXPECT_EQ(f->velpaint->pen_width(), 5);
  EXPECT_TRUE(f->but_sendmsg->isEnabled()) << "the drawing page may always send";
  f->send_from_editor();
  ASSERT_EQ(sent_.size(), 1u);
  EXPECT_NE(message_of(sent_[0]).find("/tt:"), std::string::npos);
  EXPECT_EQ(uploads_.size(), 1u);
  f->select_page(Tfrm_messageform::kPageText);
  EXPECT_TRUE(f->rhv_edit->isVisible());
  delete f;
}

// Goes through one tool after another and checks the cursor twice, by the name kept as a property
// and by its pixels. The last two rows expect the same name because both are shape tools.
TEST_F(ChatPictures, TheDrawingBoardShowsTheCursorOfItsTool) {
  Tfrm_messageform* f = make(0, 2);
  f->show();
  f->select_page(Tfrm_messageform::kPagePaint);
  ASSERT_NE(f->velpaint, nullptr);
  struct Row {
    int tool;
    const char* cursor;
  } rows[] = {{Tgui_velpaint::kPen, "PAINT_PEN"},
              {Tgui_velpaint::kEraser, "PAINT_ERASE"},
              {Tgui_velpaint::kFill, "PAINT_FILL"},
              {Tgui_velpaint::kEllipse, "PAINT_SHAPE"},
              {Tgui_velpaint::kFilledRectangle, "PAINT_SHAPE"}};
  for (const Row& r : rows) {
    SCOPED_TRACE(r.cursor);
    f->velpaint->set_tool(r.tool);
    // SendMessage returns only after the window has handled the message, so the cursor can be
    // checked on the next line without pumping events.
    SendMessage(f->Handle(), KVM_BOARD_ENTER, 0, 0);
    EXPECT_EQ(f->pnl_velpaint->property("cursor_name").toString(), QString::fromLatin1(r.cursor));
    EXPECT_EQ(f->pnl_velpaint->cursor().shape(), Qt::BitmapCursor);
    EXPECT_EQ(f->pnl_velpaint->cursor().pixmap().toImage(), board_cursor(r.tool).pixmap().toImage());
    SendMessage(f->Handle(), KVM_BOARD_LEAVE, 0, 0);
    // Qt sets this attribute when a widget is given a cursor of its own and clears it when that
    // cursor is unset, so false means the panel uses its parent's cursor again.
    EXPECT_FALSE(f->pnl_velpaint->testAttribute(Qt::WA_SetCursor)) << "the default cursor again";
  }
  // The four pictures differ, and the eraser button's tool shows the eraser.
  for (int a = 0; a < 4; ++a)
    for (int b = a + 1; b < 4; ++b) EXPECT_NE(board_cursor(a).pixmap().toImage(), board_cursor(b).pixmap().toImage());
  // The loop left the board on the filled rectangle, so the eraser's cursor can only come from
  // this click on button 10.
  TMessage erase{KVM_TOOLBAR_CLICK, 10, 0};
  f->WndProc(erase);
  SendMessage(f->Handle(), KVM_BOARD_ENTER, 0, 0);
  EXPECT_EQ(f->pnl_velpaint->property("cursor_name").toString(), QStringLiteral("PAINT_ERASE"));
  delete f;
}

// Covers both halves of a quick reply: the menu is asked for at the right place, then a chosen
// phrase arrives as a file path and its text, font and emoticons reach the editor.
TEST_F(ChatPictures, TheQuickReplyMenuOpensUnderItsButtonAndAChoiceIsInserted) {
  std::vector<std::pair<HWND, QPoint>> menus;
  kv_test::main_hooks().quick_reply_menu_ = [&](HWND owner, int x, int y) { menus.emplace_back(owner, QPoint(x, y)); };
  Tfrm_messageform* f = make(0, 2);
  f->rhv_edit->content.program_folder_override = build_program_folder();  // the emoticons' pictures
  f->show();
  TMessage tool{KVM_TOOLBAR_CLICK, 6, 0};
  f->WndProc(tool);
  ASSERT_EQ(menus.size(), 1u);
  EXPECT_EQ(menus[0].first, f->Handle());
  const TButtonRect r = f->edit_toolbar->get_button_rect(6);
  // The lower left corner of the button in screen coordinates: with a top of 2 and a height of 22,
  // the menu opens at y 24 of the painted area.
  EXPECT_EQ(menus[0].second, f->pbx_drawtalkbg->mapToGlobal(QPoint(r.left, r.top + r.height)));

  // The phrases: one with its font kept in fontfmt.ini, one without.
  const std::string folder = user_file("fastreply/");
  QDir().mkpath(QString::fromStdString(folder));
  std::ofstream(folder + "a1.txt", std::ios::binary) << "see you /dm";
  std::ofstream(folder + "b2.txt", std::ios::binary) << "plain";
  // The section is the phrase file's name without its extension, so this font belongs to a1.txt
  // alone. The -20 in it is the size the first row expects, while b2 has no section and falls back
  // to the default font.
  std::ofstream(folder + "fontfmt.ini", std::ios::binary) << "[a1]\nfont=Serif Face^-20^255^0^0^1^0^1^|\n";
  struct Row {
    const char* what;
    std::string file;
    const char16_t* text;  // the editor's message text after it
    int size;              // the editor's font size after it (0: unchanged, 1: the default font's)
    bool italic;
  } rows[] = {
      {"a phrase in its own font, the emoticon code as its picture", folder + "a1.txt", u"see you /dm", -20, true},
      {"a missing file inserts nothing and keeps the font", folder + "gone.txt", u"", 0, false},
      {"a phrase without a font gets the default one", folder + "b2.txt", u"plain", 1, false},
  };
  // The font expected for a phrase without its own: the user's default where the options have one,
  // else the one parsed from kDefaultFontSpec.
  tag_font_data default_font{};
  if (g_optiondata != nullptr && g_optiondata->get_default_font() != nullptr) {
    default_font = *g_optiondata->get_default_font();
  } else {
    ASSERT_TRUE(parse_font_spec_wide(kDefaultFontSpec, default_font));
  }
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    f->rhv_edit->clear_all();
    // Read after the editor is cleared and before the phrase arrives, so that a row of size 0 can
    // show that a missing file left the font as it was.
    tag_font_data before{};
    Trhv_edit().get_font(f->rhv_edit, before);
    KVM_FAST_REPLY_CHOSEN.post(f->Handle(), std::make_unique<std::string>(row.file));
    QCoreApplication::processEvents();
    std::u16string text;
    Trhv_edit().get_message_text(f->rhv_edit, text, 8192);
    // The text is expected with the code "/dm" in it even though the editor draws the code as a
    // picture.
    EXPECT_EQ(text, row.text);
    tag_font_data font{};
    Trhv_edit().get_font(f->rhv_edit, font);
    // 0 compares with the font before the phrase, 1 with the default font, and any other value is
    // the size itself, such as -20. The italic check below follows the same choice, so a row's
    // italic field is read only in the last case.
    EXPECT_EQ(font.size, row.size == 0 ? before.size : row.size == 1 ? default_font.size : row.size);
    EXPECT_EQ(font.italic != 0, row.size == 0   ? before.italic != 0
                                : row.size == 1 ? default_font.italic != 0
                                                : row.italic);
  }
  f->rhv_edit->clear_all();
  KVM_FAST_REPLY_CHOSEN.post(f->Handle(), std::make_unique<std::string>(folder + "a1.txt"));
  // Waits for the picture rather than checking after one turn of the event loop, so it does not
  // matter how many turns the phrase needs to be inserted.
  ASSERT_TRUE(kv_test::pump_until([&] { return pictures_in(f->rhv_edit) == 1; })) << "the code drawn as its picture";
  EXPECT_TRUE(f->but_sendmsg->isEnabled());
  delete f;
}

// Sending from the voice page with no clip must end in a single message box. The recording sender
// must not have been called, so no empty message goes out.
TEST_F(ChatPictures, AVoicePageWithoutAClipIsRefused) {
  Tfrm_messageform* f = make(0, 2);
  f->select_page(Tfrm_messageform::kPageVoice);
  f->send_from_editor();
  ASSERT_EQ(dialogs_.boxes.size(), 1u);
  EXPECT_EQ(dialogs_.boxes[0].text, text("messageform_msgbox2"));
  EXPECT_TRUE(sent_.empty());
  delete f;
}

}  // namespace
}  // namespace kv
