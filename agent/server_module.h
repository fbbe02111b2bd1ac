// ServerModule: the agent's policy and module controller. One per agent process, made by main() and
// shared by the route handlers (on up to four service threads) and the
// one-second monitor (on the main thread).
//
// Its mutable fields are guarded by one mutex. The lock is held only while fields are read or
// written, never across a process launch or a network exchange, so a slow request never stalls the
// monitor's tick.
#pragma once

#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "agent/activation_log_delegate.h"
#include "agent/agent_services.h"
#include "agent/extension_manager.h"
#include "agent/policy_dictionary.h"

namespace wardhost {

class ServerModule : public ActivationLogDelegate {
 public:
  // Constants: the module codes, the reported versions and the protected clients.
  static constexpr const char* pelluxCode = "pellux";
  static constexpr const char* brovexCode = "brovex";
  static constexpr const char* watermarkCode = "watermark";
  static constexpr const char* adminCode = "admin";
  static constexpr double pelluxVersion = 3.8;
  static constexpr double brovexVersion = 3.3;
  static constexpr double watermarkVersion = 4.0;

  explicit ServerModule(const AgentServices& services);
  ~ServerModule() override = default;
  ServerModule(const ServerModule&) = delete;
  ServerModule& operator=(const ServerModule&) = delete;

  // Bundle identifiers of the protected remote-desktop clients; never changed.
  const std::vector<std::string>& protectAppList() const { return protectAppList_; }
  std::string serverVersion() const;

  // The module-state monitor's field (agent/module_monitor.h): whether the watchdog was seen running
  // at the last tick. Locked for the read or the write only.
  bool isRunWatchModule() const;
  void setRunWatchModule(bool running);
  // Asked by the monitor whether the system extension is active, and told to install it.
  ExtensionManager& vigilManager() { return vigilManager_; }

  // Module launcher. Codes: 0 started, 1001 executable missing, 1000 any other failure.
  // Starts the module's executable with exactly one argument, `arguments`, and returns at once.
  int launchModule(const std::string& module, const std::string& arguments);
  // Whether an application with exactly the module's bundle identifier runs.
  bool isModuleRunning(const std::string& module);

  // The executable path (home directory + suffix) and bundle identifier of a module code; empty
  // texts for a code not in the table.
  std::string modulePath(const std::string& module) const;
  static std::string moduleBundleIdentifier(const std::string& module);

  // A snapshot of the mutable fields, taken under the lock.
  struct Fields {
    std::optional<std::string> pelluxPolicyString = std::string();
    std::optional<std::string> brovexPolicyString = std::string();
    std::optional<std::string> watermarkPolicyString = std::string();
    std::vector<std::string> moduleList;
    std::vector<std::string> moduleRunningCheckList;
    std::optional<std::string> encDataString = std::string();
    std::string serverVersion = "4.71";
    bool isRunWatchModule = false;
  };
  Fields fields() const;

 protected:
  // Launches each module of `moduleList` with its policy text; the code of the last launch.
  int launchModuleByModuleList();

  mutable std::mutex mutex_;
  Fields fields_;
  AgentServices services_;
  ExtensionManager vigilManager_;

 private:
  const std::vector<std::string> protectAppList_{"com.citrix.receiver.icaviewer.mac", "com.vmware.horizon"};
};

// "3.8", "4.0": the shortest decimal rendering of a version, always with a fractional digit.
std::string versionText(double version);

}  // namespace wardhost
