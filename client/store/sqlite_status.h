// Tsql_status: what a call of the per-user store (Tdbx_imdb) gives back to code outside the store:
// whether it worked and, when not, the engine's code and a message that says what failed
// ("CPPSQLITE_ERROR[1000]: Database not open", "SQLITE_CORRUPT[11]: database disk image is
// malformed"). The store's own errors never leave client/store any other way: its callers log the
// message or show it to the user, as the place of the call decides.
//
// A value object: made and read by the thread that made the call; copied freely.
#pragma once
#include <string>
#include <string_view>
#include <utility>

namespace kv {

class [[nodiscard]] Tsql_status {
 public:
  // A call that worked.
  Tsql_status() = default;
  Tsql_status(int code, std::string message) : code_(code), message_(std::move(message)) {}

  bool ok() const { return code_ == 0; }
  // The engine's result code (the layer's own 1000 for its own refusals); 0 when it worked.
  int code() const { return code_; }
  // "NAME[code]: detail"; empty when it worked.
  const char* message() const { return message_.c_str(); }

 private:
  int code_ = 0;
  std::string message_;
};

}  // namespace kv
