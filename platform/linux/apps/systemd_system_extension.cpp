// The system extension mapped to a systemd system unit, over GDBus on the system bus.
//
// State reads (listing, isRunning) are synchronous calls on a connection of this manager's own, each
// bounded by callTimeoutMs from connecting to the last answer, and may come from any thread. An
// activation request is worked on the main loop with asynchronous calls whose answers and signals
// arrive there too (the platform's RunLoop is GLib's default main context); only making the
// connection, when there is none yet, blocks, bounded like a read:
//
//   check      LoadUnit, then the unit's properties: not installed -> failed; already active ->
//              finished, with no start job (the agent asks every second while a protected client
//              runs, and a start of an active unit would cost a polkit check each time)
//   start      Subscribe and a JobRemoved match first, then StartUnit(unit, "replace") allowing
//              interactive authorization
//   follow     the JobRemoved of the returned job: "done" -> finished, any other result -> failed
//   approval   StartUnit refused (AccessDenied, InteractiveAuthorizationRequired) -> needs approval;
//              the requests stay pending until the unit is active (its PropertiesChanged, and a
//              re-read every pendingRecheckMs), then are finished
//
// Requests arriving while a check, start or job is under way wait for its outcome; those arriving
// while requests await approval join them at once, without asking polkit again.
#include "platform/linux/apps/systemd_system_extension.h"

#include <gio/gio.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "platform/linux/apps/extension_bundles.h"
#include "platform/log.h"
#include "platform/run_loop.h"

namespace platform::apps {

bool unitFileStateCountsAsEnabled(std::string_view state) {
  return state == "enabled" || state == "enabled-runtime" || state == "static";
}

namespace {

constexpr const char* kSystemd = "org.freedesktop.systemd1";
constexpr const char* kManagerPath = "/org/freedesktop/systemd1";
constexpr const char* kManagerInterface = "org.freedesktop.systemd1.Manager";
constexpr const char* kUnitInterface = "org.freedesktop.systemd1.Unit";
constexpr const char* kServiceInterface = "org.freedesktop.systemd1.Service";
constexpr const char* kPropertiesInterface = "org.freedesktop.DBus.Properties";
constexpr const char* kAccessDenied = "org.freedesktop.DBus.Error.AccessDenied";
constexpr const char* kInteractiveAuthorizationRequired = "org.freedesktop.DBus.Error.InteractiveAuthorizationRequired";
constexpr const char* kNoSuchUnit = "org.freedesktop.systemd1.NoSuchUnit";

// Requests kept while awaiting approval. The agent submits one every second while a protected
// client runs; later ones are told approval is needed but not kept (the first few are the agent's
// own, whose pending state must clear).
constexpr std::size_t kMaxPending = 16;
// JobRemoved signals kept while StartUnit's answer is outstanding, in case one overtakes it.
constexpr std::size_t kMaxEarlyJobs = 64;

struct ObjectUnref {
  void operator()(gpointer object) const { g_object_unref(object); }
};
template <typename T>
using Object = std::unique_ptr<T, ObjectUnref>;
struct VariantUnref {
  void operator()(GVariant* value) const { g_variant_unref(value); }
};
using Variant = std::unique_ptr<GVariant, VariantUnref>;
struct ErrorFree {
  void operator()(GError* error) const { g_error_free(error); }
};
using Error = std::unique_ptr<GError, ErrorFree>;

// The D-Bus name of a remote error ("" for a local one, such as a time-out).
std::string remoteErrorName(const GError* error) {
  if (!error || !g_dbus_error_is_remote_error(error)) return "";
  gchar* name = g_dbus_error_get_remote_error(error);
  std::string text = name ? name : "";
  g_free(name);
  return text;
}

// The error's message without GDBus's "GDBus.Error:<name>: " prefix.
std::string messageOf(const GError* error) {
  if (!error) return "";
  Error copy(g_error_copy(error));
  g_dbus_error_strip_remote_error(copy.get());
  return copy->message ? copy->message : "";
}

// What a failed call to systemd means, for log lines and failure texts.
std::string describeCallError(const GError* error, int timeoutMs) {
  const std::string name = remoteErrorName(error);
  if (name == kNoSuchUnit) return "the unit is not installed";
  if (name == "org.freedesktop.DBus.Error.ServiceUnknown" || name == "org.freedesktop.DBus.Error.NameHasNoOwner") {
    return "systemd is not on the bus (" + messageOf(error) + ")";
  }
  if (g_error_matches(error, G_IO_ERROR, G_IO_ERROR_TIMED_OUT)) {
    return "systemd did not answer within " + std::to_string(timeoutMs) + " ms";
  }
  if (g_error_matches(error, G_IO_ERROR, G_IO_ERROR_CLOSED)) return "the bus connection closed";
  return name.empty() ? messageOf(error) : name + ": " + messageOf(error);
}

std::string stringIn(GVariant* dictionary, const char* key) {
  const gchar* value = nullptr;
  if (dictionary && g_variant_lookup(dictionary, key, "&s", &value)) return value;
  return "";
}

class Deadline {
 public:
  explicit Deadline(int milliseconds)
      : budget_(milliseconds), end_(std::chrono::steady_clock::now() + std::chrono::milliseconds(milliseconds)) {}
  int budget() const { return budget_; }
  // What is left, at least 1 ms: a call that would get none still goes out and times out at once.
  int remaining() const {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(end_ - std::chrono::steady_clock::now()).count();
    return static_cast<int>(std::max<long long>(1, left));
  }

