// Vigil's decisions over a fake event source, process search and launcher: the kill flags, the
// classification table in its order, the printed and logged lines, the stop actions and the
// restart.
#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "platform/log.h"
#include "sentinel/app_delegate.h"
#include "sentinel/exit_classifier.h"
#include "tests/support/fakes/fake_launcher.h"
#include "tests/support/fakes/fake_process_events.h"
#include "tests/support/fakes/fake_process_search.h"
#include "tests/support/log_lines.h"
#include "tests/support/test_support.h"

namespace {

using Lines = std::vector<std::string>;
using sentinel::ExitOutcome;
using sentinel::KillFlags;
using sentinel::Module;

const std::string kApplications = "/Applications";
const std::string kAgent = "/Applications/Wardhost.app/Contents/MacOS/Wardhost";
const std::string kFiligro = "/home/u/Library/Internet Plug-Ins/Filigro.app/Contents/MacOS/Filigro";
const std::string kShotblock = "/home/u/Library/Internet Plug-Ins/Shotblock.app/Contents/MacOS/Shotblock";
const std::string kShell = "/usr/bin/bash";
const std::string kSelf = "/Library/SystemExtensions/com.kalvori.localwardhost.Vigil.systemextension/Contents/MacOS/"
                          "com.kalvori.localwardhost.Vigil";

// Initialised before main, so capture is in place before the first test creates a LogReader.
const bool kLogsCaptured = testsupport::captureLogLines("sentinel_unit_test");
using testsupport::LogReader;

TEST(SentinelClassifier, KillFlagsFollowTheSendersPath) {
  // The flags stand in the order Filigro, Shotblock, Wardhost. A name anywhere in the path is
  // enough, so the /opt path sets two of them, while a path with "Wardhost" sets all three.
  const std::vector<std::pair<std::string, KillFlags>> cases = {
      {kAgent, {true, true, true}},
      {kFiligro, {true, false, false}},
      {kShotblock, {false, true, false}},
      {kShell, {false, false, false}},
      {kSelf, {false, false, false}},  // the installed sentinel: "localwardhost" is not "Wardhost"
      {"/opt/FiligroShotblock/tool", {true, true, false}},
  };
  for (const auto& [path, flags] : cases) EXPECT_EQ(sentinel::killFlagsForSender(path), flags) << path;
}

TEST(SentinelClassifier, FirstMatchingRowWins) {
  struct Case {
    std::string path;
    // A raw wait status: 9 and 15 are ends by that signal, 0 is a clean exit, and 256 is exit code
    // 1, which is stored in the second byte.
    int status;
    KillFlags flags;
    // Empty for a path that matches no module; otherwise the module and whether its end was
    // forced.
    std::optional<ExitOutcome> outcome;
  };
  const KillFlags none{};
  const KillFlags byAgent{true, true, true};
  // The path picks the module first. Status 0 is then normal whatever the flags; any other status
  // is normal only if that module's own flag is set. Shotblock with status 9 and flags {true,
  // false, true} is therefore forced, since its own flag is the clear one.
  const std::vector<Case> cases = {
      {kFiligro, 15, byAgent, ExitOutcome{Module::Filigro, false}},
      {kFiligro, 9, {true, false, false}, ExitOutcome{Module::Filigro, false}},
      {kFiligro, 0, none, ExitOutcome{Module::Filigro, false}},
      {kFiligro, 9, none, ExitOutcome{Module::Filigro, true}},
      // The overlay's row comes before the capture guard's: a path with both counts as the overlay.
      {"/x/Filigro/Shotblock", 9, {false, true, false}, ExitOutcome{Module::Filigro, true}},
      {"/x/Filigro/Shotblock", 0, none, ExitOutcome{Module::Filigro, false}},
      {kShotblock, 15, {false, true, false}, ExitOutcome{Module::Shotblock, false}},
      {kShotblock, 0, none, ExitOutcome{Module::Shotblock, false}},
      {kShotblock, 9, {true, false, true}, ExitOutcome{Module::Shotblock, true}},
      {"/x/Shotblock/Wardhost", 256, none, ExitOutcome{Module::Shotblock, true}},
      {kAgent, 15, byAgent, ExitOutcome{Module::Wardhost, false}},
      {kAgent, 0, none, ExitOutcome{Module::Wardhost, false}},
      {kAgent, 9, {true, true, false}, ExitOutcome{Module::Wardhost, true}},
      {kAgent, 256, none, ExitOutcome{Module::Wardhost, true}},
      {kShell, 9, none, std::nullopt},
      {kSelf, 9, none, std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(sentinel::classifyExit(c.path, c.status, c.flags), c.outcome) << c.path << " " << c.status;
  }
}

// The stop actions end the Linux programs of the protected clients, as the alias table names them
// (a path key by its file name, each name once), with the agent between the two clients.
TEST(SentinelStopActions, EndTheClientsByTheirLinuxExecutablesFromTheAliasTable) {
  EXPECT_EQ(vigil::stopProcessNames(), (Lines{"vmware-view", "vmware-remotemks", "Wardhost", "wfica"}));
}

class SentinelTest : public ::testing::Test {
 protected:
  SentinelTest() {
    search_.pidsByName = {
        {"vmware-view", {101, 102}}, {"vmware-remotemks", {103}}, {"Wardhost", {200}}, {"wfica", {300}}};
  }
  void start() { ASSERT_TRUE(delegate_.start()); }
  bool signalProcess(pid_t pid, int signal) {
    signalled_.emplace_back(pid, signal);
    return pid != 102;  // one client has gone by the time it is signalled
  }
  std::vector<std::string> stopLines() const {
    return {"os_log: [Vigil_Log] pkill -f 'vmware-view' : 1 process(es)",
            "os_log: [Vigil_Log] pkill -f 'vmware-remotemks' : 1 process(es)",
            "os_log: [Vigil_Log] pkill -f 'Wardhost' : 1 process(es)",
            "os_log: [Vigil_Log] pkill -f 'wfica' : 1 process(es)"};
  }
  std::vector<std::pair<pid_t, int>> stopSignals() const {
    return {{101, SIGTERM}, {102, SIGTERM}, {103, SIGTERM}, {200, SIGTERM}, {300, SIGTERM}};
  }

  fakes::FakeProcessEventSource events_;
  fakes::FakeProcessSearch search_;
  fakes::FakeLauncher launcher_;
  std::vector<std::pair<pid_t, int>> signalled_;
  sentinel::SentinelServices services_{
      .events = events_,
      .processSearch = search_,
      .launcher = launcher_,
      .signalProcess = [this](pid_t pid, int signal) { return signalProcess(pid, signal); },
      .applicationsDirectory = kApplications,
      .uid = 0,
      .agentUnit = std::nullopt,
      .systemctlPath = "/test/systemctl",
      .userName = [this](uid_t uid) -> std::optional<std::string> {
        const auto found = users_.find(uid);
        return found == users_.end() ? std::nullopt : std::optional(found->second);
      },
  };
  std::map<uid_t, std::string> users_{{0, "root"}, {1000, "alice"}, {1001, "al ice"}};
  vigil::AppDelegate delegate_{services_};
};

TEST_F(SentinelTest, StartFailuresWriteTheirLineAndEndTheProgram) {
  {
    LogReader log;
    events_.createAnswer = -1;
    events_.createReason = "loading eBPF programs needs root";
    EXPECT_FALSE(delegate_.start());
    EXPECT_EQ(log.lines(), Lines{"os_log: [Vigil_Log] Failed to create new ES client: -1 (loading eBPF programs needs root)"});
    // A failed creation ends the start before any subscription is tried.
    EXPECT_EQ(events_.subscribeCalls, 0);
  }
  {
    LogReader log;
    // Lets the creation succeed this time, so the same delegate gets as far as subscribing after
    // its earlier failure.
    events_.createAnswer = 0;
    events_.subscribeAnswer = false;
    events_.subscribeReason = "cannot attach";
    EXPECT_FALSE(delegate_.start());
    EXPECT_EQ(log.lines(), Lines{"os_log: [Vigil_Log] Failed to subscribe to events (cannot attach)"});
  }
}

TEST_F(SentinelTest, SignalsAreLoggedAndOnlyTermAndKillSetTheFlags) {
  start();
  // A reader sees the lines written after its creation, so it is made after start() to leave out
  // anything logged there.
  LogReader log;
  events_.signal(SIGTERM, kAgent);
  EXPECT_EQ(delegate_.killFlags(), (KillFlags{true, true, true}));
  events_.signal(SIGUSR1, kShell);  // another signal: logged, flags stay
  EXPECT_EQ(delegate_.killFlags(), (KillFlags{true, true, true}));
  events_.signal(SIGKILL, kShell);
  EXPECT_EQ(delegate_.killFlags(), KillFlags{});
  // Five lines for each signal, with the flags line last and already showing the new values: the
  // SIGTERM from the agent logs 1, 1, 1 in its own block, and the SIGKILL from the shell logs 0,
  // 0, 0.
  const Lines expected = {
      "print: event signal : 15",
      "print: msg->process->executable->path.data: " + kAgent,
      "os_log: [Vigil_Log] event signal : 15",
      "os_log: [Vigil_Log] msg->process->executable->path.data : " + kAgent,
      "os_log: [Vigil_Log] isFiligroKilled : 1, isShotblockKilled : 1, isWardhostKilled : 1",
      "print: event signal : 10",
      "print: msg->process->executable->path.data: " + kShell,
      "os_log: [Vigil_Log] event signal : 10",
      "os_log: [Vigil_Log] msg->process->executable->path.data : " + kShell,
      "os_log: [Vigil_Log] isFiligroKilled : 1, isShotblockKilled : 1, isWardhostKilled : 1",
      "print: event signal : 9",
      "print: msg->process->executable->path.data: " + kShell,
      "os_log: [Vigil_Log] event signal : 9",
      "os_log: [Vigil_Log] msg->process->executable->path.data : " + kShell,
      "os_log: [Vigil_Log] isFiligroKilled : 0, isShotblockKilled : 0, isWardhostKilled : 0",
  };
  EXPECT_EQ(log.lines(), expected);
}

TEST_F(SentinelTest, TheAgentEndingTheOverlayIsANormalEnd) {
  start();
  // Sets the overlay's flag before its exit arrives; without it, status 15 would count as a forced
  // end.
  events_.signal(SIGTERM, kAgent);
  LogReader log;
  events_.exit(kFiligro, SIGTERM);
  EXPECT_EQ(log.lines(), (Lines{"os_log: [Vigil_Log] " + kFiligro + " exited with 15 signal",
                                "print: " + kFiligro + " exited with 15 signal",
                                "print: 정상적으로 죽인 케이스", "",
                                "os_log: [Vigil_Log] Filigro 정상 종료"}));
  EXPECT_TRUE(signalled_.empty());
  EXPECT_TRUE(launcher_.launches.empty());
}

TEST_F(SentinelTest, AForcedModuleEndStopsClientsAndAgentAndIgnoresTheAgentsEndOnce) {
  start();
  events_.signal(SIGTERM, kAgent);
  events_.signal(SIGKILL, kShell);  // kill -9 from a terminal clears what the agent set
  LogReader log;
  events_.exit(kShotblock, SIGKILL);
  Lines expected = {"os_log: [Vigil_Log] " + kShotblock + " exited with 9 signal",
                    "print: " + kShotblock + " exited with 9 signal", "print: 살려내~~~", ""};
  for (const auto& line : stopLines()) expected.push_back(line);
  expected.push_back("os_log: [Vigil_Log] Shotblock 강제 종료");
  EXPECT_EQ(log.lines(), expected);
  EXPECT_EQ(signalled_, stopSignals());
  EXPECT_EQ(search_.searched, (std::vector<std::string>{"vmware-view", "vmware-remotemks", "Wardhost", "wfica"}));
  EXPECT_TRUE(delegate_.didIKilled());

  LogReader after;
  events_.exit(kShell, 0);  // not a watched process: changes nothing
  events_.exit(kAgent, SIGTERM);  // the end our own stop action caused
  EXPECT_FALSE(delegate_.didIKilled());
  EXPECT_EQ(after.lines(), Lines{});
  EXPECT_TRUE(launcher_.launches.empty());

  events_.exit(kAgent, SIGTERM);  // a second end counts again
  EXPECT_EQ(launcher_.launchedPaths(), std::vector<std::string>{kAgent});
}

TEST_F(SentinelTest, ForcedAgentEndStopsTheClientsAndStartsTheAgentAgain) {
  start();
  // The sender's path contains none of the three names, so every flag is clear when the agent's
  // exit arrives.
  events_.signal(SIGKILL, "/usr/bin/htop");
  LogReader log;
  events_.exit(kAgent, SIGKILL);
  Lines expected = {"os_log: [Vigil_Log] " + kAgent + " exited with 9 signal",
                    "print: " + kAgent + " exited with 9 signal", "print: 살려내~~~", ""};
  for (const auto& line : stopLines()) expected.push_back(line);
  expected.push_back("os_log: [Vigil_Log] Wardhost 강제 종료");
  // The log names the application bundle, while the launcher is given the executable inside it.
  expected.push_back("os_log: [Vigil_Log] /usr/bin/open '/Applications/Wardhost.app'");
  expected.push_back("os_log: [Vigil_Log] 강제종료로 인한 Wardhost 재실행");
  EXPECT_EQ(log.lines(), expected);
  // The agent's 200 is signalled even though its exit was just reported, because the fake search
  // still lists it.
  EXPECT_EQ(signalled_, stopSignals());
  EXPECT_EQ(launcher_.launchedPaths(), std::vector<std::string>{kAgent});
  EXPECT_TRUE(launcher_.launches.front().arguments.empty());
  // The stop actions have signalled the agent here too, yet the mark must not remain: it would
  // make the delegate ignore the next end of the agent it has just restarted.
  EXPECT_FALSE(delegate_.didIKilled());
}

// A second agent (another user's, say) that the stop actions ended is no forced end in turn:
// otherwise each end would end the agent just started, for ever.
TEST_F(SentinelTest, AnAgentTheStopActionsEndedIsNotAForcedEndInTurn) {
  start();
  events_.exit(kAgent, SIGKILL, 0, 199);
  ASSERT_EQ(signalled_, stopSignals());  // pid 200, the other agent, among them
  ASSERT_EQ(launcher_.launchedPaths(), std::vector<std::string>{kAgent});

  LogReader log;
  events_.exit(kAgent, SIGTERM, 0, 200);
  EXPECT_EQ(log.lines(), (Lines{"os_log: [Vigil_Log] " + kAgent + " exited with 15 signal",
                                "os_log: [Vigil_Log] ended by Vigil's own stop actions: not a forced end"}));
  EXPECT_EQ(signalled_, stopSignals());
  EXPECT_EQ(launcher_.launches.size(), 1u);

  events_.exit(kAgent, SIGTERM, 0, 200);  // that pid again, now another process: forced
  EXPECT_EQ(launcher_.launches.size(), 2u);
}

// The lines after the forced end of the agent, and what was started, for each deployment: the
// agent's user unit in the service manager of the user it ran as; without a unit, its executable,
// but only for an agent of the sentinel's own user.
TEST_F(SentinelTest, TheKilledAgentComesBackThroughItsUsersUnitOrAsTheSentinelsOwnUserOnly) {
  struct Start {
    std::string path;
    Lines arguments;
  };
  const std::string restarted = "os_log: [Vigil_Log] 강제종료로 인한 Wardhost 재실행";
  const std::string open = "os_log: [Vigil_Log] /usr/bin/open '/Applications/Wardhost.app'";
  const struct {
    const char* what;
    std::optional<std::string> unit;
    uid_t vigilUid;
    std::optional<uid_t> agentUid;
    std::optional<Start> started;
    Lines lines;  // after the forced-end line
  } cases[] = {
      {"no unit, an agent of the sentinel's user", std::nullopt, 0, 0, Start{kAgent, {}}, {open, restarted}},
      {"no unit, a sentinel run by the agent's user", std::nullopt, 1000, 1000, Start{kAgent, {}}, {open, restarted}},
      {"no unit, a user's agent under a root sentinel", std::nullopt, 0, 1000, std::nullopt,
       {"os_log: [Vigil_Log] Wardhost not started again: it ran as uid 1000, not as Vigil's uid 0, and AgentUnit "
        "names no user unit"}},
      {"no unit, root's agent under a user's sentinel", std::nullopt, 1000, 0, std::nullopt,
       {"os_log: [Vigil_Log] Wardhost not started again: it ran as uid 0, not as Vigil's uid 1000, and AgentUnit "
        "names no user unit"}},
      {"no unit, the agent's user unknown", std::nullopt, 0, std::nullopt, std::nullopt,
       {"os_log: [Vigil_Log] Wardhost not started again: it ran as an unknown user, not as Vigil's uid 0, and "
        "AgentUnit names no user unit"}},
      {"a unit, a user's agent", "wardhost.service", 0, 1000,
       Start{"/test/systemctl", {"--user", "--machine=alice@.host", "start", "wardhost.service"}},
       {"os_log: [Vigil_Log] /test/systemctl --user --machine=alice@.host start wardhost.service", restarted}},
      {"a unit, root's agent", "wardhost.service", 0, 0,
       Start{"/test/systemctl", {"--user", "--machine=root@.host", "start", "wardhost.service"}},
       {"os_log: [Vigil_Log] /test/systemctl --user --machine=root@.host start wardhost.service", restarted}},
      {"a unit, the agent's user unknown", "wardhost.service", 0, std::nullopt, std::nullopt,
       {"os_log: [Vigil_Log] Wardhost not started again: the user it ran as is unknown"}},
      {"a unit, a uid without a user", "wardhost.service", 0, 1002, std::nullopt,
       {"os_log: [Vigil_Log] Wardhost not started again: uid 1002 has no entry in the password database"}},
      {"a unit, a user name that is no plain name", "wardhost.service", 0, 1001, std::nullopt,
       {"os_log: [Vigil_Log] Wardhost not started again: the user name of uid 1001 is not a plain name "
        "(A-Z a-z 0-9 . _ -)"}},
  };
  start();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    services_.agentUnit = c.unit;
    services_.uid = c.vigilUid;
    launcher_.launches.clear();
    LogReader log;
    events_.exit(kAgent, SIGKILL, c.agentUid);
    auto lines = log.lines();
    const auto forced = std::find(lines.begin(), lines.end(), "os_log: [Vigil_Log] Wardhost 강제 종료");
    ASSERT_NE(forced, lines.end());
    EXPECT_EQ(Lines(forced + 1, lines.end()), c.lines);
    if (!c.started) {
      EXPECT_TRUE(launcher_.launches.empty());
      continue;
    }
    ASSERT_EQ(launcher_.launches.size(), 1u);
    EXPECT_EQ(launcher_.launches[0].path, c.started->path);
    EXPECT_EQ(launcher_.launches[0].arguments, c.started->arguments);
  }
}

// systemctl's end is logged with its command line once it has ended; one that cannot start is named.
TEST_F(SentinelTest, TheUnitStartsOutcomeIsLogged) {
  services_.agentUnit = "wardhost.service";
  start();
  events_.exit(kAgent, SIGKILL, 1000);
  ASSERT_EQ(launcher_.launches.size(), 1u);
  ASSERT_TRUE(launcher_.launches[0].onExit);
  const std::string command = "os_log: [Vigil_Log] /test/systemctl --user --machine=alice@.host start wardhost.service";
  const struct {
    int waitStatus;
    std::string line;
  } ends[] = {{0, command + " : exit status 0"}, {5 << 8, command + " : exit status 5"},
              {SIGKILL, command + " : ended by signal 9"}};
  for (const auto& end : ends) {
    LogReader log;
    platform::ProcessExit exit;
    exit.executablePath = "/test/systemctl";
    exit.waitStatus = end.waitStatus;
    launcher_.launches[0].onExit(exit);
    EXPECT_EQ(log.lines(), Lines{end.line});
  }

  launcher_.launches.clear();
  launcher_.launchAnswer.status = platform::LaunchResult::Status::ExecutableMissing;
  launcher_.launchAnswer.errorText = "/test/systemctl: No such file or directory (ENOENT)";
  LogReader log;
  events_.exit(kAgent, SIGKILL, 1000);
  const auto lines = log.lines();
  EXPECT_NE(std::find(lines.begin(), lines.end(), "os_log: [Vigil_Log] " + launcher_.launchAnswer.errorText),
            lines.end());
  EXPECT_EQ(launcher_.launches.size(), 1u) << "tried once, not again";
}

TEST_F(SentinelTest, CleanExitsAndOutsideSignalsInBetween) {
  start();
  // The agent ending by itself: normal, nothing restarted.
  events_.exit(kAgent, 0);
  // An unrelated SIGTERM between the agent's signal and the overlay's exit makes that exit forced.
  events_.signal(SIGTERM, kAgent);
  // Each SIGTERM or SIGKILL replaces all three flags, so this sender, which matches no name, wipes
  // out what the agent set one event earlier.
  events_.signal(SIGTERM, "/usr/lib/systemd/systemd");
  LogReader log;
  events_.exit(kFiligro, SIGTERM);
  const Lines lines = log.lines();
  EXPECT_NE(std::find(lines.begin(), lines.end(), "os_log: [Vigil_Log] Filigro 강제 종료"), lines.end());
  EXPECT_TRUE(launcher_.launches.empty());
  // Exactly one round of signals, which also shows that the agent's clean exit at the start caused
  // none.
  EXPECT_EQ(signalled_, stopSignals());
  // A failed restart is logged, not retried.
  launcher_.launchAnswer.status = platform::LaunchResult::Status::ExecutableMissing;
  launcher_.launchAnswer.errorText = kAgent + ": No such file or directory";
  // The overlay's forced end set didIKilled. Without this exit to use it up, the SIGKILL exit
  // below would be ignored and no restart would be tried.
  events_.exit(kAgent, 0);  // consumed by didIKilled
  LogReader restart;
  events_.exit(kAgent, SIGKILL);
  const Lines restartLines = restart.lines();
  EXPECT_NE(std::find(restartLines.begin(), restartLines.end(),
                      "os_log: [Vigil_Log] " + kAgent + ": No such file or directory"),
            restartLines.end());
  // Counts attempts, including the failed one, so a retry would make it 2.
  EXPECT_EQ(launcher_.launches.size(), 1u);
}

TEST_F(SentinelTest, LostEventsAreLogged) {
  start();
  LogReader log;
  // Built by hand and given only a type and a count, since lost events have no single path or
  // signal to report.
  platform::ProcessEvent lost;
  lost.type = platform::ProcessEvent::Type::Lost;
  lost.count = 3;
  events_.deliver(lost);
  EXPECT_EQ(log.lines(), Lines{"os_log: [Vigil_Log] events lost : 3"});
}

}  // namespace
