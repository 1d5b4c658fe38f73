// Tres_skinres: the client's one table of skin resources. It reads the skin folder's "skin.ini":
// every item of a section whose name begins with "image" names a bitmap file of the folder (or
// "NULL" for none), every item of a section beginning with "color" holds four comma-separated
// integers. Entries are named section + "_" + key and found by exact, case-sensitive name; the
// first of two equal names wins. Forms borrow an entry's ready canvas (HDC) to copy pieces from,
// ask for a bitmap's file path, or for a colour.
//
// Also here: the hand and arrow cursors that link-like areas set on their window on hover.
//
// Ownership: one instance, kept in g_skinres by the main window (created on first use, deleted
// when it closes). The table owns every bitmap and canvas; a borrowed HDC stays valid until the
// next load or the table's destruction. Skinned forms (TFormSkinParent) need not watch for that:
// clearing the table takes their frame and title-button canvases back (null, nothing painted),
// and a reload hands them the entries of the same names in the new skin. Other borrowers fetch
// anew on the skin-change message. User interface thread only; no lock.
#pragma once
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "client/foundation/langres.h"
#include "client/platform/canvas.h"
#include "client/platform/messages.h"

namespace kv {

struct tag_skin_image {
  std::u16string name;  // section + "_" + key, at most 99 characters
  std::string path;     // skin folder + file name (UTF-8)
  std::unique_ptr<TBitmap> bitmap;
  int32_t width = 0;
  int32_t height = 0;
  HDC dc = nullptr;  // the bitmap's canvas, for the entry's whole life
};

struct tag_skin_color {
  std::u16string name;
  int32_t values[4] = {0, 0, 0, 0};
};

class Tres_skinres : public Tres_parent {
 public:
  static constexpr size_t kMaxName = 99;
  static constexpr size_t kMaxPath = 259;

  Tres_skinres();
  ~Tres_skinres() override;

  // The skin folder (UTF-8, '/' separators); a missing trailing '/' is added.
  void set_folder(const std::string& folder);
  const std::string& folder() const { return folder_; }
  // Loads folder + "skin.ini" (the inherited load(path, false) with the skin's own file); the
  // live skinned forms then borrow the entries they painted with from the new skin.
  bool load_skin();

  void on_ini_value(const std::u16string& section, const std::u16string& key, const std::u16string& value) override;
  void clear() override;

  // The canvas of the first image entry with exactly that name, and its size when asked; null
  // (sizes untouched) when there is none.
  HDC get_image_dc(std::u16string_view name, int32_t* width = nullptr, int32_t* height = nullptr) const;
  HDC get_image_dc(std::string_view name, int32_t* width = nullptr, int32_t* height = nullptr) const;
  // The bitmap object of an entry (to copy into a control's own bitmap); null when none.
  const TBitmap* get_image(std::string_view name) const;
  bool get_image_file(std::u16string_view name, std::string& path) const;
  bool get_image_file(std::string_view name, std::string& path) const;
  // RGB of the first three numbers (low bytes); black when there is no such entry.
  TColor get_color(std::u16string_view name) const;
  TColor get_color(std::string_view name) const;
  // Copies the four numbers; false (out untouched, a debug line written) when there is none.
  bool get_pos(std::u16string_view name, int32_t out[4]) const;

  // The window's cursor becomes the hand / the arrow (applies to the whole window).
  static void set_hand_cursor(HWND window);
  static void set_arrow_cursor(HWND window);

  size_t image_count() const { return images_.size(); }
  size_t color_count() const { return colors_.size(); }

 private:
  void load_image(const std::u16string& section, const std::u16string& key, const std::u16string& value);
  void add_image(const std::u16string& section, const std::u16string& key, const std::string& path);
  void add_color(const std::u16string& section, const std::u16string& key, const std::u16string& value);
  const tag_skin_image* find_image(std::u16string_view name) const;
  // The entry whose canvas that is; null for a canvas of another owner.
  const tag_skin_image* entry_of(HDC dc) const;

  std::vector<std::unique_ptr<tag_skin_image>> images_;
  std::vector<std::unique_ptr<tag_skin_color>> colors_;
  std::string folder_;
};

// The table of the running client (null until the main window loads a skin).
extern Tres_skinres* g_skinres;

// Sets the cursor of the window behind a handle (a form or a control); the shared step of the
// hand and arrow cursor calls. Nothing for a handle that is not a live widget.
void set_window_cursor(HWND window, bool hand);

}  // namespace kv
