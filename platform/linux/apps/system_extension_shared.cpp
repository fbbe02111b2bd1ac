// The program's system-extension manager, chosen by its options: the systemd unit when one is named
// (a deployed system, where the package installs the extension and its unit), else the root-only
// stand-in that installs into the options' folder.
#include "platform/bundle.h"
#include "platform/linux/apps/linux_system_extension.h"
#include "platform/linux/apps/systemd_system_extension.h"
#include "platform/log.h"

namespace platform {

std::unique_ptr<SystemExtensionManager> SystemExtensionManager::create(const SystemExtensionOptions& options) {
  const std::string host = mainBundle().bundlePath.value_or("");
  if (options.unit && !options.unit->empty()) {
    apps::SystemdExtensionOptions systemd;
    systemd.unit = *options.unit;
    systemd.hostBundlePath = host;
    platform::log("[SystemExtension] the system extension is the system unit " + *options.unit);
    return std::make_unique<apps::SystemdExtensionManager>(std::move(systemd));
  }
  apps::SystemExtensionOptions standIn;
  standIn.hostBundlePath = host;
  standIn.installDirectory = options.installDirectory;
  return std::make_unique<apps::LinuxSystemExtensionManager>(std::move(standIn));
}

}  // namespace platform
