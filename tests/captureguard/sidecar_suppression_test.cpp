// The mirroring-suppression worker on a fake clock: the run-time rule (killed once it has run seven
// seconds), the restarted successor, the stop checks and their timing, a second start while the
// worker runs, the lookups' result codes.
#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <string>
#include <vector>

#include "captureguard/sidecar_suppression.h"
#include "tests/support/fakes/fake_named_processes.h"
#include "tests/support/fakes/fake_scheduler.h"

namespace {

using namespace std::chrono_literals;
using Kill = fakes::FakeNamedProcesses::Kill;

constexpr const char* kAgent = "SidecarDisplayAgent";
constexpr std::int64_t kT0 = 1000;  // the fake clock's start, in seconds

// The worker on the fake scheduler, run on the test's thread. The clock moves in half seconds (each
// of the worker's pauses is a whole number of them); at each whole second the events the test
// scheduled for it (a restarted process, a stop request) run first, then the worker's round if due.
struct Rig {
  fakes::FakeNamedProcesses processes;
  fakes::FakeScheduler scheduler;
  std::vector<std::string> lines;
  std::multimap<std::int64_t, std::function<void()>> at;  // second after the start -> event
  std::int32_t minimumRunTime;
  captureguard::SidecarSuppressor sidecar{captureguard::SidecarServices{
      .processes = processes,
      .scheduler = scheduler,
      .processNames = {kAgent, "gnome-network-displays"},
      .log = [this](const std::string& line) { lines.push_back(line); },
      .minimumRunTime = minimumRunTime,
  }};

