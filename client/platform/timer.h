// TTimer: the form timer of the client (`tmr_` components): Enabled, Interval (ms) and OnTimer,
// fired on the thread that owns the timer (the user interface thread for form timers). An
// Interval of 0 never fires. Setting Interval or Enabled restarts the period, also when the value
// stays the same: a timer set again before its tick fires one period after the last setting.
//
// Owned by its form (a QObject parent) or by the creator; not thread-safe: use it on its thread.
#pragma once
#include <QObject>
#include <QTimer>

#include <cstdint>

#include "client/platform/property.h"

namespace kv {

class TTimer : public QObject {
 public:
  explicit TTimer(QObject* owner = nullptr, const char* name = nullptr);

  TProperty<bool> Enabled;
  TProperty<uint32_t> Interval;
  TNotifyEvent OnTimer;
  int32_t Tag = 0;

  // Number of OnTimer calls so far (for tests and diagnostics).
  uint64_t fired() const { return fired_; }
  // True while the timer is counting toward its next tick.
  bool running() const { return timer_.isActive(); }
  // Runs OnTimer once now, as one tick would.
  void fire();

 private:
  void apply();
  QTimer timer_;
  bool enabled_ = true;
  uint32_t interval_ = 1000;
  uint64_t fired_ = 0;
};

}  // namespace kv
