/*
 * Builds a radio sub-menu from the sub-folders of one folder and passes the user's choice to the
 * owner window. load_folders stores the folder and offers its sorted sub-folders to add_folder,
 * which turns down those without the wanted file, reads a caption from that file and ties a menu
 * item to a heap entry. folder_click finds the entry again through its item. Since add_folder
 * builds its paths from the stored folder, load_folders has to run first.
 */
#include "client/foundation/gui/folder_menu.h"
#include "client/foundation/gui/language_menu.h"

#include <dirent.h>
#include <sys/stat.h>

#include <QString>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "client/foundation/config_file.h"
#include "client/foundation/fun_commoncc.h"
#include "platform/codepage.h"
#include "platform/log.h"

namespace kv {

Tgui_language_pool_menu* g_language_pool_menu = nullptr;

namespace {

QString lower(std::u16string_view text) {
  return QString::fromUtf16(text.data(), static_cast<qsizetype>(text.size())).toLower();
}

// The names of the sub-folders of `folder`, in name order ignoring case.
std::vector<std::u16string> sub_folders(const std::u16string& folder) {
  std::vector<std::u16string> names;
  const std::string path = to_system_path(folder);
  DIR* dir = ::opendir(path.c_str());
  if (dir == nullptr) {
    // A missing folder quietly gives an empty menu; other failures, such as denied access, are
    // logged and give an empty list too.
    if (errno != ENOENT) log_syscall_error("opendir", errno, path);
    return names;
  }
  while (const dirent* e = ::readdir(dir)) {
    const char* name = e->d_name;
    // "." and ".." come wherever the listing puts them; hidden folders are never offered.
    if (name[0] == '.') continue;
    struct stat st;
    const std::string full = path + (path.empty() || path.back() == '/' ? "" : "/") + name;
    // stat follows symbolic links, so a link to a folder is offered as well; an entry that cannot
    // be examined is skipped.
    if (::stat(full.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) continue;
    names.push_back(utf8_to_utf16(name));
  }
  ::closedir(dir);
  // readdir gives no fixed order. Names equal but for case, such as "Blue" and "blue", are
  // separate folders here, so the exact spelling breaks the tie and keeps the order stable.
  std::sort(names.begin(), names.end(), [](const std::u16string& a, const std::u16string& b) {
    const int c = lower(a).compare(lower(b));
    return c != 0 ? c < 0 : a < b;
  });
  return names;
}

// The name of the entry of `folder` called `name` ignoring case (the exact name first); empty when
// there is none.
std::u16string find_any_case(const std::u16string& folder, std::u16string_view name) {
  const std::string path = to_system_path(folder);
  DIR* dir = ::opendir(path.c_str());
  if (dir == nullptr) return {};
  const QString wanted = lower(name);
  std::u16string found;
  while (const dirent* e = ::readdir(dir)) {
    const std::u16string entry = utf8_to_utf16(e->d_name);
    if (entry == name) {
      found = entry;
      break;
    }
    // Keeps the first match that differs in case and goes on reading, because an exact match may
    // still follow and replaces it.
    if (found.empty() && lower(entry) == wanted) found = entry;
  }
  ::closedir(dir);
  return found;
}

}  // namespace

Tgui_folder_pool_menu::Tgui_folder_pool_menu(TMenuItem* parent_item, HWND owner_window, const Kind& kind)
    : parent_(parent_item), owner_(owner_window), kind_(kind), radio_group_(std::make_unique<QActionGroup>(nullptr)) {
  radio_group_->setExclusive(true);
}

Tgui_folder_pool_menu::~Tgui_folder_pool_menu() {
  // Each item's click handler captures this object, so the items are deleted with it. The QPointer
  // is null for an item already destroyed, and deleting null does nothing.
  for (tag_folder_entry* entry : entries_) {
    delete entry->item.data();
    delete entry;
  }
}

void Tgui_folder_pool_menu::load_folders(std::u16string_view folder, std::u16string_view file_name,
                                         std::u16string_view current) {
  folder_ = std::u16string(folder);
  const QString current_lower = lower(current);
  for (const std::u16string& name : sub_folders(folder_)) {
    add_folder(name, lower(name) == current_lower, file_name);
  }
}

bool Tgui_folder_pool_menu::add_folder(std::u16string_view folder_name, bool checked,
                                       std::u16string_view file_name) {
  // The length counts UTF-16 units: 127 of them plus the terminating zero fill the 128-unit array
  // of the entry.
  if (folder_name.empty() || folder_name.size() > kMaxFolderName || parent_ == nullptr) return false;
  std::u16string file = folder_;
  if (!file.empty() && file.back() != u'/' && file.back() != u'\\') file += u'/';
  file += folder_name;
  file += u'/';
  if (kind_.file_any_case) {
    const std::u16string name = find_any_case(file, file_name);
    if (name.empty()) return false;
    file += name;
  } else {
    file += file_name;
  }
  if (!Tfun_commoncc::file_exists(file)) return false;

  Tfun_config_file ini(to_system_path(file), true);
  std::u16string caption;
  ini.read_value(kind_.section, kind_.name_key, caption);
  if (caption.size() > kind_.max_caption) caption.resize(kind_.max_caption);

  // The braces zero the whole entry, which supplies the terminator that the copy below leaves out:
  // "2052" fills units 0 to 3 and unit 4 stays zero.
  auto* entry = new tag_folder_entry{};
  std::memcpy(entry->folder_name, folder_name.data(), folder_name.size() * sizeof(char16_t));
  TMenuItem* item = parent_->Add(QString(), QString::fromStdU16String(caption));
  item->RadioItem = true;
  radio_group_->addAction(item);
  item->OnClick = [this](TObject* sender) { folder_click(sender); };
  entry->item = item;
  entries_.push_back(entry);
  item->Visible = true;
  item->Checked = checked;
  return true;
}

void Tgui_folder_pool_menu::folder_click(TObject* sender) {
  tag_folder_entry* chosen = nullptr;
  for (tag_folder_entry* entry : entries_) {
    if (entry->item == sender) chosen = entry;
  }
  if (chosen == nullptr) return;
  // The owner gets a pointer into the entry, and the loop below still walks the entries, so the
  // owner must not delete this menu while handling the message.
  kind_.send(owner_, chosen->folder_name);
  for (tag_folder_entry* entry : entries_) {
    if (entry->item != nullptr) entry->item->Checked = entry == chosen;
  }
}

}  // namespace kv
