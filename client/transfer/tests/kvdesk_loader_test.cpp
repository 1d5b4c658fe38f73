// The remote-desktop loader over our library bin/libkvremote.so: it binds both entries, the
// client object refuses to start with a text that says why, a missing library is reported once
// per sign-in set-up, and a second set-up replaces the first loader.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "client/transfer/kvdesk_loader.h"
#include "client/transfer/tests/transfer_test_support.h"
#include "platform/codepage.h"
#include "platform/paths.h"

namespace kv {
namespace {

const std::string kBuild = kvtransfer_test::build_dir();

TEST(KvdeskLoader, BindsOurLibraryWhoseClientSaysRemoteDesktopIsNotHere) {
  CkvKvdeskLoader loader;
  ASSERT_TRUE(loader.load(library_path(kBuild, "kvremote")));
  ASSERT_NE(loader.create_client, nullptr);
  ASSERT_NE(loader.delete_client, nullptr);
  IKvdeskClient* client = nullptr;
  loader.create_client(&client);
  ASSERT_NE(client, nullptr);
  EXPECT_TRUE(std::u16string(client->last_error()).empty());
  tag_kvdesk_target target = {"127.0.0.1", 6900};
  EXPECT_NE(client->start(&target, 1, 0), 0);
  EXPECT_EQ(utf16_to_utf8(client->last_error()), "Remote desktop is not available in this installation.");
  client->stop();
  loader.delete_client(&client);
  EXPECT_EQ(client, nullptr);
  // The entries outlive an unload; the module does not.
  PfnCreateKvdeskClient create = loader.create_client;
  loader.unload();
  EXPECT_FALSE(loader.loaded());
  EXPECT_EQ(loader.create_client, create);
  loader.unload();  // nothing loaded: nothing freed
}

TEST(KvdeskLoader, ALibraryWithoutTheEntriesStaysLoadedAndFails) {
  CkvKvdeskLoader loader;
  EXPECT_FALSE(loader.load(library_path(kBuild, "kvweb")));
  EXPECT_TRUE(loader.loaded()) << "freed by unload or the destructor only";
  EXPECT_EQ(loader.create_client, nullptr);
}

TEST(KvdeskLoader, EachSignInSetUpLoadsAnewAndReportsAMissingLibraryOnce) {
  const struct {
    const char* what;
    std::string folder;
    bool loads;
  } rows[] = {
      {"our library", kBuild, true},
      {"no library", "/nonexistent-korvu", false},
      {"our library again", kBuild, true},
  };
  std::unique_ptr<CkvKvdeskLoader> loader;
  IKvdeskClient* client = nullptr;
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    // The main window holds a client object of the previous set-up when there was a library.
    if (loader && loader->loaded() && loader->create_client) loader->create_client(&client);
    const CkvKvdeskLoader* before = loader.get();
    std::vector<std::u16string> shown;
    reload_kvremote(loader, client, row.folder, [&](const std::u16string& text) { shown.push_back(text); });
    EXPECT_EQ(client, nullptr) << "the old client object is stopped and deleted";
    ASSERT_TRUE(loader);
    if (before) {
      EXPECT_NE(loader.get(), before);
    }
    EXPECT_EQ(loader->loaded(), row.loads);
    if (row.loads) {
      EXPECT_TRUE(shown.empty());
    } else {
      ASSERT_EQ(shown.size(), 1u);
      EXPECT_EQ(utf16_to_utf8(shown[0]), "Load /nonexistent-korvu/bin/libkvremote.so Error!");
    }
  }
}

}  // namespace
}  // namespace kv
