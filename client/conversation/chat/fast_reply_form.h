// Tfrm_fastreform: the dialog in which the user sees, adds and deletes quick replies, the phrases
// the chat window's quick-reply menu inserts. The phrases live in the signed-in user's
// "fastreply" folder, one file per phrase (a new unique name and ".txt"; the phrase's message
// content without font prefix, UTF-8, at most 4096 bytes read back); "fontfmt.ini" of the same
// folder keeps each phrase's font spec under the section of the file's name without ".txt"
// (profile semantics: the chat window reads the same file). Every other file of the folder is a
// phrase; "fontfmt.ini" is none in whatever case its name is written, and sub-folders are skipped.
//
// Adding takes the editor's content and font; an empty editor writes nothing. Only the cancel
// button tells the main window (KVM_FAST_REPLIES_CHANGED) to rebuild its quick-reply menu; the
// title bar's close button closes without it. The emoticon button opens the picker in its compact
// layout, whose KVM_EMOTICON_CHOSEN puts that default emoticon into the editor.
//
// Ownership: the main window opens one (g_fastreform, cleared when it closes); it frees itself
// when it closes. User interface thread only.
#pragma once
#include <QListWidget>

#include <memory>
#include <string>

#include "client/conversation/rich/rhv_edit.h"
#include "client/foundation/config_file.h"
#include "client/skin/kvpaintbox.h"
#include "client/skin/skinparent.h"

namespace kv {

// One phrase of the list: the full path of its file.
struct tag_fastreply_file_node {
  std::string path;
};

class Tfrm_fastreform : public TFormSkinParent {
 public:
  static constexpr int kMaxPhraseBytes = 4096;
  static constexpr int kMaxEditorChars = 512;
  static constexpr int kClientWidth = 420;
  static constexpr int kClientHeight = 336;

  // owner_window: the main window, told when the phrases changed.
  explicit Tfrm_fastreform(HWND owner_window);
  ~Tfrm_fastreform() override;

  // The phrases' folder: the user folder's "fastreply/".
  static std::string folder();
  // A phrase as the chat window inserts it: the file's first 4096 bytes as text (a character cut
  // there left out) and the font kept for it in "fontfmt.ini", the default font when none is
  // kept. False, nothing read, when the file is missing or empty.
  static bool read_phrase(const std::string& path, std::u16string& text, tag_font_data& font);
  // The font of a phrase's spec; the default font for an empty or unusable spec.
  static void phrase_font(const std::u16string& spec, tag_font_data& font);

  void load_texts();
  // Fills the list from the folder.
  void load_list();
  // Shows the selected phrase in the editor in its font.
  void lbx_replylistClick();
  void but_addClick(TObject* Sender);
  void but_delClick(TObject* Sender);
  void but_cancelClick(TObject* Sender);
  void spb_fontClick(TObject* Sender);
  void spb_emotionsClick(TObject* Sender);
  void rhv_editChange(TObject* Sender);

  void FormShow(TObject* Sender) override;
  void FormClose(TObject* Sender, TCloseAction& Action) override;
  void WndProc(TMessage& Message) override;
  bool hit_test_client(int x, int y) override;

  // The node of a list row (null for none).
  tag_fastreply_file_node* node_of(int row) const;

  TLabel* lbl_autorelist = nullptr;
  QListWidget* lbx_replylist = nullptr;
  Tgui_richedit* rhv_edit = nullptr;
  TSpeedButton* spb_font = nullptr;
  TSpeedButton* spb_emotions = nullptr;
  TkvFlatButton* but_add = nullptr;
  TkvFlatButton* but_del = nullptr;
  TkvFlatButton* but_cancel = nullptr;
  TkvFlatButton* but_ok = nullptr;

  HWND owner_window = 0;
  std::unique_ptr<Tfun_config_file_sdk> font_ini;

 private:
  void add_row(const QString& text, std::unique_ptr<tag_fastreply_file_node> node);
  void clear_rows();
  // Takes a phrase's font out of "fontfmt.ini".
  void erase_section(const std::u16string& section);
  const Trhv_edit& ops() const { return g_rhv_edit != nullptr ? *g_rhv_edit : own_ops_; }

  Trhv_edit own_ops_;
  bool trimming_ = false;
};

// The dialog open now, null when none is.
extern Tfrm_fastreform* g_fastreform;

}  // namespace kv
