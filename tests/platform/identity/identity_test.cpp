// Selection rules of the workstation identity, over fake sources: environment and directory
// entries for the user, fake interface lists for the IPv4 address, and the Linux network sources
// reading a fake /sys/class/net tree with fake IPv4 and IPv6 routing tables for the MAC address.
#include "platform/identity.h"

#include <arpa/inet.h>
#include <net/if.h>
#include <netinet/in.h>
#include <pwd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>

#include <gtest/gtest.h>

#include "platform/linux/identity/linux_identity.h"
#include "tests/support/test_support.h"

namespace fs = std::filesystem;
using platform::DirectoryUser;
using platform::IdentitySources;
using platform::InterfaceAddress;

namespace {

// Sources that give nothing at all; each test fills in what it needs.
IdentitySources emptySources() {
  IdentitySources sources;
  sources.getenv = [](const char*) -> const char* { return nullptr; };
  sources.directoryUsers = [] { return std::vector<DirectoryUser>{}; };
  sources.consoleOwner = [] { return std::optional<std::string>(); };
  sources.hostname = [] { return platform::HostnameResult{std::nullopt, "no such host"}; };
  sources.interfaceAddresses = [] { return std::optional<std::vector<InterfaceAddress>>(); };
  sources.networkDevices = [] { return std::optional<std::vector<platform::NetworkDevice>>(); };
  sources.defaultRouteInterfaces = [] { return std::vector<std::string>(); };
  sources.hardwareAddress = [](const std::string&) { return std::optional<std::array<std::uint8_t, 6>>(); };
  sources.osMajorVersion = [] { return 14; };
  return sources;
}

std::string ownUserName() {
  // A uid without a passwd entry gives a null pointer; the empty string lets the caller stop with
  // a clear assertion.
  const passwd* entry = ::getpwuid(::getuid());
  return entry ? entry->pw_name : "";
}

using testsupport::TempDir;
using testsupport::writeFile;

}  // namespace

// --- User name ---

struct UserCase {
  // Becomes part of the test's name, so it must be unique within the suite and made of letters,
  // digits and underscores.
  const char* name;
  std::map<std::string, std::string> environment;
  std::vector<DirectoryUser> directory;
  // nullopt means that no console owner was found, as opposed to an owner with an empty name; the
  // cases expect "unknown" for both.
  std::optional<std::string> console;
  std::string expected;
};

class UserNameTest : public ::testing::TestWithParam<UserCase> {};

// Fills only the three sources that can give a user name: environment, directory and console
// owner. The others stay empty.
TEST_P(UserNameTest, FirstRuleThatGivesANameWins) {
  const UserCase& c = GetParam();
  IdentitySources sources = emptySources();
  sources.getenv = [env = c.environment](const char* name) -> const char* {
    // The caller gets a bare pointer, so the text must outlive the call. One buffer per thread
    // serves all names: the next successful lookup overwrites it, and an earlier pointer must not
    // be relied on after that.
    static thread_local std::string value;
    auto found = env.find(name);
    if (found == env.end()) return nullptr;
    value = found->second;
    return value.c_str();
  };
  sources.directoryUsers = [dir = c.directory] { return dir; };
  sources.consoleOwner = [console = c.console] { return console; };
  EXPECT_EQ(platform::getCurrentUsername(sources), c.expected);
}

// The order matters: carol is the first entry inside the default uid range of 1000 to 60000. The
// uid 998 lies below it and 65534 above, and dave shows that the search stops at the first match.
const std::vector<DirectoryUser> kDirectory = {
    {"root", 0}, {"daemon", 1}, {"systemd-network", 998}, {"nobody", 65534}, {"carol", 1001}, {"dave", 1002}};

