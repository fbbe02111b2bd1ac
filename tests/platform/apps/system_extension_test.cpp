// The system-extension stand-in: activation through a delegate on the main loop, installation of
// the bundled extension, its process, and the listing text.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>

#include "apps_fixture.h"
#include "platform/linux/apps/linux_system_extension.h"
#include "platform/process_search.h"
#include "tests/support/fakes/fake_system_extension_manager.h"

using namespace appstest;
using platform::ActivationRequest;
using platform::ActivationResult;
using platform::ExtensionProperties;
using platform::ReplacementAction;
using platform::apps::LinuxSystemExtensionManager;
using platform::apps::SystemExtensionOptions;

namespace {

using RecordingDelegate = fakes::RecordingActivationDelegate;

// Fixture with a host application and an install folder inside a temporary folder. The pid in the
// identifier matters because processes are searched by name over the whole machine: another run of
// these tests must not be found, or killed, in place of this one.
class SystemExtensionTest : public ::testing::Test {
 protected:
  SystemExtensionTest()
      : identifier_("com.example.sentinel" + std::to_string(::getpid())),
        host_(dir_.path() + "/Applications/Wardhost.app"),
        installDir_(dir_.path() + "/Library/SystemExtensions") {
    // Just the host's program folder is made here. The extension's folder appears with
    // bundleExtension(), so a test can leave it out.
    makeFolders(host_ + "/Contents/MacOS");
  }

  ~SystemExtensionTest() override {
    // The manager starts the extension and the tests hold no handle to it, so leftovers are found
    // by name and killed after each test.
    for (pid_t pid : platform::ProcessSearch::shared().findByName(identifier_)) ::kill(pid, SIGKILL);
  }

  // The extension inside the host bundle, in the given version.
  void bundleExtension(const std::string& shortVersion, const std::string& version) {
    // The path does not depend on the version, so a second call overwrites the first bundle. That
    // is how a test offers an update.
    const std::string bundle = host_ + "/Contents/Library/SystemExtensions/" + identifier_ + ".systemextension";
    makeFolders(bundle + "/Contents/MacOS");
    // The executable is named after the identifier; this is the name that running() and the
    // destructor search for.
    writeInfoPlist(bundle, {{"CFBundleIdentifier", identifier_},
                            {"CFBundleExecutable", identifier_},
                            {"CFBundleName", "Sentinel"},
                            {"CFBundleShortVersionString", shortVersion},
                            {"CFBundleVersion", version}});
    writeFile(bundle + "/Contents/MacOS/" + identifier_, readFile(fixtureAppPath()), 0755);
  }

  std::unique_ptr<LinuxSystemExtensionManager> manager(bool privileged = true) {
    SystemExtensionOptions options;
    options.hostBundlePath = host_;
    options.installDirectory = installDir_;
    // The answer is injected, so both branches can be tested whatever user runs the tests. It is
    // captured by value because the manager keeps the function after this call has returned.
    options.isPrivileged = [privileged] { return privileged; };
    return std::make_unique<LinuxSystemExtensionManager>(options);
  }

  // Submits one request and runs the main loop until its delegate heard the end (or approval).
  std::vector<std::string> activate(LinuxSystemExtensionManager& manager,
                                    ReplacementAction answer = ReplacementAction::Replace) {
    // Lives only for this call, while the request refers to it by plain pointer.
    RecordingDelegate delegate;
    delegate.answer = answer;
    auto request = ActivationRequest::activation(identifier_, &delegate);
    manager.submitRequest(request);
    EXPECT_TRUE(delegate.events.empty());  // nothing before the main loop runs
    // A replacement question is only a step on the way, so a last event starting with "replace"
    // keeps the loop running. An approval, a finish or a failure ends it.
    runLoopUntil([&] {
      return !delegate.events.empty() && delegate.events.back().rfind("replace", 0) != 0;
    });
    // The request may outlive this call, and the delegate does not, so the link must be cut before
    // returning.
    request->setDelegate(nullptr);
    return delegate.events;
  }

  std::vector<pid_t> running() { return platform::ProcessSearch::shared().findByName(identifier_); }

  // For versions "1.0/1" of a running extension this gives two stars, a dash for the team, the
  // identifier followed by (1.0/1), the name Sentinel and [activated enabled], separated by tabs.
  // Without a process the stars are missing and the state reads disabled.
  std::string enabledLine(const std::string& versions, bool runs) {
    return std::string(runs ? "*\t*\t" : "\t\t") + "-\t" + identifier_ + " (" + versions + ")\tSentinel\t" +
           (runs ? "[activated enabled]" : "[activated disabled]") + "\n";
  }
  // The count in the heading is fixed, so this fits a listing with exactly one extension.
  std::string listing(const std::string& line) {
    return "1 extension(s)\n--- com.apple.system_extension.endpoint_security\n"
           "enabled\tactive\tteamID\tbundleID (version)\tname\t[state]\n" + line;
  }

  // Must stay ahead of host_ and installDir_: members are initialised in the order of their
  // declaration, and both are built from its path.
  TempDir dir_;
  std::string identifier_;
  std::string host_;
  std::string installDir_;
};

TEST_F(SystemExtensionTest, WithoutPrivilegeTheRequestAwaitsApproval) {
  bundleExtension("1.0", "1");
  auto m = manager(false);
  EXPECT_EQ(activate(*m), std::vector<std::string>{"approval"});
  // Waiting for approval must leave no trace: no process here and no installed extension in the
  // listing below.
  EXPECT_TRUE(running().empty());
  EXPECT_EQ(m->listing(), "0 extension(s)\n");
}

TEST_F(SystemExtensionTest, AMissingExtensionBundleFailsWithAClearError) {
  // Privileged, so the request gets past the approval step and fails on the missing bundle.
  auto m = manager();
  auto events = activate(*m);
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0], "fail The system extension " + identifier_ + " is not in " + host_ +
                           "/Contents/Library/SystemExtensions");
}

