#include "platform/linux/apps/app_identity.h"

#include <algorithm>
#include <array>

#include "platform/linux_applications.h"
#include "platform/log.h"
#include "platform/text.h"

namespace platform::apps {
namespace {

constexpr std::string_view kAppPrefix = "app-";
constexpr std::string_view kScopeSuffix = ".scope";
constexpr std::string_view kServiceSuffix = ".service";

// Carriage returns count as blanks so that lines ending in CR LF parse alike. Line feeds are not
// handled, since callers have already split on them.
std::string_view trim(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t' || text.front() == '\r')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t' || text.back() == '\r')) text.remove_suffix(1);
  return text;
}

bool hasControlOrBlank(std::string_view text) {
  return std::any_of(text.begin(), text.end(), [](char c) {
    // Without the cast, bytes from 0x80 up could be negative where char is signed and would count
    // as control characters, rejecting UTF-8 text.
    const auto u = static_cast<unsigned char>(c);
    return u <= 0x20 || u == 0x7f;
  });
}

// Calls `line` for each line of `text` (without its line break).
template <typename F>
void forEachLine(std::string_view text, F&& line) {
  // Empty lines in the middle are passed on, but a final line break adds no extra one: "a\n\nb\n"
  // gives "a", "" and "b".
  while (!text.empty()) {
    auto end = text.find('\n');
    line(text.substr(0, end));
    if (end == std::string_view::npos) break;
    text.remove_prefix(end + 1);
  }
}

// Walks from the last path component towards the root. For "/app.slice/app-foo-12.scope/sub" it
// passes over "sub" and returns "app-foo-12.scope".
std::optional<std::string> innermostUnit(std::string_view path) {
  while (!path.empty()) {
    auto slash = path.rfind('/');
    std::string_view last = slash == std::string_view::npos ? path : path.substr(slash + 1);
    // The size test refuses a component that is only the suffix, with no unit name before it.
    if (last.size() > kScopeSuffix.size() && last.ends_with(kScopeSuffix)) return std::string(last);
    if (last.size() > kServiceSuffix.size() && last.ends_with(kServiceSuffix)) return std::string(last);
    if (slash == std::string_view::npos) break;
    path = path.substr(0, slash);
  }
  return std::nullopt;
}

}  // namespace

std::optional<std::string> unitOfCgroup(std::string_view cgroupText) {
  std::optional<std::string> unified;
  std::optional<std::string> legacy;
  forEachLine(cgroupText, [&](std::string_view line) {
    // "hierarchy-ID:controllers:path"; the path may itself hold ':'.
    auto first = line.find(':');
    if (first == std::string_view::npos) return;
    // Only the first two colons separate fields, which leaves later ones in the path.
    auto second = line.find(':', first + 1);
    if (second == std::string_view::npos) return;
    const std::string_view id = line.substr(0, first);
    const std::string_view controllers = line.substr(first + 1, second - first - 1);
    const std::string_view path = line.substr(second + 1);
    if (id == "0" && controllers.empty()) {
      // A line whose path names no unit leaves the value unset, so a later matching line can still
      // supply it.
      if (!unified) unified = innermostUnit(path);
    } else if (controllers == "name=systemd") {
      if (!legacy) legacy = innermostUnit(path);
    }
  });
  // The unified result wins whatever the order of the lines.
  return unified ? unified : legacy;
}

std::string unescapeUnitName(std::string_view name) {
  std::string result;
  result.reserve(name.size());
  for (std::size_t i = 0; i < name.size(); ++i) {
    // All four characters of an escape must be present; a cut-off "\x2" at the end is copied
    // unchanged.
    if (name[i] == '\\' && i + 3 < name.size() && name[i + 1] == 'x') {
      const int high = hexValue(name[i + 2]);
      const int low = hexValue(name[i + 3]);
      if (high >= 0 && low >= 0) {
        result.push_back(static_cast<char>(high * 16 + low));
        // Together with the loop's own increment this passes four characters. Decoded bytes are
        // not scanned again, so "\x5cx2d" becomes the literal text "\x2d", not "-".
        i += 3;
        continue;
      }
    }
    result.push_back(name[i]);
  }
  return result;
}

