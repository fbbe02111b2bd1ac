// The watermark policy model: construction values, both policy forms key by key, the admin
// form's text readings, and values of the wrong JSON type.
#include "watermark/policy_data.h"

#include <functional>

#include <boost/json.hpp>
#include <gtest/gtest.h>

#include "platform/log.h"
#include "watermark/app/filigre.h"
#include "watermark/app/filigro.h"

namespace json = boost::json;
using watermark::OverlayVariant;
using watermark::WatermarkPolicyData;

namespace {

// Stands in for the machine, so the default text, picture path and special domain are the same
// everywhere. Passing nullopt gives a machine whose host name cannot be read.
watermark::PolicyEnvironment fakeEnvironment(std::optional<std::string> host = "ws-042") {
  watermark::PolicyEnvironment environment;
  environment.hostname = [host] { return host; };
  environment.resourcesPath = "/bundle/Contents/Resources";
  environment.brantelDomain = "brantel.example";
  return environment;
}

// Malformed text throws and fails the test at once. The object keeps its keys in the order
// written, which the printed lines checked in PolicyLines depend on.
json::object parse(std::string_view text) { return json::parse(text).as_object(); }

WatermarkPolicyData local(std::string_view text, const OverlayVariant* variant = &filigro::kVariant) {
  WatermarkPolicyData policy(variant->policy, fakeEnvironment());
  policy.setLocalWatermarkPolicy(parse(text));
  return policy;
}

WatermarkPolicyData admin(std::string_view text, const std::string& domain = "corp.example",
                          const OverlayVariant* variant = &filigro::kVariant) {
  WatermarkPolicyData policy(variant->policy, fakeEnvironment());
  policy.adminDomain = domain;
  policy.setAdminWatermarkPolicy(parse(text));
  return policy;
}

// Every field compared, so a test sees any field a policy changed by mistake.
void expectSameFields(const WatermarkPolicyData& a, const WatermarkPolicyData& b) {
  // EXPECT rather than ASSERT lets one run list each field that differs. Numbers are compared
  // exactly. A field added to the model has to be added here by hand, or the case tests will not
  // notice changes to it.
  EXPECT_EQ(a.bNoExcutePellux, b.bNoExcutePellux);
  EXPECT_EQ(a.sPelluxPol, b.sPelluxPol);
  EXPECT_EQ(a.sCaptureList, b.sCaptureList);
  EXPECT_EQ(a.protectAppList, b.protectAppList);
  EXPECT_EQ(a.sWMText, b.sWMText);
  EXPECT_EQ(a.nWMTextUp, b.nWMTextUp);
  EXPECT_EQ(a.nWMTextDown, b.nWMTextDown);
  EXPECT_EQ(a.nWMTextAngle, b.nWMTextAngle);
  EXPECT_EQ(a.nWMTextSize, b.nWMTextSize);
  EXPECT_EQ(a.nWMTextPosition, b.nWMTextPosition);
  EXPECT_EQ(a.nWMTextAlpha, b.nWMTextAlpha);
  EXPECT_EQ(a.bWMTextRepeat, b.bWMTextRepeat);
  EXPECT_EQ(a.bWMTextModeRepeat, b.bWMTextModeRepeat);
  EXPECT_EQ(a.sWMTextDataFormat, b.sWMTextDataFormat);
  EXPECT_EQ(a.sWMTextTempString, b.sWMTextTempString);
  EXPECT_EQ(a.nWMTextDataRefreshCount, b.nWMTextDataRefreshCount);
  EXPECT_EQ(a.sWMTextBackgroundColor, b.sWMTextBackgroundColor);
  EXPECT_EQ(a.sWMTextForegroundColor, b.sWMTextForegroundColor);
  EXPECT_EQ(a.sImgPath, b.sImgPath);
  EXPECT_EQ(a.nWMImgAngle, b.nWMImgAngle);
  EXPECT_EQ(a.nWMImgPosition, b.nWMImgPosition);
  EXPECT_EQ(a.nWMImgRatio, b.nWMImgRatio);
  EXPECT_EQ(a.nWMImgAlpha, b.nWMImgAlpha);
  EXPECT_EQ(a.bWMImageRepeat, b.bWMImageRepeat);
  EXPECT_EQ(a.nExecuteMode, b.nExecuteMode);
  EXPECT_EQ(a.bWMLoginId, b.bWMLoginId);
  EXPECT_EQ(a.bWMIP, b.bWMIP);
  EXPECT_EQ(a.sWMLineNext, b.sWMLineNext);
  EXPECT_EQ(a.bwMMacAddress, b.bwMMacAddress);
  EXPECT_EQ(a.isMacWatermarkApplied, b.isMacWatermarkApplied);
  EXPECT_EQ(a.adminDomain, b.adminDomain);
  EXPECT_EQ(a.isMacPrintTime, b.isMacPrintTime);
  EXPECT_EQ(a.dateSeperator, b.dateSeperator);
  EXPECT_EQ(a.bWMUserName, b.bWMUserName);
  EXPECT_EQ(a.bWMUserID, b.bWMUserID);
  EXPECT_EQ(a.bWMUserEmpNo, b.bWMUserEmpNo);
  EXPECT_EQ(a.bWMUserDepartment, b.bWMUserDepartment);
  EXPECT_EQ(a.bWMisUserName, b.bWMisUserName);
  EXPECT_EQ(a.bWMisUserID, b.bWMisUserID);
  EXPECT_EQ(a.bWMisUserEmpNo, b.bWMisUserEmpNo);
  EXPECT_EQ(a.bWMisUserDepartment, b.bWMisUserDepartment);
}

}  // namespace

