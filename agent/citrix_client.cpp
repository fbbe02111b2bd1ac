#include "agent/citrix_client.h"

#include <algorithm>
#include <filesystem>
#include <sstream>
#include <vector>

#include "platform/read_file.h"

namespace wardhost {
namespace {

constexpr std::size_t kMaxVersionBytes = 128;
constexpr std::size_t kMaxComponentDigits = 9;
constexpr int kShortComponents = 3;
// A Ver.core file is a few lines; more than this is no such file.
constexpr std::size_t kMaxVersionFileBytes = 65536;
// An install folder has one Ver.core file per platform it was built for; a handful at most.
constexpr std::size_t kMaxVersionFiles = 16;
constexpr std::string_view kVersionFilePrefix = "Ver.core.";
constexpr std::string_view kVersionKey = "ID_VERSION=";

bool isDigit(char c) { return c >= '0' && c <= '9'; }
bool isDebianVersionCharacter(char c) {
  return isDigit(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '.' || c == '+' || c == '~' ||
         c == '-' || c == ':';
}

std::optional<std::string> versionFromFile(const std::string& path) {
  const auto text = platform::readRegularFile(path, kMaxVersionFileBytes);
  if (!text) return std::nullopt;
  std::istringstream lines(*text);
  std::string line;
  while (std::getline(lines, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.rfind(kVersionKey, 0) == 0) return shortClientVersion(std::string_view(line).substr(kVersionKey.size()));
  }
  return std::nullopt;
}

}  // namespace

std::optional<std::string> shortClientVersion(std::string_view version) {
  if (version.empty() || version.size() > kMaxVersionBytes) return std::nullopt;
  if (!std::all_of(version.begin(), version.end(), isDebianVersionCharacter)) return std::nullopt;
  // "[epoch:]upstream[-revision]"
  if (const auto colon = version.find(':'); colon != std::string_view::npos) {
    const auto epoch = version.substr(0, colon);
    if (epoch.empty() || !std::all_of(epoch.begin(), epoch.end(), isDigit)) return std::nullopt;
    version.remove_prefix(colon + 1);
  }
  if (const auto dash = version.rfind('-'); dash != std::string_view::npos) version = version.substr(0, dash);
  std::string result;
  std::size_t at = 0;
  for (int component = 0; component < kShortComponents; ++component) {
    std::size_t end = at;
    while (end < version.size() && isDigit(version[end])) ++end;
    const std::size_t digits = end - at;
    if (digits == 0) {
      if (component == 0) return std::nullopt;
      result.pop_back();  // the "." before a component that is no number
      break;
    }
    if (digits > kMaxComponentDigits) return std::nullopt;
    result.append(version.substr(at, digits));
    if (component + 1 == kShortComponents || end >= version.size() || version[end] != '.') break;
    result.push_back('.');
    at = end + 1;
  }
  return result;
}

std::optional<std::string> citrixClientVersion(const CitrixClientLocations& where) {
  if (const auto installed = platform::installedPackageVersion(where.packageDatabase, kCitrixClientPackage)) {
    if (auto version = shortClientVersion(*installed)) return version;
  }
  std::error_code error;
  std::vector<std::string> files;
  for (std::filesystem::directory_iterator it(where.installFolder + "/pkginf", error), end; !error && it != end;
       it.increment(error)) {
    const std::string name = it->path().filename().string();
    if (name.rfind(kVersionFilePrefix, 0) == 0) files.push_back(name);
  }
  std::sort(files.begin(), files.end());
  if (files.size() > kMaxVersionFiles) files.resize(kMaxVersionFiles);
  for (const auto& name : files) {
    if (auto version = versionFromFile(where.installFolder + "/pkginf/" + name)) return version;
  }
  return std::nullopt;
}

}  // namespace wardhost
