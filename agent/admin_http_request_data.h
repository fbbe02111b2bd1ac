// AdminHTTPRequestData: the workstation's identity as the administration server is told it, gathered
// once at construction over the platform's identity routines (platform/identity.h).
#pragma once

#include <optional>
#include <string>

#include "agent/policy_dictionary.h"
#include "platform/identity.h"

namespace wardhost {

class AdminHTTPRequestData {
 public:
  // The identity alone (the MAC status route): `requestJSON` stays empty.
  explicit AdminHTTPRequestData(const platform::IdentitySources& sources);
  // From the "admin" connection object of a page: "url", "company", "domain", "id" and "hostName"
  // are read (a value that is not text counts as absent); `ip` and `mac` are always measured.
  // Fills `requestJSON` with "module", "moduleVersion", "company", "hostName", "id", "domain", "ip"
  // and "mac", all texts.
  AdminHTTPRequestData(const PolicyDictionary& _connectionInfo, std::string _moduleVersion,
                       const platform::IdentitySources& sources);

  PolicyDictionary requestJSON;
  std::string module = "TM";
  std::string url;
  std::string moduleVersion;
  std::string company;
  std::string domain;
  // After construction these four always hold a value.
  std::optional<std::string> id;
  std::optional<std::string> hostName;
  std::optional<std::string> ip;
  std::optional<std::string> mac;

 private:
  void measure(const std::optional<std::string>& givenId, const std::optional<std::string>& givenHostName,
               const platform::IdentitySources& sources);
};

// The MAC text every consumer of the agent reports: the primary wired address, or none.
std::optional<std::string> macAddressText(const platform::IdentitySources& sources);

}  // namespace wardhost
