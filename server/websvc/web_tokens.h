// Who may use the data scripts of the web service: a user id with the session token the kernel
// gave that user's sign-in (the attach reply), as the kernel keeps it in its presence table
// (imustate.uguid). The kernel clears the token when the user's last session ends, so a token of
// a signed-out user no longer matches.
//
// Tweb_tokens is the seam: the service asks it, tests give it a table of their own.
// Tdb_tokens reads the kernel's tables (presence, permissions, department members) through a small connection pool
// built from the [db] settings of config/svrconfig.ini.
//
// Owner: the web service's main object. Threads: check() runs on the HTTP server's worker threads
// at once; Tdb_tokens is thread-safe (the pool leases one connection per statement).
#pragma once
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "framework/mysqlpool.h"

namespace kv {
class Tsvr_config;
}

namespace kv::websvc {

enum class tag_token_result {
  valid,        // the token is the user's current session token
  refused,      // no such user, signed out, or another token
  unavailable,  // the database could not be asked
};

class Tweb_tokens {
 public:
  virtual ~Tweb_tokens() = default;
  virtual tag_token_result check(uint32_t uid, std::string_view token) = 0;
  // valid: the user holds the permission flag (0-23, the login server's rule: the default text
  // for a user without a row); refused: not.
  virtual tag_token_result has_right(uint32_t, int) { return tag_token_result::unavailable; }
  // valid: the user is a member of the department.
  virtual tag_token_result is_member(uint32_t, uint32_t) { return tag_token_result::unavailable; }
};

class Tdb_tokens : public Tweb_tokens {
 public:
  // Builds the pool from the settings' [db] values (at most `connections` connections). A
  // refused table prefix or missing database name leaves it without a pool: every check is then
  // unavailable.
  Tdb_tokens(const Tsvr_config& config, uint32_t connections);
  ~Tdb_tokens() override;

  tag_token_result check(uint32_t uid, std::string_view token) override;
  tag_token_result has_right(uint32_t uid, int right) override;
  tag_token_result is_member(uint32_t uid, uint32_t did) override;
  bool has_pool() const { return pool_ != nullptr; }

 private:
  std::unique_ptr<Tfun_mysqlpool> pool_;
  std::string prefix_;
  std::string table_;  // prefix + "imustate"
};

}  // namespace kv::websvc
