// The module launcher and the running check, with real processes started from throw-away bundles
// under a temporary home directory.
#include <gtest/gtest.h>
#include <signal.h>

#include <filesystem>

#include "agent/server_module.h"
#include "tests/agent/agent_test_services.h"
#include "tests/platform/apps/apps_fixture.h"

namespace wardhost {

// Reaches the launcher's private entry point and the fields it reads.
class ServerModulePeer : public ServerModule {
 public:
  using ServerModule::ServerModule;
  using ServerModule::launchModuleByModuleList;
  // Sets both fields under one lock, so that code holding mutex_ never sees a new list with an old
  // policy.
  void setModules(std::vector<std::string> modules, std::string watermarkPolicy) {
    std::lock_guard lock(mutex_);
    fields_.moduleList = std::move(modules);
    fields_.watermarkPolicyString = std::move(watermarkPolicy);
  }
};

namespace {

using appstest::eventually;
namespace fs = std::filesystem;

class ModuleLauncherTest : public ::testing::Test {
 protected:
  void SetUp() override {
    plugins_ = home_.path() + "/Library/Internet Plug-Ins";
    appstest::makeFolders(plugins_);
    ::setenv("FIXTURE_RECORD_DIR", records_.path().c_str(), 1);
  }
  void TearDown() override {
    // Launched modules outlive the call that started them. They are ended here, while the
    // temporary folders still exist; those go later, with the members.
    appstest::killEverythingUnder(home_.path());
    ::unsetenv("FIXTURE_RECORD_DIR");
  }
  ServerModulePeer& module() {
    if (!module_) module_ = std::make_unique<ServerModulePeer>(agent_.services);
    return *module_;
  }
  // The argument vectors recorded by the fixture processes started so far.
  std::vector<std::vector<std::string>> recordedArguments() {
    std::vector<std::vector<std::string>> all;
    for (const auto& entry : fs::directory_iterator(records_.path())) {
      if (entry.path().extension() == ".argv") all.push_back(appstest::splitNul(appstest::readFile(entry.path())));
    }
    return all;
  }

  appstest::TempDir home_;
  appstest::TempDir records_;
  std::unique_ptr<platform::SystemExtensionManager> extensions_ = platform::SystemExtensionManager::create({});
  test::TestAgentServices agent_{platform::Workspace::shared(),
                                 platform::ProcessLauncher::shared(),
                                 *extensions_,
                                 home_.path(),
                                 {.files = &platform::FileManager::shared(),
                                  .processSearch = &platform::ProcessSearch::shared()}};
  std::string plugins_;
  std::unique_ptr<ServerModulePeer> module_;
};

TEST_F(ModuleLauncherTest, StartsTheModuleWithExactlyOneArgumentUnchanged) {
  const std::string exe = appstest::makeFixtureBundle(plugins_, "Filigro", "com.kalvori.Filigro");
  EXPECT_EQ(module().modulePath("watermark"), exe);
  // The first policy has a space and quotes, which a shell would split or strip; the empty one
  // must still arrive as an argument and not vanish.
  for (const std::string& policy : {std::string(R"({"a":"b c","d":[1,2]})"), std::string()}) {
    SCOPED_TRACE(policy);
    const auto before = recordedArguments().size();
    EXPECT_EQ(module().launchModule("watermark", policy), 0);
    // launchModule returns before the child has written its record, hence the wait.
    ASSERT_TRUE(eventually([&] { return recordedArguments().size() == before + 1; }));
  }
  auto records = recordedArguments();
  // The folder is listed in no particular order. Sorted, the record with the empty argument comes
  // first.
  std::sort(records.begin(), records.end());
  EXPECT_EQ(records, (std::vector<std::vector<std::string>>{{exe, ""}, {exe, R"({"a":"b c","d":[1,2]})"}}));
}

TEST_F(ModuleLauncherTest, FailureCodes) {
  // Shotblock is a plain file that is not executable; Browguard is missing.
  appstest::makeFolders(plugins_ + "/Shotblock.app/Contents/MacOS");
  appstest::writeFile(plugins_ + "/Shotblock.app/Contents/MacOS/Shotblock", "#!/bin/sh\n", 0644);
  // A known module whose bundle is missing gives 1001; names that lead to no module give 1000, and
  // "Watermark" shows that case matters.
  const struct {
    const char* module;
    int code;
  } cases[] = {{"brovex", 1001}, {"pellux", 1000}, {"unknown", 1000}, {"", 1000}, {"Watermark", 1000}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.module);
    EXPECT_EQ(module().launchModule(c.module, "{}"), c.code);
  }
}

TEST_F(ModuleLauncherTest, ModuleListStartsEachEntryAndReturnsTheLastCode) {
  appstest::makeFixtureBundle(plugins_, "Filigro", "com.kalvori.Filigro");
  // The unknown entry in the middle must not stop the loop: two processes start.
  module().setModules({"watermark", "nothing", "watermark"}, "{}");
  EXPECT_EQ(module().launchModuleByModuleList(), 0);
  EXPECT_TRUE(eventually([&] { return recordedArguments().size() == 2; }));

  module().setModules({"watermark", "brovex"}, "{}");  // Browguard is missing
  EXPECT_EQ(module().launchModuleByModuleList(), 1001);
  // The unknown name comes last, yet the result stays 1001: an unknown entry leaves the code of
  // the one before it in place. An empty list gives 0.
  module().setModules({"brovex", "nothing"}, "{}");
  EXPECT_EQ(module().launchModuleByModuleList(), 1001);
  module().setModules({}, "{}");
  EXPECT_EQ(module().launchModuleByModuleList(), 0);
}

TEST_F(ModuleLauncherTest, RunningCheckComparesIdentifiersExactly) {
  // Only a lower-case look-alike runs at first.
  const std::string lookalike = appstest::makeFixtureBundle(home_.path() + "/other", "Filigro", "com.kalvori.filigro");
  appstest::Child child(lookalike);
  // Until the workspace lists the look-alike, the negative checks below would pass without proving
  // anything.
  ASSERT_TRUE(eventually([&] {
    return !platform::Workspace::shared().runningApplicationsWithBundleIdentifier("com.kalvori.filigro").empty();
  }));
  EXPECT_FALSE(module().isModuleRunning("watermark"));
  EXPECT_FALSE(module().isModuleRunning("unknown"));

  const std::string exe = appstest::makeFixtureBundle(plugins_, "Filigro", "com.kalvori.Filigro");
  ASSERT_EQ(module().launchModule("watermark", "{}"), 0);
  // The new process needs a moment to appear in the workspace, so a single check could come too
  // early.
  EXPECT_TRUE(eventually([&] { return module().isModuleRunning("watermark"); }));
  EXPECT_FALSE(module().isModuleRunning("pellux"));
}

}  // namespace
}  // namespace wardhost
