// The channel bar and its lists, the advert lists, the two advert banners and the focus window,
// each from small fixture files made here. Timers are stepped by hand (fire), never waited for.
#include <gtest/gtest.h>

#include <QApplication>
#include <QImage>
#include <QPointer>

#include <string>
#include <vector>

#include "client/foundation/dll_zlib.h"
#include "client/foundation/fmt_velz.h"
#include "client/foundation/tests/kvview_fake.h"
#include "client/platform/controls.h"
#include "client/platform/services.h"
#include "client/platform/tests/test_app.h"
#include "client/platform/timer.h"
#include "client/shell/ad_focus_form.h"
#include "client/shell/channels.h"
#include "client/skin/ad_banners.h"
#include "client/skin/adverts.h"
#include "client/skin/kvpaintbox.h"
#include "platform/codepage.h"
#include "platform/paths.h"
#include "testkit/temp_dir.h"

namespace {

using namespace kv;

// The tests build ini files and pictures in a temporary folder, load them into a list, bar, banner
// or window, and then call its handlers directly in place of mouse and clock. This recorder stands
// in for the owner window and keeps what it receives: sent notices are there when the call
// returns, posted ones after events have been pumped. The advert banners find their data through
// global pointers and the system services are replaced globally, so fixtures set these first and
// reset them before the objects behind them go. The Qt application has to exist before a widget is
// made, which is why each test begins with core_app.
class Recorder : public TMsgWindow {
 public:
  struct Got {
    UINT msg;
    WPARAM wparam;
    POINT point;
  };
  std::vector<Got> got;
  std::vector<UINT> msgs() const {
    std::vector<UINT> out;
    for (const Got& g : got) out.push_back(g.msg);
    return out;
  }