 private:
  int budget_;
  std::chrono::steady_clock::time_point end_;
};

// A client connection to the message bus at `address`. The handshake waits for the bus's answers,
// so another thread cancels it once the deadline has passed: a bus that accepted the connection but
// does not answer must not hold the caller.
GDBusConnection* connectToBus(const std::string& address, const Deadline& deadline, std::string& problem) {
  Object<GCancellable> cancellable(g_cancellable_new());
  std::mutex mutex;
  std::condition_variable finished;
  bool done = false;
  std::thread canceller([&] {
    std::unique_lock lock(mutex);
    if (!finished.wait_for(lock, std::chrono::milliseconds(deadline.remaining()), [&] { return done; })) {
      g_cancellable_cancel(cancellable.get());
    }
  });
  GError* raw = nullptr;
  GDBusConnection* connection = g_dbus_connection_new_for_address_sync(
      address.c_str(),
      static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                        G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
      nullptr, cancellable.get(), &raw);
  {
    std::lock_guard lock(mutex);
    done = true;
  }
  finished.notify_one();
  canceller.join();
  Error error(raw);
  if (!connection) {
    problem = g_error_matches(raw, G_IO_ERROR, G_IO_ERROR_CANCELLED)
                  ? "the bus at " + address + " did not answer within " + std::to_string(deadline.budget()) + " ms"
                  : "the bus at " + address + " cannot be reached (" + messageOf(raw) + ")";
  }
  return connection;
}

}  // namespace

using Request = std::shared_ptr<ActivationRequest>;

struct SystemdExtensionManager::Impl : std::enable_shared_from_this<Impl> {
  explicit Impl(SystemdExtensionOptions o) : options(std::move(o)), cancellable(g_cancellable_new()) {}

  ~Impl() {
    unfollow();
    if (connection_) g_object_unref(connection_);
    g_object_unref(cancellable);
  }

  // ---- what both paths share (any thread) ----

  // The identifier of the extension the unit runs.
  std::optional<std::string> extensionIdentifier() const {
    if (!options.identifier.empty()) return options.identifier;
    return firstBundledExtensionIdentifier(options.hostBundlePath);
  }

  // The connection, made (again) when there is none or the bus closed it.
  Object<GDBusConnection> connect(const Deadline& deadline, std::string& problem) {
    std::lock_guard lock(connectionMutex);
    if (connection_ && g_dbus_connection_is_closed(connection_)) {
      g_object_unref(connection_);
      connection_ = nullptr;
    }
    if (!connection_) {
      std::string address = options.busAddress;
      if (address.empty()) {
        GError* raw = nullptr;
        gchar* system = g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SYSTEM, nullptr, &raw);
        Error error(raw);
        if (!system) {
          problem = "the system bus has no address (" + messageOf(raw) + ")";
          return nullptr;
        }
        address = system;
        g_free(system);
      }
      connection_ = connectToBus(address, deadline, problem);
      if (!connection_) return nullptr;
    }
    return Object<GDBusConnection>(G_DBUS_CONNECTION(g_object_ref(connection_)));
  }

