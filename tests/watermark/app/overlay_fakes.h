// Fakes of the platform services an overlay program uses, for driving its ticks in unit tests.
#pragma once

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <set>
#include <string>
#include <vector>

#include <cairo.h>

#include "platform/files.h"
#include "platform/overlay_window.h"
#include "platform/process_launcher.h"
#include "platform/screen.h"
#include "platform/workspace.h"

namespace overlaytest {

// Stands in for the platform's workspace, launcher, file, screen and window services, so that a
// test can script what a program sees and read back what it asked for. A test edits public members
// such as `apps`, `existing` and `list` between ticks; requests pile up in call order in vectors
// such as `terminated`, `launches`, `frames` and `shown` until the test clears them. No process is
// started or signalled. Two fakes call back into the program before returning: a changed screen
// list runs the stored handler, and a resized window replaces its surface and then reports its
// content lost.
class FakeWorkspace : public platform::Workspace {
 public:
  // Adds a running application; `pid` 0 picks a fresh fake pid (never the test's own).
  platform::RunningApplication& add(const std::optional<std::string>& identifier, pid_t pid = 0,
                                    std::uint64_t startTime = 100) {
    platform::RunningApplication app;
    app.pid = pid ? pid : nextPid_++;
    app.startTime = startTime;
    app.bundleIdentifier = identifier;
    apps.push_back(app);
    // The reference points into `apps`, so it must be used before the list is changed again.
    return apps.back();
  }
  void remove(const std::string& identifier) {
    // Exact, case-sensitive match that drops every entry with the identifier, so two running
    // copies go together.
    std::erase_if(apps, [&](const platform::RunningApplication& a) { return a.bundleIdentifier == identifier; });
  }

  platform::RunningApplications runningApplications() override {
    ++snapshots;
    return apps;
  }
  platform::TerminateResult forceTerminate(const platform::RunningApplication& application) override {
    terminated.push_back(application);
    // The application is gone from the next snapshot at once. The pid is read through the
    // reference during the erase, so pass an element of a snapshot, not one of `apps` itself.
    std::erase_if(apps, [&](const platform::RunningApplication& a) { return a.pid == application.pid; });
    return platform::TerminateResult::Signalled;
  }
  // The handler is dropped, so a program learns of new applications through its snapshots alone.
  ObserverId addDidLaunchObserver(LaunchHandler) override { return 1; }
  void removeDidLaunchObserver(ObserverId) override {}
  std::optional<std::string> applicationPathForBundleIdentifier(const std::string&) override { return {}; }

  std::vector<std::string> terminatedIdentifiers() const {
    std::vector<std::string> ids;
    // An application without an identifier still takes a place, which keeps the indexes equal to
    // those of `terminated`.
    for (const auto& a : terminated) ids.push_back(a.bundleIdentifier.value_or(""));
    return ids;
  }

  platform::RunningApplications apps;
  platform::RunningApplications terminated;
  int snapshots = 0;

 private:
  pid_t nextPid_ = 4'000'000;  // above any real pid_max
};

class FakeLauncher : public platform::ProcessLauncher {
 public:
  struct Launch {
    std::string path;
    std::vector<std::string> arguments;
  };
  platform::LaunchResult launch(const std::string& executablePath, const std::vector<std::string>& arguments,
                                platform::TerminationHandler) override {
    launches.push_back({executablePath, arguments});
    platform::LaunchResult result;
    // Every launch reports success, but nothing joins the workspace's `apps`; a test must add the
    // started application itself, or the program will find it missing again.
    result.status = platform::LaunchResult::Status::Started;
    result.pid = 1;
    return result;
  }
  platform::RunOutput runAndRead(const std::string&, const std::vector<std::string>&, std::optional<double>) override {
    return {};
  }
  int runShell(const std::string&) override { return -1; }
  std::vector<std::string> launchedPaths() const {
    std::vector<std::string> paths;
    for (const auto& l : launches) paths.push_back(l.path);
    return paths;
  }
  std::vector<Launch> launches;
};

class FakeFiles : public platform::FileManager {
 public:
  bool fileExists(const std::string& path) override { return existing.count(path) > 0; }
  std::optional<std::string> copyItem(const std::string&, const std::string&) override { return "unsupported"; }
  std::set<std::string> existing;
};

class FakeScreens : public platform::ScreenList {
 public:
  std::vector<platform::Screen> screens() override { return list; }
  void setChangeHandler(ChangeHandler handler) override { handler_ = std::move(handler); }
  // Changes the list and tells the handler, as the window server does.
  void change(std::vector<platform::Screen> next) {
    // The list is replaced before the handler runs, so a handler that asks for the screens gets
    // the new ones. Assigning `list` directly changes the screens without a notification.
    list = std::move(next);
    if (handler_) handler_();
  }
  bool hasHandler() const { return static_cast<bool>(handler_); }
  std::vector<platform::Screen> list;

 private:
  ChangeHandler handler_;
};

// A window whose content is an image surface; it records what the program asked of it.
class FakeWindow : public platform::OverlayWindow {
 public:
  FakeWindow() { resize(); }
  ~FakeWindow() override { cairo_surface_destroy(surface_); }

  void setFrame(const platform::ScreenRect& frame) override {
    // Compared before `frame_` is overwritten. A pure move, such as x from 0 to 1280 at the same
    // size, keeps the surface and its pixels.
    const bool resized = frame.width != frame_.width || frame.height != frame_.height;
    frame_ = frame;
    frames.push_back(frame);
    if (resized) {
      // The new surface must exist before the handler runs, since the handler may draw at once.
      // Pointers taken earlier from `contentSurface()` are no longer valid.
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
      // The stride is in bytes and may exceed four times the width, so rows are found on the byte
      // pointer.
      const auto* row = reinterpret_cast<const std::uint32_t*>(data + y * stride);
      for (int x = 0; x < cairo_image_surface_get_width(surface_); ++x) {
        // ARGB32 keeps alpha in the top byte of a native 32-bit value: 0x80000000 gives 0x80 and
        // counts as ink.
        if (row[x] >> 24) return true;
      }
    }
    return false;
  }

  std::vector<platform::ScreenRect> frames;
  std::vector<std::optional<std::vector<platform::PixelRect>>> shown;

 private:
  void resize() {
    if (surface_) cairo_surface_destroy(surface_);
    // A width or height of 0 becomes 1. A new image surface starts fully transparent, so earlier
    // ink is gone after a resize.
    surface_ = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, std::max(frame_.width, 1), std::max(frame_.height, 1));
  }
  platform::ScreenRect frame_{0, 0, 1, 1};
  platform::WindowLevel level_ = platform::WindowLevel::Normal;
  cairo_surface_t* surface_ = nullptr;
  ContentLostHandler lost_;
};

}  // namespace overlaytest
