// bin/libkvtrap.so: the crash library that host programs load before their server library.
//
// kvtrapInitialize installs the process's crash filter: handlers for SIGSEGV, SIGBUS, SIGILL,
// SIGFPE, SIGABRT, SIGTRAP and SIGSYS, on an alternate stack for the calling thread. On a crash the
// filter writes one dump file "<folder>crash/<version>__<program>__<Y><M><D>__<h><m><s>.dmp"
// (local time, numbers unpadded) holding the signal, the faulting address, the registers, the
// stack trace and the memory map, using async-signal-safe calls only; then the signal is raised
// again with its default action, so the process ends as it would have. An uncaught C++ exception
// writes nothing (the filter answers -1) and ends the process as the run-time library does.
//
// Call order (host's main thread): kvInitCrash, kvtrapInitialize, ... kvUnintCrash,
// kvtrapUninitialize. Not for concurrent calls; the handler runs on the faulting thread.
#pragma once
#include <cstdint>

extern "C" {

// What the filter is handed: the signal, its code, the faulting address and the ucontext_t*.
struct KvCrashInfo {
  int32_t signal;
  int32_t code;
  void* address;
  void* context;
};
// 1: handled (dump written or tried; the process ends), -1: not handled.
using KvCrashFilter = int32_t (*)(const KvCrashInfo* info);

using PfnKvInitCrash = int32_t (*)(const char16_t* kvrun_path, const char16_t* kvpack_path);
using PfnKvUnintCrash = void (*)();
// folder: the program folder, with or without a trailing separator. Returns the filter replaced.
using PfnKvtrapInitialize = KvCrashFilter (*)(uint8_t flag, const char16_t* folder, const char16_t* app_name);
using PfnKvtrapUninitialize = KvCrashFilter (*)();
// The program's full path (at most 260 units) in a buffer of the library.
using PfnKvtrapRestartInstance = const char16_t* (*)();
}

inline constexpr const char* kKvtrapNames[5] = {"kvInitCrash", "kvUnintCrash", "kvtrapInitialize",
                                                "kvtrapUninitialize", "kvtrapRestartInstance"};
