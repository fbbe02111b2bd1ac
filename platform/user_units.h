// Starting the agent through a user's systemd service manager, as the deployment runs it (the user
// unit the `AgentUnit` setting names): the checks on what goes into systemctl's argument list, the
// fixed argument lists, the setting, and the user name of a user id.
//
// systemctl is always started with an argument list, never through a shell; the unit name and the
// user name are checked against strict patterns first, so neither can carry an option or a second
// unit.
#pragma once

#include <sys/types.h>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace platform {

class Settings;

inline constexpr const char* kSystemctlPath = "/usr/bin/systemctl";

// Whether `name` is a service unit name handed to systemctl: one or more of A-Z a-z 0-9 @ . _ -,
// ending in ".service", at most 255 bytes (systemd's limit for unit names), and not beginning with
// '-' (systemctl would read it as an option).
bool isServiceUnitName(std::string_view name);

// Whether `name` is a user name that can stand in "--machine=<name>@.host": one or more of
// A-Z a-z 0-9 . _ -, not beginning with '-' or '.', at most 256 bytes.
bool isPlainUserName(std::string_view name);

// systemctl's arguments (its path excluded) that start `unit` in the caller's own user service
// manager: --user start <unit>.
std::vector<std::string> userUnitStartArguments(const std::string& unit);
// The same in the service manager of the user `user`, for a caller running as root:
// --user --machine=<user>@.host start <unit>.
std::vector<std::string> userUnitStartArguments(const std::string& unit, const std::string& user);

// The service unit the setting `key` names. None when the key is unset; none as well, with one
// notice() line naming the key, its value and `instead` (what the program does without it), when
// it holds anything but a service unit name, e.g.
//   [Settings] AgentUnit "x; y" is not a service unit name ([A-Za-z0-9@._-]+.service); starting the agent's executable instead
std::optional<std::string> serviceUnitSetting(const Settings& settings, const std::string& key,
                                              std::string_view instead);

// The systemctl a program runs: kSystemctlPath, or the file the environment variable
// WARDHOST_SYSTEMCTL names (tests put a stand-in there that records its arguments).
std::string systemctlPath();

// The name the password database gives `uid`; none when it has no entry or cannot be read.
std::optional<std::string> userNameOf(uid_t uid);

}  // namespace platform
