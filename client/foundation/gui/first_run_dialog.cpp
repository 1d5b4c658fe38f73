/*
 * Asks at first start where user data is to be kept, and stores the answer in korvu.ini in the
 * per-user folder. The dialog opens only while that file does not exist. OK passes the selected
 * choice to save_data_folder_choice, which checks it, makes the folders, writes the file and has
 * the option data reload; a failure comes back as a text key and leaves the dialog open.
 * g_initform holds the single open dialog and is cleared on close and on destruction.
 */
#include "client/foundation/gui/first_run_dialog.h"

#include <sys/stat.h>

#include <cerrno>

#include "client/foundation/fun_commoncc.h"
#include "client/foundation/langres.h"
#include "client/foundation/optiondata.h"
#include "client/platform/services.h"
#include "client/skin/skinres.h"
#include "platform/log.h"
#include "platform/paths.h"
#include "platform/profile.h"

namespace kv {

Tfrm_initform* g_initform = nullptr;

namespace {

QString text_of(const char* key) { return QString::fromStdU16String(get_text_or_empty(key)); }

// Creates the folder (and its parents) and keeps it to its owner.
bool make_private_dir(const std::string& dir) {
  if (!make_dirs(dir)) return false;
  // The mode is set even when the folder already existed, so an existing 0755 folder becomes 0700.
  // Parents made on the way are not changed here.
  if (::chmod(dir.c_str(), 0700) != 0) {
    log_syscall_error("chmod", errno, dir);
    return false;
  }
  return true;
}

// A value of a profile file is one line: a folder name with a line break or another control
// character in it cannot be stored.
bool storable(const QString& text) {
  for (QChar c : text) {
    // A line feed (0x0A) or DEL (0x7F) is refused, while a space (0x20) and everything above it
    // except DEL passes.
    if (c.unicode() < 0x20 || c.unicode() == 0x7F) return false;
  }
  return true;
}

}  // namespace

Tfrm_initform::Tfrm_initform(QWidget* parent) : TFormSkinParent(parent) {
  ckb_dir1 = make<TRadioButton>("ckb_dir1");
  ckb_dir1->SetBounds(21, 56, 495, 17);
  ckb_dir1->Checked = true;
  lbl_dir1 = make<TLabel>("lbl_dir1");
  lbl_dir1->SetBounds(43, 84, 473, 18);
  ckb_dir2 = make<TRadioButton>("ckb_dir2");
  ckb_dir2->SetBounds(21, 124, 495, 17);
  lbl_dir2 = make<TLabel>("lbl_dir2");
  lbl_dir2->SetBounds(43, 152, 473, 18);
  ckb_dir3 = make<TRadioButton>("ckb_dir3");
  ckb_dir3->SetBounds(21, 190, 495, 17);
  edt_dir3 = make<TEdit>("edt_dir3");
  edt_dir3->SetBounds(43, 220, 377, 21);
  edt_dir3->ReadOnly = true;
  but_browse = make<TkvFlatButton>("but_browse");
  but_browse->SetBounds(429, 218, 87, 26);
  but_browse->OnClick = method(this, &Tfrm_initform::but_browseClick);
  Bevel1 = make<QFrame>("Bevel1");
  Bevel1->setFrameStyle(QFrame::HLine | QFrame::Sunken);
  Bevel1->setGeometry(21, 266, 495, 13);
  but_ok = make<TkvFlatButton>("but_ok");
  but_ok->SetBounds(401, 289, 115, 26);
  but_ok->OnClick = method(this, &Tfrm_initform::but_okClick);

  // Texts, in the language's font.
  if (g_langres != nullptr) {
    Font.Name = QString::fromStdU16String(g_langres->font_name);
    Font.Size = g_langres->font_size;
    Font.Height = 0;
  }
  setFont(Font.to_qfont());
  Caption = text_of("initform_title");
  but_ok->setText(text_of("initform_but_ok"));
  but_browse->setText(text_of("initform_but_browse"));
  ckb_dir1->Caption = text_of("initform_ckb_dir1");
  ckb_dir2->Caption = text_of("initform_ckb_dir2");
  ckb_dir3->Caption = text_of("initform_ckb_dir3");
  // The bold font starts as a copy of the button's current one, so only the weight differs.
  QFont bold = ckb_dir1->font();
  bold.setBold(true);
  ckb_dir1->setFont(bold);

  // Skin.
  if (g_skinres != nullptr) {
    frame_dc = g_skinres->get_image_dc(std::string_view("image_formbg"));
    button_dc = g_skinres->get_image_dc(std::string_view("image_formtitlebut"));
    if (const TBitmap* face = g_skinres->get_image("image_butimage")) {
      but_browse->SetBKBmp(*face);
      but_ok->SetBKBmp(*face);
    }
    Color = g_skinres->get_color(std::string_view("color_background"));
    for (TControlProps* c : std::initializer_list<TControlProps*>{ckb_dir1, ckb_dir2, ckb_dir3, lbl_dir1, lbl_dir2})
      c->Color = Color;
  }

  // Both the first and the second choice keep the data in the per-user folder.
  const QString users = QString::fromStdString(join_path(per_user_folder(), "users/"));
  // The two labels show the same path because choices 0 and 1 lead to the same folder in
  // save_data_folder_choice.
  for (TLabel* l : {lbl_dir1, lbl_dir2}) {
    l->Caption = users;
    l->Font.Color = clBlue;
    l->FontChanged();
  }

  ClientWidth = 538;
  ClientHeight = 335;
  const RECT screen = services().screen->screen_rect();
  // Centres the form, counting from the screen's own origin: on a 1920 x 1080 screen at 0,0 the
  // form lands at 691,372. The 538 and 335 repeat the client size and must change with it.
  Left = screen.left + (screen.right - screen.left - 538) / 2;
  Top = screen.top + (screen.bottom - screen.top - 335) / 2;
  layout_caption();
}

Tfrm_initform::~Tfrm_initform() {
  // The comparison keeps a dying form from clearing the pointer to another one.
  if (g_initform == this) g_initform = nullptr;
}

// The option data has the first say and g_commoncc is the fallback. With neither present the
// result is empty, which callers must test before building a path on it.
std::string Tfrm_initform::per_user_folder() {
  if (g_optiondata != nullptr) return g_optiondata->appdata_folder();
  if (g_commoncc != nullptr) {
    std::u16string folder;
    g_commoncc->get_appdata_path(folder, u"");
    return to_system_path(folder);
  }
  return {};
}

void Tfrm_initform::FormCreate(TObject*) {
  // Only the close button stays in the caption bar, and the size is fixed.
  pbx_mini->Hide();
  pbx_max->Hide();
  set_sizeable(false);
  layout_caption();
}

void Tfrm_initform::but_browseClick(TObject*) {
  QString folder;
  // A cancelled or empty selection leaves the earlier folder and the selected radio button as they
  // were.
  if (!services().dialogs->select_folder(this, text_of("initform_cusdir"), &folder, true) || folder.isEmpty()) return;
  edt_dir3->Text = folder;
  ckb_dir3->Checked = true;
}

// Returns null on success, otherwise the key of the message to show. Type 2 uses the chosen
// folder; the other types use the per-user folder and ignore chosen.
const char* save_data_folder_choice(int type, const QString& chosen) {
  if (type == 2) {
    if (chosen.isEmpty()) return "initform_msgbox1";
    if (!dir_exists(chosen.toStdString())) return "initform_msgbox2";
    if (!storable(chosen)) return "initform_msgbox4";
  }
  // The data folder the choice gives (the one load_data_dir resolves) is made first, so that a
  // choice whose folder cannot be made is never saved.
  const std::string folder = Tfrm_initform::per_user_folder();
  if (folder.empty()) return "initform_msgbox4";
  std::string data = type == 2 ? chosen.toStdString() : folder;
  // Neither source can be empty here, so back() is valid. A chosen "/mnt/d" becomes
  // "/mnt/d/users/".
  if (data.back() != '/') data += '/';
  data += "users/";
  // The per-user folder is needed for type 2 as well, since korvu.ini is kept there. Of a chosen
  // folder only its "users" sub-folder is made private; the folder itself keeps its mode.
  if (!make_private_dir(folder) || !make_private_dir(data)) return "initform_msgbox4";
  const std::string ini = join_path(folder, "korvu.ini");
  // The path is written before the type, so a failed path write cannot leave type 2 newly stored
  // without its folder. Types 0 and 1 leave an earlier path in the file.
  if (type == 2 && !profile_write_string(ini, "dir", "dir", chosen.toStdString().c_str())) return "initform_msgbox4";
  if (!profile_write_int(ini, "dir", "type", type)) return "initform_msgbox4";
  // Reloading makes the new choice take effect in the running program.
  if (g_optiondata != nullptr) g_optiondata->load_data_dir();
  return nullptr;
}

bool make_user_data_folder(uint32_t uid) {
  if (g_optiondata == nullptr || uid == 0 || g_optiondata->data_dir().empty()) return false;
  // The number is appended without a separator, so data_dir() has to end in '/': "/d/users/" and
  // 42 give "/d/users/42". A uid of 0 is refused above.
  return make_private_dir(g_optiondata->data_dir() + std::to_string(uid));
}

void Tfrm_initform::but_okClick(TObject*) {
  // The first choice is the fallback: type 0 results when neither of the other two buttons is
  // checked.
  const int type = ckb_dir2->Checked ? 1 : ckb_dir3->Checked ? 2 : 0;
  if (const char* failure = save_data_folder_choice(type, edt_dir3->Text)) {
    MessageBox(this, text_of(failure), QStringLiteral("Korvu"), MB_OK | MB_ICONINFORMATION);
    return;
  }
  Close();
}

void Tfrm_initform::FormShortCut(TWMKey& Msg, bool& Handled) {
  if (Msg.CharCode != VK_ESCAPE) return;
  // Escape closes the form without saving a choice.
  Close();
  Handled = true;
}

void Tfrm_initform::FormClose(TObject*, TCloseAction& Action) {
  Action = caFree;
  // Cleared at once rather than left to the destructor, so show_first_run_dialog cannot hand out a
  // form that is already closing.
  if (g_initform == this) g_initform = nullptr;
}

Tfrm_initform* show_first_run_dialog() {
  if (g_initform != nullptr) return g_initform;
  const std::string folder = Tfrm_initform::per_user_folder();
  // Without a per-user folder no choice could be saved, so the dialog is not offered.
  if (folder.empty() || file_exists(join_path(folder, "korvu.ini"))) return nullptr;
  g_initform = create_form<Tfrm_initform>();
  // Show() does not wait for an answer; the caller gets the form back while it is still open.
  g_initform->Show();
  return g_initform;
}

}  // namespace kv
