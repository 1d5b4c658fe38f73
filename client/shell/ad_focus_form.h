// Tfrm_adfocusform: the featured advert page that the server may push after sign-in, a skinned
// window of its own (no owner window) showing a web page, placed and sized as the focus settings
// say, shown after a delay and reloaded at an interval.
//
// The settings are section "focus" of the per-user folder's misc/ad/focus.ini, or of the program
// folder's data/ad/focus.ini when that one does not exist: "enabled" ("1": the window may show at
// all; otherwise it closes before it is ever shown), "delayopen" (seconds before it shows; below 1
// means one second), "refint" (reload period in seconds; below 1: none), "formsizetype" ("1":
// maximised), "formposition" (placement 1-9 on a 3 x 3 grid of the screen, 10 pixels from its
// edges; 0 maximised; any other code the top-left corner), "formsizewidth" and "formsizeheight"
// (below 1: 50), "url", "title" and "viewscroll".
//
// Tfun_ad_thread holds the window's web view (made through the web-view library binder; none
// without a binder, and the window then shows only its frame): it opens the page once, reloads
// it and places it. Web views live on the user interface thread, so the page is opened there.
//
// Ownership: one window at a time, g_adfocusform, made by the main window; it frees itself when
// closed (clearing g_adfocusform) and owns its view holder. Timers are form timers. User
// interface thread only.
#pragma once
#include <cstdint>
#include <memory>
#include <string>

#include "client/skin/skinparent.h"

namespace kv {

class Ikvview;
class TTimer;
class Tfun_config_file;

class Tfun_ad_thread {
 public:
  Tfun_ad_thread(QWidget* parent, bool show_scrollbars);
  virtual ~Tfun_ad_thread();
  Tfun_ad_thread(const Tfun_ad_thread&) = delete;
  Tfun_ad_thread& operator=(const Tfun_ad_thread&) = delete;

  // Makes the view and opens "about:blank" in it; nothing without a web-view library.
  void create_view();
  // The page address (at most 4095 characters).
  void set_url(const std::u16string& url);
  // Opens the address once when it is not empty.
  void start();
  void refresh();
  void set_bounds(int left, int top, int width, int height);
  Ikvview* view() const { return view_; }
  const std::u16string& url() const { return url_; }

 private:
  Ikvview* view_ = nullptr;
  QWidget* parent_;
  bool show_scrollbars_;
  std::u16string url_;
};

class Tfrm_adfocusform : public TFormSkinParent {
 public:
  explicit Tfrm_adfocusform(QWidget* owner = nullptr);
  ~Tfrm_adfocusform() override;

  TTimer* tmr_delayfocus = nullptr;
  TTimer* tmr_delay = nullptr;  // 1000 ms
  TTimer* tmr_refresh = nullptr;

  void FormCreate(TObject* Sender) override;
  void FormShow(TObject* Sender) override;
  void FormResize(TObject* Sender) override;
  void FormClose(TObject* Sender, TCloseAction& Action) override;
  void tmr_delayfocusTimer(TObject* Sender);
  void tmr_delayTimer(TObject* Sender);
  void tmr_refreshTimer(TObject* Sender);

  // The settings file in use: the per-user one, else the program folder's.
  static std::string settings_path();
  // The window's top-left corner for a placement code (0: maximised, reported as 0, 0).
  static QPoint placement(int code, int width, int height, int screen_width, int screen_height);

  int position() const { return position_; }
  int pos_x() const { return pos_x_; }
  int pos_y() const { return pos_y_; }
  Tfun_ad_thread* ad_thread() const { return ad_thread_.get(); }

 private:
  bool setup();
  void configure();
  void show_now();
  void place_view();

  int position_ = 0;
  int pos_x_ = 0, pos_y_ = 0;
  std::unique_ptr<Tfun_config_file> settings_;
  std::unique_ptr<Tfun_ad_thread> ad_thread_;
  std::unique_ptr<TBitmap> frame_image_, button_image_;
};

// The focus window while it is open, null otherwise.
extern Tfrm_adfocusform* g_adfocusform;

}  // namespace kv
