// The rules that give a process that is not a bundle executable an application identifier: its
// Flatpak id, the desktop-entry id of its systemd application unit, or an alias of its executable.
// Pure functions over the texts read from /proc, so that each rule is tested with tables of cases.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace platform::apps {

// The innermost systemd unit (".scope" or ".service") of a /proc/PID/cgroup text: from the unified
// hierarchy's "0::" line, else from the "name=systemd" line of a cgroup v1 system. Slices are not
// units of a process; none when neither line names a unit.
std::optional<std::string> unitOfCgroup(std::string_view cgroupText);

// Undoes systemd's unit-name escaping: "\xNN" becomes the byte NN. A malformed escape stays as it is.
std::string unescapeUnitName(std::string_view name);

// The application an XDG application unit was started for:
//   app[-<launcher>]-<ApplicationID>-<RANDOM>.scope
//   app[-<launcher>]-<ApplicationID>[@<RANDOM>].service
// where each part is escaped, so a "-" inside a part is "\x2d". None for any other unit.
struct UnitApplication {
  std::string launcher;  // "gnome", "flatpak", ...; empty when the name has none
  std::string id;        // unescaped: a desktop-entry id without ".desktop", or a Flatpak id
};
std::optional<UnitApplication> applicationOfUnit(std::string_view unit);

// The "name" of the [Application] group of a sandbox's .flatpak-info (a key file); none for a
// runtime-only sandbox or a malformed file.
std::optional<std::string> flatpakApplicationId(std::string_view flatpakInfo);

// A shell (sh, bash, dash, zsh, ...): inside an application's unit it is not that application.
bool isShell(std::string_view executableName);
// A script interpreter (a shell, python, perl, ...): its process is named after the script.
bool isInterpreter(std::string_view executableName);

// Aliases from executable paths and names (and Flatpak or desktop-entry ids) to identifiers.
class ApplicationAliasTable {
 public:
  // The kernel keeps at most this many bytes of a process name (TASK_COMM_LEN - 1).
  static constexpr std::size_t kProcessNameBytes = 15;

  // The built-in table, then the entries of `setting` (addFromSetting; each skipped entry is logged).
  static ApplicationAliasTable standard(const std::optional<std::string>& setting);

  // Adds or replaces one alias: a key starting with "/" is an executable path, any other a name.
  void add(std::string_view key, std::string_view identifier);
  // Adds every entry of a setting text, "key=identifier" separated by ";" or line breaks, blanks
  // around parts ignored; returns a description of each entry that was skipped.
  std::vector<std::string> addFromSetting(std::string_view text);

  const std::string* forPath(std::string_view path) const;
  // An executable's file name, or a Flatpak or desktop-entry id.
  const std::string* forName(std::string_view name) const;
  // A process name as the kernel keeps it (cut at 15 bytes) for a script's process.
  const std::string* forProcessName(std::string_view processName) const;
  // Every key (paths and names) that maps to `identifier`, compared exactly.
  std::vector<std::string> keysFor(std::string_view identifier) const;
  bool empty() const { return paths_.empty() && names_.empty(); }

 private:
  std::unordered_map<std::string, std::string> paths_;
  std::unordered_map<std::string, std::string> names_;
  std::unordered_map<std::string, std::string> processNames_;  // names cut at 15 bytes
};

}  // namespace platform::apps
