// The screenshot shortcuts in GSettings, with the keyfile backend in a temporary configuration
// folder: the real GNOME 43 schema, an older desktop's media-keys schema and a desktop without any.
// Each step runs in a process of its own (hot_keys_probe), as the guards do; the gsettings tool
// reads and changes the bindings from outside.
#include <gtest/gtest.h>

#include <string>

#include "tests/support/test_support.h"
#include "tests/support/virtual_display.h"
#include "tests/support/test_paths.h"

namespace {

namespace ts = testsupport;

// Switches the screenshot shortcuts off and on through short-lived probe processes and compares
// the bindings that the gsettings tool then reads. Both programs get the same environment, so they
// share one keyfile in the temporary folder and leave the user's own settings alone. Nothing
// survives in memory between two steps: a later probe knows the earlier bindings only from what
// was written to disk. The tests differ in the schema they use, either the installed GNOME Shell
// one or whatever the folder in schemas_ holds.
constexpr const char* kShell = "org.gnome.shell.keybindings";
constexpr const char* kMedia = "org.gnome.settings-daemon.plugins.media-keys";

class HotKeysTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!ts::haveTool("gsettings")) GTEST_SKIP() << "the gsettings tool is not installed";
  }

  std::string environment() const {
    std::string env = "GSETTINGS_BACKEND=keyfile XDG_CONFIG_HOME='" + dir_.file("config") + "'";
    // GSettings looks in this folder before the installed schemas.
    if (!schemas_.empty()) env += " GSETTINGS_SCHEMA_DIR='" + schemas_ + "'";
    return env;
  }
  std::string stateFile() const { return dir_.file("state/symbolic-hot-keys"); }

  std::string probe(const std::string& operation) {
    std::string out;
    const std::string schemas = schemas_.empty() ? "" : " --schemas '" + schemas_ + "'";
    // The probe exits with 0 after a known operation and with 2 for bad arguments, so a mistyped
    // operation fails here. The result is its standard output, which is empty for "disable" and
    // "enable".
    EXPECT_EQ(ts::runShell(environment() + " " + testpaths::kHotKeysProbe + " '" + stateFile() + "'" + schemas + " " +
                               operation,
                           &out),
              0)
        << operation;
    return out;
  }
  std::string get(const char* schema, const std::string& key) {
    std::string out;
    ts::runShell(environment() + " gsettings get " + schema + " " + key, &out);
    if (!out.empty() && out.back() == '\n') out.pop_back();
    return out;
  }
  void set(const char* schema, const std::string& key, const std::string& value) {
    // The double quotes let the single quotes inside a value such as ['<Super>p'] pass through the
    // shell. A failed assertion leaves only this helper; the calling test goes on.
    ASSERT_EQ(ts::runShell(environment() + " gsettings set " + schema + " " + key + " \"" + value + "\""), 0);
  }
  // The keys that carry a value of the user's own (the keyfile backend's file).
  std::string userValues() { return ts::readFile(dir_.file("config/glib-2.0/settings/keyfile")); }
  bool hasSchema(const char* schema) {
    std::string out;
    ts::runShell(environment() + " gsettings list-schemas", &out);
    // The newline keeps a longer schema name that merely begins with this one from matching.
    return out.find(std::string(schema) + "\n") != std::string::npos;
  }

  ts::TempDir dir_;
  // Empty means the installed schemas. A test that sets it must do so before its first probe(),
  // get() or set(), since each of them builds its command from it.
  std::string schemas_;
};

TEST_F(HotKeysTest, GnomeShellBindingsAreSavedDisabledAndRestoredExactly) {
  if (!hasSchema(kShell)) GTEST_SKIP() << kShell << " is not installed (gnome-shell-common)";
  set(kShell, "screenshot", "['<Super>p']");  // the user's own binding
  // Read before anything is disabled, because the default depends on the installed schema.
  const std::string defaultUi = get(kShell, "show-screenshot-ui");

  probe("disable");
  for (const char* key : {"screenshot", "screenshot-window", "show-screenshot-ui", "show-screen-recording-ui"}) {
    // An empty list has no element to show its type, so gsettings prints it with the type in
    // front.
    EXPECT_EQ(get(kShell, key), "@as []") << key;
  }
  EXPECT_EQ(probe("status"), "28 off\n29 off\n30 off\n31 off\n184 off\n");

  // Re-enabled from the system settings meanwhile: disabling again removes it and keeps the first save.
  set(kShell, "screenshot", "['Print']");
  // This run finds ['Print'] but must not save it over ['<Super>p'], the value that "enable" is
  // expected to bring back below.
  probe("disable");
  EXPECT_EQ(get(kShell, "screenshot"), "@as []");

  probe("enable");
  EXPECT_EQ(get(kShell, "screenshot"), "['<Super>p']");
  EXPECT_EQ(get(kShell, "show-screenshot-ui"), defaultUi);
  // The keyfile holds only values that were set explicitly, so the binding has to be reset;
  // writing the default's text back would leave an entry here.
  EXPECT_EQ(userValues().find("show-screenshot-ui"), std::string::npos)
      << "a binding the user never set follows the default again:\n" << userValues();
  EXPECT_EQ(probe("status"), "28 on\n29 on\n30 on\n31 on\n184 on\n");
  EXPECT_FALSE(ts::runShell("test -e '" + stateFile() + "'") == 0) << "nothing left to restore";
}

