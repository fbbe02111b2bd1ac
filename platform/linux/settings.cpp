// Settings from the domain's property lists.
#include "platform/settings.h"

#include <cstdlib>
#include <sstream>
#include <vector>

#include "platform/bundle.h"
#include "platform/log.h"
#include "platform/property_list.h"

namespace platform {
namespace {

constexpr const char* kDomainFile = "Library/Preferences/com.kalvori.localwardhost.plist";
constexpr std::size_t kMaxSettingsFileBytes = 1 << 20;

}  // namespace

Settings Settings::fromFile(const std::string& path, std::string* error) {
  Settings settings;
  auto dictionary = readPropertyListDictionary(path, kMaxSettingsFileBytes);
  if (!dictionary) {
    const auto& readError = dictionary.error().readError;
    if (readError && readError->kind == FileReadError::Kind::CannotOpen) return settings;  // missing is not an error
    if (error) {
      *error = readError && readError->kind == FileReadError::Kind::TooLarge
                   ? "settings file too large: " + path
                   : "settings file is not a property-list dictionary: " + path;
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
      settings.values_[key] = static_cast<std::int64_t>(std::get<double>(value));
    }
  }
  return settings;
}

void Settings::mergeFrom(const Settings& other) {
  for (const auto& [key, value] : other.values_) values_[key] = value;
}

Settings Settings::load(const std::string& home, const std::optional<std::string>& environmentOverride) {
  std::vector<std::string> files;
  if (environmentOverride && !environmentOverride->empty()) {
    files.push_back(*environmentOverride);
  } else {
    files.push_back(std::string("/") + kDomainFile);
    files.push_back(home + "/" + kDomainFile);
  }
  Settings merged;
  for (const auto& file : files) {
    std::string error;
    merged.mergeFrom(fromFile(file, &error));
    // Logged once: load() runs once per process for the shared settings.
    if (!error.empty()) platform::log("[Settings] ignored " + error);
  }
  return merged;
}

const Settings& Settings::shared() {
  static const Settings settings = [] {
    const char* env = std::getenv("WARDHOST_PREFERENCES");
    return load(homeDirectory(), env ? std::optional<std::string>(env) : std::nullopt);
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

int Settings::osMajorVersion() const {
  auto v = integer("OSMajorVersion");
  if (v && *v > 0 && *v < 1000) return static_cast<int>(*v);
  return 14;
}

}  // namespace platform
