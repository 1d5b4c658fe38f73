/*
 * Keeps the cloud disk listing in memory as one list of entries per disk type, with a used-space
 * total for each. Entries enter through push, either from the listing parser or from change
 * notices that apply_change turns into add and remove calls. One recursive lock guards lists and
 * totals, so a method can hold it while calling another that locks. The cache owns its entries; a
 * pointer it gives out holds only until that entry is removed or the cache is cleared.
 */
#include "client/transfer/core/edisk_list.h"

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstring>
#include <cwctype>

#include "platform/clock.h"
#include "platform/codepage.h"
#include "platform/text_cut.h"

namespace kv {

Trun_edisklist* g_edisklist = nullptr;

namespace {

std::tm local_now() {
  std::time_t now = std::time(nullptr);
  std::tm t{};
  localtime_r(&now, &t);
  return t;
}

// The packet's text of a fixed field: up to its terminator, never past the field.
std::string_view field_text(const char* field, size_t size) { return std::string_view(field, strnlen(field, size)); }

// Folders come before files, then shorter paths before longer ones, not alphabetically: "\b"
// stands before "\a\c". A parent folder's path is shorter than those of its subfolders, so it
// precedes them. Equal lengths keep their order under stable_sort. folder must be 0 or 1, since
// two different non-zero values would each sort before the other.
bool edisk_node_less(const std::unique_ptr<tag_edisk_node>& a, const std::unique_ptr<tag_edisk_node>& b) {
  if (a->folder != b->folder) return a->folder != 0;
  return a->path.size() < b->path.size();
}

// Lower case of the letters of the basic multilingual plane under the current locale; the ASCII
// range comes from a table made once per use, so folding a long listing calls into the C library
// only for its other characters.
class Tlower_case {
 public:
  Tlower_case() {
    for (size_t c = 0; c < ascii_.size(); ++c) ascii_[c] = of_wide(static_cast<char16_t>(c));
  }
  char16_t operator()(char16_t c) const { return c < ascii_.size() ? ascii_[c] : of_wide(c); }
  // `out` becomes the text in lower case (its storage is reused).
  void fold(std::u16string_view text, std::u16string& out) const {
    // One unit in gives one unit out, so the length stays the same; search relies on that when it
    // skips short paths.
    out.resize(text.size());
    for (size_t i = 0; i < text.size(); ++i) out[i] = (*this)(text[i]);
  }