  // Logs a reason the unit's state is unknown, once until another reason or a successful read.
  void noteProblem(const std::string& problem) {
    std::lock_guard lock(logMutex);
    if (problem == loggedProblem) return;
    loggedProblem = problem;
    platform::log("[SystemExtension] " + options.unit + ": " + problem +
                  "; the extension counts as not installed and not running");
  }
  void noteReadable() {
    std::lock_guard lock(logMutex);
    if (loggedProblem.empty()) return;
    loggedProblem.clear();
    platform::log("[SystemExtension] " + options.unit + ": the unit's state can be read again");
  }

  // ---- state reads (any thread) ----

  struct UnitState {
    bool known = false;  // false: `problem` says why nothing could be read
    std::string problem;
    std::string loadState;
    std::string activeState;
    std::string unitFileState;
    guint32 mainPid = 0;
  };

  Variant callSync(GDBusConnection* connection, const char* path, const char* interface, const char* method,
                   GVariant* parameters, const char* replyType, const Deadline& deadline, std::string& problem) {
    GError* raw = nullptr;
    GVariant* reply = g_dbus_connection_call_sync(connection, kSystemd, path, interface, method, parameters,
                                                  G_VARIANT_TYPE(replyType), G_DBUS_CALL_FLAGS_NO_AUTO_START,
                                                  deadline.remaining(), nullptr, &raw);
    Error error(raw);
    if (!reply) problem = describeCallError(raw, deadline.budget());
    return Variant(reply);
  }

  UnitState readState(bool withMainPid) {
    UnitState state;
    const Deadline deadline(options.callTimeoutMs);
    auto connection = connect(deadline, state.problem);
    if (!connection) return state;
    auto loaded = callSync(connection.get(), kManagerPath, kManagerInterface, "LoadUnit",
                           g_variant_new("(s)", options.unit.c_str()), "(o)", deadline, state.problem);
    if (!loaded) return state;
    const gchar* path = nullptr;
    g_variant_get(loaded.get(), "(&o)", &path);
    auto all = callSync(connection.get(), path, kPropertiesInterface, "GetAll", g_variant_new("(s)", kUnitInterface),
                        "(a{sv})", deadline, state.problem);
    if (!all) return state;
    Variant properties(g_variant_get_child_value(all.get(), 0));
    state.loadState = stringIn(properties.get(), "LoadState");
    state.activeState = stringIn(properties.get(), "ActiveState");
    state.unitFileState = stringIn(properties.get(), "UnitFileState");
    if (withMainPid && state.activeState == "active") {
      auto pid = callSync(connection.get(), path, kPropertiesInterface, "Get",
                          g_variant_new("(ss)", kServiceInterface, "MainPID"), "(v)", deadline, state.problem);
      if (!pid) return state;
      Variant value;
      {
        GVariant* inner = nullptr;
        g_variant_get(pid.get(), "(v)", &inner);
        value.reset(inner);
      }
      if (g_variant_is_of_type(value.get(), G_VARIANT_TYPE_UINT32)) state.mainPid = g_variant_get_uint32(value.get());
    }
    state.known = true;
    return state;
  }

  // The unit exists for the listing: loaded, or masked by an administrator (listed, never enabled).
  static bool exists(const UnitState& state) { return state.loadState == "loaded" || state.loadState == "masked"; }

  // A readable unit state that exists, or none after noting why not.
  std::optional<UnitState> existingUnit(bool withMainPid) {
    UnitState state = readState(withMainPid);
    if (!state.known) {
      noteProblem(state.problem);
      return std::nullopt;
    }
    if (!exists(state)) {
      noteProblem("the unit is not installed (LoadState " + state.loadState + ")");
      return std::nullopt;
    }
    noteReadable();
    return state;
  }

