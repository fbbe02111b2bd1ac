// The system extension as a systemd unit: the listing and isRunning read from the unit's state, and
// activation requests as starts of the unit followed to their job's end, against a stand-in for
// systemd on a private bus.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstring>

#include "apps_fixture.h"
#include "platform/linux/apps/systemd_system_extension.h"
#include "systemd_bus.h"
#include "tests/support/fakes/fake_system_extension_manager.h"
#include "tests/support/log_lines.h"

using namespace appstest;
using platform::ActivationRequest;
using platform::ActivationResult;
using platform::ExtensionProperties;
using platform::ReplacementAction;
using platform::apps::SystemdExtensionManager;
using platform::apps::SystemdExtensionOptions;

namespace {

const bool kLogsCaptured = testsupport::captureLogLines("systemd_extension_test");

constexpr const char* kUnit = "wardhost-vigil.service";
constexpr const char* kIdentifier = "com.example.sentinel";

using RecordingDelegate = fakes::RecordingActivationDelegate;

// How many log lines written since `reader` was made contain `text`.
int logLinesWith(const testsupport::LogReader& reader, const std::string& text) {
  int count = 0;
  for (const auto& line : reader.lines()) count += line.find(text) != std::string::npos;
  return count;
}

class SystemdExtensionTest : public ::testing::Test {
 protected:
  SystemdExtensionTest() : host_(dir_.path() + "/Wardhost.app") {
    const std::string bundle = host_ + "/Contents/Library/SystemExtensions/" + kIdentifier + ".systemextension";
    makeFolders(bundle + "/Contents/MacOS");
    writeInfoPlist(bundle, {{"CFBundleIdentifier", kIdentifier},
                            {"CFBundleExecutable", kIdentifier},
                            {"CFBundleName", "Sentinel"},
                            {"CFBundleShortVersionString", "4.71"},
                            {"CFBundleVersion", "471"}});
  }

  SystemdExtensionOptions options(const std::string& address) const {
    SystemdExtensionOptions o;
    o.unit = kUnit;
    o.hostBundlePath = host_;
    o.busAddress = address;
    return o;
  }
  std::unique_ptr<SystemdExtensionManager> manager(const std::string& address) {
    return std::make_unique<SystemdExtensionManager>(options(address));
  }

  static std::string listing(bool enabled) {
    return std::string("1 extension(s)\n--- com.apple.system_extension.endpoint_security\n"
                       "enabled\tactive\tteamID\tbundleID (version)\tname\t[state]\n") +
           (enabled ? "*\t*\t" : "\t\t") + "-\t" + kIdentifier + " (4.71/471)\tSentinel\t" +
           (enabled ? "[activated enabled]" : "[activated disabled]") + "\n";
  }

  // A request with its own delegate; the delegate is cleared when the test ends.
  struct Submitted {
    RecordingDelegate delegate;
    std::shared_ptr<ActivationRequest> request;
    ~Submitted() {
      if (request) request->setDelegate(nullptr);
    }
  };
  std::unique_ptr<Submitted> submit(SystemdExtensionManager& m, const std::string& identifier = kIdentifier) {
    auto s = std::make_unique<Submitted>();
    s->request = ActivationRequest::activation(identifier, &s->delegate);
    m.submitRequest(s->request);
    return s;
  }
  static bool answered(const Submitted& s, std::size_t count = 1) { return s.delegate.events.size() >= count; }

