// The table's choice of process events over fake openers, the client of Vigil's event socket
// against a stand-in server on a temporary socket (greetings good and bad, records, overflow, the
// end), and the table opening an ended source again.
#include <gtest/gtest.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/linux/apps/application_table.h"
#include "platform/linux/apps/bundle_cache.h"
#include "platform/linux/apps/event_socket_wire.h"
#include "platform/linux/apps/event_source_choice.h"
#include "platform/linux/apps/sentinel_events.h"
#include "tests/support/log_lines.h"
#include "tests/support/test_support.h"

namespace {

namespace ts = testsupport;
namespace wire = platform::apps::wire;
using namespace std::chrono_literals;
using platform::apps::ApplicationTable;
using platform::apps::EventSourceChoice;
using platform::apps::ProcEvent;
using platform::apps::ProcEventSource;
using platform::apps::SentinelEvents;
using Kind = EventSourceChoice::Kind;

const bool kLogsCaptured = ts::captureLogLines("event_source_test");

// A source that is never readable and drains to a scripted result.
class FakeSource : public ProcEventSource {
 public:
  explicit FakeSource(DrainResult result = DrainResult::Drained) : result_(result) {
    fd_ = ::eventfd(result == DrainResult::Drained ? 0 : 1, EFD_CLOEXEC | EFD_NONBLOCK);
  }
  ~FakeSource() override { ::close(fd_); }
  int fd() const override { return fd_; }
  bool hasQueuedEvents() const override { return result_ != DrainResult::Drained; }
  DrainResult drain(const std::function<void(const ProcEvent&)>&) override { return result_; }

