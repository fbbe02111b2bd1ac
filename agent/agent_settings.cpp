#include "agent/agent_settings.h"

#include <algorithm>
#include <string_view>

#include "agent/crypto/seal_codec.h"
#include "common/shared_settings.h"
#include "platform/http_server.h"
#include "platform/log.h"
#include "platform/settings.h"
#include "platform/text.h"

namespace wardhost {
namespace {

// The entries of a string value: separated by commas, blanks or line breaks (an origin has none).
std::vector<std::string> splitOrigins(std::string_view text) {
  std::vector<std::string> entries;
  std::size_t start = 0;
  while (start < text.size()) {
    const std::size_t end = std::min(text.find_first_of(", \t\r\n", start), text.size());
    if (end > start) entries.emplace_back(text.substr(start, end - start));
    start = end + 1;
  }
  return entries;
}

// "AllowedOrigins": the entries that are origins, canonical and without repeats, at most
// kMaxAllowedOrigins of them; one line names what was left out.
std::optional<std::vector<std::string>> readAllowedOrigins(const platform::Settings& settings) {
  constexpr const char* kKey = "AllowedOrigins";
  std::optional<std::vector<std::string>> entries = settings.stringList(kKey);
  if (!entries) {
    if (settings.isString(kKey)) {
      entries = splitOrigins(*settings.string(kKey));
    } else if (settings.has(kKey)) {
      // Someone meant to restrict the origins: an unusable value restricts them to none rather
      // than opening the service to every page.
      platform::notice("[Pellux Server] AllowedOrigins (" + settings.describe(kKey) +
                       ") is not a list of origins; no page of another origin is served");
      return std::vector<std::string>();
    } else {
      return std::nullopt;
    }
  }
  std::vector<std::string> origins;
  std::string malformedNames;  // the first few, for the log line
  std::size_t malformed = 0;
  std::size_t beyondCap = 0;
  for (const auto& entry : *entries) {
    auto origin = platform::http::canonicalOrigin(entry);
    if (!origin) {
      if (++malformed <= 4) {
        malformedNames += (malformedNames.empty() ? "\"" : ", \"") + platform::escapedForLog(entry, 80) + "\"";
      }
      continue;
    }
    if (std::find(origins.begin(), origins.end(), *origin) != origins.end()) continue;
    if (origins.size() == kMaxAllowedOrigins) {
      ++beyondCap;
      continue;
    }
    origins.push_back(std::move(*origin));
  }
  if (malformed > 0) {
    platform::notice("[Pellux Server] AllowedOrigins: left out " + malformedNames +
                     (malformed > 4 ? " and " + std::to_string(malformed - 4) + " more" : std::string()) +
                     ": not an origin (scheme://host or scheme://host:port, nothing after it)");
  }
  if (beyondCap > 0) {
    platform::notice("[Pellux Server] AllowedOrigins: left out " + std::to_string(beyondCap) + " origins past the first " +
                     std::to_string(kMaxAllowedOrigins));
  }
  if (origins.empty()) {
    platform::notice("[Pellux Server] AllowedOrigins holds no usable origin; no page of another origin is served");
  }
  return origins;
}

}  // namespace

AgentSettings AgentSettings::read(const platform::Settings& settings) {
  AgentSettings agent;
  agent.sealingKey = settings.string(kSealingKeySetting);
  if (auto passphrase = settings.string("TLSPassphrase")) agent.tlsPassphrase = *passphrase;
  agent.challengeAddend = settings.integer("ChallengeAddend");
  agent.answerMarker = settings.string("AnswerMarker").value_or("");
  if (auto port = settings.integer("ServicePort"); port && *port > 0 && *port < 65536) {
    agent.servicePort = static_cast<std::uint16_t>(*port);
  } else if (settings.has("ServicePort")) {
    platform::notice("[Pellux Server] ServicePort " + settings.describe("ServicePort") +
                     " is not a port number (1-65535); using " + std::to_string(agent.servicePort));
  }
  if (auto timeout = settings.integer("AdminRequestTimeout"); timeout && *timeout > 0 && *timeout <= 600000) {
    agent.adminRequestTimeout = std::chrono::milliseconds(*timeout);
  } else if (settings.has("AdminRequestTimeout")) {
    platform::notice("[Pellux Server] AdminRequestTimeout " + settings.describe("AdminRequestTimeout") +
                     " is not a time-out in milliseconds (1-600000); using " +
                     std::to_string(agent.adminRequestTimeout.count()));
  }
  const auto shared = SharedSettings::read(settings);
  agent.applicationsDirectory = shared.applicationsDirectory;
  agent.plugInsDirectory = settings.plugInsDirectory();
  if (!agent.plugInsDirectory && settings.has("PlugInsDirectory")) {
    platform::notice("[Pellux Server] PlugInsDirectory " + settings.describe("PlugInsDirectory") +
                     " is not an absolute folder; using the home folder's Library/Internet Plug-Ins");
  }
  agent.osMajorVersion = shared.osMajorVersion;
  agent.systemExtensionUnit = settings.string("SystemExtensionUnit");
  if (auto folder = settings.string("SystemExtensionsDirectory")) agent.systemExtensionsDirectory = *folder;
  agent.allowedOrigins = readAllowedOrigins(settings);
  return agent;
}

std::optional<std::string> AgentSettings::missingDeploymentSettings() const {
  std::string missing;
  auto add = [&missing](const char* key) { missing += (missing.empty() ? "" : ", ") + std::string(key); };
  if (!sealingKey) add("SealingKey");
  if (!challengeAddend) add("ChallengeAddend");
  if (answerMarker.empty()) add("AnswerMarker");
  if (missing.empty()) return std::nullopt;
  return "[Pellux Server] Deployment settings not set: " + missing +
         ". Sealed commands and the default policy need them; a deployer sets them in "
         "/etc/wardhost/com.kalvori.localwardhost.plist with wardhost-settings";
}

}  // namespace wardhost
