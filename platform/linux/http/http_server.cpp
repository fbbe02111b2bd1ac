// The server object: configuration, start and stop, and the registry of live sessions. The parts
// it composes: the router (what a request gets), the handler gate (how many handlers at once), the
// event loops with their watchdog (which threads serve), and the listener (which sockets).
#include <malloc.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdint>

#include "platform/log.h"
#include "timing.h"

#include "listener.h"
#include "peer_owner.h"
#include "server_core.h"

namespace platform::http {
namespace detail {

// Bodies of at most this size are taken without waiting for room.
constexpr std::size_t kSmallBodyBytes = 16 << 10;

std::shared_ptr<Session> ServerCore::takeOldest(std::list<Session*>& list, bool Entry::*flag) {
  while (!list.empty()) {
    Session* oldest = list.front();
    list.pop_front();
    auto found = sessions_.find(oldest);
    if (found == sessions_.end()) continue;
    found->second.*flag = false;
    if (auto session = found->second.session.lock()) return session;
  }
  return nullptr;
}

bool ServerCore::add(const std::shared_ptr<Session>& session) {
  std::shared_ptr<Session> evicted;
  {
    std::lock_guard lock(sessionsMutex_);
    if (stopping_) return false;
    if (sessions_.size() >= connectionCap_) {
      evicted = takeOldest(waiting_, &Entry::isWaiting);
      if (!evicted) {
        refusedLog("HTTP server: connection refused: " + std::to_string(sessions_.size()) +
                   " connections are open and none waits for a request");
        return false;
      }
      // Its place in the handshake list goes with it.
      auto& entry = sessions_[evicted.get()];
      if (entry.inHandshake) {
        handshakes_.erase(entry.handshake);
        entry.inHandshake = false;
      }
    }
    sessions_[session.get()].session = session;
    peak_ = std::max(peak_, sessions_.size());
  }
  if (evicted) {
    refusedLog("HTTP server: " + std::to_string(connectionCap_) +
               " connections are open; closing the one that waited longest for a request");
    evicted->abort();
  }
  return true;
}

void ServerCore::remove(Session* session) {
  bool floodEnded = false;
  {
    std::lock_guard lock(sessionsMutex_);
    auto found = sessions_.find(session);
    if (found == sessions_.end()) return;
    if (found->second.isWaiting) waiting_.erase(found->second.waiting);
    if (found->second.inHandshake) handshakes_.erase(found->second.handshake);
    sessions_.erase(found);
    // A flood is a peak of a few hundred connections; it has ended when few of them are left.
    if (peak_ >= 256 && sessions_.size() <= peak_ / 8) {
      peak_ = sessions_.size();
      floodEnded = true;
    }
  }
  if (floodEnded && onFloodEnded) onFloodEnded();
}

void ServerCore::setWaiting(Session* session, bool waiting) {
  std::lock_guard lock(sessionsMutex_);
  auto found = sessions_.find(session);
  if (found == sessions_.end()) return;
  Entry& entry = found->second;
  if (entry.isWaiting) waiting_.erase(entry.waiting);
  entry.isWaiting = waiting;
  if (waiting) entry.waiting = waiting_.insert(waiting_.end(), session);
}

void ServerCore::beginHandshake(Session* session) {
  std::shared_ptr<Session> evicted;
  {
    std::lock_guard lock(sessionsMutex_);
    auto found = sessions_.find(session);
    if (found == sessions_.end() || found->second.inHandshake) return;
    if (handshakes_.size() >= limits.maxPendingHandshakes) {
      evicted = takeOldest(handshakes_, &Entry::inHandshake);
      if (evicted) {
        auto& entry = sessions_[evicted.get()];
        if (entry.isWaiting) {
          waiting_.erase(entry.waiting);
          entry.isWaiting = false;
        }
      }
    }
    found->second.inHandshake = true;
    found->second.handshake = handshakes_.insert(handshakes_.end(), session);
  }
  if (evicted) {
    refusedLog("HTTP server: " + std::to_string(limits.maxPendingHandshakes) +
               " TLS handshakes are pending; closing the oldest");
    evicted->abort();
  }
}

void ServerCore::endHandshake(Session* session) {
  std::lock_guard lock(sessionsMutex_);
  auto found = sessions_.find(session);
  if (found == sessions_.end() || !found->second.inHandshake) return;
  handshakes_.erase(found->second.handshake);
  found->second.inHandshake = false;
}

bool ServerCore::reserveBody(const std::shared_ptr<Session>& session, std::size_t bytes) {
  std::lock_guard lock(sessionsMutex_);
  const std::size_t budget = std::max(limits.maxBufferedBodyBytes, limits.maxBodyBytes);
  // Small bodies (a health check's, a JSON request's) never wait behind large ones: the few
  // kilobytes each holds are bounded by the connection cap.
  if (bytes <= kSmallBodyBytes || (bodyWaiters_.empty() && bodyBytes_ + bytes <= budget)) {
    bodyBytes_ += bytes;
    return true;
  }
  bodyWaiters_.push_back({session, bytes});
  return false;
}

void ServerCore::releaseBody(std::size_t bytes) {
  std::vector<std::shared_ptr<Session>> granted;
  {
    std::lock_guard lock(sessionsMutex_);
    bodyBytes_ -= std::min(bytes, bodyBytes_);
    const std::size_t budget = std::max(limits.maxBufferedBodyBytes, limits.maxBodyBytes);
    while (!bodyWaiters_.empty() && bodyBytes_ + bodyWaiters_.front().bytes <= budget) {
      BodyWaiter next = std::move(bodyWaiters_.front());
      bodyWaiters_.pop_front();
      if (auto session = next.session.lock()) {
        bodyBytes_ += next.bytes;
        granted.push_back(std::move(session));
      }
    }
  }
  for (const auto& session : granted) session->bodyRoomGranted();
}

void ServerCore::beginStopping() {
  std::vector<std::shared_ptr<Session>> live;
  {
    std::lock_guard lock(sessionsMutex_);
    stopping_ = true;
    for (const auto& [key, entry] : sessions_) {
      if (auto session = entry.session.lock()) live.push_back(std::move(session));
    }
  }
  for (const auto& session : live) session->abort();
}

void ServerCore::endStopping() {
  std::lock_guard lock(sessionsMutex_);
  stopping_ = false;
}

namespace {

constexpr int kLargeBlockBytes = 128 << 10;

// Descriptors kept free of connections: listening sockets, files the handlers open, log files,
// the pipes of started processes.
constexpr std::size_t kReservedDescriptors = 64;

// The soft limit on open descriptors raised to the hard one (a service started from a shell often
// inherits 1024); the soft limit in effect.
std::size_t raiseDescriptorLimit() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return 1024;
  if (limit.rlim_cur < limit.rlim_max) {
    rlimit raised = limit;
    raised.rlim_cur = limit.rlim_max;
    if (::setrlimit(RLIMIT_NOFILE, &raised) == 0) limit = raised;
  }
  return limit.rlim_cur == RLIM_INFINITY ? SIZE_MAX : static_cast<std::size_t>(limit.rlim_cur);
}

// Whether a connection's peer socket belongs to this process's user or to root.
class PeerCheck {
 public:
  bool allows(Socket& socket) {
    const PeerOwner owner = loopbackPeerOwner(socket.native_handle());
    if (owner.uid && (*owner.uid == ownUser_ || *owner.uid == 0)) return true;
    if (!owner.uid && owner.unsupported) {
      // A kernel without socket diagnostics cannot tell; the service would otherwise serve no one.
      if (!reportedUnsupported_.exchange(true)) {
        platform::log("HTTP server: the peer's user of a connection cannot be known here (" + owner.error +
                      "); every local connection is served");
      }
      return true;
    }
    refused_(owner.uid ? "HTTP server: refused a connection from user " + std::to_string(*owner.uid) +
                             " (this service serves user " + std::to_string(ownUser_) + " only)"
                       : "HTTP server: refused a connection whose peer could not be identified: " + owner.error);
    return false;
  }

