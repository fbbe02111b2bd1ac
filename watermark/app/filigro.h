// Filigro: the watermark overlay of the main screen. While an application of the policy's protect
// list runs, its window shows the watermark; every second it also keeps its companions TendrilW
// and Filigre running with its own arguments, and it quits on the stop marker.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/json/object.hpp>

#include "platform/run_loop.h"
#include "watermark/app/overlay_services.h"
#include "watermark/app/overlay_support.h"
#include "watermark/policy_data.h"
#include "watermark/renderer.h"

namespace filigro {

class ViewController {
 public:
  explicit ViewController(watermark::OverlayServices& services);
  ViewController(const ViewController&) = delete;
  ViewController& operator=(const ViewController&) = delete;

  // Start-up: paths, the policy of the first argument, and the loop.
  void viewDidLoad();
  // Schedules the one-second loop (on the main queue).
  void watermarkInit();
  // One tick of the loop, followed by bringing the window up to date.
  void timeFireFunc();
  void mainAction();
  static boost::json::object jsonToDictionary(const std::optional<std::string>& stringData);
  void launchProcessByPath(const std::string& paramPath, const std::vector<std::string>& paramArgument);
  // Force-terminates TendrilW and Filigre, then ends the own application.
  void terminateAll();
  // Draws what changed into the window.
  void display() { canvas_.display(); }

  watermark::WatermarkPolicyData& wmPolicy() { return wmPolicy_; }
  watermark::WatermarkRenderer& renderer() { return renderer_; }
  const watermark::OverlayCanvas& canvas() const { return canvas_; }
  bool loopScheduled() const { return appTimer && appTimer->isValid(); }
  bool terminated() const { return terminated_; }

  bool g_isProtectAppRunning = false;
  std::optional<std::string> exitFilePath = "";
  std::optional<std::string> subAppPath = "";
  std::optional<std::string> exAppPath = "";
  std::vector<std::string> arguParament;

 private:
  watermark::OverlayServices& services_;
  watermark::WatermarkPolicyData wmPolicy_;
  watermark::WatermarkRenderer renderer_;
  watermark::OverlayCanvas canvas_;
  std::unique_ptr<platform::RepeatingTimer> appTimer;
  bool terminated_ = false;
};

class AppDelegate {
 public:
  AppDelegate(watermark::OverlayServices& services, ViewController& viewController);
  ~AppDelegate();
  AppDelegate(const AppDelegate&) = delete;
  AppDelegate& operator=(const AppDelegate&) = delete;

  // Replaces an older instance and puts the window on the main screen at the maximum level.
  void applicationDidFinishLaunching();
  void applicationWillTerminate() {}
  // Waits for the new configuration to settle, then follows the main screen.
  void applicationDidChangeScreenParameters();
  void winSizeChange();

  platform::OverlayWindow* myWindow = nullptr;

 private:
  watermark::OverlayServices& services_;
  ViewController& viewController_;
};

}  // namespace filigro
