// Drives the JSON intake of the four module routes and the reshaping of an administration answer
// with arbitrary bytes, and checks what must hold for any input: no fault, compact JSON of the body
// as boost::json writes it, a 200 answer whose body is a JSON object with a numeric "result" of the
// routes' codes, a reshaped answer that is either a failure or two policy objects with the modules
// "SetProtect" allows.
//
// The first byte picks the target; the rest is the body (or the opened answer text). The
// ServerModule runs over recording fakes: nothing is started, and its administration exchanges are
// cancelled before they begin, so no input reaches the network.
#include <fcntl.h>
#include <unistd.h>

#include <cstddef>
#include <functional>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <set>
#include <string>

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

#include "agent/admin_policy.h"
#include "agent/json_values.h"
#include "agent/server_module.h"
#include "agent/telegraph_object.h"
#include "tests/support/fakes/fake_desktop_extensions.h"
#include "tests/support/fakes/fake_files.h"
#include "tests/support/fakes/fake_http_client.h"
#include "tests/support/fakes/fake_http_server.h"
#include "tests/support/fakes/fake_launcher.h"
#include "tests/support/fakes/fake_process_search.h"
#include "tests/support/fakes/fake_scheduler.h"
#include "tests/support/fakes/fake_system_extension_manager.h"
#include "tests/support/fakes/fake_user_trust_store.h"
#include "tests/support/fakes/fake_workspace.h"

namespace {

constexpr const char* kFuzzKey = "5772156649015328";

[[noreturn]] void fault(const char* what, const std::string& detail = {}) {
  std::fprintf(stderr, "module_routes_fuzz: %s %s\n", what, detail.substr(0, 400).c_str());
  std::abort();
}

struct Agent {
  fakes::FakeWorkspace workspace;
  fakes::FakeLauncher launcher;
  fakes::FakeSystemExtensionManager extensions;
  fakes::FakeFiles files;
  fakes::FakeProcessSearch processSearch;
  wardhost::AgentSettings settings;
  wardhost::SealingKeySource keys{kFuzzKey};
  wardhost::CryptoUtil crypto{keys};
  platform::IdentitySources identity = platform::IdentitySources::system();
  fakes::FakeUserTrustStore userTrust;
  fakes::FakeDesktopExtensions desktopExtensions;
  fakes::FakeHttpClient httpClient;
  fakes::FakeServerFactory servers;
  fakes::FakeScheduler scheduler;
  wardhost::AgentServices services{workspace, launcher, extensions, crypto, settings, files, processSearch, identity, userTrust, desktopExtensions, httpClient, servers, scheduler,
                                   "/nonexistent-home", "/nonexistent-resources", "com.kalvori.localwardhost"};
  wardhost::ServerModule module{services};

  Agent() {
    settings.challengeAddend = 3;
    settings.answerMarker = "Fzz";
    workspace.add("com.kalvori.Filigro");
    workspace.applicationPaths["com.vmware.horizon"] = "/Applications/VMware Horizon Client.app";
    module.cancelAdminRequests();
  }
};

Agent& agent() {
  static Agent* instance = new Agent();  // lives for the whole run
  return *instance;
}

void checkRoute(std::size_t which, const std::string& body) {
  Agent& a = agent();
  using wardhost::PolicyDictionary;
  using Operation = std::function<PolicyDictionary(const PolicyDictionary&, std::string*)>;
  static const Operation operations[] = {
      [](const PolicyDictionary& d, std::string* json) { return agent().module.receiveStartModuleData(d, json); },
      [](const PolicyDictionary& d, std::string* json) { return agent().module.serverEncData(d, json); },
      [](const PolicyDictionary& d, std::string* json) { return agent().module.receiveRunningCheckData(d, json); },
      [](const PolicyDictionary& d, std::string*) { return agent().module.receiveProtectListInstallCheckData(d); },
  };
  static const std::set<std::int64_t> codes[] = {{1, 1000, 1001}, {1, 1000, 1001, 4001, 4002}, {2000, 2001, 2002}, {2000, 2003, 2004}};
  // The agent writes compact JSON itself: it must be what boost::json's serializer writes.
  boost::system::error_code parseError;
  const boost::json::value parsedBody = boost::json::parse(body, parseError);
  if (!parseError && wardhost::compactJson(parsedBody) != boost::json::serialize(parsedBody)) {
    fault("compactJson differs from boost::json::serialize for", body);
  }
  platform::http::Request request;
  request.method = "POST";
  request.body = body;
  const auto response =
      wardhost::TelegraphObject::handleModuleRoute({"start", "request.body : ", which == 0, operations[which]}, request);
  const std::size_t launches = a.launcher.launches.size();
  a.launcher.launches.clear();
  if (response.status != 200) fault("status is not 200");
  boost::system::error_code ec;
  const boost::json::value reply = boost::json::parse(response.body, ec);
  if (ec || !reply.is_object()) fault("reply is not a JSON object:", response.body);
  const auto* result = reply.as_object().if_contains("result");
  if (result == nullptr || !result->is_int64() || codes[which].count(result->as_int64()) == 0) {
    fault("unexpected result:", response.body);
  }
  if (launches > wardhost::kMaxModuleListEntries) fault("more launches than a module list holds");
}

void checkReshape(const std::string& text) {
  const wardhost::AdminAnswer answer = wardhost::reshapeAdminAnswer(text);
  const wardhost::PolicyDictionary list = answer.responsePolicyList();
  if (answer.outcome != wardhost::AdminAnswer::Outcome::Policies) {
    if (!list.empty() || !answer.modules.empty()) fault("a failed answer carries policies");
    return;
  }
  if (list.size() != 2 || !list.at("watermark").is_object() || !list.at("pellux").is_object()) fault("policy list shape");
  if (answer.watermark.at("domain") != "") fault("domain is not empty");
  if (answer.modules.size() > 2) fault("SetProtect enabled more than two modules");
  for (const auto& module : answer.modules) {
    if (module != "watermark" && module != "pellux") fault("unknown module", module);
  }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  // The routes print several lines per request; the fuzzer's own output goes to standard error.
  const int null = ::open("/dev/null", O_WRONLY);
  if (null >= 0) ::dup2(null, STDOUT_FILENO);
  agent();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::string body(reinterpret_cast<const char*>(data) + 1, size - 1);
  const std::size_t which = data[0] % 5;
  if (which < 4) {
    checkRoute(which, body);
  } else {
    checkReshape(body);
  }
  return 0;
}
