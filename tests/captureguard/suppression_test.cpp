// The suppression passes both capture guards share, driven once over the guard rig with each
// guard's lines: what they kill, wipe and start is the same, and each guard logs exactly its own
// lines (Browguard none).
#include "captureguard/suppression.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "captureguard/browguard/browguard_delegate.h"
#include "captureguard/shotblock/shotblock_delegate.h"
#include "tests/captureguard/guard_fakes.h"
#include "tests/support/log_lines.h"

namespace {

const bool kLogsCaptured = testsupport::captureLogLines("captureguard_test");

const std::string kInstall = "/home/u/Library/Internet Plug-Ins";
const std::string kHorizon = "com.vmware.horizon";
const std::string kTool = "org.example.capture";
const std::string kRemote = "org.example.remote";

// The messages of the guard's diagnostic lines ("DEBUG <function>:<line> - <message>").
std::vector<std::string> diagnosticMessages(const testsupport::LogReader& reader) {
  std::vector<std::string> messages;
  for (const auto& line : reader.lines()) {
    if (line.find("DEBUG ") == std::string::npos) continue;
    const auto dash = line.find(" - ");
    messages.push_back(dash == std::string::npos ? line : line.substr(dash + 3));
  }
  return messages;
}

TEST(Suppression, EachGuardsPassesDoTheSameAndLogTheirOwnLines) {
  ASSERT_TRUE(kLogsCaptured);
  const struct {
    const char* guard;
    const captureguard::SuppressionLines& lines;
    std::vector<std::string> logged;
  } cases[] = {
      {"Shotblock", shotblock::kSuppressionLines,
       {"[Pellux Capture] captureAppKill",
        // The protected application to the front, a copy there, then the editor to the front.
        "[Pellux Capture] appliaction Active", "[Pellux Capture] appliaction DeActive",
        "_protectAppList : (com.vmware.horizon)", "runApp : com.vmware.horizon",
        "[Pellux Capture] changeCount : <copied>",
        "[Pellux Capture] appliaction Active",
        "[Pellux Capture] checkRemoteApp - terminate remote app", "[Pellux Capture] checkRemoteApp - launch Haltnote",
        "[Pellux Capture] enableShortcut"}},
      {"Browguard", browguard::kSuppressionLines, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.guard);
    guardtest::GuardFakes fakes;
    auto services = fakes.services(c.guard, kInstall, {}, {}, {});
    captureguard::Suppressor suppressor(services, c.lines);
    suppressor.protectAppList = {kHorizon};
    suppressor.captureAppList = {kTool};
    suppressor.remoteAppList = {kRemote};
    fakes.files.existing.insert(kInstall + captureguard::kAlertExecutable);
    const auto horizon = fakes.workspace.add(kHorizon);
    const auto editor = fakes.workspace.add("org.example.editor");
    fakes.workspace.add(kTool);
    fakes.workspace.add(kRemote);
    const testsupport::LogReader reader;

    suppressor.captureAppKill();
    EXPECT_EQ(fakes.workspace.terminatedIdentifiers(), std::vector<std::string>{kTool});
    EXPECT_EQ(fakes.pasteboard.clears, 1) << "one clear per capture tool";

    suppressor.observeActivation();
    fakes.active.activate(horizon);
    fakes.pasteboard.write();
    const std::string copied = std::to_string(fakes.pasteboard.changeCount());
    fakes.active.activate(editor);
    EXPECT_EQ(fakes.pasteboard.clears, 2) << "what was copied in the protected application is wiped";

    suppressor.checkRemoteApp();
    EXPECT_EQ(fakes.workspace.terminatedIdentifiers(), (std::vector<std::string>{kTool, kRemote}));
    EXPECT_EQ(fakes.pasteboard.clears, 3);
    EXPECT_EQ(fakes.launcher.launchedPaths(), std::vector<std::string>{kInstall + captureguard::kAlertExecutable});

    suppressor.enablePscHotKey();
    EXPECT_TRUE(fakes.hotKeys.screenshotKeysAre(true));

    auto logged = c.logged;
    for (auto& line : logged) {
      if (const auto at = line.find("<copied>"); at != std::string::npos) line.replace(at, 8, copied);
    }
    EXPECT_EQ(diagnosticMessages(reader), logged);
  }
}

}  // namespace
