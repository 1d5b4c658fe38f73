// Tgui_recordobject: the panel that stands for one voice clip inside a conversation view, drawn
// as one of the view's control items: a play button, a label with the clip's length or its state,
// and a background that fills from the left as the clip plays.
//
// States: waiting for its file ("messageform_recordwaitrecv"), file lost
// ("messageform_recordlostdata"), ready (its length in seconds), playing, paused. A click on the
// button while playing pauses; any other click sends KVM_VOICE_CLIP_START (clip id) to the view's
// window, which stops the other clips there and elsewhere, and then plays the clip from its
// beginning with a new player. The player reports to this control's own window: KVM_VOICE_PLAYED
// fills the bar, KVM_VOICE_ENDED fills it whole. Each player carries the number of its start (its
// tag); a report of a player the control has stopped or replaced since is dropped, so a stopped
// clip's bar stays empty.
//
// Ownership: the view's content owns the control (place() hands it over); the control owns its
// player. User interface thread only.
#pragma once
#include <QPointer>
#include <QSize>
#include <QString>

#include <cstdint>
#include <map>
#include <memory>
#include <string>

#include "client/conversation/rich/rhv_view.h"
#include "client/conversation/rich/rich_content.h"
#include "client/conversation/voice/wave.h"
#include "client/platform/messages.h"

namespace kv {

class Tgui_recordobject : public TMsgWindow, public IViewControl {
 public:
  static constexpr int kHeight = 52;
  static constexpr int kMinWidth = 116;
  // The play button's square and the label's place (the label is the width less 66 wide).
  static constexpr int kButtonLeft = 4, kButtonTop = 3, kButtonSize = 44;
  static constexpr int kLabelLeft = 57, kLabelTop = 20;

  // A control for the view's window; `key` is the view's object number of the clip.
  Tgui_recordobject(Tgui_richview* parent, uint32_t key);
  ~Tgui_recordobject() override;

  // Makes a control and places it at the end of the view in paragraph style `para`; the view owns
  // it. Null without a view.
  static Tgui_recordobject* place(Tgui_richview* view, uint32_t key, int para);

  // The clip's file has arrived (path), or is known to be lost (empty path, lost) or still on its
  // way (empty path).
  void set_file(const std::string& path, bool lost);
  // Ends a playback that is running or paused; the bar empties.
  void stop_playing();
  // The play button's click.
  void click_play();

  // IViewControl
  QSize control_size() const override { return {width_, kHeight}; }
  void paint_control(QPainter& painter, const QRect& rect) override;
  void control_mouse(int event_type, QPoint local, Qt::MouseButton button) override;
  QString test_text() const override { return label_; }
  bool test_active() const override { return playing; }
  QPoint click_point() const override { return QPoint(kButtonLeft + kButtonSize / 2, kButtonTop + kButtonSize / 2); }

  HWND notify_window = 0;
  uint32_t key = 0;
  float total_ms = 0;
  float played_ms = 0;
  uint32_t clip_id = 0;
  bool playing = false;
  std::string path;
  uint32_t file_size = 0;
  std::unique_ptr<TWave_Play> player;
  // Rounded corners of this radius (the history window's clips); 0: square.
  int corner_radius = 0;

  const QString& label() const { return label_; }
  int width() const { return width_; }
  // The glyph the button shows: false play, true pause.
  bool shows_pause() const { return pause_glyph_; }
  // The width of the filled part of the bar for a panel `client_width` wide.
  int filled_width(int client_width) const;

 protected:
  void WndProc(TMessage& msg) override;

 private:
  void changed();
  void draw_glyph(QPainter& painter, const QRect& box) const;

  Tgui_richview* view_;
  int number_ = 0;  // the view's number of this control item, once placed
  int width_ = kMinWidth;
  QString label_;
  bool pause_glyph_ = false;
  // Counts the starts and stops: the tag of the player now reporting. Reports of another tag
  // come from a player this control stopped or replaced.
  uint32_t play_serial_ = 0;
};

// The clips of a conversation view that wait for their files, by object number, for the window
// that shows the view. The view owns the controls and may free them at any time (the view
// menu's "Delete all", a clear): an entry follows its control and reads as none once the control
// is gone, so no pointer of the table outlives its control. User interface thread only.
class Tclip_table {
 public:
  void add(uint32_t number, Tgui_recordobject* clip) { clips_[number] = clip; }
  // Takes the clip of that number out of the table: null when there is none or its control is
  // gone.
  Tgui_recordobject* take(uint32_t number);
  // The clip of that number while its control stands, else null.
  Tgui_recordobject* at(uint32_t number) const;
  void clear() { clips_.clear(); }
  // The clips whose controls stand.
  size_t size() const;
  bool empty() const { return size() == 0; }

 private:
  std::map<uint32_t, QPointer<Tgui_recordobject>> clips_;
};

// Stops every clip of the view that plays, but the one whose clip_id is `except_id` (0: every
// one); the number stopped. A clip's start reaches its window this way (KVM_VOICE_CLIP_START), so
// that one clip at a time plays.
int stop_view_clips(Tgui_richview* view, uint32_t except_id);

}  // namespace kv