TEST(PolicyConstruction, StartValues) {
  const WatermarkPolicyData p(filigro::kVariant.policy, fakeEnvironment());
  EXPECT_EQ(p.protectAppList, std::vector<std::string>{"com.vmware.horizon"});
  EXPECT_EQ(p.sWMText, "ws-042");
  EXPECT_EQ(p.nWMTextAngle, 30);
  EXPECT_EQ(p.nWMTextSize, 20);
  EXPECT_EQ(p.nWMTextPosition, 4);
  EXPECT_EQ(p.nWMTextAlpha, 0.25);
  EXPECT_EQ(p.sWMTextDataFormat, "");
  EXPECT_EQ(p.sWMTextBackgroundColor, std::nullopt);
  EXPECT_EQ(p.sWMTextForegroundColor, "#D3D3D3");
  EXPECT_EQ(p.sImgPath, "/bundle/Contents/Resources/WMlogo.png");
  EXPECT_EQ(p.nWMImgAngle, 30);
  EXPECT_EQ(p.nWMImgPosition, 4);
  EXPECT_EQ(p.nWMImgAlpha, 0.25);
  EXPECT_EQ(p.sWMLineNext, "   ");
  EXPECT_TRUE(p.isMacWatermarkApplied);
  EXPECT_EQ(p.dateSeperator, "/");
  EXPECT_EQ(p.bWMUserName, std::nullopt);
}

TEST(PolicyConstruction, WithoutHostNameOrResources) {
  auto environment = fakeEnvironment(std::nullopt);
  environment.resourcesPath.reset();
  const WatermarkPolicyData p(filigro::kVariant.policy, environment);
  EXPECT_EQ(p.sWMText, "");  // construction: empty, not absent
  EXPECT_EQ(p.sImgPath, std::nullopt);
}

TEST(LocalPolicy, EmptyObjectKeepsEveryField) {
  expectSameFields(local("{}"), WatermarkPolicyData(filigro::kVariant.policy, fakeEnvironment()));
}

struct LocalCase {
  const char* name;
  const char* policy;
  std::function<void(WatermarkPolicyData&)> expect;  // applied to a fresh model to give the expected one
  const OverlayVariant* variant = &filigro::kVariant;
};

class LocalPolicyTest : public ::testing::TestWithParam<LocalCase> {};

