// Linux sources of the workstation identity: environment, passwd database, systemd-logind's seat
// record or the X display socket, gethostname(2), getifaddrs(3), /sys/class/net, /proc/net/route and
// /proc/net/ipv6_route.
#include <dirent.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <sstream>
#include <string_view>

#include "platform/linux/identity/linux_identity.h"
#include "platform/read_file.h"
#include "platform/settings.h"

namespace platform {
namespace identity {
namespace {

constexpr int kArphrdEther = 1;  // ARPHRD_ETHER in /sys/class/net/<if>/type
constexpr unsigned long kRouteUp = 0x0001;      // RTF_UP
constexpr unsigned long kRouteReject = 0x0200;  // RTF_REJECT: an unreachable or prohibit route
constexpr std::string_view kLowerPrefix = "lower_";
// Kernel attribute files end in a newline, so parseInteger() and parseMac() strip these characters
// before they judge the text.
constexpr std::string_view kWhiteSpace = " \t\n\r\v\f";
// Kernel attribute files and the routing table are small; the cap keeps a surprising file from
// costing memory.
constexpr std::size_t kMaxAttributeBytes = 1 << 20;

// Absent when readFile() yields nothing; callers treat that as "unknown" and go on to a default or
// the next source. Oversize::Truncate asks for a cut at the cap instead of a failure.
std::optional<std::string> readSmallFile(const std::string& path) {
  auto bytes = readFile(path, kMaxAttributeBytes, Oversize::Truncate);
  if (!bytes) return std::nullopt;
  return std::move(*bytes);
}

// lstat() looks at the entry itself, so a symbolic link counts even if its target cannot be
// reached. Any failure, a refused permission included, reads as "does not exist".
bool pathExists(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0;
}

std::optional<std::string> userNameOf(uid_t uid) {
  long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  // sysconf() returns -1 when the system names no limit; 16384 bytes then stand in.
  std::vector<char> buffer(size > 0 ? static_cast<std::size_t>(size) : 16384);
  passwd entry {};
  passwd* result = nullptr;
  // getpwuid_r() returns 0 with a null result for a uid that has no entry, so both the return
  // value and the pointer have to be tested.
  if (::getpwuid_r(uid, &entry, buffer.data(), buffer.size(), &result) != 0 || result == nullptr) {
    return std::nullopt;
  }
  // pw_name points into `buffer`, which ends with this function; the caller needs its own copy.
  return std::string(result->pw_name);
}

// A kernel interface name; anything that could leave the /sys/class/net folder is refused.
bool isPlainInterfaceName(std::string_view name) {
  // IFNAMSIZ counts the terminating NUL, so with Linux's 16 the longest name accepted has 15
  // characters.
  return !name.empty() && name.size() < IFNAMSIZ && name != "." && name != ".." &&
         name.find('/') == std::string_view::npos;
}

// Parses a whole decimal number with optional white space around it: "1\n" gives 1 and "-5" gives
// -5, while "12x", "+3", an empty text or a value beyond long long gives nothing. Callers for
// which a negative number makes no sense check the sign themselves.
std::optional<long long> parseInteger(std::string_view text) {
  // For text that is all white space find_last_not_of() returns npos, and npos + 1 wraps to 0: the
  // view becomes empty and the next test refuses it.
  text = std::string_view(text).substr(0, text.find_last_not_of(kWhiteSpace) + 1);
  const auto start = text.find_first_not_of(kWhiteSpace);
  if (start == std::string_view::npos) return std::nullopt;
  text.remove_prefix(start);
  long long value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

// Stricter than parseInteger(): no white space is trimmed, as the callers pass fields already
// split by >>. A sign or a "0x" prefix is refused too; in base 16 "0003" gives 3.
std::optional<unsigned long long> parseUnsigned(std::string_view text, int base) {
  unsigned long long value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value, base);
  if (text.empty() || ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

// The names in a folder, without "." and ".."; absent when it cannot be read.
std::optional<std::vector<std::string>> folderEntries(const std::string& path) {
  DIR* dir = ::opendir(path.c_str());
  if (dir == nullptr) return std::nullopt;
  std::vector<std::string> names;
  while (const dirent* entry = ::readdir(dir)) {
    const std::string_view name = entry->d_name;
    // The name is copied because readdir() may reuse the entry's memory on its next call. Names
    // arrive in the folder's own order, which is not sorted.
    if (name != "." && name != "..") names.emplace_back(name);
  }
  ::closedir(dir);
  return names;
}

// Accepts just six two-digit hexadecimal groups with colons between them, 17 characters after
// trimming: "00:1a:2b:3c:4d:5e\n" gives 00 1a 2b 3c 4d 5e. Longer link-layer addresses, such as
// InfiniBand's 20 bytes, fail the length test.
std::optional<std::array<std::uint8_t, 6>> parseMac(std::string_view text) {
  text = std::string_view(text).substr(0, text.find_last_not_of(kWhiteSpace) + 1);
  if (text.size() != 17) return std::nullopt;
  std::array<std::uint8_t, 6> bytes {};
  for (std::size_t i = 0; i < 6; ++i) {
    // Group i starts at i * 3, two digits and a colon further each time: 0, 3, 6, 9, 12, 15. The
    // last group has no colon after it, hence i < 5 below.
    const std::size_t at = i * 3;
    if (i < 5 && text[at + 2] != ':') return std::nullopt;
    unsigned value = 0;
    auto [end, ec] = std::from_chars(text.data() + at, text.data() + at + 2, value, 16);
    // The end has to be two characters on; otherwise a group such as "1g" would pass as 1.
    if (ec != std::errc() || end != text.data() + at + 2) return std::nullopt;
    bytes[i] = static_cast<std::uint8_t>(value);
  }
  return bytes;
}

std::vector<DirectoryUser> passwdUsers() {
  // getpwent keeps its cursor in process-wide state; one walker at a time.
  static std::mutex mutex;
  std::lock_guard lock(mutex);
  std::vector<DirectoryUser> users;
  ::setpwent();
  while (passwd* entry = ::getpwent()) {
    // The entry lives in storage that the next getpwent() overwrites, so name and uid are copied
    // out at once. A null name becomes an empty one.
    users.push_back({entry->pw_name ? entry->pw_name : "", static_cast<std::int64_t>(entry->pw_uid)});
  }
  ::endpwent();
  return users;
}

HostnameResult kernelHostname() {
  // gethostname(2) returns the same kernel node name /bin/hostname prints, without starting a
  // child process from a possibly multi-threaded caller.
  char buffer[256] = {};
  // One byte less than the buffer is offered: gethostname() need not terminate a name it cuts
  // short, and the last byte stays zero from the initialiser.
  if (::gethostname(buffer, sizeof buffer - 1) != 0) {
    return {std::nullopt, std::strerror(errno)};
  }
  return {std::string(buffer), {}};
}

// One element per address, not per interface: a name recurs for each address it holds. An
// interface without an address is still listed, with its `address` left unset.
std::optional<std::vector<InterfaceAddress>> systemInterfaceAddresses() {
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) return std::nullopt;
  std::vector<InterfaceAddress> result;
  for (ifaddrs* it = list; it != nullptr; it = it->ifa_next) {
    InterfaceAddress entry;
    entry.name = it->ifa_name ? it->ifa_name : "";
    entry.flags = it->ifa_flags;
    if (it->ifa_addr != nullptr) {
      sockaddr_storage storage {};
      const int family = it->ifa_addr->sa_family;
      if (family == AF_INET) {
        // Each family is copied by its own length, since the source is no larger than its own
        // address type; copying a whole sockaddr_storage would read past it.
        std::memcpy(&storage, it->ifa_addr, sizeof(sockaddr_in));
      } else if (family == AF_INET6) {
        std::memcpy(&storage, it->ifa_addr, sizeof(sockaddr_in6));
      } else {
        // For other families, such as the link-layer entries, the family number alone is kept and
        // the rest stays zero.
        storage.ss_family = static_cast<sa_family_t>(family);
      }
      entry.address = storage;
    }
    // Nothing in `entry` points into the list any more, so the list can be freed before the result
    // is returned.
    result.push_back(std::move(entry));
  }
  ::freeifaddrs(list);
  return result;
}

}  // namespace

// Starts from 1000 to 60000 and lets the file replace either end on its own: with just "UID_MIN
// 500" in it the result is 500 to 60000. A value that does not parse keeps the one before it, and
// the last of several valid lines wins. Commented-out lines drop out because their first field is
// not exactly the key.
std::pair<std::int64_t, std::int64_t> ordinaryUidRange(const std::string& loginDefsPath) {
  std::int64_t first = 1000;
  std::int64_t last = 60000;
  if (const auto text = readSmallFile(loginDefsPath)) {
    std::istringstream lines(*text);
    std::string line;
    while (std::getline(lines, line)) {
      std::istringstream fields(line);
      std::string key, value;
      if (!(fields >> key >> value)) continue;
      if (key == "UID_MIN") first = parseInteger(value).value_or(first);
      if (key == "UID_MAX") last = parseInteger(value).value_or(last);
    }
  }
  return {first, last};
}

// The seat record goes first, and the display is consulted when it yields no name: file
// unreadable, no ACTIVE_UID line, a negative or malformed uid, or a uid without a passwd entry. A
// null `display` skips the second step.
std::optional<std::string> consoleOwner(const std::string& seatFile, const std::string& x11SocketDir,
                                        const char* display) {
  if (const auto seat = readSmallFile(seatFile)) {
    std::istringstream lines(*seat);
    std::string line;
    while (std::getline(lines, line)) {
      constexpr std::string_view kKey = "ACTIVE_UID=";
      if (line.rfind(kKey, 0) != 0) continue;
      if (const auto uid = parseInteger(std::string_view(line).substr(kKey.size())); uid && *uid >= 0) {
        if (auto name = userNameOf(static_cast<uid_t>(*uid))) return name;
      }
    }
  }
  if (display != nullptr) {
    // ":N", ":N.S" or "unix:N" name a local display whose socket is <dir>/XN.
    std::string_view displayText(display);
    // "unix:1.0" splits at the last colon into host "unix" and "1.0"; cutting at the dot drops the
    // screen and leaves 1, so the socket is <dir>/X1. "localhost:10.0" names a host other than
    // "unix" and is refused, as its number says nothing about a local socket.
    const auto colon = displayText.rfind(':');
    if (colon != std::string_view::npos) {
      const std::string_view host = displayText.substr(0, colon);
      std::string_view number = displayText.substr(colon + 1);
      number = number.substr(0, number.find('.'));
      unsigned displayNumber = 0;
      auto [end, ec] = std::from_chars(number.data(), number.data() + number.size(), displayNumber);
      if ((host.empty() || host == "unix") && !number.empty() && ec == std::errc() &&
          end == number.data() + number.size()) {
        struct stat st {};
        const std::string socketPath = x11SocketDir + "/X" + std::to_string(displayNumber);
        // The uid that owns the socket is taken as the console user.
        if (::stat(socketPath.c_str(), &st) == 0) return userNameOf(st.st_uid);
      }
    }
  }
  return std::nullopt;
}

std::optional<std::vector<NetworkDevice>> networkDevices(const std::string& sysClassNet) {
  const auto names = folderEntries(sysClassNet);
  // A missing /sys/class/net means the device list cannot be read at all.
  if (!names) return std::nullopt;
  std::vector<NetworkDevice> devices;
  for (const auto& name : *names) {
    if (!isPlainInterfaceName(name)) continue;
    const std::string folder = sysClassNet + "/" + name;
    NetworkDevice device;
    device.name = name;
    const auto type = readSmallFile(folder + "/type");
    // A missing or malformed type leaves an empty optional, which never equals the constant, so
    // the device counts as not Ethernet. Wi-Fi interfaces report type 1 as well; `wireless` tells
    // them apart.
    device.ethernet = type && parseInteger(*type) == kArphrdEther;
    device.wireless = pathExists(folder + "/wireless") || pathExists(folder + "/phy80211");
    // Hardware has a "device" link to its bus device (PCI, USB, SDIO, virtio). Bridges, bonds,
    // tun/tap, veth, VLAN, macvlan, WireGuard and dummy links have none; the bridge, bond and
    // tun/tap markers are checked as well, so such a device is never taken for hardware.
    device.physical = pathExists(folder + "/device") && !pathExists(folder + "/bridge") &&
                      !pathExists(folder + "/bonding") && !pathExists(folder + "/tun_flags");
    // The links name the devices this one is stacked on: a VLAN over eth0 holds "lower_eth0",
    // which gives "eth0". If the interface vanished since the first listing, the folder cannot be
    // read and the list stays empty.
    for (const auto& entry : folderEntries(folder).value_or(std::vector<std::string>{})) {
      if (entry.rfind(kLowerPrefix, 0) != 0) continue;
      std::string lower = entry.substr(kLowerPrefix.size());
      if (isPlainInterfaceName(lower)) device.lowerDevices.push_back(std::move(lower));
    }
    // Folder order is arbitrary; sorting makes the list the same from one call to the next.
    std::sort(device.lowerDevices.begin(), device.lowerDevices.end());
    devices.push_back(std::move(device));
  }
  return devices;
}

// Returns device names, best first: IPv4 routes by rising metric, then IPv6 routes likewise, each
// name once at its first place. With IPv4 on eth0 (100) and wlan0 (600) and IPv6 on wlan0 (1024)
// the result is eth0, wlan0. An unreadable table adds nothing, so an empty result does not tell
// "no route" from "no table".
std::vector<std::string> defaultRouteInterfaces(const std::string& procNetRoute, const std::string& procNetIpv6Route) {
  // (metric, device) of each usable default route, IPv4 and IPv6 kept apart.
  std::vector<std::pair<unsigned long long, std::string>> v4, v6;
  if (const auto table = readSmallFile(procNetRoute)) {
    // Iface Destination Gateway Flags RefCnt Use Metric Mask ...; hexadecimal but for the metric.
    std::istringstream lines(*table);
    std::string line;
    std::getline(lines, line);  // header
    while (std::getline(lines, line)) {
      std::istringstream fields(line);
      std::string iface, destination, gateway, flags, refcnt, use, metric, mask;
      if (!(fields >> iface >> destination >> gateway >> flags >> refcnt >> use >> metric >> mask)) continue;
      const auto flagBits = parseUnsigned(flags, 16);
      const auto metricValue = parseUnsigned(metric, 10);
      if (destination != "00000000" || mask != "00000000" || !flagBits || !metricValue) continue;
      if ((*flagBits & kRouteUp) == 0 || (*flagBits & kRouteReject) != 0) continue;
      if (isPlainInterfaceName(iface)) v4.emplace_back(*metricValue, iface);
    }
  }
  if (const auto table = readSmallFile(procNetIpv6Route)) {
    // Destination, its prefix length, source, its prefix length, next hop, metric, reference
    // count, use, flags (all hexadecimal), device; no header.
    std::istringstream lines(*table);
    std::string line;
    while (std::getline(lines, line)) {
      std::istringstream fields(line);
      std::string destination, prefix, source, sourcePrefix, nextHop, metric, refcnt, use, flags, iface;
      if (!(fields >> destination >> prefix >> source >> sourcePrefix >> nextHop >> metric >> refcnt >> use >> flags >>
            iface)) {
        continue;
      }
      const auto flagBits = parseUnsigned(flags, 16);
      // Hexadecimal here, unlike the IPv4 table: "00000400" is 1024.
      const auto metricValue = parseUnsigned(metric, 16);
      if (destination != std::string(32, '0') || prefix != "00" || !flagBits || !metricValue) continue;
      // The kernel lists its own unreachable defaults on "lo" with RTF_REJECT.
      if ((*flagBits & kRouteUp) == 0 || (*flagBits & kRouteReject) != 0 || iface == "lo") continue;
      if (isPlainInterfaceName(iface)) v6.emplace_back(*metricValue, iface);
    }
  }
  // A lower metric is preferred. The stable sort leaves routes of equal metric in the kernel's
  // order.
  std::stable_sort(v4.begin(), v4.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  std::stable_sort(v6.begin(), v6.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  std::vector<std::string> result;
  for (const auto* routes : {&v4, &v6}) {
    for (const auto& route : *routes) {
      if (std::find(result.begin(), result.end(), route.second) == result.end()) result.push_back(route.second);
    }
  }
  return result;
}

std::optional<std::array<std::uint8_t, 6>> hardwareAddress(const std::string& sysClassNet, const std::string& name) {
  // The name becomes part of a path, so it is checked before the path is built.
  if (!isPlainInterfaceName(name)) return std::nullopt;
  const auto text = readSmallFile(sysClassNet + "/" + name + "/address");
  if (!text) return std::nullopt;
  return parseMac(*text);
}

// Sets just the three network sources. `root` goes in front of the absolute paths: "" reads the
// running system, another folder a tree laid out like it. The lambdas hold their own copies of the
// paths, so they outlive the arguments, and they read the files anew on each call.
void readNetworkFrom(IdentitySources& sources, const std::string& root) {
  const std::string sysClassNet = root + "/sys/class/net";
  sources.networkDevices = [sysClassNet] { return networkDevices(sysClassNet); };
  sources.defaultRouteInterfaces = [root] {
    return defaultRouteInterfaces(root + "/proc/net/route", root + "/proc/net/ipv6_route");
  };
  sources.hardwareAddress = [sysClassNet](const std::string& name) { return hardwareAddress(sysClassNet, name); };
}

}  // namespace identity

IdentitySources IdentitySources::system() {
  IdentitySources sources;
  sources.getenv = [](const char* name) -> const char* { return std::getenv(name); };
  sources.directoryUsers = identity::passwdUsers;
  // Read once per process, on the first call; later edits of the file go unnoticed until a
  // restart.
  static const auto range = identity::ordinaryUidRange("/etc/login.defs");
  const auto [first, last] = range;
  sources.firstOrdinaryUid = first;
  sources.lastOrdinaryUid = last;
  sources.consoleOwner = [] {
    // DISPLAY is looked up when the source is called, not when it is set up here.
    return identity::consoleOwner("/run/systemd/seats/seat0", "/tmp/.X11-unix", std::getenv("DISPLAY"));
  };
  sources.hostname = identity::kernelHostname;
  sources.interfaceAddresses = identity::systemInterfaceAddresses;
  identity::readNetworkFrom(sources, "");
  return sources;
}

}  // namespace platform
