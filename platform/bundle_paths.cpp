// Where a bundle's parts lie, from paths alone: the same rules on every system.
#include <filesystem>

#include "platform/bundle.h"

namespace platform {
namespace {

namespace fs = std::filesystem;
constexpr std::string_view kMacOSFolder = "/Contents/MacOS/";
constexpr std::string_view kBundleExtension = ".app";

}  // namespace

std::optional<std::string> bundlePathOfExecutable(std::string_view executablePath) {
  // The last marker counts, so for a program nested in another bundle's MacOS folder the inner
  // bundle wins: "/A.app/Contents/MacOS/B.app/Contents/MacOS/x" gives the path ending in "B.app".
  auto at = executablePath.rfind(kMacOSFolder);
  if (at == std::string_view::npos) return std::nullopt;
  std::string_view name = executablePath.substr(at + kMacOSFolder.size());
  // A slash left in the name means a deeper folder: "/A.app/Contents/MacOS/sub/x" leaves "sub/x"
  // and yields none.
  if (name.empty() || name.find('/') != std::string_view::npos) return std::nullopt;
  std::string_view bundle = executablePath.substr(0, at);
  auto slash = bundle.rfind('/');
  std::string_view last = slash == std::string_view::npos ? bundle : bundle.substr(slash + 1);
  if (last.size() <= kBundleExtension.size() || !last.ends_with(kBundleExtension)) return std::nullopt;
  return std::string(bundle);
}

BundleInfo bundleForExecutable(const std::string& executablePath) {
  BundleInfo info;
  info.executablePath = executablePath;
  info.bundlePath = bundlePathOfExecutable(executablePath);
  if (info.bundlePath) {
    // May stay absent although bundlePath is set, so test the two separately.
    info.identifier = infoPlistString(*info.bundlePath, "CFBundleIdentifier");
    info.resourcesPath = *info.bundlePath + "/Contents/Resources";
  } else {
    info.resourcesPath = fs::path(executablePath).parent_path().string();
  }
  return info;
}

std::string installDirectoryOf(const std::string& bundlePath) {
  // Expects no trailing slash, as bundlePathOfExecutable returns it: "/P/A.app" gives "/P", but
  // "/P/A.app/" would give "/P/A.app".
  return fs::path(bundlePath).parent_path().string();
}

}  // namespace platform
