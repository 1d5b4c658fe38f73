/*
 * Keeps the sign-in accounts in two stores: names, flags and user ids go to an ini file, digests
 * to a secret store under a name derived from the account. accounts_ is a copy of the [idlist]
 * keys, refreshed by load_ids() at construction and after a method adds or removes a key there.
 * Methods that take an account test it with storable() first, because its text becomes a section
 * or key name in the file.
 */
#include "client/shell/account_list.h"

#include "client/foundation/config_file.h"
#include "client/foundation/secret_store.h"
#include "platform/codepage.h"
#include "platform/log.h"

namespace kv {
namespace {

constexpr std::u16string_view kLastId = u"lastid";
constexpr std::u16string_view kIdList = u"idlist";
constexpr std::u16string_view kAccountList = u"accountlist";
// The key under which older versions kept the digest in the file.
constexpr std::u16string_view kOldDigestKey = u"tempiid";
constexpr size_t kAccountLimit = 259;  // characters of an account the list keeps

// Folds only A-Z, by adding 32 ('A' 65 becomes 'a' 97); other letters must match exactly.
bool same_ignoring_case(std::u16string_view a, std::u16string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char16_t x = a[i], y = b[i];
    if (x >= u'A' && x <= u'Z') x = static_cast<char16_t>(x + 32);
    if (y >= u'A' && y <= u'Z') y = static_cast<char16_t>(y + 32);
    if (x != y) return false;
  }
  return true;
}

}  // namespace

Tfun_accountlist::Tfun_accountlist(std::string path, std::unique_ptr<Tfun_secret_store> secrets)
    : ini_(std::make_unique<Tfun_config_file>(std::move(path), true)), secrets_(std::move(secrets)) {
  load_ids();
}

Tfun_accountlist::~Tfun_accountlist() = default;

const std::string& Tfun_accountlist::path() const { return ini_->get_file_name(); }

bool Tfun_accountlist::storable(std::u16string_view account) {
  if (account.empty() || account.size() > kAccountLimit) return false;
  for (char16_t c : account) {
    if (c < 0x20 || c == 0x7F || c == u'[' || c == u']' || c == u'=' || c == u';' || c == u' ' ||
        c == 0x2028 || c == 0x2029)
      return false;
  }
  // An account gets a section of its own name, so one called "IdList" would share the list's
  // section, and forget_password() would delete the whole list with it.
  for (std::u16string_view reserved : {kLastId, kIdList, kAccountList})
    if (same_ignoring_case(account, reserved)) return false;
  return true;
}

std::string Tfun_accountlist::secret_name(std::u16string_view account) const {
  return "account-digest:" + utf16_to_utf8(account);
}

void Tfun_accountlist::load_ids() {
  accounts_.clear();
  std::vector<std::u16string> items;
  ini_->get_section_items(kIdList, items);
  for (const std::u16string& item : items) {
    // The name ends at the first "=": "anna=anna" has eq 4 and gives "anna", while "=x" has eq 0
    // and is skipped.
    const size_t eq = item.find(u'=');
    if (eq == std::u16string::npos || eq == 0) continue;
    accounts_.push_back(item.substr(0, eq));
  }
  // A digest an older version left in the file goes to the secret store; it stays in the file
  // only when the store could not take it.
  for (const std::u16string& account : accounts_) {
    if (!storable(account)) continue;
    std::u16string old;
    if (!ini_->read_value(account, kOldDigestKey, old) || old.empty()) continue;
    const std::string digest = utf16_to_utf8(old);
    // The key is deleted only after store() succeeds. Without a secret store, or when it fails,
    // the digest stays in the file and the next load_ids() tries again.
    if (secrets_ && secrets_->store(secret_name(account), digest)) {
      ini_->delete_key(account, kOldDigestKey);
    } else {
      log_error("account list: a remembered password could not be moved to the secret store");
    }
  }
}

size_t Tfun_accountlist::get_last_account(std::u16string& out) const {
  out.clear();
  ini_->read_value(kLastId, u"last", out);
  return out.size();
}

void Tfun_accountlist::remember_account(std::u16string_view account, bool auto_login) {
  if (!storable(account)) return;
  std::u16string last;
  if (get_last_account(last) > 0 && last != account) ini_->write_value(kLastId, u"last", account, true);
  std::u16string listed;
  if (!ini_->read_value(kIdList, account, listed) || listed.empty()) {
    // A new key changes the list, so accounts_ is read again; an account already listed costs no
    // reload.
    ini_->write_value(kIdList, account, account, true);
    load_ids();
  }
  std::u16string flag;
  ini_->read_value(account, u"auto", flag);
  const std::u16string_view wanted = auto_login ? u"1" : u"0";
  // An absent flag reads as empty and differs from both values, so the first call writes "0" as
  // well as "1".
  if (flag != wanted) ini_->write_value(account, u"auto", wanted, true);
}

bool Tfun_accountlist::get_auto_login(std::u16string_view account) const {
  return storable(account) && ini_->read_bool(account, u"auto");
}

void Tfun_accountlist::forget_password(std::u16string_view account) {
  if (!storable(account)) return;
  // The whole section goes, including an old digest still in it, which load_ids() would otherwise
  // move back into the secret store. The account stays in [idlist].
  ini_->delete_section(account);
  if (secrets_) secrets_->remove(secret_name(account));
}

bool Tfun_accountlist::store_password(std::u16string_view account, std::string_view digest) {
  // An empty digest is refused because get_password() reports an empty one as not remembered.
  if (!storable(account) || !secrets_ || digest.empty()) return false;
  return secrets_->store(secret_name(account), digest);
}

bool Tfun_accountlist::get_password(std::u16string_view account, std::string& digest) const {
  digest.clear();
  if (!storable(account) || !secrets_) return false;
  return secrets_->lookup(secret_name(account), digest) && !digest.empty();
}

void Tfun_accountlist::set_account_user_id(std::u16string_view account, uint32_t uid) {
  if (!storable(account)) return;
  ini_->write_int(kAccountList, account, static_cast<long>(uid));
}

uint32_t Tfun_accountlist::get_account_user_id(std::u16string_view account) const {
  if (!storable(account)) return 0;
  return static_cast<uint32_t>(ini_->read_int(kAccountList, account, 0));
}

void Tfun_accountlist::remove_account(std::u16string_view account) {
  if (!storable(account)) return;
  std::u16string last;
  if (get_last_account(last) > 0 && last == account) ini_->delete_key(kLastId, u"last");
  ini_->delete_key(kIdList, account);
  ini_->delete_section(account);
  ini_->delete_key(kAccountList, account);
  if (secrets_) secrets_->remove(secret_name(account));
  // Reloading comes last because it clears accounts_: an account passed as a view into accounts()
  // is no longer valid after it.
  load_ids();
}

}  // namespace kv
