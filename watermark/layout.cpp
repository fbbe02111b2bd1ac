/*
 * Turns a position code into a grid cell, the cell into the item's centre, and the centre into a
 * frame; the policy decides which codes are drawn.
 */
#include "watermark/layout.h"

#include "watermark/policy_data.h"

namespace watermark {

std::int64_t positionRow(std::int64_t code) { return code / 3; }
std::int64_t positionColumn(std::int64_t code) { return code % 3; }

// On a screen 1200 wide, column 0 centres a 300-wide item at 200, a 600-wide one at 300 (left edge
// at 0) and a 1500-wide one at 600. Column 2 mirrors this.
double centerX(std::int64_t code, double itemWidth, double screenWidth) {
  const double w = screenWidth;
  const double d = itemWidth;
  switch (positionColumn(code)) {
    case 0:
      if (d <= w / 3) return w / 6;
      if (d <= w) return d / 2;
      return w / 2;
    case 2:
      if (d <= w / 3) return 5 * w / 6;
      if (d <= w) return w - d / 2;
      return w / 2;
    default:
      return w / 2;
  }
}

double centerY(std::int64_t code, double screenHeight) {
  switch (positionRow(code)) {
    case 0:
      return screenHeight / 6;
    case 2:
      return 5 * screenHeight / 6;
    default:
      return screenHeight / 2;
  }
}

Rect textLabelFrame(std::int64_t code, double widestLine, Size text, Size screen) {
  const double x = centerX(code, widestLine, screen.width);
  const double y = centerY(code, screen.height);
  // The extra 20 is not in the origin, so the frame grows rightwards and upwards only.
  return Rect{x - widestLine / 2, y - text.height / 2, text.width + 20, text.height + 20};
}

Rect imageFrame(std::int64_t code, Size image, Size screen) {
  const double x = centerX(code, image.width, screen.width);
  const double y = centerY(code, screen.height);
  return Rect{x - image.width / 2, y - image.height / 2, image.width + 20, image.height + 10};
}

std::vector<std::int64_t> textPositions(const WatermarkPolicyData& policy) {
  // The code is passed on unchecked; 9, for example, is row 3, column 0 and lands middle left.
  if (!policy.bWMTextRepeat) return {policy.nWMTextPosition};
  switch (policy.bWMTextModeRepeat) {
    case 0:
      return {0, 1, 2, 3, 4, 5, 6, 7, 8};
    case 1:
      return {0, 2, 6, 8};
    default:
      // An unknown mode draws no text label.
      return {};
  }
}

std::vector<std::int64_t> imagePositions(const WatermarkPolicyData& policy) {
  if (!policy.bWMImageRepeat) return {policy.nWMImgPosition};
  return {0, 1, 2, 3, 4, 5, 6, 7, 8};
}

}  // namespace watermark
