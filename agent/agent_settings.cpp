#include "agent/agent_settings.h"

#include "agent/crypto/seal_codec.h"
#include "platform/log.h"
#include "platform/settings.h"

namespace wardhost {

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
  agent.applicationsDirectory = settings.applicationsDirectory();
  agent.plugInsDirectory = settings.plugInsDirectory();
  if (!agent.plugInsDirectory && settings.has("PlugInsDirectory")) {
    platform::notice("[Pellux Server] PlugInsDirectory " + settings.describe("PlugInsDirectory") +
                     " is not an absolute folder; using the home folder's Library/Internet Plug-Ins");
  }
  agent.osMajorVersion = settings.osMajorVersion();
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
