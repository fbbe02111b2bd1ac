// The agent's own keys of the deployment's settings, read once at start. The platform offers lookups
// by key; the agent owns the names, types, defaults and checks of the keys it uses.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace platform {
class Settings;
}

namespace wardhost {

// The whole exchange with the administration server, connection included, ends within this time
// unless the settings say otherwise.
inline constexpr std::chrono::milliseconds kAdminRequestTimeout{10000};

// The most entries of AllowedOrigins taken; the rest are left out (and logged).
inline constexpr std::size_t kMaxAllowedOrigins = 64;

struct AgentSettings {
  std::optional<std::string> sealingKey;         // "SealingKey": 16 ASCII digits; never logged
  std::string tlsPassphrase = "quillop";         // "TLSPassphrase": of certificate10y.p12; never logged
  std::optional<std::int64_t> challengeAddend;   // "ChallengeAddend": added to a sealed command's check
  std::string answerMarker;                      // "AnswerMarker": prefix of a sealed command's answer
  std::uint16_t servicePort = 52773;             // "ServicePort": 1-65535, anything else is the default
  std::string applicationsDirectory = "/Applications";  // "ApplicationsDirectory": where Wardhost.app belongs
  // "PlugInsDirectory": the folder of the module, companion and alert bundles and of the stop
  // markers (an installed package's is shared by every user); none: the home folder's
  std::optional<std::string> plugInsDirectory;
  int osMajorVersion = 14;                       // "OSMajorVersion": the system's major version as seen here
  // "SystemExtensionUnit": the sentinel's system unit (an installed package's); none or empty: the
  // stand-in, which installs copies into "SystemExtensionsDirectory"
  std::optional<std::string> systemExtensionUnit;
  std::string systemExtensionsDirectory = "/Library/SystemExtensions";
  // "AdminRequestTimeout": milliseconds, 1-600000; how long one exchange with the administration
  // server may take, connection included
  std::chrono::milliseconds adminRequestTimeout = kAdminRequestTimeout;
  // "AllowedOrigins": the origins ("https://portal.example.com") whose pages may reach the service,
  // in platform::http::canonicalOrigin's form; an array of strings, or one string with the origins
  // separated by commas or blanks. None (unset): every origin. Entries that are no origin, and those
  // past kMaxAllowedOrigins, are left out and logged; a value of another type allows no origin.
  std::optional<std::vector<std::string>> allowedOrigins;

  static AgentSettings read(const platform::Settings& settings);

  // One line naming the deployment's settings that are absent (the sealing key, the challenge
  // addend and the answer marker), what goes without them and where to set them; none when all are
  // set. Never holds a value.
  std::optional<std::string> missingDeploymentSettings() const;
};

}  // namespace wardhost
