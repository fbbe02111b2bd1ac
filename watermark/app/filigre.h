// Filigre: Filigro's twin for a second screen. With a single screen its window is a 1 x 1 window
// at the normal level; when a second screen appears the window moves there, at the maximum level,
// and shows the watermark while a protected application runs and the policy applies the watermark
// to this platform ("MacWatermarkApplied"). It starts nothing and quits on the stop marker.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include <boost/json/object.hpp>

#include "platform/run_loop.h"
#include "watermark/app/overlay_services.h"
#include "watermark/app/overlay_support.h"
#include "watermark/policy_data.h"
#include "watermark/renderer.h"

namespace filigre {

class AppDelegate;

// The window's frame and level while there is no second screen.
inline constexpr platform::ScreenRect kParkedFrame{0, 0, 1, 1};

class ViewController {
 public:
  explicit ViewController(watermark::OverlayServices& services);
  ViewController(const ViewController&) = delete;
  ViewController& operator=(const ViewController&) = delete;

  // The delegate that moves the window (winSizeChange) before a watermark is shown.
  void setAppDelegate(AppDelegate* delegate) { appDelegate_ = delegate; }

  void viewDidLoad();
  void watermarkInit();
  void timeFireFunc();
  void mainAction();
  // Removes tab characters before parsing.
  static boost::json::object jsonToDictionary(const std::optional<std::string>& stringData);
  void display() { canvas_.display(); }

  watermark::WatermarkPolicyData& wmPolicy() { return wmPolicy_; }
  watermark::WatermarkRenderer& renderer() { return renderer_; }
  const watermark::OverlayCanvas& canvas() const { return canvas_; }
  bool loopScheduled() const { return appTimer && appTimer->isValid(); }
  bool terminated() const { return terminated_; }

  bool g_isProtectAppRunning = false;
  bool g_isSecondMonitorExist = false;
  std::optional<std::string> exitFilePath = "";

 private:
  void moveWindow();

  watermark::OverlayServices& services_;
  watermark::WatermarkPolicyData wmPolicy_;
  watermark::WatermarkRenderer renderer_;
  watermark::OverlayCanvas canvas_;
  AppDelegate* appDelegate_ = nullptr;
  std::unique_ptr<platform::RepeatingTimer> appTimer;
  bool terminated_ = false;
};

class AppDelegate {
 public:
  AppDelegate(watermark::OverlayServices& services, ViewController& viewController);
  ~AppDelegate();
  AppDelegate(const AppDelegate&) = delete;
  AppDelegate& operator=(const AppDelegate&) = delete;

  // Replaces older instances of Filigre and parks the window (1 x 1, normal level).
  void applicationDidFinishLaunching();
  void applicationWillTerminate() {}
  void applicationDidChangeScreenParameters();
  // Moves the window to the first screen that is not the main screen, at the maximum level.
  void winSizeChange();

  platform::OverlayWindow* myWindow = nullptr;

 private:
  watermark::OverlayServices& services_;
  ViewController& viewController_;
};

}  // namespace filigre
