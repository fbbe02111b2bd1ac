#include "platform/bundle.h"

#include <plist/plist.h>
#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>

namespace platform {
namespace {

namespace fs = std::filesystem;
constexpr std::size_t kMaxInfoPlistBytes = 1 << 20;

}  // namespace

std::optional<std::string> infoPlistString(const std::string& bundlePath, const std::string& key) {
  std::ifstream in(bundlePath + "/Contents/Info.plist", std::ios::binary);
  if (!in) return std::nullopt;
  std::string data(kMaxInfoPlistBytes + 1, '\0');
  in.read(data.data(), static_cast<std::streamsize>(data.size()));
  data.resize(static_cast<std::size_t>(in.gcount()));
  if (data.empty() || data.size() > kMaxInfoPlistBytes) return std::nullopt;
  plist_t root = nullptr;
  plist_from_memory(data.data(), static_cast<uint32_t>(data.size()), &root);
  if (!root) return std::nullopt;
  std::optional<std::string> result;
  if (plist_get_node_type(root) == PLIST_DICT) {
    plist_t node = plist_dict_get_item(root, key.c_str());
    if (node && plist_get_node_type(node) == PLIST_STRING) {
      char* s = nullptr;
      plist_get_string_val(node, &s);
      if (s) result = std::string(s);
      std::free(s);
    }
  }
  plist_free(root);
  return result;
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
