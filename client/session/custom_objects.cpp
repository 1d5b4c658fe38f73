/*
 * Handles custom objects, small files that travel in .velz packages, in both directions. pack()
 * stores the listed files as entries named by number and extension; unpack() accepts only such
 * entry names, gives each file a new unique name and reports it to the target window with its
 * number. Between the two, the object list remembers announced packages, so that
 * on_cmd_object_done can tell from a package name alone which user or club it belongs to. That
 * list has its own lock; the packing group has none.
 */
#include "client/session/custom_objects.h"

#include <dirent.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <memory>

#include "client/foundation/fmt_velz.h"
#include "client/foundation/fun_commoncc.h"
#include "client/foundation/run_base.h"
#include "client/session/msg_transceiver.h"
#include "client/session/ptl_handlers.h"
#include "client/session/ptl_protocol.h"
#include "client/session/run_net.h"
#include "client/transfer/core/http_task.h"
#include "framework/routed_notice.h"
#include "platform/codepage.h"
#include "platform/log.h"
#include "platform/paths.h"

namespace kv {

Trun_objectlist* g_objectlist = nullptr;
Tfun_customobj_ungroup* g_customobj_ungroup = nullptr;

namespace {

Trun_base* base_or_global(Trun_base* b) { return b ? b : g_run_base; }

// Gives the text after the last dot, without the dot: "a.tar.gz" gives "gz". Taking the base name
// first keeps a dot in a folder name from counting.
std::string extension_of(const std::string& path) {
  std::string name = base_name(path);
  size_t dot = name.rfind('.');
  return dot == std::string::npos ? std::string() : name.substr(dot + 1);
}

// Context of one unpack() call, handed through the decoder to on_entry as an integer. It lives on
// unpack()'s stack, so it may be used only until that call returns.
struct Unpacked {
  HWND target;
  std::string folder;  // where the files go under their new names
  int handed = 0;
};

// Moves `from` to a new unique name in `folder` without ever replacing a file.
bool move_to_new_name(const std::string& from, const std::string& folder, const std::string& ext, std::string& out) {
  // Only a name that is already taken leads to another attempt; any other error ends the loop at
  // once.
  for (int attempt = 0; attempt < 8; ++attempt) {
    std::u16string unique;
    if (Tfun_commoncc::new_unique_name(unique) == 0) return false;
    out = folder + "/" + utf16_to_utf8(unique) + (ext.empty() ? "" : "." + ext);
    // link() fails with EEXIST when the target exists, whereas rename() would replace it. It needs
    // both paths on one file system; here both folders come from get_temp_dir.
    if (::link(from.c_str(), out.c_str()) == 0) {
      ::unlink(from.c_str());
      return true;
    }
    if (errno != EEXIST) {
      log_syscall_error("link", errno, out);
      return false;
    }
  }
  return false;
}

void on_entry(const char16_t* target_path, uintptr_t value1, uintptr_t) {
  auto* u = reinterpret_cast<Unpacked*>(value1);
  const std::string path = utf16_to_utf8(target_path);
  uint32_t number = 0;
  // The number is read back from the entry name that pack() wrote. An entry with any other form of
  // name is deleted and not counted.
  if (!object_entry_number(base_name(path), number)) {
    ::unlink(path.c_str());
    return;
  }
  std::string moved;
  if (!move_to_new_name(path, u->folder, extension_of(path), moved)) {
    ::unlink(path.c_str());
    return;
  }
  ++u->handed;
  // The message carries the address of a local string, so the receiver must copy it before this
  // function returns.
  KVM_OBJECT_UNPACKED.send(u->target, &moved, number);
}

}  // namespace

// Accepts GUID text without braces: 36 characters, hyphens at positions 8, 13, 18 and 23, and hex
// digits of either case elsewhere.
bool is_package_name(std::string_view name) {
  if (name.size() != 36) return false;
  for (size_t i = 0; i < name.size(); ++i) {
    const char c = name[i];
    if (i == 8 || i == 13 || i == 18 || i == 23) {
      if (c != '-') return false;
    } else if (!std::isxdigit(static_cast<unsigned char>(c))) {
      return false;
    }
  }
  return true;
}

bool object_entry_number(std::string_view entry, uint32_t& number) {
  size_t dot = entry.find('.');
  // Needs one to nine characters before the first dot and at least one after it, so ".png" and
  // "12." fail. Nine digits give at most 999999999, which fits in 32 bits.
  if (dot == 0 || dot == std::string_view::npos || dot > 9 || dot + 1 >= entry.size()) return false;
  uint32_t n = 0;
  for (size_t i = 0; i < dot; ++i) {
    if (entry[i] < '0' || entry[i] > '9') return false;
    n = n * 10 + static_cast<uint32_t>(entry[i] - '0');
  }
  for (size_t i = dot + 1; i < entry.size(); ++i) {
    // Letters and digits only: a second dot, as in "1.tar.gz", or a path separator refuses the
    // entry. number is written only once the whole name has passed.
    if (!std::isalnum(static_cast<unsigned char>(entry[i]))) return false;
  }
  number = n;
  return true;
}

// ---------------------------------------------------------------------------------------------
// Packing

Tfun_customobj_group::Tfun_customobj_group(HWND owner_window, Trun_base* base) : owner_(owner_window), base_(base) {}

Tfun_customobj_group::~Tfun_customobj_group() { clear(); }

void Tfun_customobj_group::add_object(const std::string& path, uint32_t number, bool delete_after) {
  nodes_.push_back({number, path, delete_after});
}

void Tfun_customobj_group::clear() { nodes_.clear(); }

// Returns the number of objects listed, or 0 with name and path untouched when there are none or
// no base object exists. The owner window learns of the package through KVM_OBJECT_PACKED, sent
// only if the file exists.
int Tfun_customobj_group::pack(std::string& name, std::string& path) {
  const int n = static_cast<int>(nodes_.size());
  Trun_base* base = base_or_global(base_);
  if (n == 0 || !base) return 0;
  Tfun_commoncc::new_guid_text_utf8(name, true);
  path = base->get_temp_dir(true) + name + ".velz";
  Tfmt_velz_encode writer;
  const std::u16string wide = utf8_to_utf16(path);
  writer.create(wide.c_str());
  for (const tag_custom_object_node& node : nodes_) {
    const std::string entry = std::to_string(node.number) + "." + extension_of(node.path);
    writer.add_file(utf8_to_utf16(node.path), utf8_to_utf16(entry));
    if (node.delete_after && ::unlink(node.path.c_str()) != 0) log_syscall_error("unlink", errno, node.path);
  }
  writer.close();
  // Emptying the list lets the same group collect the next package from scratch.
  clear();
  if (file_exists(path)) KVM_OBJECT_PACKED.send(owner_, &path);
  return n;
}

// ---------------------------------------------------------------------------------------------
// The list of announced packages

void Trun_objectlist::add_object(uint32_t type, std::string_view name, uint32_t owner, uint32_t message_id) {
  tag_object_data d;
  d.message_id = message_id;
  d.type = type;
  // Names are cut to 63 bytes while find_by_name compares exactly, so a longer name would not be
  // found again; a 36-character GUID fits.
  d.name = std::string(name.substr(0, 63));
  d.owner = owner;
  std::lock_guard<std::mutex> guard(lock_);
  // New entries join at the back and the limit is enforced at the front, so the oldest
  // announcements are dropped first.
  objects_.push_back(std::move(d));
  while (objects_.size() > kObjectListLimit) objects_.pop_front();
}

bool Trun_objectlist::find_by_name(std::string_view name, tag_object_data& out) const {
  std::lock_guard<std::mutex> guard(lock_);
  for (const tag_object_data& d : objects_) {
    if (d.name == name) {
      // The entry is copied out under the lock, so the caller's data stays valid if the list
      // changes afterwards. With duplicate names the oldest entry wins.
      out = d;
      return true;
    }
  }
  return false;
}

void Trun_objectlist::clear() {
  std::lock_guard<std::mutex> guard(lock_);
  objects_.clear();
}

size_t Trun_objectlist::size() const {
  std::lock_guard<std::mutex> guard(lock_);
  return objects_.size();
}

void on_cmd_object_done(Tptl_protocol* protocol, const uint8_t* packet, uint32_t length) {
  tag_routed_notice notice;
  if (!read_routed_notice(packet, length, notice)) return;
  tag_object_data d;
  // A notice for a package that was not announced, or has since dropped off the list, is ignored.
  if (!g_objectlist || !g_objectlist->find_by_name(notice.name, d)) return;
  debug_printf("object package %s uploaded", d.name.c_str());
  if (d.type != 0 && d.type != 1) return;
  // The same name copy the incoming-message worker posts, so the main window's one handler reads it.
  auto copy = std::make_unique<tag_package_name>();
  d.name.copy(copy->text, std::min(d.name.size(), sizeof copy->text - 1));
  if (d.type == 0) {
    KVM_OBJECT_OF_USER.post(protocol->owner(), d.owner, std::move(copy));
  } else {
    KVM_OBJECT_OF_CLUB.post(protocol->owner(), d.owner, std::move(copy));
  }
}

// ---------------------------------------------------------------------------------------------
// Unpacking

Tfun_customobj_ungroup::Tfun_customobj_ungroup(Trun_base* base) : base_(base) {}

int Tfun_customobj_ungroup::unpack(const std::string& package_path, HWND target) {
  Trun_base* base = base_or_global(base_);
  if (!base || !file_exists(package_path)) return 0;
  std::string name = base_name(package_path);
  // The size test comes first so that size() - 5 cannot wrap around. A full name has 41
  // characters: 36 of GUID and 5 of ".velz".
  if (name.size() < 5 || name.compare(name.size() - 5, 5, ".velz") != 0 ||
      !is_package_name(name.substr(0, name.size() - 5))) {
    log_error("package %s refused: not a package name", name.c_str());
    return 0;
  }
  // Each package is unpacked into a private folder of its own, so no entry meets a file of the user's.
  std::string pattern = base->get_temp_dir(true) + "unpack-XXXXXX";
  // mkdtemp writes the final name over the XXXXXX, so it needs a writable, null-terminated buffer.
  std::vector<char> buf(pattern.begin(), pattern.end());
  buf.push_back('\0');
  if (!mkdtemp(buf.data())) {
    log_syscall_error("mkdtemp", errno, pattern);
    return 0;
  }
  const std::string folder(buf.data());
  // Accepted files move to the temporary folder itself, because the private folder is deleted
  // below.
  Unpacked u{target, base->get_temp_dir(false), 0};
  Tfmt_velz_decode decoder;
  decoder.unpack_to_folder(utf8_to_utf16(package_path), utf8_to_utf16(folder), &on_entry,
                           reinterpret_cast<uintptr_t>(&u), 0);
  // What the decoder left (entries refused or half-written) goes with the folder.
  if (DIR* d = opendir(folder.c_str())) {
    while (dirent* e = readdir(d)) {
      if (std::string_view(e->d_name) != "." && std::string_view(e->d_name) != "..")
        ::unlink((folder + "/" + e->d_name).c_str());
    }
    closedir(d);
  }
  if (::rmdir(folder.c_str()) != 0) log_syscall_error("rmdir", errno, folder);
  return u.handed;
}

// ---------------------------------------------------------------------------------------------
// Command 32

uint32_t send_object_done(Trun_net* net, const tag_http_task& task) {
  // Builds the notice from the finished upload task. For a task queued by upload_package, sub_kind
  // 2 becomes the route and the package number becomes the target. Without a connection the result
  // is 0.
  if (!net) return 0;
  tag_routed_notice n;
  n.route = task.sub_kind;
  n.target = task.id;
  n.kind = task.kind;
  n.name = utf16_to_utf8(task.remote_name);
  uint8_t packet[kRoutedNoticeSize];
  write_routed_notice(packet, n);
  return net->send(packet, kRoutedNoticeSize);
}

}  // namespace kv
