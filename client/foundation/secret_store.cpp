/*
 * Stores named secrets in the desktop secret service when one answers, otherwise in a private
 * file. The constructor decides once: it binds the libraries at run time and makes a trial lookup,
 * and desktop_ is set only if both succeed. store and lookup try the service first and fall back
 * to the file, while remove clears both places. scope_ keeps the entries of different stores
 * apart, as an attribute in the service and as a key prefix in the file.
 */
#include "client/foundation/secret_store.h"

#include <cerrno>
#include <cstdlib>
#include <fcntl.h>
#include <map>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/binder.h"
#include "platform/log.h"
#include "platform/paths.h"

namespace kv {
namespace {

// Hex keeps the file format unambiguous: keys contain a zero byte and secrets may contain = or a
// newline, none of which appear in hex. The loop variable is unsigned, as a negative char would
// index outside digits.
std::string to_hex(std::string_view s) {
  static const char* digits = "0123456789abcdef";
  std::string out;
  out.reserve(s.size() * 2);
  for (unsigned char c : s) {
    out.push_back(digits[c >> 4]);
    out.push_back(digits[c & 15]);
  }
  return out;
}

bool from_hex(std::string_view s, std::string& out) {
  if (s.size() % 2) return false;
  out.clear();
  auto val = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  for (size_t i = 0; i < s.size(); i += 2) {
    int h = val(s[i]), l = val(s[i + 1]);
    if (h < 0 || l < 0) return false;
    out.push_back(static_cast<char>(h * 16 + l));
  }
  return true;
}

// The fallback file: one line per entry, "hex(scope NUL name)=hex(secret)".
std::map<std::string, std::string> read_entries(const std::string& file) {
  std::map<std::string, std::string> entries;
  std::string text;
  if (!read_file(file, text)) return entries;
  size_t p = 0;
  while (p < text.size()) {
    size_t e = text.find('\n', p);
    if (e == std::string::npos) e = text.size();
    std::string_view line(text.data() + p, e - p);
    size_t eq = line.find('=');
    std::string k, v;
    // Lines that do not decode are skipped, so the next file_store that rewrites the file drops
    // them. For a repeated key the last line wins.
    if (eq != std::string_view::npos && from_hex(line.substr(0, eq), k) && from_hex(line.substr(eq + 1), v)) {
      entries[k] = v;
    }
    p = e + 1;
  }
  return entries;
}

bool write_private_file(const std::string& file, const std::string& data) {
  std::string dir = dir_name(file);
  if (!dir.empty() && !dir_exists(dir)) {
    if (!make_dirs(dir)) return false;
    // Only a folder made here is narrowed; an existing one keeps its mode. The file itself is
    // written with 0600 in either case.
    if (::chmod(dir.c_str(), 0700) != 0) log_syscall_error("chmod", errno, dir);
  }
  return write_file_atomic(file, data, 0600);
}

}  // namespace

// The desktop secret service, bound at run time.
struct Tfun_secret_store::Desktop {
  using schema_new_fn = void* (*)(const char*, int, ...);
  using schema_unref_fn = void (*)(void*);
  using storev_fn = int (*)(const void*, void*, const char*, const char*, const char*, void*, void**);
  using lookupv_fn = char* (*)(const void*, void*, void*, void**);
  using clearv_fn = int (*)(const void*, void*, void*, void**);
  using pw_free_fn = void (*)(char*);
  using table_new_fn = void* (*)(void*, void*);
  using table_insert_fn = int (*)(void*, void*, void*);
  using table_unref_fn = void (*)(void*);
  using error_free_fn = void (*)(void*);

  Library secret, glib;
  schema_new_fn schema_new = nullptr;
  schema_unref_fn schema_unref = nullptr;
  storev_fn storev = nullptr;
  lookupv_fn lookupv = nullptr;
  clearv_fn clearv = nullptr;
  pw_free_fn pw_free = nullptr;
  table_new_fn table_new = nullptr;
  table_insert_fn table_insert = nullptr;
  table_unref_fn table_unref = nullptr;
  error_free_fn error_free = nullptr;
  void* str_hash = nullptr;
  void* str_equal = nullptr;
  void* schema = nullptr;

  // The order of each name list must match the indexes below, since the addresses come back by
  // position. Failure may leave the pointers null, which is why the destructor tests them.
  bool bind() {
    static const char* const secret_names[] = {"secret_schema_new",          "secret_schema_unref",
                                               "secret_password_storev_sync", "secret_password_lookupv_sync",
                                               "secret_password_clearv_sync", "secret_password_free"};
    void* s[6];
    if (!secret.bind("libsecret-1.so.0", secret_names, s, 6)) return false;
    static const char* const glib_names[] = {"g_hash_table_new", "g_hash_table_insert", "g_hash_table_unref",
                                             "g_error_free",     "g_str_hash",          "g_str_equal"};
    void* g[6];
    if (!glib.bind("libglib-2.0.so.0", glib_names, g, 6)) return false;
    schema_new = reinterpret_cast<schema_new_fn>(s[0]);
    schema_unref = reinterpret_cast<schema_unref_fn>(s[1]);
    storev = reinterpret_cast<storev_fn>(s[2]);
    lookupv = reinterpret_cast<lookupv_fn>(s[3]);
    clearv = reinterpret_cast<clearv_fn>(s[4]);
    pw_free = reinterpret_cast<pw_free_fn>(s[5]);
    table_new = reinterpret_cast<table_new_fn>(g[0]);
    table_insert = reinterpret_cast<table_insert_fn>(g[1]);
    table_unref = reinterpret_cast<table_unref_fn>(g[2]);
    error_free = reinterpret_cast<error_free_fn>(g[3]);
    str_hash = g[4];
    str_equal = g[5];
    // Flags 0; two string attributes (type 0); the list ends with a null name.
    schema = schema_new("org.korvu.Secret", 0, "scope", 0, "name", 0, static_cast<char*>(nullptr));
    return schema != nullptr;
  }
  ~Desktop() {
    if (schema && schema_unref) schema_unref(schema);
  }

