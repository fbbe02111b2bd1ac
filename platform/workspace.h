// The running applications of the machine: snapshots, instances of one bundle identifier,
// force-termination, did-launch notifications and the registered application of an identifier.
//
// A process is an application, with the identifier of the first rule that applies:
//  1. its executable lies directly inside a <Name>.app/Contents/MacOS/ folder: CFBundleIdentifier of
//     <Name>.app/Contents/Info.plist;
//  2. it runs in a Flatpak sandbox: the Flatpak application id (.flatpak-info, or the
//     app-flatpak-<id>-<n>.scope unit);
//  3. its executable (path, file name, or a script's name) has an alias (platform/linux_applications.h
//     and the `ApplicationAliases` setting);
//  4. it runs in a systemd application unit (app-[<launcher>-]<id>-<random>.scope or
//     app-[<launcher>-]<id>[@<random>].service) and is not a shell: the unit's desktop-entry id.
// An id from rules 2 and 4 that has an alias becomes the alias's identifier. Aliases come before the
// unit so that a capture tool started from a terminal application's unit is that tool, not the
// terminal. Zombies and kernel threads are never applications; nor are other users' processes unless
// the program runs as root. A process that forked from an application without executing another
// program runs the application's executable and is listed too.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace platform {

// Which rule gave an application its identifier.
enum class IdentifierSource { Bundle, Flatpak, Alias, Unit };

struct RunningApplication {
  pid_t pid = 0;
  // Clock ticks after boot at which the process started (/proc/PID/stat). Together with `pid` it
  // names one process: pids are reused, start times of one pid are not.
  std::uint64_t startTime = 0;
  std::string executablePath;                   // absolute, symlinks resolved
  std::string bundlePath;                       // ".../Name.app"; empty for an application of rules 2-4
  std::optional<std::string> bundleIdentifier;  // absent when Info.plist or the key is missing
  IdentifierSource source = IdentifierSource::Bundle;

  // True for the entry of the calling process itself.
  bool isCurrentProcess() const;
  bool operator==(const RunningApplication&) const = default;
};

using RunningApplications = std::vector<RunningApplication>;

// The outcome of a force-termination request; callers may ignore it.
enum class TerminateResult {
  Signalled,     // SIGKILL was delivered to that very process
  NotRunning,    // it has ended, or its pid now names another process: nothing was signalled
  NotPermitted,  // the process belongs to someone the caller may not signal
  Failed,        // another error (logged)
};
const char* describe(TerminateResult result);

// What the shared workspace takes from the program's settings (a program's main reads them).
struct WorkspaceSettings {
  std::string applicationsDirectory = "/Applications";  // the first folder of registered applications
  std::optional<std::string> plugInsDirectory;           // none: ~/Library/Internet Plug-Ins
  // More aliases of executables and ids, "key=identifier" separated by ";" or line breaks, added to
  // the built-in table; entries that cannot be used are logged and skipped.
  std::optional<std::string> applicationAliases;
};

class Workspace {
 public:
  using LaunchHandler = std::function<void(const RunningApplication&)>;
  using ObserverId = std::uint64_t;

  // The machine's workspace, created by the first call with that call's settings (a program's main
  // makes the first call); it lives until the process ends.
  static Workspace& shared(const WorkspaceSettings& settings);
  // The workspace made already, or one with the default settings.
  static Workspace& shared();
  virtual ~Workspace() = default;

  // The running applications, ordered by start time, then pid. Safe from any thread.
  virtual RunningApplications runningApplications() = 0;

  // The running applications for a check that comes round again and again: the list
  // runningApplications() gives, shared instead of copied, except that it may miss what started or
  // ended within the last moments. The Linux workspace hands out its event-fed table as its thread
  // last brought it up to date (events wait at most about 50 ms there), without a system call and
  // without a copy while nothing changed. By default, a snapshot.
  virtual std::shared_ptr<const RunningApplications> recentApplications();

  // Every running instance whose identifier equals `identifier` exactly (case-sensitive), in the
  // order of runningApplications(); the caller's own process is included and tells itself apart
  // with isCurrentProcess().
  RunningApplications runningApplicationsWithBundleIdentifier(const std::string& identifier);

  // For each of `identifiers`, whether an instance with exactly that identifier runs, all read from
  // one view of the running applications; an empty identifier names no application. Safe from any
  // thread.
  virtual std::vector<bool> areRunning(std::span<const std::string_view> identifiers);

  // Sends SIGKILL to `application` at once after checking that its pid still names the same process
  // (same start time and executable); never waits for the process to end. Safe from any thread.
  virtual TerminateResult forceTerminate(const RunningApplication& application) = 0;

  // Calls `handler` on the main loop (RunLoop) for each application that starts after the call.
  // Add and remove on the main thread; no call reaches a handler after its removal.
  virtual ObserverId addDidLaunchObserver(LaunchHandler handler) = 0;
  virtual void removeDidLaunchObserver(ObserverId id) = 0;

  // The path of the application bundle registered for `identifier` (compared exactly), or none.
  // The folders of applicationSearchFolders() are searched in order, one level deep (their
  // "*.app" entries); within one folder bundles are taken in byte order of their names. The first
  // bundle with that identifier wins, so a copy in the Trash is found only when no other exists.
  // Without a bundle, a Linux application registered for it: an executable whose alias is the
  // identifier (an aliased path, else an aliased name in the executable folders), else the desktop
  // entry "<id>.desktop" of the identifier or of an id aliased to it. Safe from any thread; a
  // bundle installed, changed or removed before the call is seen by it.
  virtual std::optional<std::string> applicationPathForBundleIdentifier(const std::string& identifier) = 0;
  // applicationPathForBundleIdentifier() of each of `identifiers`, in order, from one view of the
  // folders.
  virtual std::vector<std::optional<std::string>> applicationPathsForBundleIdentifiers(
      const std::vector<std::string>& identifiers);
};

// The folders searched for registered applications, in order: the settings' applications folder,
// ~/Applications, the install directory (the settings' plug-ins folder, else ~/Library/Internet
// Plug-Ins), and ~/.Trash.
std::vector<std::string> applicationSearchFolders(const WorkspaceSettings& settings);

}  // namespace platform
