// Menus (radio items by Tag, images, the recorded pop-up point), the tray icon and hot keys
// behind their interfaces (fakes, and the real back-ends' refusals where the desktop has neither),
// and the atoms that name hot keys.
#include <gtest/gtest.h>

#include <QApplication>

#include <vector>

#include "client/platform/forms.h"
#include "client/platform/test_control.h"
#include "client/platform/tests/test_app.h"
#include "client/shell/system_ui.h"
#include "client/skin/menus.h"

namespace kv {
namespace {

// The items get Tags 0 to 4 equal to their position, so a Tag doubles as a state number. The rows
// below share one menu and run in order, so each row starts from the check the row before it left.
TEST(Menus, RadioItemsByTag) {
  kv_test::core_app();
  QWidget owner;
  TkvPopupMenu ppm_state(&owner);
  const char* names[] = {"mmu_online", "mmu_away", "mmu_busy", "mmu_hide", "mmu_offline"};
  for (int i = 0; i < 5; ++i) {
    TMenuItem* item = ppm_state.Add(names[i], names[i]);
    item->Tag = i;
    item->RadioItem = true;
  }
  // This item repeats Tag 2 of mmu_busy and starts checked. The row for 2 therefore shows that the
  // lookup picks the radio item, and the other rows show that clearing the radio group passes by
  // an item that is not part of it.
  TMenuItem* plain = ppm_state.Add("mmu_autoreply", "auto");
  plain->Tag = 2;
  plain->Checked = true;
  struct Row {
    int tag;
    const char* checked;  // null: none
  };
  // Tag 9 belongs to no item: the result is null, and the check that the row before it put on
  // mmu_offline goes too, so the menu ends with no radio item checked.
  const Row rows[] = {{2, "mmu_busy"}, {0, "mmu_online"}, {4, "mmu_offline"}, {9, nullptr}};
  for (const Row& r : rows) {
    TMenuItem* hit = check_radio_by_tag(&ppm_state, r.tag);
    // Both sides turn null into an empty string first, because a std::string must not be built
    // from a null pointer.
    EXPECT_EQ(hit != nullptr ? hit->objectName().toStdString() : std::string(), r.checked ? r.checked : "");
    int checked = 0;
    // A second checked radio item would make the sum 2. For i = 2 the lookup has to give mmu_busy;
    // if it gave the plain item, which stays checked, every row's sum would be wrong except that
    // for Tag 2.
    for (int i = 0; i < 5; ++i) checked += find_item_by_tag(&ppm_state, i)->Checked ? 1 : 0;
    EXPECT_EQ(checked, r.checked ? 1 : 0) << r.tag;
    EXPECT_TRUE(plain->Checked);  // a plain check item is left alone
  }
  // A click on a radio item checks it and unchecks the others.
  find_item_by_tag(&ppm_state, 1)->Click();
  EXPECT_TRUE(find_item_by_tag(&ppm_state, 1)->Checked);
  EXPECT_FALSE(find_item_by_tag(&ppm_state, 4)->Checked);
}

TEST(Menus, ImagesAndPopupPoint) {
  kv_test::core_app();
  QWidget owner;
  TkvPopupMenu ppm(&owner);
  TImageList icons(&owner, 16, 16);
  // At 16 pixels an image, a strip 48 wide holds three images, so the valid indexes are 0 to 2. It
  // is filled with red alone, so the mask colour clFuchsia hides none of it.
  TBitmap strip(48, 16);
  strip.Canvas()->Brush->Color = clRed;
  strip.Canvas()->FillRect(TRect(0, 0, 48, 16));
  // The result is the index of the first image added, 0 in an empty list. The test stops here on
  // failure, before the pop-up switch below is touched.
  ASSERT_EQ(icons.AddMasked(strip, clFuchsia), 0);
  ppm.Images = &icons;
  TMenuItem* item = ppm.Add("mmu_sendmsg", "Send");
  set_item_image(item, &icons, 1);
  EXPECT_FALSE(item->icon().isNull());
  // Index 7 lies outside 0 to 2. The item must lose the image it got from index 1, not keep
  // showing it.
  set_item_image(item, &icons, 7);
  EXPECT_TRUE(item->icon().isNull());
  // With showing switched off, Popup still records its point and its count but opens no window
  // that would wait for a user. The switch is static and so holds for every menu in the process,
  // which is why the test turns it back on at its end.
  TkvPopupMenu::set_show_popups(false);
  ppm.Popup(120, 340);
  EXPECT_EQ(ppm.last_popup().x, 120);
  EXPECT_EQ(ppm.last_popup().y, 340);
  EXPECT_EQ(ppm.popup_count(), 1);
  EXPECT_FALSE(ppm.isVisible());
  TkvPopupMenu::set_show_popups(true);
}

// A window that records the numbered messages it receives.
class Tfrm_sink : public TForm {
 public:
  std::vector<TMessage> got;
  // The copy is taken before the base class sees the message, so it holds the values as delivered.
  // Every message still goes on to TForm, recorded or not.
  void WndProc(TMessage& m) override {
    if (m.Msg == WM_TRAYICON || m.Msg == WM_HOTKEY) got.push_back(m);
    TForm::WndProc(m);
  }
};

TEST(Tray, FakeRecordsAndClicksPostTheCallback) {
  kv_test::core_app();
  FakeTrayIcon fake;
  // The fake lives on this test's stack, so the services must be restored before the test returns;
  // otherwise tray_icon() would lead to a dead object.
  set_shell_services_for_test(&fake, nullptr);
  auto* w = create_form<Tfrm_sink>();
  TNotifyIconData d;
  d.window = w->Handle();
  // A tip of 200 characters is cut to 127, the room a Windows tip has beside its terminator. Only
  // the window and the tip are set here, so the id and callback number checked below arrive
  // without the caller giving them.
  d.tip = QString(200, QLatin1Char('x'));
  EXPECT_FALSE(tray_icon()->notify(NIM_MODIFY, d));  // nothing added yet
  EXPECT_TRUE(tray_icon()->notify(NIM_ADD, d));
  EXPECT_EQ(fake.tip.size(), 127);
  EXPECT_EQ(fake.calls.back().callback_message, 4124u);
  EXPECT_EQ(fake.calls.back().id, 1000u);
  struct Row {
    uint32_t mouse;
  };
  // The window gets the click through its message queue, so the loop pumps before it looks.
  // Clearing the list after each row makes the next wait end on a new message and not on the old
  // one.
  for (Row r : {Row{WM_LBUTTONDOWN}, Row{WM_RBUTTONDOWN}, Row{WM_LBUTTONDBLCLK}}) {
    ASSERT_TRUE(fake.click(r.mouse));
    ASSERT_TRUE(kv_test::pump_until([&] { return !w->got.empty(); }, 100));
    EXPECT_EQ(w->got.back().Msg, WM_TRAYICON);
    EXPECT_EQ(static_cast<uint32_t>(w->got.back().LParam), r.mouse);
    w->got.clear();
  }
  EXPECT_TRUE(tray_icon()->notify(NIM_DELETE, d));
  EXPECT_FALSE(fake.click(WM_LBUTTONDOWN));
  restore_shell_services();
  delete w;
}

TEST(Tray, NoTrayFallbackReportsUnavailable) {
  kv_test::core_app();
  // No fake is installed here, so this is the real back-end, provided that the tests before it
  // restored the services.
  ITrayIcon* real = tray_icon();
  if (real->available()) GTEST_SKIP() << "a notification area exists here";
  TNotifyIconData d;
  EXPECT_FALSE(real->notify(NIM_ADD, d));
  EXPECT_FALSE(real->notify(NIM_MODIFY, d));
  EXPECT_FALSE(real->notify(NIM_DELETE, d));
}

TEST(HotKeys, FakeRegistersAndPostsWmHotkey) {
  kv_test::core_app();
  FakeHotKeys fake;
  set_shell_services_for_test(nullptr, &fake);
  auto* w = create_form<Tfrm_sink>();
  auto* other = create_form<Tfrm_sink>();
  // Atoms for names start at 0xC000, while an application's hot key ids lie below 0xC000.
  // Subtracting the base brings the atom into that range: atom 0xC005 would give id 5.
  const int id = GlobalAddAtom(QStringLiteral("mHotkey")) - 0xC000;
  struct Row {
    HWND window;
    int id;
    uint32_t mods, vk;
    bool ok;
  };
  // The rows build on each other. A key is its modifiers and its letter together: the second row
  // is refused although its window and id are new, while the third may use the same letter with
  // Shift alone.
  const Row rows[] = {{w->Handle(), id, MOD_CONTROL | MOD_ALT, 'Z', true},
                      {other->Handle(), 7, MOD_CONTROL | MOD_ALT, 'Z', false},  // taken
                      {w->Handle(), 8, MOD_SHIFT, 'Z', true},
                      {w->Handle(), 8, MOD_SHIFT, 'Q', true}};  // re-registering the id moves it
  for (const Row& r : rows) EXPECT_EQ(hot_keys()->register_hot_key(r.window, r.id, r.mods, r.vk), r.ok);
  // Id 8 now stands for Shift+Q, so its former combination must no longer reach anyone.
  EXPECT_FALSE(fake.press(MOD_SHIFT, 'Z'));
  ASSERT_TRUE(fake.press(MOD_CONTROL | MOD_ALT, 'Z'));
  ASSERT_TRUE(kv_test::pump_until([&] { return !w->got.empty(); }, 100));
  EXPECT_EQ(w->got[0].WParam, static_cast<WPARAM>(id));
  // WM_HOTKEY packs the modifiers into the low word of LParam and the key into the high word:
  // Ctrl+Alt (2 | 1 = 3) with 'Z' (0x5A) gives 0x005A0003.
  EXPECT_EQ(LOWORD(static_cast<uintptr_t>(w->got[0].LParam)), MOD_CONTROL | MOD_ALT);
  EXPECT_EQ(HIWORD(static_cast<uintptr_t>(w->got[0].LParam)), 'Z');
  EXPECT_TRUE(hot_keys()->unregister_hot_key(w->Handle(), id));
  // The first call removed the registration, so a repeat finds nothing and reports failure.
  EXPECT_FALSE(hot_keys()->unregister_hot_key(w->Handle(), id));
  EXPECT_FALSE(fake.press(MOD_CONTROL | MOD_ALT, 'Z'));
  restore_shell_services();
  delete w;
  delete other;
}

TEST(HotKeys, RealBackEndRefusesWithoutADesktop) {
  kv_test::core_app();
  if (QGuiApplication::platformName() == QStringLiteral("xcb")) GTEST_SKIP() << "an X11 desktop is here";
  EXPECT_FALSE(hot_keys()->register_hot_key(1, 1, MOD_CONTROL, 'A'));
  EXPECT_EQ(make_x11_idle_time(), nullptr);
}

// The test control's "tray" and "hotkey" commands reach the real tray icon and hot keys: a click
// on an added icon and a press of a key registered by name come to the window as the desktop's
// would; without an icon or such a key they fail.
TEST(TestDesktop, TrayClickAndHotKeyReachTheWindow) {
  kv_test::core_app();
  if (QGuiApplication::platformName() == QStringLiteral("xcb")) GTEST_SKIP() << "an X11 desktop is here";
  auto* w = create_form<Tfrm_sink>();
  TestControl control;
  // An answer without an "ok" field also reads as false, since toBool() of a missing JSON value is
  // false.
  auto ask = [&](const QJsonObject& request) { return control.handle(request).value(QStringLiteral("ok")).toBool(); };
  const QJsonObject tray_right{{QStringLiteral("cmd"), QStringLiteral("tray")},
                               {QStringLiteral("button"), QStringLiteral("right")}};
  const QJsonObject hot_key{{QStringLiteral("cmd"), QStringLiteral("hotkey")},
                            {QStringLiteral("name"), QStringLiteral("mRoadKey")}};
  EXPECT_FALSE(ask(tray_right)) << "no desktop given";
  control.set_desktop(shell_test_desktop());
  EXPECT_FALSE(ask(tray_right)) << "no icon added";
  EXPECT_FALSE(
      ask({{QStringLiteral("cmd"), QStringLiteral("tray")}, {QStringLiteral("button"), QStringLiteral("middle")}}));
  TNotifyIconData d;
  d.window = w->Handle();
  (void)tray_icon()->notify(NIM_ADD, d);  // no tray here: kept, not shown
  struct Row {
    const char* button;
    uint32_t mouse;
  };
  // The last row sends no button at all, which has to mean a single left click.
  for (Row r : {Row{"right", WM_RBUTTONDOWN}, Row{"double", WM_LBUTTONDBLCLK}, Row{nullptr, WM_LBUTTONDOWN}}) {
    QJsonObject request{{QStringLiteral("cmd"), QStringLiteral("tray")}};
    if (r.button != nullptr) request[QStringLiteral("button")] = QString::fromUtf8(r.button);
    ASSERT_TRUE(ask(request));
    ASSERT_TRUE(kv_test::pump_until([&] { return !w->got.empty(); }));
    EXPECT_EQ(w->got.back().Msg, WM_TRAYICON);
    EXPECT_EQ(static_cast<uint32_t>(w->got.back().LParam), r.mouse);
    w->got.clear();
  }
  (void)tray_icon()->notify(NIM_DELETE, d);
  EXPECT_FALSE(ask(tray_right)) << "the icon is gone";

  EXPECT_FALSE(ask(hot_key)) << "no such name";
  // The name now has an atom, but no key is registered under the id derived from it, so the
  // command must still fail.
  const uint16_t atom = GlobalAddAtom(QStringLiteral("mRoadKey"));
  EXPECT_FALSE(ask(hot_key)) << "a name without a key";
  // Registration reports false because no desktop can deliver the key, yet the key is kept: the
  // next command finds it by name and presses it.
  EXPECT_FALSE(hot_keys()->register_hot_key(w->Handle(), atom - 0xC000, MOD_CONTROL | MOD_SHIFT, 'K'));
  ASSERT_TRUE(ask(hot_key));
  ASSERT_TRUE(kv_test::pump_until([&] { return !w->got.empty(); }));
  EXPECT_EQ(w->got[0].Msg, WM_HOTKEY);
  EXPECT_EQ(w->got[0].WParam, static_cast<WPARAM>(atom - 0xC000));
  EXPECT_EQ(LOWORD(static_cast<uintptr_t>(w->got[0].LParam)), MOD_CONTROL | MOD_SHIFT);
  EXPECT_EQ(HIWORD(static_cast<uintptr_t>(w->got[0].LParam)), 'K');
  (void)hot_keys()->unregister_hot_key(w->Handle(), atom - 0xC000);
  EXPECT_FALSE(ask(hot_key)) << "the key is gone";
  // Dropping the atom lets the "no such name" check above hold again if the test is repeated in
  // the same process.
  GlobalDeleteAtom(atom);
  delete w;
}

// Atoms count their references. The two spellings bring the count to 2, one delete leaves 1, the
// next add makes it 2 again, and two deletes end it. The add after that must give a different
// number, so a freed atom is not handed out again at once.
TEST(Atoms, SameNameSameAtomUntilDeleted) {
  struct Row {
    const char* name;
  };
  uint16_t a = GlobalAddAtom(QStringLiteral("mHotkeyCapture"));
  EXPECT_GE(a, 0xC000);
  EXPECT_EQ(GlobalAddAtom(QStringLiteral("MHOTKEYCAPTURE")), a);  // names ignore case
  uint16_t b = GlobalAddAtom(QStringLiteral("another"));
  EXPECT_NE(a, b);
  GlobalDeleteAtom(a);
  EXPECT_EQ(GlobalAddAtom(QStringLiteral("mHotkeyCapture")), a);  // one reference was left
  GlobalDeleteAtom(a);
  GlobalDeleteAtom(a);
  EXPECT_NE(GlobalAddAtom(QStringLiteral("mHotkeyCapture")), a);  // gone, a new atom
}

}  // namespace
}  // namespace kv
