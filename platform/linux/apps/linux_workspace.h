// The Linux workspace: running applications from /proc, kept current by the process connector when
// this process may use it, else by Vigil's event socket, and found by a /proc scan otherwise.
#pragma once

#include <sys/types.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/linux/apps/app_identity.h"
#include "platform/workspace.h"

namespace platform::apps {

struct WorkspaceOptions {
  std::string procRoot = "/proc";
  // Automatic: the process connector when available, else Vigil's event socket, else a /proc scan
  // per snapshot (with the socket tried again now and then). Sentinel: the socket, else scans.
  // ProcScan: scans only.
  enum class EventSource { Automatic, Sentinel, ProcScan };
  EventSource eventSource = EventSource::Automatic;
  // Without the connector, did-launch notifications come from comparing snapshots this often.
  double launchPollIntervalSeconds = 1.0;
  // Vigil's event socket.
  std::string sentinelSocket = defaultSentinelSocket();
  // The connector's socket queue in bytes (0: its default); tests shrink it to force overflows.
  int connectorReceiveBufferBytes = 0;
  // How long the events of a burst gather before they are applied, in milliseconds (0: the
  // table's default); tests lengthen it, with a short queue, to force overflows.
  int connectorCoalesceMilliseconds = 0;
  // The registered-application search folders; applicationSearchFolders() of the default
  // settings when absent.
  std::optional<std::vector<std::string>> applicationFolders;
  // Aliases of executables and ids; the built-in table when absent.
  std::optional<ApplicationAliasTable> aliases;
  // Whose processes are applications: the effective user's, or everyone's when that is root.
  std::optional<uid_t> user = currentUserUnlessRoot();
  // Where an aliased executable name is looked for, and where desktop entries lie, for the
  // registered-application lookup; linuxExecutableFolders() and desktopEntryFolders() when absent.
  std::optional<std::vector<std::string>> executableFolders;
  std::optional<std::vector<std::string>> desktopEntryFolders;

  static std::optional<uid_t> currentUserUnlessRoot();
  static std::string defaultSentinelSocket();
};

// The folders of installed executables, system first: /usr/local/bin, /usr/bin, /bin,
// /usr/local/sbin, /usr/sbin, /usr/libexec.
std::vector<std::string> linuxExecutableFolders();
// The folders of desktop entries: $XDG_DATA_HOME/applications (~/.local/share), then each
// $XDG_DATA_DIRS/applications (/usr/local/share:/usr/share), then the Flatpak exports (user, then
// system).
std::vector<std::string> desktopEntryFolders();

class LinuxWorkspace : public Workspace {
 public:
  explicit LinuxWorkspace(WorkspaceOptions options = {});
  ~LinuxWorkspace() override;

  RunningApplications runningApplications() override;
  std::shared_ptr<const RunningApplications> recentApplications() override;
  std::vector<bool> areRunning(std::span<const std::string_view> identifiers) override;
  TerminateResult forceTerminate(const RunningApplication& application) override;
  ObserverId addDidLaunchObserver(LaunchHandler handler) override;
  void removeDidLaunchObserver(ObserverId id) override;
  std::optional<std::string> applicationPathForBundleIdentifier(const std::string& identifier) override;
  std::vector<std::optional<std::string>> applicationPathsForBundleIdentifiers(
      const std::vector<std::string>& identifiers) override;

  // Whether snapshots come from the table fed by the kernel's process connector.
  bool usesProcessConnector() const;
  // Whether they come from the table fed by Vigil's event socket, connected now.
  bool usesSentinelEvents() const;
  // Why the connector is not used ("" when it is).
  const std::string& connectorError() const;
  // The log line that said which events were chosen and why.
  const std::string& eventSourceLine() const;
  // How often the event-fed table was rebuilt after the kernel dropped events.
  std::uint64_t resynchronisations() const;

  struct State;

 private:
  // The registered application of `identifier` from what the registry has learnt; its lock held.
  std::optional<std::string> registeredPathLocked(const std::string& identifier);
  // Forgets what the registry learnt when a watched folder changed (`eventsQueued` tells whether
  // events may wait to be read) or the folders are others now.
  void refreshRegistryLocked(bool eventsQueued);
  // The first bundle of each identifier in the search folders, learnt with watches placed.
  void indexBundles();
  // Rules 2-4's registered application of `identifier` (see Workspace), learnt with watches placed.
  std::optional<std::string> linuxApplicationPath(const std::string& identifier);
  std::shared_ptr<State> state_;
};

}  // namespace platform::apps
