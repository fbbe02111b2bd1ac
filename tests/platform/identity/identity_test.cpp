// Selection rules of the workstation identity, over fake sources: environment and directory
// entries for the user, fake interface lists for the IPv4 address, and the Linux network sources
// reading a fake /sys/class/net tree with a fake routing table for the MAC address.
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
  sources.defaultRouteInterface = [] { return std::optional<std::string>(); };
  sources.hardwareAddress = [](const std::string&) { return std::optional<std::array<std::uint8_t, 6>>(); };
  // High enough for the MAC lookup to go ahead; the old-system test lowers it to 11 and gets
  // nothing.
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

// One device folder to be written by FakeNetwork. The numbers and the address become files, while
// physical and wireless become subfolders.
struct FakeInterface {
  std::string name;
  int type;
  int index;
  bool physical;
  bool wireless;
  std::string address;
};

// A /sys/class/net and /proc/net/route pair under a temporary folder.
class FakeNetwork {
 public:
  // Values end in a newline, as the kernel writes them in /sys/class/net, so the reader has to
  // cope with it. The device and wireless folders stay empty, since their mere presence carries
  // the information.
  explicit FakeNetwork(const std::vector<FakeInterface>& interfaces) {
    for (const auto& i : interfaces) {
      const fs::path dir = fs::path(root_.path()) / "net" / i.name;
      writeFile(dir / "type", std::to_string(i.type) + "\n");
      writeFile(dir / "ifindex", std::to_string(i.index) + "\n");
      writeFile(dir / "address", i.address + "\n");
      if (i.physical) fs::create_directories(dir / "device");
      if (i.wireless) fs::create_directories(dir / "wireless");
    }
    // With no interfaces the loop creates nothing; this keeps the device list readable but empty,
    // which is not the same as a missing one.
    fs::create_directories(fs::path(root_.path()) / "net");
  }

  // Until this is called there is no route file at all. The rows go below a header line like the
  // one in /proc/net/route, and each row must bring its own newline.
  void setRoutes(const std::string& rows) {
    writeFile(fs::path(root_.path()) / "route",
              "Iface\tDestination\tGateway \tFlags\tRefCnt\tUse\tMetric\tMask\t\tMTU\tWindow\tIRTT\n" + rows);
  }

  // Starts from emptySources(), so whatever readNetworkFrom does not replace keeps giving nothing.
  // The paths lie under root_, so keep the FakeNetwork alive while its sources are in use.
  IdentitySources sources() const {
    IdentitySources s = emptySources();
    platform::identity::readNetworkFrom(s, root_.path() + "/net", root_.path() + "/route");
    return s;
  }

 private:
  TempDir root_;
};

// A destination and a mask of all zeros are what make the row a default route; the metric ranks it
// against other default routes.
std::string defaultRoute(const std::string& iface, int metric = 0) {
  return iface + "\t00000000\t010200C0\t0003\t0\t0\t" + std::to_string(metric) + "\t00000000\t0\t0\t0\n";
}

// Indexes and positions disagree on purpose: enp3s0 is listed first but has index 4, while enp2s0
// has index 3. wlan0 has the lowest index of the physical devices, so it would win if wireless
// ones were not left out.
const std::vector<FakeInterface> kMachine = {
    {"lo", 772, 1, false, false, "00:00:00:00:00:00"},
    {"wlan0", 1, 2, true, true, "aa:aa:aa:aa:aa:01"},
    {"enp3s0", 1, 4, true, false, "0a:ff:00:12:34:56"},
    {"enp2s0", 1, 3, true, false, "02:00:00:00:00:03"},
    {"docker0", 1, 5, false, false, "02:42:00:00:00:05"},
};

}  // namespace

struct MacCase {
  const char* name;
  std::string routes;  // empty: no routing table file
  std::optional<std::string> expected;
};

class MacAddressTest : public ::testing::TestWithParam<MacCase> {};