  // Runs op with an attribute table {scope, name}; false when the call reported an error.
  template <typename Op>
  bool with_attributes(const std::string& scope, const std::string& name, Op op) {
    // g_hash_table_new sets no free functions, so the table borrows the strings: scope and name
    // must live until op has returned, and op must finish its work synchronously.
    void* table = table_new(str_hash, str_equal);
    table_insert(table, const_cast<char*>("scope"), const_cast<char*>(scope.c_str()));
    table_insert(table, const_cast<char*>("name"), const_cast<char*>(name.c_str()));
    // GLib calls report failure by setting this pointer, which must start as null; the error then
    // belongs to the caller and is freed here.
    void* error = nullptr;
    op(table, &error);
    table_unref(table);
    if (error) {
      error_free(error);
      return false;
    }
    return true;
  }
};

Tfun_secret_store::Tfun_secret_store(std::string scope, std::string fallback_file, bool use_desktop)
    : scope_(std::move(scope)), file_(std::move(fallback_file)) {
  const char* bus = std::getenv("DBUS_SESSION_BUS_ADDRESS");
  // Without a session bus address the file is used and the libraries are not loaded.
  if (!use_desktop || bus == nullptr || *bus == 0) return;
  auto* d = new Desktop;
  bool ok = d->bind();
  if (ok) {
    // A lookup tells whether a service answers at all.
    std::string probe = "probe";
    // Finding no entry is not an error in libsecret, so the trial passes with an empty store and
    // fails when the call itself reports an error.
    ok = d->with_attributes(scope_, probe, [&](void* attrs, void** err) {
      char* pw = d->lookupv(d->schema, attrs, nullptr, err);
      if (pw) d->pw_free(pw);
    });
  }
  if (ok) {
    desktop_ = d;
  } else {
    delete d;
  }
}

Tfun_secret_store::~Tfun_secret_store() { delete desktop_; }

std::string Tfun_secret_store::default_file() {
  const char* xdg = std::getenv("XDG_CONFIG_HOME");
  std::string base;
  // A relative XDG_CONFIG_HOME is ignored, because the path would then depend on the working
  // directory.
  if (xdg && *xdg == '/') {
    base = xdg;
  } else {
    const char* home = std::getenv("HOME");
    base = std::string(home ? home : "") + "/.config";
  }
  return base + "/korvu/secrets";
}

bool Tfun_secret_store::file_store(std::string_view name, std::string_view secret) {
  if (file_.empty()) return false;
  std::map<std::string, std::string> entries = read_entries(file_);
  // The zero byte keeps scope ab with name c apart from scope a with name bc. It is added as a
  // char; a literal "\0" would append nothing.
  std::string key = scope_ + '\0' + std::string(name);
  if (secret.empty()) {
    // Deleting an entry that is not there succeeds without rewriting the file.
    if (entries.erase(key) == 0) return true;
  } else {
    entries[key] = std::string(secret);
  }
  std::string data;
  for (const auto& [k, v] : entries) data += to_hex(k) + "=" + to_hex(v) + "\n";
  return write_private_file(file_, data);
}

bool Tfun_secret_store::file_lookup(std::string_view name, std::string& secret) {
  secret.clear();
  if (file_.empty()) return false;
  std::map<std::string, std::string> entries = read_entries(file_);
  auto it = entries.find(scope_ + '\0' + std::string(name));
  if (it == entries.end()) return false;
  secret = it->second;
  return !secret.empty();
}

bool Tfun_secret_store::store(std::string_view name, std::string_view secret) {
  if (secret.empty()) return remove(name);
  if (desktop_) {
    std::string n(name), s(secret), label = "Korvu " + n;
    int stored = 0;
    bool ok = desktop_->with_attributes(scope_, n, [&](void* attrs, void** err) {
      stored = desktop_->storev(desktop_->schema, attrs, nullptr, label.c_str(), s.c_str(), nullptr, err);
    });
    // Both signs are needed: no error reported and a nonzero result. Otherwise the secret goes to
    // the private file.
    if (ok && stored) return true;
    log_error("secret service refused to store an entry; using the private file");
  }
  return file_store(name, secret);
}

bool Tfun_secret_store::lookup(std::string_view name, std::string& secret) {
  secret.clear();
  if (desktop_) {
    std::string n(name);
    char* pw = nullptr;
    desktop_->with_attributes(scope_, n, [&](void* attrs, void** err) {
      pw = desktop_->lookupv(desktop_->schema, attrs, nullptr, err);
    });
    // A null result covers both a failed call and a missing entry; either way the private file is
    // asked next.
    if (pw) {
      secret = pw;
      desktop_->pw_free(pw);
      return !secret.empty();
    }
  }
  return file_lookup(name, secret);
}

bool Tfun_secret_store::remove(std::string_view name) {
  bool ok = true;
  if (desktop_) {
    std::string n(name);
    ok = desktop_->with_attributes(scope_, n, [&](void* attrs, void** err) {
      // The result of clearv tells whether something was removed, so it is ignored; a reported
      // error alone makes ok false.
      desktop_->clearv(desktop_->schema, attrs, nullptr, err);
    });
  }
  // A copy in the private file (from a time without the service) goes too.
  std::string old;
  // file_store stands before && ok so that the file copy is deleted even when the service failed.
  if (file_lookup(name, old)) ok = file_store(name, "") && ok;
  return ok;
}

}  // namespace kv
