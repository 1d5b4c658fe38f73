// bin/libkvpack.so: see kvpack.h.
#include "server/trap/kvpack/kvpack.h"

#include <zip.h>

#include <cerrno>
#include <fcntl.h>
#include <string>
#include <unistd.h>

#include "platform/codepage.h"
#include "platform/log.h"
#include "platform/paths.h"

#define KVPACK_EXPORT extern "C" __attribute__((visibility("default")))

namespace {

// A null pointer becomes an empty string, which UnZipFileToDirectory refuses as a folder.
std::string utf8(const char16_t* w) { return w ? kv::utf16_to_utf8(w) : std::string(); }

// An entry name stays inside the target folder: relative, no ".." element, no backslash.
bool entry_name_ok(const std::string& name) {
  // Refusing the empty name also protects name.back() in the extraction loop.
  if (name.empty() || name.front() == '/' || name.find('\\') != std::string::npos ||
      name.find('\0') != std::string::npos) {
    return false;
  }
  size_t pos = 0;
  while (pos <= name.size()) {
    size_t end = name.find('/', pos);
    if (end == std::string::npos) end = name.size();
    // Whole elements are compared: "a/../b" is refused at its second element, while "a..b" passes.
    // A closing slash, as in "dir/", just adds an empty last element.
    std::string part = name.substr(pos, end - pos);
    if (part == "..") return false;
    pos = end + 1;
  }
  return true;
}

}  // namespace

// Sets nothing up and returns 1 for any path, so UninitZip has nothing to release.
KVPACK_EXPORT int32_t InitZip(const char16_t* path) {
  kv::debug_printf("zip functions ready (%s)", utf8(path).c_str());
  return 1;
}

KVPACK_EXPORT void UninitZip() {}

// The caller owns the returned handle and gives it back through DeleteZipObject; null means the
// archive did not open.
KVPACK_EXPORT void* CreateZipObject(const char16_t* zip_path) {
  int err = 0;
  zip_t* z = zip_open(utf8(zip_path).c_str(), ZIP_RDONLY, &err);
  if (!z) kv::debug_printf("zip_open failed: %d", err);
  return z;
}

KVPACK_EXPORT void DeleteZipObject(void* zip) {
  if (zip) zip_discard(static_cast<zip_t*>(zip));
}

// Opens the archive itself and needs no handle from CreateZipObject. The first entry that fails
// ends the walk with 0, and files written before it stay in the folder.
KVPACK_EXPORT int32_t UnZipFileToDirectory(const char16_t* zip_path, const char16_t* folder) {
  const std::string root = utf8(folder);
  if (root.empty() || !kv::make_dirs(root)) return 0;
  int err = 0;
  zip_t* z = zip_open(utf8(zip_path).c_str(), ZIP_RDONLY, &err);
  if (!z) return 0;
  bool ok = true;
  const zip_int64_t count = zip_get_num_entries(z, 0);
  for (zip_int64_t i = 0; i < count && ok; ++i) {
    const char* raw = zip_get_name(z, static_cast<zip_uint64_t>(i), 0);
    std::string name = raw ? raw : "";
    if (!entry_name_ok(name)) {
      kv::log_error("zip entry refused: %s", name.c_str());
      ok = false;
      break;
    }
    const std::string target = kv::join_path(root, name);
    // A name ending in a slash is a folder entry and has no data to read.
    if (name.back() == '/') {
      ok = kv::make_dirs(target);
      continue;
    }
    // An archive may list "a/b.txt" without an entry for "a/", so the parent folder is made for
    // each file.
    if (!kv::make_dirs(kv::dir_name(target))) {
      ok = false;
      break;
    }
    zip_file_t* f = zip_fopen_index(z, static_cast<zip_uint64_t>(i), 0);
    if (!f) {
      ok = false;
      break;
    }
    // A new file, never a write through an existing one: an old file of that name may be a
    // program still running or a hard link shared with another tree.
    if (::unlink(target.c_str()) != 0 && errno != ENOENT) {
      kv::log_syscall_error("unlink", errno, target);
      zip_fclose(f);
      ok = false;
      break;
    }
    int fd = ::open(target.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (fd < 0) {
      kv::log_syscall_error("open", errno, target);
      zip_fclose(f);
      ok = false;
      break;
    }
    char buf[65536];
    for (;;) {
      // Returns 0 at the end of the entry and a negative value on a read error.
      zip_int64_t n = zip_fread(f, buf, sizeof buf);
      if (n < 0) {
        ok = false;
        break;
      }
      if (n == 0) break;
      if (::write(fd, buf, static_cast<size_t>(n)) != n) {
        kv::log_syscall_error("write", errno, target);
        ok = false;
        break;
      }
    }
    ::close(fd);
    // Also reached after a read or write error; ok is false then and ends the outer loop.
    zip_fclose(f);
  }
  zip_discard(z);
  return ok ? 1 : 0;
}
