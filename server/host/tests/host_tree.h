// An install tree for a host: bin/<host>, bin/lib<library>.so (the test server library) and the
// crash library with its helpers.
#pragma once
#include <string>

#include "server/host/tests/host_test_support.h"

namespace kvtest {

inline bool lay_host(const std::string& root, const std::string& host, const std::string& library) {
  bool ok = copy_file(build_bin(host), root + "/bin/" + host) &&
            copy_file(KV_TEST_SERVER_LIB, root + "/bin/lib" + library + ".so") &&
            copy_file(KV_TEST_TRAP_LIB, root + "/bin/libkvtrap.so");
#ifdef KV_TEST_KVRUN_LIB
  ok = ok && copy_file(KV_TEST_KVRUN_LIB, root + "/bin/libkvrun.so");
#endif
#ifdef KV_TEST_KVPACK_LIB
  ok = ok && copy_file(KV_TEST_KVPACK_LIB, root + "/bin/libkvpack.so");
#endif
  return ok;
}

}  // namespace kvtest