// The environment comes first, then the directory, then the console owner, and last "unknown". A
// value that is "root", empty or not valid UTF-8 counts as no name, so SUDO_USER=root with
// USER=bob gives "bob". The console owner "erin" is set in the environment and directory cases
// too, to show that she does not win while an earlier source has a name.
INSTANTIATE_TEST_SUITE_P(
    Rules, UserNameTest,
    ::testing::Values(
        UserCase{"SudoUserWins", {{"SUDO_USER", "alice"}, {"USER", "root"}}, kDirectory, "erin", "alice"},
        UserCase{"RootSudoUserSkipped", {{"SUDO_USER", "root"}, {"USER", "bob"}}, kDirectory, "erin", "bob"},
        UserCase{"LognameLast", {{"USER", "root"}, {"LOGNAME", "lena"}}, kDirectory, "erin", "lena"},
        UserCase{"EmptyValueSkipped", {{"SUDO_USER", ""}, {"USER", "bob"}}, kDirectory, "erin", "bob"},
        UserCase{"NonUtf8Skipped", {{"USER", "b\xff"}}, kDirectory, "erin", "carol"},
        // Root without SUDO_USER: the first ordinary directory user, not system or nobody accounts.
        UserCase{"RootFallsBackToDirectory", {{"USER", "root"}, {"LOGNAME", "root"}}, kDirectory, "erin", "carol"},
        UserCase{"ConsoleOwnerTrimmed", {}, {{"root", 0}, {"nobody", 65534}}, "  erin\n", "erin"},
        UserCase{"RootConsoleIsUnknown", {}, {{"daemon", 1}}, "root", "unknown"},
        UserCase{"EmptyConsoleIsUnknown", {}, {}, "", "unknown"},
        UserCase{"NothingIsUnknown", {}, {}, std::nullopt, "unknown"}),
    [](const auto& param) { return std::string(param.param.name); });

TEST(OrdinaryUidRange, ReadsLoginDefsOrDefaults) {
  TempDir dir;
  // Mixed tabs and spaces, a comment line and the unrelated GID_MIN show that keys are matched by
  // name and split from their values at any run of blanks: UID_MIN gives 500 and UID_MAX 29999.
  writeFile(dir.path() + "/login.defs", "# comment\nUID_MIN\t\t 500\nUID_MAX   \t29999\nGID_MIN 100\n");
  EXPECT_EQ(platform::identity::ordinaryUidRange(dir.path() + "/login.defs"),
            (std::pair<std::int64_t, std::int64_t>(500, 29999)));
  // A missing file is no error; the defaults 1000 and 60000 apply.
  EXPECT_EQ(platform::identity::ordinaryUidRange(dir.path() + "/missing"),
            (std::pair<std::int64_t, std::int64_t>(1000, 60000)));
}

TEST(ConsoleOwner, SeatRecordThenDisplaySocket) {
  TempDir dir;
  // ACTIVE_UID and the files made here carry the uid of the account that runs the test, so its own
  // name is the expected owner in both lookups.
  const std::string me = ownUserName();
  ASSERT_FALSE(me.empty());
  writeFile(dir.path() + "/seat0", "IS_SEAT0=1\nACTIVE=c2\nACTIVE_UID=" + std::to_string(::getuid()) + "\n");
  // The display is null here, so the answer can only come from the seat record.
  EXPECT_EQ(platform::identity::consoleOwner(dir.path() + "/seat0", dir.path() + "/x11", nullptr), me);

  // No seat record: the owner of the display's socket.
  writeFile(dir.path() + "/x11/X7", "");
  // Display ":7.0" leads to the file X7, with the screen number ".0" left off. X7 is a plain file
  // in this test, so its ownership alone decides the result.
  EXPECT_EQ(platform::identity::consoleOwner(dir.path() + "/none", dir.path() + "/x11", ":7.0"), me);
  EXPECT_EQ(platform::identity::consoleOwner(dir.path() + "/none", dir.path() + "/x11", "unix:7"), me);
  // Remote or malformed displays and missing sockets give nothing.
  EXPECT_EQ(platform::identity::consoleOwner(dir.path() + "/none", dir.path() + "/x11", "remote:7"), std::nullopt);
  // Well formed, but there is no X8 in the folder.
  EXPECT_EQ(platform::identity::consoleOwner(dir.path() + "/none", dir.path() + "/x11", ":8"), std::nullopt);
  EXPECT_EQ(platform::identity::consoleOwner(dir.path() + "/none", dir.path() + "/x11", ":x"), std::nullopt);
}

