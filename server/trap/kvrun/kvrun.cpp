// bin/libkvrun.so: the helper entries of the crash library (see kvrun.h).
#include "server/trap/kvrun/kvrun.h"

#include <fcntl.h>
#include <ftw.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <string>

#include "platform/clock.h"
#include "platform/codepage.h"
#include "platform/log.h"
#include "platform/registry.h"
#include "server/trap/wide_text.h"

// Exported C entries that turn UTF-16 arguments into UTF-8, make a file, folder or registry call,
// and answer 1 or 0. There are two conversion paths: utf8() returns a std::string and so may
// allocate, while wide_path() fills a buffer on the caller's stack. The folder-making entries and
// the version scan take the second path, because the crash filter calls kvrunCreateDirectory and
// kvrunGetFileVersionString inside a signal handler.
#define KVRUN_EXPORT extern "C" __attribute__((visibility("default")))

namespace {

constexpr size_t kPathBytes = 4096;

std::string utf8(const char16_t* w) { return w ? kv::utf16_to_utf8(w) : std::string(); }

// An empty text counts as success even when to_utf16 answers 0, so an empty registry string is not
// reported as a failed read.
int32_t put_wide(const std::string& text, char16_t* out, int32_t size) {
  if (!out || size <= 0) return 0;
  return kvtrap_text::to_utf16(text.c_str(), out, static_cast<size_t>(size)) > 0 || text.empty() ? 1 : 0;
}

bool is_dir(const char* path) {
  struct stat st;
  return ::stat(path, &st) == 0 && S_ISDIR(st.st_mode);
}

// mkdir of the path and, with parents, of each missing folder above it. Async-signal-safe.
bool make_folder(char* path, bool parents) {
  size_t len = std::strlen(path);
  while (len > 1 && path[len - 1] == '/') path[--len] = 0;
  if (parents) {
    // Each slash is cut to a zero for one mkdir and then put back: "/a/b/c" makes "/a", then
    // "/a/b", and the mkdir after the loop makes the whole path. Starting at 1 skips a leading
    // slash, so no empty path is tried.
    for (size_t i = 1; i < len; ++i) {
      if (path[i] != '/') continue;
      path[i] = 0;
      if (::mkdir(path, 0755) != 0 && errno != EEXIST) {
        path[i] = '/';
        return false;
      }
      path[i] = '/';
    }
  }
  if (::mkdir(path, 0755) != 0 && errno != EEXIST) return false;
  // mkdir also reports EEXIST when a plain file has this name, so this check is what tells a
  // folder from a file.
  return is_dir(path);
}

// out must hold kPathBytes bytes; a null or empty text gives false and leaves it unwritten.
// Backslashes become slashes, so "a\b" names b inside a.
bool wide_path(const char16_t* w, char* out) {
  if (!w || !w[0]) return false;
  kvtrap_text::to_utf8(w, out, kPathBytes);
  for (char* p = out; *p; ++p) {
    if (*p == '\\') *p = '/';
  }
  return out[0] != 0;
}

// nftw callback: a non-zero answer stops the walk, so the first failed removal leaves the rest in
// place. FTW_DP marks a folder whose contents were already visited, which is why rmdir can find it
// empty.
int remove_entry(const char* path, const struct stat*, int type, FTW*) {
  int rc = type == FTW_DP ? ::rmdir(path) : ::unlink(path);
  if (rc != 0) kv::log_syscall_error(type == FTW_DP ? "rmdir" : "unlink", errno, path);
  return rc;
}


}  // namespace

KVRUN_EXPORT int32_t kvrunCreateFile(const char16_t* path) {
  std::string p = utf8(path);
  if (p.empty()) return 0;
  // There is no O_TRUNC, so a file that already exists keeps its contents and still counts as
  // success.
  int fd = ::open(p.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0) {
    kv::log_syscall_error("open", errno, p);
    return 0;
  }
  ::close(fd);
  return 1;
}

KVRUN_EXPORT int32_t kvrunCreateDirectory(const char16_t* path, int32_t flag) {
  char p[kPathBytes];
  if (!wide_path(path, p)) return 0;
  return make_folder(p, flag == 1) ? 1 : 0;
}

KVRUN_EXPORT int32_t kvrunPathCreateDirectory(const char16_t* path) { return kvrunCreateDirectory(path, 1); }

KVRUN_EXPORT int32_t kvrunPathCreateDirectoryFromFile(const char16_t* file) {
  char p[kPathBytes];
  if (!wide_path(file, p)) return 0;
  char* slash = std::strrchr(p, '/');
  if (!slash) return 1;
  // The file sits directly in the root folder; cutting at this slash would leave an empty path.
  if (slash == p) return 1;
  *slash = 0;
  return make_folder(p, true) ? 1 : 0;
}

KVRUN_EXPORT int32_t kvrunRecurseRemoveDirectory(const char16_t* path) {
  std::string p = utf8(path);
  if (p.empty() || p == "/" || !is_dir(p.c_str())) return 0;
  // FTW_DEPTH hands over the contents before their folder. FTW_PHYS reports a link itself, so what
  // it points to stays.
  return ::nftw(p.c_str(), remove_entry, 16, FTW_DEPTH | FTW_PHYS) == 0 ? 1 : 0;
}

