// What may go into systemctl's argument list when the agent is started through a user unit: the
// unit-name and user-name patterns, the fixed argument lists, the setting that names the unit, and
// the password-database lookup.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "platform/settings.h"
#include "platform/user_units.h"
#include "tests/support/log_lines.h"

namespace {

using Lines = std::vector<std::string>;

// Runs tables of accepted and refused inputs through the name checks and the unit setting, and
// compares fixed results for the argument lists and the user lookup. The setting's test also
// compares log output, which needs capturing to be on first; this namespace-scope initialiser
// comes ahead of the tests registered below it. A testsupport::LogReader then gives the lines to
// compare.
const bool kLogsCaptured = testsupport::captureLogLines("user_units_test");

// The whole name must match, suffix included. ".service" takes 8 bytes, so 247 letters make 255
// bytes and pass, while 248 make 256 and fail.
TEST(UserUnits, UnitNamesAreServiceNamesOfAStrictAlphabet) {
  const struct {
    // A std::string with a length, not a C string, so that the case with an embedded NUL keeps all
    // its 11 bytes.
    std::string name;
    bool valid;
  } cases[] = {
      {"wardhost.service", true},
      {"wardhost@1000.service", true},
      {"a_b-c.d.service", true},
      {"x.service", true},
      {std::string(247, 'a') + ".service", true},  // 255 bytes
      {std::string(248, 'a') + ".service", false},
      {".service", false},
      {"wardhost", false},
      {"wardhost.socket", false},
      {"wardhost.service ", false},
      {"wardhost.service\n", false},
      {"two.service other.service", false},
      {"--now.service", false},  // systemctl would read it as an option
      {"../x.service", false},
      {"a/b.service", false},
      {"$(id).service", false},
      {"wardhöst.service", false},
      {std::string("a\0b.service", 11), false},
      {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(platform::isServiceUnitName(c.name), c.valid) << '"' << c.name << '"';
}

// The first character has tighter rules than the rest: '-' and '.' pass inside "a.b_c-d9" but not
// in front. The longest name accepted is 256 bytes, one more than for a unit.
TEST(UserUnits, UserNamesArePlainNames) {
  const struct {
    std::string name;
    bool valid;
  } cases[] = {
      {"alice", true},
      {"a.b_c-d9", true},
      {"_apt", true},
      {std::string(256, 'u'), true},
      {std::string(257, 'u'), false},
      {"", false},
      {"-alice", false},
      {".alice", false},
      {"alice@host", false},
      {"al ice", false},
      {"alice/x", false},
      {"host$", false},
      {"ålice", false},
  };
  for (const auto& c : cases) EXPECT_EQ(platform::isPlainUserName(c.name), c.valid) << '"' << c.name << '"';
}

TEST(UserUnits, StartArgumentsAreFixed) {
  EXPECT_EQ(platform::userUnitStartArguments("wardhost.service"), (Lines{"--user", "start", "wardhost.service"}));
  // The machine option goes between "--user" and the verb; "alice@.host" addresses alice's own
  // service manager on the local host.
  EXPECT_EQ(platform::userUnitStartArguments("wardhost.service", "alice"),
            (Lines{"--user", "--machine=alice@.host", "start", "wardhost.service"}));
}

TEST(UserUnits, TheSettingNamesAUnitOrIsNamedAndLeftOut) {
  const struct {
    const char* what;
    // Empty means that the key is never set, which must give neither a unit nor a log line, unlike
    // a value of the wrong form or type.
    std::optional<platform::Settings::Value> value;
    std::optional<std::string> unit;
    Lines lines;
  } cases[] = {
      {"unset", std::nullopt, std::nullopt, {}},
      {"a unit", std::string("wardhost.service"), "wardhost.service", {}},
      {"not a service",
       std::string("wardhost.target"),
       std::nullopt,
       {"log: [Settings] AgentUnit \"wardhost.target\" is not a service unit name ([A-Za-z0-9@._-]+.service); "
        "using none"}},
      {"two units",
       std::string("a.service b.service"),
       std::nullopt,
       {"log: [Settings] AgentUnit \"a.service b.service\" is not a service unit name ([A-Za-z0-9@._-]+.service); "
        "using none"}},
      {"a number",
       std::int64_t{7},
       std::nullopt,
       {"log: [Settings] AgentUnit 7 is not a service unit name ([A-Za-z0-9@._-]+.service); using none"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    platform::Settings settings;
    if (c.value) settings.set("AgentUnit", *c.value);
    // Made for each case just ahead of the call, because the expected lines are that case's alone.
    testsupport::LogReader log;
    // The last argument ends up word for word at the end of the log line, telling the reader what
    // happens instead.
    EXPECT_EQ(platform::serviceUnitSetting(settings, "AgentUnit", "using none"), c.unit);
    EXPECT_EQ(log.lines(), c.lines);
  }
}

TEST(UserUnits, UserNamesComeFromThePasswordDatabase) {
  EXPECT_EQ(platform::userNameOf(0), "root");
  // The cast wraps to 4294967294 with a 32-bit uid_t. An ID without an entry gives nullopt, not
  // the number as text.
  EXPECT_EQ(platform::userNameOf(static_cast<uid_t>(-2)), std::nullopt) << "no entry";
}

}  // namespace
