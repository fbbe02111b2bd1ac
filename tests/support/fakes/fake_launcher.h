// A process launcher that starts nothing: it records every call and gives the answers the test set.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "platform/process_launcher.h"

namespace fakes {

class FakeLauncher : public platform::ProcessLauncher {
 public:
  struct Launch {
    std::string path;
    std::vector<std::string> arguments;
    platform::TerminationHandler onExit;  // call it to report the child's end
  };
  struct Run {
    std::string path;
    std::vector<std::string> arguments;
    std::optional<double> timeoutSeconds;
  };

  // Started, pid 1, unless launchAnswer says otherwise.
  static platform::LaunchResult started() {
    platform::LaunchResult result;
    result.status = platform::LaunchResult::Status::Started;
    result.pid = 1;
    return result;
  }

  platform::LaunchResult launch(const std::string& executablePath, const std::vector<std::string>& arguments,
                                platform::TerminationHandler onExit) override {
    launches.push_back({executablePath, arguments, std::move(onExit)});
    return launchAnswer;
  }
  platform::RunOutput runAndRead(const std::string& executablePath, const std::vector<std::string>& arguments,
                                 std::optional<double> timeoutSeconds) override {
    runs.push_back({executablePath, arguments, timeoutSeconds});
    return runAnswer;
  }
  int runShell(const std::string& command) override {
    shellCommands.push_back(command);
    return shellAnswer;
  }

  // The paths of the launches, in order.
  std::vector<std::string> launchedPaths() const {
    std::vector<std::string> paths;
    for (const auto& l : launches) paths.push_back(l.path);
    return paths;
  }

  std::vector<Launch> launches;
  std::vector<Run> runs;
  std::vector<std::string> shellCommands;
  platform::LaunchResult launchAnswer = started();
  platform::RunOutput runAnswer;  // not started, no output
  int shellAnswer = -1;           // the shell did not start
};

}  // namespace fakes
