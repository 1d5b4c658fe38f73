// Tfrm_showeditform: edits the one line (at most 256 characters) the signed-in user shows to
// colleagues under the name in the main window. OK (or Enter in the edit) hands a changed text to
// the owner as KVM_SIGNATURE (sent; wParam the new text, zero-terminated, valid only during the
// call); an unchanged text (exact, case-sensitive comparison) sends nothing. Without right 4 the
// edit is read-only and the hint line says so. Enter never starts a new line.
//
// Ownership: at most one instance (g_showeditform), made by show_showedit_form, freed when it
// closes, which clears the pointer. User interface thread only.
#pragma once
#include <string>

#include "client/skin/skinparent.h"

namespace kv {

class Tfrm_showeditform : public TFormSkinParent {
 public:
  static constexpr int kClientWidth = 380;
  static constexpr int kClientHeight = 148;
  static constexpr int kMaxChars = 256;

  // owner_window: told of a changed text.
  explicit Tfrm_showeditform(HWND owner_window);
  ~Tfrm_showeditform() override;

  void apply_texts();
  // Puts a non-empty text into the edit and remembers it; an empty one leaves the edit as it is
  // (the remembered text is cleared either way).
  void set_show_text(const std::u16string& text);
  const std::u16string& remembered_text() const { return remembered_; }
  void but_okClick(TObject* Sender);
  void but_cancelClick(TObject* Sender);
  void memo_window_proc(TMessage& Message);

  void FormCreate(TObject* Sender) override;
  void FormShow(TObject* Sender) override;
  void FormClose(TObject* Sender, TCloseAction& Action) override;
  void WndProc(TMessage& Message) override;
  void on_skin_paint(TkvPaintBox* box) override;

  TLabel* lbl_showerror = nullptr;
  TkvFlatButton* but_ok = nullptr;
  TkvFlatButton* but_cancel = nullptr;
  TMemo* ret_show = nullptr;
  HWND owner_window = 0;

 private:
  std::u16string remembered_;
  TWndMethod saved_memo_proc_;
  bool trimming_ = false;
};

extern Tfrm_showeditform* g_showeditform;
// Opens the editor (the open one is refilled and brought forward) with the stored show text.
Tfrm_showeditform* show_showedit_form(QWidget* owner, HWND owner_window, const std::u16string& text);

}  // namespace kv
