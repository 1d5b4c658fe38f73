// The main window's frame: which points of the caption area reach a control instead of dragging
// the window.
#include <gtest/gtest.h>

#include "client/platform/tests/test_app.h"
#include "client/shell/tests/main_window_fixture.h"

namespace kv {
namespace {

TEST(MainWindowFrame, ClientHitTest) {
  kv_test::MainWindowFixture fx;
  kv_test::TestMainWindow* w = fx.create();
  w->lbl_nameinfo->SetBounds(40, 30, 100, 16);
  w->spb_setting->SetBounds(200, 10, 19, 19);
  w->spb_regid->SetBounds(10, 300, 19, 19);
  struct Row {
    const char* what;
    bool name_visible;
    bool buttons_visible;
    int x, y;
    bool client;
  };
  const Row rows[] = {
      {"the name label while it shows", true, true, 50, 35, true},
      {"the name label hidden", false, true, 50, 35, false},
      {"a speed button", true, true, 205, 15, true},
      {"a hidden speed button still counts", true, false, 205, 15, true},
      {"another hidden button", false, false, 12, 310, true},
      {"the right edge of a button is outside", true, true, 219, 15, false},
      {"the caption elsewhere", true, true, 160, 5, false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    w->lbl_nameinfo->Visible = row.name_visible;
    w->spb_setting->Visible = row.buttons_visible;
    w->spb_regid->Visible = row.buttons_visible;
    EXPECT_EQ(w->hit_test_client(row.x, row.y), row.client);
  }
}

}  // namespace
}  // namespace kv
