// The deployment's settings: the property-list domain com.kalvori.localwardhost.
//
// The system-wide file /Library/Preferences/com.kalvori.localwardhost.plist is overridden key by key
// by ~/Library/Preferences/com.kalvori.localwardhost.plist. When the environment variable
// WARDHOST_PREFERENCES names a file, only that file is read. XML and binary property lists are
// accepted. A missing file is not an error (except the one WARDHOST_PREFERENCES names); one that
// cannot be read or parsed is ignored, and initLogging() reports it (problems()) on standard output
// and in the log once the log file is open.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <variant>
#include <vector>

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
  // Whether the key is set at all, to whatever value (also one string() and integer() refuse).
  bool has(const std::string& key) const { return values_.count(key) > 0 || otherValues_.count(key) > 0; }
  // The value as it stands in the file, for a line that reports it unusable: a string quoted and
  // escaped, a number, true or false, "8080.7", "an array", ...; "nothing" when unset.
  std::string describe(const std::string& key) const;
  // Whether the key holds a string (not a number, a flag or anything else).
  bool isString(const std::string& key) const;
  // Why settings files were left out ("[Settings] ..." lines), in the order they were read.
  const std::vector<std::string>& problems() const { return problems_; }

  // The keys the platform's own services read, with their defaults. A program's own keys are read
  // by the program through string() and integer().
  std::string applicationsDirectory() const { return string("ApplicationsDirectory").value_or("/Applications"); }
  std::optional<std::string> logFile() const { return string("LogFile"); }
  int osMajorVersion() const;

  void set(const std::string& key, Value value) { values_[key] = std::move(value); }

 private:
  void mergeFrom(const Settings& other);
  std::map<std::string, Value> values_;
  // Values of no type above: reals with a fraction ("8080.7"), arrays, dictionaries, data, dates.
  std::map<std::string, std::string> otherValues_;
  std::vector<std::string> problems_;
};

}  // namespace platform
