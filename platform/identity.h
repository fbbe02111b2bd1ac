// The workstation's identity: logged-in user, host name, IPv4 address and the MAC address of the
// primary network device. The agent (admin policy request, MAC status route) and the watermark
// overlays all read these values through the routines below, so both report the same identity.
//
// The routines are rules over facts: every fact comes from an IdentitySources value. The default
// sources read the live system (platform/linux/identity); tests pass their own (fake directory
// entries, interface lists and network devices) to cover the rules. No routine throws, logs or
// prints: each falls back as documented and hands its failures back as values.
//
// Callers report those failures in their own words, as the agent and the overlays do:
//  - a host name that cannot be read: log "[Pellux Server] HTTPRequestData - failed to get
//    SystemHostName, <HostnameResult::error>" and fall back to the IP address;
//  - the IP address: for each IPAddressLookup::skipped entry print "Error getting IP address:
//    <code>" and log "[Pellux Server] Failed To getting IP Address"; then print
//    "IPAddress result: <address>" for the address found, or use kLoopbackAddress without one.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <sys/socket.h>

namespace platform {

// One entry of the user directory (the passwd database on Linux).
struct DirectoryUser {
  std::string name;
  std::int64_t uid = 0;
};

// One address of one network interface, as getifaddrs(3) lists it.
struct InterfaceAddress {
  std::string name;
  unsigned flags = 0;                          // IFF_* flags of the interface
  std::optional<sockaddr_storage> address;     // absent for interfaces without an address
};

// Outcome of a host-name lookup: the name, or the reason there is none.
struct HostnameResult {
  std::optional<std::string> name;
  std::string error;
};

// One network device of the machine.
struct NetworkDevice {
  std::string name;
  bool ethernet = false;  // an Ethernet-like link (ARPHRD_ETHER): wired Ethernet and Wi-Fi alike
  bool wireless = false;  // a Wi-Fi device
  bool physical = false;  // backed by hardware, and itself no bridge, bond, tunnel or virtual link
  std::vector<std::string> lowerDevices;  // what it is stacked on: a bridge's ports, a bond's
                                          // members, a VLAN's parent
};

struct IdentitySources {
  // Environment variable lookup (nullptr when unset).
  std::function<const char*(const char*)> getenv;
  // Every entry of the user directory, in directory order.
  std::function<std::vector<DirectoryUser>()> directoryUsers;
  // Ordinary (human) accounts have ids in [firstOrdinaryUid, lastOrdinaryUid]; on Linux these are
  // UID_MIN and UID_MAX of /etc/login.defs (1000 and 60000 by default).
  std::int64_t firstOrdinaryUid = 1000;
  std::int64_t lastOrdinaryUid = 60000;
  // The user who owns the console; absent when unknown.
  std::function<std::optional<std::string>()> consoleOwner;
  // The system host name.
  std::function<HostnameResult()> hostname;
  // The interface address list; absent when it cannot be obtained.
  std::function<std::optional<std::vector<InterfaceAddress>>()> interfaceAddresses;
  // The network devices; absent when the device list cannot be read.
  std::function<std::optional<std::vector<NetworkDevice>>()> networkDevices;
  // The devices that carry a default route, best first: the IPv4 ones by metric, then the IPv6 ones
  // by metric; empty when there is none.
  std::function<std::vector<std::string>()> defaultRouteInterfaces;
  // The hardware address of the device `name`; absent when it cannot be read.
  std::function<std::optional<std::array<std::uint8_t, 6>>(const std::string& name)> hardwareAddress;
  // Operating-system major version the programs see (a program's setting); unset: a version new
  // enough for every rule.
  std::function<int()> osMajorVersion;

  // Sources that read the live system; osMajorVersion is left to the program.
  static IdentitySources system();
};

// The logged-in user's name, never empty:
//  1. SUDO_USER, USER, LOGNAME: the first that is set, non-empty and not "root";
//  2. the first directory user, in directory order, whose id is an ordinary user id and whose
//     name is not "root";
//  3. the console owner, unless empty or "root";
//  4. "unknown".
// Names that are not valid UTF-8 are passed over.
std::string getCurrentUsername(const IdentitySources& sources = IdentitySources::system());

// The host name with leading and trailing line breaks removed; absent (with `error` set in the
// result) when it cannot be obtained or is not UTF-8.
HostnameResult systemHostname(const IdentitySources& sources = IdentitySources::system());

// An interface whose IPv4 address could not be turned into text.
struct AddressConversionError {
  std::string interfaceName;
  int code = 0;  // getnameinfo(3)'s result, an EAI_* value
};

struct IPAddressLookup {
  std::optional<std::string> address;           // absent when no interface qualifies
  std::vector<AddressConversionError> skipped;  // interfaces passed over on the way, in list order
};

// The first IPv4 address of an interface that is up, running and not loopback, in list order, as
// numeric text. An address that cannot be converted is skipped and the search goes on.
IPAddressLookup findIPAddress(const IdentitySources& sources = IdentitySources::system());

// The interfaces that may carry the primary MAC address, best first. Only physical Ethernet-like
// devices (wired or Wi-Fi) qualify; bridges, bonds, tunnels, VPNs and the host's ends of container
// and VM links (veth, tap) never do.
//  1. the first default route (see IdentitySources::defaultRouteInterfaces) that leads to one: its
//     device when that qualifies, else, for a bridge, bond or VLAN, the first qualifying device it
//     is stacked on (nearest first, by name);
//  2. then every qualifying device: wired before Wi-Fi, each by name.
// Empty on systems older than major version 12. Absent when the device list cannot be read.
std::optional<std::vector<std::string>> getMacAddress_FindEthernetInterfaces(
    const IdentitySources& sources = IdentitySources::system());

// The six bytes of the first listed interface whose hardware address can be read.
std::optional<std::array<std::uint8_t, 6>> getMacAddress_AsInteger(
    const std::optional<std::vector<std::string>>& interfaces,
    const IdentitySources& sources = IdentitySources::system());

// The primary MAC address as six lower-case pairs joined by ":"; absent when none.
std::optional<std::string> getMacAddress_AsString(const IdentitySources& sources = IdentitySources::system());

// "aa:bb:cc:dd:ee:ff" for six bytes.
std::string formatMacAddress(const std::array<std::uint8_t, 6>& bytes);

// The address every consumer shows when there is no MAC address.
inline constexpr const char* kZeroMacAddress = "00:00:00:00:00:00";
inline constexpr const char* kLoopbackAddress = "127.0.0.1";

// The whole identity with its fallbacks applied (host name falls back to the IP address, the IP
// address to kLoopbackAddress, the MAC address to kZeroMacAddress), and the failures met on the
// way for the caller to report.
struct ClientIdentity {
  std::string userName;
  std::string hostName;
  std::string ip;
  std::string mac;
  std::optional<std::string> hostNameError;      // why the host name fell back; see HostnameResult
  std::vector<AddressConversionError> ipErrors;  // see IPAddressLookup::skipped
};
ClientIdentity currentClientIdentity(const IdentitySources& sources = IdentitySources::system());

}  // namespace platform
