/*
 * Gathers the identity the agent reports: user, host name, IP address and MAC. Both constructors
 * fill it through measure(), which prefers an id and host name handed in and substitutes a
 * fallback for a missing host name, address or MAC. The constructor taking a connection object
 * reads the page's texts first and packs everything into requestJSON last, because that step
 * dereferences the optionals measure() sets.
 */
#include "agent/admin_http_request_data.h"

#include "agent/json_values.h"
#include "platform/log.h"

namespace wardhost {
namespace {

// The IPv4 address, reporting each interface whose address could not be converted.
std::string ipAddress(const platform::IdentitySources& sources) {
  const platform::IPAddressLookup lookup = platform::findIPAddress(sources);
  // Skipped interfaces are only reported; another one may still have supplied the address.
  for (const auto& skipped : lookup.skipped) {
    platform::print("Error getting IP address: " + std::to_string(skipped.code));
    platform::log("[Pellux Server] Failed To getting IP Address");
  }
  if (!lookup.address) return platform::kLoopbackAddress;
  platform::print("IPAddress result: " + *lookup.address);
  return *lookup.address;
}

}  // namespace

std::optional<std::string> macAddressText(const platform::IdentitySources& sources) {
  return platform::getMacAddress_AsString(sources);
}

AdminHTTPRequestData::AdminHTTPRequestData(const platform::IdentitySources& sources) {
  measure(std::nullopt, std::nullopt, sources);
}

AdminHTTPRequestData::AdminHTTPRequestData(const PolicyDictionary& _connectionInfo, std::string _moduleVersion,
                                           const platform::IdentitySources& sources)
    : moduleVersion(std::move(_moduleVersion)) {
  url = textMember(_connectionInfo, "url").value_or("");
  company = textMember(_connectionInfo, "company").value_or("");
  domain = textMember(_connectionInfo, "domain").value_or("");
  measure(textMember(_connectionInfo, "id"), textMember(_connectionInfo, "hostName"), sources);
  requestJSON = PolicyDictionary{
      {"module", module}, {"moduleVersion", moduleVersion}, {"company", company}, {"hostName", *hostName},
      {"id", *id},        {"domain", domain},               {"ip", *ip},           {"mac", *mac},
  };
}

void AdminHTTPRequestData::measure(const std::optional<std::string>& givenId,
                                   const std::optional<std::string>& givenHostName,
                                   const platform::IdentitySources& sources) {
  // Only absence is tested, so a given but empty id is kept and the user name is not looked up.
  id = givenId ? *givenId : platform::getCurrentUsername(sources);
  // Must come before the host name, whose fallback dereferences ip.
  ip = ipAddress(sources);
  if (givenHostName) {
    hostName = givenHostName;
  } else {
    const platform::HostnameResult host = platform::systemHostname(sources);
    if (!host.name) {
      platform::log("[Pellux Server] HTTPRequestData - failed to get SystemHostName, " + loggable(host.error));
    }
    // Without a host name the address stands in, so a machine with neither reports the loopback
    // address in both members.
    hostName = host.name ? *host.name : *ip;
  }
  mac = macAddressText(sources).value_or(platform::kZeroMacAddress);
}

}  // namespace wardhost