// Each case lists the fields the policy changes; all other fields must keep their start values.
TEST_P(LocalPolicyTest, ChangesExactlyTheNamedFields) {
  const auto& c = GetParam();
  WatermarkPolicyData expected(c.variant->policy, fakeEnvironment());
  c.expect(expected);
  expectSameFields(local(c.policy, c.variant), expected);
}

INSTANTIATE_TEST_SUITE_P(
    Keys, LocalPolicyTest,
    ::testing::Values(
        LocalCase{"Text", R"({"text": "CONFIDENTIAL"})", [](auto& p) { p.sWMText = "CONFIDENTIAL"; }},
        LocalCase{"Numbers",
                  R"({"textAngle": 45, "textUp": 2, "textDown": -1, "textSize": 12.5, "textPosition": 8,
                      "textAlpha": 0.7, "textModeRepeat": 1, "imgAngle": -15, "imgPosition": 0,
                      "imgRatio": 0.5, "imgAlpha": 1, "executeMode": 1})",
                  [](auto& p) {
                    p.nWMTextAngle = 45;
                    p.nWMTextUp = 2;
                    p.nWMTextDown = -1;
                    p.nWMTextSize = 12.5;
                    p.nWMTextPosition = 8;
                    p.nWMTextAlpha = 0.7;
                    p.bWMTextModeRepeat = 1;
                    p.nWMImgAngle = -15;
                    p.nWMImgPosition = 0;
                    p.nWMImgRatio = 0.5;
                    p.nWMImgAlpha = 1;
                    p.nExecuteMode = 1;
                  }},
        LocalCase{"BooleansAcceptZeroAndOne",
                  R"({"textRepeat": true, "imgRepeat": 1, "loginIdVisible": true, "ipAddress": 1.0,
                      "macAddress": true, "-nt": true})",
                  [](auto& p) {
                    p.bWMTextRepeat = p.bWMImageRepeat = p.bWMLoginId = p.bWMIP = p.bwMMacAddress = true;
                    p.bNoExcutePellux = true;
                  }},
        LocalCase{"WholeDoubleIsAnInteger", R"({"textPosition": 2.0})", [](auto& p) { p.nWMTextPosition = 2; }},
        LocalCase{"LineNextTrue", R"({"lineNext": true})", [](auto& p) { p.sWMLineNext = " \n"; }},
        LocalCase{"Colours", R"({"textBackgroundColor": "#000000", "textForegroundColor": "#FF0000"})",
                  [](auto& p) {
                    p.sWMTextBackgroundColor = "#000000";
                    p.sWMTextForegroundColor = "#FF0000";
                  }},
        LocalCase{"ImagePath", R"({"imgPath": "/tmp/logo.png"})", [](auto& p) { p.sImgPath = "/tmp/logo.png"; }},
        LocalCase{"DateFormat", R"({"dateFormat": "HH:mm:ss"})", [](auto& p) { p.sWMTextDataFormat = "HH:mm:ss"; }},
        LocalCase{"EmptyDateFormatIsDefault", R"({"dateFormat": ""})",
                  [](auto& p) { p.sWMTextDataFormat = "yyyy/MM/dd HH:mm"; }},
        // Mixed case is kept while entries are added, then the whole list is lower-cased.
        LocalCase{"ProtectListLowerCased", R"({"protectList": ["Com.Citrix.Receiver", "com.vmware.horizon"]})",
                  [](auto& p) { p.protectAppList = {"com.vmware.horizon", "com.citrix.receiver"}; }},
        LocalCase{"ProtectListSameCaseOnlyOnce", R"({"protectList": ["a.B", "a.B", "a.b"]})",
                  [](auto& p) { p.protectAppList = {"com.vmware.horizon", "a.b", "a.b"}; }},
        LocalCase{"CaptureKeys", R"({"-cp": "policy", "-cl": "list"})",
                  [](auto& p) {
                    p.sPelluxPol = "policy";
                    p.sCaptureList = "list";
                  }},
        LocalCase{"NonTextCaptureKeysAreAbsent", R"({"-cp": 1, "-cl": null})",
                  [](auto& p) {
                    p.sPelluxPol = std::nullopt;
                    p.sCaptureList = std::nullopt;
                  }},
        LocalCase{"UnknownKeysIgnored", R"({"MacText": "admin only", "colour": "#fff", "TEXT": "x"})", [](auto&) {}},
        // Values of another JSON type than the key's leave the field alone.
        LocalCase{"WrongTypesSkipped",
                  R"({"text": 5, "textAngle": "45", "textUp": 1.5, "textSize": "big", "textPosition": true,
                      "textAlpha": null, "textRepeat": "yes", "textModeRepeat": 2.5, "imgRepeat": 2,
                      "textForegroundColor": 1, "imgPath": [], "lineNext": "true",
                      "protectList": ["ok.app", 3], "dateFormat": {}, "-nt": "1",
                      "textDown": 1e300, "imgPosition": 18446744073709551615})",
                  [](auto&) {}},
        // Filigre has no execute mode and no capture list.
        LocalCase{"FiligreSkipsFiligroKeys", R"({"executeMode": 1, "-cl": "list", "text": "x"})",
                  [](auto& p) { p.sWMText = "x"; }, &filigre::kVariant}),
    [](const auto& param) { return std::string(param.param.name); });

