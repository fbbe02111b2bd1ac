// System extensions: activation requests with a delegate, and the listing of installed extensions.
//
// An extension ships inside the host application bundle as a bundle in
// <host>.app/Contents/Library/SystemExtensions/ (any "*.systemextension" or "*.app" folder there whose
// Info.plist has the requested CFBundleIdentifier). Name its executable after the identifier (as
// macOS does) so that a process search for the identifier finds it. Linux has two backends;
// SystemExtensionManager::create() picks one by its options, which the agent's main fills from its
// settings.
//
// The systemd unit (the option `unit`, the agent's setting `SystemExtensionUnit`, names a system unit, e.g.
// "wardhost-vigil.service"; platform/linux/apps/systemd_system_extension.h): the package installs the
// extension's copy and enables the unit, and that is the activation. The manager reads the unit from
// systemd over D-Bus on the system bus (LoadUnit, then the unit's LoadState, ActiveState and
// UnitFileState), each read bounded by a time-out of 2 s:
//   - the listing shows the extension "[activated enabled]" when the unit-file state counts as
//     enabled ("enabled", "enabled-runtime", "static") and the unit is active, "[activated disabled]"
//     when the unit exists otherwise (also when masked), and "0 extension(s)" when the unit is not
//     installed or systemd cannot be asked (the reason is logged once); versions and name come from
//     the extension's Info.plist in the host bundle;
//   - isRunning: the unit is active and has a main process;
//   - an activation request starts the unit (StartUnit, allowing polkit to ask the user; the package's
//     polkit rule lets an active local session start it) and follows the start job: the result "done"
//     finishes the request, any other fails it. An already active unit finishes it at once. When the
//     start is not authorized the request needs the user's approval and stays pending until the unit
//     is active (an administrator started it), which finishes it. Requests made while one start is
//     under way share its outcome, each with its own callbacks. Nothing is replaced (the package
//     installs the copy), so the replacement question is never asked.
//
// The stand-in (no unit, as in throw-away roots and tests;
// platform/linux/apps/linux_system_extension.h): activating installs a copy as
// <installDirectory>/<identifier>.systemextension (the option `installDirectory`, the agent's setting
// `SystemExtensionsDirectory`, "/Library/SystemExtensions" by default) and starts its executable (Contents/MacOS/
// <CFBundleExecutable>) in a session of its own, with standard streams on /dev/null. Running the
// installed copy keeps the extension's command line free of the host's name, as on macOS. Activation
// needs root: without it the request reports that the user's approval is needed and stays pending, as
// an unapproved request does on macOS.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

namespace platform {

struct ExtensionProperties {
  std::string bundleIdentifier;
  std::string bundleVersion;       // CFBundleVersion ("" when missing)
  std::string bundleShortVersion;  // CFBundleShortVersionString ("" when missing)
  std::string path;                // the extension bundle
};

enum class ReplacementAction { Cancel, Replace };

// The result of a finished request.
enum class ActivationResult : std::uint64_t { Completed = 0, WillCompleteAfterReboot = 1 };

class ActivationRequest;

// Every callback runs on the main loop (RunLoop). Requests are compared by identity (the shared
// pointer) to tell the caller's own request from others.
class ActivationRequestDelegate {
 public:
  virtual ~ActivationRequestDelegate() = default;
  // An extension with this identifier is installed in another version.
  virtual ReplacementAction actionForReplacingExtension(const std::shared_ptr<ActivationRequest>& request,
                                                        const ExtensionProperties& existing,
                                                        const ExtensionProperties& replacement) = 0;
  virtual void requestNeedsUserApproval(const std::shared_ptr<ActivationRequest>& request) = 0;
  virtual void requestDidFinish(const std::shared_ptr<ActivationRequest>& request, ActivationResult result) = 0;
  virtual void requestDidFail(const std::shared_ptr<ActivationRequest>& request, const std::string& error) = 0;
};

class ActivationRequest {
 public:
  // The delegate is not owned. Clear it (setDelegate(nullptr)) on the main thread before it is
  // destroyed while the request may still call back; callbacks then go nowhere.
  static std::shared_ptr<ActivationRequest> activation(std::string identifier, ActivationRequestDelegate* delegate);

  const std::string& identifier() const { return identifier_; }
  ActivationRequestDelegate* delegate() const { return delegate_; }
  void setDelegate(ActivationRequestDelegate* delegate) { delegate_ = delegate; }
  // A short text for log lines: "<ActivationRequest 0x...: <identifier>>".
  std::string description() const;

 private:
  ActivationRequest(std::string identifier, ActivationRequestDelegate* delegate)
      : identifier_(std::move(identifier)), delegate_(delegate) {}
  std::string identifier_;
  ActivationRequestDelegate* delegate_;
};

struct SystemExtensionOptions {
  std::optional<std::string> unit;  // the extension's system unit; none or empty: the stand-in
  std::string installDirectory = "/Library/SystemExtensions";  // the stand-in's folder of installed copies
};

class SystemExtensionManager {
 public:
  // The manager for this program's own bundle (platform::mainBundle()): the systemd backend for a
  // unit, else the stand-in.
  static std::unique_ptr<SystemExtensionManager> create(const SystemExtensionOptions& options);
  virtual ~SystemExtensionManager() = default;

  // Queues the request; it is worked on the main loop and answers through its delegate: at most
  // one replacement question, then exactly one of needs-approval (request stays pending), finished
  // or failed. A pending request may still be finished later, once the extension is activated by
  // other means (the systemd backend). Safe from any thread.
  virtual void submitRequest(std::shared_ptr<ActivationRequest> request) = 0;

  // The text `systemextensionsctl list` prints for the installed extensions:
  //   "<N> extension(s)"
  //   "--- com.apple.system_extension.endpoint_security"
  //   "enabled\tactive\tteamID\tbundleID (version)\tname\t[state]"
  //   "*\t*\t-\t<identifier> (<short version>/<version>)\t<name>\t[activated enabled]"
  // An installed extension whose process runs (systemd: whose unit is enabled and active) is
  // "[activated enabled]" with "*" in the first two columns; any other installed one is
  // "[activated disabled]" with those columns empty. "0 extension(s)" when none is installed.
  // Blocks the caller (systemd: at most the read's time-out).
  virtual std::string listing() = 0;

  // Whether the installed extension `identifier` has a running process.
  virtual bool isRunning(const std::string& identifier) = 0;
};

}  // namespace platform
