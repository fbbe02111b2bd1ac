// The installed Citrix Workspace client for Linux and its version, for the version status route.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "platform/package_database.h"

namespace wardhost {

// Where the client's version is recorded: the dpkg status file (Citrix's Debian package
// "icaclient") and the client's install folder, whose "pkginf/Ver.core.<platform>" files (e.g.
// Ver.core.linuxx64) carry an "ID_VERSION=" line; the package and Citrix's own installer both
// install there. Tests point both into a fixture tree.
struct CitrixClientLocations {
  std::string packageDatabase = platform::kDpkgStatusPath;
  std::string installFolder = "/opt/Citrix/ICAClient";
};

inline constexpr std::string_view kCitrixClientPackage = "icaclient";

// The release part of a client version, as a short version string names it: the first one to three
// dot-separated numbers ("23.9.0" of "23.9.0.24", "24.2" of "24.2"), without a Debian epoch
// ("1:") or revision ("-1"). Absent for text that is no such version: not starting with a digit,
// characters a Debian version never has, numbers of more than nine digits, longer than 128 bytes.
std::optional<std::string> shortClientVersion(std::string_view version);

// The installed client's short version: from the installed "icaclient" package, else from the
// first Ver.core file (by name) of the install folder that gives one. Absent when neither does.
std::optional<std::string> citrixClientVersion(const CitrixClientLocations& where);

}  // namespace wardhost
