// Reading text off screenshots: the dark pixels ("ink") of an area, the text lines they form, and a
// comparison with a reference rendering of the expected text made here with Pango. A line drawn in
// another face, or as empty boxes where a font lacks the glyphs, does not compare as alike.
#pragma once

#include <cairo.h>

#include <cstdint>
#include <string>
#include <vector>

namespace alertstest {

struct Box {
  int x = 0, y = 0, width = 0, height = 0;
  int right() const { return x + width; }
  int bottom() const { return y + height; }
  bool contains(int px, int py) const { return px >= x && px < right() && py >= y && py < bottom(); }
};

struct Rgb {
  int r = 0, g = 0, b = 0;
};

// A PNG screenshot.
class Shot {
 public:
  explicit Shot(const std::string& png);
  ~Shot();
  Shot(const Shot&) = delete;
  Shot& operator=(const Shot&) = delete;
  bool valid() const;
  cairo_surface_t* surface() const { return surface_; }
  // The bounding box of the pixels within `tolerance` of `colour` inside `area` (empty when none).
  Box boxOf(Rgb colour, const Box& area, int tolerance = 12) const;
  int count(Rgb colour, const Box& area, int tolerance = 12) const;

 private:
  cairo_surface_t* surface_;
};

// Pixels darker than the background: text on a light window.
class Mask {
 public:
  Mask() = default;
  Mask(int width, int height) : width_(width), height_(height), bits_(static_cast<std::size_t>(width * height)) {}
  // The ink of `area` of `surface`, leaving out the `excluded` boxes (in surface coordinates).
  static Mask inkOf(cairo_surface_t* surface, const Box& area, const std::vector<Box>& excluded = {});

  int width() const { return width_; }
  int height() const { return height_; }
  bool at(int x, int y) const { return x >= 0 && y >= 0 && x < width_ && y < height_ && bits_[index(x, y)]; }
  void set(int x, int y) { bits_[index(x, y)] = 1; }
  int count() const;
  Box bounds() const;  // of the ink; empty when there is none
  Mask crop(const Box& box) const;
  // Bands of rows with ink, separated by at least two empty rows: the text lines, top to bottom,
  // each as the bounds of its ink.
  std::vector<Box> lines() const;

 private:
  std::size_t index(int x, int y) const { return static_cast<std::size_t>(y * width_ + x); }
  int width_ = 0, height_ = 0;
  std::vector<std::uint8_t> bits_;
};

// The ink of `text` drawn by Pango in `family` at `pixels` (absolute size), cropped to its bounds.
// Without `fallback`, characters the face lacks are drawn as Pango's boxes.
Mask renderText(const std::string& text, const std::string& family, int pixels, bool bold, bool fallback = true);

// How alike two cropped inks are, from 0 to 1: the share of each one's ink that lies within one
// pixel of the other's, the smaller of the two; 0 when their sizes differ by more than a hinting
// difference explains.
double likeness(const Mask& a, const Mask& b);

}  // namespace alertstest
