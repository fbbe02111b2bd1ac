#include "platform/scheduler.h"

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "platform/run_loop.h"

namespace platform {
namespace {

class MainLoopTimer : public ScheduledTimer {
 public:
  MainLoopTimer(double intervalSeconds, std::function<void()> tick, double toleranceSeconds)
      : timer_(intervalSeconds, std::move(tick), toleranceSeconds) {}
  void invalidate() override { timer_.invalidate(); }
  bool isValid() const override { return timer_.isValid(); }

 private:
  RepeatingTimer timer_;
};

class ThreadLoop : public ScheduledTimer {
 public:
  explicit ThreadLoop(std::function<double()> round) : round_(std::move(round)), thread_([this] { run(); }) {}

  ~ThreadLoop() override {
    invalidate();
    if (thread_.joinable()) thread_.join();
  }

  void invalidate() override {
    {
      std::lock_guard lock(mutex_);
      stopped_ = true;
    }
    wake_.notify_all();
  }

  bool isValid() const override {
    std::lock_guard lock(mutex_);
    return !stopped_;
  }

 private:
  void run() {
    std::unique_lock lock(mutex_);
    while (!stopped_) {
      lock.unlock();
      const double seconds = round_();
      lock.lock();
      if (seconds < 0) {
        stopped_ = true;
        break;
      }
      const auto pause = std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::duration<double>(seconds));
      // A pause that a stop request cuts short, so that the program ends without waiting it out.
      wake_.wait_for(lock, pause, [this] { return stopped_; });
    }
  }

  const std::function<double()> round_;
  mutable std::mutex mutex_;
  std::condition_variable wake_;
  bool stopped_ = false;
  std::thread thread_;  // last: started once everything it reads exists
};

class LiveScheduler : public Scheduler {
 public:
  std::unique_ptr<ScheduledTimer> repeatOnMainLoop(double intervalSeconds, std::function<void()> tick,
                                                   double toleranceSeconds) override {
    return std::make_unique<MainLoopTimer>(intervalSeconds, std::move(tick), toleranceSeconds);
  }
  std::unique_ptr<ScheduledTimer> repeatOnThread(double pauseSeconds, std::function<void()> check) override {
    return std::make_unique<ThreadLoop>([pauseSeconds, check = std::move(check)] {
      check();
      return pauseSeconds;
    });
  }
  std::unique_ptr<ScheduledTimer> loopOnThread(std::function<double()> round) override {
    return std::make_unique<ThreadLoop>(std::move(round));
  }
};

}  // namespace

Scheduler& Scheduler::shared() {
  static LiveScheduler scheduler;
  return scheduler;
}

}  // namespace platform