struct AdminCase {
  const char* name;
  const char* policy;
  std::function<void(WatermarkPolicyData&)> expect;
  const OverlayVariant* variant = &filigro::kVariant;
};

class AdminPolicyTest : public ::testing::TestWithParam<AdminCase> {};

TEST_P(AdminPolicyTest, ChangesExactlyTheNamedFields) {
  const auto& c = GetParam();
  WatermarkPolicyData expected(c.variant->policy, fakeEnvironment());
  expected.adminDomain = "corp.example";
  c.expect(expected);
  expectSameFields(admin(c.policy, "corp.example", c.variant), expected);
}

INSTANTIATE_TEST_SUITE_P(
    Keys, AdminPolicyTest,
    ::testing::Values(
        AdminCase{"Flags",
                  R"({"DisplayUserID": "1", "MacUserIP": " 2", "MacUserMacAddress": "1abc",
                      "MacTextRepeat": "+1", "MacImageRepeat": "1", "MacLineNext": "1"})",
                  [](auto& p) {
                    p.bWMLoginId = p.bWMIP = p.bwMMacAddress = p.bWMTextRepeat = p.bWMImageRepeat = true;
                    p.sWMLineNext = " \n";
                  }},
        AdminCase{"FlagsNotAboveZero", R"({"MacUserIP": "-1", "MacUserMacAddress": "abc", "MacWatermarkApplied": "0",
                      "MacLineNext": "0"})",
                  [](auto& p) { p.isMacWatermarkApplied = false; }},
        AdminCase{"IntegersAndNumbers",
                  R"({"MacTextPosition": "  7xyz", "MacImagePosition": "-2", "MacTextRotateAngle": "12.5deg",
                      "MacTextSize": " 33.25", "MacImageRotateAngle": "1e1"})",
                  [](auto& p) {
                    p.nWMTextPosition = 7;
                    p.nWMImgPosition = -2;
                    p.nWMTextAngle = 12.5;
                    p.nWMTextSize = 33.25;
                    p.nWMImgAngle = 10;
                  }},
        AdminCase{"UnreadableNumbersReadZero", R"({"MacTextSize": "big", "MacTextPosition": ""})",
                  [](auto& p) {
                    p.nWMTextSize = 0;
                    p.nWMTextPosition = 0;
                  }},
        AdminCase{"SinglePrecision", R"({"MacTextRotateAngle": "0.1"})",
                  [](auto& p) { p.nWMTextAngle = static_cast<double>(0.1f); }},
        AdminCase{"Text", R"({"MacText": "Internal use"})", [](auto& p) { p.sWMText = "Internal use"; }},
        AdminCase{"Colours", R"({"MacTextBackgroundColor": "#111111", "MacTextForegroundColor": "#222222"})",
                  [](auto& p) {
                    p.sWMTextBackgroundColor = "#111111";
                    p.sWMTextForegroundColor = "#222222";
                  }},
        AdminCase{"EmptyColoursChangeNothing", R"({"MacTextBackgroundColor": "", "MacTextForegroundColor": ""})",
                  [](auto&) {}},
        AdminCase{"ImagePath", R"({"MacImagePath": "https://example.com/l.png"})",
                  [](auto& p) { p.sImgPath = "https://example.com/l.png"; }},
        AdminCase{"UserNameFound", R"({"MacUserName": "1", "userName": "Kim"})",
                  [](auto& p) {
                    p.bWMUserName = "Kim";
                    p.bWMisUserName = true;
                  }},
        AdminCase{"UserNameNotFound", R"({"MacUserName": "1"})",
                  [](auto& p) {
                    p.bWMUserName = "name_notFound";
                    p.bWMisUserName = true;
                  }},
        AdminCase{"UserNameHidden", R"({"userName": "Kim", "MacUserName": "0"})",
                  [](auto& p) { p.bWMUserName = "Kim"; }},
        AdminCase{"OtherItemsNotFound",
                  R"({"MacUserID": "1", "MacUserEmpNo": "1", "MacUserDepartment": "1", "loginID": 7})",
                  [](auto& p) {
                    p.bWMUserID = "id_notFound";
                    p.bWMUserEmpNo = "empNo_notFound";
                    p.bWMUserDepartment = "departmentName_notFound";
                    p.bWMisUserID = p.bWMisUserEmpNo = p.bWMisUserDepartment = true;
                  }},
        AdminCase{"OtherItemsFound",
                  R"({"MacUserID": "1", "loginID": "k.kim", "empNo": "E7", "MacUserEmpNo": "0",
                      "departmentName": "R&D", "MacUserDepartment": "1"})",
                  [](auto& p) {
                    p.bWMUserID = "k.kim";
                    p.bWMUserEmpNo = "E7";
                    p.bWMUserDepartment = "R&D";
                    p.bWMisUserID = p.bWMisUserDepartment = true;
                  }},
        AdminCase{"PrintTime1", R"({"MacPrintTime": "1"})",
                  [](auto& p) {
                    p.isMacPrintTime = true;
                    p.sWMTextDataFormat = "yyyy/MM/dd";
                  }},
        AdminCase{"PrintTime2", R"({"MacPrintTime": "2"})",
                  [](auto& p) {
                    p.isMacPrintTime = true;
                    p.sWMTextDataFormat = "yyyy/MM/dd HH:mm";
                  }},
        AdminCase{"PrintTime3", R"({"MacPrintTime": "3"})",
                  [](auto& p) { p.sWMTextDataFormat = "yyyy/MM/dd HH:mm:ss"; }},
        AdminCase{"PrintTimeOther", R"({"MacPrintTime": "4"})", [](auto&) {}},
        AdminCase{"DateSeperator", R"({"DateSeperator": "-"})", [](auto& p) { p.dateSeperator = "-"; }},
        AdminCase{"FiligreSkipsDateSeperator", R"({"DateSeperator": "-"})", [](auto&) {}, &filigre::kVariant},
        AdminCase{"ProtectListLowerCasedOnce", R"({"protectList": ["COM.CITRIX.R", "com.citrix.r", "Com.VMware.Horizon"]})",
                  [](auto& p) { p.protectAppList = {"com.vmware.horizon", "com.citrix.r"}; }},
        AdminCase{"IgnoredKeys",
                  R"({"A304": "1", "A305": "1", "A306": "1", "A309": "1", "A312": "1", "A313": "1", "A314": "1",
                      "A315": "1", "A316": "1", "domain": "x", "text": "local", "userName": "Kim"})",
                  [](auto&) {}},
        // Admin values are texts: numbers, booleans, arrays and nulls are skipped.
        AdminCase{"WrongTypesSkipped",
                  R"({"MacText": 5, "MacUserIP": 1, "MacTextSize": 30, "MacLineNext": true,
                      "MacImagePath": null, "MacPrintTime": 1, "MacUserName": 1, "protectList": "a.b",
                      "DateSeperator": ["-"]})",
                  [](auto&) {}}),
    [](const auto& param) { return std::string(param.param.name); });