  TempDir dir_;
  std::string host_;
};

TEST_F(SystemdExtensionTest, TheListingAndRunningFollowTheUnitsState) {
  SystemdBus bus;
  bus.startSystemd({{kUnit, "enabled", "active", 42}, {"other.service", "enabled", "active", 7}});
  auto m = manager(bus.address());
  const struct {
    const char* name;
    const char* fileState;
    const char* activeState;
    unsigned mainPid;
    bool enabled;  // "[activated enabled]", else "[activated disabled]"
    bool running;
  } cases[] = {
      {"enabled and active", "enabled", "active", 42, true, true},
      {"enabled until the next boot", "enabled-runtime", "active", 42, true, true},
      {"static, started as a dependency", "static", "active", 42, true, true},
      {"active without a main process", "enabled", "active", 0, true, false},
      {"enabled, stopped", "enabled", "inactive", 0, false, false},
      {"enabled, failed", "enabled", "failed", 0, false, false},
      {"enabled, still starting", "enabled", "activating", 43, false, false},
      {"disabled, started by hand", "disabled", "active", 42, false, true},
      {"masked", "masked", "inactive", 0, false, false},
      {"linked only", "linked", "active", 42, false, true},
      {"indirect", "indirect", "active", 42, false, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    bus.setUnit({kUnit, c.fileState, c.activeState, c.mainPid});
    EXPECT_EQ(m->listing(), listing(c.enabled));
    EXPECT_EQ(m->isRunning(kIdentifier), c.running);
  }
  // Only the unit's own extension runs in it.
  EXPECT_FALSE(m->isRunning("other.service"));
  EXPECT_FALSE(m->isRunning("com.example.other"));

  // Without the unit nothing is listed, and the reason is logged once.
  testsupport::LogReader log;
  bus.removeUnit(kUnit);
  EXPECT_EQ(m->listing(), "0 extension(s)\n");
  EXPECT_EQ(m->listing(), "0 extension(s)\n");
  EXPECT_FALSE(m->isRunning(kIdentifier));
  EXPECT_EQ(logLinesWith(log, std::string(kUnit) + ": the unit is not installed (LoadState not-found)"), 1);

  bus.setUnit({kUnit, "enabled", "active", 42});
  EXPECT_EQ(m->listing(), listing(true));
  EXPECT_EQ(logLinesWith(log, "the unit's state can be read again"), 1);
}

// A bus that cannot be reached, one without systemd, and one that accepts the connection but never
// answers: nothing is listed or running, the reason is logged once, a request fails naming it, and
// no call waits longer than its time-out.
TEST_F(SystemdExtensionTest, WithoutSystemdNothingIsListedAndNothingWaitsLong) {
  SystemdBus emptyBus;
  const std::string silentPath = dir_.file("silent");
  const int silent = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::strncpy(address.sun_path, silentPath.c_str(), sizeof address.sun_path - 1);
  ASSERT_EQ(::bind(silent, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  ASSERT_EQ(::listen(silent, 8), 0);  // connections wait in the backlog, never accepted

  const struct {
    const char* name;
    std::string address;
    std::string reason;
  } cases[] = {
      {"no bus", "unix:path=" + dir_.file("missing"), "cannot be reached"},
      {"no systemd on the bus", emptyBus.address(), "systemd is not on the bus"},
      {"a bus that never answers", "unix:path=" + silentPath, "did not answer within 300 ms"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto o = options(c.address);
    o.callTimeoutMs = 300;
    SystemdExtensionManager m(o);
    testsupport::LogReader log;
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(m.listing(), "0 extension(s)\n");
    EXPECT_EQ(m.listing(), "0 extension(s)\n");
    EXPECT_FALSE(m.isRunning(kIdentifier));
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(3 * 300 + 600));
    EXPECT_EQ(logLinesWith(log, c.reason), 1) << testing::PrintToString(log.lines());

    auto s = submit(m);
    ASSERT_TRUE(runLoopUntil([&] { return answered(*s); }, 5s));
    ASSERT_EQ(s->delegate.events.size(), 1u);
    EXPECT_EQ(s->delegate.events[0].rfind(std::string("fail Cannot start ") + kUnit + ": ", 0), 0u)
        << s->delegate.events[0];
    EXPECT_NE(s->delegate.events[0].find(c.reason), std::string::npos) << s->delegate.events[0];
  }
  ::close(silent);
}

TEST_F(SystemdExtensionTest, ARequestStartsTheUnitAndFollowsItsJob) {
  SystemdBus bus;
  bus.startSystemd({{kUnit, "enabled", "inactive", 0}});
  auto m = manager(bus.address());
  const std::string cannot = std::string("fail Cannot start ") + kUnit + ": ";
  const struct {
    const char* name;
    const char* activeState;  // before the request; "" for a unit that is not installed
    const char* result;       // the start job's
    const char* error;        // StartUnit's D-Bus error
    std::string expected;
    int starts;           // StartUnit calls
    bool enabledAfter;    // the listing after it
  } cases[] = {
      {"job done", "inactive", "done", "", "finish 0", 1, true},
      {"job failed", "inactive", "failed", "", cannot + "its start job ended with the result \"failed\"", 1, false},
      {"dependency failed", "failed", "dependency", "", cannot + "its start job ended with the result \"dependency\"", 1,
       false},
      {"already active: no start", "active", "failed", "", "finish 0", 0, true},
      {"masked", "inactive", "done", "org.freedesktop.systemd1.UnitMasked",
       cannot + "org.freedesktop.systemd1.UnitMasked: Start of " + kUnit + " refused", 1, false},
      {"not installed", "", "done", "", cannot + "the unit is not installed (LoadState not-found)", 0, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (*c.activeState) {
      bus.setUnit({kUnit, "enabled", c.activeState, 0});
    } else {
      bus.removeUnit(kUnit);
    }
    bus.setStart(c.result, c.error);
    const int before = bus.calls("StartUnit");
    auto s = submit(*m);
    EXPECT_TRUE(s->delegate.events.empty());  // nothing before the main loop runs
    ASSERT_TRUE(runLoopUntil([&] { return answered(*s); }, 10s));
    runLoopUntil([] { return false; }, 50ms);  // nothing more comes
    EXPECT_EQ(s->delegate.events, std::vector<std::string>{c.expected});
    EXPECT_EQ(bus.calls("StartUnit") - before, c.starts);
    EXPECT_EQ(m->listing(), *c.activeState ? listing(c.enabledAfter) : "0 extension(s)\n");
  }
  EXPECT_GE(bus.calls("Subscribe"), 1);

  // Another extension is not this unit's.
  auto other = submit(*m, "com.example.other");
  ASSERT_TRUE(runLoopUntil([&] { return answered(*other); }, 10s));
  EXPECT_EQ(other->delegate.events,
            std::vector<std::string>{std::string("fail The system extension com.example.other is not the one ") + kUnit +
                                     " runs (" + kIdentifier + ")"});
}

// Requests made while a start job runs share it: one StartUnit, each request its own answer.
TEST_F(SystemdExtensionTest, RequestsDuringAStartShareItsJob) {
  SystemdBus bus;
  bus.startSystemd({{kUnit, "enabled", "inactive", 0}});
  auto m = manager(bus.address());
  for (const std::string result : {"done", "timeout"}) {
    SCOPED_TRACE(result);
    bus.setUnit({kUnit, "enabled", "inactive", 0});
    bus.setStart("", "", true);
    const int before = bus.calls("StartUnit");
    auto first = submit(*m);
    ASSERT_TRUE(runLoopUntil([&] { return bus.calls("StartUnit") == before + 1; }, 10s));
    auto second = submit(*m);
    runLoopUntil([] { return false; }, 200ms);
    EXPECT_TRUE(first->delegate.events.empty());
    EXPECT_TRUE(second->delegate.events.empty());

    ASSERT_EQ(bus.completeJobs(result), 1);
    ASSERT_TRUE(runLoopUntil([&] { return answered(*first) && answered(*second); }, 10s));
    const std::string expected = result == "done" ? "finish 0"
                                                   : std::string("fail Cannot start ") + kUnit +
                                                         ": its start job ended with the result \"timeout\"";
    EXPECT_EQ(first->delegate.events, std::vector<std::string>{expected});
    EXPECT_EQ(second->delegate.events, std::vector<std::string>{expected});
    EXPECT_EQ(bus.calls("StartUnit"), before + 1);
  }
}

// A start polkit refuses leaves the request pending; when the unit becomes active (an
// administrator started it) every pending request is finished. Requests made meanwhile ask nobody
// again. The unit's PropertiesChanged tells at once; without it, the periodic re-read does.
TEST_F(SystemdExtensionTest, AnUnauthorizedStartWaitsUntilTheUnitIsActive) {
  SystemdBus bus;
  bus.startSystemd({{kUnit, "enabled", "inactive", 0}});
  const struct {
    const char* error;
    bool signal;  // PropertiesChanged sent
  } cases[] = {
      {"org.freedesktop.DBus.Error.AccessDenied", true},
      {"org.freedesktop.DBus.Error.InteractiveAuthorizationRequired", true},
      {"org.freedesktop.DBus.Error.AccessDenied", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.error) + (c.signal ? "" : ", no signal"));
    bus.setUnit({kUnit, "enabled", "inactive", 0});
    bus.setStart("done", c.error);
    auto o = options(bus.address());
    o.pendingRecheckMs = c.signal ? 60000 : 200;
    SystemdExtensionManager m(o);
    const int before = bus.calls("StartUnit");

    auto first = submit(m);
    ASSERT_TRUE(runLoopUntil([&] { return answered(*first); }, 10s));
    EXPECT_EQ(first->delegate.events, std::vector<std::string>{"approval"});
    auto second = submit(m);
    ASSERT_TRUE(runLoopUntil([&] { return answered(*second); }, 10s));
    EXPECT_EQ(second->delegate.events, std::vector<std::string>{"approval"});
    EXPECT_EQ(bus.calls("StartUnit"), before + 1);
    EXPECT_EQ(m.listing(), listing(false));

    bus.setUnit({kUnit, "enabled", "active", 42}, c.signal);
    ASSERT_TRUE(runLoopUntil([&] { return answered(*first, 2) && answered(*second, 2); }, 10s));
    EXPECT_EQ(first->delegate.events, (std::vector<std::string>{"approval", "finish 0"}));
    EXPECT_EQ(second->delegate.events, (std::vector<std::string>{"approval", "finish 0"}));
    EXPECT_EQ(bus.calls("StartUnit"), before + 1);
  }
}

// A destroyed manager calls no delegate any more, also when its job ends afterwards; a cleared
// delegate hears nothing either.
TEST_F(SystemdExtensionTest, NothingIsCalledAfterTheManagerOrTheDelegateWent) {
  SystemdBus bus;
  bus.startSystemd({{kUnit, "enabled", "inactive", 0}});
  bus.setStart("", "", true);
  auto m = manager(bus.address());
  auto s = submit(*m);
  ASSERT_TRUE(runLoopUntil([&] { return bus.calls("StartUnit") == 1; }, 10s));
  m.reset();
  ASSERT_EQ(bus.completeJobs("done"), 1);
  runLoopUntil([] { return false; }, 300ms);
  EXPECT_TRUE(s->delegate.events.empty());

  bus.setUnit({kUnit, "enabled", "inactive", 0});
  bus.setStart("done");
  m = manager(bus.address());
  auto cleared = submit(*m);
  cleared->request->setDelegate(nullptr);
  ASSERT_TRUE(runLoopUntil([&] { return bus.calls("StartUnit") == 2; }, 10s));
  runLoopUntil([] { return false; }, 300ms);
  EXPECT_TRUE(cleared->delegate.events.empty());
  EXPECT_EQ(m->listing(), listing(true));
}

}  // namespace
