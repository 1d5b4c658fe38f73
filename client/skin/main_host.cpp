/*
 * Holds one replaceable host pointer and answers lookups with a reference that always exists.
 */
#include "client/skin/main_host.h"

namespace kv {

namespace {
IMainHost* g_host = nullptr;
}

IMainHost& main_host() {
  static TNullMainHost null_host;
  return g_host != nullptr ? *g_host : null_host;
}

void set_main_host(IMainHost* host) { g_host = host; }

}  // namespace kv
