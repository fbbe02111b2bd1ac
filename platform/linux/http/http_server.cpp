// The server object: configuration, request dispatch, listening sockets and the thread pool.
//
// Threading: one event loop (Worker) per core, each run by one thread; connections are spread
// over them round-robin. A request's handlers run inline on the loop thread that read it (no
// hand-off, no cross-thread wake-up), at most `concurrency` at once across the server (the
// HandlerGate). Handlers may block (an admin-server exchange takes up to 10 s): a watchdog thread
// notices a loop whose every thread has been inside one handler call for kStallTime and adds a
// thread to it, so the loop's other connections (reads, writes, TLS handshakes, WebSocket
// traffic, the server's own 400/413 answers) stall at most that long. Surplus threads leave when
// their loop has a free thread again.
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <thread>

#include "platform/log.h"
#include "server_core.h"
#include "tls.h"

namespace platform::http {
namespace detail {

// Pause before accepting again after a failed accept (e.g. out of file descriptors), so the
// listener does not spin.
constexpr auto kAcceptRetryDelay = std::chrono::milliseconds(100);
// How long every thread of a loop may sit in one handler call before the loop gets another thread.
constexpr auto kStallTime = std::chrono::milliseconds(10);
// The watchdog looks this often while handlers run, and sleeps after this long without any.
constexpr auto kWatchPeriod = std::chrono::milliseconds(5);
constexpr int kQuietPeriodsBeforeSleep = 200;
// Event loops at most, whatever the core count.
constexpr unsigned kMaxWorkers = 4;
// Longest outside text copied into a log line.
constexpr std::size_t kMaxLoggedChars = 200;

std::string loggable(std::string_view text) {
  std::string out;
  for (const char c : text.substr(0, kMaxLoggedChars)) {
    out.push_back(static_cast<unsigned char>(c) < 0x20 || c == 0x7f ? '?' : c);
  }
  if (text.size() > kMaxLoggedChars) out += "...";
  return out;
}

// --- HandlerGate ---

void HandlerGate::setLimit(int limit) {
  std::lock_guard lock(mutex_);
  limit_ = std::max(1, limit);
}

void HandlerGate::leave() {
  Waiting next;
  {
    std::lock_guard lock(mutex_);
    if (waiting_.empty()) {
      --active_;
      return;
    }
    next = std::move(waiting_.front());
    waiting_.pop_front();
  }
  // The slot passes to the waiting job, which runs on its connection's strand.
  net::post(next.executor, [this, job = std::move(next.job)] {
    job();
    leave();
  });
}

void HandlerGate::dropWaiting() {
  std::deque<Waiting> dropped;
  std::lock_guard lock(mutex_);
  dropped.swap(waiting_);
}

// --- Workers and the watchdog ---

thread_local Worker* currentWorker = nullptr;

// Wakes the watchdog from its idle sleep when a handler begins.
class Watchdog {
 public:
  void wakeIfSleeping() {
    if (sleeping_.load(std::memory_order_relaxed)) {
      std::lock_guard lock(mutex_);
      wake_ = true;
      condition_.notify_one();
    }
  }
  // Runs until stop(): adds a thread to any worker whose threads are all stuck in one call.
  void run(const std::vector<std::unique_ptr<Worker>>& workers, const std::function<void(Worker&)>& addThread) {
    std::vector<std::uint64_t> lastCalls(workers.size(), 0);
    std::vector<std::chrono::steady_clock::time_point> stuckSince(workers.size());
    std::vector<bool> stuck(workers.size(), false);
    int quietPeriods = 0;
    std::unique_lock lock(mutex_);
    while (!stopping_) {
      bool anyBusy = false;
      const auto now = std::chrono::steady_clock::now();
      for (std::size_t i = 0; i < workers.size(); ++i) {
        Worker& worker = *workers[i];
        const int busy = worker.busy.load();
        const auto calls = worker.calls.load();
        anyBusy = anyBusy || busy > 0 || calls != lastCalls[i];
        const bool saturated = busy > 0 && busy >= worker.running.load();
        if (!saturated || !stuck[i] || calls != lastCalls[i]) {
          stuck[i] = saturated;
          stuckSince[i] = now;
        } else if (now - stuckSince[i] >= kStallTime) {
          addThread(worker);
          stuck[i] = false;
        }
        lastCalls[i] = calls;
      }
      quietPeriods = anyBusy ? 0 : quietPeriods + 1;
      if (quietPeriods < kQuietPeriodsBeforeSleep) {
        condition_.wait_for(lock, kWatchPeriod, [this] { return stopping_; });
      } else {
        sleeping_ = true;
        condition_.wait(lock, [this] { return stopping_ || wake_; });
        sleeping_ = false;
        wake_ = false;
        quietPeriods = 0;
      }
    }
  }
  void stop() {
    std::lock_guard lock(mutex_);
    stopping_ = true;
    condition_.notify_one();
  }
  void reset() {
    std::lock_guard lock(mutex_);
    stopping_ = false;
  }