 protected:
  void WndProc(TMessage& m) override {
    Got g{m.Msg, m.WParam, {}};
    // For this notice LParam is the address of a POINT. The value is copied while the message is
    // handled, because the sender's variable need not live any longer; for other messages the
    // point stays zero.
    if (m.Msg == KVM_CHANNEL_HOVER_IN && m.LParam != 0) g.point = *reinterpret_cast<const POINT*>(m.LParam);
    got.push_back(g);
    m.Result = 0;
  }
};

// A failed ASSERT returns from this helper, not from the calling test: the test is marked as
// failed but runs on. The same holds for picture.
void write(const std::string& path, const std::string& text) { ASSERT_TRUE(write_file_atomic(path, text)); }

// With no format given, Qt picks one from the file name's suffix.
void picture(const std::string& path, QColor colour, int w = 24, int h = 24, const char* format = nullptr) {
  QImage img(w, h, QImage::Format_RGB32);
  img.fill(colour);
  ASSERT_TRUE(img.save(QString::fromStdString(path), format));
}

std::unique_ptr<tag_channel_info> channel(uint32_t kind, bool outopen = false) {
  auto info = std::make_unique<tag_channel_info>();
  info->kind = kind;
  // The name is "c" and the number of the kind, so two channels of one kind share a name; tests
  // tell them apart by their place in the bar.
  info->name = u"c" + utf8_to_utf16(std::to_string(kind));
  info->outopen = outopen;
  return info;
}

struct Folder {
  // Declared before dir, which is initialised from its path. The folder lasts as long as this
  // object, so it has to outlive whatever still reads from it.
  kvtest::TempDir temp{"kv_channels"};
  std::string dir = temp.path();
  std::string at(const std::string& name) const { return join_path(dir, name); }
};

// ---- the channel lists -------------------------------------------------------------------------

// Three sections, the middle one's icon missing: two buttons in file order whatever their sort
// index; "outopen" is on only for "1"; values are cut to their fields; a name leaving the folder
// gets no button; 2115 follows the read.
TEST(ChannelManager, ReadsSectionsInFileOrderWithTheirIconsAndCutValues) {
  kv_test::core_app();
  Folder f;
  const std::string icons = f.at("icons");
  make_dirs(icons);
  picture(join_path(icons, "a.png"), Qt::red);
  picture(join_path(icons, "c.png"), Qt::blue);
  // This picture really exists, one level above the icon folder. The [Escape] section therefore
  // loses its button because its name leaves the folder, not because the file is missing.
  picture(f.at("escape.png"), Qt::green);
  // Longer than the url field: of the 600 characters the first kChannelUrlChars are kept.
  const std::string long_url(600, 'u');
  write(f.at("channel.ini"),
        "[Alpha]\nurl=http://a/\nfilename=a.png\nsortindex=9\noutopen=yes\nshowsclbar=1\n"
        "[Beta]\nurl=http://b/\nfilename=missing.png\nsortindex=1\n"
        "[Gamma]\nurl=" +
            long_url +
            "\nfilename=c.png\nsortindex=2\noutopen=1\nwidth=300\nuseparam=1\n"
            "[Escape]\nurl=http://e/\nfilename=../escape.png\n");
  QWidget host;
  Recorder owner;
  Tgui_channel_butpool bar(&host, owner.Handle(), &host);
  Tfun_channel_manager m(owner.Handle(), &bar, f.dir);
  m.read_channel_file(f.at("channel.ini"), icons);
  // Two of the four sections remain. Alpha comes first despite its sort index of 9 against Gamma's
  // 2, so the index is stored but does not order the bar.
  ASSERT_EQ(bar.items().size(), 2u);
  const tag_channel_info& a = *bar.items()[0]->info;
  const tag_channel_info& c = *bar.items()[1]->info;
  EXPECT_EQ(a.name, u"Alpha");
  EXPECT_EQ(c.name, u"Gamma");
  EXPECT_EQ(a.kind, kChannelWeb);
  EXPECT_FALSE(a.outopen) << "a word is not \"1\"";
  EXPECT_TRUE(a.showsclbar);
  EXPECT_TRUE(c.outopen);
  EXPECT_TRUE(c.useparam);
  EXPECT_EQ(c.width, 300u);
  EXPECT_EQ(a.sortindex, 9u);
  EXPECT_EQ(c.url.size(), kChannelUrlChars);
  EXPECT_EQ(bar.items()[0]->button->Hint.get(), QStringLiteral("Alpha"));
  // Each button takes 30 pixels and a gap of 5, so two make 70.
  EXPECT_EQ(bar.height(), 2 * 35);
  // The notice is posted, not sent, so events have to be pumped before it can be seen. Comparing
  // the whole list then shows that one read gives one notice, not one per channel.
  ASSERT_TRUE(kv_test::pump_until([&] { return !owner.got.empty(); }));
  EXPECT_EQ(owner.msgs(), std::vector<UINT>{KVM_CHANNELS_CHANGED});
}

// The channel package: nothing at all without it (an older channel.ini stays unread); with it,
// unpacked into the folder and read.
TEST(ChannelManager, TheChannelPackageAloneBringsChannels) {
  kv_test::core_app();
  Folder f;
  Tdll_zlib binder;
  ASSERT_TRUE(binder.load(utf8_to_utf16(f.dir)));
  Tfun_zlib gz;
  // Both globals point at locals of this test and are set back to null at its end, before those
  // locals are destroyed.
  g_dll_zlib = &binder;
  g_fun_zlib = &gz;
  const std::string folder = f.at("channel");
  make_dirs(folder);
  write(join_path(folder, "channel.ini"), "[Old]\nurl=http://old/\nfilename=old.png\n");
  picture(join_path(folder, "old.png"), Qt::red);
  QWidget host;
  Recorder owner;
  Tgui_channel_butpool bar(&host, owner.Handle(), &host);
  Tfun_channel_manager m(owner.Handle(), &bar, f.dir);
  m.load_channels();
  // Running the event queue would deliver a posted notice, so an empty recorder afterwards means
  // that none was posted.
  QCoreApplication::processEvents();
  EXPECT_TRUE(bar.items().empty());
  EXPECT_TRUE(owner.got.empty()) << "no package: nothing is read and nothing posted";

  // The package is built from files in a separate folder, so that the channel folder still holds
  // the old ini and picture when the second load starts.
  const std::string src = f.at("src");
  make_dirs(src);
  write(join_path(src, "channel.ini"), "[News]\nurl=http://news/\nfilename=news.png\n");
  picture(join_path(src, "news.png"), Qt::blue);
  Tfmt_velz_encode enc;
  const std::u16string package = utf8_to_utf16(join_path(folder, "channel.velz"));
  enc.create(package.c_str());
  enc.add_file(utf8_to_utf16(join_path(src, "channel.ini")), u"channel.ini");
  enc.add_file(utf8_to_utf16(join_path(src, "news.png")), u"news.png");
  // The encoder is closed before load_channels opens the package, so the archive is complete on
  // disk by then.
  enc.close();
  m.load_channels();
  ASSERT_EQ(bar.items().size(), 1u);
  // The name News in place of Old shows that the ini from the package was read, not the one that
  // lay in the folder before.
  EXPECT_EQ(bar.items()[0]->info->name, u"News");
  ASSERT_TRUE(kv_test::pump_until([&] { return !owner.got.empty(); }));
  g_fun_zlib = nullptr;
  g_dll_zlib = nullptr;
}

// ---- the bar ------------------------------------------------------------------------------------

struct BarFixture {
  // The host and the owner come before the bar because its initialiser uses both; in reverse order
  // the bar is also destroyed first.
  QWidget host;
  Recorder owner;
  Tgui_channel_butpool bar{&host, owner.Handle(), &host};
  BarFixture() {
    // The tests address the buttons by index: 0 contacts, 1 cloud disk, 2 separator, 3 a web
    // channel shown inside, 4 a web channel opened outside.
    bar.add_channel(channel(kChannelContacts), nullptr);
    bar.add_channel(channel(kChannelCloudDisk), nullptr);
    bar.add_channel(channel(kChannelSeparator), nullptr);
    bar.add_channel(channel(kChannelWeb), nullptr);
    bar.add_channel(channel(kChannelWeb, true), nullptr);
    bar.fit_height();
    bar.select_kind(kChannelContacts);
    // Dropping what was received during set-up leaves each test with the notices of its own
    // actions.
    owner.got.clear();
  }
  tag_channel_button* item(int i) const { return bar.items()[static_cast<size_t>(i)]; }
};

TEST(ChannelBar, StacksButtonsFiveApart) {
  kv_test::core_app();
  BarFixture f;
  // Four full buttons and the half-height separator: 4 * 35 + 20 = 160.
  EXPECT_EQ(f.bar.height(), 4 * (30 + 5) + (15 + 5));
  EXPECT_EQ(f.item(2)->button->height(), 15);
  // Above button 3 lie two full buttons and the separator, 35 + 35 + 20 = 90, which is three full
  // places less the 15 pixels the separator saves.
  EXPECT_EQ(f.item(3)->button->y(), 3 * 35 - 15);
  // The arguments are left, top, height and width. The height of 999 is replaced by the 160 of the
  // stacked buttons, while 32 is taken as the width.
  f.bar.set_bounds(4, 123, 999, 32);
  EXPECT_EQ(f.bar.geometry(), QRect(4, 123, 32, 160)) << "the height given is not used";
}

// What each click and hover sends, and where the selection ends up.
TEST(ChannelBar, ClicksAndHoversSendTheirNotices) {
  kv_test::core_app();
  struct Row {
    const char* what;
    int button;
    enum { kClick, kEnter, kLeave } action;
    std::vector<UINT> sent;
    int selected_after;  // index of the selected button
  };
  const Row rows[] = {
      {"the separator sends nothing", 2, Row::kClick, {}, 0},
      {"an outside channel sends 2093 and keeps the selection", 4, Row::kClick, {KVM_CHANNEL_OPEN}, 0},
      {"the cloud disk sends 2093 and keeps the selection", 1, Row::kClick, {KVM_CHANNEL_OPEN}, 0},
      {"a web channel is selected", 3, Row::kClick, {KVM_CHANNEL_OPEN}, 3},
      {"the selected button again sends 2114", 0, Row::kClick, {KVM_CHANNEL_TOGGLE}, 0},
      {"hovering the selected button sends nothing", 0, Row::kEnter, {}, 0},
      {"leaving the selected button sends nothing", 0, Row::kLeave, {}, 0},
      {"hovering another button sends 2111", 3, Row::kEnter, {KVM_CHANNEL_HOVER_IN}, 0},
      {"leaving it sends 2112", 3, Row::kLeave, {KVM_CHANNEL_HOVER_OUT}, 0},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    // A new bar for each row, so the selection starts at button 0 every time and no row depends on
    // an earlier one. The last row thus shows that a leave is reported even without an enter
    // before it.
    BarFixture f;
    tag_channel_button* b = f.item(row.button);
    if (row.action == Row::kClick) f.bar.button_click(b);
    if (row.action == Row::kEnter) f.bar.button_enter(b);
    if (row.action == Row::kLeave) f.bar.button_leave(b);
    // No events are pumped before this check, so the notices have to be sent during the call; a
    // posted one would be missed here.
    EXPECT_EQ(f.owner.msgs(), row.sent);
    // The notice identifies the button by the address of its record, which is valid only while the
    // bar still holds that button.
    for (const auto& g : f.owner.got) EXPECT_EQ(g.wparam, reinterpret_cast<WPARAM>(b));
    EXPECT_EQ(f.bar.selected(), f.item(row.selected_after));
  }
}

TEST(ChannelBar, HoverNoticeCarriesTheButtonsScreenCorner) {
  kv_test::core_app();
  BarFixture f;
  // Button 3 is used because button 0 is selected, and hovering the selected button sends nothing.
  f.bar.button_enter(f.item(3));
  ASSERT_EQ(f.owner.got.size(), 1u);
  const QPoint corner = f.item(3)->button->mapToGlobal(QPoint(0, 0));
  EXPECT_EQ(f.owner.got[0].point.x, corner.x());
  EXPECT_EQ(f.owner.got[0].point.y, corner.y());
}

// Web channels shown inside the window get a hidden view each; outside channels and built-in
// buttons get none; clearing deletes them. Without the library the bar works without views.
TEST(ChannelBar, InsideWebChannelsGetTheirViews) {
  kv_test::core_app();
  {
    // The fake library lives in this inner block and is declared first, so the bar and its view
    // are gone before it is. The second half of the test then runs without a library.
    kv_test::FakeKvview fake;
    QWidget host;
    Recorder owner;
    Tgui_channel_butpool bar(&host, owner.Handle(), &host);
    auto inside = channel(kChannelWeb);
    inside->showsclbar = true;
    inside->showsysmenu = false;
    bar.add_channel(channel(kChannelContacts), nullptr);
    bar.add_channel(std::move(inside), nullptr);
    bar.add_channel(channel(kChannelWeb, true), nullptr);
    EXPECT_EQ(fake.created, 1);
    EXPECT_EQ(fake.calls_of(1),
              (std::vector<std::string>{"created", "initialise 1 (null)", "allow_context_menu 0", "show 0"}));
    std::vector<QWidget*> views;
    // The result and the vector differ: 3 matches the number of buttons in the bar, while the
    // vector receives just the one view window. A caller must not take the result as the vector's
    // size.
    EXPECT_EQ(bar.collect_view_windows(views), 3);
    ASSERT_EQ(views.size(), 1u);
    bar.hide_views();
    EXPECT_EQ(fake.calls.back(), "1 show 0");
    bar.clear();
    EXPECT_EQ(fake.live, 0);
  }
  // This guards the rest of the test: with a library still present, the missing view below would
  // prove nothing.
  ASSERT_EQ(g_dll_kvview, nullptr);
  BarFixture f;
  EXPECT_EQ(f.item(3)->view, nullptr);
  f.bar.button_click(f.item(3));
  EXPECT_EQ(f.owner.msgs(), std::vector<UINT>{KVM_CHANNEL_OPEN});
}

// ---- the advert lists ---------------------------------------------------------------------------

TEST(AdvertLists, ImageListReadsItsKeys) {
  kv_test::core_app();
  Folder f;
  // The upper-case name goes with the upper-case keys in [caps], which must be recognised like
  // lower-case ones.
  picture(f.at("AD.PNG"), Qt::red, 142, 42, "PNG");
  picture(f.at("b.jpg"), Qt::blue, 142, 42, "JPG");
  write(f.at("img.ini"),
        "[unknown]\nfoo=1\n"
        "[caps]\nIMG=AD.PNG\nHint=hello\nURL=http://x/\nShowTime=5\nPID=7\nid=3\n"
        "[jpeg]\nimg=b.jpg\n"
        "[escape]\nimg=../AD.PNG\n"
        "[nolines]\njust text\n");
  Tad_imgres list;
  list.set_folder(f.dir);
  list.load(f.at("img.ini"));
  // Five sections are written and four kept. [unknown] stays because it has a line with "=", even
  // though its key means nothing to the list; its fields then keep their zero defaults.
  ASSERT_EQ(list.items().size(), 4u) << "a section without \"=\" is dropped";
  const tag_img_ad_item& u = *list.items()[0];
  EXPECT_EQ(u.id + u.pid + u.showtime + u.width + u.height + u.picture_kind, 0u);
  EXPECT_EQ(u.picture, nullptr);
  const tag_img_ad_item& c = *list.items()[1];
  ASSERT_NE(c.picture, nullptr);
  EXPECT_EQ(c.picture_kind, kAdPicturePng);
  // The ini gives no width, so the 142 comes from the loaded picture.
  EXPECT_EQ(c.width, 142u);
  EXPECT_EQ(c.hint, u"hello");
  EXPECT_EQ(c.showtime, 5u);
  EXPECT_EQ(c.pid, 7u);
  EXPECT_EQ(c.id, 3u);
  // b.jpg exists in the folder, so the empty picture is due to its kind; the item itself stays in
  // the list.
  EXPECT_EQ(list.items()[2]->picture, nullptr) << "a JPEG name loads nothing";
  EXPECT_EQ(list.items()[3]->picture, nullptr) << "a name leaving the folder loads nothing";
  list.set_next_index(2);
  EXPECT_EQ(list.get_next_index(), 2u);
  // With four items the valid indexes are 0 to 3. An index equal to the count starts again at 0,
  // so the next advert is always one that exists.
  list.set_next_index(4);
  EXPECT_EQ(list.get_next_index(), 0u);
}

TEST(AdvertLists, TextListDefaultsAndColours) {
  kv_test::core_app();
  Folder f;
  write(f.at("txt.ini"), "[unknown]\nfoo=1\n[set]\ntxt=Buy\ncolor=255,0,0\nhtcolor=300,0,0\npid=5\nshowtime=3\nurl=\n");
  Tad_txtres list;
  list.set_folder(f.dir);
  list.load(f.at("txt.ini"));
  ASSERT_EQ(list.items().size(), 2u);
  // [unknown] sets neither key and shows the defaults of the text list: slot 1001 and 8 seconds.
  // The image list leaves both at 0.
  EXPECT_EQ(list.items()[0]->pid, 1001u);
  EXPECT_EQ(list.items()[0]->showtime, 8u);
  EXPECT_EQ(list.items()[1]->pid, 5u);
  EXPECT_EQ(list.items()[1]->showtime, 3u);
  EXPECT_EQ(list.items()[1]->color, RGB(255, 0, 0));
  // A component keeps its low eight bits: 300 - 256 = 44. It is not limited to 255.
  EXPECT_EQ(list.items()[1]->htcolor, RGB(44, 0, 0));
  struct Row {
    const char16_t* value;
    TColor colour;
  };
  // Fewer than three components give 0 as a whole; "1,2" does not become a colour with its last
  // part missing.
  for (const Row& row : {Row{u"255,0,0", RGB(255, 0, 0)}, Row{u"300,0,0", RGB(44, 0, 0)},
                         Row{u"0,128,255", RGB(0, 128, 255)}, Row{u"12", 0}, Row{u"1,2", 0}}) {
    EXPECT_EQ(advert_colour(row.value), row.colour) << QString::fromStdU16String(row.value).toStdString();
  }
  // A second load reads the stored path again from scratch.
  write(f.at("txt.ini"), "[only]\ntxt=One\n");
  // Called without a path, load reads the file named last time. Finding one item, not three, shows
  // that the old ones are dropped first.
  list.load();
  ASSERT_EQ(list.items().size(), 1u);
  EXPECT_EQ(list.items()[0]->txt, u"One");
}

// ---- the image banner ---------------------------------------------------------------------------

struct ImageAds {
  Folder f;
  Tad_imgres list;
  ImageAds(int count, uint32_t showtime) {
    std::string ini;
    for (int i = 0; i < count; ++i) {
      const std::string name = "p" + std::to_string(i) + ".png";
      picture(f.at(name), QColor(40 * i, 80, 160), 142, 42);
      ini += "[ad" + std::to_string(i) + "]\nimg=" + name + "\nshowtime=" + std::to_string(showtime) + "\nhint=hint " +
             std::to_string(i) + "\nurl=http://ad" + std::to_string(i) + "/\n";
    }
    write(f.at("img.ini"), ini);
    // The folder is set before load because the picture names in the ini are resolved against it
    // while loading.
    list.set_folder(f.dir);
    list.load(f.at("img.ini"));
    // Banners take no list as an argument and find it through this global. Tests declare the
    // fixture before the banner, so the banner is destroyed while the list still exists.
    g_ad_imgres = &list;
  }
  ~ImageAds() { g_ad_imgres = nullptr; }
};

TEST(ImageBanner, SuccessiveBannersStartAtSuccessiveAdverts) {
  kv_test::core_app();
  ImageAds ads(3, 5);
  QWidget parent;
  std::vector<std::string> starts;
  for (int i = 0; i < 4; ++i) {
    // Each pass makes a banner and destroys it again, so the place in the rotation has to be kept
    // outside the banner. With three adverts the fourth banner is back at ad0.
    Tad_gui_imagelink banner(&parent, 1);
    ASSERT_TRUE(banner.refresh());
    starts.push_back(utf16_to_utf8(banner.current()->section));
  }
  EXPECT_EQ(starts, (std::vector<std::string>{"ad0", "ad1", "ad2", "ad0"}));
}

TEST(ImageBanner, RotatesAfterItsShowTimeAndPausesWhileHovered) {
  kv_test::core_app();
  ImageAds ads(2, 5);
  QWidget parent;
  FakeShell shell;
  // The click below then reaches the fake shell, which records the address, and no browser is
  // started.
  set_services_for_test(SystemServices{nullptr, nullptr, nullptr, nullptr, &shell});
  Tad_gui_imagelink banner(&parent, 1);
  ASSERT_TRUE(banner.refresh());
  // showtime is in seconds and the timer in milliseconds: 5 becomes 5000.
  EXPECT_EQ(banner.timer()->Interval.get(), 5000u);
  EXPECT_TRUE(banner.timer()->Enabled.get());
  EXPECT_EQ(banner.current()->section, u"ad0");
  banner.timer()->fire();
  EXPECT_EQ(banner.current()->section, u"ad1");
  banner.mouse_enter();
  EXPECT_FALSE(banner.timer()->Enabled.get()) << "the rotation pauses";
  EXPECT_EQ(banner.image()->cursor().shape(), Qt::PointingHandCursor);
  EXPECT_EQ(banner.image()->Hint.get(), QStringLiteral("hint 1"));
  EXPECT_NE(parent.cursor().shape(), Qt::PointingHandCursor) << "only the picture's cursor changes";
  banner.click();
  ASSERT_EQ(shell.started.size(), 1u);
  EXPECT_TRUE(shell.started[0].second.contains(QStringLiteral("http://ad1/")));
  banner.mouse_leave();
  EXPECT_TRUE(banner.timer()->Enabled.get()) << "and resumes on leave";
  EXPECT_NE(banner.image()->cursor().shape(), Qt::PointingHandCursor);
  banner.close();
  EXPECT_FALSE(banner.timer()->Enabled.get());
  EXPECT_FALSE(banner.image()->isVisibleTo(&parent));
  // There are two adverts, so a tick that still worked would move on to ad0.
  banner.timer()->fire();
  EXPECT_EQ(banner.current()->section, u"ad1") << "closed: the timer does nothing";
  // The shell is a local of this test, so the real services come back before it is destroyed.
  restore_real_services();
}

TEST(ImageBanner, WithoutAdvertsStaysHidden) {
  kv_test::core_app();
  Tad_imgres empty;
  // An empty list, not a null pointer: refresh reports false because there is nothing to show.
  g_ad_imgres = &empty;
  QWidget parent;
  Tad_gui_imagelink banner(&parent, 1);
  EXPECT_FALSE(banner.refresh());
  EXPECT_FALSE(banner.image()->isVisibleTo(&parent));
  EXPECT_FALSE(banner.timer()->Enabled.get());
  g_ad_imgres = nullptr;
}

// ---- the text banner ----------------------------------------------------------------------------

struct TextAds {
  Folder f;
  Tad_txtres list;
  // The rotation position of the text adverts is kept here, outside the list and the banners, and
  // reached through its own global. That lets several banners share it.
  Tad_txt_showindex index;
  explicit TextAds(const std::string& ini) {
    write(f.at("txt.ini"), ini);
    list.set_folder(f.dir);
    list.load(f.at("txt.ini"));
    g_ad_txtres = &list;
    g_ad_showindex = &index;
  }
  ~TextAds() {
    g_ad_txtres = nullptr;
    g_ad_showindex = nullptr;
  }
};

TEST(TextBanner, ABoxTwentyHighScrollsInTenStepsOf41Ms) {
  kv_test::core_app();
  TextAds ads("[a]\ntxt=First\nshowtime=4\n[b]\ntxt=Second\nshowtime=6\n");
  QWidget parent;
  Tad_gui_textlink banner(&parent, 1001);
  banner.set_bounds(0, 0, 200, 20);
  banner.refresh();
  ASSERT_NE(banner.current(), nullptr);
  EXPECT_EQ(banner.current()->txt, u"First");
  EXPECT_EQ(banner.timer()->Interval.get(), 4000u);
  banner.timer()->fire();  // the show time is over: the scroll starts
  EXPECT_TRUE(banner.scrolling());
  // The current advert changes when the scroll starts, not when it ends; while scrolling, current
  // is already the one moving in.
  EXPECT_EQ(banner.current()->txt, u"Second");
  EXPECT_EQ(banner.timer()->Interval.get(), 41u);
  int steps = 0;
  // The limit of 50 keeps a scroll that never ends from hanging the test; the count below then
  // fails instead.
  while (banner.scrolling() && steps < 50) {
    banner.timer()->fire();
    ++steps;
    if (banner.scrolling()) {
      EXPECT_EQ(banner.timer()->Interval.get(), 41u);
    }
  }
  // Ten steps over a height of 20 come to 2 pixels a step, and at 41 ms each the scroll lasts 410
  // ms. Afterwards the timer takes the show time of the new advert, 6 seconds.
  EXPECT_EQ(steps, 10);
  EXPECT_EQ(banner.timer()->Interval.get(), 6000u);
  EXPECT_EQ(banner.upper().Top, 0);
}

TEST(TextBanner, HoversOnlyOverItsTextAndThenWaits) {
  kv_test::core_app();
  TextAds ads("[a]\ntxt=Hi\nhint=the hint\nurl=http://t/\n[b]\ntxt=Other\n");
  QWidget parent;
  Tad_gui_textlink banner(&parent, 1001);
  banner.set_bounds(0, 0, 300, 25);
  banner.refresh();
  // The text's width depends on the fonts of the machine, so the test points are derived from it.
  // The two asserts make sure that there is text, and that it ends inside the 300-pixel box with
  // empty space to its right.
  const int text_end = static_cast<int>(banner.current()->display_width);
  ASSERT_GT(text_end, 0);
  ASSERT_LT(text_end, 300);
  banner.hover_test(text_end + 5, 10);
  EXPECT_FALSE(banner.hovered()) << "right of the text is no hover";
  banner.hover_test(text_end - 2, 10);
  EXPECT_TRUE(banner.hovered());
  EXPECT_EQ(banner.box()->cursor().shape(), Qt::PointingHandCursor);
  EXPECT_EQ(banner.box()->Hint.get(), QStringLiteral("the hint"));
  EXPECT_EQ(banner.get_rect().Right, text_end);
  // The show time is over, but under the pointer no scroll may start, so the text being read or
  // clicked does not move away.
  banner.timer()->fire();
  EXPECT_FALSE(banner.scrolling()) << "hovered: the rotation waits";
  banner.mouse_leave();
  EXPECT_FALSE(banner.hovered());
  EXPECT_NE(banner.box()->cursor().shape(), Qt::PointingHandCursor);
  EXPECT_TRUE(banner.box()->Hint.get().isEmpty());
}

TEST(TextBanner, SlotsAndRotationIndex) {
  kv_test::core_app();
  TextAds ads("[a]\ntxt=A\npid=7\n[b]\ntxt=B\npid=5\n[c]\ntxt=C\npid=7\n");
  QWidget parent;
  {
    Tad_gui_textlink none(&parent, 1001);
    none.refresh();
    EXPECT_EQ(none.current(), nullptr);
    EXPECT_FALSE(none.box()->isVisibleTo(&parent)) << "no advert for the slot: hidden";
  }
  // Slot 7 has the adverts A and C. The second banner goes on where the first one stopped and
  // skips B, which belongs to slot 5.
  Tad_gui_textlink first(&parent, 7), second(&parent, 7);
  first.refresh();
  second.refresh();
  ASSERT_NE(first.current(), nullptr);
  ASSERT_NE(second.current(), nullptr);
  EXPECT_EQ(first.current()->txt, u"A");
  EXPECT_EQ(second.current()->txt, u"C") << "banners of a slot continue one rotation";
  EXPECT_TRUE(first.box()->isVisibleTo(&parent));
  // The lists read again: the banners look their adverts up anew, never a freed record.
  ads.list.load();
  // No refresh comes between load and this call: painting itself has to notice that the list was
  // read again and fetch its record anew.
  first.on_paint();
  EXPECT_EQ(first.current()->txt, u"A");
}

// ---- the focus window --------------------------------------------------------------------------

TEST(FocusWindow, PlacementTable) {
  kv_test::core_app();
  struct Row {
    int code;
    QPoint at;
  };
  // Codes 1 to 9 run row by row from the top left, with a margin of 10 at the edges. For a 300 by
  // 200 window on 1920 by 1080, the middle is (1920 - 300) / 2 = 810 and (1080 - 200) / 2 = 440,
  // the far edge 1920 - 300 - 10 = 1610 and 1080 - 200 - 10 = 870. Other codes give the corner 0,
  // 0.
  const Row rows[] = {{1, {10, 10}},    {2, {810, 10}},   {3, {1610, 10}}, {4, {10, 440}},
                      {5, {810, 440}},  {6, {1610, 440}}, {7, {10, 870}},  {8, {810, 870}},
                      {9, {1610, 870}}, {12, {0, 0}},     {-1, {0, 0}}};
  for (const Row& row : rows) {
    EXPECT_EQ(Tfrm_adfocusform::placement(row.code, 300, 200, 1920, 1080), row.at) << row.code;
  }
}

struct FocusFixture {
  Folder f;
  FakeScreen screen;
  kv_test::FakeKvview fake;
  // All of this has to be in place before the form is created, because the form reads its settings
  // and places itself during creation.
  explicit FocusFixture(const std::string& ini) {
    set_program_folder_for_test(f.dir);
    make_dirs(f.at("data/ad"));
    write(f.at("data/ad/focus.ini"), ini);
    set_services_for_test(SystemServices{&screen, nullptr, nullptr, nullptr, nullptr});
  }
  ~FocusFixture() {
    // The destructor's body runs before the members are destroyed, so the real services are back
    // while the fake screen still exists.
    restore_real_services();
    set_program_folder_for_test({});
  }
};

TEST(FocusWindow, OpensWhereAndWhenItsSettingsSay) {
  kv_test::core_app();
  struct Row {
    const char* what;
    std::string ini;
    int position;
    QPoint at;
    uint32_t delay_ms;  // 0: the one-second timer
  };
  const Row rows[] = {
      {"bottom right", "formposition=9\nformsizewidth=300\nformsizeheight=200\n", 9, {1610, 870}, 0},
      {"maximised whatever the position", "formsizetype=1\nformposition=9\n", 0, {0, 0}, 0},
      {"an unknown code: the corner", "formposition=12\nformsizewidth=300\nformsizeheight=200\n", 12, {0, 0}, 0},
      {"half a minute later", "formposition=1\ndelayopen=30\n", 1, {10, 10}, 30000},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    // The row's lines are appended to the same [focus] section, so they add to the common
    // settings.
    FocusFixture fx("[focus]\nenabled=1\nurl=http://focus/\ntitle=News\n" + row.ini);
    auto* w = create_form<Tfrm_adfocusform>(nullptr);
    EXPECT_EQ(w->position(), row.position);
    EXPECT_EQ(QPoint(w->pos_x(), w->pos_y()), row.at);
    EXPECT_FALSE(w->isVisible());
    // Two timers can open the window: the one-second one when no delay is set, and tmr_delayfocus
    // with the delay in milliseconds, 30 becoming 30000.
    TTimer* timer = row.delay_ms == 0 ? w->tmr_delay : w->tmr_delayfocus;
    EXPECT_TRUE(timer->Enabled.get());
    EXPECT_EQ(timer->Interval.get(), row.delay_ms == 0 ? 1000u : row.delay_ms);
    // The page is requested while the window is still hidden, so it can load during the delay.
    EXPECT_EQ(fx.fake.calls_of(1),
              (std::vector<std::string>{"created", "initialise 0 about:blank", "navigate http://focus/"}));
    timer->fire();
    EXPECT_TRUE(w->isVisible());
    EXPECT_FALSE(timer->Enabled.get());
    // Position 0 stands for the maximised window here, and its actual place is not compared.
    if (row.position != 0) {
      EXPECT_EQ(w->pos(), row.at);
    }
    EXPECT_EQ(w->Caption.get(), QStringLiteral("News"));
    EXPECT_EQ(fx.fake.calls.back(), "1 show 1");
    w->Close();
    // Closing finishes through the event queue, so the view is counted as gone after this call.
    // The form's pointer must not be used from here on.
    QCoreApplication::processEvents();
    EXPECT_EQ(fx.fake.live, 0);
  }
}

TEST(FocusWindow, ReloadsAtItsIntervalAndNeverShowsWhenNotEnabled) {
  kv_test::core_app();
  {
    FocusFixture fx("[focus]\nenabled=1\nrefint=60\n");
    auto* w = create_form<Tfrm_adfocusform>(nullptr);
    EXPECT_EQ(w->tmr_refresh->Interval.get(), 60000u);
    w->tmr_refresh->fire();
    EXPECT_EQ(fx.fake.calls.back(), "1 reload");
    // The reload timer stays on after a tick, unlike the opening timer, which has done its work
    // after one.
    EXPECT_TRUE(w->tmr_refresh->Enabled.get());
    w->Close();
    QCoreApplication::processEvents();
  }
  // A missing key, a word in place of 1 and an empty file all count as not enabled.
  for (const char* ini : {"[focus]\nurl=http://x/\n", "[focus]\nenabled=yes\n", ""}) {
    SCOPED_TRACE(ini);
    FocusFixture fx(ini);
    // The window deletes itself, and a QPointer turns null when that happens; a plain pointer
    // would dangle and could not be tested.
    QPointer<Tfrm_adfocusform> w = create_form<Tfrm_adfocusform>(nullptr);
    EXPECT_FALSE(w->tmr_delay->Enabled.get());
    EXPECT_FALSE(w->tmr_delayfocus->Enabled.get());
    ASSERT_TRUE(kv_test::pump_until([&] { return w.isNull(); })) << "the window closes itself";
  }
}

}  // namespace
