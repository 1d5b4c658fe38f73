// Tfun_accountlist: the accounts the sign-in view remembers, kept in the per-user
// "users/userlist.ini":
//
//   [lastid]       last=<account shown in the account box at start>
//   [idlist]       <account>=<account>        (only the key is used; file order is list order)
//   [<account>]    auto=1|0                    (automatic sign-in)
//   [accountlist]  <account>=<user id>         (written after an accepted sign-in)
//
// A remembered password digest is a secret: it lives in the user's secret store (the desktop's
// secret service, else a private file of mode 0600), never in the file. A digest found in the file
// under the old key "tempiid" is moved to the secret store when the list is read. Forgetting or
// removing an account removes its digest too.
//
// An account that would break the file (empty, a reserved section name, one of "[", "]", "=",
// ";", a blank, a line break or another control character, 260 characters or more) is never
// written: storable() says which accounts the list takes; the other operations do nothing for
// the rest.
//
// Ownership: the main window keeps the one instance in g_accountlist and makes it anew when it
// reloads its account menu; the list owns its ini store and its secret store. User interface
// thread only; not thread-safe.
#pragma once
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace kv {

class Tfun_config_file;
class Tfun_secret_store;

class Tfun_accountlist {
 public:
  // path: the userlist.ini file; secrets: where the remembered digests live (the list keeps it).
  Tfun_accountlist(std::string path, std::unique_ptr<Tfun_secret_store> secrets);
  ~Tfun_accountlist();
  Tfun_accountlist(const Tfun_accountlist&) = delete;
  Tfun_accountlist& operator=(const Tfun_accountlist&) = delete;

  // Reads the names of [idlist] in file order: every line with an "=" and a name before it
  // (key and value trimmed). Moves old "tempiid" digests of those accounts to the secret store.
  void load_ids();
  const std::vector<std::u16string>& accounts() const { return accounts_; }

  // [lastid] last, empty when absent; returns its length in characters.
  size_t get_last_account(std::u16string& out) const;
  // [lastid] last is rewritten only when it holds another account (it is never created here);
  // [idlist] gets account=account when it has no value for it; [account] auto when it differs.
  void remember_account(std::u16string_view account, bool auto_login);
  bool get_auto_login(std::u16string_view account) const;
  // Deletes the section [account] (auto) and the remembered digest.
  void forget_password(std::u16string_view account);
  // Keeps the digest in the secret store; false when it could not be kept.
  bool store_password(std::u16string_view account, std::string_view digest);
  // True and the digest when one is remembered.
  bool get_password(std::u16string_view account, std::string& digest) const;
  void set_account_user_id(std::u16string_view account, uint32_t uid);
  uint32_t get_account_user_id(std::u16string_view account) const;
  // Deletes [lastid] last when it names the account, its [idlist] key, its section, its
  // [accountlist] key and its digest.
  void remove_account(std::u16string_view account);

  // True for an account the file can hold without changing its structure.
  static bool storable(std::u16string_view account);

  const std::string& path() const;
  Tfun_secret_store* secrets() const { return secrets_.get(); }

 private:
  std::string secret_name(std::u16string_view account) const;

  std::unique_ptr<Tfun_config_file> ini_;
  std::unique_ptr<Tfun_secret_store> secrets_;
  std::vector<std::u16string> accounts_;
};

}  // namespace kv
