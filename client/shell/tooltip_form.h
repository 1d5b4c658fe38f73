// The corner pop-ups: small windows that slide up at the bottom-right corner of the work area when
// a message arrives or a contact comes online or goes offline.
//
// Tfun_tooltipform_queue decides whether a pop-up is shown, places it and closes it after its life:
// at most 11 pop-ups, six to a column from the bottom-right corner upwards, further columns 264
// pixels to the left; each lives 5 seconds (counted by 1-second ticks), is then asked to close and
// its entry goes on the next tick. A pop-up of kind 0 or 1 is not shown twice for the same value.
// Kinds: 0, 1 and 2 messages, 212 a contact came online, 213 went offline.
//
// Tfrm_tooltipform is the pop-up: the user's picture, name and one line of text, a close button,
// a slide-in and slide-out on timers; a click on the name or the text posts 2098 (value, kind) to
// the main window. It is a tool window above the others that never takes the focus, dragged by
// its body.
//
// Ownership: the main window owns the one queue (g_tooltip_queue); the queue owns its entries, not
// the pop-ups, which free themselves when they close. A pop-up names its entry by a serial number
// through a weak link to the queue's table, so a pop-up that closes after its entry (or the whole
// queue) went writes nothing. Threads: add_popup, is_shown and clear run on the user interface
// thread; tick runs on the timer thread and only posts to pop-ups (the close request is never a
// send while the table's lock is held). Both take the table's lock around the entries.
#pragma once
#include <QString>

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "client/platform/forms.h"
#include "client/skin/gui_timer.h"

namespace kv {

class Tfrm_tooltipform;
class TkvPaintBox;
class Tgui_photoview;

struct tag_tooltip_form_info {
  int32_t life = 5;                  // seconds before the pop-up is asked to close
  int32_t elapsed = 0;               // seconds counted so far
  Tfrm_tooltipform* form = nullptr;  // the pop-up; cleared when it closes (user interface thread)
  HWND form_window = 0;              // the pop-up's handle, what the tick posts to (0 once closed)
  uint32_t user_id = 0;
  uint32_t kind = 0;
  uint32_t value = 0;    // the pop-up's value (is_shown compares it)
  bool closing = false;  // the queue asked the pop-up to close
  uint64_t serial = 0;   // the pop-up's name for its entry
};

// What a pop-up shows of a user: the name and the picture file.
struct tag_tooltip_user {
  QString name;
  std::string photo;  // picture file (the user's own or the default for the sex); empty for none
};

class Tfun_tooltipform_queue : public client::Tgui_timer {
 public:
  static constexpr size_t kMaxPopups = 11;
  static constexpr int32_t kLife = 5;
  static constexpr int kWidth = 264;
  static constexpr int kHeight = 84;
  static constexpr int kRows = 6;

  // The entries and their lock, shared with the pop-ups through weak links.
  struct Table {
    mutable std::mutex lock;
    std::vector<std::unique_ptr<tag_tooltip_form_info>> entries;
    uint64_t next_serial = 1;
    // A pop-up closes: its entry (when still there) forgets it.
    void form_closed(uint64_t serial);
  };

  // `owner`: the main window's handle, which gets 2098 from the pop-ups.
  explicit Tfun_tooltipform_queue(HWND owner);
  ~Tfun_tooltipform_queue() override;

  // Shows a pop-up unless it is dropped (more than 10 queued, kind 0 or 1 already shown for the
  // id, an unknown user); returns it, null when dropped. `seconds` is not used: the life is 5.
  Tfrm_tooltipform* add_popup(uint32_t user_id, uint32_t kind, int seconds, const QString& text, uint32_t value);
  // True when a queued pop-up of kind 0 or 1 of that kind holds `id` as its value.
  bool is_shown(uint32_t kind, uint32_t id) const;
  // Stops the timer and frees every entry; the pop-ups stay as they are.
  void clear();
  // One second: counts the entries' lives, asks expired pop-ups to close (posted), frees the
  // entries whose pop-up is closing or gone; stops the timer when none is left.
  void tick() override;

  size_t count() const;
  // A copy of the entries (tests and the bench).
  std::vector<tag_tooltip_form_info> snapshot() const;

  // Seams: the user lookup (default: the directory and the program's pictures) and manual ticks
  // (tests call tick() themselves; the timer is never armed).
  std::function<bool(uint32_t uid, tag_tooltip_user* out)> find_user;
  void set_manual_ticks(bool on) { manual_ticks_ = on; }

  // Where the pop-up number n (0 for the first) opens on a work area.
  static QPoint place(const RECT& work, size_t n);

 private:
  HWND owner_;
  std::shared_ptr<Table> table_;
  bool manual_ticks_ = false;
};

class Tfrm_tooltipform : public TForm {
 public:
  static constexpr uint32_t kKindOnline = 212;
  static constexpr uint32_t kKindOffline = 213;
  static constexpr int kStep = 10;

  explicit Tfrm_tooltipform(HWND owner);
  ~Tfrm_tooltipform() override;

  // Stores kind, value (the given value, else the user id) and the link to the entry; sets the
  // captions and loads the picture.
  void fill(uint32_t kind, uint32_t user_id, const QString& name, const QString& text, uint32_t value,
            std::weak_ptr<Tfun_tooltipform_queue::Table> table, uint64_t serial, const std::string& photo);
  // Places the pop-up (height 0 on show; it grows to 84) and shows it without activation.
  void show_at(int left, int top, int width, int height);

  uint32_t value() const { return value_; }
  uint32_t kind() const { return kind_; }
  // The pop-up's height as it slides (the window itself is at least one pixel high).
  int slide_height() const { return height_; }
  int slide_top() const { return top_; }

  void tmr_showTimer(TObject* Sender);
  void tmr_closeTimer(TObject* Sender);
  void pbx_bgPaint(TObject* Sender);
  void pbx_closebutPaint(TObject* Sender);
  void pbx_textPaint(TObject* Sender);
  // The close button: hides at once and closes; a click on the name or the text first posts 2098.
  void close_now();
  void click_text();

  void WndProc(TMessage& Message) override;
  void FormClose(TObject* Sender, TCloseAction& Action) override;

  TkvPaintBox* pbx_bg = nullptr;
  TkvPaintBox* pbx_closebut = nullptr;
  TkvPaintBox* pbx_info = nullptr;
  TkvPaintBox* pbx_name = nullptr;
  TTimer* tmr_show = nullptr;
  TTimer* tmr_close = nullptr;
  Tgui_photoview* photo = nullptr;

 private:
  void apply_font();
  void apply_geometry();
  void clear_slot();
  void wire_text_box(TkvPaintBox* box);

  HWND owner_;
  uint32_t value_ = 0;
  uint32_t kind_ = 0;
  std::weak_ptr<Tfun_tooltipform_queue::Table> table_;
  uint64_t serial_ = 0;
  int left_ = 0, top_ = 0, width_ = 264, height_ = 0;
  int close_state_ = 0;  // 0 normal, 1 hovered, 2 pressed
  QWidget* hovered_ = nullptr;
  QWidget* pressed_ = nullptr;
};

// The queue of the running client (null until the main window makes it).
extern Tfun_tooltipform_queue* g_tooltip_queue;

}  // namespace kv
