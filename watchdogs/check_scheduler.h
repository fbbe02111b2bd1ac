// Repeating checks: on the main loop (a timer) or on a background thread (check, pause, repeat).
// The watchdogs ask this interface for their loops so that unit tests can record the intervals and
// fire the checks themselves; main() hands over the live scheduler.
#pragma once

#include <functional>
#include <memory>

namespace watchdogs {

// A repeating check that runs until invalidated or destroyed.
class CheckTimer {
 public:
  virtual ~CheckTimer() = default;
  // No check starts after the call. Safe from the check itself. A background loop's thread is
  // joined only when the timer is destroyed.
  virtual void invalidate() = 0;
};

class CheckScheduler {
 public:
  // The scheduler over the platform's run loop and plain threads.
  static CheckScheduler& live();
  virtual ~CheckScheduler() = default;

  // Calls `check` on the main loop every `intervalSeconds`, the first time one interval from now.
  // Create and destroy the timer on the main thread.
  virtual std::unique_ptr<CheckTimer> repeatOnMainLoop(double intervalSeconds, std::function<void()> check) = 0;

  // Starts a background thread that calls `check` at once, then pauses `pauseSeconds` and repeats
  // until invalidated. Destroying the timer wakes the pause and joins the thread, so destroy it on
  // another thread than the loop's (the check itself may only invalidate it).
  virtual std::unique_ptr<CheckTimer> repeatOnThread(double pauseSeconds, std::function<void()> check) = 0;
};

}  // namespace watchdogs
