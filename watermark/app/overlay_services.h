// What an overlay program's controller and delegate use of the system. main() fills it with the
// live platform; unit tests fill it with fakes.
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "platform/files.h"
#include "platform/overlay_window.h"
#include "platform/process_launcher.h"
#include "platform/scheduler.h"
#include "platform/screen.h"
#include "platform/workspace.h"
#include "watermark/policy_data.h"
#include "watermark/renderer.h"

namespace watermark {

struct OverlayServices {
  platform::Workspace& workspace;
  platform::ProcessLauncher& launcher;
  platform::FileManager& files;
  platform::ScreenList& screens;
  platform::Scheduler& scheduler;  // the overlay's one-second loop
  // The application's window; start-up stops early without one.
  platform::OverlayWindow* window = nullptr;

  std::vector<std::string> arguments;            // the process's argument list, program path first
  std::string bundlePath;                        // ".../Filigro.app"
  std::optional<std::string> bundleIdentifier;   // the own identifier, as the bundle states it
  PolicyEnvironment policyEnvironment;
  RendererDependencies rendererDependencies;

  // Blocks the main thread (screen changes wait for the new configuration to settle).
  std::function<void(std::chrono::milliseconds)> block;
  // Runs work on the main loop after the current event (the main queue).
  std::function<void(std::function<void()>)> postToMain;
  // Ends the own application: the main loop returns after the current event.
  std::function<void()> terminateApplication;
};

}  // namespace watermark
