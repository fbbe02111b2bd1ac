// The module-state monitor and the protected-client enforcement, driven tick by tick over fakes. Each
// scenario lists, per tick, every line the tick writes (log and print, in order), the applications
// it force-terminates and the programs it starts.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <functional>
#include <memory>
#include <sstream>

#include "agent/module_monitor.h"
#include "agent/server_module.h"
#include "common/shared_settings.h"
#include "platform/log.h"
#include "platform/settings.h"
#include "tests/agent/agent_test_services.h"
#include "tests/support/fakes/fakes.h"
#include "tests/support/test_support.h"

namespace wardhost {
namespace {

using Outcome = ModuleMonitor::Outcome;
using Lines = std::vector<std::string>;

// The paths below are built from this one, which works because constants in one file are
// initialised in the order they are defined. Keep a constant after those it uses. The rig gives
// the agent the same home and applications folder, so these strings have to equal the paths the
// monitor derives from them.
const std::string kHome = "/home/u";
const std::string kPlugIns = kHome + "/Library/Internet Plug-Ins";
const std::string kApps = "/srv/Applications";
const std::string kStopMarker = kPlugIns + "/a";
const std::string kInstalledAgent = kApps + "/Wardhost.app/Contents/MacOS/Wardhost";
const std::string kAgentSource = kPlugIns + "/Wardhost.app";
const std::string kWatchdog = kPlugIns + "/Hostkeeper.app/Contents/MacOS/Hostkeeper";
const std::string kAlert = kPlugIns + "/VigilAlert.app/Contents/MacOS/VigilAlert";
const std::string kHorizon = "com.vmware.horizon";
const std::string kCitrix = "com.citrix.receiver.icaviewer.mac";
// One spelling serves three places: the row in the extension listing, the name the process search
// is asked for, and the identifier in activation requests. Change the listing text below together
// with it.
const std::string kVigil = "com.kalvori.localwardhost.Vigil";
const std::string kListingEnabled =
    "1 extension(s)\n--- com.apple.system_extension.endpoint_security\n"
    "enabled\tactive\tteamID\tbundleID (version)\tname\t[state]\n"
    "*\t*\t-\tcom.kalvori.localwardhost.Vigil (4.71/4.71)\tVigil\t[activated enabled]\n";

// Every log and print line of this process goes to one file, in the order written; a tick's lines
// are what it appended.
class LogFile {
 public:
  // Built at first use and kept until the process ends, so all tests share one growing log and an
  // offset stays valid from one test to the next.
  static LogFile& instance() {
    static LogFile file;
    return file;
  }
  // Byte count to hand to linesAfter later. Without the flush, lines still buffered would be
  // missing from the count and would show up as part of the next tick.
  std::size_t size() {
    platform::flushLogs();
    return testsupport::readFile(dir_.file("log")).size();
  }
  // "log: text" / "print: text" lines written after `offset`.
  Lines linesAfter(std::size_t offset) {
    platform::flushLogs();
    // The offset must come from an earlier size() call, since substr throws when it lies beyond
    // the end of the text.
    std::istringstream in(testsupport::readFile(dir_.file("log")).substr(offset));
    Lines lines;
    // Cuts through the first "] ", which closes the prefix of the line. Messages such as "[Pellux
    // Server] checkModuleState" hold another "] ", but find stops at the first one, so the message
    // stays whole.
    for (std::string line; std::getline(in, line);) lines.push_back(line.substr(line.find("] ") + 2));
    return lines;
  }

 private:
  LogFile() {
    testsupport::writeSettings(dir_.file("settings.plist"), {{"LogFile", dir_.file("log")}});
    ::setenv("WARDHOST_PREFERENCES", dir_.file("settings.plist").c_str(), 1);
    platform::initLogging("agent_unit_test", wardhost::SharedSettings::read(platform::Settings::shared()).logging);
  }
  testsupport::TempDir dir_;
};

// The agent's monitor over fakes. By default the agent is installed, no watchdog, no alert and no
// sentinel exist, and nothing runs.
struct MonitorRig {
  fakes::FakeWorkspace workspace;
  fakes::FakeLauncher launcher;
  fakes::FakeSystemExtensionManager extensions;
  fakes::FakeProcessSearch search;
  fakes::FakeFiles files;
  test::TestAgentServices agent{workspace, launcher, extensions, kHome, {.files = &files, .processSearch = &search}};
  std::unique_ptr<ServerModule> module;
  std::unique_ptr<ModuleMonitor> monitor;