 private:
  const uid_t ownUser_ = ::geteuid();
  std::atomic<bool> reportedUnsupported_{false};
  RateLimitedLog refused_;
};

class ServerImpl final : public Server {
 public:
  ServerImpl(TlsIdentityPtr identity, std::vector<CertificatePtr> caCertificates)
      : identity_(std::move(identity)), caCertificates_(std::move(caCertificates)), state_(std::make_unique<State>()) {}
  ~ServerImpl() override { stop(); }

  bool isSecure() const override { return identity_ != nullptr; }
  void setDelegate(ServerDelegate* delegate) override { delegate_ = delegate; }
  void setWebSocketDelegate(WebSocketDelegate* delegate) override { core().webSocketDelegate = delegate; }
  void setWebSocketPingInterval(double seconds) override { core().pingIntervalSeconds = seconds; }
  void addRoute(std::string method, std::string path, RouteHandler handler) override {
    core().router.addRoute(std::move(method), std::move(path), std::move(handler));
  }
  void serveDirectory(std::string folder, std::string urlPath, std::string indexFile) override {
    core().router.serveDirectory(std::move(folder), std::move(urlPath), std::move(indexFile));
  }
  void refuseFile(std::string path) override { core().router.refuseFile(std::move(path)); }
  void setConcurrency(int maxRequestsAtOnce) override { concurrency_ = std::max(1, maxRequestsAtOnce); }
  void insertHandler(std::size_t position, ChainHandler handler) override {
    core().router.insertHandler(position, std::move(handler));
  }
  void setLimits(const Limits& limits) override { core().limits = limits; }
  void setServeOwnUserOnly(bool on) override { serveOwnUserOnly_ = on; }
  void setRequireServiceHost(bool on) override { requireServiceHost_ = on; }
  void setAllowedOrigins(std::optional<std::vector<std::string>> origins) override {
    core().originRule.setAllowed(origins);
  }

  std::optional<std::string> start(std::uint16_t port, const std::string& interface) override;
  std::uint16_t port() const override { return port_.load(); }
  void stop() override;