TEST_F(SystemExtensionTest, ActivationInstallsAndStartsTheExtensionOnce) {
  bundleExtension("1.0", "1");
  auto m = manager();
  EXPECT_EQ(activate(*m), std::vector<std::string>{"finish 0"});
  ASSERT_TRUE(eventually([&] { return running().size() == 1; }));
  EXPECT_TRUE(m->isRunning(identifier_));
  // The extension is expected in the install folder as a copy of its own, not at its place inside
  // the host bundle.
  EXPECT_EQ(m->installedPath(identifier_), installDir_ + "/" + identifier_ + ".systemextension");
  EXPECT_EQ(m->listing(), listing(enabledLine("1.0/1", true)));

  // Already active in this version: finished again, no second process.
  const pid_t first = running().front();
  EXPECT_EQ(activate(*m), std::vector<std::string>{"finish 0"});
  // The same pid shows that the process was neither doubled nor restarted.
  EXPECT_EQ(running(), std::vector<pid_t>{first});

  ::kill(first, SIGKILL);
  ASSERT_TRUE(eventually([&] { return running().empty(); }));
  EXPECT_FALSE(m->isRunning(identifier_));
  // The end of the process does not uninstall anything: the entry stays and only its state
  // changes.
  EXPECT_EQ(m->listing(), listing(enabledLine("1.0/1", false)));
  // Activation starts it again.
  EXPECT_EQ(activate(*m), std::vector<std::string>{"finish 0"});
  EXPECT_TRUE(eventually([&] { return running().size() == 1; }));
}

TEST_F(SystemExtensionTest, AnotherVersionIsReplacedOnlyWhenTheDelegateSaysSo) {
  bundleExtension("1.0", "1");
  auto m = manager();
  ASSERT_EQ(activate(*m), std::vector<std::string>{"finish 0"});
  ASSERT_TRUE(eventually([&] { return running().size() == 1; }));
  const pid_t old = running().front();

  // Changes the copy inside the host only; the installed one stays at 1.0 until a replacement is
  // allowed.
  bundleExtension("2.0", "2");
  auto canceled = activate(*m, ReplacementAction::Cancel);
  ASSERT_EQ(canceled.size(), 2u);
  EXPECT_EQ(canceled[0], "replace 1.0(1) -> 2.0(2)");
  // rfind with position 0 tests for a beginning, which leaves the rest of the message free.
  EXPECT_EQ(canceled[1].rfind("fail The activation of " + identifier_ + " was canceled", 0), 0u) << canceled[1];
  // A canceled replacement must leave the old process running and, as the listing shows, the old
  // version installed.
  EXPECT_EQ(running(), std::vector<pid_t>{old});
  EXPECT_EQ(m->listing(), listing(enabledLine("1.0/1", true)));

  // The delegate is asked again with the same versions, because the cancel left 1.0 in place.
  EXPECT_EQ(activate(*m), (std::vector<std::string>{"replace 1.0(1) -> 2.0(2)", "finish 0"}));
  // One process with a new pid: the old version has ended and did not stay beside the new one.
  EXPECT_TRUE(eventually([&] { return running().size() == 1 && running().front() != old; }));
  EXPECT_EQ(m->listing(), listing(enabledLine("2.0/2", true)));
}

// Folders and Info.plist files untouched for a while are remembered; a change of their entries
// still shows at once.
TEST_F(SystemExtensionTest, ASettledInstallFolderIsReadAgainWhenItsEntriesChange) {
  bundleExtension("1.0", "1");
  auto m = manager();
  ASSERT_EQ(activate(*m), std::vector<std::string>{"finish 0"});
  ASSERT_TRUE(eventually([&] { return running().size() == 1; }));
  const std::string installed = m->installedPath(identifier_);
  const auto longAgo = std::filesystem::file_time_type::clock::now() - std::chrono::minutes(10);
  // Sets both modification times ten minutes back, so the files count as settled without the test
  // having to wait.
  for (const auto& path : {installed + "/Contents/Info.plist", installDir_}) {
    std::filesystem::last_write_time(path, longAgo);
  }
  EXPECT_EQ(m->listing(), listing(enabledLine("1.0/1", true)));
  EXPECT_EQ(m->listing(), listing(enabledLine("1.0/1", true)));  // from what was remembered

  ::kill(running().front(), SIGKILL);
  ASSERT_TRUE(eventually([&] { return running().empty(); }));
  // No file has changed here, so the running state must be looked up afresh even when the files
  // are remembered.
  EXPECT_EQ(m->listing(), listing(enabledLine("1.0/1", false)));

  // The rename leaves the files inside the bundle as they were and changes only the install
  // folder's own modification time, so that is what must reveal it.
  std::filesystem::rename(installed, installDir_ + "/moved.aside");
  EXPECT_EQ(m->listing(), "0 extension(s)\n");
}

TEST_F(SystemExtensionTest, AClearedDelegateHearsNothing) {
  bundleExtension("1.0", "1");
  auto m = manager(false);
  RecordingDelegate delegate;
  auto request = ActivationRequest::activation(identifier_, &delegate);
  m->submitRequest(request);
  // Cleared after the request was submitted but before the main loop first runs, so a delivery
  // already on its way must be dropped.
  request->setDelegate(nullptr);
  // The condition is never met, so the loop runs for the full 200 milliseconds and gives a late
  // delivery time to show up.
  runLoopUntil([] { return false; }, std::chrono::milliseconds(200));
  EXPECT_TRUE(delegate.events.empty());
  EXPECT_NE(request->description().find(identifier_), std::string::npos);
}

}  // namespace
