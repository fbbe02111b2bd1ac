// Settings from the domain's property lists.
#include "platform/settings.h"

#include <sys/stat.h>

#include <cmath>
#include <cstdlib>
#include <sstream>
#include <vector>

#include "platform/bundle.h"
#include "platform/log.h"
#include "platform/property_list.h"
#include "platform/text.h"

namespace platform {
namespace {

constexpr const char* kSystemFile = "/etc/wardhost/com.kalvori.localwardhost.plist";
constexpr const char* kUserFile = "wardhost/com.kalvori.localwardhost.plist";
constexpr std::size_t kMaxSettingsFileBytes = 1 << 20;

}  // namespace

Settings Settings::fromFile(const std::string& path, std::string* error) {
  Settings settings;
  auto dictionary = readPropertyListDictionary(path, kMaxSettingsFileBytes);
  if (!dictionary) {
    const auto& readError = dictionary.error().readError;
    if (readError && readError->notFound()) return settings;  // missing is not an error
    if (error) {
      if (!readError) {
        *error = "settings file " + escapedForLog(path) + " is not a property-list dictionary";
      } else if (readError->kind == FileReadError::Kind::TooLarge) {
        *error = "settings file " + escapedForLog(path) + " is larger than " + std::to_string(kMaxSettingsFileBytes) +
                 " bytes";
      } else {
        *error = "settings file " + escapedForLog(readError->message());
      }
    }
    return settings;
  }
  for (auto& [key, value] : dictionary->values()) {
    if (auto* text = std::get_if<std::string>(&value)) {
      settings.values_[key] = std::move(*text);
    } else if (const auto* integer = std::get_if<std::int64_t>(&value)) {
      settings.values_[key] = *integer;
    } else if (const auto* flag = std::get_if<bool>(&value)) {
      settings.values_[key] = *flag;
    } else {
      // A real is an integer only when it is a whole number in range; "8080.7" is not 8080.
      const double real = std::get<double>(value);
      if (std::isfinite(real) && std::trunc(real) == real && std::fabs(real) < 9.0e18) {
        settings.values_[key] = static_cast<std::int64_t>(real);
      } else {
        std::ostringstream shown;
        shown << real;
        settings.otherValues_[key] = shown.str();
      }
    }
  }
  for (auto& [key, kind] : dictionary->otherValues()) {
    if (auto strings = dictionary->stringArray(key)) settings.lists_[key] = std::move(*strings);
    settings.otherValues_[key] = std::move(kind);
  }
  return settings;
}

void Settings::mergeFrom(const Settings& other) {
  for (const auto& [key, value] : other.values_) {
    values_[key] = value;
    otherValues_.erase(key);
    lists_.erase(key);
  }
  for (const auto& [key, value] : other.otherValues_) {
    otherValues_[key] = value;
    values_.erase(key);
    lists_.erase(key);
  }
  for (const auto& [key, strings] : other.lists_) lists_[key] = strings;
  problems_.insert(problems_.end(), other.problems_.begin(), other.problems_.end());
}

Settings::Locations Settings::Locations::forUser(const std::string& home, const char* xdgConfigHome,
                                                 const char* environmentOverride) {
  Locations locations;
  locations.systemFile = kSystemFile;
  // A relative XDG_CONFIG_HOME is invalid and is ignored.
  const std::string configHome =
      xdgConfigHome && xdgConfigHome[0] == '/' ? std::string(xdgConfigHome) : home + "/.config";
  locations.userFile = configHome + "/" + kUserFile;
  if (environmentOverride && environmentOverride[0] != '\0') locations.environmentOverride = environmentOverride;
  return locations;
}

Settings Settings::load(const Locations& locations) {
  std::vector<std::string> files;
  Settings merged;
  const auto& environmentOverride = locations.environmentOverride;
  if (environmentOverride && !environmentOverride->empty()) {
    files.push_back(*environmentOverride);
    // The one file named for this process: its absence is worth a line.
    struct stat info {};
    if (::stat(environmentOverride->c_str(), &info) != 0) {
      merged.problems_.push_back("[Settings] settings file " + escapedForLog(*environmentOverride) +
                                 " (WARDHOST_PREFERENCES) does not exist; using the defaults");
    }
  } else {
    files.push_back(locations.systemFile);
    files.push_back(locations.userFile);
  }
  for (const auto& file : files) {
    std::string error;
    merged.mergeFrom(fromFile(file, &error));
    if (!error.empty()) merged.problems_.push_back("[Settings] " + error + "; its values are ignored");
  }
  return merged;
}

std::optional<std::string> Settings::plugInsDirectory() const {
  auto folder = string("PlugInsDirectory");
  if (folder && !folder->empty() && folder->front() == '/') return folder;
  return std::nullopt;
}

std::string Settings::describe(const std::string& key) const {
  if (auto other = otherValues_.find(key); other != otherValues_.end()) return other->second;
  auto it = values_.find(key);
  if (it == values_.end()) return "nothing";
  if (auto s = std::get_if<std::string>(&it->second)) return "\"" + escapedForLog(*s, 256) + "\"";
  if (auto i = std::get_if<std::int64_t>(&it->second)) return std::to_string(*i);
  return std::get<bool>(it->second) ? "true" : "false";
}

std::optional<std::vector<std::string>> Settings::stringList(const std::string& key) const {
  auto it = lists_.find(key);
  if (it == lists_.end()) return std::nullopt;
  return it->second;
}

bool Settings::isString(const std::string& key) const {
  auto it = values_.find(key);
  return it != values_.end() && std::holds_alternative<std::string>(it->second);
}

const Settings& Settings::shared() {
  static const Settings settings = [] {
    return load(Locations::forUser(homeDirectory(), std::getenv("XDG_CONFIG_HOME"), std::getenv("WARDHOST_PREFERENCES")));
  }();
  return settings;
}

std::optional<std::string> Settings::string(const std::string& key) const {
  auto it = values_.find(key);
  if (it == values_.end()) return std::nullopt;
  if (auto s = std::get_if<std::string>(&it->second)) return *s;
  if (auto i = std::get_if<std::int64_t>(&it->second)) return std::to_string(*i);
  return std::nullopt;
}

std::optional<std::int64_t> Settings::integer(const std::string& key) const {
  auto it = values_.find(key);
  if (it == values_.end()) return std::nullopt;
  if (auto i = std::get_if<std::int64_t>(&it->second)) return *i;
  if (auto s = std::get_if<std::string>(&it->second)) {
    // Integers written as strings are accepted when the whole text is a decimal number.
    std::istringstream in(*s);
    std::int64_t v = 0;
    if (in >> v && in.peek() == std::char_traits<char>::eof()) return v;
  }
  return std::nullopt;
}

}  // namespace platform
