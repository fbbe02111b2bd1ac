// The Linux sources of the workstation identity, one function per fact, each with its root
// injectable so tests can read fake trees.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/identity.h"

namespace platform::identity {

// The console owner: the user of the active session on seat0 as systemd-logind records it
// (ACTIVE_UID= in <seatFile>), else the owner of the X display socket named by `display`
// (":N" -> <x11SocketDir>/XN). Absent when neither is known.
std::optional<std::string> consoleOwner(const std::string& seatFile, const std::string& x11SocketDir,
                                        const char* display);

// UID_MIN and UID_MAX of a login.defs file, with the Debian defaults when absent.
std::pair<std::int64_t, std::int64_t> ordinaryUidRange(const std::string& loginDefsPath);

// Every entry of a /sys/class/net folder; absent when the folder cannot be read. Wired Ethernet:
// link type ARPHRD_ETHER without a wireless extension or cfg80211 phy. Physical: a "device" link.
std::optional<std::vector<NetworkDevice>> networkDevices(const std::string& sysClassNet);

// The interface of the default IPv4 route with the lowest metric in a /proc/net/route table.
std::optional<std::string> defaultRouteInterface(const std::string& procNetRoute);

// The "address" attribute of <sysClassNet>/<name>; absent for names that would leave the folder.
std::optional<std::array<std::uint8_t, 6>> hardwareAddress(const std::string& sysClassNet, const std::string& name);

// Points the network facts of `sources` at a /sys/class/net folder and a /proc/net/route table.
void readNetworkFrom(IdentitySources& sources, const std::string& sysClassNet, const std::string& procNetRoute);

}  // namespace platform::identity