// --- Host name ---

TEST(Hostname, TrimsLineBreaksAndReportsFailures) {
  IdentitySources sources = emptySources();
  // Line breaks go from both ends, so "\nwork-17\r\n" becomes "work-17".
  sources.hostname = [] { return platform::HostnameResult{"\nwork-17\r\n", {}}; };
  EXPECT_EQ(platform::systemHostname(sources).name, "work-17");

  // The byte c3 opens a two-byte UTF-8 sequence that never ends, so the whole name is refused
  // rather than cut to "bad".
  sources.hostname = [] { return platform::HostnameResult{"bad\xc3", {}}; };
  EXPECT_EQ(platform::systemHostname(sources).name, std::nullopt);

  // The error text of the source must come through unchanged, next to an empty name.
  sources.hostname = [] { return platform::HostnameResult{std::nullopt, "Operation not permitted"}; };
  const auto failed = platform::systemHostname(sources);
  EXPECT_EQ(failed.name, std::nullopt);
  EXPECT_EQ(failed.error, "Operation not permitted");
}

TEST(Hostname, LiveSystemGivesAName) {
  const auto result = platform::systemHostname();
  ASSERT_TRUE(result.name.has_value()) << result.error;
  // Zero-filled, and gethostname is offered one byte less, so the text ends in a NUL even if the
  // name fills the space.
  char expected[256] = {};
  ::gethostname(expected, sizeof expected - 1);
  EXPECT_EQ(*result.name, expected);
}

// --- IPv4 address ---

namespace {

// A null address makes an entry without one, which is how an interface with nothing assigned
// appears in the list.
InterfaceAddress ipv4(const std::string& name, unsigned flags, const char* address) {
  InterfaceAddress entry{name, flags, std::nullopt};
  if (address != nullptr) {
    // sockaddr_storage is large and aligned enough for either address family, so IPv4 and IPv6
    // entries can share one type.
    sockaddr_storage storage{};
    auto* in = reinterpret_cast<sockaddr_in*>(&storage);
    in->sin_family = AF_INET;
    ::inet_pton(AF_INET, address, &in->sin_addr);
    entry.address = storage;
  }
  return entry;
}

InterfaceAddress ipv6(const std::string& name, unsigned flags) {
  sockaddr_storage storage{};
  auto* in6 = reinterpret_cast<sockaddr_in6*>(&storage);
  in6->sin6_family = AF_INET6;
  ::inet_pton(AF_INET6, "fe80::1", &in6->sin6_addr);
  return InterfaceAddress{name, flags, storage};
}

constexpr unsigned kUpRunning = IFF_UP | IFF_RUNNING;

// Passing nullopt stands for a list that could not be read, an empty vector for a machine without
// interfaces. Each call also checks that the lookup reported no skipped entries, so a list with
// entries that end up there does not fit this helper.
std::optional<std::string> ipOf(std::optional<std::vector<InterfaceAddress>> list) {
  IdentitySources sources = emptySources();
  sources.interfaceAddresses = [list] { return list; };
  const auto lookup = platform::findIPAddress(sources);
  EXPECT_TRUE(lookup.skipped.empty());
  return lookup.address;
}

}  // namespace

// Each entry before eth2 fails exactly one condition, so dropping any single check from the lookup
// would change the answer. eth3 qualifies as well and shows that list order decides between
// equals.
TEST(IpAddress, FirstUpRunningNonLoopbackIpv4) {
  EXPECT_EQ(ipOf(std::vector<InterfaceAddress>{
                ipv4("lo", kUpRunning | IFF_LOOPBACK, "127.0.0.1"),
                ipv4("eth0", IFF_UP, "192.168.1.2"),            // up but not running
                ipv4("eth1", IFF_RUNNING, "192.168.1.3"),       // running but down
                ipv6("wlan0", kUpRunning),                      // not IPv4
                ipv4("tun0", kUpRunning, nullptr),              // no address
                ipv4("eth2", kUpRunning | IFF_BROADCAST, "10.0.0.5"),
                ipv4("eth3", kUpRunning, "10.0.0.6")}),
            "10.0.0.5");
}

