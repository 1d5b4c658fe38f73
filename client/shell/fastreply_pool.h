// Tgui_fastreply_pool_menu: the items of the main window's quick-reply menu (ppm_fastreply), one
// per reply file of the user's "fastreply" folder, captioned with the file's first 32 bytes
// (UTF-8; a character cut by the 32nd byte is left out). Choosing an item sends KVM_FAST_REPLY to the owner
// window with wParam = a std::string copy of the file's path that lives during the send (the main
// window hands a copy of its own on to the conversation window that opened the menu).
//
// The pool is rebuilt as a whole: the main window deletes the old pool (which deletes its items)
// and makes and fills a new one. Ownership: the main window (g_fastreply_pool). User interface
// thread only.
#pragma once
#include <QString>

#include <memory>
#include <string>
#include <vector>

#include "client/platform/messages.h"

namespace kv {

class TPopupMenu;
class TMenuItem;
struct tag_fastreply_file_node;

class Tgui_fastreply_pool_menu {
 public:
  static constexpr size_t kCaptionBytes = 32;
  static constexpr size_t kMaxPathChars = 259;

  Tgui_fastreply_pool_menu(TPopupMenu* menu, HWND owner_window);
  ~Tgui_fastreply_pool_menu();
  Tgui_fastreply_pool_menu(const Tgui_fastreply_pool_menu&) = delete;
  Tgui_fastreply_pool_menu& operator=(const Tgui_fastreply_pool_menu&) = delete;

  void clear();
  // Adds an item for every reply file of the folder ("fontfmt.ini" in any case and sub-folders
  // are none), in name order. A missing folder adds nothing.
  void scan_folder(const std::string& folder);
  // One file: nothing when it is the font file, cannot be read, is empty or its path is longer
  // than 259 characters.
  bool add_file(const std::string& folder, const std::string& name);
  void add_item(const std::string& path, const QString& caption);
  void on_item_click(size_t index);

  size_t count() const { return nodes_.size(); }
  const std::string& path_of(size_t index) const;
  TMenuItem* item_of(size_t index) const { return nodes_[index].item; }

  // The caption of a reply's first bytes: UTF-8, an incomplete last character dropped.
  static QString caption_of(std::string_view first_bytes);

 private:
  struct Entry {
    std::unique_ptr<tag_fastreply_file_node> node;
    TMenuItem* item = nullptr;
  };
  TPopupMenu* menu_;
  HWND owner_;
  std::vector<Entry> nodes_;
};

}  // namespace kv
