// The installed Citrix client's version on Linux: the short form of a version, and where it is read
// (the icaclient package in a dpkg status file, else a Ver.core file of the install folder) over
// fixture trees, sound and damaged.
#include "agent/citrix_client.h"

#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "tests/support/test_support.h"

namespace wardhost {
namespace {

namespace fs = std::filesystem;

TEST(CitrixClient, ShortVersion) {
  const struct {
    const char* version;
    std::optional<std::string> expected;
  } cases[] = {
      {"23.9.0.24", "23.9.0"},
      {"24.2.0", "24.2.0"},
      {"24.2", "24.2"},
      {"24", "24"},
      {"1:23.11.0.82-1", "23.11.0"},       // epoch and Debian revision
      {"23.9.0~rc1", "23.9.0"},
      {"23.9.x", "23.9"},
      {"23.", "23"},
      {"023.09.0.1", "023.09.0"},         // digits as they stand
      {"123456789.1", "123456789.1"},
      {"1234567890.1", std::nullopt},     // a number no version has
      {"", std::nullopt},
      {"v23.9", std::nullopt},
      {".23", std::nullopt},
      {"a:23.9", std::nullopt},
      {"23.9 beta", std::nullopt},
      {"23.9\n", std::nullopt},
      {"<b>23</b>", std::nullopt},
      {"\"23\"", std::nullopt},
      {"23.9.0.\xff", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.version);
    EXPECT_EQ(shortClientVersion(c.version), c.expected);
  }
  EXPECT_EQ(shortClientVersion(std::string(128, '1').replace(0, 2, "1.")), std::nullopt) << "a long number";
  EXPECT_EQ(shortClientVersion("1.1." + std::string(125, 'a')), std::nullopt) << "longer than 128 bytes";
}

std::string statusStanza(const std::string& status, const std::string& version) {
  return "Package: icaclient\nStatus: " + status + "\nArchitecture: amd64\n" +
         (version.empty() ? "" : "Version: " + version + "\n") +
         "Description: Citrix Workspace app\n The client.\n\nPackage: zlib1g\nStatus: install ok installed\n"
         "Version: 1:1.2.13.dfsg-1\n\n";
}

TEST(CitrixClient, VersionFromThePackageOrTheInstallFolder) {
  const std::string installed = statusStanza("install ok installed", "23.9.0.24");
  const struct {
    const char* name;
    std::optional<std::string> status;                   // the dpkg status file; none: missing
    std::vector<std::pair<std::string, std::string>> pkginf;  // files in <install>/pkginf
    std::optional<std::string> expected;
  } cases[] = {
      {"installed as a package", installed, {}, "23.9.0"},
      {"the package before the install folder", installed, {{"Ver.core.linuxx64", "ID_VERSION=24.2.0.65\n"}}, "23.9.0"},
      {"installed by Citrix's installer",
       statusStanza("deinstall ok config-files", "22.1.0.1"),
       {{"Ver.core.linuxx64", "PRODUCT=ICAClient\r\nID_VERSION=24.2.0.65\r\nDISP_VERSION=2402\r\n"}},
       "24.2.0"},
      {"only the install folder", std::nullopt, {{"Ver.core.linuxx64", "ID_VERSION=24.2.0.65\n"}}, "24.2.0"},
      {"the first Ver.core file that gives a version",
       std::nullopt,
       {{"Ver.core.linuxarm64", "ID_VERSION=garbage\n"}, {"Ver.core.linuxx64", "ID_VERSION=24.2.0.65\n"},
        {"Ver.core.linuxx86", "ID_VERSION=19.3.0.5\n"}, {"Ver.other", "ID_VERSION=1.0\n"}},
       "24.2.0"},
      {"not installed", std::nullopt, {}, std::nullopt},
      {"removed", statusStanza("deinstall ok config-files", "23.9.0.24"), {}, std::nullopt},
      {"a stanza without a version", statusStanza("install ok installed", ""), {}, std::nullopt},
      {"a garbage version", statusStanza("install ok installed", "<script>"), {}, std::nullopt},
      {"a garbage version, the install folder's instead", statusStanza("install ok installed", "latest"),
       {{"Ver.core.linuxx64", "ID_VERSION=24.2.0.65\n"}}, "24.2.0"},
      {"a status file of garbage", std::string("\x7f" "ELF\0\0\xff\n\n", 9), {}, std::nullopt},
      {"a Ver.core file without the version", std::nullopt, {{"Ver.core.linuxx64", "DISP_VERSION=2402\nVersion=1\n"}},
       std::nullopt},
      {"a Ver.core file too large to be one", std::nullopt,
       {{"Ver.core.linuxx64", "ID_VERSION=24.2.0.65\n" + std::string(70000, '#')}}, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testsupport::TempDir dir;
    const CitrixClientLocations where{dir.path() + "/var/lib/dpkg/status", dir.path() + "/opt/Citrix/ICAClient"};
    if (c.status) testsupport::writeFile(where.packageDatabase, *c.status);
    for (const auto& [name, text] : c.pkginf) testsupport::writeFile(where.installFolder + "/pkginf/" + name, text);
    EXPECT_EQ(citrixClientVersion(where), c.expected);
  }
}

TEST(CitrixClient, UnusableFilesGiveNoVersion) {
  testsupport::TempDir dir;
  const CitrixClientLocations where{dir.path() + "/status", dir.path() + "/ICAClient"};
  // A folder where the status file should be, a FIFO as the version file (refused, never waited
  // on), and a folder named like one.
  fs::create_directories(where.packageDatabase);
  fs::create_directories(where.installFolder + "/pkginf/Ver.core.linuxarm64");
  ASSERT_EQ(::mkfifo((where.installFolder + "/pkginf/Ver.core.linuxx64").c_str(), 0600), 0);
  EXPECT_EQ(citrixClientVersion(where), std::nullopt);
  // The install folder as a file.
  fs::remove_all(where.installFolder);
  testsupport::writeFile(where.installFolder, "ID_VERSION=24.2.0.65\n");
  EXPECT_EQ(citrixClientVersion(where), std::nullopt);
}

}  // namespace
}  // namespace wardhost
