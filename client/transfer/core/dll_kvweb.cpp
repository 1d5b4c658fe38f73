/*
 * Defines the shared pointer to the HTTP library binding, initially null.
 */
#include "client/transfer/core/dll_kvweb.h"

namespace kv {

Tdll_kvweb* g_dll_kvweb = nullptr;

}  // namespace kv
