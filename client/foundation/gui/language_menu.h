// Tgui_language_pool_menu: the language sub-menu of the main window. Each sub-folder of the
// program's "i18n/" folder that holds the language file ("base.ini") gets one radio item,
// captioned with the language's own name (key "languagename" of section "info", UTF-8); a choice
// sends KVM_LANGUAGE_CHANGED (see Tgui_folder_pool_menu).
//
// Ownership: the main window's (created with it, deleted when it closes). User interface thread.
#pragma once
#include "client/foundation/gui/folder_menu.h"

namespace kv {

using tag_language_entry = tag_folder_entry;

class Tgui_language_pool_menu : public Tgui_folder_pool_menu {
 public:
  Tgui_language_pool_menu(TMenuItem* parent_item, HWND owner_window)
      : Tgui_folder_pool_menu(parent_item, owner_window,
                              {u"info", u"languagename", 199,
                               [](HWND h, const char16_t* f) { return KVM_LANGUAGE_CHANGED.send(h, f); }, false}) {}

  void load_languages(std::u16string_view folder, std::u16string_view file_name, std::u16string_view current) {
    load_folders(folder, file_name, current);
  }
  bool add_language(std::u16string_view folder_name, bool checked, std::u16string_view file_name) {
    return add_folder(folder_name, checked, file_name);
  }
  void language_click(TObject* sender) { folder_click(sender); }
  const std::u16string& languages_folder() const { return folder(); }
};

// The main window's language menu (null before its creation step and after its close).
extern Tgui_language_pool_menu* g_language_pool_menu;

}  // namespace kv
