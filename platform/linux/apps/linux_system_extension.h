// The Linux system-extension stand-in, with its folders and privilege check injectable for tests.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "platform/system_extension.h"

namespace platform::apps {

struct SystemExtensionOptions {
  std::string hostBundlePath;    // the application bundle that carries the extensions
  std::string installDirectory;  // where activated copies live
  std::string procRoot = "/proc";
  std::function<bool()> isPrivileged;  // euid 0 when not set
  double stopTimeoutSeconds = 3.0;     // a replaced extension gets this long after SIGTERM
};

// The installed extension's executable: Contents/MacOS/<CFBundleExecutable>, else the identifier,
// else the only file in Contents/MacOS.
std::optional<std::string> extensionExecutable(const std::string& bundlePath, const std::string& identifier);

class LinuxSystemExtensionManager : public SystemExtensionManager {
 public:
  explicit LinuxSystemExtensionManager(SystemExtensionOptions options);
  ~LinuxSystemExtensionManager() override;

  void submitRequest(std::shared_ptr<ActivationRequest> request) override;
  std::string listing() override;
  bool isRunning(const std::string& identifier) override;

  // The bundle inside the host that carries `identifier`, or none.
  std::optional<std::string> bundledExtension(const std::string& identifier) const;
  std::string installedPath(const std::string& identifier) const;

  struct Impl;

 private:
  std::shared_ptr<Impl> impl_;
};

}  // namespace platform::apps
