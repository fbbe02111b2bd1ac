// Every repeating piece of work the programs run goes through this interface: timers on the main
// loop and loops on a background thread. main() hands the live scheduler to a program's services;
// unit tests hand over the fake of tests/support/fakes/fake_scheduler.h, a manual clock that runs
// what falls due as the test moves it.
#pragma once

#include <functional>
#include <memory>

namespace platform {

// A repeating piece of work that runs until invalidated or destroyed.
class ScheduledTimer {
 public:
  virtual ~ScheduledTimer() = default;
  // No tick starts after the call. Idempotent, and safe from the tick itself. A background loop's
  // thread is joined only when the timer is destroyed.
  virtual void invalidate() = 0;
  virtual bool isValid() const = 0;
};

class Scheduler {
 public:
  // The scheduler over the platform's run loop (RepeatingTimer) and plain threads.
  static Scheduler& shared();
  virtual ~Scheduler() = default;

  // Calls `tick` on the main loop every `intervalSeconds`, the first time one interval from now, as
  // RepeatingTimer does (see run_loop.h for what a tolerance allows). Create and destroy the timer on
  // the main thread.
  virtual std::unique_ptr<ScheduledTimer> repeatOnMainLoop(double intervalSeconds, std::function<void()> tick,
                                                           double toleranceSeconds = 0) = 0;

  // Starts a background thread that calls `check` at once, then pauses `pauseSeconds` and repeats
  // until invalidated. For work that blocks (process searches, kills that wait) and must not hold up
  // the main loop. Invalidating wakes the pause; destroying the timer also joins the thread, so
  // destroy it on another thread than the loop's (the check itself may only invalidate it).
  virtual std::unique_ptr<ScheduledTimer> repeatOnThread(double pauseSeconds, std::function<void()> check) = 0;
  // As repeatOnThread, for a loop whose pause depends on what a round found: the thread calls
  // `round` at once, then pauses the seconds it returned, and repeats. A round that returns a
  // negative pause ends the loop, as invalidate() would.
  virtual std::unique_ptr<ScheduledTimer> loopOnThread(std::function<double()> round) = 0;
};

}  // namespace platform
