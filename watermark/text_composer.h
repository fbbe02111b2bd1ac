// The text of a watermark label: the main text, the identity items, the date line and the
// separators that shift it up or down.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

namespace watermark {

class WatermarkPolicyData;

// The workstation's identity items that a label may show.
struct IdentityTexts {
  std::function<std::string()> ipAddress;                  // "127.0.0.1" when none
  std::function<std::optional<std::string>()> macAddress;  // absent when none
  // The live system's IP and MAC routines, for a system of major version `osMajorVersion` (the
  // program's setting).
  static IdentityTexts system(int osMajorVersion);
};

// Separator counts from a policy are capped here: more lines than this only push the text off
// every screen, and an unbounded count would let one policy value exhaust memory.
inline constexpr std::int64_t kMaxSeparatorRepeat = 1000;

// `separator` repeated `count` times (negative counts as 0, capped at kMaxSeparatorRepeat).
std::string repeatedSeparator(const std::string& separator, std::int64_t count);

struct ComposedText {
  std::string text;  // the label's text: down separators, main text, items, date format, up separators
  std::string base;  // the text without the date line and the trailing separators (sWMTextTempString)
};

// Composes a label's text from the policy. The date line holds the date format itself until the
// first refresh, so the label is sized for a formatted date.
ComposedText composeText(const WatermarkPolicyData& policy, const IdentityTexts& identity);

// A label's text after a date refresh: base, separator, date, up separators.
std::string textWithDate(const WatermarkPolicyData& policy, const std::string& base, const std::string& date);

}  // namespace watermark
