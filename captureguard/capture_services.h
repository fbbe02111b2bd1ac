// What a capture guard uses of the system. main() fills it with the live platform (guard_main.h);
// unit tests fill it with fakes.
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "platform/active_application.h"
#include "platform/files.h"
#include "platform/local_connection.h"
#include "platform/pasteboard.h"
#include "platform/process_launcher.h"
#include "platform/scheduler.h"
#include "platform/symbolic_hot_keys.h"
#include "platform/url_events.h"
#include "platform/workspace.h"

namespace captureguard {

struct CaptureServices {
  platform::Workspace& workspace;
  platform::ProcessLauncher& launcher;
  platform::FileManager& files;
  platform::Pasteboard& pasteboard;
  platform::ActiveApplications& activeApplications;
  platform::SymbolicHotKeys& hotKeys;
  platform::LocalConnections& connections;
  platform::UrlEvents& urlEvents;
  platform::Scheduler& scheduler;

  std::vector<std::string> arguments;           // the process's argument list, program path first
  std::string bundlePath;                       // ".../Shotblock.app"
  std::optional<std::string> bundleIdentifier;  // the own identifier, as the bundle states it
  std::string plugInsDirectory;                 // the alert's folder (PlugInsDirectory), no trailing slash

  // Blocks the main thread (start-up waits for the instances it replaced to be gone).
  std::function<void(std::chrono::milliseconds)> block;
  // Ends the own application: the main loop returns after the current event.
  std::function<void()> terminateApplication;
};

}  // namespace captureguard
