#include "watermark/text_composer.h"

#include <algorithm>

#include "platform/identity.h"
#include "platform/log.h"
#include "watermark/policy_data.h"

namespace watermark {

namespace {

// The overlay's IP routine: the platform's lookup, with the lines it prints and logs on the way.
std::string loggedIPAddress() {
  const auto lookup = platform::findIPAddress();
  for (const auto& skipped : lookup.skipped) {
    platform::print("Error getting IP address: " + std::to_string(skipped.code));
    platform::log("[Pellux Server] Failed To getting IP Address");
  }
  if (lookup.address) platform::print("IPAddress result: " + *lookup.address);
  return lookup.address.value_or(platform::kLoopbackAddress);
}

}  // namespace

IdentityTexts IdentityTexts::system(int osMajorVersion) {
  auto sources = platform::IdentitySources::system();
  sources.osMajorVersion = [osMajorVersion] { return osMajorVersion; };
  return IdentityTexts{loggedIPAddress, [sources] { return platform::getMacAddress_AsString(sources); }};
}

std::string repeatedSeparator(const std::string& separator, std::int64_t count) {
  // Clamping comes before the cast to size_t, where a negative count would turn into a huge
  // reservation: -3 gives 0, 5000 gives 1000.
  const std::int64_t times = std::clamp<std::int64_t>(count, 0, kMaxSeparatorRepeat);
  std::string text;
  text.reserve(separator.size() * static_cast<std::size_t>(times));
  for (std::int64_t i = 0; i < times; ++i) text += separator;
  return text;
}

ComposedText composeText(const WatermarkPolicyData& policy, const IdentityTexts& identity) {
  const std::string separator = policy.sWMLineNext.value_or("");
  std::string text = repeatedSeparator(separator, policy.nWMTextDown);
  text += policy.sWMText.value_or("");

  // An absent item adds no separator, so it leaves no gap; a present but empty one still does.
  auto addItem = [&](bool shown, const std::optional<std::string>& item) {
    if (shown && item) text += separator + *item;
  };
  addItem(policy.bWMisUserName, policy.bWMUserName);
  addItem(policy.bWMisUserID, policy.bWMUserID);
  addItem(policy.bWMisUserEmpNo, policy.bWMUserEmpNo);
  addItem(policy.bWMisUserDepartment, policy.bWMUserDepartment);
  // Calling an empty std::function throws, hence the test before each lookup.
  if (policy.bWMIP) {
    text += separator + (identity.ipAddress ? identity.ipAddress() : std::string(platform::kLoopbackAddress));
  }
  if (policy.bwMMacAddress) {
    std::optional<std::string> mac = identity.macAddress ? identity.macAddress() : std::nullopt;
    text += separator + mac.value_or(platform::kZeroMacAddress);
  }

  ComposedText composed;
  // Must be copied before the date line is added. With separator "|", down 1, up 2, text "A" and
  // format "HH:mm", base is "|A" and text "|A|HH:mm||".
  composed.base = text;
  const std::string format = policy.sWMTextDataFormat.value_or("");
  if (!format.empty()) text += separator + format;
  text += repeatedSeparator(separator, policy.nWMTextUp);
  composed.text = std::move(text);
  return composed;
}

std::string textWithDate(const WatermarkPolicyData& policy, const std::string& base, const std::string& date) {
  const std::string separator = policy.sWMLineNext.value_or("");
  return base + separator + date + repeatedSeparator(separator, policy.nWMTextUp);
}

}  // namespace watermark
