// Lets at most a set number of request handlers run at once across the server. Internal to the
// HTTP server implementation.
#pragma once

#include <boost/asio/any_io_executor.hpp>

#include <deque>
#include <functional>
#include <mutex>

namespace platform::http::detail {

// A request that finds every slot taken waits in arrival order and runs on its connection's
// executor as soon as a handler finishes; waiting costs no thread.
class HandlerGate {
 public:
  using Job = std::function<void()>;

  // At least 1; takes effect for the requests that arrive afterwards.
  void setLimit(int limit);

  // Takes a slot and returns true (the caller runs its handler and then calls leave()), or queues
  // the job made by `makeJob` (run later on `executor`, leave() called for it) and returns false.
  template <class Executor, class MakeJob>
  bool enterOrQueue(const Executor& executor, MakeJob&& makeJob) {
    std::lock_guard lock(mutex_);
    if (active_ < limit_) {
      ++active_;
      return true;
    }
    waiting_.push_back({boost::asio::any_io_executor(executor), makeJob()});
    return false;
  }
  void leave();
  // Forgets the waiting jobs (the server is stopping).
  void dropWaiting();

 private:
  struct Waiting {
    boost::asio::any_io_executor executor;
    Job job;
  };
  std::mutex mutex_;
  int limit_ = 4;
  int active_ = 0;
  std::deque<Waiting> waiting_;
};

}  // namespace platform::http::detail
