/*
 * Lets the user choose a picture for their own photo from a shipped gallery and a private one, add
 * pictures by browsing, dropping or capturing, and upload the choice. Tree rows and picture
 * records run in parallel, so a row's index finds its record. Confirming compares the file's
 * checksum with the installed photo's and hands the file to an uploader. The result comes back as
 * a window message: WndProc installs the uploaded file locally, notifies the owner window, sends
 * the new checksum and closes the dialog. Skin, language and option messages refresh the open
 * dialog in place.
 */
#include "client/people/selectphoto_form.h"

#include <sys/stat.h>
#include <QDir>
#include <QDragEnterEvent>
#include <QDropEvent>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonObject>
#include <QMimeData>
#include <QPainter>
#include <QTimer>
#include <QUrl>

#include <algorithm>

#include "client/foundation/fun_commoncc.h"
#include "client/foundation/gui/picture_scaler.h"
#include "client/foundation/langres.h"
#include "client/foundation/optiondata.h"
#include "client/foundation/run_base.h"
#include "client/foundation/vcl/vclcommon.h"
#include "client/platform/message_numbers.h"
#include "client/platform/picture_read.h"
#include "client/platform/services.h"
#include "client/session/packet_sender.h"
#include "client/session/ptl_protocol.h"
#include "client/session/run_net.h"
#include "client/skin/dialog_skin.h"
#include "client/skin/kvpaintbox.h"
#include "client/skin/main_host.h"
#include "client/skin/photoview.h"
#include "client/skin/skinres.h"
#include "framework/utils.h"
#include "platform/codepage.h"
#include "platform/log.h"
#include "platform/paths.h"

