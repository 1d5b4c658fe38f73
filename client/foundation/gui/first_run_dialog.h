// Tfrm_initform: the first-run dialog. When the per-user folder holds no "korvu.ini" the main
// window shows it (modeless) so that the user chooses where the data of all accounts (settings,
// message stores, received files) is kept:
//
//   ckb_dir1  "the program folder"   the program folder is read-only, so this means the
//                                     per-user folder ("dir"/"type" 0)
//   ckb_dir2  the personal folder    the per-user folder ("dir"/"type" 1)
//   ckb_dir3  a chosen folder        used as chosen ("dir"/"type" 2, "dir"/"dir" the folder)
//
// The two labels show the folder really used. OK makes the data folder ("users/" in the folder
// chosen) with mode 0700, writes the choice into the per-user "korvu.ini", makes the
// configuration store (g_optiondata) resolve its data folder again and closes; when the data
// folder cannot be made, korvu.ini cannot be written or the chosen folder's name cannot be stored
// in it, a message says so and the dialog stays open. Escape closes without writing anything, so
// the dialog comes again at the next start.
//
// Ownership: at most one instance, kept in g_initform; it frees itself when it closes and clears
// the pointer. The main window makes it through show_first_run_dialog(). User interface thread
// only.
#pragma once
#include <QFrame>

#include <cstdint>
#include <string>

#include "client/skin/kvpaintbox.h"
#include "client/skin/skinparent.h"

namespace kv {

class Tfrm_initform : public TFormSkinParent {
 public:
  explicit Tfrm_initform(QWidget* parent = nullptr);
  ~Tfrm_initform() override;

  TRadioButton* ckb_dir1 = nullptr;
  TLabel* lbl_dir1 = nullptr;
  TRadioButton* ckb_dir2 = nullptr;
  TLabel* lbl_dir2 = nullptr;
  TRadioButton* ckb_dir3 = nullptr;
  TEdit* edt_dir3 = nullptr;
  TkvFlatButton* but_browse = nullptr;
  QFrame* Bevel1 = nullptr;
  TkvFlatButton* but_ok = nullptr;

  void FormCreate(TObject* Sender) override;
  void FormShortCut(TWMKey& Msg, bool& Handled) override;
  void FormClose(TObject* Sender, TCloseAction& Action) override;
  void but_okClick(TObject* Sender);
  void but_browseClick(TObject* Sender);

  // The folder holding korvu.ini: the configuration store's per-user folder (empty when there
  // is none to write to).
  static std::string per_user_folder();
};

// The one check-and-write of the data-folder choice (the first-run dialog's and the options
// dialog's): type 0 or 1 keep the data under the per-user folder, 2 under `chosen`. Type 2 wants
// an existing folder whose name can be stored. The data folder ("users/" in the folder the choice
// gives) is made with mode 0700 before "dir"/"dir" (type 2 only) and "dir"/"type" are written to
// the per-user "korvu.ini"; then the configuration store resolves its data folder again. Returns
// null on success, else the key of the text that says what failed (nothing is written then):
// "initform_msgbox1" no folder chosen, "initform_msgbox2" it does not exist, "initform_msgbox4"
// it cannot be stored, made or written.
const char* save_data_folder_choice(int type, const QString& chosen);
// Makes the user's own folder in the data folder (mode 0700); false when there is no data folder,
// no user (0) or it cannot be made.
bool make_user_data_folder(uint32_t uid);

// The dialog on screen, null when there is none.
extern Tfrm_initform* g_initform;

// Shows the dialog when the per-user folder holds no korvu.ini (making it once into g_initform);
// returns it, or null when the choice is already made.
Tfrm_initform* show_first_run_dialog();

}  // namespace kv
