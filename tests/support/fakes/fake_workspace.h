// A workspace whose running applications are a list the test edits; it records force-terminations.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "platform/workspace.h"

namespace fakes {

class FakeWorkspace : public platform::Workspace {
 public:
  // Adds a running application; `pid` 0 picks a fresh fake pid (never the test's own).
  platform::RunningApplication& add(const std::optional<std::string>& identifier, pid_t pid = 0,
                                    std::uint64_t startTime = 100) {
    platform::RunningApplication app;
    app.pid = pid ? pid : nextPid_++;
    app.startTime = startTime;
    app.bundleIdentifier = identifier;
    apps.push_back(app);
    return apps.back();
  }
  // Removes every application with `identifier`.
  void remove(const std::string& identifier) {
    std::erase_if(apps, [&](const platform::RunningApplication& a) { return a.bundleIdentifier == identifier; });
  }
  // Calls the did-launch observers with `application`, as a launch would.
  void announceLaunch(const platform::RunningApplication& application) {
    for (const auto& [id, handler] : observers) handler(application);
  }

  platform::RunningApplications runningApplications() override {
    ++snapshots;
    return apps;
  }
  // Records the request; a signalled application leaves the list.
  platform::TerminateResult forceTerminate(const platform::RunningApplication& application) override {
    terminated.push_back(application);
    if (terminateAnswer == platform::TerminateResult::Signalled) {
      std::erase_if(apps, [&](const platform::RunningApplication& a) { return a.pid == application.pid; });
    }
    return terminateAnswer;
  }
  ObserverId addDidLaunchObserver(LaunchHandler handler) override {
    observers[nextObserver_] = std::move(handler);
    return nextObserver_++;
  }
  void removeDidLaunchObserver(ObserverId id) override { observers.erase(id); }
  std::optional<std::string> applicationPathForBundleIdentifier(const std::string& identifier) override {
    const auto found = applicationPaths.find(identifier);
    if (found == applicationPaths.end()) return std::nullopt;
    return found->second;
  }

  // The identifiers of the force-terminated applications, in order ("" for none).
  std::vector<std::string> terminatedIdentifiers() const {
    std::vector<std::string> ids;
    for (const auto& a : terminated) ids.push_back(a.bundleIdentifier.value_or(""));
    return ids;
  }

  platform::RunningApplications apps;        // what runs, in the order listed
  platform::RunningApplications terminated;  // every forceTerminate request
  // What forceTerminate answers.
  platform::TerminateResult terminateAnswer = platform::TerminateResult::Signalled;
  std::map<ObserverId, LaunchHandler> observers;        // the did-launch observers
  std::map<std::string, std::string> applicationPaths;  // identifier -> registered bundle
  int snapshots = 0;                                    // runningApplications() calls

 private:
  pid_t nextPid_ = 4'000'000;  // above any real pid_max
  ObserverId nextObserver_ = 1;
};

}  // namespace fakes
