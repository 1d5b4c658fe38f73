// The hover card, the large photo pop-up and the own photo chooser, in the default skin with the
// English texts: the card's texts and state, the pop-up's size and place, and the chooser's
// gallery, its additions and the upload of the own photo.
#include <QBuffer>
#include <QFile>
#include <QImage>
#include <QJsonObject>
#include <QPainter>

#include "client/people/card_form.h"
#include "client/people/photo_form.h"
#include "client/people/selectphoto_form.h"
#include "client/people/tests/people_test_support.h"
#include "client/platform/message_numbers.h"
#include "client/platform/test_control.h"
#include "client/platform/tests/test_app.h"
#include "client/session/tests/packet_recorder.h"
#include "client/skin/photoview.h"
#include "client/skin/tests/recording_main_host.h"
#include "framework/commands.h"
#include "framework/profile_packets.h"
#include "framework/utils.h"
#include "testkit/eventually.h"

namespace kv {
namespace {

// A one-pixel GIF (Qt reads GIF but does not write it).
const char kGif[] =
    "GIF89a\x01\x00\x01\x00\x80\x00\x00\xff\xff\xff\x00\x00\x00!\xf9\x04\x01\x00\x00\x00\x00,"
    "\x00\x00\x00\x00\x01\x00\x01\x00\x00\x02\x02D\x01\x00;";

// A picture file of the given size and format ("PNG", "JPG", "GIF", "BMP"; a GIF is 1 x 1).
QString write_picture(const std::string& path, int w, int h, const char* format, QColor colour = QColor(40, 120, 200)) {
  if (std::string(format) == "GIF") {
    QFile gif(QString::fromStdString(path));
    EXPECT_TRUE(gif.open(QIODevice::WriteOnly));
    gif.write(kGif, sizeof kGif - 1);
    return gif.fileName();
  }
  QImage image(w, h, QImage::Format_RGB32);
  image.fill(colour);
  QPainter(&image).fillRect(0, 0, w / 2, h / 2, Qt::yellow);
  const QString file = QString::fromStdString(path);
  EXPECT_TRUE(image.save(file, format)) << path;
  return file;
}

class PhotoFormsTest : public AccountDialogTest {
 protected:
  void SetUp() override {
    AccountDialogTest::SetUp();
    run_base_->photo_dir = dir_.file("photo");
    run_base_->photo_dir_s = run_base_->photo_dir + "/";
    QDir().mkpath(QString::fromStdString(run_base_->photo_dir));
    QDir().mkpath(QString::fromStdString(dir_.file("program/misc/default")));
    write_picture(dir_.file("program/misc/default/male.png"), 32, 32, "PNG", Qt::darkBlue);
    write_picture(dir_.file("program/misc/default/female.png"), 32, 32, "PNG", Qt::darkRed);
  }
};

TEST(PhotoPopupLayout, SizeAndPlace) {
  const QSize screen(1920, 1080);
  const struct {
    const char* what;
    QSize picture;
    QRect anchor;
    bool place_right;
    QSize shown;
    QRect form;
  } rows[] = {
      // 600 pixels free on either side of the anchor: 2000 x 1000 becomes 560 x 280.
      {"too wide for the room", {2000, 1000}, {600, 100, 720, 400}, false, {560, 280}, {20, 100, 580, 300}},
      {"fits: left of the anchor", {100, 80}, {600, 100, 720, 400}, false, {100, 80}, {480, 100, 120, 100}},
      {"fits: right when asked", {100, 80}, {600, 100, 720, 400}, true, {100, 80}, {1320, 100, 120, 100}},
      // Taller than the screen: 1040 high, the width in proportion.
      {"too tall for the screen", {300, 2000}, {600, 100, 720, 400}, true, {156, 1040}, {1320, 10, 176, 1060}},
      // Near the bottom: moved up to end 10 pixels above the screen's bottom.
      {"near the bottom", {200, 280}, {1000, 1000, 300, 60}, false, {200, 280}, {780, 770, 220, 300}},
      // No room on the left: the right edge of the anchor.
      {"narrow left room", {200, 100}, {100, 100, 300, 300}, false, {200, 100}, {400, 100, 220, 120}},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.what);
    const tag_photo_layout l = photo_popup_layout(r.picture, r.anchor, screen, r.place_right);
    EXPECT_EQ(l.picture, r.shown);
    EXPECT_EQ(l.form, r.form);
    EXPECT_EQ(l.stretched, r.shown != r.picture);
  }
}

TEST_F(PhotoFormsTest, CardTextsAndTheStateAtTheOnlineLimit) {
  tag_user_data u;
  u.uid = 21;
  u.name = u"Zoë Example";
  u.tel = u"555-0101";
  u.mobile = u"555-0199";
  u.jobs = u"Engineer";
  const struct {
    uint16_t status;
    uint32_t limit;
    uint32_t shown;
    const char* word;
  } rows[] = {
      {0, 3, 0, "Online"}, {2, 3, 2, "Busy"}, {3, 3, 4, "Offline"}, {3, 4, 3, "Invisible"}, {4, 4, 4, "Offline"},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.status * 10 + r.limit);
    u.status = r.status;
    const tag_card_texts t = make_card_texts(u, u"Sales", r.limit);
    EXPECT_EQ(t.state_number, r.shown);
    EXPECT_EQ(t.state, u"Status: " + QString::fromLatin1(r.word).toStdU16String());
  }
  const tag_card_texts t = make_card_texts(u, u"", 3);
  EXPECT_EQ(t.name, u"Name: Zoë Example");
  EXPECT_EQ(t.tel, u"Phone: 555-0101");
  EXPECT_EQ(t.dept, u"Department: ");
  // A pattern value is data: a name with % signs prints as it stands.
  u.name = u"100%s %d";
  EXPECT_EQ(make_card_texts(u, u"", 3).name, u"Name: 100%s %d");
}

