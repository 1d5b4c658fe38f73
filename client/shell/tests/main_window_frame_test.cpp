// The main window's frame: which points of the caption area reach a control instead of dragging
// the window, the minimise button, the tabs, the status chosen before sign-in, the tray animation
// while signing in, the hot key's follow-up, the hover card's place and timer, the personal
// panel and the own photo's round shape.
#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QFile>
#include <QImage>
#include <QImageReader>
#include <QKeyEvent>

#include <algorithm>
#include <QPixmap>

#include "client/foundation/gui/skin_menu.h"
#include "client/foundation/langres.h"
#include "client/foundation/optiondata.h"
#include "client/foundation/run_base.h"
#include "client/people/card_form.h"
#include "client/platform/message_numbers.h"
#include "client/platform/tests/test_app.h"
#include "client/session/directory.h"
#include "client/session/ptl_protocol.h"
#include "client/shell/main_window_services.h"
#include "client/shell/personal_panel.h"
#include "client/shell/shots/contact_directory.h"
#include "client/shell/tests/main_window_fixture.h"
#include "client/skin/photoview.h"
#include "client/skin/skinres.h"
#include "client/transfer/core/http_download.h"
#include "platform/paths.h"

namespace kv {
namespace {

using kv_test::MainWindowFixture;

QString ui_text(const char* key) { return QString::fromStdU16String(get_text_or_empty(key)); }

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

// The sign-in window's whole caption drags it: its title text is no control's, though the contact
// view's controls (which the caption's hit test counts shown or hidden) have not been placed yet.
// On the result view of a failed sign-in, Enter presses its one button ("Back").
TEST(MainWindowFrame, TheSignInWindowDragsByItsTitleAndEnterGoesBackFromAResult) {
  kv_test::MainWindowFixture fx;
  kv_test::TestMainWindow* w = fx.create();
  w->setGeometry(100, 100, 260, 560);
  w->show_phase(kPhaseSignIn, true);
  w->show();
  ASSERT_EQ(w->phase(), static_cast<uint32_t>(kPhaseSignIn));
  for (int x = 30; x < 150; x += 10) {  // the title, left of the title buttons
    SCOPED_TRACE(x);
    const QPoint at = w->mapToGlobal(QPoint(x, 12));
    EXPECT_EQ(w->hit_test(at.x(), at.y()), HTCAPTION);
  }
  struct Row {
    const char* what;
    uint32_t phase;
    uint32_t after;
  } rows[] = {
      {"a failed sign-in: Enter goes back", kPhaseFailure, kPhaseSignIn},
      {"a notice: Enter goes back", kPhaseNotice, kPhaseSignIn},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.what);
    w->show_phase(r.phase, true);
    ASSERT_EQ(w->phase(), r.phase);
    w->but_login->setFocus();
    QKeyEvent press(QEvent::KeyPress, Qt::Key_Return, Qt::NoModifier, QStringLiteral("\r"));
    QCoreApplication::sendEvent(w->but_login, &press);
    EXPECT_EQ(w->phase(), r.after);
  }
}

// The minimise button closes the signed-in window into the tray (SC_CLOSE): the window hides,
// where a plain minimise would leave it on the task bar.
TEST(MainWindowFrame, MinimiseClosesIntoTheTray) {
  MainWindowFixture fx;
  kv_test::TestMainWindow* w = fx.create();
  g_run_base->main_phase = 5;
  g_run_base->set_my_status(0);
  w->show();
  w->on_minimize();
  EXPECT_FALSE(w->isVisible());
}

TEST(MainWindowFrame, CardPlacement) {
  struct Row {
    const char* what;
    QRect window;
    bool channel_panel;
    QPoint at;
  };
  const Row rows[] = {
      {"left of the window", QRect(600, 100, 260, 560), false, QPoint(600 - 248 + 5, 100 + 123 + 40 + 30)},
      {"with the channel panel", QRect(600, 100, 260, 560), true, QPoint(600 - 248 + 35, 100 + 123 + 40 + 30)},
      {"left of the screen goes to the right edge", QRect(100, 100, 260, 560), false, QPoint(100 + 260 - 1, 293)},
      {"just on the screen stays left", QRect(243, 0, 260, 560), false, QPoint(0, 193)},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    EXPECT_EQ(Tfrm_korvu_mainform::card_position(row.window, 248, 123, 40, row.channel_panel), row.at);
  }
}

// The tabs: a click shows the tab's list and makes it the selected face; the pointer gives the
// hover and pressed faces; a double click on the contacts tab expands or collapses every
// department, on any other tab nothing.
TEST(MainWindowFrame, TabsSwitchListsAndTheContactsTabFoldsTheTree) {
  MainWindowFixture fx;
  kv_test::TestMainWindow* w = fx.create();
  w->show_phase(kPhaseContacts, false);
  TTreeNodes* nodes = w->tvw_mainlist->Items();
  TTreeNode* a = nodes->Add(nullptr, QStringLiteral("A"));
  TTreeNode* a1 = nodes->AddChild(a, QStringLiteral("A1"));
  nodes->AddChild(a1, QStringLiteral("A1x"));
  TTreeNode* b = nodes->Add(nullptr, QStringLiteral("B"));
  nodes->AddChild(b, QStringLiteral("B1"));

  w->pbx_base_1DblClick(w->pbx_base_1);
  EXPECT_TRUE(a->Expanded() && a1->Expanded() && b->Expanded());
  w->pbx_base_1DblClick(w->pbx_base_1);
  EXPECT_FALSE(a->Expanded() || a1->Expanded() || b->Expanded());
  for (TkvPaintBox* other : {w->pbx_base_2, w->pbx_base_3, w->pbx_base_4}) {
    w->pbx_base_1DblClick(other);
    EXPECT_FALSE(a->Expanded() || b->Expanded()) << other->objectName().toStdString();
  }

  struct Row {
    TkvPaintBox* tab;
    TkvTreeView* list;
  };
  const Row rows[] = {{w->pbx_base_4, w->tvw_lastuser}, {w->pbx_base_3, w->tvw_clublist},
                      {w->pbx_base_2, w->tvw_commonlist}, {w->pbx_base_1, w->tvw_mainlist}};
  for (const Row& row : rows) {
    SCOPED_TRACE(row.tab->objectName().toStdString());
    w->pbx_base_1Click(row.tab);
    EXPECT_EQ(w->current_tab, static_cast<uint32_t>(row.tab->Tag));
    for (TkvTreeView* t : {w->tvw_mainlist, w->tvw_commonlist, w->tvw_clublist, w->tvw_lastuser})
      EXPECT_EQ(t->isVisible(), t == row.list) << t->objectName().toStdString();
  }
  // The contacts tab always shows; the common list's tab follows its option and, hidden while its
  // list shows, gives the view back to the contacts.
  EXPECT_TRUE(w->pbx_base_1->isVisible());
  EXPECT_FALSE(w->tvw_lastuser->isVisible());
  w->pbx_base_1Click(w->pbx_base_2);
  make_dirs(g_optiondata->data_dir() + "1");
  g_optiondata->open_user_config(1);
  for (bool common : {true, false}) {
    g_optiondata->write_bool("capture", "ckb_commonlist", common);
    w->show_common_list_parts();
    EXPECT_EQ(w->pbx_base_2->isVisible(), common);
    EXPECT_EQ(w->mmu_addcommonlist->Visible.get(), common);
  }
  EXPECT_TRUE(w->tvw_mainlist->isVisible());
  EXPECT_FALSE(w->tvw_commonlist->isVisible());
  w->pbx_base_1MouseEnter(w->pbx_base_3);
  EXPECT_EQ(w->tab_state(w->pbx_base_3), 1);
  w->pbx_base_1MouseDown(w->pbx_base_3, mbLeft, {}, 3, 3);
  EXPECT_EQ(w->tab_state(w->pbx_base_3), 2);
  w->pbx_base_1MouseUp(w->pbx_base_3, mbLeft, {}, 3, 3);
  w->pbx_base_1MouseLeave(w->pbx_base_3);
  EXPECT_EQ(w->tab_state(w->pbx_base_3), 0);
}

// The status picked before sign-in is applied after it: hidden without right 1 becomes away (no
// text) with the notice; the choice is taken only in the sign-in view.
TEST(MainWindowFrame, StatusChosenBeforeSignIn) {
  MainWindowFixture fx;
  kv_test::TestMainWindow* w = fx.create();
  w->create_session_services();
  ASSERT_NE(g_directory, nullptr);
  ASSERT_EQ(w->phase(), kPhaseSignIn);
  w->mmu_offline1Click(w->mmu_hide1);
  EXPECT_EQ(w->signin_status, 3u);
  fx.dialogs.boxes.clear();
  w->apply_sign_in_status();
  ASSERT_EQ(fx.dialogs.boxes.size(), 1u);
  EXPECT_EQ(fx.dialogs.boxes[0].text, ui_text("purviewinfo_pur_box1"));
  EXPECT_EQ(g_run_base->get_my_status(), 1u);
  EXPECT_TRUE(w->mmu_x3_away_null->Checked.get());

  w->show_phase(kPhaseContacts, false);
  w->mmu_offline1Click(w->mmu_busy1);
  EXPECT_EQ(w->signin_status, 3u) << "taken outside the sign-in view";
}

// Each tick shows the next frame of the list in the tray with an empty tip: 0, 1, ..., 15, then
// 1 to 15 again (frame 0 never comes back).
TEST(MainWindowFrame, TrayAnimationWhileSigningIn) {
  MainWindowFixture fx;
  kv_test::TestMainWindow* w = fx.create();
  ASSERT_TRUE(fx.tray.shown);
  ASSERT_EQ(w->img_trayicon_anilist->Count(), 16);
  const auto frame_shown = [&]() {
    const QImage shown = fx.tray.last.icon.pixmap(32, 32).toImage().convertToFormat(QImage::Format_ARGB32);
    for (int i = 0; i < 16; ++i)
      if (w->img_trayicon_anilist->Image(i) == shown) return i;
    return -1;
  };
  std::vector<int> frames;
  for (int tick = 0; tick < 33; ++tick) {
    w->tmr_trayicon_ani_logonTimer(w->tmr_trayicon_ani_logon);
    frames.push_back(frame_shown());
    EXPECT_TRUE(fx.tray.tip.isEmpty());
  }
  std::vector<int> expected;
  for (int i = 0; i <= 15; ++i) expected.push_back(i);
  for (int i = 1; i <= 15; ++i) expected.push_back(i);
  expected.push_back(1);
  expected.push_back(2);
  EXPECT_EQ(frames, expected);
}

// The hot key's follow-up with nothing unread toggles the window: shown, it closes into the tray;
// hidden, it comes back. With a message waiting it opens that instead and leaves the window as it
// is. Outside the contact view the timer does nothing.
TEST(MainWindowFrame, HotKeyFollowUpTogglesTheWindowWithNothingUnread) {
  MainWindowFixture fx;
  kv_test::TestMainWindow* w = fx.create();
  w->tmr_hotkey_delay_getmsg->Enabled = true;
  w->tmr_hotkey_delay_getmsgTimer(w->tmr_hotkey_delay_getmsg);
  EXPECT_TRUE(w->tmr_hotkey_delay_getmsg->Enabled.get()) << "nothing in the sign-in view";
  w->tmr_hotkey_delay_getmsg->Enabled = false;

  w->show_phase(kPhaseContacts, false);
  g_run_base->main_phase = 5;
  g_run_base->set_my_status(0);
  w->show();
  w->tmr_hotkey_delay_getmsgTimer(w->tmr_hotkey_delay_getmsg);
  kv_test::pump_until([&] { return !w->isVisible(); });
  EXPECT_FALSE(w->isVisible());
  w->tmr_hotkey_delay_getmsgTimer(w->tmr_hotkey_delay_getmsg);
  EXPECT_TRUE(w->isVisible());
  w->pending_opened = true;
  w->tmr_hotkey_delay_getmsg->Enabled = true;
  w->tmr_hotkey_delay_getmsgTimer(w->tmr_hotkey_delay_getmsg);
  EXPECT_FALSE(w->tmr_hotkey_delay_getmsg->Enabled.get());
  QCoreApplication::processEvents();
  EXPECT_TRUE(w->isVisible());
}

// With the card option on, hovering never brings a card; with it off the card shows the hovered
// user beside the window. Leaving the contact stops the card's timer and arms the card's closing.
TEST(MainWindowFrame, CardOptionOnShowsNoCard) {
  MainWindowFixture fx;
  kv_test::TestMainWindow* w = fx.create();
  if (g_directory == nullptr) g_directory = new Tdirectory();
  kv_test::fill_directory(*g_directory, {{10, 0, 0, 1, u"Company"}},
                          {{1, u"Own", 0, 1, 0, {10}}, {2, u"Ben", 0, 1, 0, {10}}});
  g_run_base->my_uid = 1;
  w->show_phase(kPhaseContacts, false);
  w->fill_dept_tree(w->tvw_mainlist, 0);
  TTreeNode* dept = w->tvw_mainlist->Items()->GetFirstNode();
  ASSERT_NE(dept, nullptr);
  dept->Expand(false);
  TTreeNode* n = dept->getFirstChild();
  ASSERT_NE(n, nullptr);
  make_dirs(g_optiondata->data_dir() + "1");
  g_optiondata->open_user_config(1);
  for (bool option : {true, false}) {
    SCOPED_TRACE(option ? "option on" : "option off");
    g_optiondata->write_bool("normal", "ckb_showcardform", option);
    w->hovered_contact = n;
    w->tmr_showcardform->Enabled = true;
    w->tmr_showcardformTimer(w->tmr_showcardform);
    EXPECT_FALSE(w->tmr_showcardform->Enabled.get());
    EXPECT_EQ(g_cardform != nullptr, !option);
  }
  ASSERT_NE(g_cardform, nullptr);
  EXPECT_NE(g_cardform->user_id(), 0u);
  EXPECT_TRUE(g_cardform->isVisible());
  EXPECT_FALSE(g_cardform->tmr_closeself->isActive());
  w->tmr_showcardform->Enabled = true;
  w->leave_contact_hover();
  EXPECT_EQ(w->hovered_contact, nullptr);
  EXPECT_FALSE(w->tmr_showcardform->Enabled.get());
  EXPECT_TRUE(g_cardform->tmr_closeself->isActive());
  g_cardform->Close();
  QCoreApplication::processEvents();
  EXPECT_EQ(g_cardform, nullptr);
}

// The personal line: one blank gives the placeholder, two are shown as they are; only the status
// box asks for the menu, at its bottom-left corner; without the skin's icon strip the status box
// stays empty but still answers.
TEST(MainWindowFrame, PersonalPanel) {
  MainWindowFixture fx;
  kv_test::TestMainWindow* w = fx.create();
  Tgui_draw_mainform_personal* p = w->personal();
  ASSERT_NE(p, nullptr);
  struct TextRow {
    std::u16string given;
    std::u16string shown;
  };
  const std::u16string placeholder = get_text_or_empty("informationform_nullshow");
  ASSERT_FALSE(placeholder.empty());
  const TextRow texts[] = {{u"", placeholder}, {u" ", placeholder}, {u"  ", u"  "}, {u"Out today", u"Out today"}};
  for (const TextRow& row : texts) {
    p->set_show_text(row.given);
    EXPECT_EQ(p->show_text(), row.shown);
  }

  kv_test::RecorderWindow notify;
  Tgui_draw_mainform_personal own(notify.Handle());
  TkvPaintBox state(w), show(w);
  state.Tag = 0;
  show.Tag = 1;
  state.SetBounds(75, 38, 16, 17);
  show.SetBounds(79, 60, 150, 17);
  own.attach(&state, false);
  own.attach(&show, true);
  for (TkvPaintBox* box : {&show, &state}) box->OnClick(box);
  ASSERT_EQ(notify.got.size(), 1u);
  EXPECT_EQ(notify.got[0].msg, KVM_STATE_MENU);
  EXPECT_EQ(notify.got[0].wparam, 75u);
  EXPECT_EQ(notify.got[0].lparam, 38 + 17);
  EXPECT_TRUE(static_cast<bool>(state.OnMouseDown));
  EXPECT_FALSE(static_cast<bool>(show.OnMouseDown)) << "the signature box has no pressed face";

  // No icon strip: the box is painted empty, hover still marks it.
  own.set_state_icons(nullptr);
  state.OnMouseEnter(&state);
  EXPECT_TRUE(own.hovered(0));
  const QImage empty = state.paint_now().copy();
  own.set_state_icons(g_skinres->get_image_dc(std::string_view("image_stateicon")));
  const QImage with_icon = state.paint_now().copy();
  EXPECT_NE(empty, with_icon);
}

// The own photo: round (a circle) at rest, a rounded square while hovered, 40 and 41 for a
// 128-pixel photo, 20 and 21 for 64; another frame kind stays a rectangle and paints no ring.
TEST(MainWindowFrame, PhotoCorners) {
  MainWindowFixture fx;
  kv_test::TestMainWindow* w = fx.create();
  struct Row {
    int size;
    int32_t kind;
    bool hovered;
    int corner;
    int ring;
  };
  const Row rows[] = {{128, 1, false, 128, 41}, {128, 1, true, 40, 41}, {64, 1, false, 64, 21},
                      {64, 1, true, 20, 21},    {64, 0, true, 0, 21},    {128, 2, false, 0, 41}};
  for (const Row& row : rows) {
    SCOPED_TRACE(std::to_string(row.size) + " kind " + std::to_string(row.kind) + (row.hovered ? " hovered" : ""));
    Tgui_photoview photo(w, true, w->Handle());
    photo.resize(row.size, row.size);
    photo.set_frame_kind(row.kind);
    photo.set_hovered(row.hovered);
    EXPECT_EQ(photo.corner_size(), row.corner);
    EXPECT_EQ(photo.ring_corner(), row.ring);
    const QRegion shape = photo.mask();
    if (row.corner == 0) {
      EXPECT_TRUE(shape.isEmpty() || shape.contains(QPoint(0, 0)));
    } else {
      EXPECT_FALSE(shape.contains(QPoint(1, 1))) << "a rounded corner";
      EXPECT_TRUE(shape.contains(QPoint(row.size / 2, row.size / 2)));
      // At rest a circle: the corner is cut deeper than while hovered.
      EXPECT_EQ(shape.contains(QPoint(row.size / 10, row.size / 10)), row.hovered);
    }
  }
  // The same hover state again leaves the shape alone.
  Tgui_photoview photo(w, true, w->Handle());
  photo.set_frame_kind(1);
  const int before = photo.region_updates();
  photo.set_hovered(false);
  EXPECT_EQ(photo.region_updates(), before);
  photo.set_hovered(true);
  EXPECT_EQ(photo.region_updates(), before + 1);
  // Another kind records the hover but paints no ring.
  TkvPaintBox bg(w);
  bg.SetBounds(0, 0, 200, 200);
  const QImage plain = bg.paint_now().copy();
  Tgui_photoview square(&bg, true, w->Handle());
  square.SetBounds(20, 20, 64, 64);
  square.set_frame_kind(0);
  square.paint_frame(&bg, true, false);
  EXPECT_TRUE(square.hovered());
  EXPECT_EQ(*bg.Canvas()->image(), plain);
  // A click reaches the notify window.
  kv_test::RecorderWindow notify;
  Tgui_photoview clicked(w, false, notify.Handle());
  clicked.on_click();
  EXPECT_TRUE(notify.has(KVM_PHOTO_CLICK_NOTICE));
}

// The skin menu lists the program's two skins, the one in use ticked; choosing the other repaints
// the window in its colours (the caption band turns from blue to green).
TEST(MainWindowFrame, SkinChoiceRepaintsInTheOtherSkin) {
  MainWindowFixture fx;
  kv_test::TestMainWindow* w = fx.create();
  ASSERT_NE(g_skin_pool_menu, nullptr);
  std::vector<std::u16string> names;
  tag_folder_entry* green = nullptr;
  for (tag_folder_entry* e : g_skin_pool_menu->entries()) {
    names.emplace_back(e->folder_name);
    if (names.back() == u"green") green = e;
    if (names.back() == u"default") {
      EXPECT_TRUE(e->item->Checked.get());
    }
  }
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::u16string>{u"default", u"green"}));
  ASSERT_NE(green, nullptr);
  w->show_phase(kPhaseContacts, false);
  const QColor before = w->pbx_skinbg->paint_now().pixelColor(100, 4);
  EXPECT_GT(before.blue(), before.green());
  // Colours set aside by something else come back from the skin with the change.
  w->pnl_imbrowser->Color = clRed;
  w->lbl_nameinfo->Font.Color = clRed;
  g_skin_pool_menu->folder_click(green->item);
  EXPECT_TRUE(green->item->Checked.get());
  EXPECT_EQ(w->pnl_imbrowser->Color.get(), g_skinres->get_color("color_mainlistbgcolr"));
  EXPECT_EQ(w->lbl_nameinfo->Font.Color, g_skinres->get_color("color_infonamenclr"));
  const QImage& after = w->pbx_skinbg->paint_now();
  const QColor band = after.pixelColor(100, 4);
  EXPECT_GT(band.green(), band.blue());
  EXPECT_GT(band.green(), band.red());
  // The tab strip comes from the new skin as well.
  const QColor strip = w->pbx_mainbg->paint_now().pixelColor(w->pbx_mainbg->width() / 2, 26);
  EXPECT_GT(strip.green(), strip.blue());
}

