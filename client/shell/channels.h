// The channel bar of the main window and the channel lists that fill it.
//
// Tgui_channel_butpool is the vertical bar at the left edge of the contact view: one skinned
// 30-pixel button per channel (15 pixels for the separator), stacked from the top with 5 pixels
// between them. A click selects a channel and tells the owner window: 2093 (KVM_CHANNEL_OPEN) for
// a button other than the selected one, 2114 (KVM_CHANNEL_TOGGLE) for the selected one; the mouse
// entering or leaving a button that is not selected sends 2111 / 2112. Every notification is sent
// (synchronous) with wParam = the button's record, which the bar keeps owning. A web channel
// shown inside the window (kind 6, "outopen" off) gets a web view of its own, parented to the
// host panel, made through the web-view library binder; without a binder the bar works without
// views.
//
// Tfun_channel_manager reads a channel list (an ini file, one section per channel) and hands each
// channel whose icon exists to the bar: the channel package "channel.velz" unpacked into the
// per-user folder's misc/channel/, and the advert channels of misc/ad/chl/. Every value is cut to
// its field; an icon name that is not a plain file name of the list's folder is refused (the
// channel gets no button). After every list read, 2115 (KVM_CHANNELS_CHANGED) is posted to the
// owner window.
//
// Ownership: the main window owns the bar (a child widget) and the manager (g_channel_manager);
// the bar owns its buttons' records, icons and views. User interface thread only.
#pragma once
#include <QImage>

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "client/platform/controls.h"
#include "client/platform/messages.h"

namespace kv {

class Ikvview;
class TkvPaintBox;
class Tfun_config_file;

// Button kinds: the main window's built-in buttons and the channels of a list.
enum : uint32_t { kChannelContacts = 0, kChannelCloudDisk = 4, kChannelSeparator = 5, kChannelWeb = 6 };

// The longest value each text field of a channel keeps (characters).
inline constexpr size_t kChannelNameChars = 127;
inline constexpr size_t kChannelUrlChars = 511;
inline constexpr size_t kChannelFileChars = 259;
inline constexpr size_t kChannelCrcChars = 63;

struct tag_channel_info {
  uint32_t kind = 0;
  std::u16string name;  // the section name; the button's hint
  uint32_t width = 0;   // above 0: the main window widens itself to width + 50 while it is shown
  std::u16string url;
  bool outopen = false;      // open in the desktop's browser instead of a view of the window
  bool useparam = false;     // the address takes the account and the web key ("%1", "%2")
  bool showsclbar = false;   // the view shows scroll bars
  bool showsysmenu = false;  // the view allows the page's context menu
  uint32_t sortindex = 0;    // kept; the bar shows the file's order
  std::u16string filename;   // icon file of the list's folder
  std::u16string iconcrc;
};

// One button of the bar with what it shows.
struct tag_channel_button {
  Ikvview* view = nullptr;        // web channels shown inside the window; null otherwise
  uint32_t flag = 0;              // the main window's mark: a web channel navigated once; on/off of kinds 0 and 2
  TkvPaintBox* button = nullptr;  // a child of the bar
  std::unique_ptr<tag_channel_info> info;
  std::unique_ptr<TBitmap> icon;  // may be null
};

class Tgui_channel_butpool : public TPanel {
 public:
  // `owner` is the parent widget; notifications go to `owner_window`; views are children of `host`.
  Tgui_channel_butpool(QWidget* owner, HWND owner_window, QWidget* host);
  ~Tgui_channel_butpool() override;

  void set_color(TColor colour);
  // The skin sprite of the button faces (borrowed); null draws icons only.
  void set_skin(HDC sprite) { skin_dc = sprite; }
  // Adds a button for the record (a view for an inside web channel); returns the button count.
  int add_channel(std::unique_ptr<tag_channel_info> info, std::unique_ptr<TBitmap> icon);
  // The bar's height: every button's height plus 5.
  void fit_height();
  // Places the bar; its height is always the stacked height (the height given is not used).
  void set_bounds(int left, int top, int height, int width);
  // Selects the first button of that kind (2093 is sent); nothing when none or already selected.
  void select_kind(uint32_t kind);
  void hide_views();
  // Appends the widget of every web channel's view; returns the button count.
  int collect_view_windows(std::vector<QWidget*>& out) const;
  // Deletes every button with its record, icon and view.
  void clear();

  const std::vector<tag_channel_button*>& items() const { return items_; }
  tag_channel_button* selected() const { return selected_; }
  uint32_t selected_kind() const { return selected_kind_; }
  // The face a button shows now (0 normal, 1 hot, 2 pressed), for tests.
  int face_of(const tag_channel_button* item) const;

  // The button handlers (the widgets' events call them; tests call them directly).
  void button_click(tag_channel_button* item);
  void button_enter(tag_channel_button* item);
  void button_leave(tag_channel_button* item);
  void button_down(tag_channel_button* item);

 private:
  void paint_button(tag_channel_button* item);
  void set_face(tag_channel_button* item, int face);
  // Tells the owner window, when there is one, of a button (the numbers' parameters as they say).
  template <class Message, class... Rest>
  void send(Message msg, tag_channel_button* item, Rest... rest) {
    if (owner_window_ != 0) msg.send(owner_window_, item, rest...);
  }

  std::vector<tag_channel_button*> items_;
  std::vector<int> faces_;  // per button, in the order of items_
  HDC skin_dc = nullptr;
  uint32_t selected_kind_ = 0;
  HWND owner_window_ = 0;
  QWidget* host_ = nullptr;
  tag_channel_button* selected_ = nullptr;
  POINT hover_point_{};  // 2111's lParam: valid during the send
};

class Tfun_channel_manager {
 public:
  // `owner_window` receives 2115; channels go to `bar`; `root` is the per-user "misc" folder.
  Tfun_channel_manager(HWND owner_window, Tgui_channel_butpool* bar, std::string root);
  ~Tfun_channel_manager();
  Tfun_channel_manager(const Tfun_channel_manager&) = delete;
  Tfun_channel_manager& operator=(const Tfun_channel_manager&) = delete;

  void set_bar(Tgui_channel_butpool* bar) { bar_ = bar; }
  // Unpacks <root>/channel/channel.velz into <root>/channel/ and reads its channel.ini; nothing at
  // all when the package is missing (an older channel.ini is not read).
  void load_channels();
  // Reads <root>/ad/chl/channel.ini.
  void load_ad_channels();
  // Reads one list; the icons are looked up in `icon_folder`. Posts 2115 afterwards.
  void read_channel_file(const std::string& ini_path, const std::string& icon_folder);

  // One channel of a list section (the values cut to their fields). Public for tests.
  static std::unique_ptr<tag_channel_info> read_section(const Tfun_config_file& ini, const std::u16string& section);

 private:
  HWND owner_window_;
  Tgui_channel_butpool* bar_;
  std::string root_;
  std::unique_ptr<Tfun_config_file> ini_;
};

extern Tfun_channel_manager* g_channel_manager;

}  // namespace kv
