#include "watermark/policy_data.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <limits>

#include <boost/json.hpp>

#include "platform/bundle.h"
#include "platform/identity.h"
#include "platform/log.h"
#include "platform/settings.h"

namespace watermark {
namespace json = boost::json;

namespace {

constexpr std::string_view kBlanks = " \t\n\r\v\f";

bool isDigit(char c) { return c >= '0' && c <= '9'; }

// --- Value kinds of the local form. Each gives nothing for a value of another JSON type. ---

// JSON true/false, or the numbers 0 and 1.
std::optional<bool> localBoolean(const json::value& v) {
  if (v.is_bool()) return v.get_bool();
  if (v.is_int64() && (v.get_int64() == 0 || v.get_int64() == 1)) return v.get_int64() == 1;
  if (v.is_uint64() && v.get_uint64() <= 1) return v.get_uint64() == 1;
  if (v.is_double() && (v.get_double() == 0.0 || v.get_double() == 1.0)) return v.get_double() == 1.0;
  return std::nullopt;
}

// A whole JSON number that fits 64 bits; fractions are another kind.
std::optional<std::int64_t> localInteger(const json::value& v) {
  if (v.is_int64()) return v.get_int64();
  if (v.is_uint64() && v.get_uint64() <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
    return static_cast<std::int64_t>(v.get_uint64());
  }
  if (v.is_double()) {
    const double d = v.get_double();
    // 2^63 is exactly representable; anything below it converts without overflow.
    if (std::isfinite(d) && d == std::trunc(d) && d >= -9223372036854775808.0 && d < 9223372036854775808.0) {
      return static_cast<std::int64_t>(d);
    }
  }
  return std::nullopt;
}

std::optional<double> localNumber(const json::value& v) {
  if (v.is_int64()) return static_cast<double>(v.get_int64());
  if (v.is_uint64()) return static_cast<double>(v.get_uint64());
  if (v.is_double()) return v.get_double();
  return std::nullopt;
}

std::optional<std::string> textValue(const json::value& v) {
  if (v.is_string()) return std::string(v.get_string());
  return std::nullopt;
}

// A JSON array of strings only.
std::optional<std::vector<std::string>> textList(const json::value& v) {
  if (!v.is_array()) return std::nullopt;
  std::vector<std::string> list;
  for (const auto& item : v.get_array()) {
    if (!item.is_string()) return std::nullopt;
    list.emplace_back(item.get_string());
  }
  return list;
}

template <typename Number>
std::string numberText(Number n) {
  char buffer[64];
  auto [end, ec] = std::to_chars(buffer, buffer + sizeof buffer, n);
  return ec == std::errc() ? std::string(buffer, end) : std::string("nan");
}

std::string listText(const std::vector<std::string>& list) {
  std::string text = "[";
  for (std::size_t i = 0; i < list.size(); ++i) {
    if (i > 0) text += ", ";
    text += "\"" + list[i] + "\"";
  }
  return text + "]";
}

std::string optionalText(const std::optional<std::string>& text) { return text ? *text : "nil"; }

// Length of the longest decimal number at the start of `text`: digits, an optional fraction and,
// when digits follow it, an exponent. Zero when there are no digits.
std::size_t decimalPrefix(std::string_view text) {
  std::size_t i = 0;
  std::size_t digits = 0;
  while (i < text.size() && isDigit(text[i])) ++i, ++digits;
  if (i < text.size() && text[i] == '.') {
    ++i;
    while (i < text.size() && isDigit(text[i])) ++i, ++digits;
  }
  if (digits == 0) return 0;
  if (i < text.size() && (text[i] == 'e' || text[i] == 'E')) {
    std::size_t j = i + 1;
    if (j < text.size() && (text[j] == '+' || text[j] == '-')) ++j;
    if (j < text.size() && isDigit(text[j])) {
      while (j < text.size() && isDigit(text[j])) ++j;
      i = j;
    }
  }
  return i;
}

// Reads a decimal number (no sign) in single precision; nothing when out of range.
std::optional<float> toFloat(std::string_view digits, bool negative) {
  float value = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  if (ec != std::errc() || end != digits.data() + digits.size() || !std::isfinite(value)) return std::nullopt;
  return negative ? -value : value;
}

}  // namespace

std::int32_t readTextInt32(std::string_view text) {
  std::size_t i = text.find_first_not_of(kBlanks);
  if (i == std::string_view::npos) return 0;
  bool negative = false;
  if (text[i] == '+' || text[i] == '-') negative = text[i++] == '-';
  std::int64_t value = 0;
  constexpr std::int64_t kLimit = static_cast<std::int64_t>(std::numeric_limits<std::int32_t>::max()) + 1;
  for (; i < text.size() && isDigit(text[i]); ++i) {
    value = std::min(value * 10 + (text[i] - '0'), kLimit);
  }
  if (negative) return static_cast<std::int32_t>(-value);
  return static_cast<std::int32_t>(std::min<std::int64_t>(value, std::numeric_limits<std::int32_t>::max()));
}

float readTextFloat(std::string_view text) {
  std::size_t i = text.find_first_not_of(kBlanks);
  if (i == std::string_view::npos) return 0;
  bool negative = false;
  if (text[i] == '+' || text[i] == '-') negative = text[i++] == '-';
  const std::string_view rest = text.substr(i);
  const std::size_t length = decimalPrefix(rest);
  if (length == 0) return 0;
  return toFloat(rest.substr(0, length), negative).value_or(0.0f);
}

std::optional<float> parseWholeFloat(std::string_view text) {
  if (text.empty()) return std::nullopt;
  bool negative = false;
  if (text[0] == '+' || text[0] == '-') {
    negative = text[0] == '-';
    text.remove_prefix(1);
  }
  if (text.empty() || decimalPrefix(text) != text.size()) return std::nullopt;
  return toFloat(text, negative);
}

float macAlphaOpacity(const json::value& value, std::string* printed) {
  std::optional<std::string> text;
  if (value.is_string()) text = std::string(value.get_string());
  else if (value.is_int64()) text = std::to_string(value.get_int64());
  else if (value.is_uint64()) text = std::to_string(value.get_uint64());
  else if (value.is_double()) text = numberText(value.get_double());
  const std::optional<float> level = text ? parseWholeFloat(*text) : std::nullopt;
  if (!level) return 0.5f;
  const float opacity = 1.003937f - *level / 254.0f;
  if (printed) *printed = numberText(opacity);
  return opacity;
}

std::string asciiLower(std::string_view text) {
  std::string lower(text);
  std::transform(lower.begin(), lower.end(), lower.begin(),
                 [](unsigned char c) { return static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c); });
  return lower;
}

