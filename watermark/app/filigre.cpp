#include "watermark/app/filigre.h"

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

#include <algorithm>

#include "platform/bundle.h"
#include "platform/log.h"

namespace filigre {

using watermark::OverlayServices;

ViewController::ViewController(OverlayServices& services)
    : services_(services),
      wmPolicy_(watermark::Variant::Filigre, services.policyEnvironment),
      renderer_(wmPolicy_, services.rendererDependencies),
      canvas_(renderer_, services.window) {}

void ViewController::viewDidLoad() {
  exitFilePath = platform::installDirectoryOf(services_.bundlePath) + "/a";

  const auto& arguments = services_.arguments;
  if (arguments.size() < 2 || arguments[1].empty()) return;
  const boost::json::object policy = jsonToDictionary(arguments[1]);
  platform::log("[Pellux Watermark Ex] viewDidLoad - received policy: " + boost::json::serialize(policy));
  if (const auto* domain = policy.if_contains("domain")) {
    wmPolicy_.adminDomain = domain->is_string() ? std::string(domain->as_string()) : std::string();
    platform::print("comapany: " + wmPolicy_.adminDomain);
    platform::log("[Pellux Watermark Ex] Admin Policy received");
    wmPolicy_.setAdminWatermarkPolicy(policy);
  } else {
    platform::log("[Pellux Watermark Ex] Local Policy received");
    wmPolicy_.setLocalPolicy(policy);
  }
  watermarkInit();
}

boost::json::object ViewController::jsonToDictionary(const std::optional<std::string>& stringData) {
  std::string text = stringData.value_or("");
  text.erase(std::remove(text.begin(), text.end(), '\t'), text.end());
  boost::system::error_code error;
  boost::json::value value = boost::json::parse(text, error);
  if (error || !value.is_object()) {
    platform::log("[Pellux Watermark Ex] jsonToDictionary - failed to Convert JSON to Dictionary");
    return {};
  }
  platform::print("[Filigre] dictonary : " + boost::json::serialize(value));
  platform::print("[Filigre] dictonary type : Dictionary<String, Any>");
  return std::move(value.as_object());
}

void ViewController::watermarkInit() {
  services_.postToMain([this] {
    platform::log("[Pellux Watermark Ex] watermarkInit start!!");
    if (appTimer) appTimer->invalidate();
    platform::print("[Filigre] watermarkInit - appTimer scheduled");
    appTimer = std::make_unique<platform::RepeatingTimer>(watermark::kTickInterval, [this] { timeFireFunc(); });
  });
}

void ViewController::timeFireFunc() {
  if (terminated_) return;
  mainAction();
  if (!terminated_) display();
}

void ViewController::moveWindow() {
  if (appDelegate_) appDelegate_->winSizeChange();
}

void ViewController::mainAction() {
  if (services_.files.fileExists(exitFilePath.value_or(""))) {
    if (appTimer) appTimer->invalidate();
    terminated_ = true;
    services_.terminateApplication();
    return;
  }

  const auto screens = services_.screens.screens();
  if (screens.size() < 2) {
    if (g_isSecondMonitorExist) {
      if (services_.window) {
        services_.window->setFrame(kParkedFrame);
        services_.window->setLevel(platform::WindowLevel::Normal);
      }
      g_isSecondMonitorExist = false;
    }
    return;
  }
  if (!g_isSecondMonitorExist) {
    renderer_.stopWaterMark();
    g_isProtectAppRunning = false;
    moveWindow();
    g_isSecondMonitorExist = true;
  }

  const auto running = watermark::summarizeRunning(services_.workspace.runningApplications(), wmPolicy_.protectAppList);
  if (running.protectedAppRunning && !g_isProtectAppRunning) {
    wmPolicy_.nWMTextDataRefreshCount = 0;
    g_isProtectAppRunning = true;
    if (wmPolicy_.isMacWatermarkApplied) {
      const auto main = services_.screens.mainScreen();
      const auto reference = watermark::lastOtherScreen(screens, main);
      renderer_.startWaterMark(reference ? watermark::toWatermarkRect(reference->frame, main) : watermark::Rect{},
                               [this] { moveWindow(); });
    }
  } else if (!running.protectedAppRunning && g_isProtectAppRunning) {
    renderer_.stopWaterMark();
    g_isProtectAppRunning = false;
  }

  if (!wmPolicy_.sWMTextDataFormat.value_or("").empty() && renderer_.hasManagerView()) {
    renderer_.printTimeOnWatermark();
  }
}

AppDelegate::AppDelegate(OverlayServices& services, ViewController& viewController)
    : services_(services), viewController_(viewController) {
  viewController_.setAppDelegate(this);
  services_.screens.setChangeHandler([this] { applicationDidChangeScreenParameters(); });
}

AppDelegate::~AppDelegate() {
  services_.screens.setChangeHandler({});
  viewController_.setAppDelegate(nullptr);
}

void AppDelegate::applicationDidFinishLaunching() {
  if (services_.bundleIdentifier) {
    const auto instances = services_.workspace.runningApplicationsWithBundleIdentifier(*services_.bundleIdentifier);
    if (instances.size() > 1) {
      for (const auto& instance : watermark::olderInstances(instances)) services_.workspace.forceTerminate(instance);
    }
  }

  if (!services_.window) return;
  myWindow = services_.window;
  myWindow->setFrame(kParkedFrame);
  myWindow->setLevel(platform::WindowLevel::Normal);
}

void AppDelegate::applicationDidChangeScreenParameters() {
  platform::log("[Pellux Watermark Ex] Screen Setting Changed");
  services_.block(watermark::kScreenChangeWait);
  winSizeChange();
  viewController_.display();
}

void AppDelegate::winSizeChange() {
  const auto screens = services_.screens.screens();
  const auto main = services_.screens.mainScreen();
  platform::print("[Filigre] - Screens: " + platform::describe(screens));
  for (const auto& screen : screens) {
    platform::print("[Filigre] - Screen: " + platform::describe(screen));
    platform::print("[Filigre] - Screen frame: " + platform::describe(screen.frame));
    platform::print("[Filigre] - main: " + (main ? platform::describe(*main) : std::string("none")));
    if (!main || screen != *main) break;
  }
  const auto target = watermark::firstOtherScreen(screens, main);
  if (!target || !myWindow) return;
  myWindow->setFrame(target->frame);
  myWindow->setLevel(platform::WindowLevel::Maximum);
}

}  // namespace filigre