  MonitorRig() {
    agent.settings.applicationsDirectory = kApps;
    // A scenario that inserts into this set keeps the installed agent; one that assigns to it
    // drops the agent and so sends the tick through the install step.
    files.existing = {kInstalledAgent};
  }
  // Construction waits until the first call, so a scenario can set up fakes and settings before
  // the module and the monitor exist. Later calls return the same monitor, which keeps its state
  // from tick to tick.
  ModuleMonitor& build() {
    if (!monitor) {
      module = std::make_unique<ServerModule>(agent.services);
      monitor = std::make_unique<ModuleMonitor>(agent.services, *module);
    }
    return *monitor;
  }
  // Satisfies both sentinel checks: the listing shows the extension as enabled and the process
  // search finds it. Scenarios that set just one of the two make the other check fail.
  void sentinelInstalledAndRunning() {
    extensions.listingAnswer = kListingEnabled;
    search.pidsByName[kVigil] = {4242};
  }
  // Requests submitted with the ServerModule as their delegate (the monitor's own).
  int activations() const {
    int n = 0;
    for (const auto& request : extensions.submitted) {
      // The comparison adds 0 or 1. The delegate is tested too because the install sequence logs a
      // request whose delegate is an ExtensionManager, and such a request must not count here.
      n += request->identifier() == kVigil && request->delegate() == module.get();
    }
    return n;
  }
};

// What one tick does.
struct Tick {
  // Trailing members can be left out of a scenario's braces. For example, {{}, {}, {kWatchdog}}
  // expects no lines, no terminations, one start, no activation and Continue.
  Lines lines;            // every line, in order; an entry ending in "0x" matches a line that goes on
  Lines terminated = {};  // identifiers force-terminated, in order
  Lines launched = {};    // executables started, in order
  int activations = 0;    // activation requests with the ServerModule as delegate
  Outcome outcome = Outcome::Continue;
};

// Takes the left side by value, so the shared constants stay unchanged. The order is kept:
// kNoWatcher + kNotInstalled gives the three watcher lines followed by the five install lines.
Lines operator+(Lines a, const Lines& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// Expected when the watchdog executable is absent. The first line reports the sighting kept from
// an earlier tick, so it can read true while the second reads false.
const Lines kNoWatcher = {"print: isRunWatchModule : false", "print: moduleURL.path : false",
                          "log: [Pellux Server] checkModuleState - there is no Watcher"};
// Needs both a remembered sighting and an existing executable. With the executable present but no
// sighting, the tick starts the watchdog and writes nothing.
const Lines kSafe = {"print: isRunWatchModule : true", "print: moduleURL.path : true",
                     "log: [Pellux Server] checkModuleState - Safe"};
// The full install sequence. While a request is still pending, a failed installed check writes
// just the first of these lines. The two entries ending in "0x" stand before addresses that differ
// from run to run.
const Lines kNotInstalled = {"log: [Pellux Server] checkModuleState - Vigil Not Installed",
                             "log: Beginning to install the extension", "log: currentRequest : <ActivationRequest 0x",
                             "log: req.delegate : <ExtensionManager: 0x",
                             "os_log: Begin installing the extension \xF0\x9F\x94\x84"};
const std::string kShowAlert = "print: --------Show VigilAlert--------";
// Written once for each client ended by the installed check; the running check has its own text
// below. Two clients therefore give two of these lines in a row.
const std::string kKilledNotInstalled =
    "log: [Pellux Server] checkModuleState - forceTerminate protectApp, Vigil Not Installed";
const std::string kNotRunning = "log: [Pellux Server] checkModuleState - pipe, Vigil is Not Running";
const std::string kKilledNotRunning =
    "log: [Pellux Server] checkModuleState - forceTerminate protectApp, Vigil Not Running";

// An expected "<ActivationRequest 0x" accepts any address after it. Other entries must match to
// the last character, and a bare "0x" is compared exactly as well.
bool matches(const std::string& expected, const std::string& line) {
  const bool prefix = expected.size() > 2 && expected.ends_with("0x");
  return prefix ? line.rfind(expected, 0) == 0 : line == expected;
}

std::string joined(const Lines& lines) {
  std::string text;
  for (const auto& l : lines) text += "  " + l + "\n";
  return text;
}

// The ticks of one scenario run against the same rig and monitor, so each expectation depends on
// what the earlier ticks left behind.
struct Scenario {
  const char* name;
  std::function<void(MonitorRig&)> setup;
  std::vector<Tick> ticks;
  std::function<void(MonitorRig&, std::size_t tick)> afterTick = {};  // changes the world between ticks
};

// Plays a scenario on a fresh rig. The fakes record from construction onwards, so each tick is
// judged by the difference between the records before and after it.
void run(const Scenario& scenario) {
  SCOPED_TRACE(scenario.name);
  MonitorRig rig;
  scenario.setup(rig);
  ModuleMonitor& monitor = rig.build();
  // Fetched before the first tick, because its first use starts logging to the file the
  // expectations are read from.
  LogFile& log = LogFile::instance();
  for (std::size_t i = 0; i < scenario.ticks.size(); ++i) {
    SCOPED_TRACE("tick " + std::to_string(i + 1));
    const Tick& expected = scenario.ticks[i];
    const std::size_t offset = log.size();
    const auto terminatedBefore = rig.workspace.terminated.size();
    const auto launchedBefore = rig.launcher.launches.size();
    const int activationsBefore = rig.activations();

    EXPECT_EQ(monitor.checkModuleState(), expected.outcome);

    const Lines lines = log.linesAfter(offset);
    // The sizes are compared first, and the loop stops at the first mismatch, so neither list is
    // read past its end. A single failure message then shows both lists in full.
    bool same = lines.size() == expected.lines.size();
    for (std::size_t k = 0; same && k < lines.size(); ++k) same = matches(expected.lines[k], lines[k]);
    EXPECT_TRUE(same) << "expected:\n" << joined(expected.lines) << "written:\n" << joined(lines);
    const Lines terminated = rig.workspace.terminatedIdentifiers();
    // Skips the entries recorded before this tick. The list is held in a named variable so that
    // both iterators belong to the same vector.
    EXPECT_EQ(Lines(terminated.begin() + static_cast<long>(terminatedBefore), terminated.end()), expected.terminated);
    const Lines launched = rig.launcher.launchedPaths();
    EXPECT_EQ(Lines(launched.begin() + static_cast<long>(launchedBefore), launched.end()), expected.launched);
    EXPECT_EQ(rig.activations() - activationsBefore, expected.activations);
    // Called after the tick's checks with a number counted from 1, so "tick == 2" changes what the
    // third tick sees. The test for an empty function is needed because calling one throws.
    if (scenario.afterTick) scenario.afterTick(rig, i + 1);
  }
}

// Versions 11 and 12 pin the system limit from both sides. The second tick of the version 11 case
// expects no line, so the reason is logged once although the outcome stays EndAgent.
TEST(ModuleMonitor, EndingTheAgent) {
  const Scenario scenarios[] = {
      {"stop marker: ends before the system check, without a line, and stays ended",
       [](MonitorRig& rig) {
         rig.files.existing.insert(kStopMarker);
         // This version would end the agent with a line of its own. The empty expectation shows
         // that the stop marker is examined first.
         rig.agent.settings.osMajorVersion = 11;
         rig.workspace.add(kHorizon);
       },
       {{{}, {}, {}, 0, Outcome::EndAgent}, {{}, {}, {}, 0, Outcome::EndAgent}}},
      {"system 11 ends with its line",
       [](MonitorRig& rig) { rig.agent.settings.osMajorVersion = 11; },
       {{{"log: [Pellux Server] checkModuleState - forceTerminate, OSVersionIsTooLow"}, {}, {}, 0, Outcome::EndAgent},
        {{}, {}, {}, 0, Outcome::EndAgent}}},
      {"system 12 goes on", [](MonitorRig& rig) { rig.agent.settings.osMajorVersion = 12; }, {{kNoWatcher}}},
      {"stop marker created between ticks", [](MonitorRig&) {},
       {{kNoWatcher}, {{}, {}, {}, 0, Outcome::EndAgent}},
       [](MonitorRig& rig, std::size_t) { rig.files.existing.insert(kStopMarker); }},
  };
  for (const auto& s : scenarios) run(s);

  // Once ended, a tick touches nothing at all.
  MonitorRig rig;
  rig.files.existing.insert(kStopMarker);
  rig.build().checkModuleState();
  const int snapshots = rig.workspace.snapshots;
  EXPECT_EQ(rig.monitor->checkModuleState(), Outcome::EndAgent);
  // The second call takes no new snapshot of the running applications, so an ended monitor answers
  // without looking at them.
  EXPECT_EQ(rig.workspace.snapshots, snapshots);
}

TEST(ModuleMonitor, InstallLocation) {
  // Expected whenever the installed agent's executable is absent. The folder in it is fixed text:
  // the rig uses /srv/Applications, yet the line says /Applications.
  const Lines missing = {"log: [Pellux Server] checkModuleState - APP is in proper path : /Applications"};
  const Scenario scenarios[] = {
      {"missing: the exact-case client ends, the bundle is copied, the next tick does neither",
       [](MonitorRig& rig) {
         // The executable is listed along with its bundle because the installed agent is
         // recognised by its executable path, and the second tick expects to find it after the
         // copy.
         rig.files.existing = {kAgentSource, kAgentSource + "/Contents/MacOS/Wardhost"};
         // With the sentinel healthy, the enforcement ends nobody, so the one termination comes
         // from the install step. Activations follow the clients seen: the first tick still
         // handles both spellings and makes 2 requests, while the second finds only the other-case
         // client and makes 1.
         rig.sentinelInstalledAndRunning();
         rig.workspace.add(kHorizon);
         rig.workspace.add("com.VMware.Horizon");  // not ended here: this step compares exactly
         rig.workspace.add("com.example.editor");
       },
       {{missing + Lines{"log: [Pellux SErver] checkModuleState - CP Success"} + kNoWatcher, {kHorizon}, {}, 2},
        {kNoWatcher, {}, {}, 1}}},
      {"no bundle to copy: logged at every tick",
       [](MonitorRig& rig) { rig.files.existing = {}; },
       {{missing + Lines{"log: [Pellux Server] checkModuleState - CP Failed : source doesn't exist"} + kNoWatcher},
        {missing + Lines{"log: [Pellux Server] checkModuleState - CP Failed : source doesn't exist"} + kNoWatcher}}},
      {"copy fails: the error is logged and the copy tried again",
       [](MonitorRig& rig) {
         rig.files.existing = {kAgentSource};
         // A non-empty answer is the copy's error text, which ends up after "CP Failed : ". The
         // agent stays missing, so the second tick repeats the same lines.
         rig.files.copyAnswer = kApps + "/Wardhost.app: File exists";
       },
       {{missing + Lines{"log: [Pellux Server] checkModuleState - CP Failed : " + kApps + "/Wardhost.app: File exists"} +
         kNoWatcher},
        {missing + Lines{"log: [Pellux Server] checkModuleState - CP Failed : " + kApps + "/Wardhost.app: File exists"} +
         kNoWatcher}}},
  };
  for (const auto& s : scenarios) run(s);

  MonitorRig rig;
  rig.files.existing = {kAgentSource, kAgentSource + "/Contents/MacOS/Wardhost"};
  rig.build().checkModuleState();
  rig.monitor->checkModuleState();
  // Two ticks ran but one copy is expected. The assertion also guards the index on the next line.
  ASSERT_EQ(rig.files.copies.size(), 1u);
  EXPECT_EQ(rig.files.copies[0], std::make_pair(kAgentSource, kApps + "/Wardhost.app"));
}

TEST(ModuleMonitor, WatchdogCycle) {
  const Scenario scenarios[] = {
      {"no watchdog executable: every tick says so and starts nothing", [](MonitorRig& rig) {
         // The watchdog runs from the start, yet the first tick prints false: the flag is printed
         // before the tick's own look at the running applications updates it.
         rig.workspace.add("com.kalvori.watchModule");
       },
       {{kNoWatcher}, {{"print: isRunWatchModule : true", "print: moduleURL.path : false",
                        "log: [Pellux Server] checkModuleState - there is no Watcher"}}}},
      {"a running watchdog: the first tick starts a second one, later ticks are safe",
       [](MonitorRig& rig) {
         // On the first tick no sighting is remembered yet, so a watchdog is started even though
         // one is running. That same tick then notes the running one, and the following ticks
         // report safe.
         rig.files.existing.insert(kWatchdog);
         rig.workspace.add("com.kalvori.watchModule");
       },
       {{{}, {}, {kWatchdog}}, {kSafe}, {kSafe}}},
      {"a watchdog that goes away is started at the tick after the one that noticed",
       [](MonitorRig& rig) {
         rig.files.existing.insert(kWatchdog);
         rig.workspace.add("com.kalvori.watchModule");
         rig.workspace.add("com.example.editor");
       },
       {{{}, {}, {kWatchdog}}, {kSafe}, {kSafe}, {{}, {}, {kWatchdog}}},
       [](MonitorRig& rig, std::size_t tick) {
         // Tick 3 still acts on the sighting from tick 2 and reports safe, then finds the watchdog
         // gone. Tick 4 is the first to act on that and starts it again.
         if (tick == 2) rig.workspace.remove("com.kalvori.watchModule");
       }},
      {"a snapshot without identified applications leaves the last sighting",
       [](MonitorRig& rig) {
         rig.files.existing.insert(kWatchdog);
         rig.workspace.add("com.kalvori.watchModule");
       },
       {{{}, {}, {kWatchdog}}, {kSafe}, {kSafe}},
       [](MonitorRig& rig, std::size_t tick) {
         if (tick == 1) {
           // Leaves a list that is not empty but holds no identifier. If such a list cleared the
           // sighting, the third tick would start a watchdog instead of reporting safe.
           rig.workspace.apps.clear();
           rig.workspace.add(std::nullopt);
         }
       }},
      {"a start that fails is logged and tried again",
       [](MonitorRig& rig) {
         rig.files.existing.insert(kWatchdog);
         // The attempt is still recorded as a launch. No watchdog appears among the running
         // applications, so the next tick finds no sighting and tries once more.
         rig.launcher.launchAnswer.status = platform::LaunchResult::Status::Failed;
         rig.launcher.launchAnswer.errorText = kWatchdog + ": Permission denied (EACCES)";
       },
       {{{"log: [Pellux Server] checkModuleState run failed : " + kWatchdog + ": Permission denied (EACCES)"}, {},
         {kWatchdog}},
        {{"log: [Pellux Server] checkModuleState run failed : " + kWatchdog + ": Permission denied (EACCES)"}, {},
         {kWatchdog}}}},
  };
  for (const auto& s : scenarios) run(s);

  // The started watchdog's end is printed from its termination handler.
  MonitorRig rig;
  rig.files.existing.insert(kWatchdog);
  rig.build().checkModuleState();
  ASSERT_EQ(rig.launcher.launches.size(), 1u);
  EXPECT_TRUE(rig.launcher.launches[0].arguments.empty());
  const std::size_t offset = LogFile::instance().size();
  // The fake launcher starts no process, so the test calls the exit handler itself, while the rig
  // it was created from still exists.
  rig.launcher.launches[0].onExit(platform::ProcessExit{});
  EXPECT_EQ(LogFile::instance().linesAfter(offset), Lines{"print: checkModuleState - process.isRunning : false"});
}

// Each protected client in the snapshot triggers one run: an activation request, then the
// installed check by listing, then the running check by process search. A failed check tries to
// show the alert unless it is already up, and ends the protected clients that are still listed.
TEST(ModuleMonitor, ProtectedClientEnforcement) {
  const Scenario scenarios[] = {
      {"sentinel installed and running: one activation request per tick and nothing else",
       [](MonitorRig& rig) {
         // The activation request does not depend on a failure: it is expected on each tick that
         // sees a client, even with the sentinel healthy.
         rig.sentinelInstalledAndRunning();
         rig.files.existing.insert(kAlert);
         rig.workspace.add(kHorizon);
       },
       {{kNoWatcher, {}, {}, 1}, {kNoWatcher, {}, {}, 1}}},
      {"not installed: the whole sequence, the alert started once",
       [](MonitorRig& rig) {
         rig.files.existing.insert(kAlert);
         rig.workspace.add(kHorizon);
         // The outcome of a termination is not examined; the client stays listed as a kill that takes
         // effect after the tick would leave it.
         rig.workspace.terminateAnswer = platform::TerminateResult::NotRunning;
       },
       {{kNoWatcher + kNotInstalled + Lines{kShowAlert, kKilledNotInstalled, kNotRunning, kKilledNotRunning},
         {kHorizon, kHorizon},
         {kAlert},
         1},
        // The alert now runs (the fake launcher started nothing, so the test adds it); the request
        // of the first tick is still pending.
        {kNoWatcher + Lines{"log: [Pellux Server] checkModuleState - Vigil Not Installed", kKilledNotInstalled,
                            kNotRunning, kKilledNotRunning},
         {kHorizon, kHorizon},
         {},
         1}},
       [](MonitorRig& rig, std::size_t) { rig.workspace.add("com.kalvori.VigilAlert"); }},
      {"installed but its process gone: only the running check fails",
       [](MonitorRig& rig) {
         // The listing satisfies the installed check and the search finds no process, so the
         // install lines are absent and the alert comes from the running check.
         rig.extensions.listingAnswer = kListingEnabled;
         rig.files.existing.insert(kAlert);
         rig.workspace.add(kCitrix);
       },
       {{kNoWatcher + Lines{kNotRunning, kShowAlert, kKilledNotRunning}, {kCitrix}, {kAlert}, 1}}},
      {"alert missing: each variant writes its own line, the clients end all the same",
       [](MonitorRig& rig) { rig.workspace.add(kHorizon); },
       {{kNoWatcher + kNotInstalled +
             Lines{"log: [Pellux Server] checkModuleState - VigilAlert run failed, NoFilePath", kKilledNotInstalled,
                   kNotRunning, "log: [Pellux Server] checkModuleState - failed to run VigilAlert, NoFilePath"},
         {kHorizon},
         {},
         1}}},
      {"alert fails to start: printed in one variant, logged in the other",
       [](MonitorRig& rig) {
         rig.files.existing.insert(kAlert);
         rig.workspace.add(kHorizon);
         // A failed start is not remembered as an alert being up, so the running check tries
         // again: two launches in one tick. The client appears once among the terminations because
         // the first round already removed it from the list.
         rig.launcher.launchAnswer.status = platform::LaunchResult::Status::Failed;
         rig.launcher.launchAnswer.errorText = kAlert + ": Exec format error (ENOEXEC)";
       },
       {{kNoWatcher + kNotInstalled +
             Lines{"print: Failed to run VigilAlert: " + kAlert + ": Exec format error (ENOEXEC)", kKilledNotInstalled,
                   kNotRunning,
                   "log: [Pellux Server] checkModuleState - failed to run VigilAlert, " + kAlert +
                       ": Exec format error (ENOEXEC)"},
         {kHorizon},
         {kAlert, kAlert},
         1}}},
      {"alert already up: never started again",
       [](MonitorRig& rig) {
         rig.files.existing.insert(kAlert);
         rig.workspace.add("com.kalvori.VigilAlert");
         rig.workspace.add(kHorizon);
       },
       {{kNoWatcher + kNotInstalled + Lines{kKilledNotInstalled, kNotRunning}, {kHorizon}, {}, 1}}},
      {"two clients: the enforcement runs twice and each run ends both",
       [](MonitorRig& rig) {
         rig.files.existing.insert(kAlert);
         rig.workspace.add(kHorizon);
         rig.workspace.add("com.example.editor");
         rig.workspace.add(kCitrix);
         // The first run writes the install sequence and shows the alert. The second finds the
         // request pending and the alert started, so it writes only the "Not Installed" line and
         // the kills. Two runs over two clients give four terminations and two activations.
         rig.search.pidsByName[kVigil] = {4242};  // installed check fails, running check passes
         // Keeps both clients listed after the first run, so the second run ends them again.
         rig.workspace.terminateAnswer = platform::TerminateResult::NotRunning;
       },
       {{kNoWatcher + kNotInstalled + Lines{kShowAlert, kKilledNotInstalled, kKilledNotInstalled} +
             Lines{"log: [Pellux Server] checkModuleState - Vigil Not Installed", kKilledNotInstalled,
                   kKilledNotInstalled},
         {kHorizon, kCitrix, kHorizon, kCitrix},
         {kAlert},
         2}}},
      {"a client in other letter case: checked, never force-terminated",
       [](MonitorRig& rig) {
         // Recognising a client ignores letter case, but ending one compares exactly, in the
         // install step as well as in the enforcement. Both checks fail here and the alert
         // appears, yet the termination list stays empty.
         rig.files.existing = {kAlert, kAgentSource};  // the installed agent is missing too
         rig.workspace.add("Com.VMware.Horizon");
       },
       {{Lines{"log: [Pellux Server] checkModuleState - APP is in proper path : /Applications",
               "log: [Pellux SErver] checkModuleState - CP Success"} +
             kNoWatcher + kNotInstalled + Lines{kShowAlert, kNotRunning},
         {},
         {kAlert},
         1}}},
      {"a process search that fails counts as running for that tick",
       [](MonitorRig& rig) {
         rig.extensions.listingAnswer = kListingEnabled;
         // An unanswered search must not cost the user a session: the tick logs the failure, shows
         // no alert and ends no client.
         rig.search.fails = true;
         rig.workspace.add(kHorizon);
       },
       {{kNoWatcher + Lines{"log: [Pellux Server] checkModuleState - Vigil process search failed, taken as running"},
         {},
         {},
         1}}},
      {"no protected client: no checks at all",
       [](MonitorRig& rig) {
         rig.workspace.add("com.kalvori.VigilAlert");
         // Shares its last part with a protected identifier but is not one, so no activation
         // request is expected.
         rig.workspace.add("com.example.horizon");
       },
       {{kNoWatcher}}},
  };
  for (const auto& s : scenarios) run(s);

  // The sentinel is looked for by its identifier, and the listing and search are not run without a client.
  MonitorRig rig;
  rig.build().checkModuleState();
  EXPECT_EQ(rig.extensions.listings, 0);
  EXPECT_TRUE(rig.search.searched.empty());
  rig.workspace.add(kHorizon);
  rig.sentinelInstalledAndRunning();
  // Taken after the first tick, so that tick's snapshot is not counted. The client is still listed
  // afterwards, since a healthy sentinel leaves it running.
  int snapshots = rig.workspace.snapshots;
  rig.monitor->checkModuleState();
  EXPECT_EQ(rig.extensions.listings, 1);
  EXPECT_EQ(rig.search.searched, Lines{kVigil});
  // One snapshot serves the tick; a fresh list is taken only for a round of terminations.
  EXPECT_EQ(rig.workspace.snapshots - snapshots, 1);
  // Now the installed check fails while the process is still found, which causes one round of
  // terminations: one snapshot for the tick plus one for the round makes 2.
  rig.extensions.listingAnswer = "0 extension(s)\n";
  snapshots = rig.workspace.snapshots;
  rig.monitor->checkModuleState();
  EXPECT_EQ(rig.workspace.snapshots - snapshots, 2);
}

TEST(ModuleMonitor, PathsFollowThePlugInsAndApplicationsFolders) {
  const MonitorPaths paths = MonitorPaths::make("/Users/kim/Library/Internet Plug-Ins", "/Applications");
  EXPECT_EQ(paths.stopMarker, "/Users/kim/Library/Internet Plug-Ins/a");
  EXPECT_EQ(paths.installedAgent, "/Applications/Wardhost.app/Contents/MacOS/Wardhost");
  EXPECT_EQ(paths.agentBundleToCopy, "/Users/kim/Library/Internet Plug-Ins/Wardhost.app");
  EXPECT_EQ(paths.copyDestination, "/Applications/Wardhost.app");
  EXPECT_EQ(paths.watchdogExecutable, "/Users/kim/Library/Internet Plug-Ins/Hostkeeper.app/Contents/MacOS/Hostkeeper");
  EXPECT_EQ(paths.alertExecutable, "/Users/kim/Library/Internet Plug-Ins/VigilAlert.app/Contents/MacOS/VigilAlert");
}

}  // namespace
}  // namespace wardhost
