// The keys several programs share: their defaults, the OSMajorVersion range, and what the
// workspace is handed.
#include "common/shared_settings.h"

#include <gtest/gtest.h>

#include <utility>
#include <vector>

#include "platform/settings.h"

namespace {

using Entries = std::vector<std::pair<const char*, platform::Settings::Value>>;

platform::Settings settingsOf(const Entries& entries) {
  platform::Settings settings;
  for (const auto& [key, value] : entries) settings.set(key, value);
  return settings;
}

TEST(SharedSettings, OSMajorVersionIsOneTo999OrTheDefault) {
  const struct {
    Entries entries;
    int version;
  } cases[] = {
      {{}, 14},
      {{{"OSMajorVersion", std::int64_t{11}}}, 11},
      {{{"OSMajorVersion", std::string("15")}}, 15},
      {{{"OSMajorVersion", std::int64_t{1}}}, 1},
      {{{"OSMajorVersion", std::int64_t{999}}}, 999},
      {{{"OSMajorVersion", std::int64_t{0}}}, 14},
      {{{"OSMajorVersion", std::int64_t{1000}}}, 14},
      {{{"OSMajorVersion", std::int64_t{-12}}}, 14},
      {{{"OSMajorVersion", std::string("fifteen")}}, 14},
      {{{"OSMajorVersion", true}}, 14},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(wardhost::SharedSettings::read(settingsOf(c.entries)).osMajorVersion, c.version)
        << settingsOf(c.entries).describe("OSMajorVersion");
  }
}

TEST(SharedSettings, FoldersAndAliasesReachTheWorkspace) {
  const auto unset = wardhost::SharedSettings::read(platform::Settings{}).workspace();
  EXPECT_EQ(unset.applicationsDirectory, "/Applications");
  EXPECT_EQ(unset.plugInsDirectory, std::nullopt);
  EXPECT_EQ(unset.applicationAliases, std::nullopt);

  const auto set = wardhost::SharedSettings::read(settingsOf({{"ApplicationsDirectory", std::string("/opt/w/Apps")},
                                                              {"PlugInsDirectory", std::string("/opt/w/Plug-Ins")},
                                                              {"ApplicationAliases", std::string("a=com.example.a")}}))
                       .workspace();
  EXPECT_EQ(set.applicationsDirectory, "/opt/w/Apps");
  EXPECT_EQ(set.plugInsDirectory, "/opt/w/Plug-Ins");
  EXPECT_EQ(set.applicationAliases, "a=com.example.a");

  // A plug-ins folder that is not absolute is the home folder's.
  EXPECT_EQ(wardhost::SharedSettings::read(settingsOf({{"PlugInsDirectory", std::string("relative")}})).plugInsDirectory,
            std::nullopt);
}

}  // namespace

namespace {

// The log file as initLogging() takes it: a string names the file; another value is reported.
TEST(SharedSettings, LogFileIsAPathOrReported) {
  const auto unset = wardhost::SharedSettings::read(platform::Settings{}).logging;
  EXPECT_FALSE(unset.logFile);
  EXPECT_TRUE(unset.problems.empty());

  const auto path = wardhost::SharedSettings::read(settingsOf({{"LogFile", std::string("/tmp/w.log")}})).logging;
  ASSERT_TRUE(path.logFile);
  EXPECT_EQ(path.logFile->path, "/tmp/w.log");
  EXPECT_EQ(path.logFile->shown, "\"/tmp/w.log\"");
  EXPECT_TRUE(path.problems.empty());

  const auto number = wardhost::SharedSettings::read(settingsOf({{"LogFile", std::int64_t{7}}})).logging;
  EXPECT_FALSE(number.logFile);
  EXPECT_EQ(number.problems, std::vector<std::string>{"[Settings] LogFile 7 is not a path; writing no log file"});
}

}  // namespace
