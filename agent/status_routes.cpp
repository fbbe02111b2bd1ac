// The status routes of the local web service: the installed Citrix client's version and the MAC
// address. They keep no state and never touch the ServerModule.
//
// The client's version: the short version (CFBundleShortVersionString) of a bundle registered under
// the client's identifier; without one, that of the Linux client, from its package or its install
// folder (agent/citrix_client.h).
#include "agent/admin_http_request_data.h"
#include "agent/citrix_client.h"
#include "agent/json_values.h"
#include "agent/telegraph_object.h"
#include "platform/log.h"
#include "platform/property_list.h"

namespace wardhost {
namespace {

constexpr const char* kCitrixClientIdentifier = "com.citrix.receiver.nomas";
constexpr std::size_t kMaxInfoPlistBytes = 1 << 20;

platform::http::Response oneKeyReply(const char* key, const std::string& value) {
  platform::http::Response response;
  response.body = compactJson(PolicyDictionary{{key, value}});
  return response;
}

// A property-list value as text: strings as they are, numbers in decimal, booleans as 1 or 0.
std::string valueText(const platform::PropertyListDictionary::Value& value) {
  if (const auto* text = std::get_if<std::string>(&value)) return *text;
  if (const auto* integer = std::get_if<std::int64_t>(&value)) return std::to_string(*integer);
  if (const auto* flag = std::get_if<bool>(&value)) return *flag ? "1" : "0";
  return compactJson(boost::json::value(std::get<double>(value)));
}

}  // namespace

platform::http::Response TelegraphObject::checkProgramVersion(const platform::http::Request&) {
  platform::print("[Pellux] programVersionChecking");
  std::optional<std::string> version;
  if (const auto bundle = services_.workspace.applicationPathForBundleIdentifier(kCitrixClientIdentifier)) {
    const auto info = platform::readPropertyListDictionary(*bundle + "/Contents/Info.plist", kMaxInfoPlistBytes);
    if (info) {
      if (const auto value = info->value("CFBundleShortVersionString")) version = valueText(*value);
    }
  }
  if (!version) version = citrixClientVersion(services_.citrixClient);
  return oneKeyReply("Version", version.value_or("ERROR"));
}

platform::http::Response TelegraphObject::checkMacAddressInfo(const platform::http::Request&) {
  platform::print("[Pellux] checkMacAddressInfo");
  const std::optional<std::string> mac = macAddressText(services_.identity);
  if (mac) {
    platform::log("[Pellux Server] checkMacAddressInfo - MacAddress : " + *mac);
  } else {
    platform::log("[Pellux Server] checkMacAddressInfo - MacAddress : Not Found");
  }
  return oneKeyReply("Mac", mac.value_or("ERROR"));
}

}  // namespace wardhost