 private:
  DrainResult result_;
  int fd_;
};

platform::apps::EventSourceOpener opener(bool works, const std::string& error) {
  return [works, error](std::string& why) -> std::unique_ptr<ProcEventSource> {
    if (works) return std::make_unique<FakeSource>();
    why = error;
    return nullptr;
  };
}

TEST(EventSourceChoice, TheConnectorThenTheSentinelThenScansEachSaidWithWhyInOneLine) {
  const std::string socket = "Vigil's event socket /run/x.sock";
  struct Case {
    const char* what;
    std::optional<bool> connector;  // none: not to be tried
    bool sentinel;
    Kind kind;
    std::string line;
  };
  const std::vector<Case> cases{
      {"root", true, true, Kind::Connector, "[Workspace] process events: the kernel's process connector"},
      {"a user with Vigil", false, true, Kind::Sentinel,
       "[Workspace] process events: Vigil's event socket /run/x.sock (the kernel's process connector: EPERM)"},
      {"a user without Vigil", false, false, Kind::None,
       "[Workspace] process events: none, applications are found by reading /proc (the kernel's process connector: "
       "EPERM; Vigil's event socket /run/x.sock: ENOENT); Vigil's event socket /run/x.sock is tried again every few "
       "seconds"},
      {"the sentinel alone", std::nullopt, true, Kind::Sentinel,
       "[Workspace] process events: Vigil's event socket /run/x.sock (the kernel's process connector: not tried)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto choice = platform::apps::chooseEventSource(c.connector ? opener(*c.connector, "EPERM") : nullptr,
                                                    opener(c.sentinel, "ENOENT"), socket);
    EXPECT_EQ(choice.kind, c.kind);
    EXPECT_EQ(choice.source != nullptr, c.kind != Kind::None);
    EXPECT_EQ(choice.line, c.line);
  }
}

// A stand-in for Vigil on a temporary socket: accepts one subscriber and sends what it is told.
class StandInServer {
 public:
  explicit StandInServer(const std::string& path) : path_(path) {
    listen_ = ::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    path.copy(address.sun_path, sizeof address.sun_path - 1);
    EXPECT_EQ(::bind(listen_, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    EXPECT_EQ(::listen(listen_, 4), 0);
  }
  ~StandInServer() {
    if (peer_ >= 0) ::close(peer_);
    ::close(listen_);
    ::unlink(path_.c_str());
  }
  // Accepts the subscriber (its connect has completed) and sends `bytes` as one message.
  void send(const std::vector<wire::Record>& records) { sendBytes(records.data(), records.size() * sizeof(wire::Record)); }
  void sendBytes(const void* data, std::size_t size) {
    if (peer_ < 0) peer_ = ::accept4(listen_, nullptr, nullptr, SOCK_CLOEXEC);
    ASSERT_EQ(::send(peer_, data, size, MSG_NOSIGNAL), static_cast<ssize_t>(size));
  }
  void hangUp() {
    if (peer_ < 0) peer_ = ::accept4(listen_, nullptr, nullptr, SOCK_CLOEXEC);
    ::close(peer_);
    peer_ = -1;
  }

 private:
  std::string path_;
  int listen_ = -1;
  int peer_ = -1;
};

const wire::Record kHello{wire::kHello, wire::kVersion, 0, 0};

TEST(SentinelEvents, GreetingsThatAreNotThisVersionsHelloAreRefusedWithWhy) {
  ts::TempDir dir;
  struct Case {
    const char* what;
    std::vector<wire::Record> greeting;  // empty: none at all
    std::string error;
  };
  const std::vector<Case> cases{
      {"another pid namespace", {{wire::kRefused, wire::kOtherPidNamespace, 0, 0}},
       "refused: this process is in another pid namespace than the sentinel"},
      {"too many subscribers", {{wire::kRefused, wire::kTooManySubscribers, 0, 0}},
       "refused: the sentinel has too many subscribers (of this user, or in all)"},
      {"another version", {{wire::kHello, wire::kVersion + 1, 0, 0}}, "the sentinel's greeting is not one of this version"},
      {"an event first", {{wire::kExec, 42, 0, 0}}, "the sentinel's greeting is not one of this version"},
      {"a greeting with more", {kHello, kHello}, "the sentinel's greeting is not one of this version"},
      {"silence", {}, "no greeting from the sentinel"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    StandInServer server(dir.path() + "/s");
    if (!c.greeting.empty()) {
      // The subscriber's connect completes against the listen queue; the greeting may come first.
      std::thread sender([&] { server.send(c.greeting); });
      std::string error;
      EXPECT_EQ(SentinelEvents::open(dir.path() + "/s", error, 2s), nullptr);
      sender.join();
      EXPECT_EQ(error, c.error);
    } else {
      std::string error;
      EXPECT_EQ(SentinelEvents::open(dir.path() + "/s", error, 100ms), nullptr);
      EXPECT_EQ(error, c.error);
    }
  }
  std::string error;
  EXPECT_EQ(SentinelEvents::open(dir.path() + "/none", error), nullptr);
  EXPECT_EQ(error, "connect: No such file or directory");
}

TEST(SentinelEvents, RecordsBecomeEventsAnOverflowAsksForARescanAndTheEndIsAFailure) {
  ts::TempDir dir;
  StandInServer server(dir.path() + "/s");
  std::thread greeter([&] { server.send({kHello}); });
  std::string error;
  auto events = SentinelEvents::open(dir.path() + "/s", error);
  greeter.join();
  ASSERT_NE(events, nullptr) << error;
  std::vector<std::string> seen;
  auto sink = [&](const ProcEvent& e) {
    const char* type = e.type == ProcEvent::Type::Exec ? "exec" : e.type == ProcEvent::Type::Exit ? "exit" : "fork";
    seen.push_back(std::string(type) + " " + std::to_string(e.tgid) + " " + std::to_string(e.parentTgid));
  };
  EXPECT_FALSE(events->hasQueuedEvents());
  EXPECT_EQ(events->drain(sink), ProcEventSource::DrainResult::Drained);
  // Unknown kinds, pids that are no process and a torn record at the end are skipped.
  server.send({{wire::kFork, 6, 5, 0}, {wire::kExec, 6, 0, 0}, {99, 7, 0, 0}, {wire::kExec, 0, 0, 0}, {wire::kExit, -3, 0, 0}});
  const char torn[10] = {};
  server.sendBytes(torn, sizeof torn);
  server.send({{wire::kExit, 6, 0, 0}});
  EXPECT_TRUE(ts::eventually([&] { return events->hasQueuedEvents(); }, 2s));
  EXPECT_EQ(events->drain(sink), ProcEventSource::DrainResult::Drained);
  EXPECT_EQ(seen, (std::vector<std::string>{"fork 6 5", "exec 6 0", "exit 6 0"}));
  seen.clear();
  server.send({{wire::kExec, 8, 0, 0}, {wire::kOverflow, 0, 0, 0}, {wire::kExec, 9, 0, 0}});
  EXPECT_TRUE(ts::eventually([&] { return events->hasQueuedEvents(); }, 2s));
  EXPECT_EQ(events->drain(sink), ProcEventSource::DrainResult::Overflow);
  EXPECT_EQ(seen, (std::vector<std::string>{"exec 8 0"}));
  server.hangUp();
  EXPECT_TRUE(ts::eventually([&] { return events->hasQueuedEvents(); }, 2s));
  EXPECT_EQ(events->drain(sink), ProcEventSource::DrainResult::Failed);
}

TEST(ApplicationTable, AnEndedSourceIsOpenedAgainWithAGrowingBoundedDelayAndSaidSo) {
  ts::TempDir proc;  // an empty /proc: the scans find nothing, quickly
  platform::apps::ProcReader reader(proc.path(), {});
  platform::apps::BundleIdentifierCache cache;
  std::mutex mutex;
  std::vector<std::chrono::steady_clock::time_point> attempts;
  ApplicationTable::Events events;
  events.source = std::make_unique<FakeSource>(ProcEventSource::DrainResult::Failed);
  events.name = "the stand-in";
  events.reopen = [&](std::string& error) -> std::unique_ptr<ProcEventSource> {
    std::lock_guard lock(mutex);
    attempts.push_back(std::chrono::steady_clock::now());
    if (attempts.size() < 3) {
      error = "not yet";
      return nullptr;
    }
    return std::make_unique<FakeSource>();
  };
  ts::LogReader log;
  const auto began = std::chrono::steady_clock::now();
  ApplicationTable table(reader, cache, std::move(events), {});
  EXPECT_TRUE(ts::eventually([&] { return !table.connected(); }, 2s));
  EXPECT_TRUE(table.snapshot().empty());  // scans meanwhile
  EXPECT_TRUE(ts::eventually([&] { return table.connected(); }, 5s));
  std::lock_guard lock(mutex);
  ASSERT_EQ(attempts.size(), 3u);
  // 0.25 s after the end, then 0.25 s and 0.5 s after each failed attempt.
  EXPECT_GE(attempts[0] - began, 250ms);
  EXPECT_GE(attempts[1] - attempts[0], 250ms);
  EXPECT_GE(attempts[2] - attempts[1], 500ms);
  const auto lines = log.lines();
  EXPECT_EQ(std::count(lines.begin(), lines.end(),
                       "log: [Workspace] process events: the stand-in has ended; reading /proc until it is back"),
            1);
  EXPECT_EQ(std::count(lines.begin(), lines.end(), "log: [Workspace] process events: connected to the stand-in"), 1);
  EXPECT_EQ(lines.size(), 2u) << "failed attempts are not logged";
}

}  // namespace
