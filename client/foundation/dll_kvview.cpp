/*
 * Binds the web-view library's create and delete entries at run time and routes the making and
 * deleting of views through one shared binder. Views have to be destroyed before unload, because
 * destroy needs the delete entry that unload clears.
 */
#include "client/foundation/dll_kvview.h"

#include "platform/log.h"

namespace kv {

Tdll_kvview* g_dll_kvview = nullptr;

bool Tdll_kvview::load(const std::string& path) {
  // One leftover entry or a loaded module is enough to refuse, so a second load cannot replace
  // entries that live views still need.
  if (CreateKvviewObj != nullptr || DeleteKvviewObj != nullptr || module.loaded()) return false;
  if (!bind_entries(module, path, kKvviewNames, CreateKvviewObj, DeleteKvviewObj)) {
    log_error("web view: %s", module.error().c_str());
    CreateKvviewObj = nullptr;
    DeleteKvviewObj = nullptr;
    return false;
  }
  return true;
}

void Tdll_kvview::unload() {
  CreateKvviewObj = nullptr;
  DeleteKvviewObj = nullptr;
  module.free();
}

Ikvview* Tdll_kvview::create() const {
  if (CreateKvviewObj == nullptr) return nullptr;
  Ikvview* view = nullptr;
  CreateKvviewObj(&view);
  return view;
}

void Tdll_kvview::destroy(Ikvview*& slot) const {
  if (slot == nullptr) return;
  if (DeleteKvviewObj == nullptr) {
    // Only a view this library made can exist, and its library outlives it.
    log_error("web view: a view outlived its library's delete entry");
    return;
  }
  DeleteKvviewObj(&slot);
  slot = nullptr;
}

Ikvview* create_kvview() { return g_dll_kvview != nullptr ? g_dll_kvview->create() : nullptr; }

void delete_kvview(Ikvview*& view) {
  if (view == nullptr) return;
  if (g_dll_kvview != nullptr) g_dll_kvview->destroy(view);
}

}  // namespace kv
