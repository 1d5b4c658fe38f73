// Tgui_language_pool_menu: the language sub-menu of the main window. Each sub-folder of the
// program's "i18n/" folder that holds the language file ("base.ini") gets one radio item,
// captioned with the language's own name (key "languagename" of section "info", UTF-8); the
// current language is checked. Choosing an item sends KVM_LANGUAGE_CHANGED to the owner window
// with the entry's folder name (its first field; the menu keeps the entry, the owner reads the
// zero-terminated name during the call); the owner switches the language and the item becomes
// the checked one.
//
// Folder names keep their own spelling (they name folders on a case-sensitive file system);
// only the comparison with the current language ignores case. Folders are listed in name order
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

struct tag_language_entry {
  char16_t folder_name[128];  // the language folder's name, zero-terminated (for example 2052)
  QPointer<TMenuItem> item;   // the menu item made for it
};

class Tgui_language_pool_menu {
 public:
  static constexpr size_t kMaxFolderName = 127;

  Tgui_language_pool_menu(TMenuItem* parent_item, HWND owner_window);
  ~Tgui_language_pool_menu();
  Tgui_language_pool_menu(const Tgui_language_pool_menu&) = delete;
  Tgui_language_pool_menu& operator=(const Tgui_language_pool_menu&) = delete;

  // Adds one item per language sub-folder of `folder` holding `file_name`; `current` is the
  // language folder in use (compared without regard to case).
  void load_languages(std::u16string_view folder, std::u16string_view file_name, std::u16string_view current);
  // Adds the item of one language folder when its language file exists; false when it does not
  // or the name is longer than kMaxFolderName (such a folder could not be named in the entry).
  bool add_language(std::u16string_view folder_name, bool checked, std::u16string_view file_name);
  // The click handler of every item: tells the owner, then checks the item and unchecks the rest.
  void language_click(TObject* sender);

  const std::vector<tag_language_entry*>& entries() const { return entries_; }
  const std::u16string& languages_folder() const { return folder_; }

 private:
  QPointer<TMenuItem> parent_;
  HWND owner_;
  std::unique_ptr<QActionGroup> radio_group_;  // draws the items as one set of radio items
  std::vector<tag_language_entry*> entries_;
  std::u16string folder_;
};

// The main window's language menu (null before its creation step and after its close).
extern Tgui_language_pool_menu* g_language_pool_menu;

}  // namespace kv
