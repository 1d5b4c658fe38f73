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
};

// Loads <program_folder>/bin/libkvpump.so and resolves every export; false (logged by the
// binder, reason in api.library.error()) when the file or a name is missing.
inline bool bind_kvpump(tag_kvpump_api& api, std::string_view program_folder) {
  void* entries[7] = {};
  if (!api.library.bind(kv::library_path(program_folder, "kvpump"), kKvpumpExportNames, entries, 7)) return false;
  api.create_iocp_obj = reinterpret_cast<create_iocp_obj_t>(entries[0]);
  api.delete_iocp_obj = reinterpret_cast<delete_iocp_obj_t>(entries[1]);
  api.fun_start_iocp = reinterpret_cast<fun_start_iocp_t>(entries[2]);
  api.fun_stop_iocp = reinterpret_cast<fun_stop_iocp_t>(entries[3]);
  api.fun_set_fun_proc = reinterpret_cast<fun_set_fun_proc_t>(entries[4]);
  api.fun_send_message = reinterpret_cast<fun_send_message_t>(entries[5]);
  api.fun_close_node = reinterpret_cast<fun_close_node_t>(entries[6]);
  return true;
}

// Forgets the entries and frees the library.
inline void free_kvpump(tag_kvpump_api& api) {
  api.create_iocp_obj = nullptr;
  api.delete_iocp_obj = nullptr;
  api.fun_start_iocp = nullptr;
  api.fun_stop_iocp = nullptr;
  api.fun_set_fun_proc = nullptr;
  api.fun_send_message = nullptr;
  api.fun_close_node = nullptr;
  api.library.free();
}
