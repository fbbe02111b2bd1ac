/*
 * Turns a check function into a repeating one, either on a platform timer or on a thread of its
 * own. In the thread variant, the loop and its callers share one stop flag, guarded by a mutex.
 * Invalidating sets the flag and wakes the pause; the destructor does the same and then joins.
 */
#include "watchdogs/check_scheduler.h"

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "platform/run_loop.h"

namespace watchdogs {
namespace {

class MainLoopTimer : public CheckTimer {
 public:
  MainLoopTimer(double intervalSeconds, std::function<void()> check) : timer_(intervalSeconds, std::move(check)) {}
  void invalidate() override { timer_.invalidate(); }

 private:
  platform::RepeatingTimer timer_;
};

class ThreadLoop : public CheckTimer {
 public:
  ThreadLoop(double pauseSeconds, std::function<void()> check)
      : pause_(std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::duration<double>(pauseSeconds))),
        check_(std::move(check)),
        thread_([this] { run(); }) {}

  ~ThreadLoop() override {
    invalidate();
    if (thread_.joinable()) thread_.join();
  }

  void invalidate() override {
    {
      // Setting the flag under the mutex keeps the loop from missing the wake-up between testing
      // the flag and going to sleep.
      std::lock_guard lock(mutex_);
      stopped_ = true;
    }
    wake_.notify_all();
  }

 private:
  void run() {
    std::unique_lock lock(mutex_);
    while (!stopped_) {
      // Unlocked while the check runs, because the check may call invalidate(), which locks this
      // same non-recursive mutex.
      lock.unlock();
      check_();
      lock.lock();
      // A pause that a stop request cuts short, so that the program ends without waiting it out.
      wake_.wait_for(lock, pause_, [this] { return stopped_; });
    }
  }

  // Counted from the end of a check: with a pause of 0.5 s, a check taking 0.2 s starts about
  // every 0.7 s.
  const std::chrono::nanoseconds pause_;
  const std::function<void()> check_;
  std::mutex mutex_;
  std::condition_variable wake_;
  bool stopped_ = false;
  std::thread thread_;  // last: started once everything it reads exists
};

class LiveScheduler : public CheckScheduler {
 public:
  std::unique_ptr<CheckTimer> repeatOnMainLoop(double intervalSeconds, std::function<void()> check) override {
    return std::make_unique<MainLoopTimer>(intervalSeconds, std::move(check));
  }
  std::unique_ptr<CheckTimer> repeatOnThread(double pauseSeconds, std::function<void()> check) override {
    return std::make_unique<ThreadLoop>(pauseSeconds, std::move(check));
  }
};

}  // namespace

CheckScheduler& CheckScheduler::live() {
  static LiveScheduler scheduler;
  return scheduler;
}

}  // namespace watchdogs
