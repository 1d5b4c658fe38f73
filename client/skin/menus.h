// Menu helpers of the client's windows on top of the platform's pop-up menu and menu items:
// a pop-up menu that records where it was last popped (tests read it; they may also keep the
// menu window from opening), item images from an image list, and radio items checked by Tag.
//
// Ownership: menus belong to their form (Qt parent). User interface thread only.
#pragma once
#include <QMenu>

#include <cstdint>

#include "client/platform/controls.h"

namespace kv {

class TkvPopupMenu : public TPopupMenu {
 public:
  explicit TkvPopupMenu(QWidget* parent);

  // The images of the items (ImageIndex of set_item_image).
  TImageList* Images = nullptr;

  // Records the screen point and shows the menu there (unless showing is switched off).
  void Popup(int x, int y);
  POINT last_popup() const { return last_popup_; }
  int popup_count() const { return popup_count_; }

  // Tests switch the opening of menu windows off; the point is still recorded.
  static void set_show_popups(bool show);

 private:
  POINT last_popup_{};
  int popup_count_ = 0;
};

// Gives a menu item the image of an image list (index -1 or a missing image clears it).
void set_item_image(TMenuItem* item, const TImageList* images, int index);

// Checks the radio item of `menu` (a TPopupMenu or a TMenuItem's sub-menu) whose Tag equals `tag`
// and unchecks its other radio items; returns the item checked, null when no radio item has it.
TMenuItem* check_radio_by_tag(QMenu* menu, int32_t tag);
// The first item of the menu with that Tag; null when none.
TMenuItem* find_item_by_tag(QMenu* menu, int32_t tag);

}  // namespace kv
