// The deployment's settings: the property-list domain com.kalvori.localwardhost.
//
// The system-wide file /Library/Preferences/com.kalvori.localwardhost.plist is overridden key by key
// by ~/Library/Preferences/com.kalvori.localwardhost.plist. When the environment variable
// WARDHOST_PREFERENCES names a file, only that file is read. XML and binary property lists are
// accepted. A missing file is not an error; one that cannot be parsed is logged once and ignored.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <variant>

namespace platform {

class Settings {
 public:
  using Value = std::variant<std::string, std::int64_t, bool>;

  // The settings of this process, read once on first use.
  static const Settings& shared();

  // Reads the files for `home` (the user's home directory) and `environmentOverride`
  // (the value of WARDHOST_PREFERENCES, when set). Exposed for tests.
  static Settings load(const std::string& home, const std::optional<std::string>& environmentOverride);
  // Settings from a single file; parse failures are reported in `error` when given.
  static Settings fromFile(const std::string& path, std::string* error = nullptr);

  std::optional<std::string> string(const std::string& key) const;
  std::optional<std::int64_t> integer(const std::string& key) const;

  // The keys the platform's own services read, with their defaults. A program's own keys are read
  // by the program through string() and integer().
  std::string applicationsDirectory() const { return string("ApplicationsDirectory").value_or("/Applications"); }
  std::optional<std::string> logFile() const { return string("LogFile"); }
  int osMajorVersion() const;

  void set(const std::string& key, Value value) { values_[key] = std::move(value); }

 private:
  void mergeFrom(const Settings& other);
  std::map<std::string, Value> values_;
};

}  // namespace platform
