// GNOME Shell's extension lists through GSettings (the in-memory backend), against a compiled schema
// with the Shell's two list keys and folders standing for the machine's extension folders.
#include <gtest/gtest.h>

#include <gio/gio.h>

#include <filesystem>
#include <string>
#include <vector>

#include "platform/linux/session/linux_desktop_extensions.h"
#include "tests/support/test_support.h"

namespace {

namespace ts = testsupport;
using Outcome = platform::ExtensionResult::Outcome;

constexpr const char* kUuid = "wardhost-focus@kalvori.com";
constexpr const char* kSchema = R"(<schemalist>
  <schema id="org.gnome.shell" path="/org/gnome/shell/">
    <key name="enabled-extensions" type="as"><default>[]</default></key>
    <key name="disabled-extensions" type="as"><default>[]</default></key>
  </schema>
</schemalist>
)";

class ShellExtensionsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_STREQ(g_getenv("GSETTINGS_BACKEND"), "memory") << "the test's environment sets the in-memory backend";
    std::filesystem::create_directories(dir_.file("schemas"));
    ts::writeFile(dir_.file("schemas/org.gnome.shell.gschema.xml"), kSchema);
    ASSERT_EQ(ts::runShell("glib-compile-schemas '" + dir_.file("schemas") + "'"), 0);
    std::filesystem::create_directories(dir_.file("empty-schemas"));
    ts::writeFile(dir_.file("system/" + std::string(kUuid) + "/metadata.json"), "{}");
    std::filesystem::create_directories(dir_.file("local"));
  }

  platform::session::ShellExtensionOptions options(bool withSchema = true) const {
    return {{dir_.file("local"), dir_.file("system")}, withSchema ? dir_.file("schemas") : dir_.file("empty-schemas")};
  }
  GSettings* settings() const {
    GSettingsSchemaSource* source =
        g_settings_schema_source_new_from_directory(dir_.file("schemas").c_str(), nullptr, TRUE, nullptr);
    GSettingsSchema* schema = g_settings_schema_source_lookup(source, "org.gnome.shell", FALSE);
    GSettings* s = g_settings_new_full(schema, nullptr, nullptr);
    g_settings_schema_unref(schema);
    g_settings_schema_source_unref(source);
    return s;
  }
  void set(const char* key, const std::vector<std::string>& values) const {
    std::vector<const gchar*> raw;
    for (const auto& v : values) raw.push_back(v.c_str());
    raw.push_back(nullptr);
    GSettings* s = settings();
    g_settings_set_strv(s, key, raw.data());
    g_object_unref(s);
  }
  std::vector<std::string> get(const char* key) const {
    GSettings* s = settings();
    gchar** values = g_settings_get_strv(s, key);
    std::vector<std::string> out;
    for (gchar** v = values; *v; ++v) out.emplace_back(*v);
    g_strfreev(values);
    g_object_unref(s);
    return out;
  }

  ts::TempDir dir_;
};

// What the user's lists hold before, and what enabling leaves: the user's other entries stay, the
// user's own "off" stands, and the list is changed only for an installed extension.
TEST_F(ShellExtensionsTest, EnablingKeepsTheUsersListsAndChoices) {
  const struct {
    const char* name;
    std::vector<std::string> enabled, disabled;
    std::string uuid;
    Outcome outcome;
    std::vector<std::string> enabledAfter;
  } cases[] = {
      {"empty lists", {}, {}, kUuid, Outcome::Enabled, {kUuid}},
      {"other extensions kept, in order", {"a@x", "b@y"}, {"c@z"}, kUuid, Outcome::Enabled, {"a@x", "b@y", kUuid}},
      {"already on", {"a@x", kUuid}, {}, kUuid, Outcome::AlreadyEnabled, {"a@x", kUuid}},
      {"turned off by the user", {"a@x"}, {kUuid}, kUuid, Outcome::LeftDisabled, {"a@x"}},
      {"not installed", {"a@x"}, {}, "other@kalvori.com", Outcome::NotInstalled, {"a@x"}},
      {"a name reaching outside the folders", {}, {}, "../system/" + std::string(kUuid), Outcome::NotInstalled, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    set("enabled-extensions", c.enabled);
    set("disabled-extensions", c.disabled);
    const auto result = platform::session::makeShellExtensions(options())->enable(c.uuid);
    EXPECT_EQ(result.outcome, c.outcome) << result.detail;
    EXPECT_EQ(get("enabled-extensions"), c.enabledAfter);
    EXPECT_EQ(get("disabled-extensions"), c.disabled);
  }
}

TEST_F(ShellExtensionsTest, ADesktopWithoutTheShellIsUnavailable) {
  const auto result = platform::session::makeShellExtensions(options(false))->enable(kUuid);
  EXPECT_EQ(result.outcome, Outcome::Unavailable) << result.detail;
}

}  // namespace
