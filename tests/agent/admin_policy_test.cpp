// Reshaping the administration server's answer: the groups it requires, which members reach the
// watermark and capture-guard policies, and the modules "SetProtect" enables.
#include <gtest/gtest.h>

#include "agent/admin_policy.h"
#include "agent/json_values.h"

namespace wardhost {
namespace {

// Joins with "|" so that a list can be compared as one text. An empty list and a list of one empty
// item both give "", so a test that must tell them apart has to look at the size.
std::string join(const std::vector<std::string>& items) {
  std::string out;
  for (const auto& item : items) out += (out.empty() ? "" : "|") + item;
  return out;
}

// The switch is looked for anywhere in the text: "100" counts as "10". "x010" contains both "01"
// and "10" and gives the watermark alone. "11", "0" and the empty text enable nothing.
TEST(AdminPolicy, SetProtectSwitchesAndListSplitting) {
  const struct {
    const char* setProtect;
    const char* modules;
  } switches[] = {{"01", "watermark"}, {"10", "pellux"},  {"00", "watermark|pellux"}, {"11", ""},
                  {"", ""},            {"x010", "watermark"}, {"100", "pellux"},   {"0", ""}};
  for (const auto& c : switches) {
    SCOPED_TRACE(c.setProtect);
    EXPECT_EQ(join(modulesOfSetProtect(c.setProtect)), c.modules);
  }
  EXPECT_EQ(join(splitAtCommaBlank("com.vmware.horizon, us.zoom.xos")), "com.vmware.horizon|us.zoom.xos");
  // A comma without a blank after it does not separate.
  EXPECT_EQ(join(splitAtCommaBlank("a,b")), "a,b");
  // A separator at the end leaves an empty last item, shown by the trailing "|".
  EXPECT_EQ(join(splitAtCommaBlank("a, ")), "a|");
  // Empty text gives one empty item rather than no items, which join could not show.
  EXPECT_EQ(splitAtCommaBlank("").size(), 1u);
}

// W is built in layers, a later one replacing an earlier one. In the case with all three, "a" goes
// from "info" to "wm", "b" ends as "user", and the number "c" is dropped. "n" is set by UserInfo
// and then removed, because UserGroup holds a number under that name. "domain" is added as empty
// text whenever the groups are present.
TEST(AdminPolicy, ReshapesTheAnswer) {
  // Left open after "MacPelluxGroup": so that the case using it supplies the value and the closing
  // braces. "dept" is a number and must not reach W.
  const std::string groups = R"("UserGroup":{"userName":"kim","dept":7},"MacPelluxGroup":)";
  const struct {
    const char* name;
    std::string json;
    AdminAnswer::Outcome outcome;
    const char* watermark;  // compact JSON of W
    const char* pellux;     // compact JSON of P
    const char* modules;
  } cases[] = {
      {"not JSON", "{reason", AdminAnswer::Outcome::NotJson, "{}", "{}", ""},
      {"empty text", "", AdminAnswer::Outcome::NotJson, "{}", "{}", ""},
      {"an array", "[1]", AdminAnswer::Outcome::MissingGroups, "{}", "{}", ""},
      {"no reason", R"({"x":1})", AdminAnswer::Outcome::MissingGroups, "{}", "{}", ""},
      {"UserGroup not an object", R"({"reason":{"UserGroup":"x","MacPelluxGroup":{}}})",
       AdminAnswer::Outcome::MissingGroups, "{}", "{}", ""},
      {"no MacPelluxGroup", R"({"reason":{"UserGroup":{}}})", AdminAnswer::Outcome::MissingGroups, "{}", "{}", ""},
      {"minimal", R"({"reason":{"UserGroup":{},"MacPelluxGroup":{}}})", AdminAnswer::Outcome::Policies,
       R"({"domain":""})", "{}", ""},
      {"user group texts only, domain always empty",
       R"({"reason":{)" + groups + R"({"SetProtect":"00"}},"domain":"x"})", AdminAnswer::Outcome::Policies,
       R"({"userName":"kim","domain":""})", "{}", "watermark|pellux"},
      {"watermark group needs both parts",
       R"({"reason":{"UserGroup":{},"MacPelluxGroup":{},"WatermarkGroup":{"UserInfo":{"a":"1"}}}})",
       AdminAnswer::Outcome::Policies, R"({"domain":""})", "{}", ""},
      {"UserInfo, then WatermarkInfo, then UserGroup win in turn",
       R"({"reason":{"UserGroup":{"b":"user","n":1},"MacPelluxGroup":{"SetProtect":"01"},)"
       R"("WatermarkGroup":{"UserInfo":{"a":"info","b":"info","n":"kept?"},"WatermarkInfo":{"a":"wm","c":2}}}})",
       AdminAnswer::Outcome::Policies, R"({"a":"wm","b":"user","domain":""})", "{}", "watermark"},
      {"TM001 and TM002 from one entry",
       R"({"reason":{"UserGroup":{},"MacPelluxGroup":{"CmdMethod":[[],["TM001","TM002","com.vmware.horizon, us.zoom.xos"]]}}})",
       AdminAnswer::Outcome::Policies,
       R"({"protectList":["com.vmware.horizon","us.zoom.xos"],"domain":""})",
       R"({"protectList":["com.vmware.horizon","us.zoom.xos"],"captureList":["com.vmware.horizon","us.zoom.xos"]})", ""},
      {"an empty last element sets nothing",
       R"({"reason":{"UserGroup":{},"MacPelluxGroup":{"CmdMethod":[["TM001",""]]}}})", AdminAnswer::Outcome::Policies,
       R"({"domain":""})", "{}", ""},
      {"CmdMethod of the wrong shape is passed over",
       R"({"reason":{"UserGroup":{},"MacPelluxGroup":{"CmdMethod":[["TM001","a"],[1]],"SetProtect":7}}})",
       AdminAnswer::Outcome::Policies, R"({"domain":""})", "{}", ""},
      {"a non-text UserGroup member removes the CmdMethod list from W",
       R"({"reason":{"UserGroup":{"protectList":1},"MacPelluxGroup":{"CmdMethod":[["TM001","a"]]}}})",
       AdminAnswer::Outcome::Policies, R"({"domain":""})", R"({"protectList":["a"]})", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Bad input is reported through the outcome and does not throw. Text that cannot be parsed is
    // NotJson; valid JSON without both groups as objects is MissingGroups.
    const AdminAnswer answer = reshapeAdminAnswer(c.json);
    EXPECT_EQ(answer.outcome, c.outcome);
    EXPECT_EQ(compactJson(answer.watermark), c.watermark);
    EXPECT_EQ(compactJson(answer.pellux), c.pellux);
    EXPECT_EQ(join(answer.modules), c.modules);
    if (c.outcome == AdminAnswer::Outcome::Policies) {
      // The combined list wraps the same two objects, watermark first, even when one of them is
      // empty.
      EXPECT_EQ(compactJson(answer.responsePolicyList()),
                std::string(R"({"watermark":)") + c.watermark + R"(,"pellux":)" + c.pellux + "}");
    } else {
      // Without the groups the list has no members at all, not two empty policies.
      EXPECT_TRUE(answer.responsePolicyList().empty());
    }
  }
}

// The notes record the steps in order: the start, the "SetProtect" value, the modules it gave, the
// whole "CmdMethod" value, then the entry that matched. TM001 does not occur in the input, so it
// leaves no note.
TEST(AdminPolicy, NotesFollowTheMembers) {
  const AdminAnswer answer = reshapeAdminAnswer(
      R"({"reason":{"UserGroup":{},"MacPelluxGroup":{"SetProtect":"10","CmdMethod":[["TM002","x"]]}}})");
  EXPECT_EQ(join(answer.notes),
            R"(resorting Policy Start|SetProtect value : 10|SetProtect value applied: ["pellux"]|)"
            R"(CmdMethod value : [["TM002","x"]]|TM002 : ["TM002","x"])");
}

}  // namespace
}  // namespace wardhost
