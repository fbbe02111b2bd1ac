// Facts about the running program's own bundle and user.
//
// A program is a bundle when its executable lies at <Bundle>.app/Contents/MacOS/<Name>; its
// identifier is CFBundleIdentifier of <Bundle>.app/Contents/Info.plist and its resources live in
// <Bundle>.app/Contents/Resources.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace platform {

struct BundleInfo {
  std::string executablePath;              // absolute, symlinks resolved
  std::optional<std::string> bundlePath;   // ".../Name.app", absent when not inside a bundle
  std::optional<std::string> identifier;   // CFBundleIdentifier
  std::string resourcesPath;               // bundle/Contents/Resources, or the executable's folder
};

// The bundle ".../Name.app" when `executablePath` lies directly in its Contents/MacOS folder (pure
// path logic: nothing is read). A bundle's name has more than the ".app" extension.
std::optional<std::string> bundlePathOfExecutable(std::string_view executablePath);
// The bundle that holds `executablePath`: its paths from the path alone, its identifier from its
// Info.plist.
BundleInfo bundleForExecutable(const std::string& executablePath);
// The bundle of this process (computed once).
const BundleInfo& mainBundle();

// A string value of a bundle's Info.plist (e.g. "CFBundleIdentifier"), absent when the file or key
// is missing or unreadable.
std::optional<std::string> infoPlistString(const std::string& bundlePath, const std::string& key);

// The user's home directory without a trailing slash: $HOME, else the password database.
std::string homeDirectory();

// The install directory of modules and companions: the own bundle path without its last
// component (".../Library/Internet Plug-Ins" for a bundle installed there).
std::string installDirectoryOf(const std::string& bundlePath);

}  // namespace platform
