// Tfrm_autoreform: the auto-reply editor. The list shows the signed-in user's three stored
// replies (Tfun_autoreply); choosing one puts it into the editor in its stored font (a reply
// without a stored font opens with an empty editor). Saving stores the editor's text and font as
// the chosen reply, tells the owner (KVM_AUTOREPLY_CHANGED, sent) and confirms with
// "message_save_ok"; an empty editor stores nothing but still tells the owner and confirms. A
// reply whose file could not be written is reported ("autoreform_saveerror") and the list keeps
// the old text. The emoticon button opens the picker in its compact layout; only the default
// set's choice (KVM_EMOTICON_CHOSEN) inserts a picture.
//
// Ownership: at most one instance (g_autoreform), made by show_autoreply_form, freed when it
// closes, which clears the pointer. User interface thread only.
#pragma once
#include <QListWidget>

#include <functional>

#include "client/conversation/rich/rhv_edit.h"
#include "client/skin/skinparent.h"

namespace kv {

class Tfun_autoreply;

class Tfrm_autoreform : public TFormSkinParent {
 public:
  static constexpr int kClientWidth = 403;
  static constexpr int kClientHeight = 386;
  static constexpr int kReplies = 3;
  static constexpr int kMaxEditorChars = 512;
  static constexpr int kReplyChars = 4095;

  explicit Tfrm_autoreform(HWND owner_window);
  ~Tfrm_autoreform() override;

  void load_texts();
  void lbx_replyClick();
  void but_replaceClick(TObject* Sender);
  void but_cancelClick(TObject* Sender);
  void spb_fontClick(TObject* Sender);
  void spb_emotionsClick(TObject* Sender);

  void FormCreate(TObject* Sender) override;
  void FormShow(TObject* Sender) override;
  void FormClose(TObject* Sender, TCloseAction& Action) override;
  void WndProc(TMessage& Message) override;
  bool hit_test_client(int x, int y) override;

  QListWidget* lbx_reply = nullptr;
  TLabel* lbl_autorelist = nullptr;
  TSpeedButton* spb_emotions = nullptr;
  TSpeedButton* spb_font = nullptr;
  TkvFlatButton* but_ok = nullptr;
  TkvFlatButton* but_cancel = nullptr;
  Tgui_richedit* rhv_edit = nullptr;
  HWND owner_window = 0;
  // Seam: the reply store (default g_autoreply).
  Tfun_autoreply* store = nullptr;

 private:
  Tfun_autoreply* replies() const;
  const Trhv_edit& ops() const { return g_rhv_edit != nullptr ? *g_rhv_edit : own_ops_; }
  void rhv_editChange(TObject* Sender);

  Trhv_edit own_ops_;
  bool trimming_ = false;
};

extern Tfrm_autoreform* g_autoreform;
// Opens the editor, or brings the open one forward.
Tfrm_autoreform* show_autoreply_form(QWidget* owner, HWND owner_window);

}  // namespace kv
