// The remembered accounts of users/userlist.ini: what the file holds after remember, forget and
// remove, that a remembered digest never lands in it (an old one in it moves to the secret
// store's private file), and that an account that would break the file is never written.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstdlib>
#include <memory>
#include <string>

#include "client/foundation/secret_store.h"
#include "client/shell/account_list.h"
#include "platform/paths.h"
#include "testkit/temp_dir.h"

namespace kv {
namespace {

// Cases seed userlist.ini with raw text in a scratch folder, or leave it absent, then open a
// Tfun_accountlist over it with a secret store of its own and drive the list by direct calls. What
// they compare is mostly the raw file afterwards, so the order of sections and the lines the list
// does not understand count as well as the answers it gives. Digests are checked from both sides:
// readable through the list, absent from the ini. A case that reopens the same paths checks what
// outlived the first list.
const std::string kDigest = "0123456789abcdef0123456789abcdef";

class AccountListTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(scratch_.ok());
    make_dirs(dir_ + "/users");
  }

  std::string ini() const { return dir_ + "/users/userlist.ini"; }
  std::string secrets() const { return dir_ + "/users/secrets"; }
  // Each call builds a new list and a new secret store over the same two paths, so a case can drop
  // one list and check what the next one finds.
  std::unique_ptr<Tfun_accountlist> open() {
    return std::make_unique<Tfun_accountlist>(ini(), std::make_unique<Tfun_secret_store>(dir_, secrets(), false));
  }
  // The file's text without its byte-order mark, lines joined by "|".
  std::string text() const {
    // A file that cannot be read gives "(none)", which keeps a missing file apart from an empty
    // one, whose text is "". Carriage returns are dropped, so "a\r\nb\r\n" becomes "a|b|" and the
    // closing "|" shows that the last line is ended.
    std::string bytes;
    if (!read_file(ini(), bytes)) return "(none)";
    if (bytes.rfind("\xEF\xBB\xBF", 0) == 0) bytes.erase(0, 3);
    std::string out;
    for (char c : bytes) {
      if (c == '\r') continue;
      out += c == '\n' ? '|' : c;
    }
    return out;
  }
  void write(const std::string& content) { ASSERT_TRUE(write_file_atomic(ini(), content)); }

  // Declared before dir_, which is initialised from its path; members are built in the order of
  // declaration.
  kvtest::TempDir scratch_{"kv_accounts"};
  std::string dir_ = scratch_.path();
};

TEST_F(AccountListTest, RememberForgetAndRemoveLeaveTheFileAsTheyShould) {
  write("[idlist]\r\nanna=anna\r\nnot a line\r\n=nobody\r\nben=ben\r\n");
  auto list = open();
  // A line without "=" and one with an empty name give no account.
  EXPECT_EQ(list->accounts(), (std::vector<std::u16string>{u"anna", u"ben"}));
  std::u16string last;
  // Zero is the answer when the file has no [lastid] section.
  EXPECT_EQ(list->get_last_account(last), 0u);

  // The steps build on each other: each acts on the list and file the previous one left, so moving
  // or dropping a row changes the text expected of all later rows.
  struct Step {
    const char* what;
    std::function<void(Tfun_accountlist&)> act;
    std::string file;  // the whole file afterwards
  };
  const Step steps[] = {
      {"remembering anna with automatic sign-in: no [lastid] is made",
       [](Tfun_accountlist& l) { l.remember_account(u"anna", true); },
       "[idlist]|anna=anna|not a line|=nobody|ben=ben|[anna]|auto=1|"},
      {"a new account is listed at the top of its section",
       [](Tfun_accountlist& l) { l.remember_account(u"clara", false); },
       "[idlist]|clara=clara|anna=anna|not a line|=nobody|ben=ben|[anna]|auto=1|[clara]|auto=0|"},
      {"its digest and user id: the digest stays out of the file",
       [](Tfun_accountlist& l) {
         EXPECT_TRUE(l.store_password(u"clara", kDigest));
         l.set_account_user_id(u"clara", 42);
       },
       "[idlist]|clara=clara|anna=anna|not a line|=nobody|ben=ben|[anna]|auto=1|[clara]|auto=0|[accountlist]|"
       "clara=42|"},
      {"forgetting clara drops her section and her digest",
       [](Tfun_accountlist& l) {
         // Forgetting takes away the [clara] section with its auto=0, but her line in [idlist] and
         // her user id 42 stay; she is still a listed account.
         l.forget_password(u"clara");
         std::string d;
         EXPECT_FALSE(l.get_password(u"clara", d));
       },
       "[idlist]|clara=clara|anna=anna|not a line|=nobody|ben=ben|[anna]|auto=1|[accountlist]|clara=42|"},
      {"removing clara removes every trace of her",
       [](Tfun_accountlist& l) {
         // The step before dropped the digest, so it is stored again here; otherwise the failed
         // lookup below would hold even if remove_account left digests alone. The emptied
         // [accountlist] header stays in the file.
         l.store_password(u"clara", kDigest);
         l.remove_account(u"clara");
         std::string d;
         EXPECT_FALSE(l.get_password(u"clara", d));
         EXPECT_EQ(l.get_account_user_id(u"clara"), 0u);
       },
       "[idlist]|anna=anna|not a line|=nobody|ben=ben|[anna]|auto=1|[accountlist]|"},
  };
  for (const Step& s : steps) {
    SCOPED_TRACE(s.what);
    s.act(*list);
    EXPECT_EQ(text(), s.file);
  }
  EXPECT_TRUE(list->get_auto_login(u"anna"));
  // ben has no section of his own, and a missing auto key reads as off.
  EXPECT_FALSE(list->get_auto_login(u"ben"));
  std::string file;
  ASSERT_TRUE(read_file(ini(), file));
  EXPECT_EQ(file.find(kDigest), std::string::npos);
}