PolicyEnvironment PolicyEnvironment::system() {
  PolicyEnvironment environment;
  environment.hostname = []() -> std::optional<std::string> {
    auto result = platform::systemHostname();
    if (!result.name) platform::print("Error: " + result.error);
    return result.name;
  };
  environment.resourcesPath = platform::mainBundle().resourcesPath;
  if (environment.resourcesPath->empty()) environment.resourcesPath.reset();
  environment.brantelDomain = platform::Settings::shared().string("BrantelDomain");
  return environment;
}

WatermarkPolicyData::WatermarkPolicyData(Variant variant, PolicyEnvironment environment)
    : variant_(variant), environment_(std::move(environment)) {
  sWMText = getHostname().value_or("");
  sImgPath = defaultImagePath();
}

std::optional<std::string> WatermarkPolicyData::getHostname() const {
  if (!environment_.hostname) return std::nullopt;
  return environment_.hostname();
}

std::optional<std::string> WatermarkPolicyData::defaultImagePath() const {
  if (!environment_.resourcesPath) return std::nullopt;
  return *environment_.resourcesPath + "/" + kDefaultImageName;
}

void WatermarkPolicyData::logLine(std::string_view filigroText, std::string_view filigreText) const {
  platform::log(variant_ == Variant::Filigro ? filigroText : filigreText);
}

void WatermarkPolicyData::printLine(std::string_view filigroLabel, std::string_view filigreLabel,
                                   std::string_view text) const {
  std::string line(variant_ == Variant::Filigro ? filigroLabel : filigreLabel);
  line += text;
  platform::print(line);
}

void WatermarkPolicyData::lowerCaseProtectList() {
  for (auto& entry : protectAppList) entry = asciiLower(entry);
  platform::print("protectAppList : " + listText(protectAppList));
}

void WatermarkPolicyData::setLocalWatermarkPolicy(const json::object& jsonDictionary) {
  logLine("[Pellux WaterMark] setting LocalPolicy...", "[Pellux Watermark Ex] setting LocalPolicy...");
  platform::print("jsonDictionary count : " + std::to_string(jsonDictionary.size()));
  for (const auto& [key, value] : jsonDictionary) {
    printLine("localPolicy key : ", "protect.key : ", key);
    if (!applyLocalKey(key, value)) platform::print("default!");
  }
  lowerCaseProtectList();
}

