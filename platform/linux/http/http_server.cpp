// The server object: configuration, start and stop, and the registry of live sessions. The parts
// it composes: the router (what a request gets), the handler gate (how many handlers at once), the
// event loops with their watchdog (which threads serve), and the listener (which sockets).
#include <algorithm>
#include <atomic>

#include "listener.h"
#include "server_core.h"

namespace platform::http {
namespace detail {

bool ServerCore::add(const std::shared_ptr<Session>& session) {
  std::lock_guard lock(sessionsMutex_);
  if (stopping_) return false;
  sessions_.emplace(session.get(), session);
  return true;
}

void ServerCore::remove(Session* session) {
  std::lock_guard lock(sessionsMutex_);
  sessions_.erase(session);
}

void ServerCore::beginStopping() {
  std::vector<std::shared_ptr<Session>> live;
  {
    std::lock_guard lock(sessionsMutex_);
    stopping_ = true;
    for (const auto& [key, weak] : sessions_) {
      if (auto session = weak.lock()) live.push_back(std::move(session));
    }
  }
  for (const auto& session : live) session->abort();
}

void ServerCore::endStopping() {
  std::lock_guard lock(sessionsMutex_);
  stopping_ = false;
}

namespace {

class ServerImpl final : public Server {
 public:
  ServerImpl(TlsIdentityPtr identity, std::vector<CertificatePtr> caCertificates)
      : identity_(std::move(identity)), caCertificates_(std::move(caCertificates)) {}
  ~ServerImpl() override { stop(); }

  bool isSecure() const override { return identity_ != nullptr; }
  void setDelegate(ServerDelegate* delegate) override { delegate_ = delegate; }
  void setWebSocketDelegate(WebSocketDelegate* delegate) override { core_.webSocketDelegate = delegate; }
  void setWebSocketPingInterval(double seconds) override { core_.pingIntervalSeconds = seconds; }
  void addRoute(std::string method, std::string path, RouteHandler handler) override {
    core_.router.addRoute(std::move(method), std::move(path), std::move(handler));
  }
  void serveDirectory(std::string folder, std::string urlPath, std::string indexFile) override {
    core_.router.serveDirectory(std::move(folder), std::move(urlPath), std::move(indexFile));
  }
  void setConcurrency(int maxRequestsAtOnce) override { concurrency_ = std::max(1, maxRequestsAtOnce); }
  void insertHandler(std::size_t position, ChainHandler handler) override {
    core_.router.insertHandler(position, std::move(handler));
  }
  void setLimits(const Limits& limits) override { core_.limits = limits; }

  std::optional<std::string> start(std::uint16_t port, const std::string& interface) override;
  std::uint16_t port() const override { return port_.load(); }
  void stop() override;

 private:
  std::optional<std::string> prepareTls();

  TlsIdentityPtr identity_;
  std::vector<CertificatePtr> caCertificates_;
  ServerDelegate* delegate_ = nullptr;
  int concurrency_ = 4;
  std::atomic<std::uint16_t> port_{0};
  bool running_ = false;

  ServerCore core_;
  // Declared after the core: the loops (and the sessions they still hold) go first, and the
  // listener's sockets before the loop they are bound to.
  EventLoops loops_;
  Listener listener_;
};

std::optional<std::string> ServerImpl::prepareTls() {
  if (!identity_ || !core_.tls.empty()) return std::nullopt;
  std::string error;
  auto contexts = ServerTlsContext::createSet(loops_.size(), *identity_, caCertificates_, error);
  if (contexts.empty()) return error;
  core_.tls = std::move(contexts);
  for (std::size_t i = 0; i < loops_.size(); ++i) loops_[i].tls = core_.tls[i]->get();
  return std::nullopt;
}

std::optional<std::string> ServerImpl::start(std::uint16_t port, const std::string& interface) {
  if (running_) return std::string("the server is already running");
  if (auto error = prepareTls()) return error;
  if (auto error = listener_.listen(loops_, port, interface)) return error;
  port_ = listener_.port();
  core_.gate.setLimit(concurrency_);
  core_.endStopping();
  loops_.prepare();
  listener_.accept([this](Socket socket, EventLoop& loop) { startHttpSession(core_, std::move(socket), loop.tls); });
  loops_.start();
  running_ = true;
  return std::nullopt;
}

void ServerImpl::stop() {
  if (!running_) return;
  running_ = false;
  listener_.close();
  core_.beginStopping();
  core_.gate.dropWaiting();
  // The loops end once their connections are closed.
  loops_.stop();
  listener_.reset();
  port_ = 0;
  if (delegate_) delegate_->serverDidStop(std::nullopt);
}

}  // namespace
}  // namespace detail

std::unique_ptr<Server> Server::create(TlsIdentityPtr identity, std::vector<CertificatePtr> caCertificates) {
  return std::make_unique<detail::ServerImpl>(std::move(identity), std::move(caCertificates));
}

}  // namespace platform::http