// The three inputs differ, but the caller sees the same nullopt for each; the loopback address is
// not offered as a result at this level.
TEST(IpAddress, LoopbackOnlyOrNoListGivesNoAddress) {
  EXPECT_EQ(ipOf(std::vector<InterfaceAddress>{ipv4("lo", kUpRunning | IFF_LOOPBACK, "127.0.0.1")}), std::nullopt);
  EXPECT_EQ(ipOf(std::vector<InterfaceAddress>{}), std::nullopt);
  EXPECT_EQ(ipOf(std::nullopt), std::nullopt);
}

// --- MAC address ---

namespace {

// One device of a fake /sys/class/net, marked as the kernel marks it.
struct FakeInterface {
  std::string name;
  int type;        // ARPHRD_*: 1 Ethernet (wired and Wi-Fi), 772 loopback, 65534 tun and WireGuard
  bool hardware;   // a "device" link
  std::string marker;  // "wireless", "bridge", "bonding" (folders) or "tun_flags" (a file); "" none
  std::string address;
  std::vector<std::string> lower = {};  // "lower_<name>" links
};

// What a Debian workstation may have; each case picks the devices it has. Hardware: two wired
// cards, a Wi-Fi card; and the virtual links of Docker, libvirt, a VPN, WireGuard, a bridge over
// the first card and a bond over the second card and the Wi-Fi.
const std::map<std::string, FakeInterface> kCatalogue = [] {
  std::map<std::string, FakeInterface> all;
  for (FakeInterface i : std::vector<FakeInterface>{
           {"lo", 772, false, "", "00:00:00:00:00:00"},
           {"enp3s0", 1, true, "", "0a:ff:00:12:34:56"},
           {"enp4s0", 1, true, "", "02:00:00:00:00:04"},
           {"wlp2s0", 1, true, "wireless", "aa:bb:cc:00:00:02"},
           {"docker0", 1, false, "bridge", "02:42:ac:11:00:01", {"veth1a2b"}},
           {"veth1a2b", 1, false, "", "be:ef:00:00:00:01"},
           {"virbr0", 1, false, "bridge", "52:54:00:00:00:01", {"vnet0"}},
           {"vnet0", 1, false, "tun_flags", "fe:54:00:00:00:02"},
           {"tap0", 1, false, "tun_flags", "fe:54:00:00:00:03"},
           {"tun0", 65534, false, "tun_flags", "00:00:00:00:00:00"},
           {"wg0", 65534, false, "", "00:00:00:00:00:00"},
           {"br0", 1, false, "bridge", "12:00:00:00:00:0b", {"enp4s0"}},
           {"bond0", 1, false, "bonding", "12:00:00:00:00:0c", {"wlp2s0", "enp4s0"}},
           // A bridge claiming hardware of its own is still a bridge.
           {"brhw", 1, true, "bridge", "12:00:00:00:00:0d"},
       }) {
    all.emplace(i.name, i);
  }
  return all;
}();

// A /sys/class/net folder and /proc/net/route and ipv6_route tables under a temporary root.
class FakeNetwork {
 public:
  explicit FakeNetwork(const std::vector<FakeInterface>& interfaces) {
    fs::create_directories(net());
    for (const auto& i : interfaces) {
      const fs::path dir = net() / i.name;
      writeFile(dir / "type", std::to_string(i.type) + "\n");
      writeFile(dir / "address", i.address + "\n");
      if (i.hardware) fs::create_directories(dir / "device");
      if (i.marker == "tun_flags") writeFile(dir / i.marker, "0x1002\n");
      else if (!i.marker.empty()) fs::create_directories(dir / i.marker);
      for (const auto& lower : i.lower) fs::create_directory_symlink("../" + lower, dir / ("lower_" + lower));
    }
  }

  void setRoutes(const std::string& ipv4Rows, const std::string& ipv6Rows) {
    if (!ipv4Rows.empty()) {
      writeFile(root() / "proc/net/route",
                "Iface\tDestination\tGateway \tFlags\tRefCnt\tUse\tMetric\tMask\t\tMTU\tWindow\tIRTT\n" + ipv4Rows);
    }
    if (!ipv6Rows.empty()) writeFile(root() / "proc/net/ipv6_route", ipv6Rows);
  }