 private:
  std::mutex mutex_;
  std::condition_variable condition_;
  std::atomic<bool> sleeping_{false};
  bool wake_ = false;
  bool stopping_ = false;
};

BusyScope::BusyScope() : worker_(currentWorker) {
  if (!worker_) return;
  worker_->busy.fetch_add(1, std::memory_order_relaxed);
  worker_->calls.fetch_add(1, std::memory_order_relaxed);
  worker_->watchdog->wakeIfSleeping();
}

BusyScope::~BusyScope() {
  if (worker_) worker_->busy.fetch_sub(1, std::memory_order_relaxed);
}

// --- ServerCore ---

Response ServerCore::handle(const Request& request) const {
  try {
    if (auto response = runChain(0, request)) return std::move(*response);
    return Response::text(404, "Not Found", "Not Found");
  } catch (const std::exception& error) {
    platform::log("HTTP server: handler for " + loggable(request.method) + " " + loggable(request.path) +
                  " failed: " + loggable(error.what()));
  } catch (...) {
    platform::log("HTTP server: handler for " + loggable(request.method) + " " + loggable(request.path) +
                  " failed");
  }
  return Response::text(500, "Internal Server Error", "Internal Server Error");
}

std::optional<Response> ServerCore::runChain(std::size_t index, const Request& request) const {
  if (index >= chain.size()) return ownAnswer(request);
  const Next next = [this, index](const Request& forwarded) { return runChain(index + 1, forwarded); };
  return chain[index](request, next);
}

std::optional<Response> ServerCore::ownAnswer(const Request& request) const {
  std::string_view routePath = request.path;
  if (!routePath.empty() && routePath.front() == '/') routePath.remove_prefix(1);
  for (const auto& route : routes) {
    if (route.method == request.method && route.path == routePath) {
      if (auto response = route.handler(request)) return response;
      break;
    }
  }
  if (folder && (request.method == "GET" || request.method == "HEAD")) {
    if (auto response = folder->respond(request.path)) return response;
  }
  if (request.method == "OPTIONS") return Response::text(204, "No Content");
  return Response::text(404, "Not Found", "Not Found");
}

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

// --- Server ---

namespace {

class ServerImpl final : public Server {
 public:
  ServerImpl(TlsIdentityPtr identity, std::vector<CertificatePtr> caCertificates)
      : identity_(std::move(identity)), caCertificates_(std::move(caCertificates)) {
    const unsigned cores = std::max(1u, std::thread::hardware_concurrency());
    for (unsigned i = 0; i < std::min(cores, kMaxWorkers); ++i) {
      workers_.push_back(std::make_unique<Worker>());
      workers_.back()->watchdog = &watchdog_;
    }
  }
  ~ServerImpl() override { stop(); }

  bool isSecure() const override { return identity_ != nullptr; }
  void setDelegate(ServerDelegate* delegate) override { delegate_ = delegate; }
  void setWebSocketDelegate(WebSocketDelegate* delegate) override { core_.webSocketDelegate = delegate; }
  void setWebSocketPingInterval(double seconds) override { core_.pingIntervalSeconds = seconds; }
  void addRoute(std::string method, std::string path, RouteHandler handler) override {
    if (!path.empty() && path.front() == '/') path.erase(0, 1);
    core_.routes.push_back({std::move(method), std::move(path), std::move(handler)});
  }
  void serveDirectory(std::string folder, std::string urlPath, std::string indexFile) override {
    core_.folder.emplace(std::move(folder), std::move(urlPath), std::move(indexFile));
  }
  void setConcurrency(int maxRequestsAtOnce) override { concurrency_ = std::max(1, maxRequestsAtOnce); }
  void insertHandler(std::size_t position, ChainHandler handler) override {
    position = std::min(position, core_.chain.size());
    core_.chain.insert(core_.chain.begin() + static_cast<std::ptrdiff_t>(position), std::move(handler));
  }
  void setLimits(const Limits& limits) override { core_.limits = limits; }

