// bin/libkvrun.so: file, folder, version and registry helpers bound by name by the crash library.
// Wide texts are UTF-16, zero-terminated; results are 1 (true) or 0 (false). Every entry is
// thread-safe. kvrunCreateDirectory and kvrunGetFileVersionString use only async-signal-safe
// calls, so the crash handler may call them.
#pragma once
#include <cstdint>

extern "C" {
// Creates the file (empty) when it does not exist; its folder must exist.
using PfnKvrunCreateFile = int32_t (*)(const char16_t* path);
// Creates the folder; flag 1 creates missing parent folders too. True when it exists afterwards.
using PfnKvrunCreateDirectory = int32_t (*)(const char16_t* path, int32_t flag);
using PfnKvrunPathCreateDirectory = int32_t (*)(const char16_t* path);            // with parents
using PfnKvrunPathCreateDirectoryFromFile = int32_t (*)(const char16_t* file);     // the file's folder
// Removes the folder with everything in it (symbolic links are removed, never followed).
using PfnKvrunRecurseRemoveDirectory = int32_t (*)(const char16_t* path);
// The version text stamped into a program or library file ("1.0.0.1").
using PfnKvrunGetFileVersionString = int32_t (*)(const char16_t* path, char16_t* out, int32_t size);
// Registry stand-in values (see platform/registry.h); key paths use '\\'.
using PfnKvrunRegGetBOOL = int32_t (*)(const char16_t* key, const char16_t* name, int32_t* value);
using PfnKvrunRegSetBOOL = int32_t (*)(const char16_t* key, const char16_t* name, int32_t value);
using PfnKvrunRegGetDWORD = int32_t (*)(const char16_t* key, const char16_t* name, uint32_t* value);
using PfnKvrunRegSetDWORD = int32_t (*)(const char16_t* key, const char16_t* name, uint32_t value);
using PfnKvrunRegGetString = int32_t (*)(const char16_t* key, const char16_t* name, char16_t* out, int32_t size);
using PfnKvrunRegSetString = int32_t (*)(const char16_t* key, const char16_t* name, const char16_t* value);
using PfnKvrunRegDeleteKeyValue = int32_t (*)(const char16_t* key, const char16_t* name);
using PfnKvrunRegIsKeyExist = int32_t (*)(const char16_t* key);
// The file's last-write time as local "%d-%02d-%02d %02d:%02d:%02d" (flag: unused, pass 1).
using PfnKvrunGetFileTimeString = int32_t (*)(const char16_t* path, int32_t flag, char16_t* out, int32_t size);
// "size=N; version=V; time=T" of a file.
using PfnKvrunGetFileInfomationString = int32_t (*)(const char16_t* path, char16_t* out, int32_t size);
}

inline constexpr const char* kKvrunNames[16] = {
    "kvrunCreateFile",        "kvrunCreateDirectory",       "kvrunPathCreateDirectory",
    "kvrunPathCreateDirectoryFromFile", "kvrunRecurseRemoveDirectory", "kvrunGetFileVersionString",
    "kvrunRegGetBOOL",        "kvrunRegSetBOOL",            "kvrunRegGetDWORD",
    "kvrunRegSetDWORD",       "kvrunRegGetString",          "kvrunRegSetString",
    "kvrunRegDeleteKeyValue", "kvrunRegIsKeyExist",         "kvrunGetFileTimeString",
    "kvrunGetFileInfomationString",
};
