// The platform fakes a capture guard's services refer to, and those services over them: the one rig
// the guards' logic tests (and any test that drives a guard) build their delegates from.
#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "captureguard/capture_services.h"
#include "tests/support/fakes/fakes.h"

namespace guardtest {

struct GuardFakes {
  fakes::FakeWorkspace workspace;
  fakes::FakeLauncher launcher;
  fakes::FakeFiles files;
  fakes::FakePasteboard pasteboard;
  fakes::FakeActiveApplications active;
  fakes::FakeHotKeys hotKeys;
  fakes::FakeLocalConnections connections;
  fakes::FakeUrlEvents urlEvents;
  fakes::FakeScheduler scheduler;

  // The services of the guard `program` ("Shotblock", "Browguard") installed as a bundle in
  // `plugInsDirectory`, its identifier "com.kalvori.<program>", started with `arguments`.
  captureguard::CaptureServices services(const std::string& program, const std::string& plugInsDirectory,
                                         std::vector<std::string> arguments,
                                         std::function<void(std::chrono::milliseconds)> block,
                                         std::function<void()> terminateApplication) {
    return captureguard::CaptureServices{
        .workspace = workspace,
        .launcher = launcher,
        .files = files,
        .pasteboard = pasteboard,
        .activeApplications = active,
        .hotKeys = hotKeys,
        .connections = connections,
        .urlEvents = urlEvents,
        .scheduler = scheduler,
        .arguments = std::move(arguments),
        .bundlePath = plugInsDirectory + "/" + program + ".app",
        .bundleIdentifier = "com.kalvori." + program,
        .plugInsDirectory = plugInsDirectory,
        .block = std::move(block),
        .terminateApplication = std::move(terminateApplication),
    };
  }
};

}  // namespace guardtest