  IdentitySources sources() const {
    IdentitySources s = emptySources();
    platform::identity::readNetworkFrom(s, root_.path());
    return s;
  }
  fs::path net() const { return root() / "sys/class/net"; }

 private:
  fs::path root() const { return root_.path(); }
  TempDir root_;
};

std::vector<FakeInterface> fromCatalogue(const std::vector<std::string>& names) {
  std::vector<FakeInterface> interfaces;
  for (const auto& name : names) interfaces.push_back(kCatalogue.at(name));
  return interfaces;
}

// A /proc/net/route row: a default route unless a destination is given; flags 0003 (up, gateway).
std::string route4(const std::string& iface, int metric = 0, const char* destination = "00000000",
                   const char* flags = "0003") {
  return iface + "\t" + destination + "\t010200C0\t" + flags + "\t0\t0\t" + std::to_string(metric) + "\t" +
         (std::string(destination) == "00000000" ? "00000000" : "00FFFFFF") + "\t0\t0\t0\n";
}

// A /proc/net/ipv6_route row for ::/0 (or the given destination and prefix length).
std::string route6(const std::string& iface, unsigned metric = 0x400, const char* flags = "00000003",
                   const std::string& destination = std::string(32, '0'), const char* prefix = "00") {
  char metricText[9];
  std::snprintf(metricText, sizeof metricText, "%08x", metric);
  return destination + " " + prefix + " " + std::string(32, '0') + " 00 fe800000000000000000000000000001 " +
         metricText + " 00000001 00000000 " + flags + " " + iface + "\n";
}

const std::vector<std::string> kVirtual = {"lo", "docker0", "veth1a2b", "virbr0", "vnet0", "tap0", "tun0", "wg0"};

std::vector<std::string> with(std::vector<std::string> names, const std::vector<std::string>& more = kVirtual) {
  names.insert(names.end(), more.begin(), more.end());
  return names;
}

constexpr const char* kWired = "0a:ff:00:12:34:56";   // enp3s0
constexpr const char* kWired2 = "02:00:00:00:00:04";  // enp4s0
constexpr const char* kWifi = "aa:bb:cc:00:00:02";    // wlp2s0

}  // namespace

struct MacCase {
  const char* name;
  std::vector<std::string> devices;
  std::string ipv4Routes;  // empty: no such table
  std::string ipv6Routes;
  std::optional<std::string> expected;
};

class MacAddressTest : public ::testing::TestWithParam<MacCase> {};

TEST_P(MacAddressTest, PrimaryNetworkDevice) {
  const MacCase& c = GetParam();
  FakeNetwork network(fromCatalogue(c.devices));
  network.setRoutes(c.ipv4Routes, c.ipv6Routes);
  EXPECT_EQ(platform::getMacAddress_AsString(network.sources()), c.expected);
}

