// The selection rules of the workstation identity, over the facts an IdentitySources gives. Which
// facts exist and where they come from is the backend's business (platform/linux/identity).
#include <netdb.h>
#include <netinet/in.h>

#include <algorithm>
#include <cstdio>
#include <map>
#include <set>
#include <string_view>

#include "platform/identity.h"
#include "platform/text.h"

namespace platform {
namespace {

constexpr std::string_view kRoot = "root";
constexpr unsigned kIpFlagMask = 0x49;    // IFF_UP | IFF_LOOPBACK | IFF_RUNNING
constexpr unsigned kIpFlagWanted = 0x41;  // IFF_UP | IFF_RUNNING, loopback clear
constexpr int kFirstMacCapableMajor = 12;
constexpr int kMaxStackDepth = 4;  // e.g. a VLAN on a bridge on a bond on the network cards
constexpr std::string_view kLineBreaks = "\n\r\v\f";
constexpr std::string_view kWhiteSpace = " \t\n\r\v\f";

// Only the ends are cut, so characters of the set inside the text stay. Text made up wholly of
// such characters gives an empty string.
std::string trimmed(std::string_view text, std::string_view chars) {
  const auto first = text.find_first_not_of(chars);
  if (first == std::string_view::npos) return {};
  const auto last = text.find_last_not_of(chars);
  return std::string(text.substr(first, last - first + 1));
}

// The comparison with "root" is exact, so callers must strip blanks first where the source may add
// them.
bool isUsableUserName(const std::string& name) { return !name.empty() && name != kRoot && isValidUtf8(name); }

}  // namespace

std::string getCurrentUsername(const IdentitySources& sources) {
  if (sources.getenv) {
    for (const char* variable : {"SUDO_USER", "USER", "LOGNAME"}) {
      const char* value = sources.getenv(variable);
      if (value == nullptr) continue;
      // A rejected value does not end the search: with SUDO_USER set to "root", USER is tried
      // next.
      if (const std::string name(value); isUsableUserName(name)) return name;
    }
  }
  if (sources.directoryUsers) {
    for (const auto& user : sources.directoryUsers()) {
      // Both bounds are inclusive. With the defaults, 1000 and 60000 qualify, while a service
      // account at 999 or an overflow id of 65534 does not.
      if (user.uid >= sources.firstOrdinaryUid && user.uid <= sources.lastOrdinaryUid && isUsableUserName(user.name)) {
        return user.name;
      }
    }
  }
  if (sources.consoleOwner) {
    if (const auto owner = sources.consoleOwner()) {
      // Trimmed before the check, so that "root" followed by a line break is still recognised and
      // rejected.
      if (const std::string name = trimmed(*owner, kWhiteSpace); isUsableUserName(name)) return name;
    }
  }
  return "unknown";
}

HostnameResult systemHostname(const IdentitySources& sources) {
  if (!sources.hostname) return {std::nullopt, "no host-name source"};
  HostnameResult result = sources.hostname();
  if (!result.name) return result;
  if (!isValidUtf8(*result.name)) return {std::nullopt, "host name is not UTF-8"};
  // A name of nothing but line breaks ends up present but empty, with no error set;
  // currentClientIdentity handles that case separately.
  result.name = trimmed(*result.name, kLineBreaks);
  return result;
}

IPAddressLookup findIPAddress(const IdentitySources& sources) {
  IPAddressLookup lookup;
  const auto list = sources.interfaceAddresses ? sources.interfaceAddresses() : std::nullopt;
  if (!list) return lookup;
  for (const auto& entry : *list) {
    if ((entry.flags & kIpFlagMask) != kIpFlagWanted || !entry.address) continue;
    if (entry.address->ss_family != AF_INET) continue;
    char host[1025] = {};
    // The family check above makes the sockaddr_in length correct for this storage. NI_NUMERICHOST
    // yields the address digits without a name lookup.
    const int rc = ::getnameinfo(reinterpret_cast<const sockaddr*>(&*entry.address), sizeof(sockaddr_in), host,
                                 sizeof host, nullptr, 0, NI_NUMERICHOST);
    if (rc != 0) {
      lookup.skipped.push_back({entry.name, rc});
      continue;
    }
    lookup.address = host;
    // Stopping here means skipped holds only the failures listed before the chosen address.
    break;
  }
  return lookup;
}

std::optional<std::vector<std::string>> getMacAddress_FindEthernetInterfaces(const IdentitySources& sources) {
  if (sources.osMajorVersion && sources.osMajorVersion() < kFirstMacCapableMajor) {
    return std::vector<std::string>{};
  }
  const auto devices = sources.networkDevices ? sources.networkDevices() : std::nullopt;
  if (!devices) return std::nullopt;
  std::map<std::string, const NetworkDevice*> byName;
  for (const auto& device : *devices) byName.emplace(device.name, &device);
  const auto qualifies = [&](const std::string& name) {
    const auto found = byName.find(name);
    return found != byName.end() && found->second->ethernet && found->second->physical;
  };

  // The devices a default route's device is stacked on, nearest first and each level by name, so
  // a default route on a bridge, bond or VLAN names the hardware below it. Stacks are shallow; the
  // bound and the visited set keep a looping fake tree finite.
  const auto firstQualifyingBelow = [&](const std::string& top) -> std::optional<std::string> {
    std::set<std::string> visited{top};
    std::vector<std::string> level{top};
    for (int depth = 0; depth < kMaxStackDepth && !level.empty(); ++depth) {
      std::vector<std::string> next;
      for (const auto& name : level) {
        const auto found = byName.find(name);
        if (found == byName.end()) continue;
        for (const auto& lower : found->second->lowerDevices) {
          if (visited.insert(lower).second) next.push_back(lower);
        }
      }
      std::sort(next.begin(), next.end());
      for (const auto& name : next) {
        if (qualifies(name)) return name;
      }
      level = std::move(next);
    }
    return std::nullopt;
  };

  std::vector<std::string> result;
  const auto routed = sources.defaultRouteInterfaces ? sources.defaultRouteInterfaces() : std::vector<std::string>{};
  for (const auto& name : routed) {
    if (!byName.count(name)) continue;
    auto chosen = qualifies(name) ? std::optional<std::string>(name) : firstQualifyingBelow(name);
    if (chosen) {
      result.push_back(std::move(*chosen));
      break;
    }
  }
  // Without a usable default route: the machine's own devices, wired before Wi-Fi, each by name
  // (names are stable across boots; interface indexes follow the order drivers happened to load).
  std::vector<std::pair<bool, std::string>> own;
  for (const auto& device : *devices) {
    if (device.ethernet && device.physical) own.emplace_back(device.wireless, device.name);
  }
  std::sort(own.begin(), own.end());
  for (auto& device : own) {
    if (std::find(result.begin(), result.end(), device.second) == result.end()) result.push_back(std::move(device.second));
  }
  return result;
}

std::optional<std::array<std::uint8_t, 6>> getMacAddress_AsInteger(
    const std::optional<std::vector<std::string>>& interfaces, const IdentitySources& sources) {
  if (!interfaces || !sources.hardwareAddress) return std::nullopt;
  for (const auto& name : *interfaces) {
    // An unreadable device is passed over for the next candidate. An empty list falls through to
    // the same absent result as a missing one.
    if (auto bytes = sources.hardwareAddress(name)) return bytes;
  }
  return std::nullopt;
}

std::string formatMacAddress(const std::array<std::uint8_t, 6>& bytes) {
  // Six pairs of digits, five colons and the terminating null make 12 + 5 + 1 = 18 bytes.
  char text[18];
  std::snprintf(text, sizeof text, "%02x:%02x:%02x:%02x:%02x:%02x", bytes[0], bytes[1], bytes[2], bytes[3],
                bytes[4], bytes[5]);
  return text;
}

std::optional<std::string> getMacAddress_AsString(const IdentitySources& sources) {
  const auto bytes = getMacAddress_AsInteger(getMacAddress_FindEthernetInterfaces(sources), sources);
  if (!bytes) return std::nullopt;
  return formatMacAddress(*bytes);
}

ClientIdentity currentClientIdentity(const IdentitySources& sources) {
  ClientIdentity identity;
  identity.userName = getCurrentUsername(sources);
  // The IP address must be settled before the host name, which falls back to it.
  auto lookup = findIPAddress(sources);
  identity.ip = lookup.address.value_or(kLoopbackAddress);
  identity.ipErrors = std::move(lookup.skipped);
  auto hostname = systemHostname(sources);
  if (!hostname.name) identity.hostNameError = hostname.error;
  identity.hostName = hostname.name.value_or(identity.ip);
  // Covers a name that trimming left empty. This fallback leaves hostNameError unset, because the
  // lookup itself succeeded.
  if (identity.hostName.empty()) identity.hostName = identity.ip;
  identity.mac = getMacAddress_AsString(sources).value_or(kZeroMacAddress);
  return identity;
}

}  // namespace platform