// Empty texts restore defaults; a non-text background removes the colour. The model is changed
// first so that a restored value differs from the current one.
TEST(LocalPolicy, EmptyValuesRestoreDefaults) {
  WatermarkPolicyData p(filigro::kVariant.policy, fakeEnvironment());
  p.sWMText = "x";
  p.sWMTextForegroundColor = "#FF0000";
  p.sWMTextBackgroundColor = "#000000";
  p.sImgPath = "/tmp/x.png";
  p.sWMLineNext = " \n";
  p.setLocalWatermarkPolicy(parse(R"({"text": "", "textForegroundColor": "", "textBackgroundColor": 5,
                                      "imgPath": "", "lineNext": false})"));
  EXPECT_EQ(p.sWMText, "ws-042");
  EXPECT_EQ(p.sWMTextForegroundColor, "#D3D3D3");
  EXPECT_EQ(p.sWMTextBackgroundColor, std::nullopt);
  EXPECT_EQ(p.sImgPath, "/bundle/Contents/Resources/WMlogo.png");
  EXPECT_EQ(p.sWMLineNext, "   ");
}

TEST(LocalPolicy, EmptyTextWithoutHostNameIsAbsent) {
  WatermarkPolicyData p(filigro::kVariant.policy, fakeEnvironment(std::nullopt));
  p.setLocalWatermarkPolicy(parse(R"({"text": ""})"));
  EXPECT_EQ(p.sWMText, std::nullopt);
}