 private:
  static char16_t of_wide(char16_t c) {
    if (is_surrogate(c)) return c;  // halves of a surrogate pair stay as they are
    return static_cast<char16_t>(std::towlower(static_cast<wint_t>(c)));
  }
  std::array<char16_t, 128> ascii_{};
};

}  // namespace

std::string edisk_date_text(const std::tm& when) { return time_text(when); }

Trun_edisklist::~Trun_edisklist() { clear(); }

void Trun_edisklist::clear() {
  std::lock_guard<std::recursive_mutex> g(lock_);
  for (List& l : lists_) l.clear();
}

tag_edisk_node* Trun_edisklist::add(uint32_t disk_type, std::u16string_view path, uint64_t size, bool folder,
                                    const std::tm& when) {
  auto entry = std::make_unique<tag_edisk_node>();
  entry->disk_type = disk_type;
  entry->folder = folder ? 1 : 0;
  entry->path.assign(path);
  entry->size = size;
  entry->date = edisk_date_text(when);
  // Taken before the move empties entry; the caller gets null when push refuses and the node is
  // destroyed.
  tag_edisk_node* raw = entry.get();
  return push(std::move(entry)) ? raw : nullptr;
}

// Refuses an unknown type, which would index outside lists_, and a path over kPath units, but only
// cuts a long date. Duplicates are not looked for, and the new entry goes last until the next
// sort().
bool Trun_edisklist::push(std::unique_ptr<tag_edisk_node> entry) {
  if (!entry || !known(entry->disk_type) || entry->path.size() > tag_edisk_node::kPath) return false;
  if (entry->date.size() > tag_edisk_node::kDate) entry->date.resize(tag_edisk_node::kDate);
  std::lock_guard<std::recursive_mutex> g(lock_);
  lists_[entry->disk_type].push_back(std::move(entry));
  return true;
}

tag_edisk_node* Trun_edisklist::add_file_now(std::u16string_view path, uint32_t disk_type, uint64_t size) {
  return add(disk_type, path, size, false, local_now());
}

tag_edisk_node* Trun_edisklist::add_folder_now(std::u16string_view path, uint32_t disk_type) {
  return add(disk_type, path, 0, true, local_now());
}

// The match is exact and case-sensitive, and the first one wins; a folder and a file with the same
// path are told apart.
tag_edisk_node* Trun_edisklist::find(std::u16string_view path, bool folder, uint32_t disk_type) const {
  if (!known(disk_type)) return nullptr;
  std::lock_guard<std::recursive_mutex> g(lock_);
  for (const auto& e : lists_[disk_type]) {
    if ((e->folder != 0) == folder && e->path == path) return e.get();
  }
  return nullptr;
}

tag_edisk_node* Trun_edisklist::find_file(std::u16string_view name, uint64_t size, uint32_t disk_type) const {
  if (!known(disk_type)) return nullptr;
  std::lock_guard<std::recursive_mutex> g(lock_);
  for (const auto& e : lists_[disk_type]) {
    if (e->folder != 0 || e->size != size) continue;
    // In "\docs\plan.txt" the last backslash is at index 5, so the name is "plan.txt"; a path
    // without one is the name itself.
    size_t cut = e->path.rfind(u'\\');
    std::u16string_view file =
        cut == std::u16string::npos ? std::u16string_view(e->path) : std::u16string_view(e->path).substr(cut + 1);
    if (file == name) return e.get();
  }
  return nullptr;
}

void Trun_edisklist::remove(const tag_edisk_node* entry, uint32_t disk_type) {
  if (!known(disk_type) || !entry) return;
  std::lock_guard<std::recursive_mutex> g(lock_);
  List& l = lists_[disk_type];
  l.erase(std::remove_if(l.begin(), l.end(), [&](const auto& e) { return e.get() == entry; }), l.end());
}

void Trun_edisklist::remove_path(std::u16string_view path, bool folder, uint32_t disk_type) {
  // Held across both calls so that no other thread can remove the entry between find and remove.
  std::lock_guard<std::recursive_mutex> g(lock_);
  if (tag_edisk_node* e = find(path, folder, disk_type)) remove(e, disk_type);
}

// Appends to out, and what it already holds counts towards kSearchLimit. Personal entries come
// first, then department, then shared, so a full result may lack the later areas. An empty text
// matches every entry.
void Trun_edisklist::search(std::u16string text, std::vector<tag_edisk_node*>& out) const {
  const Tlower_case lower;
  std::u16string needle;
  lower.fold(text, needle);
  // One buffer holds each path's lower case in turn: no allocation per entry.
  std::u16string folded;
  folded.reserve(tag_edisk_node::kPath);
  std::lock_guard<std::recursive_mutex> g(lock_);
  for (uint32_t type : {kDiskPersonal, kDiskDept, kDiskShared}) {
    for (const auto& e : lists_[type]) {
      if (out.size() >= kSearchLimit) return;
      if (e->path.size() < needle.size()) continue;
      lower.fold(e->path, folded);
      if (folded.find(needle) != std::u16string::npos) out.push_back(e.get());
    }
  }
}

// The outer lock keeps other threads from seeing the new order with the old total.
void Trun_edisklist::sort_and_total(uint32_t disk_type) {
  if (!known(disk_type)) return;
  std::lock_guard<std::recursive_mutex> g(lock_);
  sort(disk_type);
  update_used(disk_type);
}

void Trun_edisklist::sort(uint32_t disk_type) {
  if (!known(disk_type)) return;
  std::lock_guard<std::recursive_mutex> g(lock_);
  List& l = lists_[disk_type];
  if (l.size() < 2) return;
  // Only the owning pointers move, so node addresses stay valid while the indexes given to at()
  // may change.
  std::stable_sort(l.begin(), l.end(), edisk_node_less);
}

// Counts afresh from the files, folders adding nothing. push and remove leave used_ alone, so
// used() answers as of the last count. disk_type must be a known one.
void Trun_edisklist::update_used(uint32_t disk_type) {
  std::lock_guard<std::recursive_mutex> g(lock_);
  uint64_t sum = 0;
  for (const auto& e : lists_[disk_type]) {
    if (e->folder == 0) sum += e->size;
  }
  used_[disk_type] = sum;
}

void Trun_edisklist::update_used_share() { update_used(kDiskShared); }
void Trun_edisklist::update_used_dept() { update_used(kDiskDept); }
void Trun_edisklist::update_used_personal() { update_used(kDiskPersonal); }

uint64_t Trun_edisklist::used(uint32_t disk_type) const {
  if (!known(disk_type)) return 0;
  std::lock_guard<std::recursive_mutex> g(lock_);
  return used_[disk_type];
}

size_t Trun_edisklist::count(uint32_t disk_type) const {
  if (!known(disk_type)) return 0;
  std::lock_guard<std::recursive_mutex> g(lock_);
  return lists_[disk_type].size();
}

tag_edisk_node* Trun_edisklist::at(uint32_t disk_type, size_t index) const {
  if (!known(disk_type)) return nullptr;
  std::lock_guard<std::recursive_mutex> g(lock_);
  return index < lists_[disk_type].size() ? lists_[disk_type][index].get() : nullptr;
}

// value is the size of an added file and is unused for the other kinds; an unknown kind changes
// nothing.
void Trun_edisklist::apply_change(uint32_t disk_type, uint16_t kind, std::string_view utf8_path, uint32_t value) {
  const std::u16string path = utf8_to_utf16(utf8_path);
  switch (kind) {
    case kEdiskFileAdded:
      add_file_now(path, disk_type, value);
      break;
    case kEdiskFileRemoved:
      remove_path(path, false, disk_type);
      break;
    case kEdiskFolderAdded:
      add_folder_now(path, disk_type);
      break;
    case kEdiskFolderRemoved:
      remove_path(path, true, disk_type);
      break;
    default:
      break;
  }
}

void Trun_edisklist::apply_share_disk_notice(std::unique_ptr<tag_edisk_notice> notice) {
  if (!notice) return;
  apply_change(kDiskShared, notice->kind, field_text(notice->path, sizeof notice->path), notice->value);
}

void Trun_edisklist::apply_dept_disk_notice(std::unique_ptr<tag_edisk_dept_notice> notice) {
  if (!notice) return;
  apply_change(kDiskDept, notice->kind, field_text(notice->path, sizeof notice->path), notice->value);
}

void Trun_edisklist::apply_rename_notice(std::unique_ptr<tag_edisk_rename_notice> notice) {
  if (!notice) return;
  const std::u16string old_path = utf8_to_utf16(field_text(notice->old_path, sizeof notice->old_path));
  const std::u16string new_path = utf8_to_utf16(field_text(notice->new_path, sizeof notice->new_path));
  // Keeps the limit that push sets; a longer new path leaves the entry under its old one.
  if (new_path.size() > tag_edisk_node::kPath) return;
  std::lock_guard<std::recursive_mutex> g(lock_);
  // Changes the node in place, so its position in the list and pointers to it stay as they were.
  if (tag_edisk_node* e = find(old_path, notice->folder != 0, notice->disk_type)) e->path = new_path;
}

}  // namespace kv
