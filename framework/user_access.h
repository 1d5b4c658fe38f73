// Who may act, as the servers check it against the kernel's tables: the per-user rights of the
// impermission table (the 24 flag columns in table order make a text of "0"/"1" digits; a user
// without a row has the default text), and the session token that the attach reply hands out and
// the presence table imustate keeps for the user's address.
//
// Free functions; thread-safe as the pool is.
#pragma once
#include <cstdint>
#include <string>
#include <string_view>

namespace kv {

class Tfun_mysqlpool;

// The 24 permission flags in string order; the default text of a user without a permission row.
constexpr const char* kDefaultPermission = "1101111111111111111111100";
constexpr int kPermissionFlags = 24;

// Positions in the permission text, named after the columns of impermission.
enum : int {
  kRightLoginLogin = 0,
  kRightEditName = 3,
  kRightEditShow = 4,
  kRightSendSysmsg = 10,
  kRightGroupCrtclub = 13,
  kRightEdiskShareSwitch = 14,
  kRightEdiskShareWrite = 15,
  kRightEdiskShareDelete = 16,
  kRightEdiskDeptSwitch = 17,
  kRightEdiskDeptWrite = 18,
  kRightEdiskDeptDelete = 19,
  kRightEdiskUserSwitch = 20,
  kRightViewNetinfo = 21,
};

// True when the text holds "1" at the right's position.
bool permission_has(std::string_view text, int right);

// 1: the 24 flag columns of the user's one row as digits into `out`; 0: no row (or more than
// one), `out` then holds the default text; -1: the statement failed (`out` empty).
int read_permission(Tfun_mysqlpool* pool, std::string_view prefix, uint32_t uid, std::string& out);

// The user holds the right (the default text when there is no row); false when it could not be
// read.
bool user_has_right(Tfun_mysqlpool* pool, std::string_view prefix, uint32_t uid, int right);

// The user whose session token this is, signed in (state not 4) from the address; 0 when there is
// none, the token is empty, or the statement failed.
uint32_t user_of_token(Tfun_mysqlpool* pool, std::string_view prefix, std::string_view token,
                       std::string_view address);

}  // namespace kv
