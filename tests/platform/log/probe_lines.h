// The lines log_probe writes in its "burst" mode, shared with the test that checks them.
#pragma once

#include <string>
#include <string_view>

namespace logprobe {

// Mostly short lines of varied length, and now and then one longer than a whole write batch.
inline std::string burstText(std::string_view tag, int index) {
  const std::size_t length = index % 250 == 249 ? 100000 : static_cast<std::size_t>(index) * 7919 % 300;
  std::string text = std::string(tag) + " " + std::to_string(index) + " ";
  for (std::size_t k = 0; k < length; ++k) text.push_back(static_cast<char>('a' + (index + k) % 26));
  return text;
}

// Most lines are printed; some go to the system log or the unified log, which write through.
inline std::string_view burstChannel(int index) {
  if (index % 100 == 10) return "log";
  if (index % 100 == 60) return "os_log";
  return "print";
}

}  // namespace logprobe