  explicit Rig(std::int32_t minimum = captureguard::kSidecarMinimumRunTime) : minimumRunTime(minimum) {
    processes.now = kT0;
    // A safety net: a worker that never sees a stop ends the test at one minute.
    at.emplace(60, [this] { sidecar.sidecarKillStop(); });
  }
  // Starts the worker and runs it to its end.
  void run() {
    sidecar.sidecarKillStart();
    auto* worker = scheduler.last(fakes::FakeScheduler::Kind::Thread);
    ASSERT_TRUE(worker);
    for (std::int64_t half = 0; worker->valid; ++half) {
      ASSERT_LE(half, 2 * 70) << "the worker never ended";
      processes.now = kT0 + half / 2;
      if (half > 0 && half % 2 == 0) {
        auto [first, last] = at.equal_range(half / 2);
        for (auto it = first; it != last; ++it) it->second();
      }
      scheduler.advance(0.5 * static_cast<double>(half) - scheduler.now());
    }
  }
  std::size_t workers() const { return scheduler.timers.size(); }
  bool logged(const std::string& text) const {
    for (const auto& line : lines) {
      if (line.find(text) != std::string::npos) return true;
    }
    return false;
  }
  std::int64_t second() const { return static_cast<std::int64_t>(scheduler.now()); }
};

TEST(SidecarSuppression, WithoutAMirroringProcessNothingIsKilledAndAStopEndsTheWorker) {
  Rig rig;
  rig.at.emplace(3, [&] { rig.sidecar.sidecarKillStop(); });
  rig.run();
  EXPECT_TRUE(rig.processes.kills.empty());
  EXPECT_EQ(rig.second(), 3) << "seen at the next look, half a second at most";
  EXPECT_GE(rig.processes.finds, 6) << "looked every half second";
  EXPECT_LE(rig.processes.finds, 8);
  EXPECT_TRUE(rig.logged("exit 01"));
  EXPECT_FALSE(rig.sidecar.bRunningSignal);
  EXPECT_EQ(rig.lines.front(), "sidecarKillStart");
  EXPECT_EQ(rig.lines[1], "sidecarKillStart in");
}

TEST(SidecarSuppression, AProcessIsKilledOnceItHasRunTheMinimumTime) {
  struct Case {
    std::int64_t ranFor;
    std::int64_t killedAt;  // seconds after the worker started
    const char* wait;       // the wait line, or null for none
    std::int32_t minimum = captureguard::kSidecarMinimumRunTime;  // the setting's value
  };
  for (const auto& c : {Case{3, 4, "wait : 4"}, Case{0, 7, "wait : 7"}, Case{6, 1, "wait : 1"}, Case{7, 0, nullptr},
                        Case{30, 0, nullptr}, Case{0, 2, "wait : 2", 2}, Case{2, 0, nullptr, 2}}) {
    SCOPED_TRACE(std::to_string(c.ranFor) + " s run, " + std::to_string(c.minimum) + " s minimum");
    Rig rig(c.minimum);
    rig.processes.start(kAgent, 501, c.ranFor);
    rig.at.emplace(c.killedAt + 1, [&] { rig.sidecar.sidecarKillStop(); });
    rig.run();
    ASSERT_EQ(rig.processes.kills, (std::vector<Kill>{{501, kT0 + c.killedAt}}));
    EXPECT_TRUE(rig.logged("runtime : " + std::to_string(c.ranFor)));
    if (c.wait) EXPECT_TRUE(rig.logged(c.wait));
    else EXPECT_FALSE(rig.logged("wait : "));
    EXPECT_TRUE(rig.logged("killed : 501"));
    EXPECT_TRUE(rig.logged("exit 03"));
  }
}

TEST(SidecarSuppression, TheRestartedSuccessorIsKilledInTurnAndNoPidTwiceInARow) {
  Rig rig;
  rig.processes.start(kAgent, 501, 10);
  // The system restarts it two seconds after each kill, under a new pid; the third under the pid of
  // the first (a reused pid is another process and is killed in turn).
  rig.at.emplace(2, [&] { rig.processes.start(kAgent, 502); });
  rig.at.emplace(11, [&] { rig.processes.start("gnome-network-displays", 501); });
  rig.at.emplace(20, [&] { rig.sidecar.sidecarKillStop(); });
  rig.run();
  EXPECT_EQ(rig.processes.kills, (std::vector<Kill>{{501, kT0}, {502, kT0 + 9}, {501, kT0 + 18}}));
}

TEST(SidecarSuppression, AStopDuringTheWaitTakesEffectAfterTheKillAndTheOneSecondPause) {
  Rig rig;
  rig.processes.start(kAgent, 501, 3);
  rig.at.emplace(1, [&] { rig.sidecar.sidecarKillStop(); });
  rig.at.emplace(5, [&] { rig.processes.start(kAgent, 502); });
  rig.run();
  EXPECT_EQ(rig.processes.kills, (std::vector<Kill>{{501, kT0 + 4}}));
  EXPECT_EQ(rig.second(), 5) << "the kill at 4 s, then one second";
  EXPECT_TRUE(rig.logged("exit 03"));
  EXPECT_FALSE(rig.sidecar.bRunningSignal);
}

TEST(SidecarSuppression, ASecondStartWhileTheWorkerRunsOnlyLogs) {
  Rig rig;
  rig.at.emplace(1, [&] {
    rig.sidecar.sidecarKillStop();
    rig.lines.clear();
    rig.sidecar.sidecarKillStart();
    EXPECT_EQ(rig.lines, std::vector<std::string>{"sidecarKillStart"});
    EXPECT_TRUE(rig.sidecar.bStopSignal) << "the pending stop stays";
  });
  rig.run();
  EXPECT_EQ(rig.workers(), 1u);
  EXPECT_EQ(rig.second(), 1);
}

TEST(SidecarSuppression, LookupsKeepTheirResultCodes) {
  Rig rig;
  EXPECT_EQ(rig.sidecar.getSidecarPid(), captureguard::kEmptyOutput);
  rig.processes.unreadable = true;
  EXPECT_EQ(rig.sidecar.getSidecarPid(), captureguard::kNoOutput);
  rig.processes.unreadable = false;
  rig.processes.start("gnome-network-displays", 900, 2);
  rig.processes.start(kAgent, 700, 5);
  EXPECT_EQ(rig.sidecar.getSidecarPid(), 700) << "the first line, as pgrep lists them";
  EXPECT_EQ(rig.sidecar.getSidecarRuntime(700), 5);
  EXPECT_EQ(rig.sidecar.getSidecarRuntime(42), captureguard::kEmptyOutput) << "gone";
  EXPECT_EQ(rig.sidecar.killSidecarPid(700), 0);
  EXPECT_EQ(rig.processes.kills.size(), 1u);
  // A pid the lookup did not find (or found for another process) is not signalled.
  rig.processes.start(kAgent, 701, 9);
  EXPECT_EQ(rig.sidecar.killSidecarPid(701), 0);
  EXPECT_EQ(rig.processes.kills.size(), 1u);
}

TEST(SidecarSuppression, TheSettingNamesTheProcesses) {
  EXPECT_EQ(captureguard::parseProcessNames(" SidecarDisplayAgent, gnome-network-displays ,,deskreen,"),
            (std::vector<std::string>{"SidecarDisplayAgent", "gnome-network-displays", "deskreen"}));
  EXPECT_TRUE(captureguard::parseProcessNames(" , ").empty());
  EXPECT_EQ(captureguard::parseProcessNames(captureguard::kDefaultMirroringProcesses).front(), "SidecarDisplayAgent");
}

}  // namespace