TEST_F(HotKeysTest, AProcessThatEndsWhileDisabledIsUndoneByTheNextOne) {
  if (!hasSchema(kShell)) GTEST_SKIP() << kShell << " is not installed (gnome-shell-common)";
  set(kShell, "screenshot-window", "['<Super>w']");
  probe("disable");  // ends without enabling, as a killed guard does
  EXPECT_EQ(get(kShell, "screenshot-window"), "@as []");
  // The number counts hot keys, not changed bindings: all five were disabled, though the user had
  // set just one binding. The second restore finds no saved state and prints 0.
  EXPECT_EQ(probe("restore"), "5\n");
  EXPECT_EQ(get(kShell, "screenshot-window"), "['<Super>w']");
  EXPECT_EQ(probe("restore"), "0\n");
}

TEST_F(HotKeysTest, OlderDesktopsMediaKeysOfEitherTypeAreHandled) {
  if (!ts::haveTool("glib-compile-schemas")) GTEST_SKIP() << "glib-compile-schemas is not installed";
  schemas_ = dir_.file("schemas");
  ts::runShell("mkdir -p '" + schemas_ + "'");
  // Releases before 3.34 kept one accelerator per key ("s"), later ones a list ("as").
  ts::writeFile(schemas_ + "/org.gnome.settings-daemon.plugins.media-keys.gschema.xml", R"(<schemalist>
  <schema id="org.gnome.settings-daemon.plugins.media-keys" path="/org/gnome/settings-daemon/plugins/media-keys/">
    <key name="screenshot" type="as"><default>['Print']</default></key>
    <key name="screenshot-clip" type="as"><default>['&lt;Ctrl&gt;Print']</default></key>
    <key name="area-screenshot" type="s"><default>'&lt;Shift&gt;Print'</default></key>
    <key name="window-screenshot" type="s"><default>'&lt;Alt&gt;Print'</default></key>
    <key name="area-screenshot-clip" type="s"><default>''</default></key>
    <key name="window-screenshot-clip" type="s"><default>''</default></key>
    <key name="screencast" type="as"><default>['&lt;Ctrl&gt;&lt;Shift&gt;&lt;Alt&gt;R']</default></key>
    <key name="volume-up" type="as"><default>['XF86AudioRaiseVolume']</default></key>
  </schema>
</schemalist>
)");
  // GSettings reads the compiled form, not the XML, so this has to come before the first set().
  ASSERT_EQ(ts::runShell("glib-compile-schemas '" + schemas_ + "'"), 0);
  set(kMedia, "area-screenshot", "'<Super>a'");

  probe("disable");
  EXPECT_EQ(get(kMedia, "screenshot"), "@as []");
  EXPECT_EQ(get(kMedia, "screencast"), "@as []");
  // The empty value follows the key's type: '' for a single accelerator, an empty list for the
  // others.
  EXPECT_EQ(get(kMedia, "area-screenshot"), "''");
  EXPECT_EQ(get(kMedia, "window-screenshot"), "''");
  EXPECT_EQ(get(kMedia, "volume-up"), "['XF86AudioRaiseVolume']") << "other bindings are left alone";

  probe("enable");
  EXPECT_EQ(get(kMedia, "screenshot"), "['Print']");
  EXPECT_EQ(get(kMedia, "area-screenshot"), "'<Super>a'");
  // The user never set this one, so it shows the schema's default, with the XML entities read as <
  // and >.
  EXPECT_EQ(get(kMedia, "window-screenshot"), "'<Alt>Print'");
}

TEST_F(HotKeysTest, WithoutAnySchemaTheStateFileRecordsTheState) {
  // The folder exists but stays without a compiled schema.
  schemas_ = dir_.file("no-schemas");
  ts::runShell("mkdir -p '" + schemas_ + "'");
  // No state has been recorded yet, and a key without a record counts as on.
  EXPECT_EQ(probe("status"), "28 on\n29 on\n30 on\n31 on\n184 on\n");
  probe("disable");
  // This is a new process, so the "off" can only come from what the previous one stored.
  EXPECT_EQ(probe("status"), "28 off\n29 off\n30 off\n31 off\n184 off\n");
  EXPECT_NE(ts::readFile(stateFile()).find("184"), std::string::npos);
  probe("enable");
  EXPECT_EQ(probe("status"), "28 on\n29 on\n30 on\n31 on\n184 on\n");
}

}  // namespace
