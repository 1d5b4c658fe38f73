/*
 * Records pop-up requests apart from showing them, and finds, checks or illustrates items by
 * walking a menu's direct actions. The walks do not descend, so a nested item needs its own
 * sub-menu passed in.
 */
#include "client/skin/menus.h"

#include <QIcon>
#include <QPixmap>

#include <atomic>

namespace kv {

namespace {
std::atomic<bool> g_show_popups{true};
}

TkvPopupMenu::TkvPopupMenu(QWidget* parent) : TPopupMenu(parent) {}

void TkvPopupMenu::Popup(int x, int y) {
  last_popup_ = POINT{x, y};
  ++popup_count_;
  if (g_show_popups.load()) TPopupMenu::Popup(x, y);
}

void TkvPopupMenu::set_show_popups(bool show) { g_show_popups = show; }

void set_item_image(TMenuItem* item, const TImageList* images, int index) {
  if (item == nullptr) return;
  // An index equal to Count is already out of range. Clearing the icon keeps an earlier image from
  // staying on the item.
  if (images == nullptr || index < 0 || index >= images->Count()) {
    item->setIcon(QIcon());
    return;
  }
  QImage cell(images->Width, images->Height, QImage::Format_ARGB32);
  cell.fill(Qt::transparent);
  TCanvas canvas(&cell);
  images->Draw(&canvas, 0, 0, index);
  item->setIcon(QIcon(QPixmap::fromImage(cell)));
}

TMenuItem* find_item_by_tag(QMenu* menu, int32_t tag) {
  if (menu == nullptr) return nullptr;
  for (QAction* a : menu->actions()) {
    auto* item = dynamic_cast<TMenuItem*>(a);
    if (item != nullptr && item->Tag == tag) return item;
  }
  return nullptr;
}

TMenuItem* check_radio_by_tag(QMenu* menu, int32_t tag) {
  if (menu == nullptr) return nullptr;
  TMenuItem* hit = nullptr;
  for (QAction* a : menu->actions()) {
    auto* item = dynamic_cast<TMenuItem*>(a);
    if (item == nullptr || !item->RadioItem) continue;
    // The first match wins: with radio Tags 1, 2, 2 and tag 2, the third item is unchecked.
    bool on = item->Tag == tag && hit == nullptr;
    item->Checked = on;
    if (on) hit = item;
  }
  return hit;
}

}  // namespace kv
