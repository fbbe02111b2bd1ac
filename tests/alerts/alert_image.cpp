/*
 * Reduces parts of a cairo image to masks of dark pixels and scores how well two masks agree.
 * Screenshot text goes through Mask::inkOf, is split by lines() and cut out with crop(); the
 * expected text takes the same inkOf threshold inside renderText, and likeness() compares the two.
 * Pixel reads go through forEachPixel, which clips to the surface. Boxes from Shot are in surface
 * coordinates, while a Mask counts from the top-left corner of its own area, so a line's box needs
 * the area's origin added to find it on the screen.
 */
#include "tests/alerts/alert_image.h"

#include <pango/pangocairo.h>

#include <algorithm>
#include <cstddef>
#include <cstdlib>

namespace alertstest {
namespace {

// Luminance below this is ink: anti-aliased text on the light theme background (about 245).
constexpr int kInkLuminance = 150;

// The weights add up to 1000, so the result stays within 0 to 255. Dark colours count as ink too,
// not just black: (0, 122, 255) gives 100684 / 1000 = 100.
int luminance(std::uint32_t pixel) {
  const int r = (pixel >> 16) & 0xff, g = (pixel >> 8) & 0xff, b = pixel & 0xff;
  return (299 * r + 587 * g + 114 * b) / 1000;
}

// Needs a surface with 32-bit pixels. The area may hang over the edges: with x = -5 and width 10
// only columns 0 to 4 are visited. `visit` gets surface coordinates, not ones relative to the
// area.
template <typename F>
void forEachPixel(cairo_surface_t* surface, const Box& area, F visit) {
  cairo_surface_flush(surface);
  const int width = cairo_image_surface_get_width(surface);
  const int height = cairo_image_surface_get_height(surface);
  const int stride = cairo_image_surface_get_stride(surface);
  const unsigned char* data = cairo_image_surface_get_data(surface);
  for (int y = std::max(area.y, 0); y < std::min(area.bottom(), height); ++y) {
    // The stride is in bytes and can include padding, so the row is found on the byte pointer
    // before the cast to pixels.
    const auto* row = reinterpret_cast<const std::uint32_t*>(data + static_cast<std::ptrdiff_t>(y) * stride);
    for (int x = std::max(area.x, 0); x < std::min(area.right(), width); ++x) visit(x, y, row[x]);
  }
}

// The tolerance holds for each channel separately, and alpha is ignored: at 12, (10, 110, 245)
// still matches (0, 122, 255).
bool near(std::uint32_t pixel, Rgb colour, int tolerance) {
  const int r = (pixel >> 16) & 0xff, g = (pixel >> 8) & 0xff, b = pixel & 0xff;
  return std::abs(r - colour.r) <= tolerance && std::abs(g - colour.g) <= tolerance &&
         std::abs(b - colour.b) <= tolerance;
}

// The share of `a`'s ink with ink of `b` within one pixel.
double covered(const Mask& a, const Mask& b) {
  int inside = 0, total = 0;
  for (int y = 0; y < a.height(); ++y) {
    for (int x = 0; x < a.width(); ++x) {
      if (!a.at(x, y)) continue;
      ++total;
      bool found = false;
      for (int dy = -1; dy <= 1 && !found; ++dy) {
        // Neighbours may fall outside `b`; at() answers false there, so edge pixels need no
        // special case.
        for (int dx = -1; dx <= 1 && !found; ++dx) found = b.at(x + dx, y + dy);
      }
      inside += found;
    }
  }
  return total == 0 ? 0 : static_cast<double>(inside) / total;
}

}  // namespace

// On failure cairo hands back an error surface rather than null, which is why valid() asks for its
// status and the destructor needs no check.
Shot::Shot(const std::string& png) : surface_(cairo_image_surface_create_from_png(png.c_str())) {}
Shot::~Shot() { cairo_surface_destroy(surface_); }
bool Shot::valid() const { return cairo_surface_status(surface_) == CAIRO_STATUS_SUCCESS; }

Box Shot::boxOf(Rgb colour, const Box& area, int tolerance) const {
  if (!valid()) return {};
  // The edges start inside out, so the first match sets all four and no match leaves right < left.
  // They are inclusive: a single match at x = 7 gives width 7 - 7 + 1 = 1.
  int left = area.right(), top = area.bottom(), right = area.x - 1, bottom = area.y - 1;
  forEachPixel(surface_, area, [&](int x, int y, std::uint32_t pixel) {
    if (!near(pixel, colour, tolerance)) return;
    left = std::min(left, x), right = std::max(right, x), top = std::min(top, y), bottom = std::max(bottom, y);
  });
  if (right < left) return {};
  return {left, top, right - left + 1, bottom - top + 1};
}

int Shot::count(Rgb colour, const Box& area, int tolerance) const {
  if (!valid()) return 0;
  int n = 0;
  forEachPixel(surface_, area, [&](int, int, std::uint32_t pixel) { n += near(pixel, colour, tolerance); });
  return n;
}

Mask Mask::inkOf(cairo_surface_t* surface, const Box& area, const std::vector<Box>& excluded) {
  // The mask has the full size of the area even if the surface failed to load or covers only part
  // of it; those pixels stay without ink.
  Mask mask(area.width, area.height);
  if (cairo_surface_status(surface) != CAIRO_STATUS_SUCCESS) return mask;
  forEachPixel(surface, area, [&](int x, int y, std::uint32_t pixel) {
    if (luminance(pixel) >= kInkLuminance) return;
    for (const Box& box : excluded) {
      if (box.contains(x, y)) return;
    }
    mask.set(x - area.x, y - area.y);
  });
  return mask;
}

int Mask::count() const { return static_cast<int>(std::count(bits_.begin(), bits_.end(), 1)); }

Box Mask::bounds() const {
  int left = width_, top = height_, right = -1, bottom = -1;
  for (int y = 0; y < height_; ++y) {
    for (int x = 0; x < width_; ++x) {
      if (!at(x, y)) continue;
      left = std::min(left, x), right = std::max(right, x), top = std::min(top, y), bottom = std::max(bottom, y);
    }
  }
  if (right < 0) return {};
  return {left, top, right - left + 1, bottom - top + 1};
}

// Parts of `box` outside the mask come out as empty pixels, and the result always has the size of
// `box`.
Mask Mask::crop(const Box& box) const {
  Mask out(box.width, box.height);
  for (int y = 0; y < box.height; ++y) {
    for (int x = 0; x < box.width; ++x) {
      if (at(box.x + x, box.y + y)) out.set(x, y);
    }
  }
  return out;
}

std::vector<Box> Mask::lines() const {
  std::vector<Box> lines;
  // `start` is the first ink row of the open band, or -1 when none is open; `lastInk` is its
  // latest.
  int start = -1, lastInk = -1;
  auto finishLine = [&] {
    Box band{0, start, width_, lastInk - start + 1};
    const Box ink = crop(band).bounds();
    // The crop's rows count from `start`, so that is added back; its columns already match, as the
    // band begins at x = 0.
    lines.push_back({ink.x, start + ink.y, ink.width, ink.height});
  };
  for (int y = 0; y < height_; ++y) {
    bool ink = false;
    for (int x = 0; x < width_ && !ink; ++x) ink = at(x, y);
    if (!ink) continue;
    // Ink in rows 10 and 12 stays one line (difference 2, one empty row); rows 10 and 13 are
    // split. This tolerates a single-row gap within a line.
    if (start >= 0 && y - lastInk > 2) {
      finishLine();
      start = -1;
    }
    if (start < 0) start = y;
    lastInk = y;
  }
  // The last line has no later ink row to close it.
  if (start >= 0) finishLine();
  return lines;
}

Mask renderText(const std::string& text, const std::string& family, int pixels, bool bold, bool fallback) {
  const int width = 2000, height = pixels * 3;
  cairo_surface_t* surface = cairo_image_surface_create(CAIRO_FORMAT_RGB24, width, height);
  cairo_t* cr = cairo_create(surface);
  // What GTK draws with on an X server without font settings: grey anti-aliasing, full hinting
  // (cairo's default for X surfaces) and whole-pixel advances.
  cairo_font_options_t* options = cairo_font_options_create();
  cairo_font_options_set_antialias(options, CAIRO_ANTIALIAS_GRAY);
  cairo_font_options_set_hint_style(options, CAIRO_HINT_STYLE_FULL);
  cairo_font_options_set_hint_metrics(options, CAIRO_HINT_METRICS_ON);
  cairo_set_font_options(cr, options);
  cairo_font_options_destroy(options);
  cairo_set_source_rgb(cr, 1, 1, 1);
  cairo_paint(cr);
  cairo_set_source_rgb(cr, 0, 0, 0);
  PangoLayout* layout = pango_cairo_create_layout(cr);
  PangoFontDescription* font = pango_font_description_new();
  pango_font_description_set_family(font, family.c_str());
  pango_font_description_set_weight(font, bold ? PANGO_WEIGHT_BOLD : PANGO_WEIGHT_NORMAL);
  // Absolute size is in device units times PANGO_SCALE, so the screen's resolution does not alter
  // it.
  pango_font_description_set_absolute_size(font, pixels * PANGO_SCALE);
  pango_layout_set_font_description(layout, font);
  if (!fallback) {
    PangoAttrList* attributes = pango_attr_list_new();
    // The list takes over the attribute, which spans the whole text by default; the layout keeps
    // its own reference to the list.
    pango_attr_list_insert(attributes, pango_attr_fallback_new(FALSE));
    pango_layout_set_attributes(layout, attributes);
    pango_attr_list_unref(attributes);
  }
  pango_layout_set_text(layout, text.c_str(), -1);
  // The margin keeps ink that overhangs the origin on the surface; the final crop removes it.
  cairo_move_to(cr, 10, pixels / 2.0);
  pango_cairo_show_layout(cr, layout);
  pango_font_description_free(font);
  g_object_unref(layout);
  cairo_destroy(cr);
  const Mask ink = Mask::inkOf(surface, {0, 0, width, height});
  cairo_surface_destroy(surface);
  return ink.crop(ink.bounds());
}

// Both masks are laid over each other at their top-left corners and no shift is tried, so crop
// them to their ink first.
double likeness(const Mask& a, const Mask& b) {
  if (a.count() == 0 || b.count() == 0) return 0;
  // The slack grows with the text: for widths up to 200 it is at most 3 + 4 = 7 pixels.
  const int widthSlack = 3 + std::max(a.width(), b.width()) / 50;
  if (std::abs(a.width() - b.width()) > widthSlack || std::abs(a.height() - b.height()) > 3) return 0;
  // One direction is not enough: thin strokes inside a solid block are fully covered, but most of
  // the block is not covered by them.
  return std::min(covered(a, b), covered(b, a));
}

}  // namespace alertstest
