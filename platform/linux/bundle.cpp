#include "platform/bundle.h"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>

#include "platform/property_list.h"

namespace platform {
namespace {

namespace fs = std::filesystem;
constexpr std::size_t kMaxInfoPlistBytes = 1 << 20;

}  // namespace

std::optional<std::string> infoPlistString(const std::string& bundlePath, const std::string& key) {
  auto dictionary = readPropertyListDictionary(bundlePath + "/Contents/Info.plist", kMaxInfoPlistBytes);
  if (!dictionary) return std::nullopt;
  return dictionary->string(key);
}

BundleInfo bundleForExecutable(const std::string& executablePath) {
  BundleInfo info;
  info.executablePath = executablePath;
  const fs::path exe(executablePath);
  const fs::path macos = exe.parent_path();
  const fs::path contents = macos.parent_path();
  const fs::path bundle = contents.parent_path();
  if (macos.filename() == "MacOS" && contents.filename() == "Contents" && bundle.extension() == ".app") {
    info.bundlePath = bundle.string();
    info.identifier = infoPlistString(*info.bundlePath, "CFBundleIdentifier");
    info.resourcesPath = (contents / "Resources").string();
  } else {
    info.resourcesPath = macos.string();
  }
  return info;
}

const BundleInfo& mainBundle() {
  static const BundleInfo info = [] {
    std::error_code ec;
    fs::path exe = fs::read_symlink("/proc/self/exe", ec);
    return bundleForExecutable(ec ? std::string() : exe.string());
  }();
  return info;
}

std::string homeDirectory() {
  std::string home;
  if (const char* env = std::getenv("HOME"); env && *env) {
    home = env;
  } else if (const passwd* pw = getpwuid(getuid()); pw && pw->pw_dir) {
    home = pw->pw_dir;
  }
  while (home.size() > 1 && home.back() == '/') home.pop_back();
  return home;
}

std::string installDirectoryOf(const std::string& bundlePath) {
  return fs::path(bundlePath).parent_path().string();
}

}  // namespace platform
