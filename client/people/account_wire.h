// The packets of the account dialogs: the sign-up dialog's department list (reply 1010 and the
// list download of kind 18), its registration request 1011 and reply 1012, the password change
// request 17 and the contact-group requests 604 (create) and 606 (rename).
//
// Every read is checked against the bytes received: a reply too short for its fields, a list cut
// inside a record, a compressed length beyond the packet or a body that does not inflate is
// reported as broken, never read past. Texts leave as UTF-8 and a text that does not fit its field
// is refused (the builders answer false), never cut. Password digests are the MD5 hex of the
// password's UTF-8 bytes.
//
// Plain functions and records; stateless, any thread.
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "framework/account_packets.h"
#include "platform/zlib_binder.h"

namespace kv {

// One department of the sign-up list.
struct tag_signup_dept {
  uint32_t did = 0;
  uint32_t pdid = 0;
  uint32_t level = 0;  // 0 for a root
  std::u16string name;
  uint32_t displayorder = 0;
  uint8_t regswitch = 0;  // 1: new accounts may be registered here
  uint32_t regtype = 0;   // 0 any account, 1 with regprefix, 2 a number of regbegin..regend
  std::u16string regprefix;
  uint32_t regbegin = 0;
  uint32_t regend = 0;
};

inline constexpr uint32_t kSignupListHead = kRegisterInfoHead;         // fixed part of 1010
inline constexpr uint32_t kSignupRequestSize = kRegisterRequestSize;   // 1011
inline constexpr uint32_t kSignupReplySize = kRegisterReplySize;       // 1012
inline constexpr uint32_t kPasswordRequestSize = kPasswordChangeSize;  // 17
inline constexpr uint32_t kGroupRequestSize = 156;                     // 604, 606
inline constexpr size_t kSignupAccountField = kRegisterAccountField;   // account field of 1011 and 1012
inline constexpr size_t kSignupNameField = kRegisterNameField;         // display name field of 1011
inline constexpr size_t kGroupNameField = 128;         // group name field of 604 / 606
inline constexpr uint32_t kGroupKindOwn = 3;           // a contact group the user made
// Largest department list body the dialog inflates (larger lists are refused as broken).
inline constexpr uint32_t kMaxSignupList = 4u * 1024u * 1024u;

enum class SignupList {
  kOk,      // departments read (possibly none usable)
  kClosed,  // the server takes no new accounts
  kEmpty,   // the server has no departments
  kBroken,  // the answer could not be read
};

// Reads a department list body: u32 count, then the records. False (out emptied) when a record
// is cut or the count promises more than the body holds.
bool parse_signup_departments(const uint8_t* body, size_t size, std::vector<tag_signup_dept>& out);
// Writes a department list body in the layout parse_signup_departments reads (test fixtures and
// pictures of the dialog use it).
std::vector<uint8_t> encode_signup_departments(const std::vector<tag_signup_dept>& list);
// Reads reply 1010 (the whole packet); a compressed body is inflated into a buffer grown to the
// data's size, at most kMaxSignupList bytes.
SignupList parse_signup_list_reply(const uint8_t* packet, size_t length, ZlibApi::uncompress_fn inflate,
                                   std::vector<tag_signup_dept>& out);
// Reads the downloaded list: u32 uncompressed size, then the compressed body; read only when it
// inflates to exactly that size.
SignupList parse_signup_download(const uint8_t* blob, size_t size, ZlibApi::uncompress_fn inflate,
                                 std::vector<tag_signup_dept>& out);

// Orders the list by level, then by displayorder (stable).
void sort_signup_departments(std::vector<tag_signup_dept>& list);

// The account a registration sends: type 0 the typed text, type 1 the typed text when it starts
// with the prefix, else the prefix and the text, type 2 nothing.
std::u16string signup_account(const tag_signup_dept& dept, const std::u16string& typed);

// The lowercase MD5 hex of the text's UTF-8 bytes.
std::string password_digest(const std::u16string& password);

// Request 1011 into out (kSignupRequestSize bytes); false when the account or the name does not
// fit its field with its terminator.
bool build_signup_request(const tag_signup_dept& dept, const std::string& account_utf8, const std::string& name_utf8,
                          bool first_sex, const std::string& digest, uint8_t* out);

struct tag_signup_result {
  bool failed = true;
  uint32_t reason = 0;  // 1 failed, 2 the account exists, 4 closed, 5 no such department
  uint32_t uid = 0;
  std::string account;  // UTF-8, as registered
};
// Reads reply 1012; false when it is too short for its fields.
bool parse_signup_result(const uint8_t* packet, size_t length, tag_signup_result& out);

// Request 17 into out (kPasswordRequestSize bytes) from the two digests.
void build_password_request(uint32_t uid, const std::string& old_digest, const std::string& new_digest, uint8_t* out);

// Request 604 (gid 0) or 606 into out (kGroupRequestSize bytes); false when the name does not fit.
bool build_group_request(uint32_t uid, uint32_t gid, uint32_t kind, const std::string& name_utf8, uint8_t* out);

}  // namespace kv
