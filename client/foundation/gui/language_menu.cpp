/*
 * Fills a menu with one radio item per language folder and reports a click to the owner window as
 * KVM_LANGUAGE_CHANGED. load_languages keeps the base folder and passes each sorted sub-folder
 * name to add_language, which makes an entry and an item when the language file exists.
 * language_click maps the clicked item back to its entry, sends the folder name, then moves the
 * check mark. The entries hold the names the messages point to, so they live until the destructor.
 */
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

// The language's name from its file is read through a 200-character buffer.
constexpr size_t kMaxCaption = 199;

// Goes through QString because its lower-casing covers Unicode, not just ASCII; the result serves
// for comparing and sorting, while the folder's own spelling is what gets stored.
QString lower(std::u16string_view text) {
  return QString::fromUtf16(text.data(), static_cast<qsizetype>(text.size())).toLower();
}

// The names of the sub-folders of `folder` that may be languages, in name order ignoring case.
std::vector<std::u16string> language_folders(const std::u16string& folder) {
  std::vector<std::u16string> names;
  const std::string path = to_system_path(folder);
  DIR* dir = ::opendir(path.c_str());
  if (dir == nullptr) {
    if (errno != ENOENT) log_syscall_error("opendir", errno, path);
    return names;
  }
  while (const dirent* e = ::readdir(dir)) {
    const char* name = e->d_name;
    // "." and ".." come wherever the listing puts them; hidden folders are no languages either.
    if (name[0] == '.') continue;
    struct stat st;
    // Adds a slash only where one is needed: "i18n" and "i18n/" both give "i18n/2052", and an
    // empty path leaves the bare name.
    const std::string full = path + (path.empty() || path.back() == '/' ? "" : "/") + name;
    if (::stat(full.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) continue;
    names.push_back(utf8_to_utf16(name));
  }
  ::closedir(dir);
  std::sort(names.begin(), names.end(), [](const std::u16string& a, const std::u16string& b) {
    const int c = lower(a).compare(lower(b));
    // Falls back to the exact spelling when two names differ only in case, so the sort does not
    // depend on the directory's listing order.
    return c != 0 ? c < 0 : a < b;
  });
  return names;
}

}  // namespace

Tgui_language_pool_menu::Tgui_language_pool_menu(TMenuItem* parent_item, HWND owner_window)
    : parent_(parent_item), owner_(owner_window), radio_group_(std::make_unique<QActionGroup>(nullptr)) {
  radio_group_->setExclusive(true);
}

Tgui_language_pool_menu::~Tgui_language_pool_menu() {
  for (tag_language_entry* entry : entries_) {
    delete entry->item.data();
    delete entry;
  }
}

void Tgui_language_pool_menu::load_languages(std::u16string_view folder, std::u16string_view file_name,
                                             std::u16string_view current) {
  folder_ = std::u16string(folder);
  const QString current_lower = lower(current);
  for (const std::u16string& name : language_folders(folder_)) {
    // The result is ignored on purpose: a folder without the language file simply gets no item.
    // Entries are appended and earlier ones stay, so a second load would add its items after the
    // first ones.
    add_language(name, lower(name) == current_lower, file_name);
  }
}

bool Tgui_language_pool_menu::add_language(std::u16string_view folder_name, bool checked,
                                           std::u16string_view file_name) {
  if (folder_name.empty() || folder_name.size() > kMaxFolderName || parent_ == nullptr) return false;
  std::u16string file = folder_;
  // Either kind of slash at the end counts as a separator, so "i18n" with "2052" and "base.ini"
  // becomes "i18n/2052/base.ini".
  if (!file.empty() && file.back() != u'/' && file.back() != u'\\') file += u'/';
  file += folder_name;
  file += u'/';
  file += file_name;
  if (!Tfun_commoncc::file_exists(file)) return false;

  Tfun_config_file ini(to_system_path(file), true);
  std::u16string caption;
  ini.read_value(u"info", u"languagename", caption);
  if (caption.size() > kMaxCaption) caption.resize(kMaxCaption);

  auto* entry = new tag_language_entry{};
  // Copies the characters without a terminator; the zeroed entry provides it, as the length check
  // above leaves at least one unit free.
  std::memcpy(entry->folder_name, folder_name.data(), folder_name.size() * sizeof(char16_t));
  TMenuItem* item = parent_->Add(QString(), QString::fromStdU16String(caption));
  item->RadioItem = true;
  radio_group_->addAction(item);
  item->OnClick = [this](TObject* sender) { language_click(sender); };
  entry->item = item;
  entries_.push_back(entry);
  item->Visible = true;
  item->Checked = checked;
  return true;
}

void Tgui_language_pool_menu::language_click(TObject* sender) {
  tag_language_entry* chosen = nullptr;
  for (tag_language_entry* entry : entries_) {
    if (entry->item == sender) chosen = entry;
  }
  // A sender that belongs to none of the entries changes nothing and sends no message.
  if (chosen == nullptr) return;
  // The message carries the address of the entry's name, not a copy, so the entry has to outlive
  // the handling. The check marks change afterwards, whatever the owner returns.
  SendMessage(owner_, KVM_LANGUAGE_CHANGED, reinterpret_cast<WPARAM>(chosen->folder_name), 0);
  for (tag_language_entry* entry : entries_) {
    if (entry->item != nullptr) entry->item->Checked = entry == chosen;
  }
}

}  // namespace kv
