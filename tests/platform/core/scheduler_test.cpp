// The live scheduler's thread loops on real threads (what the watchdogs' and capture guards' loops
// run on), its main-loop timers on the real loop, and the fake's manual clock that the programs'
// tests drive.
#include "platform/scheduler.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "platform/run_loop.h"
#include "tests/support/fakes/fake_scheduler.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

bool waitFor(const std::function<bool()>& condition, std::chrono::milliseconds limit = 5s) {
  const auto end = Clock::now() + limit;
  while (!condition()) {
    if (Clock::now() > end) return false;
    std::this_thread::sleep_for(1ms);
  }
  return true;
}

// A thread loop's first round comes at once, on another thread; a stop cuts the pause short, and
// a round that returns a negative pause ends the loop by itself.
TEST(LiveScheduler, ThreadLoopsRunAtOnceAndEndWithoutWaitingTheirPauseOut) {
  struct Case {
    const char* name;
    bool roundEndsIt;  // else the test destroys the loop during its pause
  };
  for (const auto& c : {Case{"destroyed during an hour's pause", false}, Case{"ended by its round", true}}) {
    SCOPED_TRACE(c.name);
    std::atomic<int> rounds{0};
    std::atomic<bool> otherThread{false};
    const auto caller = std::this_thread::get_id();
    auto loop = platform::Scheduler::shared().loopOnThread([&] {
      otherThread = std::this_thread::get_id() != caller;
      return ++rounds == 2 && c.roundEndsIt ? -1.0 : (rounds == 1 ? 0.0 : 3600.0);
    });
    ASSERT_TRUE(waitFor([&] { return rounds == 2; }));
    EXPECT_TRUE(otherThread);
    if (c.roundEndsIt) {
      EXPECT_TRUE(waitFor([&] { return !loop->isValid(); }));
    }
    const auto before = Clock::now();
    loop.reset();
    EXPECT_LT(Clock::now() - before, 30s) << "the pause is cut short";
    EXPECT_EQ(rounds, 2);
  }
}

TEST(LiveScheduler, AMainLoopTimerTicksOnTheLoopUntilInvalidated) {
  int ticks = 0;
  std::unique_ptr<platform::ScheduledTimer> timer;
  timer = platform::Scheduler::shared().repeatOnMainLoop(0.01, [&] {
    if (++ticks == 3) {
      timer->invalidate();
      platform::RunLoop::quit();
    }
  });
  platform::RepeatingTimer limit(5.0, [] { platform::RunLoop::quit(); });
  platform::RunLoop::run();
  EXPECT_EQ(ticks, 3);
  EXPECT_FALSE(timer->isValid());
}

// The fake runs what falls due in the order of the due times, each at its due time, including a
// timer a tick makes; a thread loop follows the pauses its rounds return.
TEST(FakeScheduler, RunsWhatFallsDueInOrderAtItsTime) {
  fakes::FakeScheduler clock;
  std::vector<std::string> runs;
  const auto note = [&](const char* name) { runs.push_back(name + std::string("@") + std::to_string(clock.now())); };
  std::unique_ptr<platform::ScheduledTimer> made;
  auto a = clock.repeatOnMainLoop(0.5, [&] {
    note("a");
    if (!made) made = clock.repeatOnMainLoop(0.125, [&] { note("made"); });
  });
  auto b = clock.repeatOnMainLoop(0.375, [&] { note("b"); }, 0.03);
  int round = 0;
  auto loop = clock.loopOnThread([&] {
    note("loop");
    return ++round < 3 ? 0.25 : -1.0;
  });
  clock.advance(1.0);
  EXPECT_EQ(runs, (std::vector<std::string>{"loop@0.000000", "loop@0.250000", "b@0.375000", "a@0.500000",
                                            "loop@0.500000", "made@0.625000", "b@0.750000", "made@0.750000",
                                            "made@0.875000", "a@1.000000", "made@1.000000"}));
  EXPECT_FALSE(loop->isValid()) << "its third round ended it";
  EXPECT_DOUBLE_EQ(clock.timers[1]->tolerance, 0.03);
  runs.clear();
  b.reset();
  made->invalidate();
  clock.advance(0.6);
  EXPECT_EQ(runs, std::vector<std::string>{"a@1.500000"}) << "destroyed and invalidated timers stop";
}

}  // namespace
