#include "handler_gate.h"

#include <boost/asio/post.hpp>

#include <algorithm>
#include <utility>

namespace platform::http::detail {

void HandlerGate::setLimit(int limit) {
  std::lock_guard lock(mutex_);
  limit_ = std::max(1, limit);
}

void HandlerGate::leave() {
  Waiting next;
  {
    std::lock_guard lock(mutex_);
    if (waiting_.empty()) {
      --active_;
      return;
    }
    next = std::move(waiting_.front());
    waiting_.pop_front();
  }
  // The slot passes to the waiting job, which runs on its connection's executor.
  boost::asio::post(next.executor, [this, job = std::move(next.job)] {
    job();
    leave();
  });
}

void HandlerGate::dropWaiting() {
  // Declared before the lock: the jobs (and the sessions they hold) go after it is released.
  std::deque<Waiting> dropped;
  std::lock_guard lock(mutex_);
  dropped.swap(waiting_);
}

}  // namespace platform::http::detail
