/*
 * Turns a folder of reply files into menu items and reports the chosen file to the owner window.
 * scan_folder lists and sorts the names, add_file filters each one and reads its first bytes, and
 * add_item appends the menu item and its node together. A click finds its path again through the
 * item's position in nodes_, so entries may only be appended or cleared as a whole.
 */
#include "client/shell/fastreply_pool.h"

#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>

#include "client/conversation/chat/fast_reply_form.h"
#include "client/platform/controls.h"
#include "client/platform/message_numbers.h"
#include "platform/log.h"
#include "platform/paths.h"

namespace kv {

Tgui_fastreply_pool_menu::Tgui_fastreply_pool_menu(TPopupMenu* menu, HWND owner_window)
    : menu_(menu), owner_(owner_window) {}

Tgui_fastreply_pool_menu::~Tgui_fastreply_pool_menu() { clear(); }

void Tgui_fastreply_pool_menu::clear() {
  for (Entry& e : nodes_) delete e.item;
  nodes_.clear();
}

// The index is not checked here; it must be less than count().
const std::string& Tgui_fastreply_pool_menu::path_of(size_t index) const { return nodes_[index].node->path; }

QString Tgui_fastreply_pool_menu::caption_of(std::string_view bytes) {
  // Walk back over continuation bytes to the last lead byte; drop it when its character is cut.
  size_t end = bytes.size();
  // Take 32 bytes made of 30 ASCII letters and two bytes of a three-byte character: back is 1 and
  // the lead needs 3, so end becomes 30. With 29 letters and all three bytes, back is 2 and
  // nothing is dropped.
  size_t i = end;
  int back = 0;
  while (i > 0 && back < 4 && (static_cast<unsigned char>(bytes[i - 1]) & 0xC0) == 0x80) {
    --i;
    ++back;
  }
  if (i > 0) {
    const auto lead = static_cast<unsigned char>(bytes[i - 1]);
    const size_t need = lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : lead >= 0xC0 ? 2 : 1;
    if (need > 1 && static_cast<size_t>(back) + 1 < need) end = i - 1;
  }
  return QString::fromUtf8(bytes.data(), static_cast<qsizetype>(end));
}

void Tgui_fastreply_pool_menu::scan_folder(const std::string& folder) {
  DIR* d = ::opendir(folder.c_str());
  if (d == nullptr) {
    if (errno != ENOENT) log_syscall_error("opendir", errno, folder);
    return;
  }
  std::vector<std::string> names;
  while (const dirent* e = ::readdir(d)) {
    const std::string name = e->d_name;
    if (name == "." || name == "..") continue;
    struct stat st {};
    // stat follows links, so a link to a file counts as a file; an entry that cannot be examined
    // is skipped.
    if (::stat(join_path(folder, name).c_str(), &st) != 0 || S_ISDIR(st.st_mode)) continue;
    names.push_back(name);
  }
  ::closedir(d);
  // readdir promises no order. This one goes by bytes, so "B" comes before "a".
  std::sort(names.begin(), names.end());
  for (const std::string& n : names) add_file(folder, n);
}

bool Tgui_fastreply_pool_menu::add_file(const std::string& folder, const std::string& name) {
  std::string lower = name;
  std::transform(lower.begin(), lower.end(), lower.begin(),
                 [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; });
  if (lower == "fontfmt.ini") return false;
  const std::string path = join_path(folder, name);
  if (QString::fromStdString(path).size() > static_cast<qsizetype>(kMaxPathChars)) return false;
  std::FILE* f = std::fopen(path.c_str(), "rb");
  if (f == nullptr) return false;
  char buf[kCaptionBytes] = {};
  const size_t n = std::fread(buf, 1, sizeof buf, f);
  std::fclose(f);
  if (n == 0) return false;
  add_item(path, caption_of(std::string_view(buf, n)));
  return true;
}

void Tgui_fastreply_pool_menu::add_item(const std::string& path, const QString& caption) {
  if (menu_ == nullptr) return;
  TMenuItem* item = menu_->Add(QString(), caption);
  item->RadioItem = true;
  item->Visible = true;
  // Taken before push_back, so it is the position the new entry will have.
  const size_t index = nodes_.size();
  item->OnClick = [this, index](TObject*) { on_item_click(index); };
  auto node = std::make_unique<tag_fastreply_file_node>();
  node->path = path;
  nodes_.push_back({std::move(node), item});
}

void Tgui_fastreply_pool_menu::on_item_click(size_t index) {
  if (index >= nodes_.size()) return;
  // The receiver gets a copy, so the path stays valid even if the pool is rebuilt while the send
  // runs.
  const std::string copy = nodes_[index].node->path;
  KVM_FAST_REPLY.send(owner_, &copy);
}

}  // namespace kv
