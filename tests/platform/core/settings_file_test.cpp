// Settings files: what is read from them, and which files are reported rather than silently skipped.
#include <gtest/gtest.h>

#include <optional>

#include "core_fixture.h"
#include "platform/settings.h"

namespace {

using platform::Settings;

// Writes small property lists into a temporary directory, loads them and compares the typed
// accessors' answers with the text written. Settings::fromFile reads a single path and reports
// trouble through an error string, while Settings::load takes a Locations value and combines the
// files it names. Settings::Locations::forUser works those paths out from a home directory and two
// optional strings.
TEST(SettingsFile, ReadsStringsIntegersBooleansAndWholeRealsAsIntegers) {
  coretest::TempDir dir;
  const std::string path = dir.write("settings.plist",
                                     "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\"><dict>"
                                     "<key>SealingKey</key><string>0123456789012345</string>"
                                     "<key>ServicePort</key><integer>8443</integer>"
                                     "<key>Verbose</key><true/>"
                                     "<key>OSMajorVersion</key><real>11.0</real>"
                                     "<key>Port</key><real>8080.7</real>"
                                     "<key>Folders</key><array><string>/x</string></array>"
                                     "</dict></plist>\n");
  std::string error;
  const Settings settings = Settings::fromFile(path, &error);
  // Checked before the values, since a failed read would otherwise show below only as a row of
  // missing keys.
  EXPECT_EQ(error, "");
  EXPECT_EQ(settings.string("SealingKey"), "0123456789012345");
  EXPECT_EQ(settings.integer("ServicePort"), 8443);
  // An integer can also be read as a string, in decimal. The boolean and the array below have no
  // such string form and give nullopt.
  EXPECT_EQ(settings.string("ServicePort"), "8443");
  EXPECT_EQ(settings.integer("OSMajorVersion"), 11);
  EXPECT_EQ(settings.string("Verbose"), std::nullopt);
  EXPECT_EQ(settings.string("Folders"), std::nullopt);
  EXPECT_EQ(settings.stringList("Folders"), std::vector<std::string>{"/x"});
  // A lone string is not wrapped into a list of one; a value of another type gives nullopt, not an
  // empty list.
  EXPECT_EQ(settings.stringList("SealingKey"), std::nullopt);
  // A real with a fraction is no integer (8080.7 is not taken for 8080); what it was is told.
  EXPECT_EQ(settings.integer("Port"), std::nullopt);
  // The rendering depends on the type: strings come in quotes, numbers and booleans bare, an array
  // only as its kind without its elements, and a missing key as "nothing".
  const struct {
    const char* key;
    const char* shown;
  } shown[] = {{"Port", "8080.7"}, {"Folders", "an array"}, {"Verbose", "true"}, {"ServicePort", "8443"},
               {"SealingKey", "\"0123456789012345\""}, {"Absent", "nothing"}};
  for (const auto& c : shown) EXPECT_EQ(settings.describe(c.key), c.shown) << c.key;
  // Presence is independent of type: Folders counts although string() has no answer for it.
  EXPECT_TRUE(settings.has("Folders"));
  EXPECT_FALSE(settings.has("Absent"));
  // This asks for the stored type, not for what can be converted: ServicePort is no string even
  // though string() returns "8443" for it.
  EXPECT_TRUE(settings.isString("SealingKey"));
  EXPECT_FALSE(settings.isString("ServicePort"));
}

TEST(SettingsFile, MissingFilesAreQuietAndUnusableOnesReported) {
  coretest::TempDir dir;
  // 1 << 20 is 1048576, so this file is one byte over the limit. Its spaces are no property list
  // either, so the size message expected below shows that the size is judged ahead of the content.
  const std::string large = dir.write("large.plist", std::string((1 << 20) + 1, ' '));
  const struct {
    std::string path;
    // What should follow "settings file " and the path in the message; empty means that no error
    // is set at all.
    std::string error;
  } cases[] = {
      {dir.path() + "/missing.plist", ""},
      {dir.write("garbage.plist", "garbage"), " is not a property-list dictionary"},
      {dir.write("empty.plist", ""), " is not a property-list dictionary"},
      {dir.write("array.plist", "<plist version=\"1.0\"><array/></plist>"), " is not a property-list dictionary"},
      {dir.path(), ": Is a directory"},
      {large, " is larger than 1048576 bytes"},
  };
  for (const auto& c : cases) {
    // Made anew for each case, so a message left by one file cannot pass for the next one's.
    std::string error;
    Settings::fromFile(c.path, &error);
    EXPECT_EQ(error, c.error.empty() ? "" : "settings file " + c.path + c.error);
  }
}

TEST(SettingsFile, TheUsersFileOverridesTheSystemFileKeyByKeyAndTheOverrideStandsAlone) {
  coretest::TempDir dir;
  // The body goes in unescaped, so callers must pass well-formed key and value elements.
  auto plist = [](const std::string& body) {
    return "<plist version=\"1.0\"><dict>" + body + "</dict></plist>";
  };
  Settings::Locations locations;
  // LogFile stands in this file only, so its survival below shows that merging goes by key and not
  // by file.
  locations.systemFile = dir.write("system.plist", plist("<key>ServicePort</key><integer>1</integer>"
                                                         "<key>LogFile</key><string>/system.log</string>"));
  locations.userFile = dir.write("user.plist", plist("<key>ServicePort</key><integer>2</integer>"));
  auto merged = Settings::load(locations);
  EXPECT_EQ(merged.integer("ServicePort"), 2);
  EXPECT_EQ(merged.string("LogFile"), "/system.log");

  // Lists too, whatever type stands on either side.
  locations.systemFile = dir.write("system.plist", plist("<key>A</key><array><string>system</string></array>"
                                                         "<key>B</key><string>system</string>"
                                                         "<key>C</key><array><string>system</string></array>"));
  // A changes from list to string, B from string to list, and C is missing here. A system value
  // left behind would show through the accessor of its old type, which is why A and B are each
  // read both ways.
  locations.userFile = dir.write("user.plist", plist("<key>A</key><string>user</string>"
                                                     "<key>B</key><array><string>user</string></array>"));
  merged = Settings::load(locations);
  EXPECT_EQ(merged.stringList("A"), std::nullopt);
  EXPECT_EQ(merged.string("A"), "user");
  EXPECT_EQ(merged.stringList("B"), std::vector<std::string>{"user"});
  EXPECT_EQ(merged.string("B"), std::nullopt);
  EXPECT_EQ(merged.stringList("C"), std::vector<std::string>{"system"});

  // The system and user files stay set, so keys missing from the result show that the override
  // replaces them instead of being merged on top.
  locations.environmentOverride = dir.write("only.plist", plist("<key>OSMajorVersion</key><integer>15</integer>"));
  auto alone = Settings::load(locations);
  EXPECT_FALSE(alone.has("ServicePort"));
  EXPECT_FALSE(alone.has("LogFile"));
  EXPECT_EQ(alone.integer("OSMajorVersion"), 15);
}

// Both variables' values are passed in as arguments, so the cases run without changing the
// process's environment.
TEST(SettingsFile, LocationsFollowTheBaseDirectoryRules) {
  const struct {
    // Null stands for an unset variable.
    const char* xdgConfigHome;
    const char* override;
    std::string userFile;
    std::optional<std::string> environmentOverride;
  } cases[] = {
      {nullptr, nullptr, "/home/u/.config/wardhost/com.kalvori.localwardhost.plist", std::nullopt},
      {"/xdg", nullptr, "/xdg/wardhost/com.kalvori.localwardhost.plist", std::nullopt},
      // A relative XDG_CONFIG_HOME is invalid and ignored; an empty override is no override.
      {"relative", "", "/home/u/.config/wardhost/com.kalvori.localwardhost.plist", std::nullopt},
      {nullptr, "/tmp/t.plist", "/home/u/.config/wardhost/com.kalvori.localwardhost.plist", "/tmp/t.plist"},
  };
  for (const auto& c : cases) {
    const auto locations = Settings::Locations::forUser("/home/u", c.xdgConfigHome, c.override);
    // The same in every case: neither variable moves the system file.
    EXPECT_EQ(locations.systemFile, "/etc/wardhost/com.kalvori.localwardhost.plist");
    EXPECT_EQ(locations.userFile, c.userFile);
    EXPECT_EQ(locations.environmentOverride, c.environmentOverride);
  }
}

}  // namespace
