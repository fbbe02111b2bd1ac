#include "event_loops.h"

#include <malloc.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <exception>
#include <functional>
#include <string>

#include "platform/log.h"

namespace platform::http::detail {
namespace {

// How long every thread of a loop may sit in one handler call before the loop gets another thread.
constexpr auto kStallTime = std::chrono::milliseconds(10);
// The watchdog looks this often while handlers run, and sleeps after this long without any.
constexpr auto kWatchPeriod = std::chrono::milliseconds(5);
constexpr int kQuietPeriodsBeforeSleep = 200;
// After a flood, freed memory goes back to the system at once and again this much later.
constexpr auto kSecondTrimDelay = std::chrono::seconds(2);
// Event loops at most, whatever the core count.
constexpr unsigned kMaxLoops = 4;

thread_local EventLoop* currentLoop = nullptr;

}  // namespace

// Looks at the loops every kWatchPeriod while handlers run; sleeps when none has run for a while,
// until a handler begins.
class Watchdog {
 public:
  void wakeIfSleeping() {
    if (sleeping_.load(std::memory_order_relaxed)) {
      std::lock_guard lock(mutex_);
      wake_ = true;
      condition_.notify_one();
    }
  }
  // Runs until stop(): adds a thread to any loop whose threads are all stuck in one call.
  void run(const std::vector<std::unique_ptr<EventLoop>>& loops, const std::function<void(EventLoop&)>& addThread) {
    std::vector<std::uint64_t> lastCalls(loops.size(), 0);
    std::vector<std::chrono::steady_clock::time_point> stuckSince(loops.size());
    std::vector<bool> stuck(loops.size(), false);
    int quietPeriods = 0;
    std::unique_lock lock(mutex_);
    while (!stopping_) {
      bool anyBusy = false;
      const auto now = std::chrono::steady_clock::now();
      for (std::size_t i = 0; i < loops.size(); ++i) {
        EventLoop& loop = *loops[i];
        const int busy = loop.busy.load();
        const auto calls = loop.calls.load();
        anyBusy = anyBusy || busy > 0 || calls != lastCalls[i];
        const bool saturated = busy > 0 && busy >= loop.running.load();
        if (!saturated || !stuck[i] || calls != lastCalls[i]) {
          stuck[i] = saturated;
          stuckSince[i] = now;
        } else if (now - stuckSince[i] >= kStallTime) {
          addThread(loop);
          stuck[i] = false;
        }
        lastCalls[i] = calls;
      }
      quietPeriods = anyBusy ? 0 : quietPeriods + 1;
      if (trimsLeft_ > 0 && now >= trimDue_) {
        // Once at once, and once more when the connections still closing have freed theirs.
        --trimsLeft_;
        trimDue_ = now + kSecondTrimDelay;
        lock.unlock();
        ::malloc_trim(0);
        lock.lock();
        continue;
      }
      if (quietPeriods < kQuietPeriodsBeforeSleep) {
        condition_.wait_for(lock, kWatchPeriod, [this] { return stopping_; });
      } else {
        sleeping_ = true;
        if (trimsLeft_ > 0) {
          condition_.wait_until(lock, trimDue_, [this] { return stopping_ || wake_; });
        } else {
          condition_.wait(lock, [this] { return stopping_ || wake_; });
        }
        sleeping_ = false;
        wake_ = false;
        quietPeriods = 0;
      }
    }
  }
  void stop() {
    std::lock_guard lock(mutex_);
    stopping_ = true;
    condition_.notify_one();
  }
  void reset() {
    std::lock_guard lock(mutex_);
    stopping_ = false;
  }
  void requestTrim() {
    std::lock_guard lock(mutex_);
    trimsLeft_ = 2;
    trimDue_ = std::chrono::steady_clock::now();
    wake_ = true;
    condition_.notify_one();
  }