  std::string listing() {
    auto identifier = extensionIdentifier();
    if (!identifier) {
      noteProblem("no system extension in " + extensionsFolderOf(options.hostBundlePath));
      return extensionListing({});
    }
    auto state = existingUnit(false);
    if (!state) return extensionListing({});
    std::vector<std::optional<std::string>> values(4);
    if (auto bundle = bundledExtension(options.hostBundlePath, *identifier)) {
      values = extensionPlistStrings(*bundle, {"CFBundleVersion", "CFBundleShortVersionString", "CFBundleName",
                                               "CFBundleExecutable"});
    }
    const bool enabled = unitFileStateCountsAsEnabled(state->unitFileState) && state->activeState == "active";
    const std::string name = values[2].value_or(values[3].value_or(*identifier));
    return extensionListing(
        {extensionListingLine(*identifier, values[1].value_or(""), values[0].value_or(""), name, enabled)});
  }

  bool isRunning(const std::string& identifier) {
    if (extensionIdentifier() != identifier) return false;
    auto state = existingUnit(true);
    return state && state->activeState == "active" && state->mainPid != 0;
  }

  // ---- activation (main thread) ----

  enum class Phase { Idle, Checking, Starting, Following, AwaitingApproval };

  void submit(const Request& request) {
    if (closed) return;
    auto identifier = extensionIdentifier();
    if (!identifier) {
      tellFailed(request, "The system extension " + request->identifier() + " is not in " +
                              extensionsFolderOf(options.hostBundlePath));
      return;
    }
    if (request->identifier() != *identifier) {
      tellFailed(request, "The system extension " + request->identifier() + " is not the one " + options.unit +
                              " runs (" + *identifier + ")");
      return;
    }
    switch (phase) {
      case Phase::AwaitingApproval:
        keepPending(request);
        tellNeedsApproval(request);
        return;
      case Phase::Idle:
        waiting.push_back(request);
        check();
        return;
      default:
        waiting.push_back(request);
        return;
    }
  }

  void check() {
    phase = Phase::Checking;
    std::string problem;
    auto connection = connect(Deadline(options.callTimeoutMs), problem);
    if (!connection) {
      failWaiting(problem);
      return;
    }
    follow(connection.get());
    call("LoadUnit", kManagerPath, kManagerInterface, g_variant_new("(s)", options.unit.c_str()), "(o)",
         G_DBUS_CALL_FLAGS_NONE, options.callTimeoutMs, &Impl::onLoaded);
  }

  void onLoaded(GVariant* reply, const GError* error) {
    if (!reply) {
      failWaiting(describeCallError(error, options.callTimeoutMs));
      return;
    }
    const gchar* path = nullptr;
    g_variant_get(reply, "(&o)", &path);
    unitPath = path;
    call("GetAll", unitPath.c_str(), kPropertiesInterface, g_variant_new("(s)", kUnitInterface), "(a{sv})",
         G_DBUS_CALL_FLAGS_NONE, options.callTimeoutMs, &Impl::onChecked);
  }

  void onChecked(GVariant* reply, const GError* error) {
    if (!reply) {
      failWaiting(describeCallError(error, options.callTimeoutMs));
      return;
    }
    Variant properties(g_variant_get_child_value(reply, 0));
    const std::string loadState = stringIn(properties.get(), "LoadState");
    if (loadState == "not-found") {
      failWaiting("the unit is not installed (LoadState " + loadState + ")");
    } else if (stringIn(properties.get(), "ActiveState") == "active") {
      finishWaiting();
    } else {
      start();
    }
  }

  void start() {
    phase = Phase::Starting;
    jobPath.clear();
    earlyJobs.clear();
    call("StartUnit", kManagerPath, kManagerInterface, g_variant_new("(ss)", options.unit.c_str(), "replace"), "(o)",
         G_DBUS_CALL_FLAGS_ALLOW_INTERACTIVE_AUTHORIZATION, options.startTimeoutMs, &Impl::onStarted);
  }

