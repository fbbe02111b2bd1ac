// The deployment's settings: the property-list domain com.kalvori.localwardhost.
//
// The system-wide file /etc/wardhost/com.kalvori.localwardhost.plist (the deployment's, shipped as a
// package's configuration file) is overridden key by key by the user's own
// $XDG_CONFIG_HOME/wardhost/com.kalvori.localwardhost.plist (~/.config/... when XDG_CONFIG_HOME is unset
// or not absolute). When the environment variable WARDHOST_PREFERENCES names a file, only that file
// is read. XML and binary property lists are
// accepted. A missing file is not an error (except the one WARDHOST_PREFERENCES names); one that
// cannot be read or parsed is ignored, and a program's main hands the reasons (problems()) to
// initLogging(), which reports them on standard output and in the log once the log file is open.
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

  // Where the settings of a process are read from.
  struct Locations {
    std::string systemFile;
    std::string userFile;
    std::optional<std::string> environmentOverride;  // WARDHOST_PREFERENCES, when set and not empty

    // The locations for a user with home folder `home`, the environment's XDG_CONFIG_HOME and
    // WARDHOST_PREFERENCES (null when unset).
    static Locations forUser(const std::string& home, const char* xdgConfigHome, const char* environmentOverride);
  };
  // Reads the files of `locations`: the override alone, else the system file and then the user's
  // file over it. Exposed for tests.
  static Settings load(const Locations& locations);
  // Settings from a single file; parse failures are reported in `error` when given.
  static Settings fromFile(const std::string& path, std::string* error = nullptr);

  std::optional<std::string> string(const std::string& key) const;
  std::optional<std::int64_t> integer(const std::string& key) const;
  // The value when it is an array of strings (an empty one included); none for any other value.
  std::optional<std::vector<std::string>> stringList(const std::string& key) const;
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
  // "PlugInsDirectory": the folder of the module, companion and alert bundles and of the stop
  // markers, when it names an absolute path (an installed package's folder, shared by every user);
  // none otherwise, and the programs use their home folder's "Library/Internet Plug-Ins".
  std::optional<std::string> plugInsDirectory() const;
  // The plug-ins folder for a user whose home folder is `home`.
  std::string plugInsDirectory(const std::string& home) const {
    return plugInsDirectory().value_or(home + "/Library/Internet Plug-Ins");
  }

  void set(const std::string& key, Value value) { values_[key] = std::move(value); }
  void setStringList(const std::string& key, std::vector<std::string> strings) {
    values_.erase(key);
    otherValues_[key] = "an array";
    lists_[key] = std::move(strings);
  }

 private:
  void mergeFrom(const Settings& other);
  std::map<std::string, Value> values_;
  // Values of no type above: reals with a fraction ("8080.7"), arrays, dictionaries, data, dates.
  std::map<std::string, std::string> otherValues_;
  // Of those, the arrays that hold strings only.
  std::map<std::string, std::vector<std::string>> lists_;
  std::vector<std::string> problems_;
};

}  // namespace platform