 private:
  std::mutex mutex_;
  std::condition_variable condition_;
  std::atomic<bool> sleeping_{false};
  bool wake_ = false;
  bool stopping_ = false;
  int trimsLeft_ = 0;
  std::chrono::steady_clock::time_point trimDue_{};
};

BusyScope::BusyScope() : loop_(currentLoop) {
  if (!loop_) return;
  loop_->busy.fetch_add(1, std::memory_order_relaxed);
  loop_->calls.fetch_add(1, std::memory_order_relaxed);
  loop_->watchdog->wakeIfSleeping();
}

BusyScope::~BusyScope() {
  if (loop_) loop_->busy.fetch_sub(1, std::memory_order_relaxed);
}

EventLoops::EventLoops() : watchdog_(std::make_unique<Watchdog>()) {
  const unsigned cores = std::max(1u, std::thread::hardware_concurrency());
  for (unsigned i = 0; i < std::min(cores, kMaxLoops); ++i) {
    loops_.push_back(std::make_unique<EventLoop>());
    loops_.back()->watchdog = watchdog_.get();
  }
}

EventLoops::~EventLoops() = default;

EventLoop& EventLoops::next() { return *loops_[next_++ % loops_.size()]; }

void EventLoops::prepare() {
  watchdog_->reset();
  for (auto& loop : loops_) {
    loop->context.restart();
    work_.emplace_back(loop->context.get_executor());
  }
}

void EventLoops::start() {
  for (auto& loop : loops_) addThread(*loop);
  watchdogThread_ = std::thread([this] {
    watchdog_->run(loops_, [this](EventLoop& loop) { addThread(loop); });
  });
}

void EventLoops::returnFreeMemory() { watchdog_->requestTrim(); }

std::size_t EventLoops::stop(std::chrono::steady_clock::duration timeout) {
  work_.clear();
  watchdog_->stop();
  if (watchdogThread_.joinable()) watchdogThread_.join();
  // Handlers still running finish first, within the deadline.
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  const auto self = std::this_thread::get_id();
  const auto othersAlive = [&](EventLoop& loop) {
    std::lock_guard lock(loop.threadsMutex);
    const bool selfHere = std::any_of(loop.threads.begin(), loop.threads.end(),
                                      [&](const std::thread& t) { return t.get_id() == self; });
    return loop.alive.load() - (selfHere ? 1 : 0);
  };
  for (auto& loop : loops_) {
    while (othersAlive(*loop) > 0 && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
  }
  std::size_t stuck = 0;
  for (auto& loop : loops_) {
    const int left = othersAlive(*loop);
    const bool ended = left <= 0;
    if (!ended) stuck += static_cast<std::size_t>(left);
    for (;;) {
      std::thread thread;
      {
        std::lock_guard lock(loop->threadsMutex);
        if (loop->threads.empty()) break;
        thread = std::move(loop->threads.back());
        loop->threads.pop_back();
      }
      if (thread.get_id() == self || !ended) {
        thread.detach();
      } else {
        thread.join();
      }
    }
  }
  return stuck;
}

void EventLoops::addThread(EventLoop& loop) {
  loop.running.fetch_add(1);
  loop.alive.fetch_add(1);
  std::lock_guard lock(loop.threadsMutex);
  loop.threads.emplace_back(runThread, std::ref(loop));
}

void EventLoops::runThread(EventLoop& loop) {
  currentLoop = &loop;
  for (;;) {
    std::size_t ran = 0;
    try {
      ran = loop.context.run_one();
    } catch (const std::exception& error) {
      platform::log(std::string("HTTP server: uncaught error on a server thread: ") + error.what());
      continue;
    }
    if (ran == 0) break;  // stopped
    // A thread added while the others were stuck leaves once another one is free.
    int running = loop.running.load();
    if (running > 1 && running - loop.busy.load() > 1 && loop.running.compare_exchange_strong(running, running - 1)) {
      std::lock_guard lock(loop.threadsMutex);
      const auto self = std::find_if(loop.threads.begin(), loop.threads.end(),
                                     [](const std::thread& t) { return t.get_id() == std::this_thread::get_id(); });
      if (self != loop.threads.end()) {
        self->detach();
        loop.threads.erase(self);
      }
      loop.alive.fetch_sub(1);
      return;
    }
  }
  loop.running.fetch_sub(1);
  loop.alive.fetch_sub(1);
}

}  // namespace platform::http::detail