  void onStarted(GVariant* reply, const GError* error) {
    if (!reply) {
      const std::string name = remoteErrorName(error);
      if (name == kAccessDenied || name == kInteractiveAuthorizationRequired) {
        awaitApproval(name + ": " + messageOf(error));
      } else {
        failWaiting(describeCallError(error, options.startTimeoutMs));
      }
      return;
    }
    const gchar* path = nullptr;
    g_variant_get(reply, "(&o)", &path);
    jobPath = path;
    phase = Phase::Following;
    for (const auto& [job, result] : earlyJobs) {
      if (job == jobPath) {
        const std::string ended = result;
        earlyJobs.clear();
        jobEnded(ended);
        return;
      }
    }
    earlyJobs.clear();
    jobTimer = addTimer(options.jobTimeoutMs, &Impl::onJobTimeout);
  }

  void onJobRemoved(GVariant* parameters) {
    guint32 id = 0;
    const gchar* job = nullptr;
    const gchar* unit = nullptr;
    const gchar* result = nullptr;
    if (!g_variant_is_of_type(parameters, G_VARIANT_TYPE("(uoss)"))) return;
    g_variant_get(parameters, "(u&o&s&s)", &id, &job, &unit, &result);
    if (phase == Phase::Starting) {
      if (earlyJobs.size() >= kMaxEarlyJobs) earlyJobs.erase(earlyJobs.begin());
      earlyJobs.emplace_back(job, result);
    } else if (phase == Phase::Following && jobPath == job) {
      jobEnded(result);
    }
  }

  void jobEnded(const std::string& result) {
    removeSource(jobTimer);
    jobPath.clear();
    if (result == "done") {
      finishWaiting();
    } else {
      failWaiting("its start job ended with the result \"" + result + "\"");
    }
  }

  bool onJobTimeout() {
    jobTimer = 0;
    jobPath.clear();
    failWaiting("its start job did not end within " + std::to_string(options.jobTimeoutMs / 1000) + " s");
    return false;
  }

  void awaitApproval(const std::string& reason) {
    phase = Phase::AwaitingApproval;
    platform::log("[SystemExtension] " + options.unit + ": the start needs approval (" + reason +
                  "); the request stays pending until the unit is active");
    auto requests = std::exchange(waiting, {});
    for (const auto& request : requests) keepPending(request);
    watchUnit();
    recheckTimer = addTimer(options.pendingRecheckMs, &Impl::onRecheckTick);
    for (const auto& request : requests) tellNeedsApproval(request);
  }

  void keepPending(const Request& request) {
    if (pending.size() < kMaxPending) {
      pending.push_back(request);
    } else if (!pendingFullLogged) {
      pendingFullLogged = true;
      platform::log("[SystemExtension] " + options.unit + ": " + std::to_string(kMaxPending) +
                    " requests await approval; later ones are not followed");
    }
  }

  void watchUnit() {
    if (!watched || unitPath.empty() || unitSignal != 0) return;
    unitSignal = subscribe(kPropertiesInterface, "PropertiesChanged", unitPath.c_str(), kUnitInterface,
                           &Impl::onUnitChanged);
  }

  void onUnitChanged(GVariant* parameters) {
    if (phase != Phase::AwaitingApproval || !g_variant_is_of_type(parameters, G_VARIANT_TYPE("(sa{sv}as)"))) return;
    Variant changed(g_variant_get_child_value(parameters, 1));
    const gchar* state = nullptr;
    if (g_variant_lookup(changed.get(), "ActiveState", "&s", &state)) {
      if (std::string_view(state) == "active") approved();
    } else {
      recheck();  // sent as invalidated, without its value
    }
  }

  bool onRecheckTick() {
    recheck();
    return true;
  }

  // Reads the unit's state again, reconnecting (and following the new connection) when the bus
  // closed the old one.
  void recheck() {
    if (phase != Phase::AwaitingApproval || recheckInFlight || unitPath.empty()) return;
    std::string problem;
    auto connection = connect(Deadline(options.callTimeoutMs), problem);
    if (!connection) return;  // the next tick tries again
    follow(connection.get());
    watchUnit();
    recheckInFlight = true;
    call("GetAll", unitPath.c_str(), kPropertiesInterface, g_variant_new("(s)", kUnitInterface), "(a{sv})",
         G_DBUS_CALL_FLAGS_NONE, options.callTimeoutMs, &Impl::onRechecked);
  }

