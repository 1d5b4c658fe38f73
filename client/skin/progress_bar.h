// Tgui_progressbar: the flat progress bar of the file-transfer windows, with a 64-bit position and
// maximum: a white field framed in the bar's colour and a filled part of the inner width (inset
// 2 pixels) in proportion position / maximum; blue while running, green once complete. A position
// at or past the maximum, and a maximum of 0, draw the bar full.
//
// Ownership: a panel child of its owner; it owns its paint box. User interface thread only.
#pragma once
#include <cstdint>

#include "client/platform/controls.h"
#include "client/skin/kvpaintbox.h"

namespace kv {

class Tgui_progressbar : public TPanel {
 public:
  static constexpr TColor kRunning = 0xFF0000;   // blue
  static constexpr TColor kComplete = 0x008000;  // green

  explicit Tgui_progressbar(QWidget* owner);

  void set_position(uint64_t position);
  void set_max(uint64_t maximum);
  // Complete: position = maximum, drawn green.
  void set_complete();

  uint64_t position() const { return position_; }
  uint64_t maximum() const { return maximum_; }
  bool complete() const { return complete_; }
  TkvPaintBox* box() const { return box_; }
  // The width of the filled part inside a client width (the painter's rule).
  static int bar_width(int inner_width, uint64_t position, uint64_t maximum);

 private:
  void paint(TObject* Sender);

  uint64_t position_ = 0;
  uint64_t maximum_ = 100;
  bool complete_ = false;
  TkvPaintBox* box_;
};

}  // namespace kv
