// The date line of a watermark: the current date and time in a date pattern of Unicode Technical
// Standard #35 ("yyyy/MM/dd HH:mm"), in the current locale and time zone, through ICU.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>

namespace watermark {

class DateText {
 public:
  // A formatter for `pattern`; `locale` (an ICU locale id such as "en_US") and `timeZone` (an
  // Olson id such as "Europe/Berlin") default to the process's current ones.
  explicit DateText(const std::string& pattern, const std::optional<std::string>& locale = std::nullopt,
                    const std::optional<std::string>& timeZone = std::nullopt);
  ~DateText();
  DateText(const DateText&) = delete;
  DateText& operator=(const DateText&) = delete;

  // The formatted date; "" when the pattern cannot be used.
  std::string format(std::chrono::system_clock::time_point when) const;
  std::string now() const { return format(std::chrono::system_clock::now()); }
  const std::string& pattern() const { return pattern_; }

 private:
  struct Impl;
  std::string pattern_;
  std::unique_ptr<Impl> impl_;
};

}  // namespace watermark
