// Tgui_editmenu: the context menu of the client's rich-text controls (message views and editors
// of the conversation, history and notice windows), `ppm_editmenu` of the main window. Before it
// shows, ppm_editmenuPopup adapts the items to the control it pops up for (its pop-up
// component): a view never undoes, cuts, pastes or deletes; a notice pop-up's view has no "delete
// all"; save and favourite need a selected picture; paste needs something on the clipboard that
// the editor can take. mmu_selectallClick runs the command of the clicked item's Tag on that
// control; add_favorite_emoticon copies a picture into the user's favourite emoticons.
//
// What it reads: the user folder of g_run_base (favourites), the option "transfer"/"initdir" of
// g_optiondata (get_send_dir: the save-as folder; the home folder when it names no folder here),
// the no-emoticon flag of g_run_base, texts of g_langres. Clipboard, dialogs and links go through
// the system services.
//
// Ownership: the main window owns it (the menu is a child of the main window) and sets
// g_editmenu while it lives; the rich-text controls call g_editmenu->popup_for. The menu keeps
// its pop-up component only while that control's widget lives. User interface thread only.
#pragma once
#include <QPointer>
#include <QString>
#include <QWidget>

#include <string>

#include "client/platform/controls.h"
#include "client/skin/menus.h"
#include "client/skin/rich_text_control.h"

namespace kv {

class Tgui_editmenu {
 public:
  // The commands by Tag.
  enum : int32_t {
    kUndo = 1,
    kCut = 2,
    kCopy = 3,
    kPaste = 4,
    kDelete = 5,
    kSelectAll = 6,
    kDeleteAll = 7,
    kSaveAs = 8,
    kAddFavorite = 9,
    kOpenAsUrl = 10,
  };
  // The longest selection taken as text.
  static constexpr int kMaxSelectedText = 8192;

  explicit Tgui_editmenu(QWidget* owner);
  Tgui_editmenu(const Tgui_editmenu&) = delete;
  Tgui_editmenu& operator=(const Tgui_editmenu&) = delete;

  // The menu and its items (children of the owner); mmu_noemotion's OnClick is the owner's.
  TkvPopupMenu* ppm_editmenu;
  TMenuItem *mmu_undo, *mmu_cut, *mmu_copy, *mmu_pase, *mmu_delete, *mmu_selectall, *mmu_deleteall, *mmu_openasurl,
      *mmu_addfavorite, *mmu_saveas, *mmu_noemotion;

  // Item captions from the language table (at creation and on a language change).
  void apply_texts();

  // The control the menu is for; null when none was set or its widget is gone.
  IRichTextControl* popup_component() const;
  void set_popup_component(IRichTextControl* control);
  // Makes `control` the pop-up component, adapts the items and shows the menu at the screen point.
  void popup_for(IRichTextControl* control, int x, int y);

  // Adapts the items to the pop-up component (nothing without one).
  void ppm_editmenuPopup(TObject* Sender);
  // Runs the command of the Sender item's Tag on the pop-up component.
  void mmu_selectallClick(TObject* Sender);
  // Copies the picture file into the user's favourite emoticons, numbered by the folder's count.
  void add_favorite_emoticon(const std::u16string& file);

 private:
  TMenuItem* add_item(const char* name, int32_t tag);
  void copy_selection(IRichTextControl* c, bool cut);
  void save_picture_as(IRichTextControl* c, const QString& file);

  QPointer<QWidget> owner_;
  IRichTextControl* component_ = nullptr;
  QPointer<QWidget> component_widget_;
};

// The edit menu of the running client (set and cleared by the main window).
extern Tgui_editmenu* g_editmenu;

// The right click of a rich-text control (its OnPopup): the client's edit menu for that control at
// the screen point; nothing while there is no edit menu.
void popup_edit_menu(IRichTextControl* control, QPoint global);

}  // namespace kv
