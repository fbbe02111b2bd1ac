// What tells one overlay program from another, as a table: the screens it covers, the window it
// starts with, the companions it keeps running, how it reads and reports the policy and builds the
// watermark, its log lines, and the one hook whose code differs (reading the policy argument). One controller (overlay_controller.h) runs every variant; the
// tables of Filigro and Filigre are in filigro.h and filigre.h.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <vector>

#include <boost/json/object.hpp>

#include "platform/overlay_window.h"
#include "platform/screen.h"
#include "watermark/policy_data.h"
#include "watermark/renderer.h"

namespace watermark {

// The window's frame and level while it has no screen to cover.
inline constexpr platform::ScreenRect kParkedFrame{0, 0, 1, 1};
inline constexpr platform::WindowLevel kParkedLevel = platform::WindowLevel::Normal;

// A program the overlay keeps running: started again with the overlay's arguments at every tick it
// is missing, and force-terminated when the overlay ends or replaces an older instance of itself.
struct Companion {
  const char* bundleIdentifier;  // compared exactly
  const char* executable;        // relative to the install directory
};

// A screen picked from the platform's list, given the main screen; none when no screen fits.
using ScreenChoice = std::optional<platform::Screen> (*)(const std::vector<platform::Screen>& screens,
                                                         const std::optional<platform::Screen>& mainScreen);

enum class StartFrame {
  MainScreen,  // the main screen's frame (the window is left as created when there is none)
  Parked,      // kParkedFrame
};

struct OverlayVariant {
  const char* programName;  // names the window and the log; prints are tagged "[<programName>]"
  PolicyDialect policy;     // how the policy model reads and reports keys
  RendererDialect renderer;  // how a watermark is built and removed

  // --- Window and screens ---
  StartFrame startFrame;
  platform::WindowLevel startLevel;
  ScreenChoice windowScreen;  // where a screen change moves the window (at the maximum level)
  ScreenChoice layoutScreen;  // the screen a new watermark is laid out for
  // With fewer than two screens the window is parked and a tick goes no further; when a second
  // screen appears, any watermark is removed and the window moves (windowScreen), and it moves again
  // just before a watermark is shown.
  bool needsSecondScreen;

  // --- Policy ---
  bool showsOnlyWhenApplied;  // a watermark is shown only while the policy's isMacWatermarkApplied
  bool executeModeQuits;      // nExecuteMode 1: the end of the last protected application ends the overlay

  std::span<const Companion> companions;

  // --- Lines: "log" is the system log, "print" standard output ---
  struct Lines {
    const char* adminPolicy;        // log, before the admin form is applied
    const char* localPolicy;        // log, before the local form is applied
    const char* adminDomainLabel;   // print, followed by the domain, before adminPolicy; null: none
    const char* watermarkInit;      // log, when the loop is scheduled
    bool watermarkInitOnMainQueue;  // ... from the main-queue work that makes the timer, not before posting it
    const char* launchFailure;      // log, followed by "There is no path" or the error; only with companions
    const char* screenChanged;      // log, on a screen change
    bool printsWindowFrame;         // print "[<programName>] - myWindow: <frame>" after the window moved
  } lines;

  // Turns the policy argument (arguments[1]) into an object and logs what was received, each
  // program in its own words and order.
  boost::json::object (*receivePolicy)(const std::vector<std::string>& arguments);
};

// Whether a table names everything the controller reads (the launch line only with companions).
constexpr bool isComplete(const OverlayVariant& v) {
  const auto& l = v.lines;
  return v.programName && isComplete(v.policy) && isComplete(v.renderer) && v.windowScreen && v.layoutScreen && v.receivePolicy && l.adminPolicy && l.localPolicy &&
         l.watermarkInit && l.screenChanged && (v.companions.empty() || l.launchFailure);
}

}  // namespace watermark
