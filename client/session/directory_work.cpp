// The parsers of the list downloads: each unpacks its finished download, fills the directory
// lists through the snapshot functions and takes the next step of the sign-in chain. They run on
// the user interface thread (the main window's handler of 8524).
#include <vector>

#include "client/foundation/dll_zlib.h"
#include "client/foundation/run_base.h"
#include "client/session/directory_messages.h"
#include "client/session/directory_snapshot.h"
#include "client/session/ptl_handlers.h"
#include "framework/packet.h"
#include "platform/log.h"

namespace kv {

Tdirectory* g_directory = nullptr;

bool default_photo_male(uint32_t uid) {
  if (g_directory != nullptr) {
    Tread_guard g(g_directory->lock);
    if (const tag_user_data* u = g_directory->users.find_user(uid)) return u->sex != 0;
  }
  if (g_run_base != nullptr && uid != 0 && uid == g_run_base->my_uid) return g_run_base->my_male;
  return true;
}

std::string user_photo_or_default(uint32_t uid, bool second) {
  std::string path;
  if (g_run_base != nullptr) g_run_base->get_photo_or_default(uid, default_photo_male(uid), path, second);
  return path;
}

namespace {

// The download's blob unpacked; false when there is nothing usable.
bool unpack_item(Tptl_protocol* protocol, Tmem_download* item, std::vector<uint8_t>& out, bool& exact) {
  exact = false;
  if (!item || !item->complete) return false;
  Tdll_zlib* zlib = protocol->zlib();
  if (!zlib) {
    log_error("list of kind %u: no zlib binding to unpack it", item->kind);
    return false;
  }
  return unpack_snapshot(*zlib, item->blob(), static_cast<size_t>(item->total.load()), out, exact);
}

}  // namespace

void on_work_organisation(Tptl_protocol* protocol, Tmem_download* item) {
  std::vector<uint8_t> raw;
  bool exact = false;
  Tdirectory* dir = protocol->directory();
  bool ok = dir && unpack_item(protocol, item, raw, exact);
  if (ok) ok = apply_organisation(*dir, raw.data(), raw.size()) && exact;
  // The announced version is kept only for a list that arrived and applied whole.
  if (ok) {
    protocol->org_version = protocol->org_version_pending.load();
  } else {
    log_error("organisation list not applied whole; its version is not kept");
  }
  queue_club_list(protocol);
}

void on_work_presence(Tptl_protocol* protocol, Tmem_download* item) {
  std::vector<uint8_t> raw;
  bool exact = false;
  Tdirectory* dir = protocol->directory();
  if (dir && unpack_item(protocol, item, raw, exact)) {
    apply_presence(*dir, raw.data(), raw.size());
    dir->depts.update_counts();
  }
  post_online(protocol);
}

void on_work_user_texts(Tptl_protocol* protocol, Tmem_download* item) {
  std::vector<uint8_t> raw;
  bool exact = false;
  Tdirectory* dir = protocol->directory();
  if (dir && unpack_item(protocol, item, raw, exact)) apply_user_texts(*dir, raw.data(), raw.size());
  queue_groups(protocol);
}

void on_work_clubs(Tptl_protocol* protocol, Tmem_download* item) {
  std::vector<uint8_t> raw;
  bool exact = false;
  Tdirectory* dir = protocol->directory();
  if (dir && unpack_item(protocol, item, raw, exact) && exact) {
    dir->clubs.set_own_uid(protocol->own_uid());
    uint32_t n = 0;
    // An empty list is news too: the user is in no club any more (taken out while offline).
    if (apply_clubs(*dir, raw.data(), raw.size(), n)) PostMessage(protocol->owner(), KVM_CLUBS_CHANGED, 0, 0);
  }
  switch_to_kernel(protocol);
}

void on_work_org_order(Tptl_protocol* protocol, Tmem_download* item) {
  std::vector<uint8_t> raw;
  bool exact = false;
  Tdirectory* dir = protocol->directory();
  if (dir && unpack_item(protocol, item, raw, exact) && apply_org_order(*dir, raw.data(), raw.size())) {
    PostMessage(protocol->owner(), KVM_ORDER_APPLIED, 0, 0);
  }
}

void on_work_club_search(Tptl_protocol* protocol, Tmem_download* item) {
  std::vector<uint8_t> raw;
  bool exact = false;
  uint32_t n = 0;
  Trun_findclubs* results = protocol->club_search_results;
  if (results && unpack_item(protocol, item, raw, exact) && exact) {
    apply_club_search(*results, raw.data(), raw.size());
    if (raw.size() >= 2) n = load_u16(raw.data());
  }
  KVM_CLUB_SEARCH_DONE.post(protocol->owner(), n);
}

void on_work_groups(Tptl_protocol* protocol, Tmem_download* item) {
  std::vector<uint8_t> raw;
  bool exact = false;
  Tdirectory* dir = protocol->directory();
  if (dir && unpack_item(protocol, item, raw, exact) && exact) apply_groups(*dir, raw.data(), raw.size());
  PostMessage(protocol->owner(), KVM_GROUPS_LOADED, 22, 0);
}

}  // namespace kv
