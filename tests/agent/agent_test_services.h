// AgentServices for tests: the platform objects a test chooses, fakes for the files, the process
// search, the HTTP client and the web server unless the test names its own (the live ones
// included), default
// settings, a codec (keyless unless a key is given), the live identity sources, and a home
// directory of the test's own. Tests may edit `settings`, `identity` and the plain fields of
// `services` before use.
#pragma once

#include <optional>
#include <string>

#include "agent/agent_services.h"
#include "tests/support/fakes/fake_desktop_extensions.h"
#include "tests/support/fakes/fake_user_trust_store.h"
#include "tests/support/fakes/fake_files.h"
#include "tests/support/fakes/fake_http_client.h"
#include "tests/support/fakes/fake_http_server.h"
#include "tests/support/fakes/fake_process_search.h"
#include "tests/support/fakes/fake_scheduler.h"

namespace wardhost::test {

// The platform objects a test names; TestAgentServices uses its fakes for the others.
struct NamedPlatform {
  platform::FileManager* files = nullptr;
  platform::ProcessSearch* processSearch = nullptr;
  platform::http::HttpClient* httpClient = nullptr;
  platform::http::ServerFactory* servers = nullptr;
};

class TestAgentServices {
 public:
  TestAgentServices(platform::Workspace& workspace, platform::ProcessLauncher& launcher,
                    platform::SystemExtensionManager& extensions, std::string homeDirectory, NamedPlatform named = {},
                    std::optional<std::string> sealingKey = std::nullopt)
      : keys(sealingKey),
        services{workspace,
                 launcher,
                 extensions,
                 crypto,
                 settings,
                 named.files ? *named.files : fakeFiles,
                 named.processSearch ? *named.processSearch : fakeProcessSearch,
                 identity,
                 userTrust,
                 desktopExtensions,
                 named.httpClient ? *named.httpClient : fakeHttpClient,
                 named.servers ? *named.servers : fakeServers,
                 scheduler,
                 std::move(homeDirectory),
                 "/nonexistent",
                 "com.kalvori.localwardhost"} {}

  fakes::FakeFiles fakeFiles;
  fakes::FakeProcessSearch fakeProcessSearch;
  fakes::FakeHttpClient fakeHttpClient;
  fakes::FakeServerFactory fakeServers;
  fakes::FakeScheduler scheduler;  // nothing runs until a test moves its clock
  AgentSettings settings;
  SealingKeySource keys;
  CryptoUtil crypto{keys};
  platform::IdentitySources identity = platform::IdentitySources::system();
  fakes::FakeUserTrustStore userTrust;
  fakes::FakeDesktopExtensions desktopExtensions;
  AgentServices services;
};

}  // namespace wardhost::test
