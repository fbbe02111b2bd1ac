#include "watermark/app/filigro.h"

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

#include "platform/bundle.h"
#include "platform/log.h"

namespace filigro {

using watermark::OverlayServices;

ViewController::ViewController(OverlayServices& services)
    : services_(services),
      wmPolicy_(watermark::Variant::Filigro, services.policyEnvironment),
      renderer_(wmPolicy_, services.rendererDependencies),
      canvas_(renderer_, services.window) {}

void ViewController::viewDidLoad() {
  const std::string installDirectory = platform::installDirectoryOf(services_.bundlePath);
  exitFilePath = installDirectory + "/a";
  subAppPath = installDirectory + "/TendrilW.app/Contents/MacOS/TendrilW";
  exAppPath = installDirectory + "/Filigre.app/Contents/MacOS/Filigre";

  const auto& arguments = services_.arguments;
  if (arguments.size() < 2 || arguments[1].empty()) return;
  arguParament = arguments;
  platform::log("[Pellux WaterMark] viewDidLoad - received policy : " + watermark::describeArguments(arguParament));
  const boost::json::object policy = jsonToDictionary(arguments[1]);
  if (const auto* domain = policy.if_contains("domain")) {
    // A domain that is not text is treated as the empty domain.
    wmPolicy_.adminDomain = domain->is_string() ? std::string(domain->as_string()) : std::string();
    platform::log("[Pellux WaterMark] viewDidLoad - Admin Policy");
    wmPolicy_.setAdminWatermarkPolicy(policy);
  } else {
    platform::log("[Pellux WaterMark] viewDidLoad - Local policy");
    wmPolicy_.setLocalWatermarkPolicy(policy);
  }
  watermarkInit();
}

boost::json::object ViewController::jsonToDictionary(const std::optional<std::string>& stringData) {
  boost::system::error_code error;
  boost::json::value value = boost::json::parse(stringData.value_or(""), error);
  if (error) {
    platform::print(error.message());
    return {};
  }
  if (!value.is_object()) {
    platform::print("the policy is not a JSON object");
    return {};
  }
  return std::move(value.as_object());
}

void ViewController::watermarkInit() {
  platform::log("[Pellux Watermark] watermarkInit start!!");
  services_.postToMain([this] {
    if (appTimer) appTimer->invalidate();
    platform::print("[Filigro] watermarkInit - appTimer scheduled");
    appTimer = std::make_unique<platform::RepeatingTimer>(watermark::kTickInterval, [this] { timeFireFunc(); });
  });
}

void ViewController::timeFireFunc() {
  if (terminated_) return;
  mainAction();
  if (!terminated_) display();
}

void ViewController::mainAction() {
  if (services_.files.fileExists(exitFilePath.value_or(""))) {
    terminateAll();
    return;
  }
  const auto running = watermark::summarizeRunning(services_.workspace.runningApplications(), wmPolicy_.protectAppList);

  if (running.protectedAppRunning && !g_isProtectAppRunning) {
    g_isProtectAppRunning = true;
    wmPolicy_.nWMTextDataRefreshCount = 0;
    const auto main = services_.screens.mainScreen();
    renderer_.startWaterMark(main ? watermark::toWatermarkRect(main->frame, main) : watermark::Rect{});
  } else if (!running.protectedAppRunning && g_isProtectAppRunning) {
    g_isProtectAppRunning = false;
    renderer_.stopWaterMark();
    if (wmPolicy_.nExecuteMode == 1) {
      terminateAll();
      return;
    }
  }

  if (!running.tendrilWRunning) launchProcessByPath(subAppPath.value_or(""), services_.arguments);
  if (!running.filigreRunning) launchProcessByPath(exAppPath.value_or(""), arguParament);

  if (!wmPolicy_.sWMTextDataFormat.value_or("").empty() && renderer_.hasManagerView()) {
    renderer_.printTimeOnWatermark();
  }
}

void ViewController::launchProcessByPath(const std::string& paramPath, const std::vector<std::string>& paramArgument) {
  if (!services_.files.fileExists(paramPath)) {
    platform::log("[Pellux Watermark] launchProcessByPath - There is no path");
    return;
  }
  std::vector<std::string> arguments;
  if (paramArgument.size() > 1) arguments.assign(paramArgument.begin() + 1, paramArgument.end());
  const auto result = services_.launcher.launch(paramPath, arguments);
  if (!result.started()) platform::log("[Pellux Watermark] launchProcessByPath - " + result.errorText);
}

void ViewController::terminateAll() {
  watermark::forceTerminateAll(services_.workspace, watermark::kTendrilWIdentifier);
  watermark::forceTerminateAll(services_.workspace, watermark::kFiligreIdentifier);
  if (appTimer) appTimer->invalidate();
  terminated_ = true;
  services_.terminateApplication();
}

AppDelegate::AppDelegate(OverlayServices& services, ViewController& viewController)
    : services_(services), viewController_(viewController) {
  services_.screens.setChangeHandler([this] { applicationDidChangeScreenParameters(); });
}

AppDelegate::~AppDelegate() { services_.screens.setChangeHandler({}); }

void AppDelegate::applicationDidFinishLaunching() {
  if (services_.bundleIdentifier) {
    const auto instances = services_.workspace.runningApplicationsWithBundleIdentifier(*services_.bundleIdentifier);
    const auto older = watermark::olderInstances(instances);
    if (instances.size() > 1 && !older.empty()) {
      watermark::forceTerminateAll(services_.workspace, watermark::kTendrilWIdentifier);
      watermark::forceTerminateAll(services_.workspace, watermark::kFiligreIdentifier);
      for (const auto& instance : older) services_.workspace.forceTerminate(instance);
    }
  }

  if (!services_.window) return;
  myWindow = services_.window;
  if (const auto main = services_.screens.mainScreen()) myWindow->setFrame(main->frame);
  myWindow->setLevel(platform::WindowLevel::Maximum);
}

void AppDelegate::applicationDidChangeScreenParameters() {
  platform::log("[Pellux] (Filigro) Screen Setting Changed");
  services_.block(watermark::kScreenChangeWait);
  winSizeChange();
  viewController_.display();
}

void AppDelegate::winSizeChange() {
  const auto screens = services_.screens.screens();
  const auto main = services_.screens.mainScreen();
  platform::print("[Filigro] - Screens: " + platform::describe(screens));
  for (const auto& screen : screens) {
    platform::print("[Filigro] - Screen: " + platform::describe(screen));
    platform::print("[Filigro] - Screen frame: " + platform::describe(screen.frame));
    platform::print("[Filigro] - main: " + (main ? platform::describe(*main) : std::string("none")));
    if (main && screen == *main) break;
  }
  const auto target = watermark::firstMainScreen(screens, main);
  if (!target || !myWindow) return;
  myWindow->setFrame(target->frame);
  myWindow->setLevel(platform::WindowLevel::Maximum);
  platform::print("[Filigro] - myWindow: " + platform::describe(myWindow->frame()));
}

}  // namespace filigro
