// The web-view binder: a missing library or entry leaves no entries, so callers make no views; a
// bound pair creates and deletes through the slot convention.
#include <gtest/gtest.h>

#include "client/foundation/dll_kvview.h"
#include "testkit/temp_dir.h"

namespace kv {
namespace {

// The methods do nothing because the tests follow only the creation and deletion of a view, not
// its behaviour.
class NoPage : public Ikvview {
 public:
  ~NoPage() override = default;
  void initialise(QWidget*, int, const char16_t*) override {}
  void navigate(const char16_t*) override {}
  void set_bounds(int, int, int, int) override {}
  void show(int) override {}
  void allow_context_menu(int) override {}
  QWidget* window_handle() override { return nullptr; }
  void reload() override {}
  void back() override {}
  void forward() override {}
  void stop() override {}
};

int g_deleted = 0;
bool g_refuse = false;
// The entry returns nothing, so the pointer left in the slot is the only sign of success; g_refuse
// makes it store null.
void create_one(Ikvview** slot) { *slot = g_refuse ? nullptr : new NoPage(); }
// The count rises before the slot is looked at, so a call with an empty slot would be counted too.
void delete_one(Ikvview** slot) {
  ++g_deleted;
  delete static_cast<NoPage*>(*slot);
  *slot = nullptr;
}

TEST(KvviewBinder, AMissingLibraryOrEntryBindsNothing) {
  kvtest::TempDir dir;
  struct Row {
    const char* what;
    std::string path;
  } rows[] = {
      {"no such file", dir.path() + "/bin/libkvview.so"},
      // A library without the two entries (the C library has neither).
      {"a library without the entries", "libc.so.6"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    // A fresh binder for each row, so entries from one load cannot affect the next.
    Tdll_kvview binder;
    // The C library itself can be opened, so the second row fails on the lookup of the entries,
    // not on the file.
    EXPECT_FALSE(binder.load(row.path));
    EXPECT_FALSE(binder.loaded());
    EXPECT_EQ(binder.CreateKvviewObj, nullptr);
    EXPECT_EQ(binder.DeleteKvviewObj, nullptr);
    EXPECT_EQ(binder.create(), nullptr) << "no view without the create entry";
  }
}

TEST(KvviewBinder, ViewsComeAndGoThroughTheSlots) {
  Tdll_kvview binder;
  // Setting the entries by hand stands in for a successful load.
  binder.CreateKvviewObj = &create_one;
  binder.DeleteKvviewObj = &delete_one;
  EXPECT_FALSE(binder.load("libc.so.6")) << "a binder holding entries keeps them";
  EXPECT_EQ(binder.CreateKvviewObj, &create_one);

  // The binder is a global shared with other code, so the earlier one is kept and put back at the
  // end.
  Tdll_kvview* before = g_dll_kvview;
  g_dll_kvview = nullptr;
  EXPECT_EQ(create_kvview(), nullptr) << "without a binder nothing is made";
  g_dll_kvview = &binder;
  g_refuse = true;
  EXPECT_EQ(create_kvview(), nullptr) << "the stored pointer decides, and the library stored none";
  g_refuse = false;
  Ikvview* view = create_kvview();
  ASSERT_NE(view, nullptr);
  g_deleted = 0;
  delete_kvview(view);
  EXPECT_EQ(view, nullptr) << "the slot is cleared";
  EXPECT_EQ(g_deleted, 1);
  // The count stays at 1, so delete_kvview stops at the empty slot without calling the library's
  // entry.
  delete_kvview(view);
  EXPECT_EQ(g_deleted, 1) << "an empty slot is left alone";
  g_dll_kvview = before;
  binder.unload();
  EXPECT_FALSE(binder.loaded());
}

}  // namespace
}  // namespace kv
