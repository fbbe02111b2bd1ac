// An overlay window whose content is an image surface; it records the frames and showings asked of it.
#pragma once

#include <cairo.h>

#include <algorithm>
#include <cstdint>
#include <optional>
#include <vector>

#include "platform/overlay_window.h"

namespace fakes {

class FakeOverlayWindow : public platform::OverlayWindow {
 public:
  FakeOverlayWindow() { resize(); }
  ~FakeOverlayWindow() override { cairo_surface_destroy(surface_); }
  FakeOverlayWindow(const FakeOverlayWindow&) = delete;
  FakeOverlayWindow& operator=(const FakeOverlayWindow&) = delete;

  // A new size gives a new, empty surface and calls the content-lost handler, as the real window does.
  void setFrame(const platform::ScreenRect& frame) override {
    const bool resized = frame.width != frame_.width || frame.height != frame_.height;
    frame_ = frame;
    frames.push_back(frame);
    if (resized) {
      resize();
      if (lost_) lost_();
    }
  }
  platform::ScreenRect frame() const override { return frame_; }
  void setLevel(platform::WindowLevel level) override { level_ = level; }
  platform::WindowLevel level() const override { return level_; }
  cairo_surface_t* contentSurface() override { return surface_; }
  void showContent(const std::optional<std::vector<platform::PixelRect>>& areas) override { shown.push_back(areas); }
  void setContentLostHandler(ContentLostHandler handler) override { lost_ = std::move(handler); }

  // Whether any pixel of the content is not fully transparent.
  bool hasInk() {
    cairo_surface_flush(surface_);
    const int stride = cairo_image_surface_get_stride(surface_);
    const unsigned char* data = cairo_image_surface_get_data(surface_);
    for (int y = 0; y < cairo_image_surface_get_height(surface_); ++y) {
      const auto* row = reinterpret_cast<const std::uint32_t*>(data + y * stride);
      for (int x = 0; x < cairo_image_surface_get_width(surface_); ++x) {
        if (row[x] >> 24) return true;
      }
    }
    return false;
  }

  std::vector<platform::ScreenRect> frames;                            // every setFrame, in order
  std::vector<std::optional<std::vector<platform::PixelRect>>> shown;  // every showContent (areas, or all)

 private:
  void resize() {
    if (surface_) cairo_surface_destroy(surface_);
    surface_ = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, std::max(frame_.width, 1), std::max(frame_.height, 1));
  }
  platform::ScreenRect frame_{0, 0, 1, 1};
  platform::WindowLevel level_ = platform::WindowLevel::Normal;
  cairo_surface_t* surface_ = nullptr;
  ContentLostHandler lost_;
};

}  // namespace fakes
