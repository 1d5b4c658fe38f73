// The main window's channel bar, channel lists, advert lists, text banner and focus window: the
// built-in buttons after sign-in, what a chosen channel shows, the arrival of the channel and
// advert packages, and the reload messages of the adverts.
#include <QPainter>

#include "client/conversation/chat/message_dispatcher.h"
#include "client/conversation/chat/message_form.h"
#include "client/foundation/config_file.h"
#include "client/foundation/dll_kvview.h"
#include "client/foundation/fmt_velz.h"
#include "client/foundation/langres.h"
#include "client/foundation/run_base.h"
#include "client/platform/services.h"
#include "client/shell/ad_focus_form.h"
#include "client/shell/channels.h"
#include "client/shell/main_window.h"
#include "client/shell/main_window_hub.h"
#include "client/shell/main_window_services.h"
#include "client/skin/ad_banners.h"
#include "client/skin/adverts.h"
#include "client/skin/skinres.h"
#include "client/transfer/core/http_task.h"
#include "platform/codepage.h"
#include "platform/log.h"
#include "platform/paths.h"

namespace kv {

using hub::remove_file_logged;

namespace {

// The global is taken by reference, so it turns null together with the delete and code that tests
// it afterwards sees that nothing is there. Deleting null does nothing, so a first reset before
// the objects were ever created goes through the same path.
template <class T>
void delete_global(T*& global) {
  delete global;
  global = nullptr;
}

// The icon of a built-in button when the skin has none: a small drawing on the see-through
// magenta of the bar's icons.
std::unique_ptr<TBitmap> built_in_icon(uint32_t kind) {
  // A separator is a strip of 24 by 11 pixels, the buttons get a square of 24 by 24.
  auto icon = std::make_unique<TBitmap>(24, kind == kChannelSeparator ? 11 : 24);
  QImage& img = icon->image();
  img.fill(QColor(255, 0, 255));
  // A painter draws without antialiasing unless told otherwise. That matters here: a soft edge
  // would mix ink and magenta into pixels that no longer match the see-through colour.
  QPainter p(&img);
  const QColor ink(0x3C, 0x6E, 0xB4);
  if (kind == kChannelContacts) {
    p.setPen(Qt::NoPen);
    p.setBrush(ink);
    p.drawEllipse(QRect(8, 3, 8, 8));
    p.drawRect(QRect(5, 13, 14, 8));
  } else if (kind == kChannelCloudDisk) {
    p.setPen(Qt::NoPen);
    p.setBrush(ink);
    p.drawEllipse(QRect(3, 9, 10, 10));
    p.drawEllipse(QRect(9, 5, 12, 12));
    p.drawRect(QRect(7, 13, 12, 6));
  } else {
    // Each kind other than contacts and cloud disk ends here and gets a plain line, 18 pixels wide
    // and one high.
    p.fillRect(QRect(3, 5, 18, 1), QColor(0x9A, 0xB0, 0xCC));
  }
  return icon;
}

// The skin's image wins when it has a width above 0; a missing skin, a missing image or an empty
// one falls through to the drawn icon. The caller therefore gets a bitmap on every path and never
// has to test for null.
std::unique_ptr<TBitmap> skin_icon(const char* name, uint32_t kind) {
  if (g_skinres != nullptr)
    if (const TBitmap* b = g_skinres->get_image(name); b != nullptr && b->Width() > 0) {
      // The bar takes ownership of its icons, so it gets a bitmap object of its own while the skin
      // keeps the one it returned.
      auto icon = std::make_unique<TBitmap>();
      icon->Assign(b->image());
      return icon;
    }
  return built_in_icon(kind);
}

}  // namespace

// Can run more than once: the first call creates the bar, a later one empties the same bar, and
// both fill it again from the current skin, language and settings. The buttons have to be in place
// before the height is fitted and the contacts button is selected.
void Tfrm_korvu_mainform::add_default_channels() {
  if (channel_bar == nullptr) {
    channel_bar = new Tgui_channel_butpool(this, Handle(), pnl_imbrowser);
  } else {
    channel_bar->clear();
  }
  if (g_skinres != nullptr) {
    channel_bar->set_color(g_skinres->get_color("color_mainchannelbg"));
    // The faces lie in the main window's sprite at x 215; a skin without them draws icons only.
    int32_t w = 0;
    HDC sprite = g_skinres->get_image_dc(std::string_view("image_mainformbg"), &w);
    // A face needs the 30 pixels from x 215 to 245. A sprite 240 wide gives nullptr, and so does a
    // failed lookup that leaves w at 0.
    channel_bar->set_skin(w >= 245 ? sprite : nullptr);
  }
  if (g_channel_manager != nullptr) g_channel_manager->set_bar(channel_bar);
  struct BuiltIn {
    uint32_t kind;
    const char* icon;
    const char* text;
  };
  // Without g_run_base the cloud disk counts as switched on and its button appears.
  const bool disk_off = g_run_base != nullptr && g_run_base->edisk_off;
  for (const BuiltIn& b : {BuiltIn{kChannelContacts, "image_chl_icon_userlist", "mainform_default_channel1"},
                           BuiltIn{kChannelCloudDisk, "image_chl_icon_edisk", "mainform_default_channel7"},
                           BuiltIn{kChannelSeparator, "image_chl_icon_sepr", "mainform_default_channel9"}}) {
    if (b.kind == kChannelCloudDisk && disk_off) continue;
    auto info = std::make_unique<tag_channel_info>();
    info->kind = b.kind;
    // substr from position 0 is valid for an empty text too, so a missing translation gives a
    // button without a name, not an exception.
    info->name = get_text_or_empty(b.text).substr(0, kChannelNameChars);
    // Both the info and the icon pass to the bar here; info must not be touched after this line.
    channel_bar->add_channel(std::move(info), skin_icon(b.icon, b.kind));
  }
  channel_bar->fit_height();
  // The contacts button is there on each run, since the loop can leave out just the cloud disk.
  channel_bar->select_kind(kChannelContacts);
  layout_controls();
}

// The position is set even while the bar is hidden, so it is right as soon as the bar appears. It
// shows when the left panel is visible and the window is in the contacts phase; leaving either
// condition hides it at the next call.
void Tfrm_korvu_mainform::place_channel_bar() {
  if (channel_bar == nullptr) return;
  channel_bar->set_bounds(4, panel_top, 0, 32);
  const bool shown = left_panel_visible && phase() == kPhaseContacts;
  channel_bar->setVisible(shown);
  if (shown) channel_bar->raise();
}

// Gives the address to open for a channel. Without useparam it is the stored one, unchanged; with
// it, make_channel_url puts the account from the sign-in box and the web password into the
// placeholders.
std::string Tfrm_korvu_mainform::channel_address(const tag_channel_info& info) {
  const std::string url = utf16_to_utf8(info.url);
  if (!info.useparam) return url;
  std::u16string account;
  read_account_box(account);
  // Only the first line of the account box counts. "anna\r\n" becomes "anna"; uncut, the line
  // break would be encoded into the address as "%0D%0A".
  const size_t line_end = account.find_first_of(u"\r\n");
  if (line_end != std::u16string::npos) account.resize(line_end);
  std::string key;
  // With no g_run_base the key stays empty and a "%2" in the address is replaced by nothing.
  if (g_run_base != nullptr) g_run_base->get_web_password(&key, nullptr);
  const std::string filled = make_channel_url(url, utf16_to_utf8(account), key);
  // The filled address can be empty, for instance when the address is just "%1" and the account
  // box is empty. The stored address is used then.
  return filled.empty() ? url : filled;
}

// A click ends in one of four ways: the cloud disk opens its own form, a web channel shows its
// page inside the main window, a web channel marked outopen goes to open_link, and each remaining
// kind brings a contact list back.
void Tfrm_korvu_mainform::open_channel(tag_channel_button* button) {
  if (button == nullptr || !button->info) return;
  const tag_channel_info& info = *button->info;
  // Returns before the width and the panels are touched, so the list or page in view stays as it
  // is behind the cloud disk.
  if (info.kind == kChannelCloudDisk) {
    show_cloud_disk_form();
    return;
  }
  if (info.width > 0) {
    // The width is remembered only when none is stored, so going from one wide channel to another
    // keeps the original. From 300, a channel of width 800 saves 300 and resizes to 850; a next
    // one of width 600 resizes to 650 and the saved value is still 300.
    if (channel_width_saved == 0) channel_width_saved = width();
    if (isMaximized()) showNormal();
    resize(static_cast<int>(info.width) + 50, height());
    const RECT screen = services().screen->screen_rect();
    const int sw = screen.right - screen.left;
    // A window that now reaches past the right edge is moved left until the edges meet. On a
    // screen 1920 wide, a window at x 1200 and 850 wide would end at 2050, so it moves to x 1070.
    if (x() + width() > sw) move(sw - width(), y());
  }
  // Cleared first, because only the branch that shows an embedded page sets it again. After a list
  // or an outside link no page counts as active.
  active_channel = nullptr;
  if (info.kind == kChannelWeb && !info.outopen) {
    pnl_imbrowser->Show();
    pnl_immain->Hide();
    // The views share one panel, so the one shown before has to go before this button's view
    // appears.
    if (channel_bar != nullptr) channel_bar->hide_views();
    if (button->view != nullptr) {
      // The flag keeps the page from loading again: the first opening navigates and sets it to 1,
      // later ones just show the view as the user left it.
      if (button->flag == 0) {
        const std::u16string address = utf8_to_utf16(channel_address(info));
        button->view->navigate(address.c_str());
        button->flag = 1;
      }
      // The bounds are set at each opening, not only the first, since the window may have been
      // resized while another channel was in view.
      button->view->set_bounds(0, 0, pnl_imbrowser->width(), pnl_imbrowser->height());
      button->view->show(1);
      active_channel = button->view;
      register_channel_views();
    }
    layout_controls();
  } else if (info.kind == kChannelWeb) {
    // Neither panel is switched here, so what the window showed before stays in view.
    open_link(QString::fromStdString(channel_address(info)));
  } else {
    // Only a change to a list restores the width. The 0 written afterwards marks it as unsaved, so
    // the next wide channel remembers the width the window has then.
    if (channel_width_saved > 0) {
      resize(channel_width_saved, height());
      channel_width_saved = 0;
    }
    // Coming back from a web channel: the lists come back in place of the page.
    if (channel_bar != nullptr) channel_bar->hide_views();
    pnl_imbrowser->Hide();
    pnl_immain->Show();
    // For the built-in channels the kind doubles as the number of the list to show.
    switch_left_list(static_cast<int32_t>(info.kind));
    layout_controls();
  }
}

// The cloud disk has no state to flip and opens its form instead. Kinds 0 and 2 switch their flag
// between 0 and 1; any other kind is ignored.
void Tfrm_korvu_mainform::toggle_channel_state(tag_channel_button* button) {
  if (button == nullptr || !button->info) return;
  if (button->info->kind == kChannelCloudDisk) {
    show_cloud_disk_form();
  } else if (button->info->kind == 0 || button->info->kind == 2) {
    button->flag = button->flag == 0 ? 1 : 0;
  }
}

void Tfrm_korvu_mainform::row_channels_changed(TMessage&) {
  if (channel_bar != nullptr) channel_bar->update();
  layout_controls();
}

// The views are registered after loading, so the ones that load_ad_channels brings in are
// included.
void Tfrm_korvu_mainform::row_ad_channels(TMessage&) {
  if (g_channel_manager != nullptr) g_channel_manager->load_ad_channels();
  register_channel_views();
}

// ---- adverts ---------------------------------------------------------------------------------------

void Tfrm_korvu_mainform::reset_adverts() {
  // Starts the adverts afresh: the stored ini files go, then the banner and the three resource
  // objects are deleted and built again. Without an advert folder only the file work is left out;
  // the objects are still created, so code that uses them finds them in either case.
  const std::string root = advert_root();
  if (!root.empty()) {
    const std::string path = join_path(root, "ad/ad.ini");
    // A file that is not there is the normal case on a first start, so ENOENT is not logged. Any
    // other failure is logged and the reset goes on.
    if (::unlink(path.c_str()) != 0 && errno != ENOENT) log_syscall_error("unlink", errno, path);
  }
  delete_global(g_ad_imgres);
  delete_global(g_ad_txtres);
  delete text_banner;
  text_banner = nullptr;
  delete_global(g_ad_showindex);
  text_banner = new Tad_gui_textlink(this, kMainWindowAdSlot);
  trace("+Tad_gui_textlink");
  g_ad_txtres = new Tad_txtres();
  trace("+Tad_txtres");
  g_ad_showindex = new Tad_txt_showindex();
  trace("+Tad_resparent");
  g_ad_imgres = new Tad_imgres();
  trace("+Tad_imgres");
  if (root.empty()) return;
  // The old lists are removed before the load calls below, otherwise their entries would come
  // straight back into the new objects.
  for (const char* f : {"ad/txt/txt.ini", "ad/img/img.ini"}) {
    const std::string path = join_path(root, f);
    if (::unlink(path.c_str()) != 0 && errno != ENOENT) log_syscall_error("unlink", errno, path);
  }
  g_ad_txtres->set_folder(join_path(root, "ad/txt"));
  g_ad_txtres->load(join_path(root, "ad/txt/txt.ini"));
  g_ad_imgres->set_folder(join_path(root, "ad/img"));
  g_ad_imgres->load(join_path(root, "ad/img/img.ini"));
}

void Tfrm_korvu_mainform::reload_text_adverts() {
  // The list is read before the banner refreshes, so that the banner picks from the new entries.
  if (g_ad_txtres != nullptr) g_ad_txtres->load();
  if (text_banner != nullptr) {
    text_banner->refresh();
    layout_controls();
  }
}

void Tfrm_korvu_mainform::reload_image_adverts() {
  if (g_ad_imgres != nullptr) g_ad_imgres->load();
}

// Unpacks into a folder below the advert folder, which is created when needed, and tells whether
// at least one entry came out. Without an advert folder it returns false and touches nothing.
bool Tfrm_korvu_mainform::unpack_package(const std::u16string& package, const char* folder) {
  const std::string root = advert_root();
  if (root.empty()) return false;
  const std::string target = join_path(root, folder);
  make_dirs(target);
  Tfmt_velz_decode decoder;
  const int entries = decoder.unpack_to_folder(package, utf8_to_utf16(target), nullptr, 0, 0);
  // Zero entries count as a failure just like a negative result.
  if (entries <= 0) log_error("main window: the package %s did not unpack", utf16_to_utf8(package).c_str());
  return entries > 0;
}

// Chooses by kind what happens to a finished download. Advert packages are unpacked, loaded into
// this window and then announced to the chat windows, in that order, so a chat window finds the
// new files when it reloads.
void Tfrm_korvu_mainform::on_download_done(uint32_t kind, uint32_t sub_kind, const std::u16string& local_path,
                                           uint32_t id) {
  // A download can finish during sign-out or quitting; its result is dropped then and nothing is
  // unpacked or loaded.
  if (quit_requested || phase() != kPhaseContacts) return;
  switch (kind) {
    case kHttpTextAdverts:
      unpack_package(local_path, "ad/txt");
      reload_text_adverts();
      post_to_chat_windows(true, KVM_TEXT_ADS_RELOAD, 0, 0);
      return;
    case kHttpImageAdverts:
      unpack_package(local_path, "ad/img");
      reload_image_adverts();
      post_to_chat_windows(true, KVM_IMAGE_ADS_RELOAD, 0, 0);
      return;
    case kHttpChannelPackage:
      // Unlike the advert packages this one is not unpacked here; local_path is not used and the
      // manager does its own loading.
      if (g_channel_manager != nullptr) g_channel_manager->load_channels();
      register_channel_views();
      return;
    case kHttpObjectPackage: {
      // The conversation of that user or club loads the pictures; the path lives during the call.
      const HWND chat = chat_window_of(id, sub_kind == 1 ? 1 : 0);
      // Sent and not posted, since the pointer is to the caller's string and a posted message
      // would be read after this call has returned.
      if (chat != 0) KVM_CHAT_OBJECT_PACKAGE.send(chat, id, &local_path);
      return;
    }
    case kHttpUserPhoto:
      install_downloaded_photo(id);
      return;
    default:
      return;
  }
}

void Tfrm_korvu_mainform::prepare_focus_advert() {
  // A focus page that takes the account and the web key gets them written into its address.
  const std::string focus = join_path(advert_root(), "ad/focus.ini");
  // The folder is tested first, because a path joined to an empty root would name a file outside
  // the advert folder.
  if (!advert_root().empty() && file_exists(focus)) {
    Tfun_config_file ini(focus, false);
    const std::u16string url = ini.read_string(u"focus", u"url", u"");
    if (ini.read_bool(u"focus", u"useparams") && !url.empty()) {
      // A temporary channel record lets channel_address do the filling, so the focus page follows
      // the same placeholder rules as a web channel.
      tag_channel_info info;
      info.url = url.substr(0, 4095);
      info.useparam = true;
      // The limit is applied a second time because filling can lengthen the address: one encoded
      // byte takes three characters. An address without placeholders comes back equal and is not
      // written.
      const std::u16string filled = utf8_to_utf16(channel_address(info)).substr(0, 4095);
      if (!filled.empty() && filled != url) ini.write_value(u"focus", u"url", filled, true);
    }
  }
  // Reached on each path: the menu items work and the form exists even when there is no focus.ini
  // or it needs no filling.
  mmu_showfocus->Enabled = true;
  mmu_showfocus2->Enabled = true;
  if (g_adfocusform == nullptr) g_adfocusform = create_form<Tfrm_adfocusform>(this);
}

void Tfrm_korvu_mainform::close_focus_advert() {
  if (g_adfocusform != nullptr) g_adfocusform->Close();
}

// ---- rows of the hub: channels and adverts ----

void Tfrm_korvu_mainform::channel_rows(std::vector<HubRow>& rows) {
  using S = HubStep;
  using F = Tfrm_korvu_mainform;
  // The reload, reset and refresh messages of a kind share one handler. The text and image
  // handlers look at m.Msg to pick out the reset; for the advert channels all three do the same.
  rows.insert(rows.end(), {
                              {KVM_AD_FOCUS_REPLY, S::kA, &F::row_ad_focus_reply, "focus advert"},
                              {KVM_AD_SETTINGS, S::kA, &F::row_ad_settings, "advert settings to every chat window"},
                              {KVM_CHANNEL_OPEN, S::kOwn, &F::row_channel_open, "channel opened"},
                              {KVM_CHANNEL_TOGGLE, S::kOwn, &F::row_channel_toggle, "channel toggled"},
                              {KVM_CHANNELS_CHANGED, S::kOwn, &F::row_channels_changed, "channel bar repainted"},
                              {KVM_TEXT_ADS_RELOAD, S::kOwn, &F::row_text_ads, "text adverts reloaded"},
                              {KVM_TEXT_ADS_RESET, S::kOwn, &F::row_text_ads, "text adverts reset"},
                              {KVM_TEXT_ADS_REFRESH, S::kOwn, &F::row_text_ads, "text adverts reloaded"},
                              {KVM_IMAGE_ADS_RELOAD, S::kOwn, &F::row_image_ads, "image adverts reloaded"},
                              {KVM_IMAGE_ADS_RESET, S::kOwn, &F::row_image_ads, "image adverts reset"},
                              {KVM_IMAGE_ADS_REFRESH, S::kOwn, &F::row_image_ads, "image adverts reloaded"},
                              {KVM_AD_CHANNELS_RELOAD, S::kOwn, &F::row_ad_channels, "advert channels reloaded"},
                              {KVM_AD_CHANNELS_RESET, S::kOwn, &F::row_ad_channels, "advert channels reloaded"},
                              {KVM_AD_CHANNELS_REFRESH, S::kOwn, &F::row_ad_channels, "advert channels reloaded"},
                              {KVM_ADS_FAILED, S::kOwn, &F::row_ads_failed, "advert failure to every chat window"},
                          });
}

void Tfrm_korvu_mainform::row_ad_focus_reply(TMessage&) {
  prepare_focus_advert();
  if (g_message_dispatcher != nullptr) g_message_dispatcher->load_options();
}

// Works as a bare signal: the chat windows get zeros, not the values this message came with.
void Tfrm_korvu_mainform::row_ad_settings(TMessage&) { post_to_chat_windows(true, KVM_AD_SETTINGS, 0, 0); }

void Tfrm_korvu_mainform::row_channel_open(TMessage& m) {
  // Outside the contacts phase the request is dropped, so that open_channel cannot bring up the
  // contact panel during sign-in.
  if (phase() != kPhaseContacts) return;
  open_channel(KVM_CHANNEL_OPEN.wparam(m));
  pbx_mainbg->update();
  pnl_imbrowser->update();
  pbx_skinbg->update();
}

void Tfrm_korvu_mainform::row_channel_toggle(TMessage& m) { toggle_channel_state(KVM_CHANNEL_TOGGLE.wparam(m)); }

void Tfrm_korvu_mainform::row_text_ads(TMessage& m) {
  // Only the reset deletes the list file, and it does so before the reload below reads it. The
  // chat windows get the plain reload whichever of the three messages came, so the file is removed
  // in one place.
  if (m.Msg == KVM_TEXT_ADS_RESET && !advert_root().empty()) {
    const std::string ini = join_path(advert_root(), "ad/txt/txt.ini");
    if (file_exists(ini)) remove_file_logged(ini);
  }
  reload_text_adverts();
  post_to_chat_windows(true, KVM_TEXT_ADS_RELOAD, 0, 0);
}

void Tfrm_korvu_mainform::row_image_ads(TMessage& m) {
  // Same order as for the text adverts: the reset removes the list first, then all three messages
  // reload and tell the chat windows.
  if (m.Msg == KVM_IMAGE_ADS_RESET && !advert_root().empty()) {
    const std::string ini = join_path(advert_root(), "ad/img/img.ini");
    if (file_exists(ini)) remove_file_logged(ini);
  }
  reload_image_adverts();
  post_to_chat_windows(true, KVM_IMAGE_ADS_RELOAD, 0, 0);
}

void Tfrm_korvu_mainform::row_ads_failed(TMessage& m) {
  // The message goes on under its own number, with the values it came with.
  for (HWND h : chat_windows()) forward(h, m);
}

// Both values are percent-encoded, so a "&" or "#" in an account cannot end its field in the
// address. An address without placeholders is returned unchanged.
std::string Tfrm_korvu_mainform::make_channel_url(std::string_view url, std::string_view account_utf8,
                                                  std::string_view web_password) {
  auto encode = [](std::string_view v) {
    static const char* hex = "0123456789ABCDEF";
    std::string out;
    // The loop runs over bytes, so "ü" in UTF-8 gives "%C3%BC". The type has to be unsigned: with
    // a signed char, bytes from 0x80 up would make c >> 4 a negative index into hex.
    for (unsigned char c : v) {
      if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
          c == '.' || c == '~') {
        out += static_cast<char>(c);
      } else {
        out += '%';
        out += hex[c >> 4];
        out += hex[c & 15];
      }
    }
    return out;
  };
  std::string out(url);
  // The first "%1" becomes the account and the first "%2" the web password; a "%2" that came in
  // with the account is never looked at again.
  size_t a = out.find("%1");
  // Both positions are taken from the untouched address, before any text is put in.
  size_t b = out.find("%2");
  const std::string acc = encode(account_utf8), pw = encode(web_password);
  if (a != std::string::npos && b != std::string::npos) {
    // The later placeholder is replaced first, so the position of the earlier one still holds. In
    // "x?u=%1&k=%2" they are at 4 and 9; putting "a%20b" in first would push the second to 12, and
    // a new search would hit the "%2" inside "%20".
    if (a < b) {
      out.replace(b, 2, pw);
      out.replace(a, 2, acc);
    } else {
      out.replace(a, 2, acc);
      out.replace(b, 2, pw);
    }
  } else if (a != std::string::npos) {
    out.replace(a, 2, acc);
  } else if (b != std::string::npos) {
    out.replace(b, 2, pw);
  }
  return out;
}

}  // namespace kv
