// Repeating timers with a tolerance on the real main loop: when their ticks run, and that timers due
// close together share a wake-up.
#include "platform/run_loop.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

double msBetween(Clock::time_point from, Clock::time_point to) {
  return std::chrono::duration<double, std::milli>(to - from).count();
}

// Runs the main loop until `done` holds after a tick (checked by the ticks themselves, which call
// stopIfDone) or two seconds have passed.
struct LoopRun {
  std::function<bool()> done;
  void stopIfDone() const {
    if (done()) platform::RunLoop::quit();
  }
  void run() const {
    platform::RepeatingTimer limit(2.0, [] { platform::RunLoop::quit(); });
    platform::RunLoop::run();
  }
};

TEST(RepeatingTimerTolerance, TimersDueWithinTheirWindowsRunInOneWakeUp) {
  // B falls due 25 ms after A, within A's 60 ms window: the loop wakes at the end of A's window and
  // runs both. Without a tolerance they would run 25 ms apart in every round. A loop held up past
  // A's due time but not B's (a loaded machine) runs A alone in that round, so most rounds, not
  // all, must share their wake-up.
  constexpr std::size_t kRounds = 5;
  constexpr int kAttempts = 5;
  for (int attempt = 0; attempt < kAttempts; ++attempt) {
    std::vector<Clock::time_point> a, b;
    LoopRun loop{[&] { return a.size() >= kRounds && b.size() >= kRounds; }};
    const auto startA = Clock::now();
    platform::RepeatingTimer timerA(0.1, [&] {
      a.push_back(Clock::now());
      loop.stopIfDone();
    }, 0.06);
    std::this_thread::sleep_for(25ms);
    const auto startB = Clock::now();
    platform::RepeatingTimer timerB(0.1, [&] {
      b.push_back(Clock::now());
      loop.stopIfDone();
    }, 0.06);
    // B must fall due inside A's window; a machine that stalled the test between the two starts
    // broke that, and the scenario runs again.
    if (msBetween(startA, startB) >= 50) continue;
    loop.run();

    ASSERT_GE(a.size(), kRounds);
    ASSERT_GE(b.size(), kRounds);
    std::size_t shared = 0;
    for (std::size_t k = 0; k < kRounds; ++k) {
      SCOPED_TRACE(k);
      // Never before their due times.
      EXPECT_GE(msBetween(startA, a[k]), 100.0 * static_cast<double>(k + 1));
      EXPECT_GE(msBetween(startB, b[k]), 100.0 * static_cast<double>(k + 1));
      // In the same wake-up as one of A's ticks: one dispatch after the other.
      const auto sameWakeUp = [&](Clock::time_point at) { return std::abs(msBetween(at, b[k])) < 10.0; };
      if (std::any_of(a.begin(), a.end(), sameWakeUp)) ++shared;
    }
    EXPECT_GE(shared, 3u) << "rounds in which B ran in A's wake-up, of " << kRounds;
    return;
  }
  FAIL() << "the two timers never started within 50 ms of each other in " << kAttempts << " attempts";
}

TEST(RepeatingTimerTolerance, TicksComeWithinTheirWindowsAndNeverEarly) {
  // Slack for the scheduler of a loaded machine: a tick must come this close to its window's end.
  constexpr double kSlackMs = 30;
  // A machine that holds the test up for longer than the slack makes a tick late (and the next one
  // follow it at once, as its window is still open); a case that shows that is run again. An early
  // tick is never the machine's doing and fails at once.
  constexpr int kAttempts = 3;
  const struct {
    double intervalMs;
    double toleranceMs;
    double firstTickBusyMs;  // how long the first tick holds the main thread
  } cases[] = {
      {50, 10, 0},
      {80, 40, 0},
      {60, 60, 0},    // as wide as the interval
      {50, 10, 120},  // busy for more than two intervals: the schedule starts again after it
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.intervalMs << " ms, tolerance " << c.toleranceMs << " ms, busy "
                                    << c.firstTickBusyMs << " ms");
    std::string lateness;  // what the last attempt found late, or empty
    for (int attempt = 0; attempt < kAttempts; ++attempt) {
      std::vector<Clock::time_point> ticks;
      LoopRun loop{[&] { return ticks.size() >= 5; }};
      const auto start = Clock::now();
      platform::RepeatingTimer timer(
          c.intervalMs / 1000, [&] {
            ticks.push_back(Clock::now());
            if (ticks.size() == 1 && c.firstTickBusyMs > 0) {
              std::this_thread::sleep_for(std::chrono::duration<double, std::milli>(c.firstTickBusyMs));
            }
            loop.stopIfDone();
          },
          c.toleranceMs / 1000);
      loop.run();
      ASSERT_GE(ticks.size(), 5u);

      // Tick k is due k intervals after the start. A tick held up by the busy main thread runs as
      // soon as the thread is free, once, and the schedule starts again from it.
      std::ostringstream late;
      auto origin = start;
      int k = 0;
      for (std::size_t i = 0; i < ticks.size(); ++i) {
        SCOPED_TRACE(i);
        if (i == 1 && c.firstTickBusyMs > 0) {
          const double wait = msBetween(ticks[0], ticks[1]);
          EXPECT_GE(wait, c.firstTickBusyMs);
          if (wait > c.firstTickBusyMs + kSlackMs) late << "tick 1 came " << wait << " ms after the busy one; ";
          origin = ticks[1];
          k = 0;
          continue;
        }
        ++k;
        // Clocks read a few microseconds apart: "early" means by more than that.
        const double delay = msBetween(origin, ticks[i]) - c.intervalMs * k;
        EXPECT_GE(delay, -0.05) << "early";
        if (delay > c.toleranceMs + kSlackMs) late << "tick " << i << " " << delay << " ms late; ";
        // Nothing missed is replayed in a burst.
        if (i > 0 && msBetween(ticks[i - 1], ticks[i]) < c.intervalMs - c.toleranceMs - kSlackMs) {
          late << "tick " << i << " " << msBetween(ticks[i - 1], ticks[i]) << " ms after the one before; ";
        }
      }
      lateness = late.str();
      if (lateness.empty()) break;
    }
    EXPECT_EQ(lateness, "") << "in each of " << kAttempts << " attempts";
  }
}

TEST(RepeatingTimerTolerance, InvalidatedInItsOwnTickItNeverRunsAgain) {
  int ticks = 0;
  std::unique_ptr<platform::RepeatingTimer> timer;
  timer = std::make_unique<platform::RepeatingTimer>(0.01, [&] {
    ++ticks;
    timer.reset();  // destroyed while it runs
  }, 0.005);
  platform::RepeatingTimer stop(0.1, [] { platform::RunLoop::quit(); });
  platform::RunLoop::run();
  EXPECT_EQ(ticks, 1);
}

}  // namespace
