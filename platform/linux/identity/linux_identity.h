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

// Every entry of a /sys/class/net folder; absent when the folder cannot be read. Ethernet-like:
// link type ARPHRD_ETHER (1), which Wi-Fi devices have too. Wireless: a "wireless" folder or a
// "phy80211" link. Physical: a "device" link, and no "bridge" or "bonding" folder and no "tun_flags"
// file. Lower devices: the "lower_<name>" links.
std::optional<std::vector<NetworkDevice>> networkDevices(const std::string& sysClassNet);

// The devices of the default routes, best first: those of a /proc/net/route table (destination and
// mask 00000000, up, no reject route) by metric, then those of a /proc/net/ipv6_route table (::/0,
// up, no reject route, not "lo") by metric. Either file may be missing.
std::vector<std::string> defaultRouteInterfaces(const std::string& procNetRoute, const std::string& procNetIpv6Route);

// The "address" attribute of <sysClassNet>/<name>; absent for names that would leave the folder.
std::optional<std::array<std::uint8_t, 6>> hardwareAddress(const std::string& sysClassNet, const std::string& name);

// Points the network facts of `sources` at <root>/sys/class/net, <root>/proc/net/route and
// <root>/proc/net/ipv6_route ("" reads the live system).
void readNetworkFrom(IdentitySources& sources, const std::string& root);

}  // namespace platform::identity
