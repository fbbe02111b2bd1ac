// ServerModule: the agent's policy and module controller. One per agent process, made by main() and
// shared by the route handlers (on up to four service threads) and the
// one-second monitor (on the main thread).
//
// Its mutable fields are guarded by one mutex. The lock is held only while fields are read or
// written, never across a process launch or a network exchange, so a slow request never stalls the
// monitor's tick.
#pragma once

#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "agent/activation_log_delegate.h"
#include "agent/admin_http_service.h"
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

  // The executable path (home directory + suffix) of a module code; empty for a code not in the
  // table.
  std::string modulePath(const std::string& module) const;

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

  // The four module routes, called on the service threads with the parsed request body; each
  // returns the reply object. None holds the lock across an administration exchange, a launch or
  // any wait. Those that log their reply also hand its compact JSON, as logged, to `replyJson` when
  // given one, so that it is made only once.
  //
  // Module run: sorts the request into the module policies, asks the administration server when
  // the request has an "admin" object, falls back to the default policy, starts the modules.
  PolicyDictionary receiveStartModuleData(const PolicyDictionary& runDataDictionary, std::string* replyJson = nullptr);
  // Sealed command: opens "FullEncData", adopts its modules and policies, answers its challenge.
  PolicyDictionary serverEncData(const PolicyDictionary& checkDataDictionary, std::string* replyJson = nullptr);
  // The two checks make their reply with the request's storage (the memory resource the request
  // was parsed into), so the reply must not outlive that resource.
  //
  // Running check of the "module" codes (kept from the previous check when absent).
  PolicyDictionary receiveRunningCheckData(const PolicyDictionary& checkDataDictionary,
                                           std::string* replyJson = nullptr);
  // Whether the applications of "protectList" are installed (and not in a Trash).
  PolicyDictionary receiveProtectListInstallCheckData(const PolicyDictionary& checkDataDictionary);

  // The default policy of the agent's bundle, read anew; none when missing or unusable.
  std::optional<PolicyDictionary> policyWithoutNetwork() const;

  // Ends administration exchanges in progress at once and makes later ones fail; for shutdown.
  void cancelAdminRequests() { adminCancel_.cancel(); }

 protected:
  // Launches each module of `moduleList` with its policy text; the code of the last launch.
  int launchModuleByModuleList();
  // The same over a snapshot of the fields taken by the caller.
  int launchModules(const Fields& snapshot);

  // `defaultPolicyAllowed` is false inside the run of the default policy itself, which never reads
  // the default policy again.
  PolicyDictionary receiveStartModuleData(const PolicyDictionary& runDataDictionary, bool defaultPolicyAllowed,
                                         std::string* replyJson);
  void sortPolicyByModule(const PolicyDictionary& unsortedDictionary, AdminHTTPService& adminHTTPService,
                          bool& isUsingAdmin);
  // Judges the registered application found for one protect-list identifier.
  bool isProtectListInstalled(const std::optional<std::string>& path);
  // isModuleRunning() of each module, from one view of the running applications.
  std::vector<bool> areModulesRunning(const std::vector<std::string>& modules);

  // Cancels the administration exchanges in progress (their time-out is a setting).
  platform::http::CancelToken adminCancel_;

  mutable std::mutex mutex_;
  Fields fields_;
  AgentServices services_;
  ExtensionManager vigilManager_;

 private:
  const std::vector<std::string> protectAppList_{"com.citrix.receiver.icaviewer.mac", "com.vmware.horizon"};
};

// "3.8", "4.0": the shortest decimal rendering of a version, always with a fractional digit.
std::string versionText(double version);

// The reply of a module run: "result" and "message" of the launch code (0 success, 1001 file not
// exist, anything else unknown fail) and the four versions.
PolicyDictionary moduleRunReply(int launchCode, const std::string& serverVersion);

// The answer text of a sealed command's challenge: the decimal "checkData" text (an optional sign
// and digits, within 64 bits) plus `addend`. Empty when the value is not such a text, the sum leaves
// 64 bits, or there is no addend.
std::string challengeAnswerText(const boost::json::value& checkData, std::optional<std::int64_t> addend);

}  // namespace wardhost
