// A web server that opens no socket: it keeps what it was configured with, so that a test can read
// the configuration and call the routes and handlers itself, and start() answers as the test set.
// The factory hands out such servers and keeps a pointer to the last one.
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/http_server.h"

namespace fakes {

class FakeServer : public platform::http::Server {
 public:
  explicit FakeServer(bool secure) : secure_(secure) {}

  bool isSecure() const override { return secure_; }
  void setDelegate(platform::http::ServerDelegate* d) override { delegate = d; }
  void setWebSocketDelegate(platform::http::WebSocketDelegate* d) override { webSocketDelegate = d; }
  void setWebSocketPingInterval(double seconds) override { pingInterval = seconds; }
  void addRoute(std::string method, std::string path, platform::http::RouteHandler handler) override {
    routes[method + " " + path] = std::move(handler);
  }
  void serveDirectory(std::string folder, std::string urlPath, std::string indexFile) override {
    served = {std::move(folder), std::move(urlPath), std::move(indexFile)};
  }
  void refuseFile(std::string path) override { refused.push_back(std::move(path)); }
  void setConcurrency(int maxRequestsAtOnce) override { concurrency = maxRequestsAtOnce; }
  void insertHandler(std::size_t position, platform::http::ChainHandler handler) override {
    handlers.insert(handlers.begin() + static_cast<std::ptrdiff_t>(std::min(position, handlers.size())),
                    std::move(handler));
  }
  void setLimits(const platform::http::Limits& l) override { limits = l; }
  void setServeOwnUserOnly(bool on) override { ownUserOnly = on; }
  void setRequireServiceHost(bool on) override { serviceHostOnly = on; }
  void setAllowedOrigins(std::optional<std::vector<std::string>> origins) override { allowedOrigins = std::move(origins); }
  std::optional<std::string> start(std::uint16_t p, const std::string& interface) override {
    starts.push_back({p, interface});
    if (!startError) port_ = p;
    return startError;
  }
  std::uint16_t port() const override { return port_; }
  void stop() override { ++stops; }

  // The answer of a request as the server would give it: the handlers in order, then the route.
  std::optional<platform::http::Response> answer(const std::string& method, const std::string& path,
                                                 const platform::http::Request& request) const {
    const platform::http::Next route = [this, key = method + " " + path](const platform::http::Request& r)
        -> std::optional<platform::http::Response> {
      const auto found = routes.find(key);
      return found == routes.end() ? std::nullopt : found->second(r);
    };
    return chain(0, route, request);
  }

  platform::http::ServerDelegate* delegate = nullptr;
  platform::http::WebSocketDelegate* webSocketDelegate = nullptr;
  double pingInterval = 0;
  std::map<std::string, platform::http::RouteHandler> routes;  // "<method> <path>"
  struct Served {
    std::string folder, urlPath, indexFile;
  };
  std::optional<Served> served;
  std::vector<std::string> refused;
  int concurrency = 0;
  std::vector<platform::http::ChainHandler> handlers;
  std::optional<platform::http::Limits> limits;
  bool ownUserOnly = false;
  bool serviceHostOnly = false;
  std::optional<std::vector<std::string>> allowedOrigins;
  std::vector<std::pair<std::uint16_t, std::string>> starts;  // every start(port, interface)
  std::optional<std::string> startError;                       // what start() returns
  int stops = 0;

 private:
  std::optional<platform::http::Response> chain(std::size_t i, const platform::http::Next& route,
                                                const platform::http::Request& request) const {
    if (i == handlers.size()) return route(request);
    return handlers[i](request, [this, i, &route](const platform::http::Request& r) { return chain(i + 1, route, r); });
  }

  bool secure_;
  std::uint16_t port_ = 0;
};

class FakeServerFactory : public platform::http::ServerFactory {
 public:
  std::unique_ptr<platform::http::Server> make(platform::http::TlsIdentityPtr identity,
                                               std::vector<platform::http::CertificatePtr>) override {
    auto server = std::make_unique<FakeServer>(identity != nullptr);
    last = server.get();
    ++made;
    if (startError) server->startError = startError;
    return server;
  }

  FakeServer* last = nullptr;              // the server made last (owned by whoever asked for it)
  int made = 0;
  std::optional<std::string> startError;   // given to each server made
};

}  // namespace fakes
