// The complete description of one watermark, filled once from the policy object a watermark overlay
// receives on its command line, in either of its two forms:
//   - the local form ("text", "textAlpha", "imgPath", ... with JSON numbers and booleans);
//   - the admin form ("MacText", "MacAlpha", "MacImagePath", ... with text values only).
// The overlay's start-up decides the form (an object with "domain" is the admin form) and copies
// "domain" into adminDomain before applying it. A value whose JSON type does not fit its key is
// skipped; the model then keeps the value it had.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/object.hpp>

namespace watermark {

// How one overlay program reads the policy and the words it reports it in: the overlay programs
// differ in a few keys and in their messages. Each program's table (watermark/app/filigro.h,
// filigre.h) holds one.
struct PolicyDialect {
  // --- "log" is the system log, "print" standard output ---
  const char* settingLocalPolicy;  // log, before the local form is applied
  const char* settingAdminPolicy;  // log, before the admin form is applied
  const char* brantelWatermark;    // log, when the Brantel customer's text is built; null: none
  const char* localKeyLabel;       // print, followed by each local key
  const char* adminKeyLabel;       // print, followed by each admin key
  const char* alphaLabel;          // print, followed by the opacity read from "MacAlpha"
  const char* brantelLabel;        // print, followed by the Brantel customer's text
  bool printsColors;               // print the local form's colours as they are set
  // "executeMode", "-cl" and "DateSeperator" are read; otherwise they match no key.
  bool readsExtraKeys;
};

constexpr bool isComplete(const PolicyDialect& d) {
  return d.settingLocalPolicy && d.settingAdminPolicy && d.localKeyLabel && d.adminKeyLabel && d.alphaLabel &&
         d.brantelLabel;
}

// What the model takes from its surroundings; tests pass their own.
struct PolicyEnvironment {
  // The computer's host name (getHostname); absent when it cannot be obtained.
  std::function<std::optional<std::string>()> hostname;
  // The overlay bundle's resource folder; absent when the bundle has none.
  std::optional<std::string> resourcesPath;
  // The Brantel customer's domain (setting `BrantelDomain`); absent: never matches.
  std::optional<std::string> brantelDomain;

  // The running program's host name lookup and own bundle resources, with the deployment's
  // Brantel domain as its main read it.
  static PolicyEnvironment system(std::optional<std::string> brantelDomain);
};

inline constexpr const char* kDefaultProtectedApp = "com.vmware.horizon";
inline constexpr const char* kDefaultForegroundColor = "#D3D3D3";
inline constexpr const char* kSeparatorSameLine = "   ";
inline constexpr const char* kSeparatorNewLine = " \n";
inline constexpr const char* kDefaultDateFormat = "yyyy/MM/dd HH:mm";
inline constexpr const char* kDefaultImageName = "WMlogo.png";

class WatermarkPolicyData {
 public:
  // Construction values of every field; calls environment.hostname once. `dialect` must outlive
  // the model (the programs' tables are constants).
  WatermarkPolicyData(const PolicyDialect& dialect, PolicyEnvironment environment);

  // Applies the local form (`Filigre` calls it setLocalPolicy).
  void setLocalWatermarkPolicy(const boost::json::object& jsonDictionary);
  void setLocalPolicy(const boost::json::object& jsonDictionary) { setLocalWatermarkPolicy(jsonDictionary); }
  // Applies the admin form; set adminDomain first.
  void setAdminWatermarkPolicy(const boost::json::object& policy);
  // The Brantel customer's text: "<brantel_empNo> / <userName> /".
  void setBrantelWatermark(const boost::json::object& policy);
  // Print-time mode: 1 "yyyy/MM/dd", 2 "yyyy/MM/dd HH:mm" (both set isMacPrintTime),
  // 3 "yyyy/MM/dd HH:mm:ss"; any other mode changes nothing.
  void setWatermarkPrintTime(std::int64_t mode);
  // The computer's host name.
  std::optional<std::string> getHostname() const;

  // The image path used when a policy gives an empty one: <resources>/WMlogo.png, or absent.
  std::optional<std::string> defaultImagePath() const;
  const PolicyDialect& dialect() const { return *dialect_; }
  // Whether adminDomain is the Brantel customer's domain (an unset or empty setting matches none).
  bool isBrantelDomain() const;

  // --- Fields, in declaration order (names are the policy model's own) ---
  bool bNoExcutePellux = false;
  std::optional<std::string> sPelluxPol = "";
  std::optional<std::string> sCaptureList = "";
  std::vector<std::string> protectAppList{kDefaultProtectedApp};
  std::optional<std::string> sWMText = "";
  std::int64_t nWMTextUp = 0;
  std::int64_t nWMTextDown = 0;
  double nWMTextAngle = 30;
  double nWMTextSize = 20;
  std::int64_t nWMTextPosition = 4;
  double nWMTextAlpha = 0.25;
  bool bWMTextRepeat = false;
  std::int64_t bWMTextModeRepeat = 0;
  std::optional<std::string> sWMTextDataFormat = "";
  std::optional<std::string> sWMTextTempString = "";
  std::int64_t nWMTextDataRefreshCount = 0;
  std::optional<std::string> sWMTextBackgroundColor;
  std::string sWMTextForegroundColor = kDefaultForegroundColor;
  std::optional<std::string> sImgPath;
  double nWMImgAngle = 30;
  std::int64_t nWMImgPosition = 4;
  double nWMImgRatio = 0.25;
  double nWMImgAlpha = 0.25;
  bool bWMImageRepeat = false;
  std::int64_t nExecuteMode = 0;  // read with readsExtraKeys only
  bool bWMLoginId = false;
  bool bWMIP = false;
  std::optional<std::string> sWMLineNext = kSeparatorSameLine;
  bool bwMMacAddress = false;
  bool isMacWatermarkApplied = true;
  std::string adminDomain;
  bool isMacPrintTime = false;
  std::string dateSeperator = "/";  // read with readsExtraKeys only
  std::optional<std::string> bWMUserName;
  std::optional<std::string> bWMUserID;
  std::optional<std::string> bWMUserEmpNo;
  std::optional<std::string> bWMUserDepartment;
  bool bWMisUserName = false;
  bool bWMisUserID = false;
  bool bWMisUserEmpNo = false;
  bool bWMisUserDepartment = false;

 private:
  // One key of a form, looked up in that form's table of keys (policy_data.cpp). applyLocalKey
  // returns false when the key matches no row.
  bool applyLocalKey(std::string_view key, const boost::json::value& value);
  void applyAdminKey(std::string_view key, const boost::json::value& value, const boost::json::object& policy);
  void lowerCaseProtectList();

  const PolicyDialect* dialect_;
  PolicyEnvironment environment_;
};

// --- Readings of policy values, exposed for tests ---

// The admin form's integer: leading blanks skipped, optional sign, leading decimal digits, read as
// a 32-bit integer (saturating); a text without digits reads 0.
std::int32_t readTextInt32(std::string_view text);
// The admin form's number: the same reading with a decimal fraction and exponent, in single
// precision; a text without a number reads 0.
float readTextFloat(std::string_view text);
// The whole text as a finite decimal single-precision number ("MacAlpha"); absent otherwise.
std::optional<float> parseWholeFloat(std::string_view text);
// Opacity of an admin "MacAlpha" transparency level: 1.003937 - v/254 in single precision,
// 0.5 when the value is not a number.
float macAlphaOpacity(const boost::json::value& value, std::string* printed = nullptr);

// Lower case of ASCII letters (bundle identifiers are ASCII).
std::string asciiLower(std::string_view text);

}  // namespace watermark
