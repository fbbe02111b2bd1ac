#include "watermark/app/overlay_controller.h"

#include "platform/bundle.h"
#include "platform/log.h"

namespace watermark {

namespace {

std::string printTag(const OverlayVariant& variant) { return std::string("[") + variant.programName + "]"; }

}  // namespace

// Asked twice during start-up: for the frame the window is created with, where the caller replaces
// none by the parked frame, and again once launching has finished.
std::optional<platform::ScreenRect> startFrameOf(const OverlayVariant& variant, platform::ScreenList& screens) {
  if (variant.startFrame == StartFrame::Parked) return kParkedFrame;
  const auto main = screens.mainScreen();
  if (!main) return std::nullopt;
  return main->frame;
}

OverlayViewController::OverlayViewController(const OverlayVariant& variant, OverlayServices& services)
    : variant_(variant),
      services_(services),
      wmPolicy_(variant.policy, services.policyEnvironment),
      renderer_(wmPolicy_, variant.renderer, services.rendererDependencies),
      canvas_(renderer_, services.window) {}

void OverlayViewController::viewDidLoad() {
  const std::string installDirectory = platform::installDirectoryOf(services_.bundlePath);
  exitFilePath = installDirectory + "/a";
  // mainAction pairs companionPaths[i] with companions[i], so the paths are rebuilt from empty in
  // table order; appending to an earlier list would break the pairing.
  companionPaths.clear();
  for (const auto& companion : variant_.companions) {
    companionPaths.push_back(installDirectory + "/" + companion.executable);
  }

  const auto& arguments = services_.arguments;
  // The first entry is the program path, so a policy needs a second one. Without it the loop is
  // not scheduled, and with it go the exit file check and the starting of companions.
  if (arguments.size() < 2 || arguments[1].empty()) return;
  arguParament = arguments;
  const boost::json::object policy = variant_.receivePolicy(arguments);
  // The presence of the key selects the admin form, not its value: an empty or non-text domain
  // still counts as an admin policy.
  if (const auto* domain = policy.if_contains("domain")) {
    // A domain that is not text is treated as the empty domain.
    wmPolicy_.adminDomain = domain->is_string() ? std::string(domain->as_string()) : std::string();
    if (variant_.lines.adminDomainLabel) platform::print(variant_.lines.adminDomainLabel + wmPolicy_.adminDomain);
    platform::log(variant_.lines.adminPolicy);
    wmPolicy_.setAdminWatermarkPolicy(policy);
  } else {
    platform::log(variant_.lines.localPolicy);
    wmPolicy_.setLocalWatermarkPolicy(policy);
  }
  watermarkInit();
}

void OverlayViewController::watermarkInit() {
  if (!variant_.lines.watermarkInitOnMainQueue) platform::log(variant_.lines.watermarkInit);
  services_.postToMain([this] {
    if (variant_.lines.watermarkInitOnMainQueue) platform::log(variant_.lines.watermarkInit);
    if (appTimer) appTimer->invalidate();
    platform::print(printTag(variant_) + " watermarkInit - appTimer scheduled");
    appTimer = services_.scheduler.repeatOnMainLoop(kTickInterval, [this] { timeFireFunc(); });
  });
}

void OverlayViewController::timeFireFunc() {
  // The flag is tested twice: here for a tick that arrives after termination, and below because
  // mainAction may itself have ended the overlay.
  if (terminated_) return;
  mainAction();
  if (!terminated_) display();
}

void OverlayViewController::mainAction() {
  // This check comes before the screen check, so the exit file also ends an overlay that is parked
  // for lack of a second screen.
  if (services_.files.fileExists(exitFilePath.value_or(""))) {
    terminateAll();
    return;
  }
  const auto screens = services_.screens.screens();
  // Ending the tick here also skips the companions and leaves g_isProtectAppRunning as it was.
  if (variant_.needsSecondScreen && !followSecondScreen(screens)) return;

  const auto running = services_.workspace.runningApplications();
  const bool protectedRunning = protectedAppRunning(running, wmPolicy_.protectAppList);
  // Only changes act. If a protected application is seen at ticks 3, 4 and 5 and is gone at 6, the
  // watermark is started at 3 and stopped at 6, and nothing happens here in between.
  if (protectedRunning && !g_isProtectAppRunning) {
    g_isProtectAppRunning = true;
    wmPolicy_.nWMTextDataRefreshCount = 0;
    if (!variant_.showsOnlyWhenApplied || wmPolicy_.isMacWatermarkApplied) showWatermark(screens);
  } else if (!protectedRunning && g_isProtectAppRunning) {
    g_isProtectAppRunning = false;
    renderer_.stopWaterMark();
    // Execute mode 1 is looked at only on this transition, so an overlay started before any
    // protected application keeps waiting for one instead of quitting at its first tick.
    if (variant_.executeModeQuits && wmPolicy_.nExecuteMode == 1) {
      terminateAll();
      return;
    }
  }

  // Companions get the process's own argument list (the one arguParament keeps once a policy came).
  for (std::size_t i = 0; i < variant_.companions.size(); ++i) {
    if (!isRunning(running, variant_.companions[i].bundleIdentifier)) {
      launchProcessByPath(companionPaths[i], services_.arguments);
    }
  }

  if (!wmPolicy_.sWMTextDataFormat.value_or("").empty() && renderer_.hasManagerView()) {
    renderer_.printTimeOnWatermark();
  }
}

bool OverlayViewController::followSecondScreen(const std::vector<platform::Screen>& screens) {
  if (screens.size() < 2) {
    // Parking happens once, when the second screen goes away. The flag starts out false, so an
    // overlay launched with a single screen keeps the frame and level it started with.
    if (g_isSecondMonitorExist) {
      if (services_.window) {
        services_.window->setFrame(kParkedFrame);
        services_.window->setLevel(kParkedLevel);
      }
      g_isSecondMonitorExist = false;
    }
    // A watermark that is shown stays in the parked window.
    return false;
  }
  if (!g_isSecondMonitorExist) {
    renderer_.stopWaterMark();
    // Clearing the flag makes mainAction, later in this same tick, treat a running protected
    // application as newly started, so the watermark is laid out again for the new screen.
    g_isProtectAppRunning = false;
    moveWindow();
    g_isSecondMonitorExist = true;
  }
  return true;
}

void OverlayViewController::showWatermark(const std::vector<platform::Screen>& screens) {
  const auto main = services_.screens.mainScreen();
  const auto reference = variant_.layoutScreen(screens, main);
  const Rect rect = reference ? toWatermarkRect(reference->frame, main) : Rect{};
  if (variant_.needsSecondScreen) {
    renderer_.startWaterMark(rect, [this] { moveWindow(); });
  } else {
    renderer_.startWaterMark(rect);
  }
}

void OverlayViewController::moveWindow() {
  if (appDelegate_) appDelegate_->winSizeChange();
}

void OverlayViewController::launchProcessByPath(const std::string& paramPath,
                                                const std::vector<std::string>& paramArgument) {
  if (!services_.files.fileExists(paramPath)) {
    platform::log(std::string(variant_.lines.launchFailure) + "There is no path");
    return;
  }
  std::vector<std::string> arguments;
  // The program path is dropped because the launcher gets the companion's own path separately:
  // {"/x/Filigro", "{...}"} is passed on as {"{...}"}.
  if (paramArgument.size() > 1) arguments.assign(paramArgument.begin() + 1, paramArgument.end());
  const auto result = services_.launcher.launch(paramPath, arguments);
  if (!result.started()) platform::log(variant_.lines.launchFailure + result.errorText);
}

void OverlayViewController::terminateAll() {
  for (const auto& companion : variant_.companions) forceTerminateAll(services_.workspace, companion.bundleIdentifier);
  // The timer is invalidated but not destroyed, because a tick that gets here is still running
  // inside the timer's callback. The main loop also finishes the current event before it returns,
  // so terminated_ is what keeps that tick from drawing.
  if (appTimer) appTimer->invalidate();
  terminated_ = true;
  services_.terminateApplication();
}

OverlayAppDelegate::OverlayAppDelegate(OverlayServices& services, OverlayViewController& viewController)
    : services_(services), viewController_(viewController), variant_(viewController.variant()) {
  viewController_.setAppDelegate(this);
  services_.screens.setChangeHandler([this] { applicationDidChangeScreenParameters(); });
}

// Undoes both registrations of the constructor. The controller and the screen list outlive the
// delegate in runOverlayProgram and would otherwise keep pointing at it.
OverlayAppDelegate::~OverlayAppDelegate() {
  services_.screens.setChangeHandler({});
  viewController_.setAppDelegate(nullptr);
}

void OverlayAppDelegate::applicationDidFinishLaunching() {
  if (services_.bundleIdentifier) {
    const auto instances = services_.workspace.runningApplicationsWithBundleIdentifier(*services_.bundleIdentifier);
    const auto older = olderInstances(instances);
    if (instances.size() > 1 && !older.empty()) {
      // Companions run with the arguments of the instance that launched them, and mainAction
      // starts only missing ones. Ending them here lets a later tick start them again with this
      // process's arguments.
      for (const auto& companion : variant_.companions) {
        forceTerminateAll(services_.workspace, companion.bundleIdentifier);
      }
      for (const auto& instance : older) services_.workspace.forceTerminate(instance);
    }
  }

  if (!services_.window) return;
  // Until this assignment winSizeChange only prints, since it moves the window through myWindow.
  myWindow = services_.window;
  if (const auto frame = startFrameOf(variant_, services_.screens)) myWindow->setFrame(*frame);
  myWindow->setLevel(variant_.startLevel);
}

void OverlayAppDelegate::applicationDidChangeScreenParameters() {
  platform::log(variant_.lines.screenChanged);
  // The wait holds up the main thread, so ticks are delayed as well. Drawing follows directly
  // after the move because a resized window starts empty and would otherwise stay so until the
  // next tick.
  services_.block(kScreenChangeWait);
  winSizeChange();
  viewController_.display();
}

void OverlayAppDelegate::winSizeChange() {
  const std::string tag = printTag(variant_);
  const auto screens = services_.screens.screens();
  const auto main = services_.screens.mainScreen();
  const auto target = variant_.windowScreen(screens, main);
  platform::print(tag + " - Screens: " + platform::describe(screens));
  // The screens are listed up to the one the window goes to.
  for (const auto& screen : screens) {
    platform::print(tag + " - Screen: " + platform::describe(screen));
    platform::print(tag + " - Screen frame: " + platform::describe(screen.frame));
    platform::print(tag + " - main: " + (main ? platform::describe(*main) : std::string("none")));
    if (target && screen == *target) break;
  }
  // When no screen fits, the window keeps its last frame and level, and the loop above has listed
  // every screen.
  if (!target || !myWindow) return;
  myWindow->setFrame(target->frame);
  myWindow->setLevel(platform::WindowLevel::Maximum);
  if (variant_.lines.printsWindowFrame) platform::print(tag + " - myWindow: " + platform::describe(myWindow->frame()));
}

}  // namespace watermark