namespace kv {

// The current dialog, or null. FormClose and the destructor clear it only while it still points to
// the instance going away, so a late destruction can't wipe the pointer to a newer dialog.
Tfrm_selectphotoform* g_selectphotoform = nullptr;

namespace {

// The picture types the gallery takes: bitmap, GIF, JPEG, PNG, TIFF.
int picture_type(const QString& path) { return Tfun_commoncc::get_image_type(path.toStdU16String(), nullptr); }
// Type codes below 5 are accepted and anything from 5 up is refused. add_picture_file and
// but_browseClick test the same bound, and the code 1 stands for GIF and 3 for PNG wherever a file
// is copied or uploaded, so a change to the numbering must reach all of these places.
bool known_picture(const QString& path) { return picture_type(path) < 5; }

// Keeps generated file names apart, so that two additions with the same base name, or two
// conversions, don't overwrite each other in the gallery folder.
QString unique_text() {
  std::u16string text;
  Tfun_commoncc::new_unique_name(text);
  return QString::fromStdU16String(text);
}

// Copies a file over any file of the target's name (a temporary name, then renamed).
bool copy_over(const QString& source, const QString& target) {
  // The whole source is read before the target is touched, so a failed read leaves an existing
  // target as it was. Mode 0600 keeps the copy private to the user.
  std::string bytes;
  if (!read_file(source.toStdString(), bytes)) return false;
  return write_file_atomic(target.toStdString(), bytes, 0600);
}

}  // namespace

// Makes the picture the local photo of my_uid in two sizes. It is decoded first only as a check;
// the large photo is a byte-for-byte copy, so its checksum equals that of the source, which
// upload_selected_photo relies on when it looks for an unchanged choice.
bool install_own_photo(const QString& source) {
  if (g_run_base == nullptr || !QFileInfo(source).isFile()) return false;
  const QImage picture(source);
  if (picture.isNull()) return false;
  if (!make_dirs(g_run_base->get_photo_dir(false))) return false;
  const std::string large = g_run_base->get_photo_path(g_run_base->my_uid, false);
  const std::string small = g_run_base->get_photo_path(g_run_base->my_uid, true);
  std::string bytes;
  if (!read_file(source.toStdString(), bytes) || !write_file_atomic(large, bytes, 0600)) return false;
  // The small photo is the 64 x 64 block the picture covers (scaled and cut, never stretched).
  Tfun_imagezoom zoom;
  // Reads the large photo just written, so this must follow the write above.
  if (!zoom.zoom_file(utf8_to_utf16(large), utf8_to_utf16(small), 64, 64)) return false;
  // zoom_file created this file itself, so the mode is set afterwards to match the 0600 of the
  // large photo.
  return ::chmod(small.c_str(), 0600) == 0;
}

// Builds the controls, then fills the lists. An empty folder argument is replaced by misc/photo
// under the program folder (shipped) or the application data folder (gallery). Without g_run_base
// it stays empty, and then load_picture_folder loads nothing and add_picture_file refuses.
Tfrm_selectphotoform::Tfrm_selectphotoform(HWND owner_window, const std::string& shipped_folder,
                                           const std::string& gallery_folder)
    : TFormSkinParent(nullptr),
      owner_window_(owner_window),
      shipped_folder_(shipped_folder),
      gallery_folder_(gallery_folder) {
  if (shipped_folder_.empty() && g_run_base != nullptr)
    shipped_folder_ = join_path(g_run_base->program_folder(), "misc/photo");
  if (gallery_folder_.empty() && g_run_base != nullptr)
    gallery_folder_ = join_path(g_run_base->appdata_folder(), "misc/photo");
  const int top = title_height;
  setAcceptDrops(true);
  tvw_photolist = make<TTreeView>("tvw_photolist");
  // The layout numbers are measured from the top of a window with a 29 pixel title; subtracting 29
  // and adding the real title height moves them along with the skin. With a title of 40 the list
  // starts at 40 + 183 - 29 = 194.
  tvw_photolist->SetBounds(14, top + 183 - 29, 250, 310);
  tvw_photolist->setIconSize(QSize(34, 34));
  tvw_photolist->setRootIsDecorated(false);
  tvw_photolist->setUniformRowHeights(true);
  tvw_photolist->setTextElideMode(Qt::ElideRight);
  tvw_photolist->setStyleSheet(
      QStringLiteral("QTreeView { border: 1px solid #96aac8; }"
                     "QTreeView::item { height: 42px; padding-left: 4px; }"
                     "QTreeView::item:hover { border: 1px solid #4b78aa; color: #0000ff; }"
                     "QTreeView::item:selected { background: #4b78aa; color: white; }"));
  QObject::connect(tvw_photolist, &QTreeWidget::itemClicked, this, [this] { tvw_photolistClick(tvw_photolist); });
  // Arrow keys change the current row without a click, so the preview needs this signal as well. A
  // click on another row fires both signals and merely loads the same preview twice.
  QObject::connect(tvw_photolist, &QTreeWidget::currentItemChanged, this,
                   [this] { tvw_photolistClick(tvw_photolist); });
  QObject::connect(tvw_photolist, &QTreeWidget::itemDoubleClicked, this,
                   [this] { tvw_photolistDblClick(tvw_photolist); });
  // Each row gives the member to fill, the object name, the y position on the 29 pixel title basis
  // and the click handler. OK shares its handler with a double click on the list, so both confirm
  // in the same way.
  const struct {
    TkvFlatButton** button;
    const char* name;
    int y;
    void (Tfrm_selectphotoform::*handler)(TObject*);
  } buttons[] = {
      {&but_browse, "but_browse", 183, &Tfrm_selectphotoform::but_browseClick},
      {&but_capture, "but_capture", 228, &Tfrm_selectphotoform::but_captureClick},
      {&but_delete, "but_delete", 281, &Tfrm_selectphotoform::but_deleteClick},
      {&but_ok, "but_ok", 420, &Tfrm_selectphotoform::tvw_photolistDblClick},
      {&but_cancel, "but_cancel", 467, &Tfrm_selectphotoform::but_cancelClick},
  };
  for (const auto& b : buttons) {
    *b.button = make<TkvFlatButton>(b.name);
    (*b.button)->SetBounds(274, top + b.y - 29, 85, 26);
    (*b.button)->OnClick = method(this, b.handler);
  }
  preview = new Tgui_photoview(this, false, Handle());
  preview->setObjectName(QStringLiteral("preview"));
  preview->resize(128, 128);
  preview->Tag = 1;
  preview->set_notify_hover(true);
  own_view = new Tgui_photoview(this, true, Handle());
  own_view->setObjectName(QStringLiteral("own_view"));
  own_view->Tag = 0;
  own_view->set_notify_hover(true);
  own_view->OnClick = [this](TObject*) { own_view->on_click(); };
  resize(kClientWidth, top + kClientHeight - 29);
  skin_dialog(this, {but_browse, but_capture, but_delete, but_ok, but_cancel});
  take_skin_colour();
  if (g_vclcommon != nullptr) g_vclcommon->register_form(kFormKindOther, this, false);
  // The frames sit beside the shipped gallery (misc/default next to misc/photo).
  const QString frames = QDir::cleanPath(QString::fromStdString(shipped_folder_) + QStringLiteral("/../default/"));
  // cleanPath drops the trailing slash, which is why the file names begin with one: a shipped
  // folder of /opt/x/misc/photo gives /opt/x/misc/default, then /opt/x/misc/default/64slt.png.
  frame_64_.load(frames + QStringLiteral("/64slt.png"));
  frame_64_rt_.load(frames + QStringLiteral("/64sltrt.png"));
  frame_128_.load(frames + QStringLiteral("/128slt.png"));
  frame_128_rt_.load(frames + QStringLiteral("/128sltrt.png"));
  // Shipped pictures are loaded first and marked as not removable, so they take the top rows; the
  // user's own follow and may be deleted.
  load_picture_folder(shipped_folder_, false);
  load_picture_folder(gallery_folder_, true);
  show_own_photo();
  load_texts();
  if (!pictures_.empty()) select_item(0);
}

Tfrm_selectphotoform::~Tfrm_selectphotoform() {
  if (g_vclcommon != nullptr) g_vclcommon->unregister_form(kFormKindOther, this);
  if (g_selectphotoform == this) g_selectphotoform = nullptr;
}

// Also run by WndProc on KVM_OPTIONS_APPLIED to pick up a changed photo shape, so everything here
// must bear being repeated on an open dialog.
void Tfrm_selectphotoform::FormCreate(TObject*) {
  fix_dialog_frame(this);
  preview->set_position(15, title_height + 45 - 29);
  preview->show();
  own_view->set_position(but_browse->x(), title_height + 45 - 29);
  own_view->show();
  const bool round = photo_shape_option();
  preview->set_frame_kind(round ? Tgui_photoview::kRoundFrame : 0);
  own_view->set_frame_kind(round ? Tgui_photoview::kRoundFrame : 0);
  apply_frames();
}

void Tfrm_selectphotoform::apply_frames() {
  const bool round = photo_shape_option();
  own_view->set_frame_picture(round ? frame_64_rt_ : frame_64_);
  preview->set_frame_picture(round ? frame_128_rt_ : frame_128_);
  update();
}

void Tfrm_selectphotoform::load_texts() {
  use_language_font(this);
  Caption = dialog_text("selectimageform_title");
  but_browse->setText(dialog_text("selectimageform_but_01"));
  but_delete->setText(dialog_text("selectimageform_but_02"));
  but_ok->setText(dialog_text("selectimageform_but_03"));
  but_cancel->setText(dialog_text("selectimageform_but_04"));
  but_capture->setText(dialog_text("selectimageform_but_05"));
  layout_caption();
}

// Returns null for anything that can't be offered: no regular file, an unknown type or a picture
// that doesn't decode. Callers skip a null and add no row.
std::unique_ptr<tag_photo_item> Tfrm_selectphotoform::load_picture_record(const QString& path, bool removable) const {
  const QFileInfo info(path);
  if (!info.isFile() || !known_picture(path)) return nullptr;
  // A picture that does not decode (cut short, empty, past the pixel bound) is no choice: not listed.
  const QImage picture = read_picture_file(path);
  if (picture.isNull()) return nullptr;
  auto item = std::make_unique<tag_photo_item>();
  item->path = path;
  item->name = info.fileName();
  item->removable = removable;
  // The aspect ratio is ignored, so the icon fills its square: a 340 x 170 picture is squeezed to
  // 34 x 34.
  item->thumbnail = picture.scaled(34, 34, Qt::IgnoreAspectRatio, Qt::SmoothTransformation);
  return item;
}

void Tfrm_selectphotoform::add_item(std::unique_ptr<tag_photo_item> item) {
  auto* row = new QTreeWidgetItem(tvw_photolist);
  row->setText(0, item->name);
  row->setSizeHint(0, QSize(0, kItemHeight));
  QImage thumb = item->thumbnail;
  if (thumb.isNull()) {
    thumb = QImage(34, 34, QImage::Format_RGB32);
    thumb.fill(Qt::white);
  }
  row->setIcon(0, QIcon(QPixmap::fromImage(thumb)));
  row->setToolTip(0, item->path);
  // Keeps the record at the same index as the row made above. Sorting the tree or inserting rows
  // elsewhere would break the pairing that selected_record and but_deleteClick depend on.
  pictures_.push_back(std::move(item));
}

void Tfrm_selectphotoform::load_picture_folder(const std::string& folder, bool removable) {
  if (folder.empty()) return;
  QDir dir(QString::fromStdString(folder));
  const QStringList names = dir.entryList(QDir::Files | QDir::NoDotAndDotDot, QDir::Name);
  for (const QString& name : names) {
    if (auto item = load_picture_record(dir.filePath(name), removable)) add_item(std::move(item));
  }
}

// Takes a picture into the gallery folder under a new name, then lists and selects it. The source
// file is left alone; a caller that wants it gone, as after a capture, removes it itself. Returns
// false if the file is refused or can't be stored.
bool Tfrm_selectphotoform::add_picture_file(const QString& source) {
  const QFileInfo info(source);
  if (!info.isFile() || gallery_folder_.empty()) return false;
  const int type = picture_type(source);
  if (type >= 5) return false;
  if (read_picture_file(source).isNull()) {
    log_warn("photo chooser: %s does not decode", source.toUtf8().constData());
    return false;
  }
  if (!make_dirs(gallery_folder_)) {
    log_error("photo chooser: the gallery folder %s cannot be made", gallery_folder_.c_str());
    return false;
  }
  ::chmod(gallery_folder_.c_str(), 0700);
  const QString folder = QString::fromStdString(gallery_folder_);
  // completeBaseName cuts only the last suffix: my.cat.jpg becomes vel_my.cat, followed by the
  // unique text and .png.
  QString target = folder + QStringLiteral("/vel_") + info.completeBaseName() + unique_text();
  bool ok = false;
  // GIF and PNG are copied unchanged, which keeps a GIF's animation; the other types are saved as
  // PNG. The new suffix follows the detected type, not the source's own suffix.
  if (type == 1 || type == 3) {
    target += type == 1 ? QStringLiteral(".gif") : QStringLiteral(".png");
    ok = copy_over(source, target);
  } else {
    target += QStringLiteral(".png");
    QImage picture(source);
    ok = !picture.isNull() && picture.save(target, "PNG");
  }
  if (!ok) {
    log_error("photo chooser: %s could not be added", source.toUtf8().constData());
    return false;
  }
  if (auto item = load_picture_record(target, true)) add_item(std::move(item));
  // add_item appends, so the new picture is the last row.
  select_item(static_cast<int>(pictures_.size()) - 1);
  return true;
}

void Tfrm_selectphotoform::on_drop_files(const QStringList& paths) {
  // Regular files of a known picture type only; folders, links to nothing and others are skipped.
  for (const QString& path : paths) {
    const QFileInfo info(path);
    if (info.isFile() && known_picture(path)) add_picture_file(path);
  }
}

void Tfrm_selectphotoform::dragEnterEvent(QDragEnterEvent* e) {
  // Any URL is accepted at this stage; dropEvent keeps the local files and on_drop_files sorts out
  // the types.
  if (e->mimeData()->hasUrls()) e->acceptProposedAction();
}

void Tfrm_selectphotoform::dropEvent(QDropEvent* e) {
  QStringList paths;
  for (const QUrl& url : e->mimeData()->urls()) {
    if (url.isLocalFile()) paths << url.toLocalFile();
  }
  on_drop_files(paths);
  e->acceptProposedAction();
}

void Tfrm_selectphotoform::show_own_photo() {
  if (g_run_base == nullptr) return;
  std::string path;
  g_run_base->get_photo_or_default(g_run_base->my_uid, default_photo_male(g_run_base->my_uid), path, true);
  own_view->load_picture(QString::fromStdString(path), true);
  own_view->update();
}

// Gives -1 when no row is current. Only top-level rows exist, so the row number is also the index
// into pictures_.
int Tfrm_selectphotoform::selected_index() const {
  QTreeWidgetItem* item = tvw_photolist->currentItem();
  return item != nullptr ? tvw_photolist->indexOfTopLevelItem(item) : -1;
}

tag_photo_item* Tfrm_selectphotoform::selected_record() const {
  const int i = selected_index();
  // The bounds check also covers the moment in add_item when the tree already has a row whose
  // record has not been appended yet.
  return i >= 0 && i < static_cast<int>(pictures_.size()) ? pictures_[static_cast<size_t>(i)].get() : nullptr;
}

void Tfrm_selectphotoform::select_item(int index) {
  if (index < 0 || index >= tvw_photolist->topLevelItemCount()) return;
  tvw_photolist->setCurrentItem(tvw_photolist->topLevelItem(index));
  // setCurrentItem sends no change signal if the row was current already, so the preview is loaded
  // explicitly.
  tvw_photolistClick(tvw_photolist);
}

void Tfrm_selectphotoform::tvw_photolistClick(TObject*) {
  if (tag_photo_item* r = selected_record()) preview->load_picture(r->path, true);
  preview->update();
}

void Tfrm_selectphotoform::but_browseClick(TObject*) {
  QString path;
  const QString filter = QStringLiteral(
      "All (*.gif *.png *.jpg *.jpeg *.bmp *.tif *.tiff);;GIF Image File (*.gif);;PNG Image File (*.png);;"
      "JPEG Image File (*.jpg *.jpeg);;Bitmaps (*.bmp);;TIFF (*.tif *.tiff)");
  // A cancelled file dialog or an empty path ends here without a message.
  if (!services().dialogs->open_file(this, Caption.get(), filter, &path) || path.isEmpty()) return;
  // The one file chosen: one that does not decode is told, not dropped in silence.
  if (QFileInfo(path).isFile() && picture_type(path) < 5 && read_picture_file(path).isNull()) {
    services().dialogs->message_box(this, dialog_text("messageform_picturenotread"), Caption.get(),
                                    MB_OK | MB_ICONEXCLAMATION);
    return;
  }
  // Files of other types get this far too; add_picture_file checks the type again and refuses
  // them.
  add_picture_file(path);
}

void Tfrm_selectphotoform::but_captureClick(TObject*) {
  // The dialog steps aside first, so the snapshot does not show it.
  showMinimized();
  // With this as the timer's context, the call is dropped if the dialog is destroyed during the
  // delay. The handle passed along lets the outcome reach WndProc, which restores the minimized
  // window.
  QTimer::singleShot(kCaptureDelayMs, this, [this] { main_host().start_photo_capture(Handle()); });
}

void Tfrm_selectphotoform::but_deleteClick(TObject*) {
  const int i = selected_index();
  tag_photo_item* r = selected_record();
  // Shipped pictures stay: only the user's own additions are deleted.
  if (r == nullptr || !r->removable || !QFileInfo(r->path).isFile()) return;
  if (!QFile::remove(r->path)) {
    log_error("photo chooser: %s could not be deleted", r->path.toUtf8().constData());
    return;
  }
  // Row and record go together, and only after the file was removed; if that fails, both stay and
  // the list still matches the folder.
  delete tvw_photolist->takeTopLevelItem(i);
  pictures_.erase(pictures_.begin() + i);
  if (!pictures_.empty()) select_item(0);
}

void Tfrm_selectphotoform::but_cancelClick(TObject*) { Close(); }

// Confirms the choice. The checksum of the installed photo is taken afresh each time and cleared
// first, so a leftover value can't be compared. Once an upload has started the dialog stays open,
// because WndProc needs it to receive the result.
void Tfrm_selectphotoform::tvw_photolistDblClick(TObject*) {
  own_crc_.clear();
  if (g_run_base != nullptr) file_crc_text(g_run_base->get_photo_path(g_run_base->my_uid, false), own_crc_);
  if (upload_selected_photo()) return;
  // Nothing to upload: the dialog goes after a second (a timer, the dialog stays responsive).
  Hide();
  QTimer::singleShot(kCloseAfterMs, this, [this] { Close(); });
}

// Returns true only if an upload was handed over. False means nothing is selected, the file is
// gone, the conversion failed or the picture equals the installed photo; the caller then closes
// the dialog.
bool Tfrm_selectphotoform::upload_selected_photo() {
  tag_photo_item* r = selected_record();
  if (r == nullptr || !QFileInfo(r->path).isFile()) return false;
  const int type = picture_type(r->path);
  QString old_path;
  if (type != 1 && type != 3) {
    // Sent as PNG: converted into the gallery folder first.
    if (gallery_folder_.empty() || !make_dirs(gallery_folder_)) return false;
    const QString target =
        QString::fromStdString(gallery_folder_) + QLatin1Char('/') + unique_text() + QStringLiteral(".png");
    QImage picture(r->path);
    if (picture.isNull() || !picture.save(target, "PNG")) return false;
    old_path = r->path;
    // The record now points to the PNG, so confirming the same row again uploads that file without
    // another conversion.
    r->path = target;
  }
  std::string crc;
  file_crc_text(r->path.toStdString(), crc);
  // Compared after the conversion, because the bytes to be sent are what count. A JPEG uploaded
  // and installed as PNG therefore matches when its row is confirmed again. If the installed photo
  // gave no checksum, the test is skipped and the upload goes ahead.
  if (!own_crc_.empty() && own_crc_ == crc) return false;
  // Remembered before the hand-over, since the user may select another row before the result
  // arrives.
  uploaded_ = r->path;
  const std::string target = g_run_base != nullptr ? std::to_string(g_run_base->my_uid) : std::string("0");
  // A set upload function takes the place of the main window's progress display; both get the
  // window handle, the path and the target id as text.
  if (upload) {
    upload(Handle(), r->path.toStdString(), target);
  } else {
    main_host().show_upload_progress(Handle(), r->path.toStdString(), target);
  }
  // old_path is set only after a conversion. The user's original is then replaced by its PNG,
  // while a shipped original stays on disk.
  if (!old_path.isEmpty() && r->removable && QFileInfo(old_path).isFile()) {
    QImage picture(r->path);
    if (!picture.isNull()) r->thumbnail = picture.scaled(34, 34, Qt::IgnoreAspectRatio, Qt::SmoothTransformation);
    QFile::remove(old_path);
  }
  return true;
}

bool Tfrm_selectphotoform::set_selected_as_own() {
  // The picture uploaded, whatever is selected by now.
  return !uploaded_.isEmpty() && install_own_photo(uploaded_);
}

void Tfrm_selectphotoform::WndProc(TMessage& m) {
  switch (m.Msg) {
    case KVM_CAPTURE_DONE: {
      const char16_t* path = KVM_CAPTURE_DONE.wparam(m);
      if (isMinimized()) showNormal();
      if (path != nullptr) {
        const QString file = QString::fromStdU16String(path);
        add_picture_file(file);
        // The gallery holds its own copy, so the captured file is removed whether or not it could
        // be added.
        QFile::remove(file);
      }
      return;
    }
    case KVM_CAPTURE_CANCELLED:
      if (isMinimized()) showNormal();
      return;
    case KVM_PHOTO_UPLOADED:
      // Installing comes first: the owner is told and the checksum sent only when the new photo is
      // in place.
      if (set_selected_as_own()) {
        if (owner_window_ != 0) KVM_OWN_PHOTO_CHOSEN.send(owner_window_, 0);
        packet_sender().send_own_photo_crc();
      }
      // Posted rather than closed directly, so this handler returns before FormClose asks for the
      // form to be freed.
      PostMessage(Handle(), WM_CLOSE, 0, 0);
      return;
    // A cancelled upload leaves the dialog open for another choice.
    case KVM_UPLOAD_CANCELLED:
    case KVM_PHOTO_CLICKED:
      return;
    case KVM_OPTIONS_APPLIED:
      FormCreate(this);
      update();
      return;
    case KVM_LANGUAGE_CHANGED:
      load_texts();
      return;
    case KVM_SKIN_CHANGED:
      // The dialog's skinned frame and buttons from the new skin.
      skin_dialog(this, {but_browse, but_capture, but_delete, but_ok, but_cancel});
      take_skin_colour();
      layout_caption();
      update();
      return;
    case KVM_PHOTO_CLICK_NOTICE:
      main_host().open_own_information();
      return;
    case KVM_PHOTO_HOVER_IN:
      if (g_run_base != nullptr) {
        std::string path;
        // A wParam of 1 means the chosen picture; any other value means the user's own photo. The
        // chosen one is shown under id 0, as it belongs to no account yet.
        const bool chosen = KVM_PHOTO_HOVER_IN.wparam(m) == 1;
        if (chosen) {
          if (tag_photo_item* r = selected_record()) path = r->path.toStdString();
        } else {
          path = g_run_base->get_photo_path(g_run_base->my_uid, false);
        }
        if (!path.empty()) main_host().show_picture(chosen ? 0 : g_run_base->my_uid, path, false, Handle());
      }
      return;
    case KVM_PHOTO_HOVER_OUT:
      main_host().cancel_photo_view();
      return;
    default:
      TFormSkinParent::WndProc(m);
  }
}

// Without a skin the colour flag is left untouched, and on_skin_paint fills the ground only once
// the flag is set.
void Tfrm_selectphotoform::take_skin_colour() {
  if (g_skinres == nullptr) return;
  form_colour_ = g_skinres->get_color(std::string_view("color_selectphotoformbg"));
  has_form_colour_ = true;
  Color = form_colour_;
}

void Tfrm_selectphotoform::on_skin_paint(TkvPaintBox* box) {
  // The dialog's ground inside the frame, below the caption, in the skin's colour for it.
  if (has_form_colour_ && box != nullptr) {
    TCanvas* c = box->Canvas();
    c->Brush->Color = form_colour_;
    c->Brush->Style = bsSolid;
    // The max calls keep the rectangle from turning inside out in a tiny box: at width 1 the right
    // edge is max(2, -1) = 2, an empty area. At width 380 it runs from 2 to 378, leaving a 2 pixel
    // border.
    c->FillRect(TRect(2, title_height, std::max(2, box->width() - 2), std::max(title_height, box->height() - 2)));
  }
  // The photo frames are drawn after the ground, which would otherwise cover them.
  const bool round = photo_shape_option();
  for (Tgui_photoview* v : {own_view, preview}) {
    if (v != nullptr && v->isVisible()) v->paint_frame(box, v->pointer_inside(), round);
  }
}

void Tfrm_selectphotoform::FormClose(TObject*, TCloseAction& Action) {
  // The destructor unregisters as well, for a dialog destroyed without being closed; after a
  // normal close the call is made twice.
  if (g_vclcommon != nullptr) g_vclcommon->unregister_form(kFormKindOther, this);
  Action = caFree;
  if (g_selectphotoform == this) g_selectphotoform = nullptr;
}

QJsonObject Tfrm_selectphotoform::test_facts() const {
  QJsonObject o;
  o["count"] = static_cast<int>(pictures_.size());
  o["selected"] = selected_index();
  o["uploaded"] = uploaded_;
  o["gallery"] = QString::fromStdString(gallery_folder_);
  return o;
}

QJsonArray Tfrm_selectphotoform::test_rows() const {
  QJsonArray rows;
  for (const auto& p : pictures_) rows.append(p->name);
  return rows;
}

bool Tfrm_selectphotoform::test_row_point(int row, QWidget** target, QPoint* at) {
  QTreeWidgetItem* item = tvw_photolist->topLevelItem(row);
  if (item == nullptr) return false;
  // Scrolling comes first because visualItemRect depends on the scroll position; the point
  // returned is in the viewport's coordinates.
  tvw_photolist->scrollToItem(item);
  *target = tvw_photolist->viewport();
  *at = tvw_photolist->visualItemRect(item).center();
  return true;
}

}  // namespace kv