// Applies one local key; false when the key matches no row. A value of another kind than the
// row's leaves the field alone, except where the row says otherwise.
bool WatermarkPolicyData::applyLocalKey(std::string_view key, const json::value& value) {
  const bool filigro = variant_ == Variant::Filigro;
  auto setInteger = [&](std::int64_t& field) {
    if (auto n = localInteger(value)) field = *n;
  };
  auto setAngle = [&](double& field) {
    if (auto n = localInteger(value)) field = static_cast<double>(*n);
  };
  auto setNumber = [&](double& field) {
    if (auto n = localNumber(value)) field = *n;
  };
  auto setBoolean = [&](bool& field) {
    if (auto b = localBoolean(value)) field = *b;
  };

  if (key == "text") {
    if (auto text = textValue(value)) {
      platform::print("text : " + *text);
      sWMText = text->empty() ? getHostname() : *text;
    }
  } else if (key == "textAngle") {
    setAngle(nWMTextAngle);
  } else if (key == "textUp") {
    setInteger(nWMTextUp);
  } else if (key == "textDown") {
    setInteger(nWMTextDown);
  } else if (key == "textSize") {
    setNumber(nWMTextSize);
  } else if (key == "textPosition") {
    setInteger(nWMTextPosition);
  } else if (key == "textAlpha") {
    setNumber(nWMTextAlpha);
  } else if (key == "textRepeat") {
    setBoolean(bWMTextRepeat);
  } else if (key == "textModeRepeat") {
    setInteger(bWMTextModeRepeat);
  } else if (key == "textBackgroundColor") {
    sWMTextBackgroundColor = textValue(value);
    if (filigro) platform::print("textBackgroundColor : " + optionalText(sWMTextBackgroundColor));
  } else if (key == "textForegroundColor") {
    if (auto text = textValue(value)) {
      sWMTextForegroundColor = text->empty() ? kDefaultForegroundColor : *text;
      if (filigro) platform::print("textForegroundColor : " + sWMTextForegroundColor);
    }
  } else if (key == "imgPath") {
    if (auto text = textValue(value)) sImgPath = text->empty() ? defaultImagePath() : *text;
  } else if (key == "imgAngle") {
    setAngle(nWMImgAngle);
  } else if (key == "imgPosition") {
    setInteger(nWMImgPosition);
  } else if (key == "imgRatio") {
    setNumber(nWMImgRatio);
  } else if (key == "imgAlpha") {
    setNumber(nWMImgAlpha);
  } else if (key == "imgRepeat") {
    setBoolean(bWMImageRepeat);
  } else if (key == "loginIdVisible") {
    setBoolean(bWMLoginId);
  } else if (key == "ipAddress") {
    setBoolean(bWMIP);
  } else if (key == "macAddress") {
    setBoolean(bwMMacAddress);
  } else if (key == "lineNext") {
    if (auto b = localBoolean(value)) sWMLineNext = *b ? kSeparatorNewLine : kSeparatorSameLine;
  } else if (key == "protectList") {
    if (auto list = textList(value)) {
      for (auto& entry : *list) {
        if (std::find(protectAppList.begin(), protectAppList.end(), entry) == protectAppList.end()) {
          protectAppList.push_back(std::move(entry));
        }
      }
    }
  } else if (key == "executeMode" && filigro) {
    setInteger(nExecuteMode);
  } else if (key == "dateFormat") {
    if (auto text = textValue(value)) {
      platform::print("dateFormat : " + *text);
      sWMTextDataFormat = text->empty() ? kDefaultDateFormat : *text;
    }
  } else if (key == "-nt") {
    setBoolean(bNoExcutePellux);
  } else if (key == "-cp") {
    sPelluxPol = textValue(value);
  } else if (key == "-cl" && filigro) {
    sCaptureList = textValue(value);
  } else {
    return false;
  }
  return true;
}

void WatermarkPolicyData::setAdminWatermarkPolicy(const json::object& policy) {
  logLine("[Pellux WaterMark] setting AdminPolicy...", "[Pellux Watermark Ex] setting AdminPolicy...");
  for (const auto& [key, value] : policy) {
    printLine("AdminPolicy keys : ", "keys : ", key);
    applyAdminKey(key, value, policy);
  }
  lowerCaseProtectList();
}