  std::optional<std::string> start(std::uint16_t port, const std::string& interface) override;
  std::uint16_t port() const override { return port_.load(); }
  void stop() override;

 private:
  std::optional<std::string> prepareTls();
  std::optional<std::string> listen(std::uint16_t port, const std::string& interface);
  void accept(tcp::acceptor& acceptor);
  void addThread(Worker& worker);
  static void runThread(Worker& worker);

  TlsIdentityPtr identity_;
  std::vector<CertificatePtr> caCertificates_;
  ServerDelegate* delegate_ = nullptr;
  int concurrency_ = 4;
  std::atomic<std::uint16_t> port_{0};
  bool running_ = false;

  ServerCore core_;
  Watchdog watchdog_;
  std::thread watchdogThread_;
  // Declared after the core: the loops (and the sessions they still hold) go first.
  std::vector<std::unique_ptr<Worker>> workers_;
  std::vector<net::executor_work_guard<net::io_context::executor_type>> work_;
  std::vector<std::unique_ptr<tcp::acceptor>> acceptors_;
  std::atomic<std::size_t> nextWorker_{0};
};

// The loopback addresses `interface` stands for, the required one first.
std::optional<std::string> loopbackAddresses(const std::string& interface, std::vector<net::ip::address>& out) {
  if (interface == "localhost" || interface.empty()) {
    out = {net::ip::make_address_v4("127.0.0.1"), net::ip::make_address_v6("::1")};
    return std::nullopt;
  }
  boost::system::error_code ec;
  const auto address = net::ip::make_address(interface, ec);
  if (!ec) {
    if (!address.is_loopback()) return "\"" + loggable(interface) + "\" is not a loopback address";
    out = {address};
    return std::nullopt;
  }
  return "\"" + loggable(interface) + "\" is not a loopback interface";
}

std::optional<std::string> ServerImpl::prepareTls() {
  if (!identity_ || !core_.tls.empty()) return std::nullopt;
  std::string error;
  auto contexts = ServerTlsContext::createSet(workers_.size(), *identity_, caCertificates_, error);
  if (contexts.empty()) return error;
  core_.tls = std::move(contexts);
  for (std::size_t i = 0; i < workers_.size(); ++i) workers_[i]->tls = core_.tls[i]->get();
  return std::nullopt;
}

std::optional<std::string> ServerImpl::listen(std::uint16_t port, const std::string& interface) {
  std::vector<net::ip::address> addresses;
  if (auto error = loopbackAddresses(interface, addresses)) return error;
  for (std::size_t i = 0; i < addresses.size(); ++i) {
    const bool required = i == 0;
    const tcp::endpoint endpoint(addresses[i], port);
    auto acceptor = std::make_unique<tcp::acceptor>(net::make_strand(workers_[0]->context));
    boost::system::error_code ec;
    acceptor->open(endpoint.protocol(), ec);
    if (!ec && endpoint.address().is_v6()) acceptor->set_option(net::ip::v6_only(true), ec);
    if (!ec) acceptor->set_option(net::socket_base::reuse_address(true), ec);
    if (!ec) acceptor->bind(endpoint, ec);
    if (!ec) acceptor->listen(net::socket_base::max_listen_connections, ec);
    if (ec) {
      const std::string text = endpoint.address().to_string() + " port " + std::to_string(port) + ": " + ec.message();
      if (required) {
        acceptors_.clear();
        return text;
      }
      platform::log("HTTP server: not listening on " + text);
      continue;
    }
    // The first address fixes the port (port 0 picks one); the others listen on the same.
    if (required) port = acceptor->local_endpoint().port();
    acceptors_.push_back(std::move(acceptor));
  }
  port_ = port;
  return std::nullopt;
}

void ServerImpl::accept(tcp::acceptor& acceptor) {
  Worker& worker = *workers_[nextWorker_++ % workers_.size()];
  acceptor.async_accept(worker.context, [this, &acceptor, &worker](boost::system::error_code ec, Socket socket) {
    if (ec == net::error::operation_aborted || !acceptor.is_open()) return;
    if (ec) {
      platform::log("HTTP server: accept failed: " + ec.message());
      auto timer = std::make_shared<net::steady_timer>(acceptor.get_executor(), kAcceptRetryDelay);
      timer->async_wait([this, &acceptor, timer](boost::system::error_code) {
        if (acceptor.is_open()) accept(acceptor);
      });
      return;
    }
    // Without it a small response waits for the peer's delayed ACK (about 40 ms on Linux).
    socket.set_option(tcp::no_delay(true), ec);
    startHttpSession(core_, std::move(socket), worker.tls);
    accept(acceptor);
  });
}

void ServerImpl::runThread(Worker& worker) {
  currentWorker = &worker;
  for (;;) {
    std::size_t ran = 0;
    try {
      ran = worker.context.run_one();
    } catch (const std::exception& error) {
      platform::log(std::string("HTTP server: uncaught error on a server thread: ") + error.what());
      continue;
    }
    if (ran == 0) break;  // stopped
    // A thread added while the others were stuck leaves once another one is free.
    int running = worker.running.load();
    if (running > 1 && running - worker.busy.load() > 1 &&
        worker.running.compare_exchange_strong(running, running - 1)) {
      std::lock_guard lock(worker.threadsMutex);
      const auto self = std::find_if(worker.threads.begin(), worker.threads.end(),
                                     [](const std::thread& t) { return t.get_id() == std::this_thread::get_id(); });
      if (self != worker.threads.end()) {
        self->detach();
        worker.threads.erase(self);
      }
      return;
    }
  }
  worker.running.fetch_sub(1);
}

void ServerImpl::addThread(Worker& worker) {
  worker.running.fetch_add(1);
  std::lock_guard lock(worker.threadsMutex);
  worker.threads.emplace_back(runThread, std::ref(worker));
}

std::optional<std::string> ServerImpl::start(std::uint16_t port, const std::string& interface) {
  if (running_) return std::string("the server is already running");
  if (auto error = prepareTls()) return error;
  if (auto error = listen(port, interface)) return error;
  core_.gate.setLimit(concurrency_);
  core_.endStopping();
  watchdog_.reset();
  for (auto& worker : workers_) {
    worker->context.restart();
    work_.emplace_back(worker->context.get_executor());
  }
  for (auto& acceptor : acceptors_) accept(*acceptor);
  for (auto& worker : workers_) addThread(*worker);
  watchdogThread_ = std::thread([this] {
    watchdog_.run(workers_, [this](Worker& worker) { addThread(worker); });
  });
  running_ = true;
  return std::nullopt;
}

void ServerImpl::stop() {
  if (!running_) return;
  running_ = false;
  for (auto& acceptor : acceptors_) {
    net::post(acceptor->get_executor(), [&acceptor = *acceptor] {
      boost::system::error_code ignored;
      acceptor.close(ignored);
    });
  }
  core_.beginStopping();
  core_.gate.dropWaiting();
  work_.clear();
  watchdog_.stop();
  watchdogThread_.join();
  // The loops end once their connections are closed; handlers still running finish first.
  const auto self = std::this_thread::get_id();
  for (auto& worker : workers_) {
    for (;;) {
      std::thread thread;
      {
        std::lock_guard lock(worker->threadsMutex);
        if (worker->threads.empty()) break;
        thread = std::move(worker->threads.back());
        worker->threads.pop_back();
      }
      if (thread.get_id() == self) {
        // stop() from inside a handler: this thread ends by itself once its work is done.
        thread.detach();
      } else {
        thread.join();
      }
    }
  }
  acceptors_.clear();
  port_ = 0;
  if (delegate_) delegate_->serverDidStop(std::nullopt);
}

}  // namespace
}  // namespace detail

std::unique_ptr<Server> Server::create(TlsIdentityPtr identity, std::vector<CertificatePtr> caCertificates) {
  return std::make_unique<detail::ServerImpl>(std::move(identity), std::move(caCertificates));
}

}  // namespace platform::http
