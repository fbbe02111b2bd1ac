/*
 * Finds the answer to a request by passing it through the chain handlers, each of which may
 * answer, forward or decorate, and then to the routes, the served folder and the fixed replies.
 * Configuration calls fill plain vectors without a lock, so they must be finished before requests
 * run in parallel. Handling only reads that state, and exceptions are turned into a 500 at the
 * outermost call.
 */
#include "router.h"

#include <algorithm>
#include <exception>
#include <utility>

#include "loggable.h"
#include "platform/log.h"

namespace platform::http::detail {
namespace {

std::string_view withoutLeadingSlash(std::string_view path) {
  if (!path.empty() && path.front() == '/') path.remove_prefix(1);
  return path;
}

}  // namespace

void Router::addRoute(std::string method, std::string path, RouteHandler handler) {
  routes_.push_back({std::move(method), std::string(withoutLeadingSlash(path)), std::move(handler)});
}

void Router::insertHandler(std::size_t position, ChainHandler handler) {
  position = std::min(position, chain_.size());
  chain_.insert(chain_.begin() + static_cast<std::ptrdiff_t>(position), std::move(handler));
}

void Router::serveDirectory(std::string folder, std::string urlPath, std::string indexFile) {
  folder_.emplace(std::move(folder), std::move(urlPath), std::move(indexFile));
  // The folder object is new, so files refused earlier are replayed into it; a second call also
  // replaces the previous folder without losing them.
  for (const auto& path : refused_) folder_->refuse(path);
}

void Router::refuseFile(std::string path) {
  // Must come before the move below, which empties `path`.
  if (folder_) folder_->refuse(path);
  refused_.push_back(std::move(path));
}

Response Router::handle(const Request& request) const {
  // A throwing handler anywhere in the chain ends the whole exchange: the chain handlers before it
  // see no answer to decorate.
  try {
    if (auto response = runChain(0, request)) return std::move(*response);
    // ownAnswer() always gives a response, so this is reached when a chain handler itself returns
    // none.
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

std::optional<Response> Router::runChain(std::size_t index, const Request& request) const {
  if (index >= chain_.size()) return ownAnswer(request);
  // Captures the index by value, so each handler's `next` leads to its successor. With two
  // handlers, index 0 forwards to 1, and 1 forwards to 2, which is past the end and reaches
  // ownAnswer(). A handler may forward a changed request, or skip `next` and end the chain there.
  const Next next = [this, index](const Request& forwarded) { return runChain(index + 1, forwarded); };
  return chain_[index](request, next);
}

std::optional<Response> Router::ownAnswer(const Request& request) const {
  // Routes are stored without the slash too, so "/status" matches a route added as "status" or
  // "/status".
  const std::string_view routePath = withoutLeadingSlash(request.path);
  // Only the first route for a method and path runs; one that declines passes the request on to
  // the folder, not to a later route.
  for (const auto& route : routes_) {
    if (route.method == request.method && route.path == routePath) {
      if (auto response = route.handler(request)) return response;
      break;
    }
  }
  if (folder_ && (request.method == "GET" || request.method == "HEAD")) {
    if (auto response = folder_->respond(request.path)) return response;
  }
  // Placed after the routes so that a route registered for OPTIONS can answer first.
  if (request.method == "OPTIONS") return Response::text(204, "No Content");
  return Response::text(404, "Not Found", "Not Found");
}

}  // namespace platform::http::detail