void WatermarkPolicyData::applyAdminKey(std::string_view key, const json::value& value, const json::object& policy) {
  if (key == "MacAlpha") {
    std::string printed;
    nWMTextAlpha = macAlphaOpacity(value, &printed);
    if (!printed.empty()) printLine("MacAlpha - dividedNum : ", "dividedNum : ", printed);
    return;
  }
  if (key == "protectList") {
    if (auto list = textList(value)) {
      for (const auto& entry : *list) {
        std::string lower = asciiLower(entry);
        if (std::find(protectAppList.begin(), protectAppList.end(), lower) == protectAppList.end()) {
          protectAppList.push_back(std::move(lower));
        }
      }
    }
    return;
  }

  // Every other admin value is a text; anything else is skipped.
  if (!value.is_string()) return;
  const std::string text(value.get_string());
  const std::int64_t integer = readTextInt32(text);
  const double number = static_cast<double>(readTextFloat(text));
  const bool flag = integer > 0;
  auto identityItem = [&](const char* policyKey, const char* missing, std::optional<std::string>& item,
                          bool& shown) {
    const auto* found = policy.if_contains(policyKey);
    item = found && found->is_string() ? std::string(found->get_string()) : std::string(missing);
    shown = flag;
  };

  if (key == "DisplayUserID") {
    bWMLoginId = flag;
  } else if (key == "MacUserIP") {
    bWMIP = flag;
  } else if (key == "MacUserMacAddress") {
    bwMMacAddress = flag;
  } else if (key == "MacWatermarkApplied") {
    isMacWatermarkApplied = flag;
  } else if (key == "MacUserName") {
    identityItem("userName", "name_notFound", bWMUserName, bWMisUserName);
  } else if (key == "MacUserID") {
    identityItem("loginID", "id_notFound", bWMUserID, bWMisUserID);
  } else if (key == "MacUserEmpNo") {
    identityItem("empNo", "empNo_notFound", bWMUserEmpNo, bWMisUserEmpNo);
  } else if (key == "MacUserDepartment") {
    identityItem("departmentName", "departmentName_notFound", bWMUserDepartment, bWMisUserDepartment);
  } else if (key == "MacTextRotateAngle") {
    nWMTextAngle = number;
  } else if (key == "MacText") {
    // An unset or empty Brantel domain matches no policy.
    const auto& brantel = environment_.brantelDomain;
    if (brantel && !brantel->empty() && adminDomain == *brantel) {
      setBrantelWatermark(policy);
    } else {
      sWMText = text;
    }
  } else if (key == "MacTextRepeat") {
    bWMTextRepeat = flag;
  } else if (key == "MacTextPosition") {
    nWMTextPosition = integer;
  } else if (key == "MacTextBackgroundColor") {
    if (!text.empty()) sWMTextBackgroundColor = text;
  } else if (key == "MacTextForegroundColor") {
    if (!text.empty()) sWMTextForegroundColor = text;
  } else if (key == "MacTextSize") {
    nWMTextSize = number;
  } else if (key == "MacLineNext") {
    sWMLineNext = flag ? kSeparatorNewLine : kSeparatorSameLine;
  } else if (key == "MacImagePath") {
    sImgPath = text.empty() ? defaultImagePath() : text;
  } else if (key == "MacImagePosition") {
    nWMImgPosition = integer;
  } else if (key == "MacImageRepeat") {
    bWMImageRepeat = flag;
  } else if (key == "MacImageRotateAngle") {
    nWMImgAngle = number;
  } else if (key == "MacPrintTime") {
    setWatermarkPrintTime(integer);
  } else if (key == "DateSeperator" && variant_ == Variant::Filigro) {
    dateSeperator = text;
  }
  // "A304" ... "A316", "domain" and the identity keys read above are skipped.
}

void WatermarkPolicyData::setBrantelWatermark(const json::object& policy) {
  if (variant_ == Variant::Filigro) platform::log("[Pellux WaterMark] setBrantelWatermark");
  std::string employeeNumber;
  std::string name;
  for (const auto& [key, value] : policy) {
    if (!value.is_string()) continue;
    if (key == "brantel_empNo") employeeNumber = value.get_string();
    if (key == "userName") name = value.get_string();
  }
  const std::string text = employeeNumber + " / " + name + " /";
  printLine("brantelWatermarkText: ", "brantel: ", text);
  sWMText = text;
}

void WatermarkPolicyData::setWatermarkPrintTime(std::int64_t mode) {
  switch (mode) {
    case 1:
      isMacPrintTime = true;
      sWMTextDataFormat = "yyyy/MM/dd";
      break;
    case 2:
      isMacPrintTime = true;
      sWMTextDataFormat = "yyyy/MM/dd HH:mm";
      break;
    case 3:
      sWMTextDataFormat = "yyyy/MM/dd HH:mm:ss";
      break;
    default:
      break;
  }
}

}  // namespace watermark
