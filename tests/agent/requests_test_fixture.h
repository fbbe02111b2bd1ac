// A ServerModule over fakes for the request-side tests: a launcher whose answer depends on the path,
// a workspace and file set the test edits, the sealing key of the stand-in administration server,
// the live identity of the test machine, and a resources folder for the default policy.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>

#include <map>
#include <set>
#include <memory>

#include "agent/server_module.h"
#include "tests/agent/admin_stand_in.h"
#include "tests/agent/agent_test_services.h"
#include "tests/support/fakes/fakes.h"
#include "tests/support/test_support.h"

namespace wardhost {

// Reaches the fields.
class RequestsPeer : public ServerModule {
 public:
  using ServerModule::ServerModule;
  void setFields(const Fields& fields) {
    std::lock_guard lock(mutex_);
    fields_ = fields;
  }
};

namespace test {

// Answers launches by path: a path listed in `missing` fails as ExecutableMissing.
class PathLauncher : public fakes::FakeLauncher {
 public:
  platform::LaunchResult launch(const std::string& path, const std::vector<std::string>& arguments,
                                platform::TerminationHandler onExit) override {
    FakeLauncher::launch(path, arguments, std::move(onExit));
    if (missing.count(path) == 0 && !path.empty()) return started();
    platform::LaunchResult result;
    result.status = path.empty() ? platform::LaunchResult::Status::Failed : platform::LaunchResult::Status::ExecutableMissing;
    return result;
  }
  std::set<std::string> missing;
};

class RequestsTest : public ::testing::Test {
 protected:
  std::string exe(const std::string& name) const {
    return home_.path() + "/Library/Internet Plug-Ins/" + name + ".app/Contents/MacOS/" + name;
  }

  RequestsPeer& module() {
    if (!module_) {
      agent_.services.resourcesPath = resources_.path();
      agent_.settings.challengeAddend = 7;
      agent_.settings.answerMarker = "QzR";
      module_ = std::make_unique<RequestsPeer>(agent_.services);
    }
    return *module_;
  }
  // Writes DefaultPolicy.strings holding `json`, sealed independently.
  void writeDefaultPolicy(const std::string& json) {
    testsupport::writeFile(resources_.file("DefaultPolicy.strings"), utf16leWithMark(independentSeal(json)));
  }
  // "path arg" of each launch, in order.
  std::vector<std::string> launches() const {
    std::vector<std::string> out;
    for (const auto& l : launcher_.launches) {
      out.push_back(l.path.substr(l.path.rfind('/') + 1) + " " + (l.arguments.size() == 1 ? l.arguments[0] : "<args>"));
    }
    return out;
  }

  testsupport::TempDir resources_;
  testsupport::TempDir home_;
  fakes::FakeWorkspace workspace_;
  PathLauncher launcher_;
  fakes::FakeSystemExtensionManager extensions_;
  fakes::FakeFiles files_;
  TestAgentServices agent_{workspace_,
                          launcher_,
                          extensions_,
                          home_.path(),
                          {.files = &files_,
                           .processSearch = &platform::ProcessSearch::shared(),
                           .httpClient = &platform::http::HttpClient::shared()},
                          kAdminTestKey};
  std::unique_ptr<RequestsPeer> module_;
};

}  // namespace test
}  // namespace wardhost