TEST_F(PhotoFormsTest, CardAsksAboutAnUncheckedPhotoOnHoverAndClosesOutsideItself) {
  auto* fresh = new tag_user_data;
  fresh->uid = 21;
  fresh->name = u"Zoë";
  fresh->status = 0;
  tag_user_data* u = directory_.users.add_or_update(fresh);
  kvtest::PacketRecorder sent;
  // The users the photo checks (30) asked about, in order.
  const auto checks = [&] {
    std::vector<uint32_t> out;
    for (const auto& p : sent.packets_of(kCmdPhotoCheck)) {
      tag_photo_crc_fields asked;
      if (read_photo_crc(p.data(), p.size(), kPhotoCheckLeast, asked)) out.push_back(asked.uid);
    }
    return out;
  };
  std::vector<uint32_t> views;
  auto* card = create_form<Tfrm_cardform>(0, false);
  g_cardform = card;
  card->request_photo_view = [&](uint32_t uid, HWND) { views.push_back(uid); };
  card->show_user(21);
  EXPECT_FALSE(card->photo_present());
  EXPECT_EQ(card->height(), Tfrm_cardform::kHeight);
  KVM_PHOTO_HOVER_IN.perform(card, 0);
  EXPECT_EQ(checks(), (std::vector<uint32_t>{21}));
  EXPECT_EQ(views, (std::vector<uint32_t>{21}));
  // A checked photo whose large file exists: no question.
  write_picture(run_base_->get_photo_path(21, false), 90, 90, "PNG");
  u->photo_checked = 1;
  card->show_user(21);
  EXPECT_TRUE(card->photo_present());
  KVM_PHOTO_HOVER_IN.perform(card, 0);
  EXPECT_EQ(checks().size(), 1u);
  EXPECT_EQ(views.size(), 2u);
  // The closing timer closes it only once the pointer is outside (edges count as inside).
  card->move(100, 100);
  QPoint pointer(100 + card->width(), 100 + card->height());
  card->cursor_pos = [&] { return pointer; };
  card->tmr_closeselfTimer();
  settle();
  ASSERT_EQ(g_cardform, card);
  pointer = QPoint(99, 150);
  card->tmr_closeselfTimer();
  settle();
  EXPECT_EQ(g_cardform, nullptr);
}

