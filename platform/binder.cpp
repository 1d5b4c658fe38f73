/*
 * Wraps dlopen and dlsym so that a user gets either all the entries it asked for or none. Each
 * load first releases the previous library, and the destructor releases the last one. Resolved
 * entries point into the loaded library, so they must not be called after free(), another load or
 * the object's end.
 */
#include "platform/binder.h"

#include <dlfcn.h>

#include "platform/log.h"
#include "platform/paths.h"

namespace kv {

std::string library_path(std::string_view program_folder, std::string_view name) {
  return join_path(program_folder, "bin/lib" + std::string(name) + ".so");
}

Library::~Library() { free(); }

bool Library::load(const std::string& path) {
  free();
  path_ = path;
  // RTLD_NOW makes unresolved functions fail here instead of at their first call; RTLD_LOCAL keeps
  // the library's symbols from serving libraries loaded later.
  handle_ = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (!handle_) {
    // Read once and kept, because dlerror() clears its message and a second call would return
    // null.
    const char* e = ::dlerror();
    error_ = e ? e : "dlopen failed";
    debug_printf("dlopen %s failed: %s", path.c_str(), error_.c_str());
    return false;
  }
  error_.clear();
  return true;
}

bool Library::bind(const std::string& path, const char* const* names, void** entries, int count) {
  // Cleared before loading, so a failed load also leaves only null entries.
  for (int i = 0; i < count; ++i) entries[i] = nullptr;
  if (!load(path)) return false;
  for (int i = 0; i < count; ++i) {
    entries[i] = ::dlsym(handle_, names[i]);
    if (!entries[i]) {
      error_ = std::string("missing entry ") + names[i] + " in " + path;
      debug_output(error_);
      for (int j = 0; j < count; ++j) entries[j] = nullptr;
      std::string keep = error_;
      free();
      error_ = keep;
      return false;
    }
  }
  return true;
}

void* Library::symbol(const char* name) const { return handle_ ? ::dlsym(handle_, name) : nullptr; }

void Library::free() {
  if (handle_) {
    ::dlclose(handle_);
    handle_ = nullptr;
  }
}

}  // namespace kv
