// The object graph of an overlay program, built in one place: the live platform services, the
// window server with the overlay window (named, placed and stacked as the variant's table says),
// the view controller and the application delegate.
#pragma once

#include <chrono>
#include <csignal>
#include <thread>

#include "common/shared_settings.h"
#include "platform/bundle.h"
#include "platform/files.h"
#include "platform/log.h"
#include "platform/overlay_window.h"
#include "platform/process_info.h"
#include "platform/process_launcher.h"
#include "platform/run_loop.h"
#include "platform/scheduler.h"
#include "platform/settings.h"
#include "platform/workspace.h"
#include "watermark/app/overlay_controller.h"
#include "watermark/app/overlay_services.h"
#include "watermark/app/overlay_variant.h"

namespace watermark {

template <typename ViewController, typename AppDelegate>
int runOverlayProgram(const OverlayVariant& variant) {
  std::signal(SIGPIPE, SIG_IGN);
  const auto shared = wardhost::SharedSettings::read(platform::Settings::shared());
  platform::initLogging(variant.programName, shared.logging);

  auto windowServer = platform::WindowServer::connect();
  if (!windowServer) return 1;

  const platform::ScreenRect startFrame = startFrameOf(variant, windowServer->screens()).value_or(kParkedFrame);
  auto window = windowServer->createOverlayWindow(variant.programName, startFrame, variant.startLevel);

  const platform::BundleInfo& bundle = platform::mainBundle();
  OverlayServices services{
      .workspace = platform::Workspace::shared(shared.workspace()),
      .launcher = platform::ProcessLauncher::shared(),
      .files = platform::FileManager::shared(),
      .screens = windowServer->screens(),
      .scheduler = platform::Scheduler::shared(),
      .window = window.get(),
      .arguments = platform::processArguments(),
      .bundlePath = bundle.bundlePath.value_or(bundle.executablePath),
      .bundleIdentifier = bundle.identifier,
      // The overlays' one key: the Brantel customer's domain.
      .policyEnvironment = PolicyEnvironment::system(platform::Settings::shared().string("BrantelDomain")),
      .rendererDependencies = RendererDependencies::system(shared.osMajorVersion),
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
