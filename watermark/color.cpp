#include "watermark/color.h"

#include <cstdint>
#include <string>

namespace watermark {
namespace {

constexpr std::string_view kWhiteSpaceAndLineBreaks = " \t\n\r\v\f";

int hexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Number of code points of a UTF-8 text (a colour text counts characters, not bytes).
std::size_t characterCount(std::string_view text) {
  std::size_t count = 0;
  for (unsigned char c : text) count += (c & 0xC0) != 0x80;
  return count;
}

// Hexadecimal scan of upper-case text: skips leading blanks, accepts "0X", stops at the first
// character that is not a digit; 0 when there is none.
std::uint64_t scanHex(std::string_view text) {
  std::size_t i = 0;
  while (i < text.size() && kWhiteSpaceAndLineBreaks.find(text[i]) != std::string_view::npos) ++i;
  if (text.substr(i, 2) == "0X" && i + 2 < text.size() && hexDigit(text[i + 2]) >= 0) {
    i += 2;
  }
  std::uint64_t value = 0;
  for (; i < text.size() && hexDigit(text[i]) >= 0; ++i) value = value * 16 + static_cast<unsigned>(hexDigit(text[i]));
  return value;
}

}  // namespace

Color hexStringToUIColor(std::string_view hex) {
  const auto first = hex.find_first_not_of(kWhiteSpaceAndLineBreaks);
  if (first == std::string_view::npos) return kGray;
  hex = hex.substr(first, hex.find_last_not_of(kWhiteSpaceAndLineBreaks) - first + 1);
  std::string upper(hex);
  for (auto& c : upper) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 32);
  }
  std::string_view text(upper);
  if (!text.empty() && text.front() == '#') text.remove_prefix(1);
  if (characterCount(text) != 6) return kGray;
  const std::uint64_t rgb = scanHex(text);
  return Color{static_cast<double>((rgb >> 16) & 0xFF) / 255.0, static_cast<double>((rgb >> 8) & 0xFF) / 255.0,
               static_cast<double>(rgb & 0xFF) / 255.0, 1.0};
}

}  // namespace watermark
