// Tgui_emotions_pool: the emoticon sets the emoticon picker offers, in display order: the default
// set, the user's favourites when they exist, then every further set installed as a sub-folder of
// the program's emoticon folder. A set is a folder with an "emotions.ini" ("emotions"/"count" and
// "emotions"/"caption") and its pictures named by number; its icon is its emoticon 0, the
// favourites' icon the program's "misc/default/em_icon".
//
// Sub-folder sets are keyed by their folder name in lower case; "." and ".." are skipped by name
// and a sub-folder named "default" in any case is the default set, never a second one. A
// sub-folder without "emotions.ini" is no set.
//
// Ownership: the main window creates the pool at sign-in (replacing an earlier one) and deletes it
// at sign-out and shutdown (g_emotions_pool). The pool owns its sets, their icons and the tables
// the picker made for them; the default set's table is the shared g_emotions, which stays. User
// interface thread only.
#pragma once
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "client/conversation/rich/emotions.h"

namespace kv {

struct tag_emotions_pack {
  static constexpr size_t kMaxText = 127;  // key and caption: at most 127 characters

  std::u16string key;      // "default", "favorite" or the sub-folder's name in lower case
  std::u16string caption;  // "emotions"/"caption"
  int32_t count = 0;       // "emotions"/"count" (the picker refreshes it for the favourites)
  std::string folder;      // the set's folder with a trailing "/"
  // The set's table: g_emotions for "default" (not owned); for other sets made by the picker on
  // first show and owned here.
  Tres_emotions* table = nullptr;
  std::unique_ptr<Tres_emotions> owned_table;
  tag_emotions_data icon;  // the set's icon picture

  bool is_default() const { return key == u"default"; }
};

class Tgui_emotions_pool {
 public:
  explicit Tgui_emotions_pool(uint32_t owner_window) : owner_window_(owner_window) {}
  Tgui_emotions_pool(const Tgui_emotions_pool&) = delete;
  Tgui_emotions_pool& operator=(const Tgui_emotions_pool&) = delete;

  // folder: the program folder's "misc/emotions/"; ini_name: "emotions.ini". Adds the default set
  // and, unless default_only, every further set of the folder.
  void load(const std::string& folder, const std::string& ini_name, bool default_only);
  // (Re)adds the favourites of the given folder as the second set; no favourites set when the
  // folder has no "emotions.ini". program_folder: where "misc/default/em_icon" is found.
  void add_favorites(const std::string& favorites_folder, const std::string& program_folder);
  // The set of a key, or null.
  tag_emotions_pack* find_set(std::u16string_view key);

  const std::vector<std::unique_ptr<tag_emotions_pack>>& sets() const { return sets_; }
  const std::string& folder() const { return folder_; }
  uint32_t owner_window() const { return owner_window_; }

 private:
  void add_set(const std::string& name, const std::string& ini_name);

  std::vector<std::unique_ptr<tag_emotions_pack>> sets_;
  uint32_t owner_window_;
  std::string folder_;
};

// The pool of the signed-in user (null before sign-in and after sign-out).
extern Tgui_emotions_pool* g_emotions_pool;

}  // namespace kv
