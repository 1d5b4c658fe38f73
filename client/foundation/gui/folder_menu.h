// Tgui_folder_pool_menu: a sub-menu of the main window with one radio item per sub-folder of a
// program folder that holds a given file, captioned with a value of that file; the current
// folder is checked. Choosing an item sends the owner window the menu's message with the entry's
// folder name (its first field; the menu keeps the entry, the owner reads the zero-terminated
// name during the call); the owner switches to it and the item becomes the checked one. The
// language menu (i18n/, base.ini) and the skin menu (themes/, skin.ini) are two of these.
//
// Folder names keep their own spelling (they name folders on a case-sensitive file system);
// only the comparison with the current folder ignores case. Folders are listed in name order
// (ignoring case), hidden ones (a leading '.') and "." and ".." never.
//
// Ownership: the main window creates the menu object when it is created, fills it once and
// deletes it when it closes; the object owns its entries and the menu items it made (an item
// already destroyed with its parent menu is skipped). User interface thread only.
#pragma once
#include <QActionGroup>
#include <QPointer>

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "client/platform/controls.h"
#include "client/platform/message_numbers.h"
#include "client/platform/messages.h"

namespace kv {

struct tag_folder_entry {
  char16_t folder_name[128];  // the folder's name, zero-terminated (for example 2052)
  QPointer<TMenuItem> item;   // the menu item made for it
};

class Tgui_folder_pool_menu {
 public:
  static constexpr size_t kMaxFolderName = 127;

  // What one kind of menu reads: the caption's section and key in the folder's file, the longest
  // caption, how a choice tells the owner (it sends the folder's name, valid during the call), and
  // whether the file's name is matched ignoring case.
  struct Kind {
    const char16_t* section;
    const char16_t* name_key;
    size_t max_caption;
    LRESULT (*send)(HWND owner, const char16_t* folder_name);
    bool file_any_case;
  };

  Tgui_folder_pool_menu(TMenuItem* parent_item, HWND owner_window, const Kind& kind);
  virtual ~Tgui_folder_pool_menu();
  Tgui_folder_pool_menu(const Tgui_folder_pool_menu&) = delete;
  Tgui_folder_pool_menu& operator=(const Tgui_folder_pool_menu&) = delete;

  // Adds one item per sub-folder of `folder` holding `file_name`; `current` is the folder in use
  // (compared without regard to case).
  void load_folders(std::u16string_view folder, std::u16string_view file_name, std::u16string_view current);
  // Adds the item of one folder when its file exists; false when it does not or the name is
  // longer than kMaxFolderName (such a folder could not be named in the entry).
  bool add_folder(std::u16string_view folder_name, bool checked, std::u16string_view file_name);
  // The click handler of every item: tells the owner, then checks the item and unchecks the rest.
  void folder_click(TObject* sender);

  const std::vector<tag_folder_entry*>& entries() const { return entries_; }
  const std::u16string& folder() const { return folder_; }

 private:
  QPointer<TMenuItem> parent_;
  HWND owner_;
  Kind kind_;
  std::unique_ptr<QActionGroup> radio_group_;  // draws the items as one set of radio items
  std::vector<tag_folder_entry*> entries_;
  std::u16string folder_;
};

}  // namespace kv
