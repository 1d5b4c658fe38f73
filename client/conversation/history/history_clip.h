// The voice clip of an old message as the history window places it in its view: a control item
// that shows "messageform_recordlostdata" until the clip's file is unpacked and handed over with
// set_file, then the clip's length ("messageform_recordtime", seconds = ceil((size / 28) x 20 ms)).
//
// IHistoryClip is what the window needs of a clip control; make_history_clip is the one place that
// makes one, so the full clip control (play button, progress) takes its place there.
//
// Ownership: a clip belongs to the view's content once added; the window keeps its pointer only
// while it is waiting for its file and drops it when the view is cleared. User interface thread
// only.
#pragma once
#include <QString>

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "client/conversation/rich/rich_content.h"

namespace kv {

class Tgui_richview;

class IHistoryClip : public IViewControl {
 public:
  // With a path: the clip has its file. Without: the label says the data is lost (lost) or still
  // on its way.
  virtual void set_file(const std::u16string& path, bool lost) = 0;
  virtual void stop_playing() = 0;
  // The text the control shows now.
  virtual QString label() const = 0;
  virtual const std::u16string& file() const = 0;
};

// Makes the clip control for the clip of a view; replaceable (tests, the full control).
using THistoryClipFactory = std::function<std::unique_ptr<IHistoryClip>(Tgui_richview* view, uint32_t key)>;
std::unique_ptr<IHistoryClip> make_history_clip(Tgui_richview* view, uint32_t key);

// The playing time of a clip file of `bytes` bytes in milliseconds, and its whole seconds.
uint64_t clip_length_ms(uint64_t bytes);
uint64_t clip_seconds(uint64_t bytes);

}  // namespace kv
