// A repeating main-loop timer that remembers its interval, so that a guard's timers can be told
// apart and checked.
#pragma once

#include <functional>

#include "platform/run_loop.h"

namespace captureguard {

class GuardTimer {
 public:
  GuardTimer(double intervalSeconds, std::function<void()> tick)
      : interval_(intervalSeconds), timer_(intervalSeconds, std::move(tick)) {}
  double interval() const { return interval_; }
  bool isValid() const { return timer_.isValid(); }
  void invalidate() { timer_.invalidate(); }

 private:
  double interval_;
  platform::RepeatingTimer timer_;
};

}  // namespace captureguard
