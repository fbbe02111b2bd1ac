// The Linux workspace: running applications from /proc, kept current by the process connector when
// this process may use it, and found by a /proc scan otherwise.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/workspace.h"

namespace platform::apps {

struct WorkspaceOptions {
  std::string procRoot = "/proc";
  // Automatic: the process connector when available, else a /proc scan per snapshot.
  enum class EventSource { Automatic, ProcScan };
  EventSource eventSource = EventSource::Automatic;
  // Without the connector, did-launch notifications come from comparing snapshots this often.
  double launchPollIntervalSeconds = 1.0;
  // The connector's socket queue in bytes (0: its default); tests shrink it to force overflows.
  int connectorReceiveBufferBytes = 0;
  // The registered-application search folders; applicationSearchFolders() when absent.
  std::optional<std::vector<std::string>> applicationFolders;
};

class LinuxWorkspace : public Workspace {
 public:
  explicit LinuxWorkspace(WorkspaceOptions options = {});
  ~LinuxWorkspace() override;

  RunningApplications runningApplications() override;
  TerminateResult forceTerminate(const RunningApplication& application) override;
  ObserverId addDidLaunchObserver(LaunchHandler handler) override;
  void removeDidLaunchObserver(ObserverId id) override;
  std::optional<std::string> applicationPathForBundleIdentifier(const std::string& identifier) override;

  // Whether snapshots come from the event-fed table (else from a /proc scan each time).
  bool usesProcessConnector() const;
  // Why the connector is not used ("" when it is).
  const std::string& connectorError() const;
  // How often the event-fed table was rebuilt after the kernel dropped events.
  std::uint64_t resynchronisations() const;

  struct State;

 private:
  std::shared_ptr<State> state_;
};

}  // namespace platform::apps
