// Where watermark labels and images go: a grid of nine positions on the reference screen.
//
// Coordinates are those of the screen with the origin at the bottom-left corner and y growing
// upwards; the renderer turns them into the drawing surface's top-left coordinates.
#pragma once

#include <cstdint>
#include <vector>

namespace watermark {

struct Size {
  double width = 0;
  double height = 0;
  bool operator==(const Size&) const = default;
};

struct Rect {
  double x = 0;  // left edge
  double y = 0;  // bottom edge
  double width = 0;
  double height = 0;
  bool operator==(const Rect&) const = default;
};

class WatermarkPolicyData;

// Row and column of a position code: code / 3 and code % 3, truncating toward zero (so -1 is row 0,
// column -1). Rows other than 0 and 2 are the middle row, columns other than 0 and 2 the centre.
std::int64_t positionRow(std::int64_t code);
std::int64_t positionColumn(std::int64_t code);

// Horizontal centre of an item `itemWidth` wide: columns 0 and 2 hug their third of the screen,
// move inwards to keep a wider item on screen, and centre an item wider than the screen.
double centerX(std::int64_t code, double itemWidth, double screenWidth);
// Vertical centre: H/6 for row 0, 5H/6 for row 2, H/2 otherwise.
double centerY(std::int64_t code, double screenHeight);

// Frame of a text label whose widest line is `widestLine` and whose whole text measures `text`:
// origin (x - widestLine/2, y - text.height/2), size (text.width + 20, text.height + 20).
Rect textLabelFrame(std::int64_t code, double widestLine, Size text, Size screen);
// Frame of an image view: origin (x - w/2, y - h/2), size (w + 20, h + 10).
Rect imageFrame(std::int64_t code, Size image, Size screen);

// Position codes that get a text label / an image, in drawing order.
std::vector<std::int64_t> textPositions(const WatermarkPolicyData& policy);
std::vector<std::int64_t> imagePositions(const WatermarkPolicyData& policy);

}  // namespace watermark