TEST_F(PhotoFormsTest, PopupShowsMissingCorruptAndGoodPicturesAndClosesOnEscape) {
  const QSize screen(1920, 1080);
  auto open = [&](const std::string& path) {
    if (g_photoform == nullptr) g_photoform = create_form<Tfrm_photoform>();
    g_photoform->anchor_rect = [](HWND) { return QRect(600, 100, 720, 400); };
    g_photoform->screen_size = [&] { return screen; };
    g_photoform->set_file(21, QString::fromStdString(path));
    g_photoform->show_beside(1, false);
    settle();
    return g_photoform;
  };
  // A missing file closes the pop-up.
  EXPECT_EQ(open(dir_.file("photo/none.png")), nullptr);
  // A cut picture shows the default picture, no crash.
  {
    QFile f(QString::fromStdString(dir_.file("photo/cut.png")));
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    f.write("\x89PNG\r\n\x1a\n\0\0\0\rIHDR", 16);
  }
  Tfrm_photoform* p = open(dir_.file("photo/cut.png"));
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(p->layout().picture, QSize(32, 32));
  write_picture(dir_.file("photo/big.png"), 2000, 1000, "PNG");
  p = open(dir_.file("photo/big.png"));
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(p->layout().picture, QSize(560, 280));
  EXPECT_EQ(p->size(), QSize(580, 300));
  EXPECT_EQ(p->img_photo->geometry(), QRect(10, 10, 560, 280));
  TWMKey esc{VK_ESCAPE, 0};
  bool handled = false;
  p->FormShortCut(esc, handled);
  settle();
  EXPECT_TRUE(handled);
  EXPECT_EQ(g_photoform, nullptr);
}

class PhotoChooserTest : public PhotoFormsTest {
 protected:
  void SetUp() override {
    PhotoFormsTest::SetUp();
    QDir().mkpath(QString::fromStdString(dir_.file("program/misc/photo")));
    write_picture(dir_.file("program/misc/photo/a_shipped.png"), 100, 100, "PNG");
    write_picture(dir_.file("program/misc/photo/b_shipped.jpg"), 120, 90, "JPG");
    QFile(QString::fromStdString(dir_.file("program/misc/photo/notes.txt"))).open(QIODevice::WriteOnly);
  }
  Tfrm_selectphotoform* open() {
    g_selectphotoform = create_form<Tfrm_selectphotoform>(0);
    g_selectphotoform->upload = [this](HWND owner, const std::string& file, const std::string& target) {
      uploads.push_back(file);
      targets.push_back(target);
      upload_owner = owner;
    };
    return g_selectphotoform;
  }
  std::vector<std::string> uploads, targets;
  HWND upload_owner = 0;
};

