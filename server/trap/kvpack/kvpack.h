// bin/libkvpack.so: zip functions bound by name by the crash library, over libzip.
// Wide texts are UTF-16, zero-terminated. Thread-safe; a zip object is used by one thread.
#pragma once
#include <cstdint>

extern "C" {
// Prepares the library (the path is kept for diagnostics); 1 on success.
using PfnInitZip = int32_t (*)(const char16_t* path);
using PfnUninitZip = void (*)();
// Opens an archive for reading; null when it cannot be opened. Freed by DeleteZipObject.
using PfnCreateZipObject = void* (*)(const char16_t* zip_path);
using PfnDeleteZipObject = void (*)(void* zip);
// Extracts every entry under the folder (created when missing). Entries whose names would leave
// the folder (absolute, "..", backslashes) are refused and fail the call. 1 on success.
using PfnUnZipFileToDirectory = int32_t (*)(const char16_t* zip_path, const char16_t* folder);
}

inline constexpr const char* kKvpackNames[5] = {"InitZip", "UninitZip", "CreateZipObject", "DeleteZipObject",
                                                "UnZipFileToDirectory"};
