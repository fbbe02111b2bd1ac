/*
 * Answers the controller's questions about running applications and screens, and keeps the
 * window's content current. The application and screen functions work on lists passed in by the
 * caller and keep no state, so one tick can judge everything from a single snapshot. The canvas
 * does hold state: it ties one renderer to one window and redraws when the renderer asks for it or
 * the window has lost its content.
 */
#include "watermark/app/overlay_support.h"

#include <algorithm>
#include <tuple>

#include "watermark/policy_data.h"

namespace watermark {

bool protectedAppRunning(const platform::RunningApplications& applications,
                         const std::vector<std::string>& protectAppList) {
  return std::any_of(applications.begin(), applications.end(), [&](const platform::RunningApplication& a) {
    return a.bundleIdentifier && std::find(protectAppList.begin(), protectAppList.end(),
                                           asciiLower(*a.bundleIdentifier)) != protectAppList.end();
  });
}

bool isRunning(const platform::RunningApplications& applications, std::string_view identifier) {
  // An application without an identifier holds an empty optional, which never equals a string, so
  // it needs no separate test.
  return std::any_of(applications.begin(), applications.end(),
                     [&](const platform::RunningApplication& a) { return a.bundleIdentifier == identifier; });
}

platform::RunningApplications olderInstances(const platform::RunningApplications& instances) {
  auto self = std::find_if(instances.begin(), instances.end(),
                           [](const platform::RunningApplication& a) { return a.isCurrentProcess(); });
  platform::RunningApplications older;
  for (const auto& instance : instances) {
    if (instance.isCurrentProcess()) continue;
    if (self == instances.end() ||
        std::tie(instance.startTime, instance.pid) < std::tie(self->startTime, self->pid)) {
      older.push_back(instance);
    }
  }
  return older;
}

void forceTerminateAll(platform::Workspace& workspace, const std::string& identifier) {
  for (const auto& application : workspace.runningApplicationsWithBundleIdentifier(identifier)) {
    if (!application.isCurrentProcess()) workspace.forceTerminate(application);
  }
}

std::string describeArguments(const std::vector<std::string>& arguments) {
  std::string text = "[";
  for (std::size_t i = 0; i < arguments.size(); ++i) {
    if (i) text += ", ";
    text += "\"" + arguments[i] + "\"";
  }
  return text + "]";
}

Rect toWatermarkRect(const platform::ScreenRect& frame, const std::optional<platform::Screen>& mainScreen) {
  // Both bottoms are measured downwards from the top. With a main screen at y 0 and height 900, a
  // frame at y 100 and height 600 ends at 700, so its y becomes 900 - 700 = 200. Without a main
  // screen the frame's own bottom is the base and y becomes 0.
  const double mainBottom = mainScreen ? mainScreen->frame.y + mainScreen->frame.height : frame.y + frame.height;
  return Rect{static_cast<double>(frame.x), mainBottom - (frame.y + frame.height), static_cast<double>(frame.width),
              static_cast<double>(frame.height)};
}

std::optional<platform::Screen> theMainScreen(const std::vector<platform::Screen>&,
                                              const std::optional<platform::Screen>& mainScreen) {
  return mainScreen;
}

std::optional<platform::Screen> firstMainScreen(const std::vector<platform::Screen>& screens,
                                                const std::optional<platform::Screen>& mainScreen) {
  if (!mainScreen) return std::nullopt;
  // Unlike theMainScreen, this gives none when the main screen is absent from the list.
  auto found = std::find(screens.begin(), screens.end(), *mainScreen);
  if (found == screens.end()) return std::nullopt;
  return *found;
}

std::optional<platform::Screen> firstOtherScreen(const std::vector<platform::Screen>& screens,
                                                 const std::optional<platform::Screen>& mainScreen) {
  for (const auto& screen : screens) {
    if (!mainScreen || screen != *mainScreen) return screen;
  }
  return std::nullopt;
}

std::optional<platform::Screen> lastOtherScreen(const std::vector<platform::Screen>& screens,
                                                const std::optional<platform::Screen>& mainScreen) {
  // Searching from the back matters only with three or more screens: for main, A, B this picks B
  // where firstOtherScreen picks A, while with main and A both pick A.
  for (auto it = screens.rbegin(); it != screens.rend(); ++it) {
    if (!mainScreen || *it != *mainScreen) return *it;
  }
  return std::nullopt;
}

OverlayCanvas::OverlayCanvas(WatermarkRenderer& renderer, platform::OverlayWindow* window)
    : renderer_(renderer), window_(window) {
  // A resized window starts empty: the next display draws a shown watermark again (an empty window
  // is already what an absent watermark looks like).
  if (window_) {
    window_->setContentLostHandler([this] {
      if (renderer_.hasManagerView()) renderer_.invalidateAll();
    });
  }
}

void OverlayCanvas::display() {
  if (!renderer_.needsRedraw()) return;
  if (!window_) return;
  // The height is read once, so the damage areas and the drawing are worked out for the same
  // window size.
  const double height = window_->frame().height;
  const auto damage = renderer_.pendingDamage(height);
  renderer_.render(window_->contentSurface(), height);
  // Without a damage list, areas stays unset, which showContent can tell apart from a list that is
  // present but empty.
  std::optional<std::vector<platform::PixelRect>> areas;
  if (damage) {
    areas.emplace();
    for (const auto& r : *damage) areas->push_back(platform::PixelRect{r.x, r.y, r.width, r.height});
  }
  window_->showContent(areas);
  ++renders_;
}

}  // namespace watermark