 private:
  // What the server threads use. Left alive (leaked) when stop() gives up on a handler that does
  // not return, since that thread still runs on it.
  struct State {
    ServerCore core;
    // Declared after the core: the loops (and the sessions they still hold) go first, and the
    // listener's sockets before the loop they are bound to.
    EventLoops loops;
    Listener listener;
  };
  ServerCore& core() { return state_->core; }
  std::optional<std::string> prepareTls();

  TlsIdentityPtr identity_;
  std::vector<CertificatePtr> caCertificates_;
  ServerDelegate* delegate_ = nullptr;
  int concurrency_ = 4;
  bool serveOwnUserOnly_ = false;
  bool requireServiceHost_ = false;
  std::atomic<std::uint16_t> port_{0};
  bool running_ = false;
  bool abandoned_ = false;
  std::unique_ptr<State> state_;
};

std::optional<std::string> ServerImpl::prepareTls() {
  auto& loops = state_->loops;
  if (!identity_ || !core().tls.empty()) return std::nullopt;
  std::string error;
  auto contexts = ServerTlsContext::createSet(loops.size(), *identity_, caCertificates_, error);
  if (contexts.empty()) return error;
  core().tls = std::move(contexts);
  for (std::size_t i = 0; i < loops.size(); ++i) loops[i].tls = core().tls[i]->get();
  return std::nullopt;
}

std::optional<std::string> ServerImpl::start(std::uint16_t port, const std::string& interface) {
  if (running_) return std::string("the server is already running");
  if (abandoned_) return std::string("the server was left with handlers still running");
  if (auto error = prepareTls()) return error;
  auto& state = *state_;
  if (auto error = state.listener.listen(state.loops, port, interface)) return error;
  port_ = state.listener.port();
  // The port actually listened on (also when 0 asked for any): the one a browser names in Host.
  state.core.hostRule = HostRule();
  if (requireServiceHost_) state.core.hostRule.allowLoopback(port_);
  state.core.originRule.allowOwn(isSecure() ? "https" : "http", port_);
  const std::size_t descriptors = raiseDescriptorLimit();
  // Large blocks (request bodies, files) each in a mapping of their own, given back when freed:
  // glibc otherwise raises this threshold after the first such block is freed and serves the next
  // ones from its heaps, where a flood of large bodies leaves memory behind that small blocks of
  // the connections still open pin down.
  ::mallopt(M_MMAP_THRESHOLD, kLargeBlockBytes);
  const std::size_t room = descriptors > 2 * kReservedDescriptors ? descriptors - kReservedDescriptors : descriptors / 2;
  state.core.setConnectionCap(std::max<std::size_t>(1, std::min(state.core.limits.maxConnections, room)));
  state.core.onFloodEnded = [&loops = state.loops] { loops.returnFreeMemory(); };
  state.core.gate.setLimit(concurrency_);
  state.core.endStopping();
  state.loops.prepare();
  auto peers = serveOwnUserOnly_ ? std::make_shared<PeerCheck>() : nullptr;
  state.listener.accept([&core = state.core, peers](Socket socket, EventLoop& loop) {
    if (peers && !peers->allows(socket)) {
      boost::system::error_code ignored;
      socket.close(ignored);
      return;
    }
    startHttpSession(core, std::move(socket), loop.tls);
  });
  state.loops.start();
  running_ = true;
  return std::nullopt;
}

void ServerImpl::stop() {
  if (!running_) return;
  running_ = false;
  auto& state = *state_;
  state.listener.close();
  state.core.beginStopping();
  state.core.gate.dropWaiting();
  // The loops end once their connections are closed and their handlers have returned.
  const std::size_t stuck = state.loops.stop(seconds(state.core.limits.stopTimeoutSeconds));
  if (stuck > 0) {
    platform::log("HTTP server: stopped with " + std::to_string(stuck) +
                  " handler threads still running; they are left to finish on their own");
    abandoned_ = true;
    // The left threads still use it: kept for the rest of the process.
    static auto* const leftBehind = new std::vector<std::unique_ptr<State>>;
    static std::mutex leftBehindMutex;
    {
      std::lock_guard lock(leftBehindMutex);
      leftBehind->push_back(std::move(state_));
    }
    state_ = std::make_unique<State>();
  } else {
    state.listener.reset();
  }
  port_ = 0;
  if (delegate_) delegate_->serverDidStop(std::nullopt);
}

}  // namespace
}  // namespace detail

std::unique_ptr<Server> Server::create(TlsIdentityPtr identity, std::vector<CertificatePtr> caCertificates) {
  return std::make_unique<detail::ServerImpl>(std::move(identity), std::move(caCertificates));
}

ServerFactory& ServerFactory::shared() {
  class Live : public ServerFactory {
   public:
    std::unique_ptr<Server> make(TlsIdentityPtr identity, std::vector<CertificatePtr> caCertificates) override {
      return Server::create(std::move(identity), std::move(caCertificates));
    }
  };
  static Live factory;
  return factory;
}

}  // namespace platform::http
