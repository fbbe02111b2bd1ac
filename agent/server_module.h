// ServerModule: the agent's policy and module controller. One per agent process, created by the
// web service's set-up and shared by the route handlers (on up to four service threads) and the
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

#include "agent/policy_dictionary.h"

namespace wardhost {

class ServerModule {
 public:
  // Constants: the module codes, the reported versions and the protected clients.
  static constexpr const char* pelluxCode = "pellux";
  static constexpr const char* brovexCode = "brovex";
  static constexpr const char* watermarkCode = "watermark";
  static constexpr const char* adminCode = "admin";
  static constexpr double pelluxVersion = 3.8;
  static constexpr double brovexVersion = 3.3;
  static constexpr double watermarkVersion = 4.0;

  ServerModule();
  virtual ~ServerModule() = default;
  ServerModule(const ServerModule&) = delete;
  ServerModule& operator=(const ServerModule&) = delete;

  // Bundle identifiers of the protected remote-desktop clients; never changed.
  const std::vector<std::string>& protectAppList() const { return protectAppList_; }
  std::string serverVersion() const;

  // The one-second module-state monitor, called on the main thread.
  virtual void checkModuleState();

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
  mutable std::mutex mutex_;
  Fields fields_;

 private:
  const std::vector<std::string> protectAppList_{"com.citrix.receiver.icaviewer.mac", "com.vmware.horizon"};
};

// "3.8", "4.0": the shortest decimal rendering of a version, always with a fractional digit.
std::string versionText(double version);

}  // namespace wardhost
