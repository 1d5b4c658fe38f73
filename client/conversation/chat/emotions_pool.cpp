/*
 * Builds the ordered list of emoticon sets from folders on disk and finds a set by its key. load
 * fills the list through add_set, the default set first and the sub-folders after it.
 * add_favorites can be run again later, because it takes its old set out before it puts a new one
 * in. The list holds pointers to heap objects, so a set keeps its address while others are
 * inserted or removed around it.
 */
#include "client/conversation/chat/emotions_pool.h"

#include <algorithm>
#include <cerrno>

#include "client/conversation/chat/folder_listing.h"
#include "client/foundation/config_file.h"
#include "platform/log.h"
#include "platform/paths.h"

namespace kv {

Tgui_emotions_pool* g_emotions_pool = nullptr;

namespace {

std::u16string from_utf8(const std::string& s) { return QString::fromStdString(s).toStdU16String(); }

// Count and caption of a set file.
void read_set_file(const std::string& path, tag_emotions_pack& set) {
  Tfun_config_file ini(path, true);
  set.count = static_cast<int32_t>(ini.read_int(u"emotions", u"count", 0));
  set.caption = ini.read_string(u"emotions", u"caption", u"").substr(0, tag_emotions_pack::kMaxText);
}

}  // namespace

// Needs folder_ to be set already. A folder without the settings file adds nothing, which load
// notices from the unchanged size of sets_.
void Tgui_emotions_pool::add_set(const std::string& name, const std::string& ini_name) {
  const std::string folder = folder_ + name + "/";
  const std::string file = folder + ini_name;
  if (!file_exists(file)) return;
  auto set = std::make_unique<tag_emotions_pack>();
  read_set_file(file, *set);
  set->key = from_utf8(name).substr(0, tag_emotions_pack::kMaxText);
  set->folder = folder;
  Tres_emotions::find_picture_file(set->icon, folder + "0");
  if (set->is_default()) set->table = g_emotions;
  sets_.push_back(std::move(set));
}

void Tgui_emotions_pool::load(const std::string& folder, const std::string& ini_name, bool default_only) {
  folder_ = with_slash(folder);
  add_set("default", ini_name);
  if (default_only) return;
  std::vector<std::string> names;
  list_folder(folder_, names);
  for (const std::string& name : names) {
    if (lower_ascii(name) == "default") continue;  // the default set, in whatever case
    if (!dir_exists(folder_ + name)) continue;
    const size_t before = sets_.size();
    add_set(name, ini_name);
    if (sets_.size() > before) {
      // Keyed by the name in lower case; the folder keeps its own spelling.
      sets_.back()->key = from_utf8(lower_ascii(name)).substr(0, tag_emotions_pack::kMaxText);
    }
  }
}

void Tgui_emotions_pool::add_favorites(const std::string& favorites_folder, const std::string& program_folder) {
  sets_.erase(std::remove_if(sets_.begin(), sets_.end(), [](const auto& s) { return s->key == u"favorite"; }),
              sets_.end());
  const std::string folder = with_slash(favorites_folder);
  const std::string file = folder + "emotions.ini";
  if (!file_exists(file)) return;
  auto set = std::make_unique<tag_emotions_pack>();
  read_set_file(file, *set);
  set->key = u"favorite";
  set->folder = folder;
  Tres_emotions::find_picture_file(set->icon, with_slash(program_folder) + "misc/default/em_icon");
  // Index 1 puts the favourites after the first set: default, animals becomes default, favorite,
  // animals. With no sets at all the minimum is 0, the only valid place in an empty list.
  sets_.insert(sets_.begin() + std::min<size_t>(1, sets_.size()), std::move(set));
}

// The match is exact, so a sub-folder set has to be asked for in lower case. The pool keeps
// ownership, and a pointer to the favourites ends with the next add_favorites.
tag_emotions_pack* Tgui_emotions_pool::find_set(std::u16string_view key) {
  for (const auto& s : sets_)
    if (s->key == key) return s.get();
  return nullptr;
}

}  // namespace kv
