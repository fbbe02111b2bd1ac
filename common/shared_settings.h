// The keys of the deployment's settings that several programs share, with their types, defaults and
// checks in one place. Each program's main reads them once (through its own settings, or directly)
// and hands what the platform needs to the platform objects it builds; the platform reads none.
#pragma once

#include <optional>
#include <string>

#include "platform/log.h"
#include "platform/workspace.h"

namespace platform {
class Settings;
}

namespace wardhost {

inline constexpr int kDefaultOSMajorVersion = 14;

struct SharedSettings {
  // "ApplicationsDirectory": where Wardhost.app is installed.
  std::string applicationsDirectory = "/Applications";
  // "PlugInsDirectory": the folder of the module, companion and alert bundles and of the stop
  // markers, when it names an absolute folder; none: the home folder's Library/Internet Plug-Ins.
  std::optional<std::string> plugInsDirectory;
  // "ApplicationAliases": more aliases of executables and ids ("key=identifier", separated by ";"
  // or line breaks), added to the built-in table.
  std::optional<std::string> applicationAliases;
  // "OSMajorVersion": the system's major version as the programs report it, 1-999;
  // kDefaultOSMajorVersion for anything else.
  int osMajorVersion = kDefaultOSMajorVersion;
  // "LogFile": a file every line is also appended to (a string; any other value is reported and
  // none used), with the settings files' own problems: what initLogging() takes.
  platform::LoggingOptions logging;

  static SharedSettings read(const platform::Settings& settings);

  // What the shared workspace takes of them.
  platform::WorkspaceSettings workspace() const { return {applicationsDirectory, plugInsDirectory, applicationAliases}; }
};

}  // namespace wardhost
