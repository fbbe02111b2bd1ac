// The watermark policy model: the local and the administration-server policy forms, each a table of
// key and setter, with the setters of the keys that have rules of their own. Kept in one file so each
// table stands next to the functions it calls.
#include "watermark/policy_data.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <limits>

#include <boost/json.hpp>

#include "platform/bundle.h"
#include "platform/identity.h"
#include "platform/log.h"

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

PolicyEnvironment PolicyEnvironment::system(std::optional<std::string> brantelDomain) {
  PolicyEnvironment environment;
  environment.hostname = []() -> std::optional<std::string> {
    auto result = platform::systemHostname();
    if (!result.name) platform::print("Error: " + result.error);
    return result.name;
  };
  environment.resourcesPath = platform::mainBundle().resourcesPath;
  if (environment.resourcesPath->empty()) environment.resourcesPath.reset();
  environment.brantelDomain = std::move(brantelDomain);
  return environment;
}

WatermarkPolicyData::WatermarkPolicyData(const PolicyDialect& dialect, PolicyEnvironment environment)
    : dialect_(&dialect), environment_(std::move(environment)) {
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

bool WatermarkPolicyData::isBrantelDomain() const {
  // An unset or empty Brantel domain matches no policy.
  const auto& brantel = environment_.brantelDomain;
  return brantel && !brantel->empty() && adminDomain == *brantel;
}

namespace {

using Policy = WatermarkPolicyData;

// A label of the program's dialect followed by `text`.
void printLabelled(const char* label, std::string_view text) {
  std::string line(label);
  line += text;
  platform::print(line);
}

// One key of a policy form and what its value does to the model. `Value` is what the row reads:
// the JSON value itself, or an admin text with its readings.
template <typename Value>
struct KeyRow {
  std::string_view key;
  void (*apply)(Policy&, const Value&);
  bool extra = false;  // read only by a dialect with readsExtraKeys; for another it matches no row
};

// The row of `key`, or null when none matches in this dialect.
template <typename Value, std::size_t N>
const KeyRow<Value>* findRow(const KeyRow<Value> (&rows)[N], std::string_view key, const PolicyDialect& dialect) {
  for (const auto& row : rows) {
    if (row.key == key && (!row.extra || dialect.readsExtraKeys)) return &row;
  }
  return nullptr;
}

// --- The local form. Each setter reads its value kind and leaves the field alone for another. ---

template <auto Field>
void setInteger(Policy& p, const json::value& v) {
  if (auto n = localInteger(v)) p.*Field = *n;
}
// An integer, kept as a float (angles).
template <auto Field>
void setAngle(Policy& p, const json::value& v) {
  if (auto n = localInteger(v)) p.*Field = static_cast<double>(*n);
}
template <auto Field>
void setNumber(Policy& p, const json::value& v) {
  if (auto n = localNumber(v)) p.*Field = *n;
}
template <auto Field>
void setBoolean(Policy& p, const json::value& v) {
  if (auto b = localBoolean(v)) p.*Field = *b;
}
// A value that is not a JSON string makes the field absent.
template <auto Field>
void setTextOrAbsent(Policy& p, const json::value& v) {
  p.*Field = textValue(v);
}

// An empty text means the host name (absent when it cannot be obtained).
void setLocalText(Policy& p, const json::value& v) {
  if (auto text = textValue(v)) {
    platform::print("text : " + *text);
    p.sWMText = text->empty() ? p.getHostname() : *text;
  }
}

void setLocalBackgroundColor(Policy& p, const json::value& v) {
  p.sWMTextBackgroundColor = textValue(v);
  if (p.dialect().printsColors) platform::print("textBackgroundColor : " + optionalText(p.sWMTextBackgroundColor));
}

void setLocalForegroundColor(Policy& p, const json::value& v) {
  if (auto text = textValue(v)) {
    p.sWMTextForegroundColor = text->empty() ? kDefaultForegroundColor : *text;
    if (p.dialect().printsColors) platform::print("textForegroundColor : " + p.sWMTextForegroundColor);
  }
}

// An empty path restores the bundle's own picture.
void setLocalImagePath(Policy& p, const json::value& v) {
  if (auto text = textValue(v)) p.sImgPath = text->empty() ? p.defaultImagePath() : *text;
}

void setLocalLineNext(Policy& p, const json::value& v) {
  if (auto b = localBoolean(v)) p.sWMLineNext = *b ? kSeparatorNewLine : kSeparatorSameLine;
}

// Entries are compared as given; the whole list is lower-cased once every key is applied.
void addLocalProtectList(Policy& p, const json::value& v) {
  if (auto list = textList(v)) {
    for (auto& entry : *list) {
      if (std::find(p.protectAppList.begin(), p.protectAppList.end(), entry) == p.protectAppList.end()) {
        p.protectAppList.push_back(std::move(entry));
      }
    }
  }
}

// An empty format means the default date line.
void setLocalDateFormat(Policy& p, const json::value& v) {
  if (auto text = textValue(v)) {
    platform::print("dateFormat : " + *text);
    p.sWMTextDataFormat = text->empty() ? kDefaultDateFormat : *text;
  }
}

constexpr KeyRow<json::value> kLocalKeys[] = {
    {"text", setLocalText},
    {"textAngle", setAngle<&Policy::nWMTextAngle>},
    {"textUp", setInteger<&Policy::nWMTextUp>},
    {"textDown", setInteger<&Policy::nWMTextDown>},
    {"textSize", setNumber<&Policy::nWMTextSize>},
    {"textPosition", setInteger<&Policy::nWMTextPosition>},
    {"textAlpha", setNumber<&Policy::nWMTextAlpha>},
    {"textRepeat", setBoolean<&Policy::bWMTextRepeat>},
    {"textModeRepeat", setInteger<&Policy::bWMTextModeRepeat>},
    {"textBackgroundColor", setLocalBackgroundColor},
    {"textForegroundColor", setLocalForegroundColor},
    {"imgPath", setLocalImagePath},
    {"imgAngle", setAngle<&Policy::nWMImgAngle>},
    {"imgPosition", setInteger<&Policy::nWMImgPosition>},
    {"imgRatio", setNumber<&Policy::nWMImgRatio>},
    {"imgAlpha", setNumber<&Policy::nWMImgAlpha>},
    {"imgRepeat", setBoolean<&Policy::bWMImageRepeat>},
    {"loginIdVisible", setBoolean<&Policy::bWMLoginId>},
    {"ipAddress", setBoolean<&Policy::bWMIP>},
    {"macAddress", setBoolean<&Policy::bwMMacAddress>},
    {"lineNext", setLocalLineNext},
    {"protectList", addLocalProtectList},
    {"executeMode", setInteger<&Policy::nExecuteMode>, true},
    {"dateFormat", setLocalDateFormat},
    {"-nt", setBoolean<&Policy::bNoExcutePellux>},
    {"-cp", setTextOrAbsent<&Policy::sPelluxPol>},
    {"-cl", setTextOrAbsent<&Policy::sCaptureList>, true},
};

// --- The admin form: two keys read their JSON value, every other key a text. ---

// Read as a transparency level through its text, whatever its JSON type.
void setAdminAlpha(Policy& p, const json::value& v) {
  std::string printed;
  p.nWMTextAlpha = macAlphaOpacity(v, &printed);
  if (!printed.empty()) printLabelled(p.dialect().alphaLabel, printed);
}

void addAdminProtectList(Policy& p, const json::value& v) {
  if (auto list = textList(v)) {
    for (const auto& entry : *list) {
      std::string lower = asciiLower(entry);
      if (std::find(p.protectAppList.begin(), p.protectAppList.end(), lower) == p.protectAppList.end()) {
        p.protectAppList.push_back(std::move(lower));
      }
    }
  }
}

constexpr KeyRow<json::value> kAdminValueKeys[] = {
    {"MacAlpha", setAdminAlpha},
    {"protectList", addAdminProtectList},
};

// An admin text and its readings, with the whole policy for the rows that read other keys.
struct AdminText {
  const std::string& text;
  std::int64_t integer;  // readTextInt32
  double number;         // readTextFloat, widened
  bool flag;             // integer > 0
  const json::object& policy;
};

template <auto Field>
void setFlag(Policy& p, const AdminText& v) {
  p.*Field = v.flag;
}
template <auto Field>
void setAdminInteger(Policy& p, const AdminText& v) {
  p.*Field = v.integer;
}
template <auto Field>
void setAdminNumber(Policy& p, const AdminText& v) {
  p.*Field = v.number;
}
template <auto Field>
void setAdminText(Policy& p, const AdminText& v) {
  p.*Field = v.text;
}
// An empty text changes nothing.
template <auto Field>
void setNonEmptyText(Policy& p, const AdminText& v) {
  if (!v.text.empty()) p.*Field = v.text;
}

// An identity item: its text is the policy's `policyKey` (or `missing`), shown while the flag is on.
void setIdentityItem(std::optional<std::string>& item, bool& shown, const AdminText& v, const char* policyKey,
                     const char* missing) {
  const auto* found = v.policy.if_contains(policyKey);
  item = found && found->is_string() ? std::string(found->get_string()) : std::string(missing);
  shown = v.flag;
}
void setUserName(Policy& p, const AdminText& v) {
  setIdentityItem(p.bWMUserName, p.bWMisUserName, v, "userName", "name_notFound");
}
void setUserID(Policy& p, const AdminText& v) {
  setIdentityItem(p.bWMUserID, p.bWMisUserID, v, "loginID", "id_notFound");
}
void setUserEmpNo(Policy& p, const AdminText& v) {
  setIdentityItem(p.bWMUserEmpNo, p.bWMisUserEmpNo, v, "empNo", "empNo_notFound");
}
void setUserDepartment(Policy& p, const AdminText& v) {
  setIdentityItem(p.bWMUserDepartment, p.bWMisUserDepartment, v, "departmentName", "departmentName_notFound");
}

// The Brantel customer's text is built from the policy's identity keys instead.
void setAdminMainText(Policy& p, const AdminText& v) {
  if (p.isBrantelDomain()) {
    p.setBrantelWatermark(v.policy);
  } else {
    p.sWMText = v.text;
  }
}

void setAdminLineNext(Policy& p, const AdminText& v) {
  p.sWMLineNext = v.flag ? kSeparatorNewLine : kSeparatorSameLine;
}

void setAdminImagePath(Policy& p, const AdminText& v) { p.sImgPath = v.text.empty() ? p.defaultImagePath() : v.text; }

void setAdminPrintTime(Policy& p, const AdminText& v) { p.setWatermarkPrintTime(v.integer); }

// "A304" ... "A316", "domain" and the identity keys read by the rows match no row and are skipped.
constexpr KeyRow<AdminText> kAdminTextKeys[] = {
    {"DisplayUserID", setFlag<&Policy::bWMLoginId>},
    {"MacUserIP", setFlag<&Policy::bWMIP>},
    {"MacUserMacAddress", setFlag<&Policy::bwMMacAddress>},
    {"MacWatermarkApplied", setFlag<&Policy::isMacWatermarkApplied>},
    {"MacUserName", setUserName},
    {"MacUserID", setUserID},
    {"MacUserEmpNo", setUserEmpNo},
    {"MacUserDepartment", setUserDepartment},
    {"MacTextRotateAngle", setAdminNumber<&Policy::nWMTextAngle>},
    {"MacText", setAdminMainText},
    {"MacTextRepeat", setFlag<&Policy::bWMTextRepeat>},
    {"MacTextPosition", setAdminInteger<&Policy::nWMTextPosition>},
    {"MacTextBackgroundColor", setNonEmptyText<&Policy::sWMTextBackgroundColor>},
    {"MacTextForegroundColor", setNonEmptyText<&Policy::sWMTextForegroundColor>},
    {"MacTextSize", setAdminNumber<&Policy::nWMTextSize>},
    {"MacLineNext", setAdminLineNext},
    {"MacImagePath", setAdminImagePath},
    {"MacImagePosition", setAdminInteger<&Policy::nWMImgPosition>},
    {"MacImageRepeat", setFlag<&Policy::bWMImageRepeat>},
    {"MacImageRotateAngle", setAdminNumber<&Policy::nWMImgAngle>},
    {"MacPrintTime", setAdminPrintTime},
    {"DateSeperator", setAdminText<&Policy::dateSeperator>, true},
};

}  // namespace

void WatermarkPolicyData::lowerCaseProtectList() {
  for (auto& entry : protectAppList) entry = asciiLower(entry);
  platform::print("protectAppList : " + listText(protectAppList));
}

void WatermarkPolicyData::setLocalWatermarkPolicy(const json::object& jsonDictionary) {
  platform::log(dialect_->settingLocalPolicy);
  platform::print("jsonDictionary count : " + std::to_string(jsonDictionary.size()));
  for (const auto& [key, value] : jsonDictionary) {
    printLabelled(dialect_->localKeyLabel, key);
    if (!applyLocalKey(key, value)) platform::print("default!");
  }
  lowerCaseProtectList();
}

bool WatermarkPolicyData::applyLocalKey(std::string_view key, const json::value& value) {
  const auto* row = findRow(kLocalKeys, key, *dialect_);
  if (!row) return false;
  row->apply(*this, value);
  return true;
}

void WatermarkPolicyData::setAdminWatermarkPolicy(const json::object& policy) {
  platform::log(dialect_->settingAdminPolicy);
  for (const auto& [key, value] : policy) {
    printLabelled(dialect_->adminKeyLabel, key);
    applyAdminKey(key, value, policy);
  }
  lowerCaseProtectList();
}

void WatermarkPolicyData::applyAdminKey(std::string_view key, const json::value& value, const json::object& policy) {
  if (const auto* row = findRow(kAdminValueKeys, key, *dialect_)) {
    row->apply(*this, value);
    return;
  }
  const auto* row = findRow(kAdminTextKeys, key, *dialect_);
  // Every other admin value is a text; anything else is skipped.
  if (!row || !value.is_string()) return;
  const std::string text(value.get_string());
  const std::int64_t integer = readTextInt32(text);
  row->apply(*this, AdminText{text, integer, static_cast<double>(readTextFloat(text)), integer > 0, policy});
}

void WatermarkPolicyData::setBrantelWatermark(const json::object& policy) {
  if (dialect_->brantelWatermark) platform::log(dialect_->brantelWatermark);
  std::string employeeNumber;
  std::string name;
  for (const auto& [key, value] : policy) {
    if (!value.is_string()) continue;
    if (key == "brantel_empNo") employeeNumber = value.get_string();
    if (key == "userName") name = value.get_string();
  }
  const std::string text = employeeNumber + " / " + name + " /";
  printLabelled(dialect_->brantelLabel, text);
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