// The chooser is one of the registered forms the main window tells of a language change (2024) and
// of a skin change (2094), as its language and skin menus do: it takes the new language's texts
// and the new skin's button faces.
TEST_F(PhotoChooserTest, ItFollowsALanguageAndASkinChange) {
  Tfrm_selectphotoform* f = open();
  f->Show();
  settle();
  auto tell_forms = [](UINT msg) {
    for (const tag_form_entry* e : g_vclcommon->get_form_list())
      if (e != nullptr && e->form != nullptr) SendMessage(e->form->Handle(), msg, 0, 0);
  };
  bool listed = false;
  for (const tag_form_entry* e : g_vclcommon->get_form_list()) listed = listed || e->form == f;
  ASSERT_TRUE(listed) << "the chooser is not in the form registry";
  EXPECT_EQ(f->but_ok->text(), QStringLiteral("OK"));

  Tres_langres chinese;
  chinese.set_lang_dir(std::string(KV_SOURCE_LANG_DIR) + "/2052/");
  ASSERT_TRUE(chinese.load_language_file());
  g_langres = &chinese;
  tell_forms(KVM_LANGUAGE_CHANGED);
  EXPECT_EQ(f->but_ok->text(), QString::fromUtf8("\u786e\u5b9a"));
  EXPECT_EQ(f->Caption.get(), QString::fromUtf8("\u9009\u62e9\u5934\u50cf"));
  g_langres = &look_.lang;
  tell_forms(KVM_LANGUAGE_CHANGED);
  EXPECT_EQ(f->but_ok->text(), QStringLiteral("OK"));

  const QImage before = f->but_ok->grab().toImage();
  Tres_skinres green;
  green.set_folder(std::string(KV_SOURCE_SKIN_DIR) + "../green/");
  ASSERT_TRUE(green.load_skin());
  g_skinres = &green;
  tell_forms(KVM_SKIN_CHANGED);
  settle();
  EXPECT_NE(f->but_ok->grab().toImage(), before) << "the button keeps the old skin's face";
  g_skinres = &look_.skin;
  tell_forms(KVM_SKIN_CHANGED);
  settle();
  EXPECT_EQ(f->but_ok->grab().toImage(), before);
  f->Close();
  settle();
}

TEST_F(PhotoChooserTest, GalleryAdditionsAreNamedConvertedAndDeletable) {
  Tfrm_selectphotoform* f = open();
  ASSERT_EQ(f->pictures().size(), 2u);  // the text file is no picture
  EXPECT_EQ(f->selected_index(), 0);
  const struct {
    const char* what;
    const char* format;
    const char* source;
    const char* ending;
  } rows[] = {
      {"a JPEG becomes PNG", "JPG", "src/holiday.jpg", ".png"},
      {"a GIF is copied", "GIF", "src/wave.gif", ".gif"},
      {"a bitmap becomes PNG", "BMP", "src/old.bmp", ".png"},
  };
  QDir().mkpath(QString::fromStdString(dir_.file("src")));
  for (const auto& r : rows) {
    SCOPED_TRACE(r.what);
    const QString source = write_picture(dir_.file(r.source), 80, 60, r.format);
    ASSERT_TRUE(f->add_picture_file(source));
    const tag_photo_item& added = *f->pictures().back();
    EXPECT_TRUE(added.name.startsWith(QStringLiteral("vel_") + QFileInfo(source).completeBaseName()))
        << added.name.toStdString();
    EXPECT_TRUE(added.name.endsWith(QString::fromLatin1(r.ending)));
    EXPECT_TRUE(added.path.startsWith(QString::fromStdString(f->gallery_folder())));
    EXPECT_FALSE(added.thumbnail.isNull());
    EXPECT_EQ(f->selected_index(), static_cast<int>(f->pictures().size()) - 1);
    EXPECT_TRUE(QFile::exists(source));  // the source stays
    if (QString::fromLatin1(r.ending) == QStringLiteral(".gif")) {
      EXPECT_EQ(file_crc32(added.path.toStdString()), file_crc32(source.toStdString()));
    } else {
      QFile probe(added.path);
      ASSERT_TRUE(probe.open(QIODevice::ReadOnly));
      EXPECT_EQ(probe.read(4), QByteArray("\x89PNG", 4));
    }
  }
  // Nothing is written beside the shipped pictures.
  EXPECT_EQ(QDir(QString::fromStdString(dir_.file("program/misc/photo"))).entryList(QDir::Files).size(), 3);
  // A text file is no picture.
  QFile(QString::fromStdString(dir_.file("src/readme.txt"))).open(QIODevice::WriteOnly);
  EXPECT_FALSE(f->add_picture_file(QString::fromStdString(dir_.file("src/readme.txt"))));
  EXPECT_EQ(f->pictures().size(), 5u);
  // Delete takes the selected addition and its file; a shipped picture stays.
  const QString last = f->pictures().back()->path;
  f->but_deleteClick(nullptr);
  EXPECT_FALSE(QFile::exists(last));
  EXPECT_EQ(f->pictures().size(), 4u);
  EXPECT_EQ(f->selected_index(), 0);
  f->but_deleteClick(nullptr);
  EXPECT_EQ(f->pictures().size(), 4u);
  EXPECT_TRUE(QFile::exists(QString::fromStdString(dir_.file("program/misc/photo/a_shipped.png"))));
  // A new dialog lists the additions again.
  f->Close();
  settle();
  EXPECT_EQ(open()->pictures().size(), 4u);
  g_selectphotoform->Close();
}