// The pointer on a user's avatar starts the card's timer; off the avatar, on a department or out
// of the tree the user is no longer hovered.
TEST(MainWindowFrame, HoverOnTheAvatarStartsTheCardTimer) {
  MainWindowFixture fx;
  kv_test::TestMainWindow* w = fx.create();
  if (g_directory == nullptr) g_directory = new Tdirectory();
  kv_test::fill_directory(*g_directory, {{10, 0, 0, 1, u"Company"}}, {{1, u"Own", 0, 1, 0, {10}}, {2, u"Ben", 0, 1, 0, {10}}});
  g_run_base->my_uid = 1;
  w->show_phase(kPhaseContacts, false);
  w->fill_dept_tree(w->tvw_mainlist, 0);
  TTreeNode* dept = w->tvw_mainlist->Items()->GetFirstNode();
  ASSERT_NE(dept, nullptr);
  dept->Expand(false);
  TTreeNode* user = dept->getFirstChild();
  ASSERT_NE(user, nullptr);
  const TRect r = user->DisplayRect(true);
  const int mid = (r.Top + r.Bottom) / 2;
  w->tvw_mainlistMouseMove(w->tvw_mainlist, {}, r.Left + 5, mid);
  EXPECT_EQ(w->hovered_contact, user);
  EXPECT_TRUE(w->tmr_showcardform->Enabled.get());
  w->tvw_mainlistMouseMove(w->tvw_mainlist, {}, r.Left + 60, mid);
  EXPECT_EQ(w->hovered_contact, nullptr) << "off the avatar";
  w->tvw_mainlistMouseMove(w->tvw_mainlist, {}, r.Left + 5, mid);
  const TRect d = dept->DisplayRect(true);
  w->tvw_mainlistMouseMove(w->tvw_mainlist, {}, d.Left + 5, (d.Top + d.Bottom) / 2);
  EXPECT_EQ(w->hovered_contact, nullptr) << "on a department";
  w->tvw_mainlistMouseMove(w->tvw_mainlist, {}, r.Left + 5, mid);
  w->tvw_mainlistMouseLeave(w->tvw_mainlist);
  EXPECT_EQ(w->hovered_contact, nullptr);
  EXPECT_FALSE(w->tmr_showcardform->Enabled.get());
}

