#include "agent/module_monitor.h"

#include <algorithm>
#include <string_view>

#include "agent/extension_manager.h"
#include "agent/server_module.h"
#include "platform/log.h"

namespace wardhost {
namespace {

// Systems of this major version or older are not supported: the agent ends at its first tick.
constexpr int kLowestRefusedOSMajorVersion = 11;

const char* trueFalse(bool value) { return value ? "true" : "false"; }

// Bundle identifiers are ASCII; the comparison with the protected clients ignores letter case:
// whether `identifier` in lower case is `lowerCase`.
bool lowerCasedEquals(std::string_view identifier, std::string_view lowerCase) {
  return std::equal(identifier.begin(), identifier.end(), lowerCase.begin(), lowerCase.end(),
                    [](unsigned char c, char expected) {
                      return static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c) == expected;
                    });
}

struct VariantLines {
  const char* alertMissing;
  const char* alertFailedPrefix;
  bool alertFailureIsPrinted;  // the "not installed" variant prints its start failure, the other logs it
  const char* terminated;
};

constexpr VariantLines kNotInstalledLines{
    "[Pellux Server] checkModuleState - VigilAlert run failed, NoFilePath",
    "Failed to run VigilAlert: ",
    true,
    "[Pellux Server] checkModuleState - forceTerminate protectApp, Vigil Not Installed",
};
constexpr VariantLines kNotRunningLines{
    "[Pellux Server] checkModuleState - failed to run VigilAlert, NoFilePath",
    "[Pellux Server] checkModuleState - failed to run VigilAlert, ",
    false,
    "[Pellux Server] checkModuleState - forceTerminate protectApp, Vigil Not Running",
};

}  // namespace

MonitorPaths MonitorPaths::make(const std::string& plugIns, const std::string& applicationsDirectory) {
  const std::string installed = applicationsDirectory + "/Wardhost.app";
  return MonitorPaths{
      .stopMarker = plugIns + "/a",
      .installedAgent = installed + "/Contents/MacOS/Wardhost",
      .agentBundleToCopy = plugIns + "/Wardhost.app",
      .copyDestination = installed,
      .watchdogExecutable = plugIns + "/Hostkeeper.app/Contents/MacOS/Hostkeeper",
      .alertExecutable = plugIns + "/VigilAlert.app/Contents/MacOS/VigilAlert",
  };
}

ModuleMonitor::ModuleMonitor(const AgentServices& services, ServerModule& module)
    : services_(services),
      module_(module),
      paths_(MonitorPaths::make(services.plugInsDirectory(), services.settings.applicationsDirectory)) {}

ModuleMonitor::Outcome ModuleMonitor::checkModuleState() {
  if (ended_) return Outcome::EndAgent;
  alertStartedThisTick_ = false;

  // One list serves the whole tick; fresh lists are taken only where the tick terminates. The recent
  // list costs nothing while no application started or ended: what changed within its last moments
  // is seen by the next tick.
  const auto recent = services_.workspace.recentApplications();
  const platform::RunningApplications& snapshot = *recent;

  if (services_.files.fileExists(paths_.stopMarker)) {
    ended_ = true;
    return Outcome::EndAgent;
  }
  if (services_.settings.osMajorVersion <= kLowestRefusedOSMajorVersion) {
    platform::log("[Pellux Server] checkModuleState - forceTerminate, OSVersionIsTooLow");
    ended_ = true;
    return Outcome::EndAgent;
  }

  ensureInstallLocation();
  keepWatchdogRunning();

  // What this tick saw of the watchdog decides the next tick's watchdog step. A snapshot without
  // any identified application says nothing and leaves the field as it was.
  const auto identified = [](const platform::RunningApplication& a) { return a.bundleIdentifier.has_value(); };
  if (std::any_of(snapshot.begin(), snapshot.end(), identified)) {
    module_.setRunWatchModule(std::any_of(snapshot.begin(), snapshot.end(), [](const auto& a) {
      return a.bundleIdentifier == kWatchModuleIdentifier;
    }));
  }
  for (const auto& application : snapshot) {
    if (application.bundleIdentifier && isProtectedLowerCase(*application.bundleIdentifier)) {
      enforceProtectedClient(snapshot);
    }
  }
  return Outcome::Continue;
}

void ModuleMonitor::ensureInstallLocation() {
  if (services_.files.fileExists(paths_.installedAgent)) return;
  // The line keeps its fixed text; the folder actually used is the ApplicationsDirectory setting's.
  platform::log("[Pellux Server] checkModuleState - APP is in proper path : /Applications");
  forceTerminateProtectedClients({});
  if (!services_.files.fileExists(paths_.agentBundleToCopy)) {
    platform::log("[Pellux Server] checkModuleState - CP Failed : source doesn't exist");
    return;
  }
  // The running agent is not restarted from the copy.
  if (auto error = services_.files.copyItem(paths_.agentBundleToCopy, paths_.copyDestination)) {
    platform::log("[Pellux Server] checkModuleState - CP Failed : " + *error);
  } else {
    platform::log("[Pellux SErver] checkModuleState - CP Success");
  }
}

