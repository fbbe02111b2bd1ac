// AgentServices for tests: the platform objects a test chooses, default settings, a keyless codec
// and a home directory of the test's own.
#pragma once

#include <optional>
#include <string>

#include "agent/agent_services.h"

namespace wardhost::test {

class TestAgentServices {
 public:
  TestAgentServices(platform::Workspace& workspace, platform::ProcessLauncher& launcher,
                    platform::SystemExtensionManager& extensions, std::string homeDirectory,
                    platform::FileManager& files = platform::FileManager::shared(),
                    platform::ProcessSearch& processSearch = platform::ProcessSearch::shared())
      : services{workspace, launcher, extensions, crypto, settings, files, processSearch, std::move(homeDirectory),
                 "/nonexistent"} {}

  AgentSettings settings;
  SealingKeySource keys{std::nullopt};
  CryptoUtil crypto{keys};
  AgentServices services;
};

}  // namespace wardhost::test
