// AgentServices for tests: the platform objects a test chooses, default settings, a codec (keyless
// unless a key is given), the live identity sources, and a home directory of the test's own. Tests
// may edit `settings`, `identity` and the plain fields of `services` before use.
#pragma once

#include <optional>
#include <string>

#include "agent/agent_services.h"
#include "tests/support/fakes/fake_user_trust_store.h"

namespace wardhost::test {

class TestAgentServices {
 public:
  TestAgentServices(platform::Workspace& workspace, platform::ProcessLauncher& launcher,
                    platform::SystemExtensionManager& extensions, std::string homeDirectory,
                    platform::FileManager& files = platform::FileManager::shared(),
                    platform::ProcessSearch& processSearch = platform::ProcessSearch::shared(),
                    std::optional<std::string> sealingKey = std::nullopt)
      : keys(sealingKey),
        services{workspace, launcher, extensions, crypto, settings, files, processSearch, identity, userTrust,
                 std::move(homeDirectory), "/nonexistent", "com.kalvori.localwardhost"} {}

  AgentSettings settings;
  SealingKeySource keys;
  CryptoUtil crypto{keys};
  platform::IdentitySources identity = platform::IdentitySources::system();
  fakes::FakeUserTrustStore userTrust;
  AgentServices services;
};

}  // namespace wardhost::test
