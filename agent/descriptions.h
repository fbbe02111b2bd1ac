// Textual forms of values in log lines, in the style the agent's log readers know:
// a list of texts is ["a", "b"], an absent value is nil.
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace wardhost {

// Appends the list's description to `text`.
inline void appendList(std::string& text, const std::vector<std::string>& items) {
  std::size_t size = 2;
  for (const auto& item : items) size += item.size() + 4;
  text.reserve(text.size() + size);
  text += '[';
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (i) text += ", ";
    text.append(1, '"').append(items[i]).append(1, '"');
  }
  text += ']';
}

inline std::string describeList(const std::vector<std::string>& items) {
  std::string text;
  appendList(text, items);
  return text;
}

inline std::string describeOptional(const std::optional<std::string>& value) {
  return value ? "Optional(\"" + *value + "\")" : "nil";
}

}  // namespace wardhost
