// Browguard's start-up: the one-instance rule, the policy and the capture list, the kill loop, the
// timers and the browser stop marker.
#include "captureguard/browguard/browguard_delegate.h"

#include <boost/json/serialize.hpp>

#include <utility>

#include "captureguard/capture_lists.h"
#include "captureguard/policy_values.h"
#include "platform/bundle.h"
#include "platform/log.h"

namespace browguard {

// Browguard logs nothing of the shared passes.
const captureguard::SuppressionLines kSuppressionLines{};

// Writes the text to both logs without one trailing newline, so "server: started\n" and "server:
// started" give the same line. The view points into text and is used only during the call.
void nslog(const std::string& text) {
  std::string_view line(text);
  if (!line.empty() && line.back() == '\n') line.remove_suffix(1);
  platform::log(line);
  platform::debugLog(line);
}

AppDelegate::AppDelegate(captureguard::CaptureServices& services, BrowguardServices& browguardServices)
    : suppression(services, kSuppressionLines),
      sidecar(browguardServices.sidecar),
      services_(services),
      browguardServices_(browguardServices) {}

// Clearing *alive_ comes first, so clipboard clears already posted to the main thread do nothing
// when they run later. The kill loop is joined next, because its thread works on suppression and
// other members that are about to be destroyed.
AppDelegate::~AppDelegate() {
  *alive_ = false;
  stopKillLoop();
  // terminate() resets launchObserver_ after removing it, so the observer is not removed twice.
  if (launchObserver_) services_.workspace.removeDidLaunchObserver(*launchObserver_);
  suppression.stopObservingActivation();
  services_.urlEvents.setGetUrlHandler({});
  // A second instance leaves the shortcuts to the guard that runs.
  if (guarding_ && !terminated_) suppression.enablePscHotKey();
}

void AppDelegate::applicationWillFinishLaunching() {
  services_.urlEvents.setGetUrlHandler([this](const std::string& url) { handleURLEvent(url); });
  nslog("SetEventHandler\n");
}

void AppDelegate::handleURLEvent(const std::string& url) { nslog(url + "\n"); }

// With an older instance A and a newer B, the list is A, B: B sees A in front and gets true, A
// sees itself and gets false. Without a bundle identifier the process counts as the only one.
bool AppDelegate::isNewerInstance() {
  if (!services_.bundleIdentifier) return false;
  const auto instances = services_.workspace.runningApplicationsWithBundleIdentifier(*services_.bundleIdentifier);
  if (instances.size() <= 1) return false;
  // The list is ordered by start time, then pid: an instance listed before this process is older.
  // Two started in the same instant thus leave the first of them running, never neither.
  return !instances.front().isCurrentProcess();
}

void AppDelegate::applicationDidFinishLaunching() {
  if (isNewerInstance()) {
    nslog("Browguard Not Only One");
    terminate(false);
    return;
  }
  guarding_ = true;
  nslog("server: started\n");
  stBrowse = kChrome;
  bCheckApp = false;
  stActiveStatus = "4";
  nslog("Application Launch : -1\n");
  // Shortcuts a guard left disabled when it was killed come back before anything else, unless the
  // capture guard runs: those may be its own, disabled while it protects.
  if (services_.workspace.runningApplicationsWithBundleIdentifier(kCaptureGuardIdentifier).empty()) {
    services_.hotKeys.restoreSaved();
  }

  suppression.pasteBoardCount = services_.pasteboard.changeCount();
  suppression.captureAppList = captureguard::addBrowserCaptureAppList();
  suppression.captureAppList.emplace_back(kGrab);

  const auto& arguments = services_.arguments;
  nslog("nArgCount : " + std::to_string(arguments.size()));
  if (arguments.size() > 1) getPolicyFromArguments(arguments);

  captureguard::convertUppercaseToLowercase(suppression.captureAppList);
  suppression.protectAppList = {captureguard::lowercased(stBrowse)};

  exitFilePath = platform::installDirectoryOf(services_.bundlePath) + kStopMarker;

  launchObserver_ = services_.workspace.addDidLaunchObserver(
      [this](const platform::RunningApplication& app) { applicationDidLaunched(app); });
  // A thread of its own: a round's process search and kills must not hold up the main loop.
  killLoop_ = services_.scheduler.loopOnThread([this] { return killLoopRound(); });
  appLunchTmr = std::make_unique<captureguard::GuardTimer>(services_.scheduler, kCheckBrowserAppInterval,
                                                           [this] { checkBrowserApp(); });
  appUnistTmr = std::make_unique<captureguard::GuardTimer>(services_.scheduler, kCheckUninstAppInterval,
                                                           [this] { checkUninstApp(); });
  stActiveStatus = "1";
}

void AppDelegate::getPolicyFromArguments(const std::vector<std::string>& arguments) {
  appArgArray = std::vector<std::string>(arguments.begin() + 1, arguments.end());
  nslog("_appArgArray : " + captureguard::describeList(*appArgArray));
  // A restart by TendrilC passes TendrilC's own path first: only JSON objects are policies.
  for (const auto& argument : *appArgArray) {
    if (argument.empty() || argument[0] != '{') continue;
    nslog("argString : " + argument);
    const auto policy = captureguard::parsePolicyArgument(argument);
    nslog("policy : " + (policy.object ? boost::json::serialize(*policy.object) : std::string("(null)")));
    nslog(std::string("error != nil : ") + (policy.error ? "true" : "false"));
    if (!policy.object) continue;
    nslog("error not");
    nslog("allKeys : ");
    nslog("count : " + std::to_string(policy.object->size()));
    for (const auto& [keyView, value] : *policy.object) {
      const std::string key(keyView.data(), keyView.size());
      nslog("key : " + key);
      if (key == "protectBrowser") {
        if (value.is_string() && captureguard::lowercased(value.get_string().c_str()) == "s") stBrowse = kPlatformBrowser;
        nslog("_protectBrowser : " + stBrowse);
      } else if (key == "captureList") {
        if (auto entries = captureguard::stringArray(value)) {
          suppression.captureAppList.insert(suppression.captureAppList.end(), entries->begin(), entries->end());
        }
      }
    }
  }
}

void AppDelegate::checkUninstApp() {
  if (terminated_) return;
  if (!services_.files.fileExists(exitFilePath)) return;
  // This exit hands the shortcuts back, as no guard remains to manage them.
  terminate(true);
}

double AppDelegate::killLoopRound() {
  const bool protecting = bCheckApp.load();
  if (protecting) checkLoopOnce();
  const std::chrono::duration<double> pause = protecting ? kKillLoopProtecting : kKillLoopWaiting;
  return pause.count();
}

void AppDelegate::checkLoopOnce() {
  // The flag is read again because the main thread may have cleared it after checkLoop sampled it.
  if (!bCheckApp) return;
  const int found = suppression.killCaptureTools();
  if (found == 0) return;
  // The clipboard belongs to the main thread: the clears go there, once per tool found.
  browguardServices_.post([this, found, alive = alive_] {
    // The closure carries its own copy of alive_, so the test works even after the delegate is
    // gone; nothing may be reached through this before it.
    if (!*alive) return;
    for (int i = 0; i < found; ++i) services_.pasteboard.clearContents();
  });
}

void AppDelegate::stopKillLoop() { killLoop_.reset(); }

// Only the first call acts, so its enableShortcuts value decides. The kill loop is not stopped
// here; the destructor does that.
void AppDelegate::terminate(bool enableShortcuts) {
  if (terminated_) return;
  if (launchObserver_) services_.workspace.removeDidLaunchObserver(*launchObserver_);
  launchObserver_.reset();
  suppression.stopObservingActivation();
  if (enableShortcuts) suppression.enablePscHotKey();
  for (auto* timer : {&appLunchTmr, &appUnistTmr, &appCapKeyTmr}) {
    // The timers are still null when a second instance ends itself during launch.
    if (*timer) (*timer)->invalidate();
  }
  // Set before the application is told to end, so a nested call returns at once and the destructor
  // does not enable the shortcuts again.
  terminated_ = true;
  services_.terminateApplication();
}

}  // namespace browguard
