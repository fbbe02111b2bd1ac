#include "platform/user_units.h"

#include <pwd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include "platform/log.h"
#include "platform/settings.h"

namespace platform {
namespace {

constexpr std::string_view kServiceSuffix = ".service";
constexpr std::size_t kUnitNameMax = 255;
constexpr std::size_t kUserNameMax = 256;
// getpwuid_r's buffer: sysconf's suggestion grows on ERANGE up to this bound.
constexpr std::size_t kPasswdBufferMax = 1 << 20;

bool isAsciiLetterOrDigit(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
}

}  // namespace

bool isServiceUnitName(std::string_view name) {
  if (name.size() <= kServiceSuffix.size() || name.size() > kUnitNameMax || name.front() == '-') return false;
  if (name.substr(name.size() - kServiceSuffix.size()) != kServiceSuffix) return false;
  for (char c : name) {
    if (!isAsciiLetterOrDigit(c) && c != '@' && c != '.' && c != '_' && c != '-') return false;
  }
  return true;
}

bool isPlainUserName(std::string_view name) {
  if (name.empty() || name.size() > kUserNameMax || name.front() == '-' || name.front() == '.') return false;
  for (char c : name) {
    if (!isAsciiLetterOrDigit(c) && c != '.' && c != '_' && c != '-') return false;
  }
  return true;
}

std::vector<std::string> userUnitStartArguments(const std::string& unit) { return {"--user", "start", unit}; }

std::vector<std::string> userUnitStartArguments(const std::string& unit, const std::string& user) {
  return {"--user", "--machine=" + user + "@.host", "start", unit};
}

std::optional<std::string> serviceUnitSetting(const Settings& settings, const std::string& key,
                                              std::string_view instead) {
  if (!settings.has(key)) return std::nullopt;
  if (auto unit = settings.string(key); unit && isServiceUnitName(*unit)) return unit;
  notice("[Settings] " + key + " " + settings.describe(key) +
         " is not a service unit name ([A-Za-z0-9@._-]+.service); " + std::string(instead));
  return std::nullopt;
}

std::string systemctlPath() {
  const char* path = std::getenv("WARDHOST_SYSTEMCTL");
  return path && *path ? std::string(path) : std::string(kSystemctlPath);
}

std::optional<std::string> userNameOf(uid_t uid) {
  const long suggested = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  std::string buffer(suggested > 0 ? static_cast<std::size_t>(suggested) : 4096, '\0');
  while (true) {
    passwd entry{};
    passwd* result = nullptr;
    const int error = ::getpwuid_r(uid, &entry, buffer.data(), buffer.size(), &result);
    if (error == ERANGE && buffer.size() < kPasswdBufferMax) {
      buffer.resize(buffer.size() * 2);
      continue;
    }
    if (error != 0 || result == nullptr || result->pw_name == nullptr) return std::nullopt;
    return std::string(result->pw_name);
  }
}

}  // namespace platform
