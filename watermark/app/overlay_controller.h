// The overlay programs' controller, run over a variant table (overlay_variant.h): the view
// controller owns the policy, the renderer and the one-second loop; the application delegate owns
// the window's place on the screens.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/overlay_window.h"
#include "platform/scheduler.h"
#include "watermark/app/overlay_services.h"
#include "watermark/app/overlay_support.h"
#include "watermark/app/overlay_variant.h"
#include "watermark/policy_data.h"
#include "watermark/renderer.h"

namespace watermark {

class OverlayAppDelegate;

class OverlayViewController {
 public:
  // `variant` must outlive the controller (the programs' tables are constants).
  OverlayViewController(const OverlayVariant& variant, OverlayServices& services);
  OverlayViewController(const OverlayViewController&) = delete;
  OverlayViewController& operator=(const OverlayViewController&) = delete;

  // Start-up: paths, the policy of the first argument, and the loop.
  void viewDidLoad();
  // Schedules the one-second loop (on the main queue).
  void watermarkInit();
  // One tick of the loop, followed by bringing the window up to date.
  void timeFireFunc();
  void mainAction();
  void launchProcessByPath(const std::string& paramPath, const std::vector<std::string>& paramArgument);
  // Force-terminates the companions, then ends the own application.
  void terminateAll();
  // Draws what changed into the window.
  void display() { canvas_.display(); }
  // The delegate that moves the window (winSizeChange) for a second-screen variant.
  void setAppDelegate(OverlayAppDelegate* delegate) { appDelegate_ = delegate; }

  const OverlayVariant& variant() const { return variant_; }
  WatermarkPolicyData& wmPolicy() { return wmPolicy_; }
  WatermarkRenderer& renderer() { return renderer_; }
  const OverlayCanvas& canvas() const { return canvas_; }
  bool loopScheduled() const { return appTimer && appTimer->isValid(); }
  bool terminated() const { return terminated_; }

  bool g_isProtectAppRunning = false;
  bool g_isSecondMonitorExist = false;  // second-screen variants: a second screen was there at the last tick
  std::optional<std::string> exitFilePath = "";
  std::vector<std::string> companionPaths;  // the companions' executables, in the table's order
  std::vector<std::string> arguParament;    // the process's argument list, kept when it brought a policy

 private:
  // Parks the window while there is no second screen, moves it onto one that appeared; false when
  // the tick ends here.
  bool followSecondScreen(const std::vector<platform::Screen>& screens);
  void showWatermark(const std::vector<platform::Screen>& screens);
  void moveWindow();

  const OverlayVariant& variant_;
  OverlayServices& services_;
  WatermarkPolicyData wmPolicy_;
  WatermarkRenderer renderer_;
  OverlayCanvas canvas_;
  std::unique_ptr<platform::ScheduledTimer> appTimer;
  OverlayAppDelegate* appDelegate_ = nullptr;
  bool terminated_ = false;
};

class OverlayAppDelegate {
 public:
  OverlayAppDelegate(OverlayServices& services, OverlayViewController& viewController);
  ~OverlayAppDelegate();
  OverlayAppDelegate(const OverlayAppDelegate&) = delete;
  OverlayAppDelegate& operator=(const OverlayAppDelegate&) = delete;

  // Replaces older instances (and their companions), then gives the window its start frame and level.
  void applicationDidFinishLaunching();
  void applicationWillTerminate() {}
  // Waits for the new configuration to settle, then moves the window.
  void applicationDidChangeScreenParameters();
  // Moves the window to the variant's screen, at the maximum level.
  void winSizeChange();

  platform::OverlayWindow* myWindow = nullptr;

 private:
  OverlayServices& services_;
  OverlayViewController& viewController_;
  const OverlayVariant& variant_;
};

// The frame a variant's window starts with; none when it starts on the main screen and there is none.
std::optional<platform::ScreenRect> startFrameOf(const OverlayVariant& variant, platform::ScreenList& screens);

}  // namespace watermark
