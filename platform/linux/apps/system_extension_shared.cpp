// The program's system-extension manager, chosen by the settings: the systemd unit named by
// `SystemExtensionUnit` when it is set (a deployed system, where the package installs the extension
// and its unit), else the root-only stand-in that installs into `SystemExtensionsDirectory`.
#include "platform/bundle.h"
#include "platform/linux/apps/linux_system_extension.h"
#include "platform/linux/apps/systemd_system_extension.h"
#include "platform/log.h"
#include "platform/settings.h"

namespace platform {

SystemExtensionManager& SystemExtensionManager::shared() {
  static auto* manager = []() -> SystemExtensionManager* {
    auto& settings = Settings::shared();
    const std::string host = mainBundle().bundlePath.value_or("");
    if (auto unit = settings.string("SystemExtensionUnit"); unit && !unit->empty()) {
      apps::SystemdExtensionOptions options;
      options.unit = *unit;
      options.hostBundlePath = host;
      platform::log("[SystemExtension] the system extension is the system unit " + *unit);
      return new apps::SystemdExtensionManager(std::move(options));
    }
    apps::SystemExtensionOptions options;
    options.hostBundlePath = host;
    options.installDirectory = settings.string("SystemExtensionsDirectory").value_or("/Library/SystemExtensions");
    return new apps::LinuxSystemExtensionManager(std::move(options));
  }();
  return *manager;
}

}  // namespace platform
