// Where the capture window's picture of the screen comes from.
//
// The real source grabs the X11 screen (the root window of the display in DISPLAY); where the
// desktop refuses (a Wayland session, no X display, a grab that fails) it gives no picture and a
// reason to show, never a black one. Tests and benchmarks set a source of their own that hands out
// a picture they made.
//
// Ownership: the seam is swapped only by tests, before a capture starts; sources are called on the
// user interface thread.
#pragma once
#include <QImage>
#include <QString>

#include <string>

namespace kv {

class ISnapshotSource {
 public:
  virtual ~ISnapshotSource() = default;
  // The whole primary screen; a null picture and the reason when it cannot be had.
  virtual QImage snapshot(QString* why) = 0;
};

// The X11 screen of `display_name` (DISPLAY when empty). Refuses in a Wayland session unless the
// display is named outright.
class TX11SnapshotSource : public ISnapshotSource {
 public:
  explicit TX11SnapshotSource(std::string display_name = {}) : display_name_(std::move(display_name)) {}
  QImage snapshot(QString* why) override;

 private:
  std::string display_name_;
};

// A picture given by its maker (empty: the source refuses with `refusal`).
class TFixedSnapshotSource : public ISnapshotSource {
 public:
  explicit TFixedSnapshotSource(QImage picture, QString refusal = {})
      : picture_(std::move(picture)), refusal_(std::move(refusal)) {}
  QImage snapshot(QString* why) override {
    if (picture_.isNull() && why != nullptr) *why = refusal_;
    return picture_;
  }

 private:
  QImage picture_;
  QString refusal_;
};

ISnapshotSource& snapshot_source();
// nullptr restores the X11 source. The caller keeps ownership.
void set_snapshot_source_for_test(ISnapshotSource* source);

// The text shown when the desktop refuses a capture.
QString capture_refused_text();

}  // namespace kv
