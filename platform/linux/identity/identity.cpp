// Linux sources of the workstation identity: environment, passwd database, systemd-logind's seat
// record or the X display socket, gethostname(2), getifaddrs(3), /sys/class/net and /proc/net/route.
#include "platform/identity.h"

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <sstream>
#include <string_view>

#include <dirent.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netdb.h>
#include <netinet/in.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/read_file.h"
#include "platform/settings.h"
#include "platform/text.h"

namespace platform {
namespace {

// Answers who and where this workstation is: user name, IPv4 address, host name and MAC address.
// IdentitySources::system() binds the live Linux sources into a struct, and the lookups further
// down take their facts through that struct, so a caller can hand in others. Each lookup reports a
// missing fact as absent, or in the user name's case as a fixed word, and currentClientIdentity()
// runs them all and fills the gaps. The MAC address takes three steps: rank the wired interfaces,
// read the first usable hardware address, format it. The passwd walk is serialized by a mutex, and
// the ordinary UID range is read once per process.
constexpr std::string_view kRoot = "root";
constexpr unsigned kIpFlagMask = 0x49;    // IFF_UP | IFF_LOOPBACK | IFF_RUNNING
constexpr unsigned kIpFlagWanted = 0x41;  // IFF_UP | IFF_RUNNING, loopback clear
constexpr int kArphrdEther = 1;           // ARPHRD_ETHER in /sys/class/net/<if>/type
constexpr int kFirstMacCapableMajor = 12;

std::string trimmed(std::string_view text, std::string_view chars) {
  const auto first = text.find_first_not_of(chars);
  // Text made up only of the given characters ends here; without this check substr(npos) would
  // throw.
  if (first == std::string_view::npos) return {};
  const auto last = text.find_last_not_of(chars);
  return std::string(text.substr(first, last - first + 1));
}

constexpr std::string_view kLineBreaks = "\n\r\v\f";
constexpr std::string_view kWhiteSpace = " \t\n\r\v\f";

// Kernel attribute files and the routing table are small; the cap keeps a surprising file from
// costing memory.
constexpr std::size_t kMaxAttributeBytes = 1 << 20;

std::optional<std::string> readSmallFile(const std::string& path) {
  auto bytes = readFile(path, kMaxAttributeBytes, Oversize::Truncate);
  if (!bytes) return std::nullopt;
  return std::move(*bytes);
}

// lstat, not stat: an entry such as "device" or "phy80211" is a symbolic link in sysfs, and the
// link itself is the evidence, whatever its target. Any failure counts as absent.
bool pathExists(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0;
}

std::optional<std::string> userNameOf(uid_t uid) {
  long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  // sysconf returns -1 when the system states no limit, hence the fallback size.
  std::vector<char> buffer(size > 0 ? static_cast<std::size_t>(size) : 16384);
  passwd entry {};
  passwd* result = nullptr;
  // An unknown uid is not an error for getpwuid_r: it returns 0 and leaves result null, so both
  // have to be tested.
  if (::getpwuid_r(uid, &entry, buffer.data(), buffer.size(), &result) != 0 || result == nullptr) {
    return std::nullopt;
  }
  // The copy is needed because pw_name points into buffer, which dies with this call.
  return std::string(result->pw_name);
}

// A kernel interface name as listed in /proc/net/route; anything that could leave the
// /sys/class/net folder is refused.
bool isPlainInterfaceName(std::string_view name) {
  // IFNAMSIZ counts the terminating NUL, so a name must be strictly shorter than it.
  return !name.empty() && name.size() < IFNAMSIZ && name != "." && name != ".." &&
         name.find('/') == std::string_view::npos;
}

// Accepts a decimal number with white space around it and nothing else: "1\n" gives 1, while
// "12a", "+5" and blank text give no value.
std::optional<long long> parseInteger(std::string_view text) {
  // For blank text find_last_not_of returns npos, and npos + 1 wraps to 0, so the text becomes
  // empty and the next check rejects it.
  text = std::string_view(text).substr(0, text.find_last_not_of(kWhiteSpace) + 1);
  const auto start = text.find_first_not_of(kWhiteSpace);
  if (start == std::string_view::npos) return std::nullopt;
  text.remove_prefix(start);
  long long value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

// The interface of the default IPv4 route with the lowest metric, if any.
std::optional<std::string> defaultRouteInterface(const std::string& procNetRoute) {
  const auto table = readSmallFile(procNetRoute);
  if (!table) return std::nullopt;
  std::istringstream lines(*table);
  std::string line;
  std::getline(lines, line);  // header
  std::optional<std::string> best;
  long long bestMetric = 0;
  while (std::getline(lines, line)) {
    std::istringstream fields(line);
    std::string iface, destination, gateway, flags, refcnt, use, metric, mask;
    // The first eight columns are enough; a line with fewer is skipped and further columns are
    // ignored.
    if (!(fields >> iface >> destination >> gateway >> flags >> refcnt >> use >> metric >> mask)) continue;
    unsigned long flagBits = std::strtoul(flags.c_str(), nullptr, 16);
    // The table prints these fields in hex. A default route has both destination and mask zero,
    // and bit 0x1 marks the route as up: flags "0003" pass, "0002" do not.
    if (destination != "00000000" || mask != "00000000" || (flagBits & 0x1) == 0) continue;
    const long long metricValue = parseInteger(metric).value_or(0);
    // The strict comparison keeps the earlier line on a tie: with metrics 600, 100, 100 the second
    // line wins. A metric that does not parse counts as 0.
    if (!best || metricValue < bestMetric) {
      best = iface;
      bestMetric = metricValue;
    }
  }
  return best;
}

// Wired Ethernet: link type ARPHRD_ETHER and no wireless extension or cfg80211 phy.
bool isWiredEthernet(const std::string& sysClassNet, const std::string& name) {
  // The name may come straight from the routing table and is about to become part of a path.
  if (!isPlainInterfaceName(name)) return false;
  const std::string dir = sysClassNet + "/" + name;
  const auto type = readSmallFile(dir + "/type");
  // An empty optional compares unequal to any number, so a type that does not parse is refused as
  // well.
  if (!type || parseInteger(*type) != kArphrdEther) return false;
  return !pathExists(dir + "/wireless") && !pathExists(dir + "/phy80211");
}

// Network devices backed by real or emulated hardware have a "device" link in sysfs; bridges and
// the loopback do not.
bool isPhysical(const std::string& sysClassNet, const std::string& name) {
  return pathExists(sysClassNet + "/" + name + "/device");
}

std::optional<std::array<std::uint8_t, 6>> parseMac(std::string_view text) {
  text = std::string_view(text).substr(0, text.find_last_not_of(kWhiteSpace) + 1);
  // Six pairs of hex digits and five colons make 17 characters, once the trailing newline of the
  // attribute is gone.
  if (text.size() != 17) return std::nullopt;
  std::array<std::uint8_t, 6> bytes {};
  for (std::size_t i = 0; i < 6; ++i) {
    const std::size_t at = i * 3;
    // Pair i starts at i * 3, so colons are due at 2, 5, 8, 11 and 14. The last pair has none, and
    // at + 2 would be 17, past the end.
    if (i < 5 && text[at + 2] != ':') return std::nullopt;
    unsigned value = 0;
    auto [end, ec] = std::from_chars(text.data() + at, text.data() + at + 2, value, 16);
    // Both characters must be consumed: "a:" stops after one digit and is refused. Two hex digits
    // reach at most 0xff, so the cast below loses nothing.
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
    // The name is copied at once because the next getpwent may overwrite the record.
    users.push_back({entry->pw_name ? entry->pw_name : "", static_cast<std::int64_t>(entry->pw_uid)});
  }
  ::endpwent();
  return users;
}

HostnameResult kernelHostname() {
  // gethostname(2) returns the same kernel node name /bin/hostname prints, without starting a
  // child process from a possibly multi-threaded caller.
  char buffer[256] = {};
  // Passing one byte less than the buffer keeps the last zero in place, so the text is terminated
  // even if the name was cut.
  if (::gethostname(buffer, sizeof buffer - 1) != 0) {
    return {std::nullopt, std::strerror(errno)};
  }
  return {std::string(buffer), {}};
}

// Lists one entry per interface and address, so the same name can occur several times. Everything
// is copied out before the kernel list is freed.
std::optional<std::vector<InterfaceAddress>> systemInterfaceAddresses() {
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) return std::nullopt;
  std::vector<InterfaceAddress> result;
  for (ifaddrs* it = list; it != nullptr; it = it->ifa_next) {
    InterfaceAddress entry;
    entry.name = it->ifa_name ? it->ifa_name : "";
    entry.flags = it->ifa_flags;
    // An interface without an address has a null ifa_addr; its entry stays in the list with no
    // address.
    if (it->ifa_addr != nullptr) {
      sockaddr_storage storage {};
      const int family = it->ifa_addr->sa_family;
      if (family == AF_INET) {
        // Only the size of the actual family is copied, since the source may be smaller than
        // sockaddr_storage.
        std::memcpy(&storage, it->ifa_addr, sizeof(sockaddr_in));
      } else if (family == AF_INET6) {
        std::memcpy(&storage, it->ifa_addr, sizeof(sockaddr_in6));
      } else {
        storage.ss_family = static_cast<sa_family_t>(family);
      }
      entry.address = storage;
    }
    result.push_back(std::move(entry));
  }
  ::freeifaddrs(list);
  return result;
}

}  // namespace

// Starts from the defaults and lets each matching line override them, so the last one wins. A
// value that does not parse keeps the current one, and a commented "#UID_MIN 500" does not match
// because the key includes the hash.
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

std::optional<std::string> consoleOwnerFromSystem(const std::string& seatFile, const std::string& x11SocketDir,
                                                  const char* display) {
  if (const auto seat = readSmallFile(seatFile)) {
    std::istringstream lines(*seat);
    std::string line;
    while (std::getline(lines, line)) {
      constexpr std::string_view kKey = "ACTIVE_UID=";
      // rfind with position 0 can only match at the start of the line, which makes this a prefix
      // test.
      if (line.rfind(kKey, 0) != 0) continue;
      if (const auto uid = parseInteger(std::string_view(line).substr(kKey.size())); uid && *uid >= 0) {
        // A uid without a passwd entry does not end the search; the remaining lines and then the
        // display still get their turn.
        if (auto name = userNameOf(static_cast<uid_t>(*uid))) return name;
      }
    }
  }
  if (display != nullptr) {
    // ":N", ":N.S" or "unix:N" name a local display whose socket is <dir>/XN.
    std::string_view displayText(display);
    const auto colon = displayText.rfind(':');
    if (colon != std::string_view::npos) {
      const std::string_view host = displayText.substr(0, colon);
      std::string_view number = displayText.substr(colon + 1);
      number = number.substr(0, number.find('.'));
      unsigned displayNumber = 0;
      auto [end, ec] = std::from_chars(number.data(), number.data() + number.size(), displayNumber);
      // ":0.1" splits into an empty host and "0", which leads to socket X0. "localhost:10.0" has
      // another host and is refused, because no local socket would tell its owner.
      if ((host.empty() || host == "unix") && !number.empty() && ec == std::errc() &&
          end == number.data() + number.size()) {
        struct stat st {};
        const std::string socketPath = x11SocketDir + "/X" + std::to_string(displayNumber);
        if (::stat(socketPath.c_str(), &st) == 0) return userNameOf(st.st_uid);
      }
    }
  }
  return std::nullopt;
}

IdentitySources IdentitySources::system() {
  IdentitySources sources;
  sources.getenv = [](const char* name) -> const char* { return std::getenv(name); };
  sources.directoryUsers = passwdUsers;
  // A static local, so login.defs is read on the first call only and later edits have no effect in
  // this process. DISPLAY, by contrast, is read at each console lookup.
  static const auto range = ordinaryUidRange("/etc/login.defs");
  const auto [first, last] = range;
  sources.firstOrdinaryUid = first;
  sources.lastOrdinaryUid = last;
  sources.consoleOwner = [] {
    return consoleOwnerFromSystem("/run/systemd/seats/seat0", "/tmp/.X11-unix", std::getenv("DISPLAY"));
  };
  sources.hostname = kernelHostname;
  sources.interfaceAddresses = systemInterfaceAddresses;
  sources.osMajorVersion = [] { return Settings::shared().osMajorVersion(); };
  return sources;
}

// Tries the environment, then the passwd list, then the console owner, and takes the first name
// that is non-empty, valid UTF-8 and not root. Under sudo with SUDO_USER=alice and USER=root this
// gives "alice". The result is never empty.
std::string getCurrentUsername(const IdentitySources& sources) {
  if (sources.getenv) {
    for (const char* variable : {"SUDO_USER", "USER", "LOGNAME"}) {
      const char* value = sources.getenv(variable);
      if (value == nullptr) continue;
      const std::string name(value);
      if (!name.empty() && name != kRoot && isValidUtf8(name)) return name;
    }
  }
  if (sources.directoryUsers) {
    for (const auto& user : sources.directoryUsers()) {
      // Both ends of the range are included, and the first match in passwd order wins, not the
      // lowest uid. With 1000 to 60000, "nobody" at 65534 stays out.
      if (user.uid >= sources.firstOrdinaryUid && user.uid <= sources.lastOrdinaryUid && !user.name.empty() &&
          user.name != kRoot && isValidUtf8(user.name)) {
        return user.name;
      }
    }
  }
  if (sources.consoleOwner) {
    if (const auto owner = sources.consoleOwner()) {
      const std::string name = trimmed(*owner, kWhiteSpace);
      if (!name.empty() && name != kRoot && isValidUtf8(name)) return name;
    }
  }
  return "unknown";
}

HostnameResult systemHostname(const IdentitySources& sources) {
  if (!sources.hostname) return {std::nullopt, "no host-name source"};
  HostnameResult result = sources.hostname();
  if (!result.name) return result;
  if (!isValidUtf8(*result.name)) return {std::nullopt, "host name is not UTF-8"};
  // Only line breaks go, spaces stay. The name can be empty afterwards, which
  // currentClientIdentity() handles.
  result.name = trimmed(*result.name, kLineBreaks);
  return result;
}

IPAddressLookup findIPAddress(const IdentitySources& sources) {
  IPAddressLookup lookup;
  const auto list = sources.interfaceAddresses ? sources.interfaceAddresses() : std::nullopt;
  if (!list) return lookup;
  for (const auto& entry : *list) {
    // The one comparison tests three flags: 0x1043 & 0x49 is 0x41 and passes, while a running
    // loopback, 0x49, keeps its 0x8 bit and fails.
    if ((entry.flags & kIpFlagMask) != kIpFlagWanted || !entry.address) continue;
    if (entry.address->ss_family != AF_INET) continue;
    char host[1025] = {};
    // The IPv4 check above is what makes sizeof(sockaddr_in) the right length. NI_NUMERICHOST
    // yields dotted digits without a name lookup.
    const int rc = ::getnameinfo(reinterpret_cast<const sockaddr*>(&*entry.address), sizeof(sockaddr_in), host,
                                 sizeof host, nullptr, 0, NI_NUMERICHOST);
    if (rc != 0) {
      // A failed conversion is recorded for the caller and the next address is tried.
      lookup.skipped.push_back({entry.name, rc});
      continue;
    }
    lookup.address = host;
    break;
  }
  return lookup;
}

// Absent means the device folder could not be opened; an empty list means there is no candidate or
// the OS major version is below the minimum. Otherwise the names come in order of preference, and
// getMacAddress_AsInteger() relies on that order.
std::optional<std::vector<std::string>> getMacAddress_FindEthernetInterfaces(const IdentitySources& sources) {
  if (sources.osMajorVersion && sources.osMajorVersion() < kFirstMacCapableMajor) {
    return std::vector<std::string>{};
  }
  std::vector<std::pair<long long, std::string>> physical;
  {
    std::vector<std::string> names;
    // A missing /sys/class/net means the device list cannot be read at all.
    const auto dir = ::opendir(sources.sysClassNet.c_str());
    if (dir == nullptr) return std::nullopt;
    while (const dirent* entry = ::readdir(dir)) {
      const std::string name = entry->d_name;
      if (name == "." || name == "..") continue;
      names.push_back(name);
    }
    ::closedir(dir);
    for (const auto& name : names) {
      if (!isWiredEthernet(sources.sysClassNet, name) || !isPhysical(sources.sysClassNet, name)) continue;
      const auto index = readSmallFile(sources.sysClassNet + "/" + name + "/ifindex");
      // An index that cannot be read becomes 0 and so sorts ahead of real ones, which start at 1.
      physical.emplace_back(index ? parseInteger(*index).value_or(0) : 0, name);
    }
  }
  // Pairs compare by index first and by name on a tie, so the order does not depend on how readdir
  // lists the folder.
  std::sort(physical.begin(), physical.end());

  // The default route's interface is the primary one when it is wired Ethernet (physical or not:
  // a bridge or a VM's virtual NIC carrying the default route is still the machine's wired link).
  // Otherwise the first physical wired Ethernet device by interface index stands in for it.
  std::vector<std::string> result;
  if (auto routed = defaultRouteInterface(sources.procNetRoute);
      routed && isWiredEthernet(sources.sysClassNet, *routed)) {
    result.push_back(*routed);
  }
  for (auto& [index, name] : physical) {
    // The routed interface may also be in the physical list; the search keeps it from appearing
    // twice.
    if (std::find(result.begin(), result.end(), name) == result.end()) result.push_back(std::move(name));
  }
  return result;
}

// Returns the first address that can be read and parsed, so a failing interface only passes the
// turn to the next.
std::optional<std::array<std::uint8_t, 6>> getMacAddress_AsInteger(
    const std::optional<std::vector<std::string>>& interfaces, const IdentitySources& sources) {
  if (!interfaces) return std::nullopt;
  for (const auto& name : *interfaces) {
    if (!isPlainInterfaceName(name)) continue;
    if (const auto text = readSmallFile(sources.sysClassNet + "/" + name + "/address")) {
      if (auto bytes = parseMac(*text)) return bytes;
    }
  }
  return std::nullopt;
}

std::string formatMacAddress(const std::array<std::uint8_t, 6>& bytes) {
  // Seventeen characters and the terminating NUL.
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
  // The address is settled before the host name because the host name falls back on it.
  auto lookup = findIPAddress(sources);
  identity.ip = lookup.address.value_or(kLoopbackAddress);
  identity.ipErrors = std::move(lookup.skipped);
  auto hostname = systemHostname(sources);
  if (!hostname.name) identity.hostNameError = hostname.error;
  identity.hostName = hostname.name.value_or(identity.ip);
  // A name can be present yet empty after trimming; value_or does not catch that case, so it is
  // tested separately.
  if (identity.hostName.empty()) identity.hostName = identity.ip;
  identity.mac = getMacAddress_AsString(sources).value_or(kZeroMacAddress);
  return identity;
}

}  // namespace platform
