// Tfrm_selectphotoform: the dialog in which the signed-in user chooses the own photo. The gallery
// lists the shipped pictures of the program's misc/photo/ (read-only) and the user's own gallery
// folder, which takes every picture added here: from a file, by dropping picture files, or from a
// screen capture. Pictures other than PNG and GIF are converted to PNG; added files are named
// "vel_" + the source's name + a unique text. Confirming uploads the selected picture (the photo
// kind, through the upload window) unless it is already the own photo; when the upload has
// finished (2107) the uploaded picture becomes the own photo (id.png and its 64 x 64 id + "s.png"),
// the main window hears 2051 and the server gets the new checksum (28). The picture made the own
// photo is the one uploaded, even when the selection changed during the upload.
//
// Ownership: one instance at a time (g_selectphotoform), opened by the main window (menu) or the
// own information card, freed when it closes, which clears the pointer. User interface thread only.
#pragma once
#include <QImage>
#include <QString>
#include <QStringList>

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "client/platform/test_control.h"
#include "client/skin/skinparent.h"

namespace kv {

class Tgui_photoview;
class TkvFlatButton;

struct tag_photo_item {
  QString path;            // full path of the picture file
  QString name;            // file name with extension, the list text
  QImage thumbnail;        // 34 x 34; empty when the picture could not be read
  bool removable = false;  // lies in the user's gallery folder
};

class Tfrm_selectphotoform : public TFormSkinParent, public TestFactSource, public TestRowSource {
 public:
  static constexpr int kClientWidth = 372;
  static constexpr int kClientHeight = 511;
  static constexpr int kItemHeight = 42;
  static constexpr int kCloseAfterMs = 1000;
  static constexpr int kCaptureDelayMs = 100;

  // shipped_folder / gallery_folder: empty takes the program's misc/photo and the per-user
  // folder's misc/photo of the running client.
  explicit Tfrm_selectphotoform(HWND owner_window, const std::string& shipped_folder = {},
                                const std::string& gallery_folder = {});
  ~Tfrm_selectphotoform() override;

  // Lists the picture files of a folder (files of a known picture type only, name order).
  void load_picture_folder(const std::string& folder, bool removable);
  // Copies (PNG, GIF) or converts (other types, to PNG) the picture into the gallery folder as
  // "vel_<name><unique>.<ext>", lists it and selects it. False for a file that is no picture.
  bool add_picture_file(const QString& source);
  // Adds every dropped regular file of a known picture type, in order.
  void on_drop_files(const QStringList& paths);
  void show_own_photo();
  // The selection frames on both views: the round ones ("...rt") while photos are round.
  void apply_frames();
  void select_item(int index);
  int selected_index() const;

  void but_browseClick(TObject* Sender);
  void but_captureClick(TObject* Sender);
  void but_deleteClick(TObject* Sender);
  void but_cancelClick(TObject* Sender);
  // Confirm (the OK button and a double click in the list).
  void tvw_photolistDblClick(TObject* Sender);
  void tvw_photolistClick(TObject* Sender);
  // Uploads the selected picture; false when there is none, it is missing, or it is the own photo.
  bool upload_selected_photo();
  // The uploaded picture becomes the own photo; false when it is missing.
  bool set_selected_as_own();

  const std::vector<std::unique_ptr<tag_photo_item>>& pictures() const { return pictures_; }
  const std::string& gallery_folder() const { return gallery_folder_; }
  const QString& uploaded_file() const { return uploaded_; }
  const std::string& own_crc() const { return own_crc_; }
  QJsonObject test_facts() const override;
  QJsonArray test_rows() const override;
  bool test_row_point(int row, QWidget** target, QPoint* at) override;

  void FormCreate(TObject* Sender) override;
  void FormClose(TObject* Sender, TCloseAction& Action) override;
  void WndProc(TMessage& Message) override;
  void on_skin_paint(TkvPaintBox* box) override;
  bool hit_test_client(int x, int y) override { return false; }

  TkvFlatButton *but_browse = nullptr, *but_capture = nullptr, *but_delete = nullptr, *but_ok = nullptr,
                *but_cancel = nullptr;
  TTreeView* tvw_photolist = nullptr;
  Tgui_photoview* own_view = nullptr;
  Tgui_photoview* preview = nullptr;

  // Seams: how the upload starts (null: the main window's upload window), how the file dialog
  // asks. The capture window is the main window's (main_host()).
  std::function<void(HWND owner, const std::string& file, const std::string& target)> upload;

 protected:
  void dragEnterEvent(QDragEnterEvent* e) override;
  void dropEvent(QDropEvent* e) override;

 private:
  void load_texts();
  void add_item(std::unique_ptr<tag_photo_item> item);
  tag_photo_item* selected_record() const;
  std::unique_ptr<tag_photo_item> load_picture_record(const QString& path, bool removable) const;

  HWND owner_window_;
  std::string shipped_folder_;
  std::string gallery_folder_;
  std::vector<std::unique_ptr<tag_photo_item>> pictures_;
  std::string own_crc_;
  // misc/default/64slt.png, 64sltrt.png, 128slt.png, 128sltrt.png of the program folder (null
  // when missing).
  QImage frame_64_, frame_64_rt_, frame_128_, frame_128_rt_;
  // The form's colour from the skin ("color_selectphotoformbg"), taken at creation and on 2094.
  void take_skin_colour();
  TColor form_colour_ = 0;
  bool has_form_colour_ = false;
  QString uploaded_;  // kept at confirm: the picture the upload sends
};

extern Tfrm_selectphotoform* g_selectphotoform;

// Makes the picture the signed-in user's own photo: its own bytes become id.png of the photo folder
// (so its checksum is the one the server takes of the upload) and a 64 x 64 copy id + "s.png".
// False when the file is missing, no picture, or cannot be written.
bool install_own_photo(const QString& source);

}  // namespace kv
