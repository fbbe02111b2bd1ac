// The system extension as a systemd system unit: the listing reads the unit's state from systemd on
// the system bus, and an activation request starts the unit. See platform/system_extension.h for the
// mapping; the options make the bus and the time limits injectable for tests.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "platform/system_extension.h"

namespace platform::apps {

struct SystemdExtensionOptions {
  std::string unit;            // the system unit that runs the extension, e.g. "wardhost-vigil.service"
  std::string hostBundlePath;  // the application bundle that carries the extension (its versions and name)
  // The extension the unit runs; empty: the first one the host bundle carries.
  std::string identifier;
  // The D-Bus address of the bus systemd is on; empty: the system bus (DBUS_SYSTEM_BUS_ADDRESS, else
  // its standard socket). A connection of its own either way, made on first use and again after
  // the bus closed it.
  std::string busAddress;
  // Each state read (listing, isRunning) and each step of an activation that waits for nobody:
  // connecting included, a read never blocks its caller longer than this.
  int callTimeoutMs = 2000;
  // The StartUnit call, which waits while polkit asks the user for approval.
  int startTimeoutMs = 120000;
  // The start job, from StartUnit's answer to its JobRemoved signal.
  int jobTimeoutMs = 120000;
  // While a request awaits approval the unit's state is also read this often, besides its
  // PropertiesChanged signals (a reconnection would have missed them).
  int pendingRecheckMs = 5000;
};

// Whether a unit-file state counts as enabled in the listing: "enabled" (what the package sets up),
// "enabled-runtime" (enabled until the next boot) and "static" (no [Install] section: started as
// another unit's dependency, never enabled or disabled by hand). Not "disabled", "masked", "linked",
// "indirect", "alias", "generated", "transient", "bad" or an empty state.
bool unitFileStateCountsAsEnabled(std::string_view state);

class SystemdExtensionManager : public SystemExtensionManager {
 public:
  explicit SystemdExtensionManager(SystemdExtensionOptions options);
  // Cancels the calls in flight; the requests it still holds get no further callbacks. Destroy it on
  // the main thread.
  ~SystemdExtensionManager() override;

  void submitRequest(std::shared_ptr<ActivationRequest> request) override;
  std::string listing() override;
  bool isRunning(const std::string& identifier) override;

  struct Impl;

 private:
  std::shared_ptr<Impl> impl_;
};

}  // namespace platform::apps