// The channel panel's switch and its menu item flip the same state, tick the item and keep the
// choice in the options.
TEST(MainWindowFrame, ChannelPanelSwitch) {
  MainWindowFixture fx;
  kv_test::TestMainWindow* w = fx.create();
  make_dirs(g_optiondata->data_dir() + "1");
  g_optiondata->open_user_config(1);
  w->show_phase(kPhaseContacts, false);
  const bool start = w->left_panel_visible;
  w->spb_leftswitchClick(w->spb_leftswitch);
  EXPECT_EQ(w->left_panel_visible, !start);
  EXPECT_EQ(w->mmu_showleftpanel->Checked.get(), !start);
  EXPECT_EQ(g_optiondata->read_bool("mainform_pos", "channel_pnl_vis", start), !start);
  w->mmu_showleftpanelClick(w->mmu_showleftpanel);
  EXPECT_EQ(w->left_panel_visible, start);
  EXPECT_EQ(w->mmu_showleftpanel->Checked.get(), start);
  EXPECT_EQ(g_optiondata->read_bool("mainform_pos", "channel_pnl_vis", !start), start);
}

// The kernel's answer to a photo check: 2 (ours is current) marks the photo checked; 3 (no photo
// any more) removes both local pictures; 1 (another photo) fetches the large picture, except for
// a check on screen only when no window shows the user, which leaves the photo unchecked.
TEST(MainWindowFrame, PhotoCheckAnswers) {
  MainWindowFixture fx;
  kv_test::TestMainWindow* w = fx.create();
  if (g_directory == nullptr) g_directory = new Tdirectory();
  kv_test::fill_directory(*g_directory, {{10, 0, 0, 1, u"Company"}},
                          {{1, u"Own", 0, 1, 0, {10}}, {2, u"Ben", 0, 1, 0, {10}}});
  g_run_base->photo_dir = fx.appdata() + "/photo";
  g_run_base->photo_dir_s = g_run_base->photo_dir + "/";
  ASSERT_TRUE(make_dirs(g_run_base->photo_dir));
  ASSERT_NE(g_http_download_queue, nullptr);
  const QString large = QString::fromStdString(g_run_base->get_photo_path(2, false));
  const QString small = QString::fromStdString(g_run_base->get_photo_path(2, true));
  auto checked = [] { return g_directory->users.find_user(2)->photo_checked; };
  const struct {
    const char* what;
    uint32_t result;
    bool on_screen_only;
    uint8_t checked;
    size_t downloads;
    bool files_kept;
  } rows[] = {
      {"ours is current", 2, false, 1, 0, true}, {"no photo any more", 3, false, 1, 0, false},
      {"another photo", 1, false, 0, 1, true},   {"another photo, nobody shows the user", 1, true, 0, 0, true},
      {"unknown result", 9, false, 0, 0, true},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.what);
    QImage picture(80, 60, QImage::Format_RGB32);
    picture.fill(Qt::darkCyan);
    ASSERT_TRUE(picture.save(large, "PNG") && picture.scaled(64, 64).save(small, "PNG"));
    g_directory->users.find_user(2)->photo_checked = 0;
    g_http_download_queue->clear();
    w->on_photo_check(2, r.result, r.on_screen_only);
    EXPECT_EQ(checked(), r.checked);
    EXPECT_EQ(g_http_download_queue->count(), r.downloads);
    EXPECT_EQ(QFile::exists(large), r.files_kept);
    EXPECT_EQ(QFile::exists(small), r.files_kept);
  }
  g_http_download_queue->clear();
  w->on_photo_check(77, 1, false);  // a user the directory does not know: nothing
  EXPECT_EQ(g_http_download_queue->count(), 0u);
}

}  // namespace
}  // namespace kv