void ModuleMonitor::keepWatchdogRunning() {
  const bool seenRunning = module_.isRunWatchModule();
  const bool exists = services_.files.fileExists(paths_.watchdogExecutable);
  if (!seenRunning && exists) {
    // Started even when one already runs but went unseen: a second watchdog ends itself.
    auto onExit = [](const platform::ProcessExit&) {
      // The handler runs once the process has ended, so it no longer runs.
      platform::print("checkModuleState - process.isRunning : false");
    };
    const auto launched = services_.launcher.launch(paths_.watchdogExecutable, {}, onExit);
    if (!launched.started()) platform::log("[Pellux Server] checkModuleState run failed : " + launched.errorText);
    return;
  }
  platform::print(std::string("isRunWatchModule : ") + trueFalse(seenRunning));
  platform::print(std::string("moduleURL.path : ") + trueFalse(exists));
  if (!exists) {
    platform::log("[Pellux Server] checkModuleState - there is no Watcher");
  } else {
    platform::log(seenRunning ? "[Pellux Server] checkModuleState - Safe"
                              : "[Pellux Server] checkModuleState - Watcher is not Running");
  }
}

void ModuleMonitor::enforceProtectedClient(const platform::RunningApplications& snapshot) {
  // Asked at every tick while a client runs, whatever the checks below find; the request is not
  // kept and its answers only reach the log.
  services_.extensions.submitRequest(platform::ActivationRequest::activation(kVigilIdentifier, &module_));

  ExtensionManager& vigilManager = module_.vigilManager();
  if (!vigilManager.isVigilInstalled()) {
    platform::log("[Pellux Server] checkModuleState - Vigil Not Installed");
    vigilManager.installVigil();
    showAlert(Variant::NotInstalled, snapshot);
    terminateProtectedClients(Variant::NotInstalled);
  }

  const std::optional<bool> running = services_.processSearch.isRunning(kVigilIdentifier);
  if (!running) {
    // The process table could not be read: nothing is known, so the clients are left alone this tick.
    platform::log("[Pellux Server] checkModuleState - Vigil process search failed, taken as running");
    return;
  }
  if (!*running) {
    platform::log("[Pellux Server] checkModuleState - pipe, Vigil is Not Running");
    showAlert(Variant::NotRunning, snapshot);
    terminateProtectedClients(Variant::NotRunning);
  }
}

void ModuleMonitor::showAlert(Variant variant, const platform::RunningApplications& snapshot) {
  const VariantLines& lines = variant == Variant::NotInstalled ? kNotInstalledLines : kNotRunningLines;
  // An alert that runs, or that this tick already started, is not started again.
  if (alertStartedThisTick_) return;
  if (std::any_of(snapshot.begin(), snapshot.end(),
                  [](const auto& a) { return a.bundleIdentifier == kVigilAlertIdentifier; })) {
    return;
  }
  if (!services_.files.fileExists(paths_.alertExecutable)) {
    platform::log(lines.alertMissing);
    return;
  }
  const auto launched = services_.launcher.launch(paths_.alertExecutable, {});
  if (launched.started()) {
    alertStartedThisTick_ = true;
    platform::print("--------Show VigilAlert--------");
  } else if (lines.alertFailureIsPrinted) {
    platform::print(lines.alertFailedPrefix + launched.errorText);
  } else {
    platform::log(lines.alertFailedPrefix + launched.errorText);
  }
}

void ModuleMonitor::terminateProtectedClients(Variant variant) {
  forceTerminateProtectedClients(variant == Variant::NotInstalled ? kNotInstalledLines.terminated
                                                                   : kNotRunningLines.terminated);
}

void ModuleMonitor::forceTerminateProtectedClients(const std::string& line) {
  const auto& protectAppList = module_.protectAppList();
  for (const auto& application : services_.workspace.runningApplications()) {
    if (!application.bundleIdentifier) continue;
    if (std::find(protectAppList.begin(), protectAppList.end(), *application.bundleIdentifier) ==
        protectAppList.end()) {
      continue;
    }
    if (!line.empty()) platform::log(line);
    services_.workspace.forceTerminate(application);  // the outcome is not examined
  }
}

bool ModuleMonitor::isProtectedLowerCase(const std::string& identifier) const {
  const auto& protectAppList = module_.protectAppList();
  return std::any_of(protectAppList.begin(), protectAppList.end(),
                     [&](const std::string& protectedId) { return lowerCasedEquals(identifier, protectedId); });
}

}  // namespace wardhost
