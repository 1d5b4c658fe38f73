// Tfrm_gifform: the picture preview that the emoticon picker shows beside the emoticon under the
// pointer: the picture (animated when it is a GIF) on white in a thin frame, with an optional
// caption under it, sized to the picture and kept within the screen height. Loading a path that
// does not exist or holds no picture closes the preview.
//
// Ownership: one instance at a time, g_gifform, created by its first user (show_preview) and
// freed when it closes (Esc, an unusable file or its caller); closing clears g_gifform. The
// caller places and shows it. User interface thread only.
#pragma once
#include <QLabel>
#include <QMovie>

#include <string>

#include "client/platform/forms.h"

namespace kv {

class Tfrm_gifform : public TForm {
 public:
  static constexpr TColor kFrame = 0x8C5A32;
  static constexpr int kMargin = 15;

  Tfrm_gifform();
  ~Tfrm_gifform() override;

  // Shows the picture of path over the caption (none when empty), laid out
  // for an anchor window whose top bounds the picture's height; nothing when path is the one
  // shown. Closes the preview when the file is missing or no picture.
  void show_picture(QWidget* anchor, const std::string& path, const QString& caption);
  void clear_file() { picture_path_.clear(); }
  bool is_empty() const { return picture_path_.empty(); }
  const std::string& picture_path() const { return picture_path_; }

  void FormShortCut(TWMKey& Msg, bool& Handled) override;
  void FormClose(TObject* Sender, TCloseAction& Action) override;
  void WndProc(TMessage& m) override;

  QLabel* img_photo = nullptr;
  QLabel* lbl_gif_caption = nullptr;

 protected:
  void paintEvent(QPaintEvent* e) override;

 private:
  void apply_font();  // the language's font
  std::string picture_path_;
  QMovie* movie_ = nullptr;
};

// The preview in use, null when none is open.
extern Tfrm_gifform* g_gifform;
// The preview, created on first use.
Tfrm_gifform* gifform();

}  // namespace kv
