// A library that faults on request, loaded by the crash test's child program.
#include <cstdlib>
#include <stdexcept>

extern "C" __attribute__((visibility("default"), noinline)) void trap_fault_now(int kind) {
  if (kind == 0) {
    volatile int* nowhere = nullptr;
    *nowhere = 42;
  } else if (kind == 1) {
    std::abort();
  } else {
    throw std::runtime_error("nobody catches this");
  }
}