TEST(AdminPolicy, EmptyImagePathRestoresDefault) {
  WatermarkPolicyData p(filigro::kVariant.policy, fakeEnvironment());
  p.sImgPath = "/tmp/x.png";
  p.setAdminWatermarkPolicy(parse(R"({"MacImagePath": ""})"));
  EXPECT_EQ(p.sImgPath, "/bundle/Contents/Resources/WMlogo.png");
}

// The level runs against opacity: opacity = 1.003937 - level / 254. So 255 gives 0, 1 gives 1, and
// 200 gives 1.003937 - 0.787402 = 0.2165. A value that cannot be read, such as "abc", "nan",
// "1e40" or true, gives 0.5 and does not keep the starting 0.25.
TEST(AdminPolicy, MacAlphaIsATransparencyLevel) {
  struct Case {
    const char* value;
    double opacity;
  };
  for (const auto& c : {Case{R"("255")", 0.0}, Case{R"("128")", 0.5}, Case{R"("1")", 1.0}, Case{R"("200")", 0.2165},
                        Case{R"("abc")", 0.5}, Case{R"(" 128")", 0.5}, Case{R"("128x")", 0.5}, Case{R"("")", 0.5},
                        Case{R"("nan")", 0.5}, Case{R"("1e40")", 0.5}, Case{R"(true)", 0.5},
                        // A number is read through its text.
                        Case{"128", 0.5}, Case{"127.0", 0.503937}}) {
    // The value is pasted in as raw JSON, so each case carries its own quotes and can also be a
    // number or a boolean.
    const auto p = admin(std::string(R"({"MacAlpha": )") + c.value + "}");
    // The tolerance covers the rounding of the expected opacities, which are written with few
    // digits; the exact single-precision result is checked separately below.
    EXPECT_NEAR(p.nWMTextAlpha, c.opacity, 5e-5) << c.value;
  }
  // Computed in single precision, then widened.
  EXPECT_EQ(admin(R"({"MacAlpha": "128"})").nWMTextAlpha, static_cast<double>(1.003937f - 128.0f / 254.0f));
}

