// A scheduler on a manual clock: nothing runs by itself. advance() moves the clock and runs every
// tick that falls due on the way, in the order of their due times, each at its due time (a main-loop
// timer runs at the start of its tolerance window; a thread loop's first round is due when it is
// started). Every timer made is kept in `timers`, so a test can check its kind, interval and
// tolerance and fire one directly. All of it runs on the test's thread.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <vector>

#include "platform/scheduler.h"

namespace fakes {

class FakeScheduler : public platform::Scheduler {
 public:
  enum class Kind { MainLoop, Thread };
  struct Timer {
    Kind kind;
    double interval;  // a thread loop's pause: the one it was given, or the last a round returned
    double tolerance;
    std::function<double()> round;  // runs the tick, returns the pause to the next one
    double due;                     // clock time of the next tick
    bool valid = true;
    std::size_t runs = 0;

    // Runs the tick once, whatever the clock says.
    void tick() {
      ++runs;
      auto work = round;  // the tick may destroy the handle of its timer
      const double pause = work();
      if (pause < 0) valid = false;  // the loop ended itself
      else if (kind == Kind::Thread) interval = pause;
    }
  };

  std::unique_ptr<platform::ScheduledTimer> repeatOnMainLoop(double interval, std::function<void()> tick,
                                                             double tolerance = 0) override {
    return add(Kind::MainLoop, interval, tolerance, every(interval, std::move(tick)), now_ + interval);
  }
  std::unique_ptr<platform::ScheduledTimer> repeatOnThread(double pause, std::function<void()> check) override {
    return add(Kind::Thread, pause, 0, every(pause, std::move(check)), now_);
  }
  std::unique_ptr<platform::ScheduledTimer> loopOnThread(std::function<double()> round) override {
    return add(Kind::Thread, 0, 0, std::move(round), now_);
  }

  double now() const { return now_; }

  // Moves the clock `seconds` on, running each tick due by then at its due time; a tick may make or
  // invalidate timers, and one made by a tick runs in the same call when it falls due in time.
  void advance(double seconds) {
    const double end = now_ + seconds;
    while (Timer* next = nextDue(end)) {
      now_ = next->due;
      next->tick();
      next->due = now_ + (next->interval > 0 ? next->interval : 0.001);  // the live timers' 1 ms floor
    }
    now_ = end;
  }
  // Runs what is due now (a thread loop's first round, for one).
  void runDue() { advance(0); }

  // Runs timer `index` once, out of schedule, as a tick of it would; an invalidated one runs nothing.
  void fire(std::size_t index) {
    if (index < timers.size() && timers[index]->valid) timers[index]->tick();
  }

  // The timers that still run.
  std::size_t validCount() const {
    std::size_t n = 0;
    for (const auto& t : timers) n += t->valid ? 1 : 0;
    return n;
  }
  // The last timer of `kind` made; null when there is none.
  Timer* last(Kind kind) const {
    for (auto it = timers.rbegin(); it != timers.rend(); ++it) {
      if ((*it)->kind == kind) return it->get();
    }
    return nullptr;
  }

  std::vector<std::shared_ptr<Timer>> timers;  // in the order they were made

 private:
  struct Handle : platform::ScheduledTimer {
    explicit Handle(std::shared_ptr<Timer> t) : timer(std::move(t)) {}
    ~Handle() override { timer->valid = false; }  // destroying a timer stops it
    void invalidate() override { timer->valid = false; }
    bool isValid() const override { return timer->valid; }
    std::shared_ptr<Timer> timer;
  };

  static std::function<double()> every(double interval, std::function<void()> tick) {
    return [interval, tick = std::move(tick)] {
      tick();
      return interval;
    };
  }
  std::unique_ptr<platform::ScheduledTimer> add(Kind kind, double interval, double tolerance,
                                                std::function<double()> round, double due) {
    timers.push_back(std::make_shared<Timer>(Timer{kind, interval, tolerance, std::move(round), due}));
    return std::make_unique<Handle>(timers.back());
  }
  Timer* nextDue(double end) const {
    Timer* next = nullptr;
    for (const auto& t : timers) {
      if (t->valid && t->due <= end && (!next || t->due < next->due)) next = t.get();
    }
    return next;
  }

  double now_ = 0;
};

}  // namespace fakes
