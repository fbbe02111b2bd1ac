// Settings from property lists read with libplist.
#include "platform/settings.h"

#include <plist/plist.h>

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <memory>
#include <sstream>
#include <vector>

#include "platform/bundle.h"
#include "platform/log.h"

namespace platform {
namespace {

constexpr const char* kDomainFile = "Library/Preferences/com.kalvori.localwardhost.plist";
constexpr std::size_t kMaxSettingsFileBytes = 1 << 20;

struct PlistDeleter {
  void operator()(plist_t p) const { plist_free(p); }
};
using PlistPtr = std::unique_ptr<void, PlistDeleter>;

}  // namespace

Settings Settings::fromFile(const std::string& path, std::string* error) {
  Settings settings;
  std::ifstream in(path, std::ios::binary);
  if (!in) return settings;  // missing is not an error
  std::string data;
  data.resize(kMaxSettingsFileBytes + 1);
  in.read(data.data(), static_cast<std::streamsize>(data.size()));
  data.resize(static_cast<std::size_t>(in.gcount()));
  if (data.size() > kMaxSettingsFileBytes) {
    if (error) *error = "settings file too large: " + path;
    return settings;
  }
  plist_t raw = nullptr;
  if (!data.empty()) plist_from_memory(data.data(), static_cast<uint32_t>(data.size()), &raw);
  PlistPtr root(raw);
  if (!root || plist_get_node_type(root.get()) != PLIST_DICT) {
    if (error) *error = "settings file is not a property-list dictionary: " + path;
    return settings;
  }
  plist_dict_iter it = nullptr;
  plist_dict_new_iter(root.get(), &it);
  for (;;) {
    char* key = nullptr;
    plist_t value = nullptr;
    plist_dict_next_item(root.get(), it, &key, &value);
    if (!key) break;
    std::string name(key);
    std::free(key);
    switch (plist_get_node_type(value)) {
      case PLIST_STRING: {
        char* s = nullptr;
        plist_get_string_val(value, &s);
        if (s) settings.values_[name] = std::string(s);
        std::free(s);
        break;
      }
      case PLIST_UINT: {
        uint64_t v = 0;
        plist_get_uint_val(value, &v);
        settings.values_[name] = static_cast<std::int64_t>(v);
        break;
      }
      case PLIST_BOOLEAN: {
        uint8_t v = 0;
        plist_get_bool_val(value, &v);
        settings.values_[name] = v != 0;
        break;
      }
      case PLIST_REAL: {
        double v = 0;
        plist_get_real_val(value, &v);
        settings.values_[name] = static_cast<std::int64_t>(v);
        break;
      }
      default:
        break;
    }
  }
  std::free(it);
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
