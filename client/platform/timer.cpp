/*
 * Wraps a QTimer whose Enabled and Interval properties store the new value and then call apply,
 * which stops the timer and starts it afresh only if it is enabled with an interval above zero.
 * Each timeout reaches OnTimer through fire.
 */
#include "client/platform/timer.h"

namespace kv {

TTimer::TTimer(QObject* owner, const char* name)
    : QObject(owner),
      Enabled([this] { return enabled_; },
              [this](const bool& v) {
                enabled_ = v;
                apply();
              }),
      Interval([this] { return interval_; },
               [this](const uint32_t& v) {
                 interval_ = v;
                 apply();
               }),
      timer_(this) {
  if (name != nullptr) setObjectName(QString::fromUtf8(name));
  timer_.setTimerType(Qt::PreciseTimer);
  QObject::connect(&timer_, &QTimer::timeout, this, [this] { fire(); });
  apply();
}

void TTimer::fire() {
  ++fired_;
  if (OnTimer) OnTimer(this);
}

void TTimer::apply() {
  timer_.stop();
  if (enabled_ && interval_ > 0) timer_.start(static_cast<int>(interval_));
}

}  // namespace kv
