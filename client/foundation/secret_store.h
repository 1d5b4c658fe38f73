// Tfun_secret_store: where the client keeps a secret for the user (a remembered password digest,
// the proxy password). The desktop's secret service is used when a session bus is there and the
// service answers; otherwise a file of the user's own, created with mode 0600 in a folder of mode
// 0700 (never a shared or program folder). Secrets are never logged.
//
// The secret service library is bound at run time (libsecret-1.so.0 with libglib-2.0.so.0), so the
// client runs on systems without it.
//
// Ownership: the creator owns it. Not thread-safe: one thread uses an object at a time.
#pragma once
#include <string>
#include <string_view>

namespace kv {

class Tfun_secret_store {
 public:
  // scope: a text that tells this user's secrets apart (the per-user folder); fallback_file: the
  // 0600 file used without a secret service. use_desktop false forces the file (tests).
  Tfun_secret_store(std::string scope, std::string fallback_file, bool use_desktop = true);
  ~Tfun_secret_store();
  Tfun_secret_store(const Tfun_secret_store&) = delete;
  Tfun_secret_store& operator=(const Tfun_secret_store&) = delete;

  // An empty secret removes the entry. false when nothing could be stored (logged, no secret).
  bool store(std::string_view name, std::string_view secret);
  // false and secret cleared when there is none.
  bool lookup(std::string_view name, std::string& secret);
  bool remove(std::string_view name);

  bool uses_desktop_store() const { return desktop_ != nullptr; }
  const std::string& fallback_file() const { return file_; }

  // The default fallback file: $XDG_CONFIG_HOME/korvu/secrets (or ~/.config/korvu/secrets).
  static std::string default_file();

 private:
  struct Desktop;
  bool file_store(std::string_view name, std::string_view secret);
  bool file_lookup(std::string_view name, std::string& secret);

  std::string scope_;
  std::string file_;
  Desktop* desktop_ = nullptr;
};

}  // namespace kv
