// The crash test's child program: loads libkvtrap.so and its helpers from <build>/bin, sets the
// crash filter for the program folder given, loads the fault library and faults in it.
// Usage: trap_crash_child <program folder> <build folder> <kind: 0 segv, 1 abort, 2 throw>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "platform/binder.h"
#include "platform/codepage.h"
#include "server/trap/kvtrap.h"

int main(int argc, char** argv) {
  if (argc != 4) return 2;
  const std::string folder = argv[1];
  const std::string bin = std::string(argv[2]) + "/bin/";
  kv::Library trap;
  void* e[5];
  if (!trap.bind(bin + "libkvtrap.so", kKvtrapNames, e, 5)) {
    std::fprintf(stderr, "%s\n", trap.error().c_str());
    return 3;
  }
  auto init_crash = reinterpret_cast<PfnKvInitCrash>(e[0]);
  auto initialize = reinterpret_cast<PfnKvtrapInitialize>(e[2]);
  const std::u16string run = kv::utf8_to_utf16(bin + "libkvrun.so");
  const std::u16string pack = kv::utf8_to_utf16(bin + "libkvpack.so");
  if (init_crash(run.c_str(), pack.c_str()) != 1) return 4;
  const std::u16string w = kv::utf8_to_utf16(folder + "/");
  if (initialize(0, w.c_str(), u"trap test") != nullptr) return 5;
  kv::Library fault;
  if (!fault.load(bin + "libtrap_fault.so")) return 6;
  auto fault_now = reinterpret_cast<void (*)(int)>(fault.symbol("trap_fault_now"));
  if (!fault_now) return 7;
  fault_now(std::atoi(argv[3]));
  return 0;
}