namespace kv {
namespace {

// A downloaded photo that is not 64 pixels on either side is scaled to the 64 x 64 small picture;
// one that is already 64 wide stays as it came. A cut file is taken without a crash.
TEST(MainWindowFrame, ADownloadedPhotoBecomesTheSmallPicture) {
  MainWindowFixture fx;
  kv_test::TestMainWindow* w = fx.create();
  if (g_directory == nullptr) g_directory = new Tdirectory();
  kv_test::fill_directory(*g_directory, {{10, 0, 0, 1, u"Company"}},
                          {{1, u"Own", 0, 1, 0, {10}}, {2, u"Ben", 0, 1, 0, {10}}});
  g_run_base->photo_dir = fx.appdata() + "/photo";
  g_run_base->photo_dir_s = g_run_base->photo_dir + "/";
  ASSERT_TRUE(make_dirs(g_run_base->photo_dir));
  const struct {
    const char* what;
    QSize size;
    QSize small;
  } rows[] = {
      {"large picture scaled", {300, 200}, {64, 64}},
      {"64 wide kept", {64, 80}, {64, 80}},
  };
  const QString small = QString::fromStdString(g_run_base->get_photo_path(2, true));
  for (const auto& r : rows) {
    SCOPED_TRACE(r.what);
    QImage picture(r.size, QImage::Format_RGB32);
    picture.fill(Qt::darkCyan);
    ASSERT_TRUE(picture.save(small, "PNG"));
    w->install_downloaded_photo(2);
    EXPECT_EQ(QImage(small).size(), r.small);
  }
  // A cut download: no crash, the picture that cannot be read is removed.
  QFile cut(small);
  ASSERT_TRUE(cut.open(QIODevice::WriteOnly));
  cut.write("\x89PNG\r\n", 6);
  cut.close();
  w->install_downloaded_photo(2);
  EXPECT_TRUE(QImage(small).isNull());  // not scaled into a picture; the lists fall back to the default
  // A damaged download behind a whole header (signature and picture header intact, the picture
  // data cut) does not decode: it is removed, and the user's picture is the default one.
  QImage whole(QSize(64, 64), QImage::Format_RGB32);
  whole.fill(Qt::darkCyan);
  ASSERT_TRUE(whole.save(small, "PNG"));
  QFile damaged(small);
  ASSERT_TRUE(damaged.open(QIODevice::ReadWrite));
  const QByteArray bytes = damaged.readAll();
  ASSERT_GT(bytes.size(), 60);
  damaged.resize(50);
  damaged.close();
  ASSERT_TRUE(QImageReader(small).canRead()) << "the header still reads";
  w->install_downloaded_photo(2);
  EXPECT_FALSE(QFile::exists(small));
  std::string shown;
  g_run_base->get_photo_or_default(2, true, shown, true);
  EXPECT_EQ(shown, join_path(fx.program(), "misc/default/male.png"));
}

}  // namespace
}  // namespace kv