// A picture that does not decode (cut short, empty, stating more pixels than the bound) is no
// choice: the list leaves it out, and the one chosen with Browse is told and not added.
TEST_F(PhotoChooserTest, APictureThatDoesNotDecodeIsNotOffered) {
  QByteArray whole;
  {
    QFile in(write_picture(dir_.file("whole.png"), 60, 40, "PNG"));
    ASSERT_TRUE(in.open(QIODevice::ReadOnly));
    whole = in.readAll();
  }
  auto file = [&](const std::string& path, const QByteArray& bytes) {
    QFile out(QString::fromStdString(path));
    EXPECT_TRUE(out.open(QIODevice::WriteOnly));
    out.write(bytes);
    return QString::fromStdString(path);
  };
  file(dir_.file("program/misc/photo/c_cut.png"), whole.left(whole.size() / 2));
  file(dir_.file("program/misc/photo/d_empty.png"), QByteArray());
  Tfrm_selectphotoform* f = open();
  f->setObjectName(QStringLiteral("chooser"));
  f->Show();
  ASSERT_EQ(f->pictures().size(), 2u) << "only the two whole pictures are listed";
  const struct {
    const char* what;
    QString path;
    bool added;
  } rows[] = {
      {"a cut-short PNG", file(dir_.file("cut.png"), whole.left(whole.size() / 2)), false},
      {"a whole PNG", QString::fromStdString(dir_.file("whole.png")), true},
  };
  TestControl control;
  for (const auto& r : rows) {
    SCOPED_TRACE(r.what);
    const size_t listed = f->pictures().size(), boxes = box_count();
    dialogs_.next_path = r.path;
    ASSERT_TRUE(control
                    .handle({{QStringLiteral("cmd"), QStringLiteral("click")},
                             {QStringLiteral("window"), QStringLiteral("chooser")},
                             {QStringLiteral("control"), QStringLiteral("but_browse")}})
                    .value(QStringLiteral("ok"))
                    .toBool());
    if (r.added) {
      EXPECT_TRUE(kv_test::pump_until([&] { return f->pictures().size() == listed + 1; }));
      EXPECT_EQ(box_count(), boxes);
    } else {
      ASSERT_TRUE(kv_test::pump_until([&] { return box_count() == boxes + 1; })) << "told";
      EXPECT_EQ(last_box(), QStringLiteral("This picture cannot be read."));
      EXPECT_EQ(f->pictures().size(), listed);
    }
  }
  f->Close();
  settle();
}

// A capture: the dialog steps aside, the capture window opens for it, and the captured picture
// (a temporary file) becomes a gallery entry and is deleted.
TEST_F(PhotoChooserTest, ACaptureAddsItsPictureAndRemovesTheTemporaryFile) {
  Tfrm_selectphotoform* f = open();
  HWND asked = 0;
  kv_test::main_hooks().start_photo_capture_ = [&](HWND owner) { asked = owner; };
  f->but_captureClick(nullptr);
  EXPECT_TRUE(kvtest::eventually([&] {
    QCoreApplication::processEvents();
    return asked != 0;
  }));
  EXPECT_EQ(asked, f->Handle());
  kv_test::reset_main_hooks();
  const QString shot = write_picture(dir_.file("capture.png"), 50, 40, "PNG");
  const std::u16string wide = shot.toStdU16String();
  KVM_CAPTURE_DONE.perform(f, wide.c_str());
  ASSERT_EQ(f->pictures().size(), 3u);
  EXPECT_TRUE(f->pictures().back()->name.startsWith(QStringLiteral("vel_capture")));
  EXPECT_EQ(f->selected_index(), 2);
  EXPECT_FALSE(QFile::exists(shot));
  f->Close();
}