std::optional<UnitApplication> applicationOfUnit(std::string_view unit) {
  if (!unit.starts_with(kAppPrefix)) return std::nullopt;
  std::string_view head;
  if (unit.ends_with(kScopeSuffix)) {
    // The prefix ends in "-" and the suffix starts with ".", so they cannot overlap and the length
    // cannot underflow. The shortest case, "app-.scope", gives 10 - 4 - 6 = 0.
    std::string_view base = unit.substr(kAppPrefix.size(), unit.size() - kAppPrefix.size() - kScopeSuffix.size());
    auto dash = base.rfind('-');
    // A scope must have text on both sides of its last dash.
    // "app-gnome-org.example.Foo-1234.scope" leaves "gnome-org.example.Foo" as head, while
    // "app-foo.scope" is refused.
    if (dash == std::string_view::npos || dash == 0 || dash + 1 == base.size()) return std::nullopt;
    head = base.substr(0, dash);
  } else if (unit.ends_with(kServiceSuffix)) {
    std::string_view base = unit.substr(kAppPrefix.size(), unit.size() - kAppPrefix.size() - kServiceSuffix.size());
    // Without an "@" the find result is npos and the whole base is kept. No trailing dash part is
    // cut from a service.
    head = base.substr(0, base.find('@'));
  } else {
    return std::nullopt;
  }
  UnitApplication app;
  // Splitting must precede unescaping, or an escaped dash inside a part would be taken for a
  // separator.
  auto dash = head.find('-');
  if (dash == std::string_view::npos) {
    app.id = unescapeUnitName(head);
  } else {
    // With more than one unescaped "-" the launcher is still the first part: some launchers do not
    // escape the id (a Flatpak id may hold "-").
    app.launcher = unescapeUnitName(head.substr(0, dash));
    app.id = unescapeUnitName(head.substr(dash + 1));
  }
  // Checked after unescaping, because an escape such as "\x2f" can bring in a slash.
  // "app-gnome-.service" ends here with an empty id.
  if (app.id.empty() || app.id.find('/') != std::string::npos || hasControlOrBlank(app.id)) return std::nullopt;
  return app;
}

std::optional<std::string> flatpakApplicationId(std::string_view flatpakInfo) {
  bool inApplication = false;
  std::optional<std::string> name;
  forEachLine(flatpakInfo, [&](std::string_view raw) {
    // The line walk cannot be stopped early, so the remaining lines are ignored once a name is
    // accepted.
    if (name) return;
    std::string_view line = trim(raw);
    if (line.empty() || line.front() == '#') return;
    if (line.front() == '[') {
      // Any other group header switches this off again, so a "name" key in another group is not
      // used.
      inApplication = line == "[Application]";
      return;
    }
    if (!inApplication) return;
    auto equals = line.find('=');
    if (equals == std::string_view::npos || trim(line.substr(0, equals)) != "name") return;
    std::string_view value = trim(line.substr(equals + 1));
    // A refused value leaves the name unset, and a later "name" line in the group may still be
    // accepted.
    if (!value.empty() && !hasControlOrBlank(value) && value.find('/') == std::string_view::npos) {
      name = std::string(value);
    }
  });
  return name;
}

// Compares the whole name, so a login shell's "-bash" does not match.
bool isShell(std::string_view name) {
  static constexpr std::array<std::string_view, 11> kShells = {"sh",  "bash", "rbash", "dash", "zsh",    "ksh",
                                                               "mksh", "fish", "tcsh",  "csh",  "busybox"};
  return std::find(kShells.begin(), kShells.end(), name) != kShells.end();
}

bool isInterpreter(std::string_view name) {
  if (isShell(name)) return true;
  static constexpr std::array<std::string_view, 8> kPrefixes = {"python", "perl", "ruby", "node",
                                                                "gjs",    "lua",  "php",  "tclsh"};
  // Prefixes cover versioned executables such as "python3.11", but also match any longer name that
  // starts the same way.
  return std::any_of(kPrefixes.begin(), kPrefixes.end(), [&](std::string_view p) { return name.starts_with(p); });
}