  void onRechecked(GVariant* reply, const GError*) {
    recheckInFlight = false;
    if (!reply || phase != Phase::AwaitingApproval) return;
    Variant properties(g_variant_get_child_value(reply, 0));
    if (stringIn(properties.get(), "ActiveState") == "active") approved();
  }

  void approved() {
    phase = Phase::Idle;
    removeSource(recheckTimer);
    unsubscribe(unitSignal);
    pendingFullLogged = false;
    platform::log("[SystemExtension] " + options.unit + " is active: the pending requests are finished");
    for (const auto& request : std::exchange(pending, {})) tellFinished(request);
  }

  void finishWaiting() {
    phase = Phase::Idle;
    for (const auto& request : std::exchange(waiting, {})) tellFinished(request);
  }

  void failWaiting(const std::string& problem) {
    phase = Phase::Idle;
    const std::string text = "Cannot start " + options.unit + ": " + problem;
    for (const auto& request : std::exchange(waiting, {})) tellFailed(request, text);
  }

  static void tellFinished(const Request& request) {
    if (auto* delegate = request->delegate()) delegate->requestDidFinish(request, ActivationResult::Completed);
  }
  static void tellFailed(const Request& request, const std::string& text) {
    if (auto* delegate = request->delegate()) delegate->requestDidFail(request, text);
  }
  static void tellNeedsApproval(const Request& request) {
    if (auto* delegate = request->delegate()) delegate->requestNeedsUserApproval(request);
  }

  // ---- GLib plumbing (main thread) ----

  using Reply = void (Impl::*)(GVariant* reply, const GError* error);
  using Signal = void (Impl::*)(GVariant* parameters);
  using Tick = bool (Impl::*)();

