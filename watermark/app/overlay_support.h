// Pieces the overlay controller is built from: what the running-application list says,
// force-terminating by identifier, which screen gets what, and bringing the window's content up to
// date.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/overlay_window.h"
#include "platform/screen.h"
#include "platform/workspace.h"
#include "watermark/layout.h"
#include "watermark/renderer.h"

namespace watermark {

// Seconds between two ticks of an overlay's loop.
inline constexpr double kTickInterval = 1.0;
// How long a screen change blocks before the window follows it.
inline constexpr std::chrono::milliseconds kScreenChangeWait{2000};

// Whether an application runs whose lower-cased identifier is an entry of `protectAppList` (which
// holds lower-case entries). Applications without an identifier are skipped.
bool protectedAppRunning(const platform::RunningApplications& applications,
                         const std::vector<std::string>& protectAppList);
// Whether an application runs with exactly `identifier`.
bool isRunning(const platform::RunningApplications& applications, std::string_view identifier);

// The instances of the own application that started before the calling process (by start time,
// then pid, so two instances started at the same moment agree on which one is newer). Without the
// caller's own entry, every other instance counts as older.
platform::RunningApplications olderInstances(const platform::RunningApplications& instances);

// Force-terminates every running application with exactly `identifier` (not the caller).
void forceTerminateAll(platform::Workspace& workspace, const std::string& identifier);

// The argument list as plain text: ["a", "b"].
std::string describeArguments(const std::vector<std::string>& arguments);

// A screen frame (top-left origin) in the watermark's coordinates: origin bottom-left of the main
// screen, y up. Only the size lays the watermark out.
Rect toWatermarkRect(const platform::ScreenRect& frame, const std::optional<platform::Screen>& mainScreen);

// The main screen itself (Filigro's watermark layout).
std::optional<platform::Screen> theMainScreen(const std::vector<platform::Screen>& screens,
                                              const std::optional<platform::Screen>& mainScreen);
// The first screen, in the platform's order, that is the main screen (Filigro's window).
std::optional<platform::Screen> firstMainScreen(const std::vector<platform::Screen>& screens,
                                                const std::optional<platform::Screen>& mainScreen);
// The first screen that is not the main screen, or the first screen when there is no main screen
// (Filigre's window).
std::optional<platform::Screen> firstOtherScreen(const std::vector<platform::Screen>& screens,
                                                 const std::optional<platform::Screen>& mainScreen);
// The last screen that is not the main screen (Filigre's watermark layout).
std::optional<platform::Screen> lastOtherScreen(const std::vector<platform::Screen>& screens,
                                                const std::optional<platform::Screen>& mainScreen);

// Keeps the overlay window's content in step with the renderer: draws only when the renderer has
// something new, and only the areas that changed.
class OverlayCanvas {
 public:
  OverlayCanvas(WatermarkRenderer& renderer, platform::OverlayWindow* window);
  OverlayCanvas(const OverlayCanvas&) = delete;
  OverlayCanvas& operator=(const OverlayCanvas&) = delete;

  void display();
  // How often display() drew something.
  std::uint64_t renders() const { return renders_; }

 private:
  WatermarkRenderer& renderer_;
  platform::OverlayWindow* window_;
  std::uint64_t renders_ = 0;
};

}  // namespace watermark
