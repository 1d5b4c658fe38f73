// Custom objects: the pictures and files of a chat message travel as one package (.velz) through
// the web service, not inside the message.
//
// Tfun_customobj_group packs the numbered files of an outgoing message into <temp>/<GUID>.velz
// (entries "<number>.<ext>") and tells the chat window (KVM_OBJECT_PACKED); the window uploads it
// with kind 1 and names the GUID in the message's customobj field. Trun_objectlist remembers the
// packages received messages announce; command 32 (on_cmd_object_done) finds the package and posts
// KVM_OBJECT_OF_USER or KVM_OBJECT_OF_CLUB to the main window, which downloads it.
// Tfun_customobj_ungroup unpacks a downloaded package and hands each file to its window
// (KVM_OBJECT_UNPACKED).
//
// A package comes from another user: its name must be a GUID text, its entries "<digits>.<ext>"
// (anything else is dropped), it inflates to at most the package bound, its files are unpacked
// into a private folder of their own and moved out under new names that never replace a file.
//
// Ownership and threads: a group lives for one send of a chat window, on its thread. The object
// list is made by the main window at the first sign-in (g_objectlist) and is thread-safe (the
// connection thread and the incoming-message worker add, the connection thread looks up); it
// keeps the newest kObjectListLimit packages. The ungroup object is the main window's
// (g_customobj_ungroup), used on the user interface thread.
#pragma once
#include <cstdint>
#include <deque>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "client/platform/messages.h"

namespace kv {

class Trun_base;
class Tptl_protocol;
class Trun_net;
struct tag_http_task;

// True for the package names the client makes and accepts: a GUID text of 36 characters.
bool is_package_name(std::string_view name);
// The object number of an entry name "<digits>.<ext>"; false for any other name.
bool object_entry_number(std::string_view entry, uint32_t& number);

struct tag_custom_object_node {
  uint32_t number = 0;
  std::string path;
  bool delete_after = false;
};

class Tfun_customobj_group {
 public:
  // base: the settings object whose temporary folder holds the package (null: g_run_base).
  explicit Tfun_customobj_group(HWND owner_window, Trun_base* base = nullptr);
  ~Tfun_customobj_group();

  void add_object(const std::string& path, uint32_t number, bool delete_after);
  // Packs every node into a new package; the number of nodes packed (0: none, nothing made). name:
  // the package name (the GUID text); path: the package file.
  int pack(std::string& name, std::string& path);
  void clear();
  size_t count() const { return nodes_.size(); }

 private:
  HWND owner_;
  Trun_base* base_;
  std::vector<tag_custom_object_node> nodes_;
};

struct tag_object_data {
  uint32_t message_id = 0;
  uint32_t type = 0;   // 0 one-to-one, 1 club
  std::string name;    // at most 63 bytes
  uint32_t owner = 0;  // the sender (type 0) or the club (type 1)
};

inline constexpr size_t kObjectListLimit = 4096;

class Trun_objectlist {
 public:
  void add_object(uint32_t type, std::string_view name, uint32_t owner, uint32_t message_id);
  // The first record of that exact name; false when there is none.
  bool find_by_name(std::string_view name, tag_object_data& out) const;
  void clear();
  size_t size() const;

 private:
  mutable std::mutex lock_;
  std::deque<tag_object_data> objects_;
};

extern Trun_objectlist* g_objectlist;

class Tfun_customobj_ungroup {
 public:
  explicit Tfun_customobj_ungroup(Trun_base* base = nullptr);
  // Unpacks the package into the temporary folder and sends each valid entry to the target window;
  // the number of files handed over.
  int unpack(const std::string& package_path, HWND target);

 private:
  Trun_base* base_;
};

extern Tfun_customobj_ungroup* g_customobj_ungroup;

// Command 32 for a finished upload: route = the task's sub-kind, target = its id, kind = its kind,
// name = its remote name. The bytes sent (0 when nothing went out).
uint32_t send_object_done(Trun_net* net, const tag_http_task& task);

}  // namespace kv
