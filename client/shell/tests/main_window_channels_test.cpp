// The main window's channel bar and adverts: packages made here arrive as the download would hand
// them over, and reach the bar, the text banner and the chat windows (recording stand-ins).
#include <gtest/gtest.h>

#include <QApplication>

#include "client/foundation/dll_zlib.h"
#include "client/foundation/fmt_velz.h"
#include "client/foundation/optiondata.h"
#include "client/foundation/run_base.h"
#include "client/foundation/tests/kvview_fake.h"
#include "client/foundation/vcl/vclcommon.h"
#include "client/platform/test_control.h"
#include "client/platform/tests/test_app.h"
#include "client/shell/channels.h"
#include "client/shell/main_window_services.h"
#include "client/shell/tests/main_window_fixture.h"
#include "client/skin/ad_banners.h"
#include "client/skin/adverts.h"
#include "client/skin/kvpaintbox.h"
#include "client/transfer/core/http_task.h"
#include "platform/codepage.h"
#include "platform/paths.h"
#include "testkit/image_bytes.h"
#include "testkit/temp_dir.h"

namespace {

using namespace kv;
using kv_test::MainWindowFixture;

// Stands in for a chat window and keeps the numbers of the messages it receives, in order of
// arrival. Each one still goes on to TForm, so the form behaves as usual.
class ChatStandIn : public TForm {
 public:
  std::vector<UINT> got;
  void WndProc(TMessage& m) override {
    // The range is half open: 7000 is kept, 8000 is not. Ordinary window messages fall outside it,
    // which lets a test compare the whole list exactly.
    if (m.Msg >= 7000 && m.Msg < 8000) got.push_back(m.Msg);
    TForm::WndProc(m);
  }
};

// A package of the given files (name, contents).
std::u16string make_package(const kvtest::TempDir& dir, const std::string& name,
                            const std::vector<std::pair<std::string, std::string>>& files) {
  // Each file is first written to disk, since the encoder takes a source path and the name to
  // store it under. The returned path points into `dir`, so the folder has to outlive its use.
  Tfmt_velz_encode enc;
  const std::u16string package = utf8_to_utf16(dir.file(name));
  enc.create(package.c_str());
  for (const auto& [file, data] : files) {
    // The sources go into a folder named after the package, such as "txt.velz.src/txt.ini", so
    // packages built in one temp folder can hold files of the same name.
    const std::string path = dir.write(name + ".src/" + file, data);
    enc.add_file(utf8_to_utf16(path), utf8_to_utf16(file));
  }
  // Close before handing out the path, because callers read the package back at once.
  enc.close();
  return package;
}

// Brings up a main window for user 1 with a chat form registered. Members are destroyed in reverse
// order after the destructor body, so `chat` and `downloads` still exist while the body takes the
// window down.
struct SignedIn {
  MainWindowFixture fx;
  kv_test::TestMainWindow* w = nullptr;
  ChatStandIn chat;
  kvtest::TempDir downloads{"kv_channel_downloads"};
  explicit SignedIn(bool with_views = false) {
    w = fx.create();
    g_run_base->my_uid = 1;
    g_run_base->edisk_off = 0;  // the cloud disk is on
    g_run_base->make_user_folders(1);
    // The user's config is opened before the next line writes the channel panel setting, and both
    // come before the contacts phase is shown.
    g_optiondata->open_user_config(1);
    g_optiondata->write_bool("mainform_pos", "channel_pnl_vis", true);
    // The manager takes the window's handle, so the window has to be created first. It reads from
    // the same advert root the tests write their files to.
    g_channel_manager = new Tfun_channel_manager(w->Handle(), nullptr, advert_root());
    w->reset_adverts();
    w->create_advert_folders();
    w->add_default_channels();
    w->show_phase(kPhaseContacts, false);
    w->set_left_panel(true);
    g_vclcommon->register_form(kFormKindChat, &chat, false);
    (void)with_views;
  }
  ~SignedIn() {
    // The registry was given the address of a member, so the form is taken out before that member
    // is destroyed. The registry itself may already be gone by then, hence the null check.
    if (g_vclcommon != nullptr) g_vclcommon->unregister_form(kFormKindChat, &chat);
    fx.destroy();
  }
};

TEST(MainWindowChannels, TheBuiltInButtonsComeFirstAndTheChannelPackageFollows) {
  // Declared before SignedIn so that it is destroyed after it: the window and its views go while
  // the fake library is still there.
  kv_test::FakeKvview fake;
  SignedIn s;
  ASSERT_NE(s.w->channel_bar, nullptr);
  EXPECT_TRUE(s.w->channel_bar->isVisible());
  EXPECT_EQ(s.w->channel_bar->geometry().topLeft(), QPoint(4, s.w->panel_top));
  EXPECT_EQ(s.w->pnl_immain->x(), 36) << "the lists move right of the bar";
  // These three built-in buttons fix the indexes used below: channels from the package start at
  // items[3].
  ASSERT_EQ(s.w->channel_bar->items().size(), 3u);
  EXPECT_EQ(s.w->channel_bar->selected(), s.w->channel_bar->items()[0]);

  // The channel package arrives where the download puts it.
  const std::u16string package = make_package(s.downloads, "channel.velz",
                                              {{"channel.ini",
                                                "[News]\nurl=http://news/?u=%1&k=%2\nfilename=n.png\nuseparam=1\n"
                                                "[Shop]\nurl=http://shop/\nfilename=s.png\noutopen=1\n"},
                                               {"n.png", kvtest::png_bytes(Qt::red, 24, 24)},
                                               {"s.png", kvtest::png_bytes(Qt::blue, 24, 24)}});
  const std::string target = join_path(advert_root(), "channel/channel.velz");
  // The bytes are copied to the target first, because the call below passes just the path of a
  // finished download.
  ASSERT_TRUE(write_file_atomic(target, s.downloads.read("channel.velz")));
  s.w->on_download_done(kHttpChannelPackage, 0, utf8_to_utf16(target), 1);
  const auto& items = s.w->channel_bar->items();
  ASSERT_EQ(items.size(), 5u);
  EXPECT_EQ(items[3]->info->name, u"News");
  EXPECT_EQ(items[4]->info->name, u"Shop");
  EXPECT_TRUE(file_exists(join_path(advert_root(), "channel/channel.ini"))) << "unpacked into the per-user folder";
  EXPECT_EQ(s.w->channel_bar->height(), 2 * 35 + 20 + 2 * 35);

  // Choosing the inside channel navigates its view once, with the account and the key filled in.
  s.w->rve_account->Text = QStringLiteral("anna");
  g_run_base->set_web_password("k3y");
  s.w->channel_bar->button_click(items[3]);
  EXPECT_TRUE(s.w->pnl_imbrowser->isVisible());
  EXPECT_FALSE(s.w->pnl_immain->isVisible());
  EXPECT_EQ(s.w->active_channel, items[3]->view);
  // Leaving and returning selects the channel a second time. The count below must stay at 1, so
  // the second visit has to reuse the loaded page.
  s.w->channel_bar->button_click(items[0]);
  s.w->channel_bar->button_click(items[3]);
  int navigations = 0;
  // rfind with position 0 is a prefix test, and each match adds 1. The entries from calls_of carry
  // no view number, while those in `calls` start with it, as in "1 navigate ...".
  for (const std::string& c : fake.calls_of(1)) navigations += c.rfind("navigate ", 0) == 0;
  EXPECT_EQ(navigations, 1);
  EXPECT_NE(std::find(fake.calls.begin(), fake.calls.end(), "1 navigate http://news/?u=anna&k=k3y"), fake.calls.end());
  // Back to the contacts: the lists come back in place of the page.
  s.w->channel_bar->button_click(items[0]);
  EXPECT_TRUE(s.w->pnl_immain->isVisible());
  EXPECT_FALSE(s.w->pnl_imbrowser->isVisible());
  // The outside channel opens in the desktop's browser and keeps the selection.
  s.w->channel_bar->button_click(items[4]);
  ASSERT_FALSE(s.fx.shell.started.empty());
  EXPECT_EQ(s.fx.shell.started.back().second, QStringList{QStringLiteral("http://shop/")});
  EXPECT_EQ(s.w->channel_bar->selected(), items[0]);
}

TEST(MainWindowChannels, WithoutTheWebViewLibraryTheBarStillWorks) {
  // No FakeKvview is made here, so this checks the precondition that no earlier test left the
  // library loaded.
  ASSERT_EQ(g_dll_kvview, nullptr);
  SignedIn s;
  auto info = std::make_unique<tag_channel_info>();
  info->kind = kChannelWeb;
  info->name = u"Web";
  info->url = u"http://web/";
  s.w->channel_bar->add_channel(std::move(info), nullptr);
  // `info` was moved into the bar and is empty now, so the new button is fetched from the end of
  // the list.
  tag_channel_button* web = s.w->channel_bar->items().back();
  EXPECT_EQ(web->view, nullptr);
  s.w->channel_bar->button_click(web);
  EXPECT_EQ(s.w->channel_bar->selected(), web);
  // A channel without a view can be selected, yet it leaves no active channel behind.
  EXPECT_EQ(s.w->active_channel, nullptr);
  s.w->channel_bar->button_click(s.w->channel_bar->items()[0]);
  EXPECT_TRUE(s.w->pnl_immain->isVisible());
}

TEST(MainWindowChannels, AdvertPackagesReachTheBannersAndTheChatWindows) {
  SignedIn s;
  ASSERT_NE(s.w->text_banner, nullptr);
  // isVisibleTo asks whether the box would show if the window did, so the result does not depend
  // on the window being on screen.
  EXPECT_FALSE(s.w->text_banner->box()->isVisibleTo(s.w)) << "no adverts yet";
  const std::u16string text =
      make_package(s.downloads, "txt.velz", {{"txt.ini", "[a]\ntxt=Lunch at noon\ncolor=0,0,255\nshowtime=5\n"}});
  // The package is handed over from the temp folder, not from the advert root. The file checks
  // further down show that the contents still end up under the advert root.
  s.w->on_download_done(kHttpTextAdverts, 0, text, 1);
  ASSERT_NE(s.w->text_banner->current(), nullptr);
  EXPECT_EQ(s.w->text_banner->current()->txt, u"Lunch at noon");
  EXPECT_TRUE(s.w->text_banner->box()->isVisibleTo(s.w));
  EXPECT_EQ(s.w->text_banner->box()->y(), s.w->pnl_immain->y() + s.w->pnl_immain->height() + 2);

  const std::u16string images =
      make_package(s.downloads, "img.velz",
                   {{"img.ini", "[a]\nimg=a.png\nshowtime=5\n"}, {"a.png", kvtest::png_bytes(Qt::green, 142, 42)}});
  s.w->on_download_done(kHttpImageAdverts, 0, images, 1);
  ASSERT_NE(g_ad_imgres, nullptr);
  ASSERT_EQ(g_ad_imgres->items().size(), 1u);
  QWidget chat_window;
  Tad_gui_imagelink banner(&chat_window, 1);
  ASSERT_TRUE(banner.refresh());
  EXPECT_EQ(banner.current()->width, 142u);
  // The messages are waited for by running the event loop. The exact comparison that follows also
  // checks their order: text was delivered first, then images.
  ASSERT_TRUE(kv_test::pump_until([&] { return s.chat.got.size() >= 2; }));
  EXPECT_EQ(s.chat.got, (std::vector<UINT>{KVM_TEXT_ADS_RELOAD, KVM_IMAGE_ADS_RELOAD}));
  EXPECT_TRUE(file_exists(join_path(advert_root(), "ad/img/a.png")));
  EXPECT_FALSE(file_exists(join_path(s.fx.program(), "misc/ad/img/a.png"))) << "the program folder stays as it is";

  // 7528 withdraws the text adverts: the list file goes and the banner hides.
  SendMessage(s.w->Handle(), KVM_TEXT_ADS_RESET, 0, 0);
  // SendMessage returns after the window has handled the message, so the results can be checked
  // without running the event loop.
  EXPECT_FALSE(file_exists(join_path(advert_root(), "ad/txt/txt.ini")));
  EXPECT_FALSE(s.w->text_banner->box()->isVisibleTo(s.w));
}

// A right click on a web channel's page opens the web panel's menu (back, forward, stop,
// refresh) at the pointer, unless the channel keeps the page's own menu.
TEST(MainWindowChannels, ARightClickOnAPageOpensTheWebPanelsMenu) {
  // `settings` is appended to the end of the ini text and so belongs to the [News] section.
  // `menus` is how many popups the right click should add.
  const struct {
    const char* what;
    const char* settings;
    int menus;
  } rows[] = {
      {"a page without its own menu", "", 1},
      {"a page that keeps its own menu", "showsysmenu=1\n", 0},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.what);
    // Each row gets a fresh fake and window, so the button count and popup count do not carry over
    // from the row before.
    kv_test::FakeKvview fake;
    SignedIn s;
    const std::u16string package =
        make_package(s.downloads, "channel.velz",
                     {{"channel.ini", std::string("[News]\nurl=http://news/\nfilename=n.png\n") + r.settings},
                      {"n.png", kvtest::png_bytes(Qt::red, 24, 24)}});
    const std::string target = join_path(advert_root(), "channel/channel.velz");
    ASSERT_TRUE(write_file_atomic(target, s.downloads.read("channel.velz")));
    s.w->on_download_done(kHttpChannelPackage, 0, utf8_to_utf16(target), 1);
    ASSERT_EQ(s.w->channel_bar->items().size(), 4u);
    tag_channel_button* news = s.w->channel_bar->items()[3];
    ASSERT_NE(news->view, nullptr);
    TestControl control;
    const QString window = QStringLiteral("TestMainWindow");
    // Returns whether the control accepted the click. The effect may come later, so callers wait
    // with pump_until before checking it.
    auto click = [&](const QString& name, const char* button) {
      const QJsonObject answer = control.handle(QJsonObject{{QStringLiteral("cmd"), QStringLiteral("click")},
                                                            {QStringLiteral("window"), window},
                                                            {QStringLiteral("control"), name},
                                                            {QStringLiteral("button"), QString::fromUtf8(button)}});
      return answer.value(QStringLiteral("ok")).toBool();
    };
    ASSERT_TRUE(click(news->button->objectName(), "left"));
    ASSERT_TRUE(kv_test::pump_until([&] { return s.w->active_channel == news->view; }));
    // The count is taken just before the right click, so the check below measures the difference:
    // 0 expects before + 0, 1 expects before + 1.
    const int before = s.w->ppm_ie->popup_count();
    ASSERT_TRUE(click(news->view->window_handle()->objectName(), "right"));
    // Back to the contacts after it: once that shows, the right click has been delivered.
    ASSERT_TRUE(click(s.w->channel_bar->items()[0]->button->objectName(), "left"));
    ASSERT_TRUE(kv_test::pump_until([&] { return s.w->active_channel == nullptr; }));
    EXPECT_EQ(s.w->ppm_ie->popup_count(), before + r.menus);
    // A menu left open is a top-level widget of its own and could take the next row's clicks, so
    // it is hidden here.
    for (QWidget* top : QApplication::topLevelWidgets())
      if (top->inherits("QMenu")) top->hide();
  }
}

// These files are written unpacked, with no package or download step. Both must be in place before
// the reload message is sent, as it is handled before SendMessage returns.
TEST(MainWindowChannels, AdvertChannelsJoinTheBar) {
  SignedIn s;
  const std::string chl = join_path(advert_root(), "ad/chl");
  ASSERT_TRUE(write_file_atomic(join_path(chl, "channel.ini"), "[Promo]\nurl=http://promo/\nfilename=p.png\n"));
  ASSERT_TRUE(write_file_atomic(join_path(chl, "p.png"), kvtest::png_bytes(Qt::yellow, 24, 24)));
  SendMessage(s.w->Handle(), KVM_AD_CHANNELS_RELOAD, 0, 0);
  // Three built-in buttons plus the one advert channel, which is placed last.
  ASSERT_EQ(s.w->channel_bar->items().size(), 4u);
  EXPECT_EQ(s.w->channel_bar->items().back()->info->name, u"Promo");
}

}  // namespace
