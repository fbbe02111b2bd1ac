// Outside text (a method, a path, an interface name, an error) as it may appear in a log line.
// Internal to the HTTP server implementation.
#pragma once

#include <chrono>
#include <cstddef>
#include <mutex>
#include <string>
#include <string_view>

#include "platform/log.h"
#include "platform/text.h"

namespace platform::http::detail {

// Longest outside text copied into a log line.
inline constexpr std::size_t kMaxLoggedChars = 200;

// Control characters escaped and text past kMaxLoggedChars cut with its length noted, so a peer can
// neither forge log lines nor flood the log.
inline std::string loggable(std::string_view text) { return platform::escapedForLog(text, kMaxLoggedChars); }

// A log line that comes at most once a second, telling how many were left out in between: for
// what a flood repeats (failed accepts, refused connections).
class RateLimitedLog {
 public:
  void operator()(const std::string& line) {
    const auto now = std::chrono::steady_clock::now();
    std::size_t skipped = 0;
    {
      std::lock_guard lock(mutex_);
      if (last_ != std::chrono::steady_clock::time_point{} && now - last_ < std::chrono::seconds(1)) {
        ++skipped_;
        return;
      }
      last_ = now;
      std::swap(skipped, skipped_);
    }
    platform::log(skipped == 0 ? line : line + " (" + std::to_string(skipped) + " more since the last such line)");
  }

 private:
  std::mutex mutex_;
  std::chrono::steady_clock::time_point last_{};
  std::size_t skipped_ = 0;
};

}  // namespace platform::http::detail
