// Shotblock's start-up: one instance, the status connection, the policy and lists, the timers,
// companion supervision and the stop marker.
#include "captureguard/shotblock/shotblock_delegate.h"

#include <boost/json/serialize.hpp>

#include <algorithm>
#include <set>
#include <string_view>
#include <utility>

#include "captureguard/capture_lists.h"
#include "captureguard/capture_log.h"
#include "captureguard/policy_values.h"
#include "platform/bundle.h"
#include "platform/log.h"

namespace shotblock {

using captureguard::GuardTimer;

// The log texts of this guard, handed to the shared suppressor by the constructor.
const captureguard::SuppressionLines kSuppressionLines{
    .captureAppKill = "[Pellux Capture] captureAppKill",
    .enableShortcut = "[Pellux Capture] enableShortcut",
    .applicationActive = "[Pellux Capture] appliaction Active",
    .applicationDeactive = "[Pellux Capture] appliaction DeActive",
    .terminateRemoteApp = "[Pellux Capture] checkRemoteApp - terminate remote app",
    .launchAlert = "[Pellux Capture] checkRemoteApp - launch Haltnote",
};

namespace {

constexpr const char* kRegistrationFailed = "server: could not register server.  Is one already running?\n";

// A system-log line; a trailing "\n" of the message is its line end.
void systemLog(std::string_view text) {
  // The test for an empty text comes first because back() must not be called on one.
  if (!text.empty() && text.back() == '\n') text.remove_suffix(1);
  platform::os_log(text);
}

}  // namespace

AppDelegate::AppDelegate(captureguard::CaptureServices& services)
    : suppression(services, kSuppressionLines), services_(services) {}

// Observers and the URL handler hold `this`, so they are taken off before any member goes. After
// terminate() the shortcuts have been dealt with already, and only a guard that is still active
// enables them here.
AppDelegate::~AppDelegate() {
  stopObservingWorkspace();
  services_.urlEvents.setGetUrlHandler({});
  // A process that never became the guard leaves the shortcuts to the one that is.
  if (guarding_ && !terminated_) suppression.enablePscHotKey();
}

void AppDelegate::applicationWillFinishLaunching() {
  services_.urlEvents.setGetUrlHandler([this](const std::string& url) { handleURLEvent(url); });
  systemLog("[Pellux Capture] applicationWillFinishLaunching - SetEventHandler\n");
}

// A URL is only logged; it changes no setting.
void AppDelegate::handleURLEvent(const std::string& url) {
  systemLog("[Pellux Capture] handleURLEvent - " + url + "\n");
}

void AppDelegate::applicationDidFinishLaunching() {
  platform::os_log("[Pellux Capture] DidFinishLaunching");
  const bool replaced = replaceOtherInstances();

  stConn = services_.connections.makeConnection();
  setActiveStatus("5");
  stConn->setDelegate(&stAuthor);
  bool registered = stConn->registerName(kStatusName);
  // An ended instance leaves the application list when its main thread exits; its socket closes
  // only when its last thread has: until then the name is still taken.
  for (auto waited = std::chrono::milliseconds(0); !registered && replaced && waited < kReplacedInstanceWait;
       waited += kReplacedInstancePoll) {
    services_.block(kReplacedInstancePoll);
    registered = stConn->registerName(kStatusName);
  }
  if (!registered) {
    systemLog(kRegistrationFailed);
    CAPTURE_LOG("%s", kRegistrationFailed);
    terminate(false);
    return;
  }
  guarding_ = true;
  platform::os_log("[Pellux Capture] server: started");
  // Shortcuts a previous guard left disabled when it was killed come back before anything else.
  if (const int restored = services_.hotKeys.restoreSaved(); restored > 0) {
    CAPTURE_LOG("[Pellux Capture] restored %d screenshot shortcut(s) left disabled", restored);
  }

  g_isProtectAppRunning = false;
  suppression.alertRunning = false;
  nExecuteMode = false;
  suppression.nBlockScreenCapture = true;
  suppression.nBlockClipBoard = true;
  nBlockRemoteApp = true;
  setActiveStatus("4");

  suppression.pasteBoardCount = services_.pasteboard.changeCount();

  suppression.captureAppList = captureguard::addCaptureAppList();
  suppression.remoteAppList = captureguard::addRemoteAppList();
  suppression.protectAppList = {captureguard::kDefaultProtectedApplication};

  const auto& arguments = services_.arguments;
  platform::os_log("[Pellux Capture] args Count : " + std::to_string(arguments.size()));
  CAPTURE_LOG("[Pellux Capture] args captureAppList : %s", captureguard::describeList(arguments).c_str());
  if (arguments.size() > 1) getPelluxPolicyFromArgument(arguments);

  captureguard::convertUppercaseToLowercase(suppression.captureAppList);
  captureguard::convertUppercaseToLowercase(suppression.protectAppList);
  captureguard::convertUppercaseToLowercase(suppression.remoteAppList);
  CAPTURE_LOG("[Pellux Capture] Final captureAppList : %s",
              captureguard::describeList(suppression.captureAppList).c_str());
  platform::os_log("[Pellux Capture] Final protectAppList : " + captureguard::describeList(suppression.protectAppList));

  const std::string installDirectory = platform::installDirectoryOf(services_.bundlePath);
  exitFilePath = installDirectory + "/a";
  subAppPath = installDirectory + kCompanionExecutable;

  launchObserver_ = services_.workspace.addDidLaunchObserver(
      [this](const platform::RunningApplication& app) { applicationDidLaunched(app); });

  checkSubAppTmr = std::make_unique<GuardTimer>(services_.scheduler, kCheckSubAppInterval, [this] { checkSubApp(); });
  checkProtectAppTmr =
      std::make_unique<GuardTimer>(services_.scheduler, kCheckProtectAppInterval, [this] { checkProtectApp(); });
  checkTerminateAppTmr =
      std::make_unique<GuardTimer>(services_.scheduler, kCheckTerminateAppInterval, [this] { checkTerminateApp(); });
  executeCaptureKillTmr =
      std::make_unique<GuardTimer>(services_.scheduler, kExecuteCaptureKillInterval, [this] { executeCaptureKill(); });
  if (nBlockRemoteApp) {
    checkRemoteAppTmr =
        std::make_unique<GuardTimer>(services_.scheduler, kCheckRemoteAppInterval, [this] { checkRemoteApp(); });
  }
  setActiveStatus("1");
}

// Ends the other processes with the own bundle identifier and waits for them to leave the
// application list. The result says whether any was ended, which allows the retries of the name
// registration.
bool AppDelegate::replaceOtherInstances() {
  if (!services_.bundleIdentifier) return false;
  auto& workspace = services_.workspace;
  const auto instances = workspace.runningApplicationsWithBundleIdentifier(*services_.bundleIdentifier);
  // The own process is in the list, so a count of 1 means there is no other.
  if (instances.size() <= 1) return false;
  platform::os_log("[Pellux Capture] Shotblock is Not Only One");
  // The start time goes with the process id because the system reuses ids: a new process with an
  // old id is not taken for an ended one.
  std::set<std::pair<pid_t, std::uint64_t>> ended;
  for (const auto& instance : instances) {
    if (instance.isCurrentProcess()) continue;
    platform::os_log("[Pellux Capture] killing old Shotblock");
    workspace.forceTerminate(instance);
    ended.emplace(instance.pid, instance.startTime);
  }
  // The status name is freed only when an ended instance's socket closes, at its exit.
  auto anyLeft = [&] {
    // The list is fetched anew at each check. Only the instances ended above count, so the own
    // process or one launched since does not prolong the wait.
    for (const auto& app : workspace.runningApplicationsWithBundleIdentifier(*services_.bundleIdentifier)) {
      if (ended.count({app.pid, app.startTime})) return true;
    }
    return false;
  };
  // anyLeft() is asked before the first pause, so nothing is waited for when the instances are
  // gone already. The limit keeps a process that does not go from blocking start-up forever.
  for (auto waited = std::chrono::milliseconds(0); anyLeft() && waited < kReplacedInstanceWait;
       waited += kReplacedInstancePoll) {
    services_.block(kReplacedInstancePoll);
  }
  // True also when the wait ran out. The registration loop then waits up to the same limit again,
  // so start-up can block for about twice kReplacedInstanceWait.
  return !ended.empty();
}

void AppDelegate::getPelluxPolicyFromArgument(const std::vector<std::string>& arguments) {
  // The arguments without the program path, kept because excuteSubApp passes them on to the
  // companion. The test for an empty list avoids stepping past its end.
  appArgArray = std::vector<std::string>(arguments.begin() + (arguments.empty() ? 0 : 1), arguments.end());
  platform::os_log("[Pellux Capture] arguement : " + captureguard::describeList(*appArgArray));
  for (const auto& argument : *appArgArray) {
    // Only an argument whose very first character is "{" is taken for a policy; with a space
    // before the brace it is passed over.
    if (argument.empty() || argument[0] != '{') continue;
    const auto policy = captureguard::parsePolicyArgument(argument);
    platform::os_log("[Pellux Capture] policy : " +
                     (policy.object ? boost::json::serialize(*policy.object) : std::string("(null)")));
    platform::os_log(std::string("[Pellux Capture] error != nil : ") + (policy.error ? "true" : "false"));
    // An argument that does not parse is skipped, and the ones after it are still read.
    if (!policy.object) continue;
    // Over several policy arguments the lists add up, while for a flag the last usable value wins.
    // Unknown keys have no effect.
    for (const auto& [keyView, value] : *policy.object) {
      const std::string key(keyView.data(), keyView.size());
      CAPTURE_LOG("[Pellux Capture] shotblock Key : %s", key.c_str());
      if (key == "protectList") {
        // A value that is not an array leaves the list as it was.
        if (auto entries = captureguard::stringArray(value)) {
          suppression.protectAppList.insert(suppression.protectAppList.end(), entries->begin(), entries->end());
        }
        CAPTURE_LOG("[Pellux Capture] _protectAppList : %s",
                    captureguard::describeList(suppression.protectAppList).c_str());
      } else if (key == "captureList") {
        if (auto entries = captureguard::stringArray(value)) {
          suppression.captureAppList.insert(suppression.captureAppList.end(), entries->begin(), entries->end());
        }
        CAPTURE_LOG("[Pellux Capture] _captureAppList : %s",
                    captureguard::describeList(suppression.captureAppList).c_str());
      } else if (key == "uniqueProcessName" || key == "uniqueProcessArgument") {
        // Accepted; nothing depends on them.
      } else if (key == "executeMode") {
        // For this flag and those below, null, an array or an object keeps the present value,
        // while the text "NO" gives false, as it begins with none of the accepted characters.
        nExecuteMode = captureguard::boolValue(value).value_or(nExecuteMode);
      } else if (key == "blockScreenCapture") {
        suppression.nBlockScreenCapture = captureguard::boolValue(value).value_or(suppression.nBlockScreenCapture);
      } else if (key == "blockClipBoard") {
        suppression.nBlockClipBoard = captureguard::boolValue(value).value_or(suppression.nBlockClipBoard);
      } else if (key == "blockRemoteApp") {
        nBlockRemoteApp = captureguard::boolValue(value).value_or(nBlockRemoteApp);
      }
    }
  }
}

void AppDelegate::checkSubApp() {
  if (terminated_) return;
  const auto running = services_.workspace.recentApplications();
  for (const auto& app : *running) {
    // Compared as it stands, without lowering; an application without an identifier is never the
    // companion.
    if (app.bundleIdentifier == kCompanionIdentifier) return;
  }
  excuteSubApp();
}

// Called when the companion is not running. The stop marker is checked before the launch, so a
// guard that is being stopped does not start its companion again.
void AppDelegate::excuteSubApp() {
  platform::os_log("[Pellux Capture] Subapp Not Running");
  if (services_.files.fileExists(exitFilePath)) {
    terminate(true);
    return;
  }
  // Without the executable nothing happens now; the next checkSubApp tick looks again.
  if (!services_.files.fileExists(subAppPath)) return;
  const auto result = services_.launcher.launch(subAppPath, appArgArray.value_or(std::vector<std::string>{}));
  // A failed start is only logged: the companion is still absent at the next tick, which tries
  // again.
  if (!result.started()) platform::log("[Pellux Capture] cannot start Tendril: " + result.errorText);
}

// Looks for the marker on its own timer, because excuteSubApp sees it only when the companion is
// not running.
void AppDelegate::checkTerminateApp() {
  if (terminated_) return;
  if (!services_.files.fileExists(exitFilePath)) return;
  terminate(true);
}

// The text is remembered even when no connection exists to publish it.
void AppDelegate::setActiveStatus(const std::string& status) {
  stActiveStatus = status;
  if (stConn) stConn->setRootObject(status);
}

// May run twice, from terminate() and then from the destructor: the reset makes the second call
// skip the removal.
void AppDelegate::stopObservingWorkspace() {
  if (launchObserver_) services_.workspace.removeDidLaunchObserver(*launchObserver_);
  launchObserver_.reset();
  suppression.stopObservingActivation();
}

// Only the first call counts, so its choice about the shortcuts stands.
void AppDelegate::terminate(bool enableShortcuts) {
  if (terminated_) return;
  stopObservingWorkspace();
  if (enableShortcuts) suppression.enablePscHotKey();
  // The timers are invalidated but not destroyed, because this can run inside a tick of one of
  // them, as from checkTerminateApp. Those not created yet are null when start-up ends early.
  for (auto* timer : {&checkSubAppTmr, &checkProtectAppTmr, &checkTerminateAppTmr, &executeCaptureKillTmr,
                      &checkRemoteAppTmr, &appCapKeyTmr}) {
    if (*timer) (*timer)->invalidate();
  }
  // Stays set after the return: the checks above test it, and runCaptureGuard reads it to skip the
  // main loop when the end came during start-up.
  terminated_ = true;
  services_.terminateApplication();
}

}  // namespace shotblock
