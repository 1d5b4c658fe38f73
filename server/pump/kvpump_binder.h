// Binding of bin/libkvpump.so: loads the library of a program folder and resolves its seven
// exports, all or nothing.
//
// One tag_kvpump_api per owner (the server main object), bound in its start entry and freed in
// its stop entry after the engine has been stopped and its object deleted. Not thread-safe: bind
// and free on one thread; the entries may be called from any thread while bound.
#pragma once
#include <string>
#include <string_view>

#include "platform/binder.h"
#include "server/pump/kvpump.h"

struct tag_kvpump_api {
  kv::Library library;
  create_iocp_obj_t create_iocp_obj = nullptr;
  delete_iocp_obj_t delete_iocp_obj = nullptr;
  fun_start_iocp_t fun_start_iocp = nullptr;
  fun_stop_iocp_t fun_stop_iocp = nullptr;
  fun_set_fun_proc_t fun_set_fun_proc = nullptr;
  fun_send_message_t fun_send_message = nullptr;
  fun_close_node_t fun_close_node = nullptr;

  bool bound() const { return create_iocp_obj != nullptr; }
  auto entries() {
    return std::tie(create_iocp_obj, delete_iocp_obj, fun_start_iocp, fun_stop_iocp, fun_set_fun_proc,
                    fun_send_message, fun_close_node);
  }
};

// Loads <program_folder>/bin/libkvpump.so and resolves every export; false (logged by the
// binder, reason in api.library.error()) when the file or a name is missing.
inline bool bind_kvpump(tag_kvpump_api& api, std::string_view program_folder) {
  return kv::bind_api(api, kv::library_path(program_folder, "kvpump"), kKvpumpExportNames);
}

// Forgets the entries and frees the library.
inline void free_kvpump(tag_kvpump_api& api) { kv::free_api(api); }