TEST_F(AccountListTest, LastAccountIsRewrittenOnlyWhenPresentAndRemovedWithItsAccount) {
  write("[lastid]\r\nlast=anna\r\n[idlist]\r\nanna=anna\r\n");
  auto list = open();
  // With [lastid] present the new account replaces anna as the last one; without that section, as
  // in the test above, remembering creates none.
  list->remember_account(u"ben", false);
  std::u16string last;
  list->get_last_account(last);
  EXPECT_EQ(last, u"ben");
  list->remove_account(u"ben");
  // Removing the last account leaves no last account at all: the list does not fall back to anna,
  // though she is still remembered.
  EXPECT_EQ(list->get_last_account(last), 0u);
  EXPECT_EQ(list->accounts(), std::vector<std::u16string>{u"anna"});
}

TEST_F(AccountListTest, ADigestLeftInTheFileMovesToThePrivateSecretFile) {
  write("[idlist]\r\nanna=anna\r\n[anna]\r\nauto=1\r\ntempiid=" + kDigest + "\r\n");
  // Opening alone does the move: the file is read back before any other call on the list, and
  // tempiid is already gone while auto=1 in the same section is kept.
  auto list = open();
  std::string file;
  ASSERT_TRUE(read_file(ini(), file));
  EXPECT_EQ(file.find("tempiid"), std::string::npos);
  EXPECT_NE(file.find("auto=1"), std::string::npos);
  std::string digest;
  ASSERT_TRUE(list->get_password(u"anna", digest));
  EXPECT_EQ(digest, kDigest);
  struct stat st {};
  ASSERT_EQ(::stat(secrets().c_str(), &st), 0);
  // The mask keeps the permission bits and drops the file type; 0600 means that the owner alone
  // may read and write.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // A second list over the same files finds the digest where it went.
  list.reset();
  auto again = open();
  ASSERT_TRUE(again->get_password(u"anna", digest));
  EXPECT_EQ(digest, kDigest);
}

TEST_F(AccountListTest, AnAccountThatWouldBreakTheFileIsNeverWritten) {
  struct Row {
    const char* what;
    std::u16string account;
    bool storable;
  };
  const Row rows[] = {
      {"plain", u"anna", true},
      {"non-ASCII", u"王小明", true},
      {"empty", u"", false},
      {"reserved section", u"lastid", false},
      {"reserved section in other case", u"IdList", false},
      {"reserved section accountlist", u"accountlist", false},
      {"opening bracket", u"[anna", false},
      {"closing bracket", u"anna]", false},
      {"equals sign", u"a=b", false},
      {"comment sign", u";anna", false},
      {"line break", u"anna\nben", false},
      {"carriage return", u"anna\r", false},
      {"blank", u"anna b", false},
      {"259 characters", std::u16string(259, u'a'), true},
      {"260 characters", std::u16string(260, u'a'), false},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.what);
    EXPECT_EQ(Tfun_accountlist::storable(r.account), r.storable);
    // Storable rows stop here, before anything is written. The ini is never seeded either, so for
    // each refused row its absence at the end shows that none of the three calls created it.
    if (r.storable) continue;
    auto list = open();
    list->remember_account(r.account, true);
    list->set_account_user_id(r.account, 5);
    EXPECT_FALSE(list->store_password(r.account, kDigest));
    EXPECT_TRUE(list->accounts().empty());
    EXPECT_FALSE(file_exists(ini())) << text();
  }
}

}  // namespace
}  // namespace kv