KVRUN_EXPORT int32_t kvrunGetFileVersionString(const char16_t* path, char16_t* out, int32_t size) {
  // Scans the file for the build's version stamp: 0x01 "KORVU-VERSION=" text 0x01.
  if (!out || size <= 0) return 0;
  out[0] = 0;
  char p[kPathBytes];
  if (!wide_path(path, p)) return 0;
  char marker[16];
  marker[0] = '\x01';
  const char tail[] = {'K', 'O', 'R', 'V', 'U', '-', 'V', 'E', 'R', 'S', 'I', 'O', 'N', '='};
  for (size_t i = 0; i < sizeof tail; ++i) marker[i + 1] = tail[i];
  const size_t mlen = 1 + sizeof tail;
  int fd = ::open(p, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return 0;
  // The extra 64 bytes make room for the tail carried over from the previous read. A whole stamp
  // takes at most 15 + 32 + 1 = 48 bytes, so one that is split between two reads is complete in
  // the next pass.
  char buf[16384 + 64];
  size_t keep = 0;
  int32_t result = 0;
  for (;;) {
    ssize_t n = ::read(fd, buf + keep, sizeof buf - keep);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    size_t have = keep + static_cast<size_t>(n);
    for (size_t i = 0; i + mlen <= have; ++i) {
      if (std::memcmp(buf + i, marker, mlen) != 0) continue;
      size_t start = i + mlen, end = start;
      while (end < have && end - start <= 32 && buf[end] != '\x01') ++end;
      if (end < have && buf[end] == '\x01' && end - start <= 32) {
        char text[40];
        size_t k = 0;
        for (size_t j = start; j < end; ++j) text[k++] = buf[j];
        text[k] = 0;
        kvtrap_text::to_utf16(text, out, static_cast<size_t>(size));
        result = 1;
      }
      break;
    }
    if (result) break;
    keep = have < 64 ? have : 64;
    for (size_t j = 0; j < keep; ++j) buf[j] = buf[have - keep + j];
  }
  ::close(fd);
  return result;
}

KVRUN_EXPORT int32_t kvrunRegGetDWORD(const char16_t* key, const char16_t* name, uint32_t* value) {
  if (!value) return 0;
  return kv::registry_get_dword(utf8(key), utf8(name), *value) ? 1 : 0;
}

KVRUN_EXPORT int32_t kvrunRegSetDWORD(const char16_t* key, const char16_t* name, uint32_t value) {
  return kv::registry_set_dword(utf8(key), utf8(name), value) ? 1 : 0;
}

KVRUN_EXPORT int32_t kvrunRegGetBOOL(const char16_t* key, const char16_t* name, int32_t* value) {
  uint32_t v = 0;
  // Reads into a local first, so *value stays untouched when the read fails.
  if (!value || !kvrunRegGetDWORD(key, name, &v)) return 0;
  *value = v != 0 ? 1 : 0;
  return 1;
}

KVRUN_EXPORT int32_t kvrunRegSetBOOL(const char16_t* key, const char16_t* name, int32_t value) {
  // Any non-zero value is stored as 1, so -5 reads back as 1.
  return kvrunRegSetDWORD(key, name, value != 0 ? 1u : 0u);
}

KVRUN_EXPORT int32_t kvrunRegGetString(const char16_t* key, const char16_t* name, char16_t* out, int32_t size) {
  std::string v;
  if (!out || size <= 0 || !kv::registry_get_string(utf8(key), utf8(name), v)) return 0;
  return put_wide(v, out, size);
}

KVRUN_EXPORT int32_t kvrunRegSetString(const char16_t* key, const char16_t* name, const char16_t* value) {
  return kv::registry_set_string(utf8(key), utf8(name), utf8(value)) ? 1 : 0;
}

KVRUN_EXPORT int32_t kvrunRegDeleteKeyValue(const char16_t* key, const char16_t* name) {
  return kv::registry_delete_value(utf8(key), utf8(name)) ? 1 : 0;
}

KVRUN_EXPORT int32_t kvrunRegIsKeyExist(const char16_t* key) { return kv::registry_key_exists(utf8(key)) ? 1 : 0; }

KVRUN_EXPORT int32_t kvrunGetFileTimeString(const char16_t* path, int32_t flag, char16_t* out, int32_t size) {
  (void)flag;
  struct stat st;
  std::string p = utf8(path);
  if (!out || size <= 0 || p.empty() || ::stat(p.c_str(), &st) != 0) return 0;
  return put_wide(kv::local_time_text(static_cast<int64_t>(st.st_mtime)), out, size);
}

KVRUN_EXPORT int32_t kvrunGetFileInfomationString(const char16_t* path, char16_t* out, int32_t size) {
  struct stat st;
  std::string p = utf8(path);
  if (!out || size <= 0 || p.empty() || ::stat(p.c_str(), &st) != 0) return 0;
  char16_t version[64];
  // A file without a stamp still succeeds, with nothing between "version=" and the next semicolon.
  // 64 units are enough, since the scan accepts at most 32 characters.
  std::string v = kvrunGetFileVersionString(path, version, 64) ? kv::utf16_to_utf8(version) : std::string();
  std::string text = "size=" + std::to_string(st.st_size) + "; version=" + v + "; time=" + kv::local_time_text(static_cast<int64_t>(st.st_mtime));
  return put_wide(text, out, size);
}
