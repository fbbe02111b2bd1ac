// The server's answer to a parsed request: chain handlers, routes, the served folder and the
// server's own answers (see platform/http_server.h for the order). Plain code over Request and
// Response, with no sockets and no Beast, so tests drive it with a table of requests.
// Internal to the HTTP server implementation.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

#include "platform/http_server.h"
#include "static_files.h"

namespace platform::http::detail {

class Router {
 public:
  // Configuration; not safe to call while handle() runs on another thread.
  // `path` matches the request path exactly, with or without its leading "/".
  void addRoute(std::string method, std::string path, RouteHandler handler);
  // Inserts before the handler now at `position` (past the end appends).
  void insertHandler(std::size_t position, ChainHandler handler);
  void serveDirectory(std::string folder, std::string urlPath, std::string indexFile);
  // See StaticFolder::refuse; before or after serveDirectory.
  void refuseFile(std::string path);

  // The full answer: 404 when nothing answered, 500 (logged) when a handler throws.
  // Safe from several threads at once.
  Response handle(const Request& request) const;

 private:
  struct Route {
    std::string method;
    std::string path;  // without the leading "/"
    RouteHandler handler;
  };

  std::optional<Response> runChain(std::size_t index, const Request& request) const;
  // What follows the chain: the first route for the method and path, the served folder, 204 for
  // OPTIONS, else 404.
  std::optional<Response> ownAnswer(const Request& request) const;

  std::vector<Route> routes_;
  std::vector<ChainHandler> chain_;
  std::optional<StaticFolder> folder_;
  std::vector<std::string> refused_;
};

}  // namespace platform::http::detail
