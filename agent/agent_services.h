// What the agent's objects use of the system. main() fills it with the live platform; tests fill it
// with fakes. Every referenced object outlives the objects it is given to.
#pragma once

#include <optional>
#include <string>

#include "agent/agent_settings.h"
#include "agent/citrix_client.h"
#include "agent/crypto/crypto_util.h"
#include "platform/desktop_extensions.h"
#include "platform/files.h"
#include "platform/http_client.h"
#include "platform/http_server.h"
#include "platform/identity.h"
#include "platform/process_launcher.h"
#include "platform/process_search.h"
#include "platform/scheduler.h"
#include "platform/system_extension.h"
#include "platform/user_trust_store.h"
#include "platform/workspace.h"

namespace wardhost {

struct AgentServices {
  platform::Workspace& workspace;
  platform::ProcessLauncher& launcher;
  platform::SystemExtensionManager& extensions;
  const CryptoUtil& crypto;           // sealed strings under the deployment's key
  const AgentSettings& settings;
  platform::FileManager& files;                // the stop marker, the install location and its copy,
                                               // whether a protected application's bundle exists
  platform::ProcessSearch& processSearch;      // finds the sentinel's process
  const platform::IdentitySources& identity;   // user, host, IP and MAC of the admin request
  platform::UserTrustStore& userTrust;         // the user's browser store, given the machine's authority
  platform::DesktopExtensions& desktopExtensions;  // the desktop shell's extensions (the focus one)
  platform::http::HttpClient& httpClient;      // the exchange with the administration server
  platform::http::ServerFactory& servers;      // makes the web service's server
  platform::Scheduler& scheduler;              // the module check and the listen retries

  std::string homeDirectory;          // the user's; param.txt goes below it
  std::string resourcesPath;          // the agent bundle's resources: TLS files, pages, default policy
  std::optional<std::string> bundleIdentifier;  // the agent's; names its application-support folder
  CitrixClientLocations citrixClient = {};      // where the installed Citrix client's version is read

  // The folder of the module, companion and alert bundles and of the stop marker: the
  // "PlugInsDirectory" setting, else the home folder's "Library/Internet Plug-Ins".
  std::string plugInsDirectory() const {
    return settings.plugInsDirectory.value_or(homeDirectory + "/Library/Internet Plug-Ins");
  }
};

}  // namespace wardhost