ApplicationAliasTable ApplicationAliasTable::standard(const std::optional<std::string>& setting) {
  ApplicationAliasTable table;
  for (const auto& alias : builtInApplicationAliases()) table.add(alias.key, alias.identifier);
  if (setting) {
    for (const auto& problem : table.addFromSetting(*setting)) {
      platform::log("[Workspace] ApplicationAliases: " + problem);
    }
  }
  return table;
}

void ApplicationAliasTable::add(std::string_view key, std::string_view identifier) {
  if (key.starts_with('/')) {
    paths_[std::string(key)] = std::string(identifier);
    return;
  }
  names_[std::string(key)] = std::string(identifier);
  // "gnome-text-editor" is also stored as "gnome-text-edit", its first 15 bytes. Long names that
  // share those bytes share one entry, and the last one added wins.
  if (key.size() >= kProcessNameBytes) {
    processNames_[std::string(key.substr(0, kProcessNameBytes))] = std::string(identifier);
  }
}

std::vector<std::string> ApplicationAliasTable::addFromSetting(std::string_view text) {
  std::vector<std::string> problems;
  while (!text.empty()) {
    auto end = text.find_first_of(";\n");
    std::string_view entry = trim(text.substr(0, end));
    // Advances before any of the skips below, so every round consumes input and the loop ends.
    text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
    if (entry.empty()) continue;
    auto equals = entry.find('=');
    std::string_view key = equals == std::string_view::npos ? entry : trim(entry.substr(0, equals));
    std::string_view identifier = equals == std::string_view::npos ? std::string_view() : trim(entry.substr(equals + 1));
    // Keys may contain spaces but no control characters. A slash is allowed only in a key that
    // starts with one, so "bin/foo" is refused.
    const bool keyValid = !key.empty() && !std::any_of(key.begin(), key.end(), [](char c) {
      return static_cast<unsigned char>(c) < 0x20 || c == 0x7f;
    }) && (key.front() == '/' || key.find('/') == std::string_view::npos);
    // The split is at the first "=", so "a=b=c" yields the identifier "b=c", which is refused.
    if (equals == std::string_view::npos || !keyValid || identifier.empty() || hasControlOrBlank(identifier) ||
        identifier.find('=') != std::string_view::npos) {
      problems.push_back("skipped \"" + std::string(entry.substr(0, 200)) +
                         "\": expected <executable path or name>=<identifier>");
      continue;
    }
    add(key, identifier);
  }
  return problems;
}

const std::string* ApplicationAliasTable::forPath(std::string_view path) const {
  // The pointer handed out refers to the stored value: adding other keys leaves it valid, and
  // replacing this alias changes the text it points to.
  auto it = paths_.find(std::string(path));
  return it == paths_.end() ? nullptr : &it->second;
}

const std::string* ApplicationAliasTable::forName(std::string_view name) const {
  auto it = names_.find(std::string(name));
  return it == names_.end() ? nullptr : &it->second;
}

const std::string* ApplicationAliasTable::forProcessName(std::string_view processName) const {
  // A shorter name cannot have been cut, so the full names decide. At 15 bytes the name may be
  // complete or cut, and the shortened map covers both.
  if (processName.size() < kProcessNameBytes) return forName(processName);
  auto it = processNames_.find(std::string(processName));
  return it == processNames_.end() ? nullptr : &it->second;
}

std::vector<std::string> ApplicationAliasTable::keysFor(std::string_view identifier) const {
  std::vector<std::string> keys;
  // The shortened names are left out, as they would list cut duplicates of keys already in names_.
  for (const auto* map : {&paths_, &names_}) {
    for (const auto& [key, value] : *map) {
      if (value == identifier) keys.push_back(key);
    }
  }
  // Hash map order is unspecified; sorting makes the result repeatable.
  std::sort(keys.begin(), keys.end());
  return keys;
}

}  // namespace platform::apps
