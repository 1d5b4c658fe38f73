// Handlers of the dispatch table that the later parts of the kernel fill in: each is wired
// to its commands and roles already and answers nothing yet.
#include "server/kernel/worker.h"

namespace kv {

}  // namespace kv