INSTANTIATE_TEST_SUITE_P(
    Selection, MacAddressTest,
    ::testing::Values(
        MacCase{"WiredOnly", {"lo", "enp3s0"}, route4("enp3s0"), "", kWired},
        MacCase{"WifiOnlyWithTheDefaultRoute", with({"wlp2s0"}), route4("wlp2s0", 600), "", kWifi},
        MacCase{"WifiOnlyWithoutARoute", with({"wlp2s0"}), "", "", kWifi},
        MacCase{"BothWithTheDefaultOnWired", with({"enp3s0", "wlp2s0"}), route4("enp3s0", 100), "", kWired},
        MacCase{"BothWithTheDefaultOnWifi", with({"enp3s0", "wlp2s0"}), route4("wlp2s0", 600), "", kWifi},
        // Without a default route: wired before Wi-Fi, then by name (not by interface index).
        MacCase{"BothWithoutARoute", with({"wlp2s0", "enp4s0", "enp3s0"}), "", "", kWired},
        MacCase{"LowestMetricWins", with({"enp3s0", "wlp2s0"}), route4("enp3s0", 100) + route4("wlp2s0", 50), "",
                kWifi},
        MacCase{"Ipv6DefaultWithoutAnIpv4One", with({"enp3s0", "wlp2s0"}), "",
                route6("lo", 0xffffffff, "00200200") + route6("wlp2s0", 600), kWifi},
        MacCase{"Ipv4DefaultBeforeIpv6", with({"enp3s0", "wlp2s0"}), route4("enp3s0", 900), route6("wlp2s0", 1),
                kWired},
        // The links of containers, VMs, VPNs and WireGuard never stand for the machine, whether or
        // not the default route is theirs; a full-tunnel VPN's default leaves the next one to decide.
        MacCase{"DefaultOnDocker", with({"wlp2s0"}), route4("docker0"), "", kWifi},
        MacCase{"DefaultOnVeth", with({"wlp2s0"}), route4("veth1a2b"), "", kWifi},
        MacCase{"DefaultOnVirbr", with({"wlp2s0"}), route4("virbr0"), "", kWifi},
        MacCase{"DefaultOnTap", with({"wlp2s0"}), route4("tap0"), "", kWifi},
        MacCase{"DefaultOnWireGuard", with({"enp3s0", "wlp2s0"}), route4("wg0", 0), route6("wg0"), kWired},
        MacCase{"VpnBeforeTheWifiDefault", with({"enp3s0", "wlp2s0"}), route4("tun0", 50) + route4("wlp2s0", 600),
                "", kWifi},
        MacCase{"BridgeWithHardwareLink", {"brhw", "wlp2s0"}, route4("brhw"), "", kWifi},
        // A default route on a bridge or bond names the hardware below it.
        MacCase{"DefaultOnABridge", with({"enp3s0", "enp4s0", "br0"}), route4("br0"), "", kWired2},
        MacCase{"DefaultOnABond", with({"enp3s0", "enp4s0", "wlp2s0", "bond0"}), route4("bond0"), "", kWired2},
        // Routes that are no usable default route are passed over.
        MacCase{"NetworkRoutesOnly", with({"enp3s0", "wlp2s0"}), route4("wlp2s0", 0, "000200C0", "0001"),
                route6("wlp2s0", 256, "00000001", "fd000000000000000000000000000000", "40"), kWired},
        MacCase{"RejectAndDownDefaults", with({"enp3s0", "wlp2s0"}),
                route4("wlp2s0", 0, "00000000", "0201") + route4("wlp2s0", 0, "00000000", "0002"), "", kWired},
        MacCase{"DefaultOnAMissingDevice", with({"enp3s0", "wlp2s0"}), route4("eth9"), "", kWired},
        MacCase{"GarbledTables", with({"enp3s0", "wlp2s0"}), "wlp2s0 00000000 x\n\xff\xfe\n" + route4("wlp2s0", -1),
                "short row wlp2s0\n", kWired},
        // Nothing physical: no address at all, whatever carries the default route.
        MacCase{"NothingPhysical", kVirtual, route4("docker0") + route4("tun0"), route6("wg0"), std::nullopt},
        MacCase{"NoDevicesButLoopback", {"lo"}, "", "", std::nullopt}),
    [](const auto& param) { return std::string(param.param.name); });

TEST(MacAddress, DevicesAsTheKernelMarksThem) {
  FakeNetwork network(fromCatalogue({"enp3s0", "wlp2s0", "bond0", "brhw", "tun0", "veth1a2b"}));
  auto devices = platform::identity::networkDevices(network.net());
  ASSERT_TRUE(devices);
  std::map<std::string, std::string> seen;  // name -> "ethernet wireless physical lower..."
  for (const auto& d : *devices) {
    std::string text = std::string(d.ethernet ? "E" : "-") + (d.wireless ? "W" : "-") + (d.physical ? "P" : "-");
    for (const auto& lower : d.lowerDevices) text += " " + lower;
    seen[d.name] = text;
  }
  EXPECT_EQ(seen, (std::map<std::string, std::string>{{"enp3s0", "E-P"},
                                                      {"wlp2s0", "EWP"},
                                                      {"bond0", "E-- enp4s0 wlp2s0"},
                                                      {"brhw", "E--"},
                                                      {"tun0", "---"},
                                                      {"veth1a2b", "E--"}}));
  EXPECT_EQ(platform::identity::networkDevices(network.net() / "missing"), std::nullopt);
}

