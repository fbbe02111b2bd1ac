// The watermark view ("managerView"): translucent, rotated text labels and images laid out on the
// nine-position grid of the reference screen, drawn with Pango and Cairo into a surface the caller
// provides (an image surface in tests, the overlay window's surface in the programs).
//
// The renderer keeps the shaped text of every label, so drawing costs only the painting; the one
// per-second date refresh reshapes the labels only when the formatted date differs from what they
// show. The caller asks needsRedraw() once per tick and calls render() only when it is true.
// Everything here runs on the main thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <cairo.h>

#include "watermark/color.h"
#include "watermark/image_loader.h"
#include "watermark/layout.h"
#include "watermark/text_composer.h"

namespace watermark {

class WatermarkPolicyData;

// How one overlay program builds and removes its watermark; each program's table
// (watermark/app/filigro.h, filigre.h) holds one. "log" is the system log, "print" standard output.
struct RendererDialect {
  std::chrono::milliseconds startPause;  // waited (RendererDependencies::pause) before a watermark is built
  const char* startLine;                 // log, when a watermark starts to be built
  bool printsScreen;                     // print the screen's width and right edge and the text's length
  const char* shownLine;                 // log, after beforeShow, once the watermark is built; null: none
  const char* stopLine;                  // log, at every stopWaterMark; null: none
};

constexpr bool isComplete(const RendererDialect& d) { return d.startLine && d.startPause.count() >= 0; }

struct RendererDependencies {
  IdentityTexts identity;
  // The current date in a UTS #35 pattern (current locale and time zone).
  std::function<std::string(const std::string& pattern)> formatDate;
  // Blocks the calling thread for a dialect's start pause.
  std::function<void(std::chrono::milliseconds)> pause;
  ImageLimits imageLimits;

  // The live system's identity items (for a system of major version `osMajorVersion`), ICU dates
  // and a sleeping pause.
  static RendererDependencies system(int osMajorVersion);
};

class WatermarkRenderer {
 public:
  // One text label of managerView. Frames are in screen coordinates (origin bottom-left, y up).
  struct TextLabel {
    std::int64_t position = 0;
    Rect frame;
    std::string text;
    double widestLine = 0;  // d: widest line of the text as first composed
    Size textSize;          // (fw, fh): the whole text as first composed
  };
  struct ImageView {
    std::int64_t position = 0;
    Rect frame;
    Size imageSize;  // 0 x 0 while no picture is available
  };

  // `policy` and `dialect` must outlive the renderer.
  WatermarkRenderer(WatermarkPolicyData& policy, const RendererDialect& dialect, RendererDependencies dependencies);
  ~WatermarkRenderer();
  WatermarkRenderer(const WatermarkRenderer&) = delete;
  WatermarkRenderer& operator=(const WatermarkRenderer&) = delete;

  // Builds managerView for a reference screen with frame `screen` (its size lays the grid out):
  // the text labels of the repeat pattern (none when sWMText is empty) and the images (none when
  // sImgPath is empty), after the dialect's start pause. `beforeShow` (a second-screen overlay
  // moves its window there) is called once the views are added, before the view is shown. The
  // caller sets its g_isProtectAppRunning.
  void startWaterMark(Rect screen, const std::function<void()>& beforeShow = {});
  // Removes managerView and everything in it.
  void stopWaterMark();
  // Adds one text label / one image at a position code to managerView (created if needed).
  void oneTextLabelAdd(std::int64_t nPosPoint);
  void oneImageLabelAdd(std::int64_t nPosPoint);
  // The per-tick date refresh: with a minute format only every 61st call formats the date; the
  // labels get sWMTextTempString, the separator, the date and the up separators.
  void printTimeOnWatermark();

  bool hasManagerView() const { return managerView_; }
  const std::vector<TextLabel>& textLabels() const { return labels_; }
  const std::vector<ImageView>& imageViews() const { return images_; }
  // Size of managerView: the reference screen's size.
  Size viewSize() const { return viewSize_; }

  // True when what render() would draw changed since the last render(): a watermark was built or
  // removed, a label's text changed, or a picture finished downloading (its views are then
  // re-laid out for the picture's size).
  bool needsRedraw();
  // Where the next render() repaints, in surface pixels (top-left origin) for a surface
  // `surfaceHeight` high: absent means the whole surface; after a date refresh only the areas the
  // changed labels can cover. Empty when nothing needs drawing.
  struct PixelRect {
    int x = 0, y = 0, width = 0, height = 0;
    bool operator==(const PixelRect&) const = default;
  };
  std::optional<std::vector<PixelRect>> pendingDamage(double surfaceHeight) const;
  // Makes the next render() repaint the whole surface (the window lost its contents).
  void invalidateAll() { markAllDirty(); }
  // Brings `surface` up to date: clears what changed and redraws managerView there (top-left
  // origin; the view's bottom edge is at `surfaceHeight`, by default an image surface's height or
  // else the view's). The surface must hold what the previous render() left in it. Clears the
  // needsRedraw state.
  void render(cairo_surface_t* surface, double surfaceHeight = -1);
  // Draws managerView onto `cr` without clearing; y is flipped within `surfaceHeight`.
  void draw(cairo_t* cr, double surfaceHeight) const;

 private:
  struct Shaped;
  struct LabelStyle;
  void relayoutImages();
  void markAllDirty();
  std::string composedText();
  void ensureImageSource();

  WatermarkPolicyData& policy_;
  const RendererDialect& dialect_;
  RendererDependencies dependencies_;
  std::unique_ptr<Shaped> shaped_;
  bool managerView_ = false;
  Size viewSize_;
  std::vector<TextLabel> labels_;
  std::vector<ImageView> images_;
  std::optional<std::string> composedDuringStart_;
  std::unique_ptr<ImageSource> imageSource_;
  std::string imageSourcePath_;
  ImagePtr laidOutImage_;
  bool dirty_ = false;
  bool fullDamage_ = false;
  std::vector<Rect> damage_;  // screen coordinates, y up; only used when !fullDamage_
};

}  // namespace watermark
