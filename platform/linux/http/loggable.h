// Outside text (a method, a path, an interface name, an error) as it may appear in a log line.
// Internal to the HTTP server implementation.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace platform::http::detail {

// Longest outside text copied into a log line.
inline constexpr std::size_t kMaxLoggedChars = 200;

// Control characters become '?', and text past kMaxLoggedChars is cut and ends with "...", so a
// peer can neither forge log lines nor flood the log.
inline std::string loggable(std::string_view text) {
  std::string out;
  for (const char c : text.substr(0, kMaxLoggedChars)) {
    out.push_back(static_cast<unsigned char>(c) < 0x20 || c == 0x7f ? '?' : c);
  }
  if (text.size() > kMaxLoggedChars) out += "...";
  return out;
}

}  // namespace platform::http::detail