// Every key is reported on standard output in the program's own words; a local key the program
// lacks is reported as "default!".
TEST(PolicyLines, EachProgramReportsTheKeysInItsOwnWords) {
  const char* localPolicy =
      R"({"text": "A", "textBackgroundColor": "#1", "textForegroundColor": "", "dateFormat": "", "executeMode": 1,
          "-cl": "x", "zz": 1})";
  const char* adminPolicy =
      R"({"MacAlpha": "128", "MacText": "x", "brantel_empNo": "B", "userName": "L", "DateSeperator": "-",
          "A304": "1", "protectList": ["A.B"]})";
  struct Case {
    const OverlayVariant* variant;
    bool admin;
    const char* printed;
  };
  const Case cases[] = {
      {&filigro::kVariant, false,
       "jsonDictionary count : 7\n"
       "localPolicy key : text\ntext : A\n"
       "localPolicy key : textBackgroundColor\ntextBackgroundColor : #1\n"
       "localPolicy key : textForegroundColor\ntextForegroundColor : #D3D3D3\n"
       "localPolicy key : dateFormat\ndateFormat : \n"
       "localPolicy key : executeMode\n"
       "localPolicy key : -cl\n"
       "localPolicy key : zz\ndefault!\n"
       "protectAppList : [\"com.vmware.horizon\"]\n"},
      {&filigre::kVariant, false,
       "jsonDictionary count : 7\n"
       "protect.key : text\ntext : A\n"
       "protect.key : textBackgroundColor\n"
       "protect.key : textForegroundColor\n"
       "protect.key : dateFormat\ndateFormat : \n"
       "protect.key : executeMode\ndefault!\n"
       "protect.key : -cl\ndefault!\n"
       "protect.key : zz\ndefault!\n"
       "protectAppList : [\"com.vmware.horizon\"]\n"},
      {&filigro::kVariant, true,
       "AdminPolicy keys : MacAlpha\nMacAlpha - dividedNum : 0.5\n"
       "AdminPolicy keys : MacText\nbrantelWatermarkText: B / L /\n"
       "AdminPolicy keys : brantel_empNo\nAdminPolicy keys : userName\nAdminPolicy keys : DateSeperator\n"
       "AdminPolicy keys : A304\nAdminPolicy keys : protectList\n"
       "protectAppList : [\"com.vmware.horizon\", \"a.b\"]\n"},
      {&filigre::kVariant, true,
       "keys : MacAlpha\ndividedNum : 0.5\n"
       "keys : MacText\nbrantel: B / L /\n"
       "keys : brantel_empNo\nkeys : userName\nkeys : DateSeperator\nkeys : A304\nkeys : protectList\n"
       "protectAppList : [\"com.vmware.horizon\", \"a.b\"]\n"},
  };
  for (const auto& c : cases) {
    WatermarkPolicyData p(c.variant->policy, fakeEnvironment());
    p.adminDomain = "brantel.example";
    ::testing::internal::CaptureStdout();
    if (c.admin) {
      p.setAdminWatermarkPolicy(parse(adminPolicy));
    } else {
      p.setLocalWatermarkPolicy(parse(localPolicy));
    }
    platform::flushLogs();  // printed lines are written in batches
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), c.printed)
        << c.variant->programName << (c.admin ? " admin" : " local");
  }
}

// When the admin domain matches, the value of MacText is dropped and the text becomes
// "<brantel_empNo> / <userName> /", with the final slash kept.
TEST(AdminPolicy, BrantelDomainBuildsTextFromIdentity) {
  const auto p = admin(R"({"MacText": "ignored", "brantel_empNo": "B-77", "userName": "Lee"})", "brantel.example");
  EXPECT_EQ(p.sWMText, "B-77 / Lee /");
}