TEST(MacAddress, UnreadableAddressFallsToNextCandidate) {
  FakeNetwork network({{"enp1s0", 1, true, "", "garbage"}, {"enp2s0", 1, true, "", "00:11:22:33:44:55"}});
  EXPECT_EQ(platform::getMacAddress_AsString(network.sources()), "00:11:22:33:44:55");
  // A name that would leave the device folder is never read, though it leads to a good address.
  EXPECT_EQ(platform::getMacAddress_AsInteger(std::vector<std::string>{"../net/enp2s0", "enp1s0"}, network.sources()),
            std::nullopt);
}

TEST(MacAddress, OldSystemOrMissingDeviceListGivesNothing) {
  FakeNetwork network(fromCatalogue({"enp3s0", "wlp2s0"}));
  IdentitySources old = network.sources();
  old.osMajorVersion = [] { return 11; };
  EXPECT_EQ(platform::getMacAddress_FindEthernetInterfaces(old), std::vector<std::string>{});
  EXPECT_EQ(platform::getMacAddress_AsString(old), std::nullopt);

  IdentitySources missing = emptySources();
  EXPECT_EQ(platform::getMacAddress_FindEthernetInterfaces(missing), std::nullopt);
  EXPECT_EQ(platform::getMacAddress_AsString(missing), std::nullopt);
}

// Each byte takes two digits, so 0x00 becomes "00" and 0x01 becomes "01"; without the padding the
// text would not keep its fixed length.
TEST(MacAddress, FormatsLowerCasePairs) {
  EXPECT_EQ(platform::formatMacAddress({0x0A, 0xFF, 0x00, 0x10, 0xab, 0x01}), "0a:ff:00:10:ab:01");
}

// --- The whole identity ---

TEST(ClientIdentity, FallbacksApply) {
  // Only the IPv4 source answers in the first half, so every other field has to come from its
  // fallback.
  IdentitySources sources = emptySources();
  sources.interfaceAddresses = [] {
    return std::optional<std::vector<InterfaceAddress>>({ipv4("eth0", kUpRunning, "10.1.2.3")});
  };
  const auto identity = platform::currentClientIdentity(sources);
  EXPECT_EQ(identity.userName, "unknown");
  EXPECT_EQ(identity.ip, "10.1.2.3");
  EXPECT_EQ(identity.hostName, "10.1.2.3");  // no host name: the IP address stands in
  // The reason for the missing name is kept even though hostName has been filled from the address.
  EXPECT_EQ(identity.hostNameError, "no such host");
  // With no device list, the zero address takes the place of the missing one, so the field keeps
  // its usual form.
  EXPECT_EQ(identity.mac, "00:00:00:00:00:00");

  // Now the roles are swapped: the address is missing and the host name is present, so the name
  // must not be replaced by the loopback address.
  sources.interfaceAddresses = [] { return std::optional<std::vector<InterfaceAddress>>(); };
  sources.hostname = [] { return platform::HostnameResult{"\nwork-17\n", {}}; };
  const auto named = platform::currentClientIdentity(sources);
  EXPECT_EQ(named.ip, "127.0.0.1");  // no address: the loopback address stands in
  EXPECT_EQ(named.hostName, "work-17");
  EXPECT_EQ(named.hostNameError, std::nullopt);
}

// The real values depend on the machine, so only their form is checked. The fallbacks make this
// hold without a network too: the loopback address still parses, and a MAC address has six pairs
// and five colons, 12 + 5 = 17 characters.
TEST(ClientIdentity, LiveSystemValuesAreWellFormed) {
  const auto identity = platform::currentClientIdentity();
  EXPECT_FALSE(identity.userName.empty());
  EXPECT_FALSE(identity.hostName.empty());
  in_addr parsed{};
  EXPECT_EQ(::inet_pton(AF_INET, identity.ip.c_str(), &parsed), 1) << identity.ip;
  EXPECT_EQ(identity.mac.size(), 17u) << identity.mac;
}
