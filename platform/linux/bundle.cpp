// The own bundle from /proc/self/exe, Info.plist values, and the home directory.
#include "platform/bundle.h"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>

#include "platform/property_list.h"

namespace platform {
namespace {

// 1 MiB (1 << 20 = 1048576 bytes), the limit handed to the property list reader.
constexpr std::size_t kMaxInfoPlistBytes = 1 << 20;

}  // namespace

std::optional<std::string> infoPlistString(const std::string& bundlePath, const std::string& key) {
  auto dictionary = readPropertyListDictionary(bundlePath + "/Contents/Info.plist", kMaxInfoPlistBytes);
  if (!dictionary) return std::nullopt;
  return dictionary->string(key);
}

// Worked out on the first call and kept for the life of the process; initialisation of the static
// is thread-safe. If the link cannot be read, the lookup gets an empty path.
const BundleInfo& mainBundle() {
  static const BundleInfo info = [] {
    std::error_code ec;
    std::filesystem::path exe = std::filesystem::read_symlink("/proc/self/exe", ec);
    return bundleForExecutable(ec ? std::string() : exe.string());
  }();
  return info;
}

// A non-empty HOME wins over the password database. Trailing slashes go, so "/home/u//" becomes
// "/home/u" while "/" stays; with neither source the result is empty.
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

}  // namespace platform