  // An asynchronous call to systemd on the followed connection; `then` runs on the main loop unless
  // the manager is gone by then.
  void call(const char* method, const char* path, const char* interface, GVariant* parameters, const char* replyType,
            GDBusCallFlags flags, int timeoutMs, Reply then) {
    struct Call {
      std::weak_ptr<Impl> impl;
      Reply then;
    };
    g_dbus_connection_call(
        watched, kSystemd, path, interface, method, parameters, G_VARIANT_TYPE(replyType),
        static_cast<GDBusCallFlags>(flags | G_DBUS_CALL_FLAGS_NO_AUTO_START), timeoutMs, cancellable,
        [](GObject* source, GAsyncResult* result, gpointer data) {
          std::unique_ptr<Call> call(static_cast<Call*>(data));
          GError* raw = nullptr;
          Variant reply(g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, &raw));
          Error error(raw);
          auto impl = call->impl.lock();
          if (!impl || impl->closed) return;
          ((*impl).*(call->then))(reply.get(), error.get());
        },
        new Call{weak_from_this(), then});
  }

  struct Handler {
    std::weak_ptr<Impl> impl;
    Signal signal = nullptr;
    Tick tick = nullptr;
  };
  static void freeHandler(gpointer data) { delete static_cast<Handler*>(data); }

  guint subscribe(const char* interface, const char* member, const char* path, const char* arg0, Signal then) {
    return g_dbus_connection_signal_subscribe(
        watched, kSystemd, interface, member, path, arg0, G_DBUS_SIGNAL_FLAGS_NONE,
        [](GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*, GVariant* parameters,
           gpointer data) {
          auto* handler = static_cast<Handler*>(data);
          auto impl = handler->impl.lock();
          if (!impl || impl->closed) return;
          ((*impl).*(handler->signal))(parameters);
        },
        new Handler{weak_from_this(), then, nullptr}, &Impl::freeHandler);
  }

  void unsubscribe(guint& id) {
    if (id != 0 && watched) g_dbus_connection_signal_unsubscribe(watched, id);
    id = 0;
  }

  // Follows the signals of `connection`: the JobRemoved match, and systemd's Subscribe (systemd sends
  // its job and unit signals only while some client is subscribed) until it succeeded once on this
  // connection. The answer to Subscribe is not waited for: messages on one connection are handled in
  // order, so it takes effect before a StartUnit sent after it.
  void follow(GDBusConnection* connection) {
    if (watched != connection) {
      unfollow();
      watched = G_DBUS_CONNECTION(g_object_ref(connection));
      subscribed = false;
      jobSignal = subscribe(kManagerInterface, "JobRemoved", kManagerPath, nullptr, &Impl::onJobRemoved);
    }
    if (!subscribed && !subscribing) {
      subscribing = true;
      call("Subscribe", kManagerPath, kManagerInterface, nullptr, "()", G_DBUS_CALL_FLAGS_NONE,
           options.callTimeoutMs, &Impl::onSubscribed);
    }
  }

  void onSubscribed(GVariant* reply, const GError* error) {
    subscribing = false;
    // A second Subscribe from the same connection is refused as already subscribed, which is fine.
    const std::string name = remoteErrorName(error);
    subscribed = reply || name == "org.freedesktop.systemd1.AlreadySubscribed";
    // Without systemd the request fails on that anyway; anything else is worth a line.
    if (!subscribed && name != "org.freedesktop.DBus.Error.ServiceUnknown" &&
        name != "org.freedesktop.DBus.Error.NameHasNoOwner") {
      platform::log("[SystemExtension] " + options.unit + ": Subscribe failed (" +
                    describeCallError(error, options.callTimeoutMs) + "); a start job may end only by its time-out");
    }
  }

  void unfollow() {
    unsubscribe(jobSignal);
    unsubscribe(unitSignal);
    if (watched) g_object_unref(watched);
    watched = nullptr;
  }

  // A timer on the main loop; `tick` returns false (and clears its id) when it ran for the last time.
  guint addTimer(int milliseconds, Tick tick) {
    return g_timeout_add_full(
        G_PRIORITY_DEFAULT, static_cast<guint>(std::max(1, milliseconds)),
        [](gpointer data) -> gboolean {
          auto* handler = static_cast<Handler*>(data);
          auto impl = handler->impl.lock();
          if (!impl || impl->closed) return G_SOURCE_REMOVE;
          return ((*impl).*(handler->tick))() ? G_SOURCE_CONTINUE : G_SOURCE_REMOVE;
        },
        new Handler{weak_from_this(), nullptr, tick}, &Impl::freeHandler);
  }

  static void removeSource(guint& id) {
    if (id != 0) g_source_remove(id);
    id = 0;
  }

  void shutdown() {
    closed = true;
    g_cancellable_cancel(cancellable);
    removeSource(jobTimer);
    removeSource(recheckTimer);
    unfollow();
    waiting.clear();
    pending.clear();
  }

  SystemdExtensionOptions options;
  std::atomic<bool> closed{false};
  GCancellable* cancellable;

  std::mutex connectionMutex;
  GDBusConnection* connection_ = nullptr;  // the readers' and the activation's connection

  std::mutex logMutex;
  std::string loggedProblem;

  // Main thread only.
  Phase phase = Phase::Idle;
  std::vector<Request> waiting;  // answered with the outcome of the check, start and job under way
  std::vector<Request> pending;  // told approval is needed; finished once the unit is active
  bool pendingFullLogged = false;
  std::string unitPath;
  std::string jobPath;
  std::vector<std::pair<std::string, std::string>> earlyJobs;  // job path, result
  GDBusConnection* watched = nullptr;                         // the connection whose signals are followed
  guint jobSignal = 0;
  guint unitSignal = 0;
  guint jobTimer = 0;
  guint recheckTimer = 0;
  bool recheckInFlight = false;
  bool subscribed = false;   // systemd's Subscribe succeeded on `watched`
  bool subscribing = false;  // a Subscribe call is under way
};

SystemdExtensionManager::SystemdExtensionManager(SystemdExtensionOptions options)
    : impl_(std::make_shared<Impl>(std::move(options))) {}

SystemdExtensionManager::~SystemdExtensionManager() { impl_->shutdown(); }

void SystemdExtensionManager::submitRequest(std::shared_ptr<ActivationRequest> request) {
  if (!request) return;
  RunLoop::post([impl = std::weak_ptr<Impl>(impl_), request = std::move(request)] {
    if (auto live = impl.lock()) live->submit(request);
  });
}

std::string SystemdExtensionManager::listing() { return impl_->listing(); }

bool SystemdExtensionManager::isRunning(const std::string& identifier) { return impl_->isRunning(identifier); }

}  // namespace platform::apps
