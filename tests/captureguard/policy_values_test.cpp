// The capture guards' plain logic: the boolean conversion of policy values, policy arguments, the
// built-in lists and lower-case matching.
#include <gtest/gtest.h>

#include <algorithm>

#include <boost/json/parse.hpp>

#include "captureguard/capture_lists.h"
#include "captureguard/policy_values.h"
#include "platform/linux_applications.h"

namespace {

using captureguard::boolValue;

// A value has three outcomes: true, false, or no value at all when its JSON type cannot stand for
// a boolean. Numbers are true unless they equal zero, so 0.5 and -3 are true.
TEST(PolicyValues, BooleanConversionTable) {
  struct Case {
    const char* json;
    std::optional<bool> expected;
  };
  // Strings are judged by their start: leading whitespace, one optional sign and then zeros are
  // passed over, and the next character decides, with y or t in either case and 1 to 9 giving
  // true. So " +0009" reaches the 9 and is true, "0x1" stops at the x and "0.1" at the point, both
  // false, and "+-1" fails on its second sign.
  const Case cases[] = {
      {"true", true}, {"false", false},
      {"1", true}, {"0", false}, {"-3", true}, {"0.5", true}, {"0.0", false}, {"18446744073709551615", true},
      {R"("Y")", true}, {R"("y")", true}, {R"("T")", true}, {R"("t")", true}, {R"("yes")", true},
      {R"("true")", true}, {R"("TRUE")", true}, {R"("N")", false}, {R"("no")", false}, {R"("false")", false},
      {R"("F")", false}, {R"("0")", false}, {R"("1")", true}, {R"("9")", true}, {R"("007")", true},
      {R"("000")", false}, {R"("0x1")", false}, {R"("  Y")", true}, {R"("\t\n 1")", true}, {R"("+1")", true},
      {R"("-1")", true}, {R"("+0")", false}, {R"("-007")", true}, {R"("+-1")", false}, {R"("- 1")", false},
      {R"(" +0009")", true}, {R"("")", false}, {R"("   ")", false}, {R"("y0")", true}, {R"("1e0")", true},
      {R"("0.1")", false}, {R"(".5")", false},
      {"null", std::nullopt}, {"[]", std::nullopt}, {"[true]", std::nullopt}, {"{}", std::nullopt},
  };
  for (const auto& c : cases) {
    // Comparing optionals keeps "no value" apart from false. Each row has to be valid JSON, since
    // parse throws otherwise.
    EXPECT_EQ(boolValue(boost::json::parse(c.json)), c.expected) << c.json;
  }
}

TEST(PolicyValues, ArgumentsThatAreNotObjectsContributeNothing) {
  struct Case {
    const char* argument;
    bool object;
    bool error;
  };
  // Two flags tell three results apart: an object, text that does not parse (error), and valid
  // JSON of another type, which sets neither.
  const Case cases[] = {
      {R"({"executeMode":true})", true, false},
      {"{}", true, false},
      {R"({"executeMode":)", false, true},
      {"{not json", false, true},
      {"[1,2]", false, false},
      {R"("text")", false, false},
      {"", false, true},
      {R"({"a":1} trailing)", false, true},
  };
  for (const auto& c : cases) {
    const auto parsed = captureguard::parsePolicyArgument(c.argument);
    EXPECT_EQ(parsed.object.has_value(), c.object) << c.argument;
    EXPECT_EQ(parsed.error, c.error) << c.argument;
  }
  // Elements that are not strings are dropped and the rest keep their order; a value that is not
  // an array gives no list.
  EXPECT_EQ(captureguard::stringArray(boost::json::parse(R"(["A", 1, null, "b"])")),
            (std::vector<std::string>{"A", "b"}));
  EXPECT_FALSE(captureguard::stringArray(boost::json::parse(R"("com.example.app")")));
}

TEST(CaptureLists, BuiltInListsAndLowerCaseMatching) {
  auto capture = captureguard::addCaptureAppList();
  auto remote = captureguard::addRemoteAppList();
  const auto linuxTools = platform::linuxCaptureApplications();
  // The sizes must hold before the indexing and the std::equal below, which read capture without a
  // bounds check.
  ASSERT_EQ(capture.size(), captureguard::kBuiltInCaptureAppCount + linuxTools.size());
  ASSERT_EQ(remote.size(), captureguard::kBuiltInRemoteAppCount + platform::linuxRemoteApplications().size());
  EXPECT_EQ(capture.front(), "com.apple.grab");
  EXPECT_EQ(capture[captureguard::kBuiltInCaptureAppCount - 1], "com.linebreak.CloudAppMacOSX");
  EXPECT_TRUE(std::equal(linuxTools.begin(), linuxTools.end(), capture.begin() + captureguard::kBuiltInCaptureAppCount))
      << "the Linux tools follow the built-in ones";
  EXPECT_EQ(remote[2], "com.rsupport.RVServiceRecovery");

  const std::size_t remoteCount = remote.size();
  captureguard::convertUppercaseToLowercase(remote);
  EXPECT_EQ(remote.size(), remoteCount);
  EXPECT_EQ(remote[2], "com.rsupport.rvservicerecovery");
  // The list is already lower-cased and the identifier is not, so the lookup folds the identifier
  // itself. A prefix of an entry does not match.
  EXPECT_TRUE(captureguard::listContains(remote, std::optional<std::string>("COM.RSupport.RVServiceRecovery")));
  EXPECT_FALSE(captureguard::listContains(remote, std::optional<std::string>("com.rsupport")));
  EXPECT_FALSE(captureguard::listContains(remote, std::optional<std::string>()));

  std::vector<std::string> withDuplicates{"A.b", "a.B", "\xc3\x84.x"};
  captureguard::convertUppercaseToLowercase(withDuplicates);
  EXPECT_EQ(withDuplicates, (std::vector<std::string>{"a.b", "a.b", "\xc3\x84.x"})) << "duplicates stay; bytes beyond ASCII too";
}

}  // namespace
