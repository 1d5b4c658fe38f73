// The server address record: load rules, bind address, cached address and the proxy password.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <sys/stat.h>

#include "client/foundation/netsetting.h"
#include "client/foundation/secret_store.h"
#include "platform/paths.h"
#include "platform/profile.h"
#include "testkit/temp_dir.h"

namespace kv {
namespace {

// Loads the server address record from small settings files and checks the values it ends up with,
// including which bad values fall back to defaults. The two functions here take the place of the
// machine's address list: they report through the callback and return the count, so bind address
// results do not depend on the host. The later tests follow the cached address, which a reload
// drops, and the proxy password, which moves from the settings file into the secret store. The
// last test uses the store alone, with two scopes in one file.
int two_addresses(local_address_callback cb, void* ctx) {
  cb("127.0.0.1", ctx);
  cb("10.1.2.3", ctx);
  return 2;
}
int no_addresses(local_address_callback, void*) { return 0; }

TEST(NetSetting, LoadRules) {
  // A port from 1 to 65535 is taken and anything else gives 6800; cut to 16 bits, 70000 would have
  // become 4464. A negative or non-numeric proxytype becomes 0, while 7 is kept. proxyport is not
  // held to 16 bits, so 99999 stays.
  struct Case {
    const char* file;  // nullptr: no settings file
    const char* host;
    int port;
    int proxytype;
    const char* bind;
    int proxyport;
  } cases[] = {
      {nullptr, "", 6800, 0, "", 0},
      {"serverport=0", "", 6800, 0, "", 0},
      {"serverport=-5", "", 6800, 0, "", 0},
      {"serverport=abc", "", 6800, 0, "", 0},
      {"serverport=70000", "", 6800, 0, "", 0},  // past 16 bits: the default, not another port
      {"serverport=65535", "", 65535, 0, "", 0},
      {"serverport=99999", "", 6800, 0, "", 0},
      {"proxytype=-1", "", 6800, 0, "", 0},
      {"proxytype=7", "", 6800, 7, "", 0},
      {"proxytype=x", "", 6800, 0, "", 0},
      {"serveraddr=im.example\nserverport=7000\nbind_ip=10.1.2.3\nproxyport=99999", "im.example", 7000, 0, "10.1.2.3",
       99999},
      {"bind_ip=192.0.2.77", "", 6800, 0, "", 0},          // not one of the machine's addresses
      {"bind_ip=127.0.0.3", "", 6800, 0, "127.0.0.3", 0},  // the loopback network answers every address
      {"bind_ip=127.0.0.300", "", 6800, 0, "", 0},
      {"bind_ip=10.1.2.4", "", 6800, 0, "", 0},  // only loopback stands for its whole network
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file ? c.file : "none");
    // A new folder for each row keeps one row's settings file from reaching the next, above all
    // the row that expects no file.
    const kvtest::TempDir scratch("netset");
    const std::string& dir = scratch.path();
    if (c.file) {
      make_dirs(join_path(dir, "users"));
      EXPECT_TRUE(write_file_atomic(join_path(dir, "users/setting.ini"), std::string("[server_addr_info]\n") + c.file + "\n"));
    }
    // The constructor already loads the settings, so the record is complete without a call to
    // load_settings. These rows need no secret store.
    Tlgc_netsetting_client net(dir, nullptr, two_addresses);
    tag_server_addr_info* info = net.get_server_info();
    EXPECT_STREQ(info->serveraddr, c.host);
    EXPECT_STREQ(info->cached_addr, "");
    EXPECT_EQ(info->serverport, c.port);
    EXPECT_EQ(info->proxytype, c.proxytype);
    EXPECT_STREQ(info->bind_ip, c.bind);
    EXPECT_EQ(info->proxyport, c.proxyport);
  }
}

TEST(NetSetting, LongTextsAreCutAndAddressListIsFixed) {
  const kvtest::TempDir scratch("netset");
  const std::string& dir = scratch.path();
  make_dirs(join_path(dir, "users"));
  EXPECT_TRUE(write_file_atomic(join_path(dir, "users/setting.ini"),
                    "[server_addr_info]\nserveraddr=" + std::string(600, 'h') + "\nproxyuser=" + std::string(100, 'u') +
                        "\nbind_ip=127.0.0.1\n"));
  Tlgc_netsetting_client net(dir, nullptr, no_addresses);
  // 600 characters are cut to 511 and, below, 100 to 63; the text is shortened, not rejected.
  EXPECT_EQ(std::string(net.get_server_info()->serveraddr), std::string(511, 'h'));
  EXPECT_EQ(std::string(net.get_server_info()->proxyuser), std::string(63, 'u'));
  EXPECT_STREQ(net.get_server_info()->bind_ip, "") << "an empty address list drops every bind address";
  EXPECT_FALSE(net.is_local_address("127.0.0.1"));
  EXPECT_FALSE(net.is_local_address("127.0.0.2")) << "without a loopback address no loopback network";
  // A null address is ignored, and asking about null below answers false.
  net.add_local_address(nullptr);
  net.add_local_address("127.0.0.1");
  EXPECT_TRUE(net.is_local_address("127.0.0.1"));
  EXPECT_FALSE(net.is_local_address(nullptr));
  // Adding an address does not bring back a bind_ip dropped earlier. Only this reload checks the
  // file's value against the longer list.
  net.load_settings();
  EXPECT_STREQ(net.get_server_info()->bind_ip, "127.0.0.1");
}

TEST(NetSetting, CachedAddress) {
  const kvtest::TempDir scratch("netset");
  const std::string& dir = scratch.path();
  Tlgc_netsetting_client net(dir, nullptr, two_addresses);
  // The rows share one object, so their order matters. Port 0 keeps 6800, 8000 replaces it, and -1
  // keeps that 8000 while the null text empties the cached address.
  struct Case {
    const char* text;
    int port;
    const char* cached;
    int serverport;
  } cases[] = {{"10.0.0.5", 0, "10.0.0.5", 6800}, {"10.0.0.6", 8000, "10.0.0.6", 8000}, {nullptr, -1, "", 8000}};
  for (const Case& c : cases) {
    net.set_cached_address(c.text, c.port);
    EXPECT_STREQ(net.get_server_info()->cached_addr, c.cached);
    EXPECT_EQ(net.get_server_info()->serverport, c.serverport);
  }
  net.set_cached_address("10.0.0.7", 0);
  net.clear_cached_address();
  EXPECT_STREQ(net.get_server_info()->cached_addr, "");
  net.set_cached_address("10.0.0.7", 0);
  // A reload drops the cached address and also the port set with it: 8000 from the rows above
  // returns to 6800, as there is no settings file.
  net.load_settings();
  EXPECT_STREQ(net.get_server_info()->cached_addr, "");
  EXPECT_EQ(net.get_server_info()->serverport, 6800);
}

TEST(NetSetting, ProxyPasswordLivesInTheSecretStore) {
  const kvtest::TempDir scratch("netset");
  const std::string& dir = scratch.path();
  make_dirs(join_path(dir, "users"));
  std::string settings = join_path(dir, "users/setting.ini");
  EXPECT_TRUE(write_file_atomic(settings, "[server_addr_info]\nproxyuser=bob\nproxypswd=s3cret\n"));
  std::string secret_file = join_path(dir, "private/secrets");
  // The last argument, false, keeps the secrets in the given file instead of the desktop's store.
  Tfun_secret_store store(dir, secret_file, false);
  // Loading moves the password: it is read from the settings file, put into the store and removed
  // from the file. The store is declared first so that it outlives the object using it.
  Tlgc_netsetting_client net(dir, &store, two_addresses);
  EXPECT_STREQ(net.get_server_info()->proxypswd, "s3cret");
  // The fallback "gone" tells a removed key from one left behind with an empty value.
  EXPECT_EQ(profile_get_string(settings, "server_addr_info", "proxypswd", "gone"), "gone")
      << "the clear-text password left the settings file";
  std::string text;
  ASSERT_TRUE(read_file(settings, text));
  EXPECT_EQ(text.find("s3cret"), std::string::npos);
  struct stat st {};
  // The secrets file must be readable and writable by its owner alone, and its folder, checked
  // next, open to the owner alone.
  ASSERT_EQ(::stat(secret_file.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat(join_path(dir, "private").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  read_file(secret_file, text);
  EXPECT_EQ(text.find("s3cret"), std::string::npos) << "not readable as plain text either";
  // The settings file no longer has the password, so this reload can only get it from the store.
  net.load_settings();
  EXPECT_STREQ(net.get_server_info()->proxypswd, "s3cret");
  EXPECT_TRUE(net.save_proxy_password(u"other"));
  net.load_settings();
  EXPECT_STREQ(net.get_server_info()->proxypswd, "other");
  // Saving an empty password replaces the stored one; the old text must not return on reload.
  EXPECT_TRUE(net.save_proxy_password(u""));
  net.load_settings();
  EXPECT_STREQ(net.get_server_info()->proxypswd, "");
}

TEST(SecretStore, FileBackend) {
  const kvtest::TempDir scratch("netset");
  const std::string& dir = scratch.path();
  // Both stores use the same file and later the same key, so only the scope keeps their values
  // apart.
  Tfun_secret_store a("scope-a", join_path(dir, "s"), false);
  Tfun_secret_store b("scope-b", join_path(dir, "s"), false);
  EXPECT_FALSE(a.uses_desktop_store());
  std::string out;
  EXPECT_FALSE(a.lookup("pw", out));
  EXPECT_TRUE(a.store("pw", "digest-a"));
  // The line break and the equals sign would split a plain key=value line, so the value has to
  // come back exactly as given.
  EXPECT_TRUE(b.store("pw", "digest-b\n=x"));
  EXPECT_TRUE(a.lookup("pw", out));
  EXPECT_EQ(out, "digest-a");
  EXPECT_TRUE(b.lookup("pw", out));
  EXPECT_EQ(out, "digest-b\n=x");
  EXPECT_TRUE(a.remove("pw"));
  EXPECT_FALSE(a.lookup("pw", out));
  // out still held the other scope's value from the lookup before; a failed lookup has to empty
  // it.
  EXPECT_TRUE(out.empty());
  EXPECT_TRUE(b.lookup("pw", out));
}

}  // namespace
}  // namespace kv