TEST_F(PhotoChooserTest, DroppedPicturesAddOneEntryEachTheLastSelected) {
  Tfrm_selectphotoform* f = open();
  QDir().mkpath(QString::fromStdString(dir_.file("drop/folder.png")));
  QStringList dropped{write_picture(dir_.file("drop/one.png"), 40, 40, "PNG"),
                      QString::fromStdString(dir_.file("drop/folder.png")),  // a folder
                      write_picture(dir_.file("drop/two.jpg"), 40, 40, "JPG"),
                      QString::fromStdString(dir_.file("drop/missing.png")),
                      write_picture(dir_.file("drop/three.gif"), 40, 40, "GIF")};
  f->on_drop_files(dropped);
  ASSERT_EQ(f->pictures().size(), 5u);
  EXPECT_EQ(f->selected_index(), 4);
  EXPECT_TRUE(f->pictures()[2]->name.startsWith(QStringLiteral("vel_one")));
  EXPECT_TRUE(f->pictures()[4]->name.startsWith(QStringLiteral("vel_three")));
  f->Close();
}

TEST_F(PhotoChooserTest, ConfirmUploadsAndTheUploadedPictureBecomesTheOwnPhoto) {
  Tfrm_selectphotoform* f = open();
  f->select_item(1);  // the shipped JPEG: sent as a PNG made in the gallery folder
  f->tvw_photolistDblClick(nullptr);
  ASSERT_EQ(uploads.size(), 1u);
  EXPECT_EQ(targets[0], "7");
  EXPECT_EQ(upload_owner, f->Handle());
  const QString sent = QString::fromStdString(uploads[0]);
  EXPECT_TRUE(sent.endsWith(QStringLiteral(".png")));
  EXPECT_TRUE(sent.startsWith(QString::fromStdString(f->gallery_folder())));
  EXPECT_TRUE(QFile::exists(QString::fromStdString(dir_.file("program/misc/photo/b_shipped.jpg"))));
  // The selection changes while the upload runs; the uploaded picture is still the one set.
  f->select_item(0);
  f->Perform(KVM_PHOTO_UPLOADED, 0, 0);
  const std::string large = run_base_->get_photo_path(7, false);
  const std::string small = run_base_->get_photo_path(7, true);
  EXPECT_EQ(file_crc32(large), file_crc32(uploads[0]));
  EXPECT_EQ(QImage(QString::fromStdString(small)).size(), QSize(64, 64));
  settle();
  EXPECT_EQ(g_selectphotoform, nullptr);
}

TEST_F(PhotoChooserTest, ThePictureThatIsTheOwnPhotoUploadsNothingAndClosesAfterASecond) {
  QFile::copy(QString::fromStdString(dir_.file("program/misc/photo/a_shipped.png")),
              QString::fromStdString(run_base_->get_photo_path(7, false)));
  Tfrm_selectphotoform* f = open();
  f->select_item(0);
  f->tvw_photolistDblClick(nullptr);
  EXPECT_TRUE(uploads.empty());
  EXPECT_FALSE(f->isVisible());
  EXPECT_FALSE(f->own_crc().empty());
  EXPECT_NE(g_selectphotoform, nullptr);  // not at once
  EXPECT_TRUE(kvtest::eventually([] {
    QCoreApplication::processEvents();
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    return g_selectphotoform == nullptr;
  }));
  // Without any selection nothing is uploaded either; the upload-cancelled notice changes nothing.
  f = open();
  f->tvw_photolist->setCurrentItem(nullptr);
  EXPECT_FALSE(f->upload_selected_photo());
  f->Perform(KVM_UPLOAD_CANCELLED, 0, 0);
  EXPECT_NE(g_selectphotoform, nullptr);
  EXPECT_FALSE(f->set_selected_as_own());
  f->Close();
}

}  // namespace
}  // namespace kv