// A missing part, or one that is not text such as the number 5, counts as empty while the slashes
// stay. That leaves two spaces between them: " /  /".
TEST(AdminPolicy, BrantelTextWithoutIdentityKeys) {
  EXPECT_EQ(admin(R"({"MacText": "ignored"})", "brantel.example").sWMText, " /  /");
  EXPECT_EQ(admin(R"({"MacText": "ignored", "userName": 5})", "brantel.example").sWMText, " /  /");
}

TEST(AdminPolicy, BrantelNeedsAConfiguredDomain) {
  auto environment = fakeEnvironment();
  environment.brantelDomain.reset();
  WatermarkPolicyData unset(filigro::kVariant.policy, environment);
  unset.adminDomain = "brantel.example";
  unset.setAdminWatermarkPolicy(parse(R"({"MacText": "plain", "brantel_empNo": "B-77"})"));
  EXPECT_EQ(unset.sWMText, "plain");

  environment.brantelDomain = "";
  WatermarkPolicyData empty(filigro::kVariant.policy, environment);
  empty.setAdminWatermarkPolicy(parse(R"({"MacText": "plain"})"));  // adminDomain "" too
  EXPECT_EQ(empty.sWMText, "plain");
}

// The repeat mode, picture opacity and line counts have no key in this policy, so they keep their
// starting values; the text repeat does not bring other settings with it.
TEST(AdminPolicy, KeepsLocalOnlyValues) {
  const auto p = admin(R"({"MacTextRepeat": "1"})");
  EXPECT_EQ(p.bWMTextModeRepeat, 0);  // a repeated admin text uses all nine positions
  EXPECT_EQ(p.nWMImgAlpha, 0.25);
  EXPECT_EQ(p.nWMTextUp, 0);
  EXPECT_EQ(p.sWMTextDataFormat, "");  // no date line without MacPrintTime
}

TEST(TextReadings, IntegerAndFloat) {
  struct IntCase {
    const char* text;
    std::int32_t value;
  };
  // Blanks and one sign may come first, and reading ends at the first non-digit, so "3.9" gives 3
  // without rounding. Values outside 32 bits stop at the nearest limit instead of wrapping. The
  // lowest value is written as -2147483647 - 1 because 2147483648 does not fit an int.
  for (const auto& c : {IntCase{"42", 42}, IntCase{"  -17abc", -17}, IntCase{"+8", 8}, IntCase{"\t\n 5", 5},
                        IntCase{"abc", 0}, IntCase{"", 0}, IntCase{"-", 0}, IntCase{"3.9", 3},
                        IntCase{"99999999999", 2147483647}, IntCase{"-99999999999", -2147483647 - 1}}) {
    EXPECT_EQ(watermark::readTextInt32(c.text), c.value) << c.text;
  }
  struct FloatCase {
    const char* text;
    float value;
  };
  // The longest readable start is used: in "1e" the exponent has no digits, so just the 1 counts.
  // A number too large for a float, such as "1e99", gives 0 and not infinity.
  for (const auto& c : {FloatCase{"1.5", 1.5f}, FloatCase{" -2.25x", -2.25f}, FloatCase{".5", 0.5f},
                        FloatCase{"7.", 7.0f}, FloatCase{"1e2", 100.0f}, FloatCase{"1e", 1.0f},
                        FloatCase{"abc", 0.0f}, FloatCase{".", 0.0f}, FloatCase{"1e99", 0.0f}}) {
    EXPECT_EQ(watermark::readTextFloat(c.text), c.value) << c.text;
  }
  // Unlike the two readers above, this one needs the whole text to be a finite decimal number. A
  // trailing space is enough to refuse it, and the caller gets nullopt, so it can tell a failed
  // reading from a real 0.
  EXPECT_EQ(watermark::parseWholeFloat("-3.5"), -3.5f);
  EXPECT_EQ(watermark::parseWholeFloat("3.5 "), std::nullopt);
  EXPECT_EQ(watermark::parseWholeFloat("inf"), std::nullopt);
  EXPECT_EQ(watermark::parseWholeFloat("0x10"), std::nullopt);
}
