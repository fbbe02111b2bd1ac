// Colours of the watermark text, read from "#RRGGBB" texts.
#pragma once

#include <string_view>

namespace watermark {

struct Color {
  double red = 0;
  double green = 0;
  double blue = 0;
  double alpha = 1;
  bool operator==(const Color&) const = default;
};

// The platform's grey: 50% white, opaque.
inline constexpr Color kGray{0.5, 0.5, 0.5, 1};

// Reads a colour text: white space and line breaks trimmed from both ends, upper-cased, one
// leading "#" removed. Exactly six characters left are read as a hexadecimal number (an optional
// "0X" prefix, then digits up to the first non-hexadecimal character; none gives 0, i.e. black)
// whose bits 16-23, 8-15 and 0-7 are red, green and blue. Any other length gives kGray.
Color hexStringToUIColor(std::string_view hex);

}  // namespace watermark