// Each case gets a fresh device tree. With empty routes no table is written, so that case tests a
// missing file and not an empty table.
TEST_P(MacAddressTest, PrimaryWiredInterface) {
  FakeNetwork network(kMachine);
  if (!GetParam().routes.empty()) network.setRoutes(GetParam().routes);
  EXPECT_EQ(platform::getMacAddress_AsString(network.sources()), GetParam().expected);
}

// Two addresses tell the paths apart: enp3s0's shows that the default route was followed, enp2s0's
// that the choice fell back to the lowest index. In LowestMetricDefault, wlan0 comes first with
// metric 600, but enp3s0 with 100 wins; taking the first row instead would lead to a wireless
// route and so to enp2s0.
INSTANTIATE_TEST_SUITE_P(
    Selection, MacAddressTest,
    ::testing::Values(
        // The default route's wired interface wins over a lower interface index.
        MacCase{"DefaultRouteInterface", defaultRoute("enp3s0"), "0a:ff:00:12:34:56"},
        // A virtual wired interface that carries the default route is still the machine's link.
        MacCase{"DefaultRouteOnVirtualWired", defaultRoute("docker0"), "02:42:00:00:00:05"},
        // A wireless default route: the first physical wired interface by index instead.
        MacCase{"WirelessDefaultRoute", defaultRoute("wlan0"), "02:00:00:00:00:03"},
        MacCase{"NoRoutingTable", "", "02:00:00:00:00:03"},
        MacCase{"LowestMetricDefault", defaultRoute("wlan0", 600) + defaultRoute("enp3s0", 100), "0a:ff:00:12:34:56"},
        // A non-default route does not make an interface primary.
        MacCase{"OnlyNetworkRoutes", "enp3s0\t000200C0\t00000000\t0001\t0\t0\t0\t00FFFFFF\t0\t0\t0\n",
                "02:00:00:00:00:03"},
        MacCase{"RouteToMissingInterface", defaultRoute("eth9"), "02:00:00:00:00:03"}),
    [](const auto& param) { return std::string(param.param.name); });

// docker0 is wired but virtual, so it needs the default route to be chosen, as in
// DefaultRouteOnVirtualWired. Here it has none.
TEST(MacAddress, NoPhysicalWiredInterfaceGivesNothing) {
  FakeNetwork network({{"lo", 772, 1, false, false, "00:00:00:00:00:00"},
                       {"wlan0", 1, 2, true, true, "aa:aa:aa:aa:aa:01"},
                       {"docker0", 1, 3, false, false, "02:42:00:00:00:05"}});
  EXPECT_EQ(platform::getMacAddress_AsString(network.sources()), std::nullopt);
  // A default route over wlan0 does not make the wireless address acceptable either.
  network.setRoutes(defaultRoute("wlan0"));
  EXPECT_EQ(platform::getMacAddress_AsString(network.sources()), std::nullopt);
}

TEST(MacAddress, UnreadableAddressFallsToNextCandidate) {
  // enp1s0 has the lower index and is tried first. Its address does not parse, so the search moves
  // on to enp2s0 instead of giving up.
  FakeNetwork network({{"enp1s0", 1, 2, true, false, "garbage"}, {"enp2s0", 1, 3, true, false, "00:11:22:33:44:55"}});
  EXPECT_EQ(platform::getMacAddress_AsString(network.sources()), "00:11:22:33:44:55");
  // A name that would leave the device folder is never read, though it leads to a good address.
  EXPECT_EQ(platform::getMacAddress_AsInteger(std::vector<std::string>{"../net/enp2s0", "enp1s0"}, network.sources()),
            std::nullopt);
}

// The interface search keeps two outcomes apart: an old system gives an empty list, while a device
// list that cannot be read gives nullopt. The address lookup turns both into nullopt.
TEST(MacAddress, OldSystemOrMissingDeviceListGivesNothing) {
  FakeNetwork network(kMachine);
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
