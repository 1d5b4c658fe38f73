// Tgui_skin_pool_menu: the skin sub-menu of the main window (under mmu_skinmanager). Each
// sub-folder of the program's "themes/" folder that holds "skin.ini" (its name in any case) gets
// one radio item captioned with the value of "name" in section "skininfo"; the current skin is
// checked whatever the case of its name; a choice sends KVM_SKIN_CHOSEN with the folder name
// (see Tgui_folder_pool_menu).
//
// Ownership: the main window's (created with it, deleted when it closes). User interface thread.
#pragma once
#include "client/foundation/gui/folder_menu.h"

namespace kv {

class Tgui_skin_pool_menu : public Tgui_folder_pool_menu {
 public:
  Tgui_skin_pool_menu(TMenuItem* parent_item, HWND owner_window)
      : Tgui_folder_pool_menu(
            parent_item, owner_window,
            {u"skininfo", u"name", 254, [](HWND h, const char16_t* f) { return KVM_SKIN_CHOSEN.send(h, f); }, true}) {}

  void scan(std::u16string_view themes_folder, std::u16string_view file_name, std::u16string_view current) {
    load_folders(themes_folder, file_name, current);
  }
  bool add_skin(std::u16string_view folder_name, bool current, std::u16string_view file_name) {
    return add_folder(folder_name, current, file_name);
  }
};

}  // namespace kv
