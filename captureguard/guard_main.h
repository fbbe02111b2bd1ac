// The object graph of a capture guard, built in one place: the live platform services, the desktop
// session (clipboard and active application) and the application delegate.
#pragma once

#include <csignal>
#include <thread>

#include "captureguard/capture_services.h"
#include "common/shared_settings.h"
#include "platform/bundle.h"
#include "platform/desktop_session.h"
#include "platform/files.h"
#include "platform/local_connection.h"
#include "platform/log.h"
#include "platform/process_info.h"
#include "platform/process_launcher.h"
#include "platform/run_loop.h"
#include "platform/scheduler.h"
#include "platform/settings.h"
#include "platform/symbolic_hot_keys.h"
#include "platform/url_events.h"
#include "platform/workspace.h"

namespace captureguard {

// Builds the services, runs the delegate's start-up and then the main loop. `extra` goes to the
// delegate's constructor after the services (a guard's own services beyond the shared ones).
template <typename AppDelegate, typename... Extra>
int runCaptureGuard(const char* programName, Extra&... extra) {
  std::signal(SIGPIPE, SIG_IGN);
  const auto shared = wardhost::SharedSettings::read(platform::Settings::shared());
  platform::initLogging(programName, shared.logging);

  auto& workspace = platform::Workspace::shared(shared.workspace());
  auto desktop = platform::DesktopSession::connect(workspace);
  const platform::BundleInfo& bundle = platform::mainBundle();
  CaptureServices services{
      .workspace = workspace,
      .launcher = platform::ProcessLauncher::shared(),
      .files = platform::FileManager::shared(),
      .pasteboard = desktop->generalPasteboard(),
      .activeApplications = desktop->activeApplications(),
      .hotKeys = platform::SymbolicHotKeys::shared(),
      .connections = platform::LocalConnections::shared(),
      .urlEvents = platform::UrlEvents::shared(),
      .scheduler = platform::Scheduler::shared(),
      .arguments = platform::processArguments(),
      .bundlePath = bundle.bundlePath.value_or(bundle.executablePath),
      .bundleIdentifier = bundle.identifier,
      .plugInsDirectory = platform::Settings::shared().plugInsDirectory(platform::homeDirectory()),
      .block = [](std::chrono::milliseconds duration) { std::this_thread::sleep_for(duration); },
      .terminateApplication = [] { platform::RunLoop::quit(); },
  };

  {
    AppDelegate delegate(services, extra...);
    delegate.applicationWillFinishLaunching();
    delegate.applicationDidFinishLaunching();
    // An end decided during start-up comes before the loop, which would not see it.
    if (!delegate.terminated()) platform::RunLoop::runUntilQuitSignal();
  }
  desktop.reset();
  return 0;
}

}  // namespace captureguard
