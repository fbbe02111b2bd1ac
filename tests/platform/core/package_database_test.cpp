// The dpkg status reader: the installed stanza of a package among others, the stanzas that do not
// count, and files that cannot be used (missing, no regular file, too large, lines too long).
#include "platform/package_database.h"

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "core_fixture.h"

namespace {

namespace fs = std::filesystem;

std::string stanza(const std::string& package, const std::string& status, const std::string& version,
                   const std::string& more = "") {
  std::string text = "Package: " + package + "\n";
  if (!status.empty()) text += "Status: " + status + "\n";
  text += "Priority: optional\nArchitecture: amd64\n";
  if (!version.empty()) text += "Version: " + version + "\n";
  return text + more + "Description: a package\n long description line\n .\n and more\n\n";
}

const std::string kOthers = stanza("adduser", "install ok installed", "3.134") +
                            stanza("icaclient-doc", "install ok installed", "9.9") +
                            stanza("libc6", "install ok installed", "2.36-9+deb12u4");

TEST(PackageDatabase, VersionOfTheInstalledStanza) {
  coretest::TempDir dir;
  const struct {
    const char* name;
    std::string file;
    std::optional<std::string> expected;
  } cases[] = {
      {"among others", kOthers + stanza("icaclient", "install ok installed", "23.9.0.24") + kOthers, "23.9.0.24"},
      {"held, last, without a final blank line",
       kOthers + "Package: icaclient\nStatus: hold ok installed\nVersion: 24.2.0.65 \r", "24.2.0.65"},
      {"field names in any case, status after version",
       "package: icaclient\nVERSION:23.9.0.24\nstatus:  install ok installed\n", "23.9.0.24"},
      {"removed, configuration files left", stanza("icaclient", "deinstall ok config-files", "23.9.0.24"),
       std::nullopt},
      {"half installed", stanza("icaclient", "install reinstreq half-installed", "23.9.0.24"), std::nullopt},
      {"a removed stanza before the installed one",
       stanza("icaclient", "deinstall ok config-files", "22.1.0.1") + stanza("icaclient", "install ok installed", "23.9.0.24"),
       "23.9.0.24"},
      {"no status", stanza("icaclient", "", "23.9.0.24"), std::nullopt},
      {"no version", kOthers + stanza("icaclient", "install ok installed", ""), std::nullopt},
      {"an empty version", stanza("icaclient", "install ok installed", " "), std::nullopt},
      {"a version too long to keep",
       stanza("icaclient", "install ok installed", std::string(platform::kMaxPackageFieldLine, '9')), std::nullopt},
      // A field of another stanza is no field of this one; a continuation line is no field.
      {"the version of the next stanza",
       "Package: icaclient\nStatus: install ok installed\n\nPackage: other\nVersion: 1.0\n", std::nullopt},
      {"a version on a continuation line", stanza("icaclient", "install ok installed", "", " Version: 1.0\n"),
       std::nullopt},
      {"a long description before", stanza("icaclient", "install ok installed", "23.9.0.24",
                                          "Conffiles:\n" + std::string(100000, 'x') + "\n"), "23.9.0.24"},
      {"not there", kOthers, std::nullopt},
      {"empty", "", std::nullopt},
      {"bytes that are no text", std::string("\0\xff\n\n\xfe:\x01", 7), std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = dir.write("status", c.file);
    EXPECT_EQ(platform::installedPackageVersion(path, "icaclient"), c.expected);
  }
}

TEST(PackageDatabase, FilesThatCannotBeUsed) {
  coretest::TempDir dir;
  const std::string good = stanza("icaclient", "install ok installed", "23.9.0.24");
  EXPECT_EQ(platform::installedPackageVersion(dir.path() + "/missing", "icaclient"), std::nullopt);
  EXPECT_EQ(platform::installedPackageVersion(dir.path(), "icaclient"), std::nullopt) << "a folder";
  fs::create_symlink(dir.path() + "/nowhere", dir.path() + "/dangling");
  EXPECT_EQ(platform::installedPackageVersion(dir.path() + "/dangling", "icaclient"), std::nullopt);

  // A FIFO nobody writes to is refused at once rather than waited on.
  ASSERT_EQ(::mkfifo((dir.path() + "/fifo").c_str(), 0600), 0);
  EXPECT_EQ(platform::installedPackageVersion(dir.path() + "/fifo", "icaclient"), std::nullopt);

  if (::geteuid() != 0) {
    const std::string locked = dir.write("locked", good);
    ::chmod(locked.c_str(), 0);
    EXPECT_EQ(platform::installedPackageVersion(locked, "icaclient"), std::nullopt);
  }

  // Beyond the bound nothing more is read: a stanza after it is not found, one before it is. (The
  // files are sparse: a hole reads as NUL bytes, one long line.)
  const std::string huge = dir.path() + "/huge";
  {
    std::ofstream out(huge, std::ios::binary);
    out << kOthers;
    out.seekp(static_cast<std::streamoff>(platform::kMaxPackageDatabaseBytes), std::ios::cur);
    out << "\n\n" << good;
  }
  EXPECT_EQ(platform::installedPackageVersion(huge, "icaclient"), std::nullopt);
  {
    std::ofstream out(huge, std::ios::binary);
    out << good;
  }
  fs::resize_file(huge, platform::kMaxPackageDatabaseBytes * 4);  // zeros after the stanza
  EXPECT_EQ(platform::installedPackageVersion(huge, "icaclient"), "23.9.0.24");
}

}  // namespace
