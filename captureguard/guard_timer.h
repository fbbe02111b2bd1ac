// A repeating main-loop timer that remembers its interval, so that a guard's timers can be told
// apart and checked. Each tick may come up to a tenth of the interval late, so that the guard's
// timers, whose intervals differ, share wake-ups of the main loop when their ticks fall due close
// together; no tick comes early, and the ticks keep to their interval on average.
#pragma once

#include <functional>
#include <memory>

#include "platform/scheduler.h"

namespace captureguard {

// The share of its interval by which a guard timer's tick may be late.
inline constexpr double kGuardTimerTolerance = 0.1;

class GuardTimer {
 public:
  GuardTimer(platform::Scheduler& scheduler, double intervalSeconds, std::function<void()> tick)
      : interval_(intervalSeconds),
        timer_(scheduler.repeatOnMainLoop(intervalSeconds, std::move(tick), intervalSeconds * kGuardTimerTolerance)) {}
  double interval() const { return interval_; }
  bool isValid() const { return timer_->isValid(); }
  void invalidate() { timer_->invalidate(); }

 private:
  double interval_;
  std::unique_ptr<platform::ScheduledTimer> timer_;
};

}  // namespace captureguard
