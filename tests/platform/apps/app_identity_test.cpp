// The rules that identify Linux applications, as pure functions over /proc texts: cgroup lines,
// unit names with their escaping, .flatpak-info files, and the alias table with its setting.
#include <gtest/gtest.h>

#include <algorithm>

#include "platform/linux/apps/app_identity.h"
#include "platform/linux_applications.h"

using namespace platform::apps;

namespace {

// Checks by tables of cases how texts about a Linux process become an application identifier. One
// route goes from a cgroup text to its systemd unit and from the unit's name to a launcher and an
// id, and a second reads the id from a .flatpak-info text. The third looks up an executable's path
// or name in the alias table, which a setting can extend. The functions take plain strings, so no
// process is needed and the tests share nothing but this path prefix.
constexpr const char* kUser = "/user.slice/user-1000.slice/user@1000.service/app.slice/";

}  // namespace

TEST(UnitOfCgroup, TakesTheInnermostUnitOfTheSystemdHierarchy) {
  struct Case {
    std::string text;
    std::optional<std::string> unit;
  };
  const std::string screenshot = "app-gnome-org.gnome.Screenshot-4242.scope";
  // The path is judged from its end: in "app-org.gnome.Terminal.slice/vte-spawn-1a.scope/sub" the
  // part "sub" is no unit, so the scope before it is taken. Slices do not count, so a path of
  // slices alone gives nothing, and neither does ".scope", which has no name before the suffix.
  // Only the first two colons of a line separate fields.
  const Case cases[] = {
      {"0::" + std::string(kUser) + screenshot + "\n", screenshot},
      // A delegated unit's own sub-groups, and a slice above the unit.
      {"0::" + std::string(kUser) + "app-org.gnome.Terminal.slice/vte-spawn-1a.scope/sub\n", "vte-spawn-1a.scope"},
      {"0::/user.slice/user-1000.slice/user@1000.service/pipewire.service", "pipewire.service"},
      // Hybrid: the unified line names no unit, the named systemd hierarchy does.
      {"12:pids:/user.slice\n1:name=systemd:" + std::string(kUser) + screenshot + "\n0::/\n", screenshot},
      // cgroup v1 only.
      {"4:memory:/user.slice\n1:name=systemd:/user.slice/user-1000.slice/session-2.scope\n", "session-2.scope"},
      // The unified line wins over the v1 line when both name units.
      {"1:name=systemd:/system.slice/cron.service\n0::/system.slice/ssh.service\n", "ssh.service"},
      {"0::/user.slice/user-1000.slice\n", std::nullopt},
      {"0::/\n", std::nullopt},
      {"0::/process_api/96ef4e66\n", std::nullopt},
      {"", std::nullopt},
      {"garbage without colons\n:\n::\n", std::nullopt},
      {"0::/odd:name/app-x-1.scope", "app-x-1.scope"},  // ':' inside the path
      {"0::/.scope", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(unitOfCgroup(c.text), c.unit);
  }
}

TEST(UnitNames, UnescapeAndReadTheApplicationOfXdgUnits) {
  // systemd writes a "-" inside a name as \x2d, because a bare "-" separates the parts of a unit
  // name.
  EXPECT_EQ(unescapeUnitName(R"(firefox\x2desr)"), "firefox-esr");
  // Hex digits are read in either case.
  EXPECT_EQ(unescapeUnitName(R"(a\x2Db\x2fc)"), "a-b/c");
  // An escape without two hex digits stays as it is: one digit and a blank, two letters that are
  // not hex, and a text that ends after the x.
  EXPECT_EQ(unescapeUnitName(R"(bad\x2 \xzz\x)"), R"(bad\x2 \xzz\x)");

  struct Case {
    std::string unit;
    bool application;
    std::string launcher;
    std::string id;
  };
  // For "app-gnome-firefox\x2desr-77.scope", taking off "app-", ".scope" and the random part "-77"
  // leaves "gnome-firefox\x2desr". The first "-" parts launcher and id, and only then is the id
  // unescaped to "firefox-esr"; unescaping earlier would add a false separator. A scope needs its
  // random part, while a service carries it after "@" or has none.
  const Case cases[] = {
      {"app-gnome-org.gnome.Screenshot-4242.scope", true, "gnome", "org.gnome.Screenshot"},
      {R"(app-gnome-firefox\x2desr-77.scope)", true, "gnome", "firefox-esr"},
      {R"(app-gnome-vmware\x2dview@2f3a9c.service)", true, "gnome", "vmware-view"},
      {"app-org.kde.konsole-5e7a1c2b.scope", true, "", "org.kde.konsole"},
      {"app-org.kde.spectacle@a1b2.service", true, "", "org.kde.spectacle"},
      {"app-org.gnome.Calculator.service", true, "", "org.gnome.Calculator"},
      {R"(app-kde\x2dx-obs-1.scope)", true, "kde-x", "obs"},
      {"app-flatpak-org.gnome.Calculator-123456.scope", true, "flatpak", "org.gnome.Calculator"},
      // A launcher that does not escape the id: the launcher is still the first part.
      {"app-flatpak-org.gnome.font-viewer-99.scope", true, "flatpak", "org.gnome.font-viewer"},
      // Not applications.
      {"session-2.scope", false, "", ""},
      {"vte-spawn-2b3c.scope", false, "", ""},
      {"gnome-terminal-server.service", false, "", ""},
      {"app.slice", false, "", ""},
      {"app-org.gnome.Terminal.slice", false, "", ""},
      {"app-1234.scope", false, "", ""},    // only the random part
      {"app--1234.scope", false, "", ""},   // an empty id
      {"app-gnome-foo-.scope", false, "", ""},
      {R"(app-gnome-a\x2fb-1.scope)", false, "", ""},  // "/" in the id
      {R"(app-gnome-a\x0ab-1.scope)", false, "", ""},  // a line break in the id
      {"app-gnome-foo-1.scopex", false, "", ""},
      {"application-foo-1.scope", false, "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.unit);
    auto app = applicationOfUnit(c.unit);
    ASSERT_EQ(app.has_value(), c.application);
    // A unit that is no application has no launcher or id to compare.
    if (!app) continue;
    EXPECT_EQ(app->launcher, c.launcher);
    EXPECT_EQ(app->id, c.id);
  }
}

TEST(FlatpakInfo, NameOfTheApplicationGroupOnly) {
  struct Case {
    std::string text;
    std::optional<std::string> id;
  };
  // The name counts only inside [Application], with blanks and carriage returns around key and
  // value dropped. A value that is empty, holds a blank or looks like a path is refused. The last
  // text gives its length, 2 + 13 + 1 + 5 + 3 = 24 bytes, because a string built from the bare
  // literal would end at the first NUL and repeat the empty case.
  const Case cases[] = {
      {"[Application]\nname=org.gnome.Calculator\nruntime=runtime/org.gnome.Platform/x86_64/43\n",
       "org.gnome.Calculator"},
      {"# comment\n[Instance]\ninstance-id=1\n\n[Application]\r\n name = com.obsproject.Studio \r\n",
       "com.obsproject.Studio"},
      {"[Runtime]\nname=org.gnome.Platform\n", std::nullopt},  // flatpak run --command in a runtime
      {"[Application]\nruntime=x\n[Instance]\nname=other\n", std::nullopt},
      {"[Application]\nname=\n", std::nullopt},
      {"[Application]\nname=a b\n", std::nullopt},
      {"[Application]\nname=../x\n", std::nullopt},
      {"name=org.example.NoGroup\n", std::nullopt},
      {"", std::nullopt},
      {std::string("\0\0[Application]\nname=x\0y", 24), std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(flatpakApplicationId(c.text), c.id);
  }
}

TEST(ExecutableKinds, ShellsAndInterpreters) {
  // A shell is an interpreter as well, so both questions must be answered with yes.
  for (const char* name : {"sh", "bash", "dash", "zsh", "fish"}) {
    EXPECT_TRUE(isShell(name)) << name;
    EXPECT_TRUE(isInterpreter(name)) << name;
  }
  // Version suffixes such as "3.11" or "5.36.0" do not hide an interpreter.
  for (const char* name : {"python3", "python3.11", "perl", "perl5.36.0", "node", "gjs-console"}) {
    EXPECT_FALSE(isShell(name)) << name;
    EXPECT_TRUE(isInterpreter(name)) << name;
  }
  // "bashful" starts with a shell's name, so comparing only the beginning would be wrong here.
  for (const char* name : {"vmware-view", "bashful", "flameshot", ""}) EXPECT_FALSE(isShell(name)) << name;
  EXPECT_FALSE(isInterpreter("flameshot"));
}

TEST(ApplicationAliasTable, SettingEntriesAddToAndOverrideTheTable) {
  ApplicationAliasTable table;
  // Added before the setting is read, so that the later entry for the same key can be seen to win.
  table.add("vmware-view", "com.vmware.horizon");
  table.add("/opt/Citrix/ICAClient/wfica", "com.citrix.receiver.icaviewer.mac");
  table.add("simplescreenrecorder", "simplescreenrecorder");

  // Both ";" and a line break end an entry, and blanks around key and value are dropped. Empty
  // entries, as in ";;", are passed over without a report.
  const auto problems = table.addFromSetting(
      " my-client = com.example.client ;/opt/tool/bin/tool=com.example.tool\n"
      "vmware-view=com.example.override;;\n"
      "no-identifier=;=com.example.nokey;plain;rel/path=com.example.x;bad=has blank;two=a=b");
  // One problem for each entry of the last line: no identifier, no key, no "=", a relative path as
  // key, a blank in the identifier, and a second "=". The good entries before them still take
  // effect.
  ASSERT_EQ(problems.size(), 6u);
  EXPECT_NE(problems[0].find("\"no-identifier=\""), std::string::npos) << problems[0];

  struct Case {
    // Points to the identifier the lookup returned, with null for no match. The table is not
    // changed once the pointers are taken.
    const std::string* found;
    std::optional<std::string> identifier;
  };
  // Names and paths are separate keys, so "wfica" does not find the entry for its full path.
  // "simplescreenrec" is exactly the first 15 bytes of a longer key and matches, while the 14
  // bytes of "simplescreenre" cannot be the result of a cut and find nothing.
  const Case cases[] = {
      {table.forName("my-client"), "com.example.client"},
      {table.forPath("/opt/tool/bin/tool"), "com.example.tool"},
      {table.forName("vmware-view"), "com.example.override"},
      {table.forPath("/opt/Citrix/ICAClient/wfica"), "com.citrix.receiver.icaviewer.mac"},
      {table.forName("wfica"), std::nullopt},  // a path key is no name key
      {table.forName("tool"), std::nullopt},
      {table.forName("plain"), std::nullopt},
      {table.forName("two"), std::nullopt},
      // Process names are cut at 15 bytes: a script's process is found by the cut name.
      {table.forProcessName("simplescreenrec"), "simplescreenrecorder"},
      {table.forProcessName("simplescreenre"), std::nullopt},
      {table.forProcessName("my-client"), "com.example.client"},
  };
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(cases[i].found ? std::optional<std::string>(*cases[i].found) : std::nullopt, cases[i].identifier);
  }
  // The reverse lookup returns keys as they were added, here the whole path.
  EXPECT_EQ(table.keysFor("com.citrix.receiver.icaviewer.mac"),
            std::vector<std::string>{"/opt/Citrix/ICAClient/wfica"});
}

TEST(BuiltInAliases, ListMembersAndProtectedApplicationsAreReachable) {
  ApplicationAliasTable table;
  for (const auto& alias : platform::builtInApplicationAliases()) table.add(alias.key, alias.identifier);
  struct Case {
    std::string key;
    std::string identifier;
  };
  const Case cases[] = {
      {"vmware-view", "com.vmware.horizon"},
      {"/opt/Citrix/ICAClient/wfica", "com.citrix.receiver.icaviewer.mac"},
      {"/opt/google/chrome/chrome", "com.google.Chrome"},
      {"/usr/lib/chromium/chromium", "com.google.Chrome"},
      {"org.chromium.Chromium", "com.google.Chrome"},
      {"/usr/lib/firefox-esr/firefox-esr", "org.mozilla.firefox"},
      {"firefox", "org.mozilla.firefox"},
      {"anydesk", "com.philandro.anydesk"},
      {"gnome-screenshot", "org.gnome.Screenshot"},
      {"obs", "com.obsproject.Studio"},
      {"x11vnc", "x11vnc"},
  };
  for (const auto& c : cases) {
    const auto* found = c.key.front() == '/' ? table.forPath(c.key) : table.forName(c.key);
    ASSERT_NE(found, nullptr) << c.key;
    EXPECT_EQ(*found, c.identifier) << c.key;
  }
  // Every Linux member of the capture and remote lists is what some executable is identified as.
  for (const auto& list : {platform::linuxCaptureApplications(), platform::linuxRemoteApplications()}) {
    for (const auto& identifier : list) EXPECT_FALSE(table.keysFor(identifier).empty()) << identifier;
  }
}
