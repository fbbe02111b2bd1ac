// The clock and the durations of the connections' time limits. Internal to the HTTP server
// implementation.
#pragma once

#include <time.h>

#include <chrono>

namespace platform::http::detail {

// Connection deadlines are seconds long: the coarse monotonic clock (a few milliseconds of
// resolution) serves them and costs less to read than the precise one, on every step of every
// exchange.
struct CoarseClock {
  using duration = std::chrono::nanoseconds;
  using rep = duration::rep;
  using period = duration::period;
  using time_point = std::chrono::time_point<CoarseClock>;
  static constexpr bool is_steady = true;
  static time_point now() noexcept {
    timespec now{};
    ::clock_gettime(CLOCK_MONOTONIC_COARSE, &now);
    return time_point(std::chrono::seconds(now.tv_sec) + std::chrono::nanoseconds(now.tv_nsec));
  }
};

// A limit given in seconds (Limits, the ping interval) as a duration.
inline std::chrono::steady_clock::duration seconds(double value) {
  return std::chrono::duration_cast<std::chrono::steady_clock::duration>(std::chrono::duration<double>(value));
}

}  // namespace platform::http::detail
