// A throw-away module for the watchdog tests, installed as the bundle of a module whose own program
// is not part of these tests (Shotblock, Browguard): it runs until killed. With
// STANDIN_COMPANION=<identifier>:<executable relative to the install directory> it keeps that
// companion running the way the capture guard does: every 0.4 s, when no application with exactly
// that identifier runs, it ends itself if the stop marker (the file "a" in its install directory)
// exists, and otherwise starts the companion with its own arguments after the program path.
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "platform/bundle.h"
#include "platform/files.h"
#include "platform/process_info.h"
#include "platform/process_launcher.h"
#include "platform/workspace.h"

int main() {
  const char* companion = std::getenv("STANDIN_COMPANION");
  const std::string companionEntry = companion ? companion : "";
  const auto colon = companionEntry.find(':');
  if (colon == std::string::npos) {
    for (;;) ::pause();
  }
  const std::string identifier = companionEntry.substr(0, colon);
  const auto& bundle = platform::mainBundle();
  const std::string install = platform::installDirectoryOf(bundle.bundlePath.value_or(bundle.executablePath));
  const std::string executable = install + "/" + companionEntry.substr(colon + 1);
  const std::string marker = install + "/a";
  auto arguments = platform::processArguments();
  if (!arguments.empty()) arguments.erase(arguments.begin());

  auto& workspace = platform::Workspace::shared();
  auto& files = platform::FileManager::shared();
  for (;;) {
    std::this_thread::sleep_for(std::chrono::milliseconds(400));
    if (!workspace.runningApplicationsWithBundleIdentifier(identifier).empty()) continue;
    if (files.fileExists(marker)) return 0;
    if (files.fileExists(executable)) platform::ProcessLauncher::shared().launch(executable, arguments);
  }
}
