// The object graph of an overlay program, built in one place: the live platform services, the
// window server with the overlay window, the view controller and the application delegate.
#pragma once

#include <chrono>
#include <csignal>
#include <thread>

#include "platform/bundle.h"
#include "platform/files.h"
#include "platform/log.h"
#include "platform/overlay_window.h"
#include "platform/process_info.h"
#include "platform/process_launcher.h"
#include "platform/run_loop.h"
#include "platform/workspace.h"
#include "watermark/app/overlay_services.h"

namespace watermark {

template <typename ViewController, typename AppDelegate>
int runOverlayProgram(const char* programName, Variant variant, const platform::ScreenRect& parkedFrame,
                      platform::WindowLevel startLevel) {
  std::signal(SIGPIPE, SIG_IGN);
  platform::initLogging(programName);

  auto windowServer = platform::WindowServer::connect();
  if (!windowServer) return 1;

  platform::ScreenRect startFrame = parkedFrame;
  if (variant == Variant::Filigro) {
    if (const auto main = windowServer->screens().mainScreen()) startFrame = main->frame;
  }
  auto window = windowServer->createOverlayWindow(programName, startFrame, startLevel);

  const platform::BundleInfo& bundle = platform::mainBundle();
  OverlayServices services{
      .workspace = platform::Workspace::shared(),
      .launcher = platform::ProcessLauncher::shared(),
      .files = platform::FileManager::shared(),
      .screens = windowServer->screens(),
      .window = window.get(),
      .arguments = platform::processArguments(),
      .bundlePath = bundle.bundlePath.value_or(bundle.executablePath),
      .bundleIdentifier = bundle.identifier,
      .policyEnvironment = PolicyEnvironment::system(),
      .rendererDependencies = RendererDependencies::system(),
      .block = [](std::chrono::milliseconds duration) { std::this_thread::sleep_for(duration); },
      .postToMain = [](std::function<void()> work) { platform::RunLoop::post(std::move(work)); },
      .terminateApplication = [] { platform::RunLoop::quit(); },
  };

  {
    ViewController viewController(services);
    AppDelegate delegate(services, viewController);
    viewController.viewDidLoad();
    delegate.applicationDidFinishLaunching();
    platform::RunLoop::runUntilQuitSignal();
    delegate.applicationWillTerminate();
  }
  window.reset();
  windowServer.reset();
  return 0;
}

}  // namespace watermark
