#include "agent/telegraph_object.h"

#include <boost/json/monotonic_resource.hpp>
#include <boost/json/parse.hpp>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cstdio>

#include "agent/descriptions.h"
#include "agent/http_cors_handler.h"
#include "agent/json_values.h"
#include "agent/type_converter.h"
#include "platform/log.h"
#include "platform/text.h"

namespace wardhost {
namespace {

using platform::http::Request;
using platform::http::Response;

constexpr double kWebSocketPingInterval = 10.0;
constexpr int kRequestsAtOnce = 4;
constexpr const char* kIdentityFile = "certificate10y.p12";
constexpr const char* kCaFile = "certificate10y.der";
constexpr const char* kInterface = "localhost";
// The name of the machine's authority in the user's browser store.
constexpr const char* kAuthorityNickname = "Wardhost local authority";

// When the port is taken at start (an agent that has just ended may still hold it for a moment, or
// another program does), listening is tried again after these delays: doubling from the first to
// the last, then the last until it listens. A failed try is logged at most once a minute.
constexpr double kListenRetryFirstDelay = 0.25;
constexpr double kListenRetryLastDelay = 4.0;
constexpr auto kListenRetryLogInterval = std::chrono::seconds(60);

// "0.25 s", "4 s".
std::string describeSeconds(double seconds) {
  char text[32];
  std::snprintf(text, sizeof text, "%g s", seconds);
  return text;
}

// Gives "Optional(timeout)" for the error "timeout" and "nil" when there is none.
std::string optionalErrorText(const std::optional<std::string>& error) {
  return error ? "Optional(" + *error + ")" : "nil";
}

// The status is 200 whatever the body says, so a caller learns of a failed operation only from the
// JSON.
Response jsonResponse(std::string body) {
  Response response;
  response.status = 200;
  response.reason = "OK";
  response.version = 11;
  response.body = std::move(body);
  return response;
}

// Prints "<prefix><size> bytes"; the line is made on the stack, since every request prints one.
void printBodySize(std::string_view prefix, std::size_t size) {
  char line[128];
  constexpr std::string_view kUnit = " bytes";
  // Keeps 24 bytes for the number, enough for the 20 digits of the largest 64-bit size, and 6 for
  // the unit. Prefixes of up to 98 characters therefore use the stack buffer, and longer ones take
  // the allocating path.
  if (prefix.size() > sizeof line - 24 - kUnit.size()) {
    platform::print(std::string(prefix) + std::to_string(size) + std::string(kUnit));
    return;
  }
  char* at = std::copy(prefix.begin(), prefix.end(), line);
  // The result is not checked for overflow because the test above has reserved the room. No
  // terminator is written either; the view below carries the length.
  at = std::to_chars(at, line + sizeof line, size).ptr;
  at = std::copy(kUnit.begin(), kUnit.end(), at);
  platform::print(std::string_view(line, static_cast<std::size_t>(at - line)));
}

// The size test must come first: with a text shorter than the suffix the subtraction would wrap
// round and substr would throw.
bool endsWith(std::string_view text, std::string_view suffix) {
  return text.size() >= suffix.size() && text.substr(text.size() - suffix.size()) == suffix;
}

// Whether a request path names a PKCS#12 file, also when percent-encoded or with trailing slashes.
bool namesIdentityFile(std::string_view path) {
  // Decoding comes before the slashes are stripped, so that an encoded slash at the end goes too.
  // For example "/certificate10y%2EP12%2F" becomes "/certificate10y.P12/", then loses its slash
  // and matches in lower case.
  std::string decoded =
      *platform::percentDecode(path, {.malformed = platform::PercentDecoding::Malformed::KeepLiterally});
  while (!decoded.empty() && decoded.back() == '/') decoded.pop_back();
  // The cast to unsigned char is needed because tolower is undefined for negative values, which
  // bytes above 127 can be.
  for (auto& c : decoded) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return endsWith(decoded, ".p12");
}

}  // namespace

// Keeps its own copy of the services but only a reference to the ServerModule. No server exists
// until start().
TelegraphObject::TelegraphObject(const AgentServices& services, ServerModule& serverModule)
    : services_(services), serverModule_(serverModule) {}

TelegraphObject::~TelegraphObject() {
  // Stop the server first: its threads call handlers that use the ServerModule. A handler waiting
  // for the administration server is released at once rather than after its time-out.
  if (server_) {
    serverModule_.cancelAdminRequests();
    server_->stop();
  }
}

void TelegraphObject::start() {
  loadCertificates();
  setupServer();
  platform::log("[Pellux Server] start() - init loadCertificates, setupServer complete");
  platform::log("[Pellux Server] Server protectList : " + describeList(serverModule_.protectAppList()));
}

void TelegraphObject::loadCertificates() {
  const std::string identityPath = services_.resourcesPath + "/" + kIdentityFile;
  std::string failure;
  identity_ = platform::http::loadIdentityP12(identityPath, services_.settings.tlsPassphrase, &failure);
  if (identity_) {
    platform::print("[Pellux Server] loadCertificates - generate P12 identity success");
    platform::log("[Pellux Server] loadCertificates - generate P12 identity success");
  } else {
    platform::log("[Pellux Server] loadCertificates - generate P12 identity failed");
    // Why, so that a deployer can tell a wrong passphrase from a missing or damaged file.
    platform::notice(std::string("[Pellux Server] loadCertificates - ") + kIdentityFile + ": " + failure +
                     "; without it the service speaks plain HTTP");
  }

  failure.clear();
  caCertificate_ = platform::http::loadCertificateDer(services_.resourcesPath + "/" + kCaFile, &failure);
  if (caCertificate_) {
    platform::print("[Pellux Server] loadCertificates - generate Certificate success");
    platform::log("[Pellux Server] loadCertificates - generate Certificate success");
    trustAuthority();
  } else {
    platform::log("[Pellux Server] loadCertificates - generate Certificate failed");
    platform::notice(std::string("[Pellux Server] loadCertificates - ") + kCaFile + ": " + failure +
                     "; without it the service speaks plain HTTP");
  }

  platform::log("[Pellux Server] loadCertificates - finished");
  platform::print("identity : " + platform::http::describe(identity_));
  platform::print("caCertificate : " + platform::http::describe(caCertificate_));
}

// The user's browsers trust the service through the machine's authority (the package makes it and
// puts it here): the user's own store gets it when it lacks it, in the background, so the service
// starts meanwhile. A self-signed or any other certificate is never added (the store checks).
void TelegraphObject::trustAuthority() {
  services_.userTrust.trustAuthority(
      services_.resourcesPath + "/" + kCaFile, kAuthorityNickname, [](const platform::TrustResult& result) {
        using Outcome = platform::TrustResult::Outcome;
        switch (result.outcome) {
          case Outcome::AlreadyTrusted:
          case Outcome::Added:
            platform::log("[Pellux Server] trustAuthority - " + result.detail);
            break;
          case Outcome::NotLocalAuthority:
            platform::log(std::string("[Pellux Server] trustAuthority - not added: ") + result.detail);
            break;
          case Outcome::Unavailable:
          case Outcome::Failed:
            platform::notice("[Pellux Server] trustAuthority - the browsers' store was not changed: " + result.detail);
            break;
        }
      });
}

void TelegraphObject::setupServer() {
  if (identity_ && caCertificate_) {
    server_ = services_.servers.make(identity_, {caCertificate_});
    platform::log("[Pellux Server] HTTPS - identity Success");
  } else {
    server_ = services_.servers.make(nullptr, {});
    platform::log("[Pellux Server] HTTP - identity Success");
  }

  server_->setDelegate(this);
  server_->setWebSocketDelegate(this);
  server_->setWebSocketPingInterval(kWebSocketPingInterval);

  addModuleRoute("moduleCheck", {"serverHandleData start", "request.body : ", false,
                                 [this](const PolicyDictionary& d, std::string* json) {
                                   return serverModule_.receiveRunningCheckData(d, json);
                                 }});
  addModuleRoute("moduleRun", {"[Pellux] serverHandleModuleRun start", "[Pellux] request.body : ", true,
                               [this](const PolicyDictionary& d, std::string* json) {
                                 return serverModule_.receiveStartModuleData(d, json);
                               }});
  addModuleRoute("encCommand", {"serverEncData start", "request.body : ", false,
                                [this](const PolicyDictionary& d, std::string* json) {
                                  return serverModule_.serverEncData(d, json);
                                }});
  server_->addRoute("POST", "healthCheck", [this](const Request& request) -> std::optional<Response> {
    return serverHandleHealthCheck(request);
  });
  addModuleRoute("protectListInstallCheck",
                 {"checkProtectListInstalled start", "request.body : ", false,
                  [this](const PolicyDictionary& d, std::string*) {
                    return serverModule_.receiveProtectListInstallCheckData(d);
                  }});
  server_->addRoute("GET", "checkProgramVersion", [this](const Request& request) -> std::optional<Response> {
    return checkProgramVersion(request);
  });
  server_->addRoute("GET", "checkMacAddressInfo", [this](const Request& request) -> std::optional<Response> {
    return checkMacAddressInfo(request);
  });

  server_->serveDirectory(services_.resourcesPath, "/", "index.html");
  // The resources also hold the TLS identity with its private key; it is never served, under no name
  // or link and as no copy.
  server_->refuseFile(services_.resourcesPath + "/" + kIdentityFile);
  server_->insertHandler(0, [](const Request& request, const platform::http::Next& next) -> std::optional<Response> {
    if (namesIdentityFile(request.path)) return Response::text(404, "Not Found");
    return next(request);
  });
  server_->setConcurrency(kRequestsAtOnce);
  // Several users may be logged in at once, each with an agent, while only one can hold the port:
  // a page in one user's browser must never start or stop modules in another user's session.
  server_->setServeOwnUserOnly(true);
  // A page whose own name was made to resolve to this machine (DNS rebinding) names itself in
  // Host: only the service's own names and port are answered.
  server_->setRequireServiceHost(true);
  // The deployment may name the only origins whose pages reach the service; WebSockets included,
  // which CORS does not cover.
  server_->setAllowedOrigins(services_.settings.allowedOrigins);
  if (const auto& origins = services_.settings.allowedOrigins; origins && !origins->empty()) {
    platform::log("[Pellux Server] Allowed origins: " + describeList(*origins));
  }
  server_->insertHandler(0, [cors = HTTPCORSHandler(corsOrigins())](const Request& request,
                                                                    const platform::http::Next& next) {
    return cors.handle(request, next);
  });
  platform::log("[Pellux Server] Server Setting finished");

  if (auto error = server_->start(services_.settings.servicePort, kInterface)) {
    platform::log("[Pellux Server] Server Starts - Error : " + *error);
    platform::log("[Pellux Server] Server is not running - it tries to listen again every " +
                  describeSeconds(kListenRetryFirstDelay) + " to " + describeSeconds(kListenRetryLastDelay));
    lastRetryLog_ = std::chrono::steady_clock::now();
    scheduleListenRetry(kListenRetryFirstDelay);
    return;
  }
  reportListening();
}

void TelegraphObject::reportListening() {
  listening_ = true;
  platform::log("[Pellux Server] Server Starts - " + std::to_string(server_->port()) + ", " + serverURL());
  platform::log("[Pellux Server] Server is Creadted & Running - URL: " + serverURL());
}

void TelegraphObject::scheduleListenRetry(double delaySeconds) {
  listenRetryTimer_ = services_.scheduler.repeatOnMainLoop(delaySeconds, [this, delaySeconds] {
    // One try per timer: the timer is replaced (or dropped) here, which the run loop allows in a tick.
    listenRetryTimer_.reset();
    retryListening(delaySeconds);
  });
}

void TelegraphObject::retryListening(double lastDelaySeconds) {
  ++listenRetries_;
  auto error = server_->start(services_.settings.servicePort, kInterface);
  if (!error) {
    platform::log("[Pellux Server] Server listens after " + std::to_string(listenRetries_) + " more tries");
    reportListening();
    return;
  }
  const double next = std::min(lastDelaySeconds * 2, kListenRetryLastDelay);
  const auto now = std::chrono::steady_clock::now();
  if (now - lastRetryLog_ >= kListenRetryLogInterval) {
    lastRetryLog_ = now;
    platform::log("[Pellux Server] Server Starts - Error : " + *error + " (still not listening after " +
                  std::to_string(listenRetries_) + " more tries; next in " + describeSeconds(next) + ")");
  }
  scheduleListenRetry(next);
}

// The handler owns its copy of the route, but the two texts in it remain plain pointers, so they
// must outlive the server, as string literals do.
void TelegraphObject::addModuleRoute(const char* path, ModuleRoute route) {
  server_->addRoute("POST", path, [route = std::move(route)](const Request& request) -> std::optional<Response> {
    return handleModuleRoute(route, request);
  });
}

std::optional<std::vector<std::string>> TelegraphObject::corsOrigins() const {
  auto origins = services_.settings.allowedOrigins;
  if (!origins) return origins;
  // The console page the service serves may be opened under any of its names and call another
  // (the server lets the service's own origins through for the same reason).
  const std::string scheme = server_ && server_->isSecure() ? "https" : "http";
  for (const char* host : {"localhost", "127.0.0.1", "[::1]"}) {
    if (auto own = platform::http::canonicalOrigin(scheme + "://" + host + ":" +
                                                   std::to_string(services_.settings.servicePort))) {
      origins->push_back(std::move(*own));
    }
  }
  return origins;
}

std::string TelegraphObject::serverURL(const std::string& path) const {
  const bool secure = server_ && server_->isSecure();
  // Until the server listens, the configured port stands in for the real one.
  const unsigned port = server_ && listening_ ? server_->port() : services_.settings.servicePort;
  std::string url = std::string(secure ? "https" : "http") + "://localhost:" + std::to_string(port);
  // Adds a slash only where the path lacks one: "status" and "/status" give the same URL.
  if (!path.empty()) url += (path.front() == '/' ? "" : "/") + path;
  return url;
}

// Answers without calling the ServerModule, so it shows that the web service responds and nothing
// about the modules.
Response TelegraphObject::serverHandleHealthCheck(const Request& request) {
  platform::print("[Pellux] serverHandleHealthCheck start");
  printBodySize("[Pellux] request.body : ", request.body.size());
  return jsonResponse(R"({"msg":"success"})");
}

Response TelegraphObject::handleModuleRoute(const ModuleRoute& route, const Request& request) {
  platform::print(route.startLine);
  printBodySize(route.bodySizePrefix, request.body.size());
  boost::system::error_code ec;
  // The body's values live only for this call (the operations copy what they keep), so they are
  // made in blocks of one resource: a typical body costs one allocation, and nothing is freed piece
  // by piece. (Heap blocks rather than a stack buffer, so that a value kept by mistake past the call
  // is a use after free that the address sanitizer reports.) The checks make their replies there
  // too; `reply`, declared after the resource, goes before it.
  boost::json::monotonic_resource resource;
  // With an error code, parse reports bad input through `ec` instead of throwing.
  boost::json::value parsed = boost::json::parse(request.body, ec, &resource);
  // An array at the top level is valid JSON but carries no keys: it is handled as an empty object.
  const bool isObject = !ec && parsed.is_object();
  // The dump has to come before the next step, which moves the object out of `parsed`.
  if (route.dumpParsedBody) {
    platform::print(std::string("[Pellux] json : ") + (ec ? "nil" : loggable(compactJson(parsed))));
  }
  // The move keeps the members in `resource` without copying them, and the empty fallback is tied
  // to the same resource.
  PolicyDictionary request_dictionary = isObject ? std::move(parsed.as_object()) : PolicyDictionary(&resource);
  std::string replyJson;
  PolicyDictionary reply = route.operation(request_dictionary, &replyJson);
  // Text from the operation takes precedence and the dictionary is then ignored. With no text, an
  // empty dictionary still gives the valid body "{}".
  return jsonResponse(replyJson.empty() ? TypeConverter::dictionaryToJson(reply) : std::move(replyJson));
}

void TelegraphObject::serverDidStop(const std::optional<std::string>& error) {
  platform::log("[Pellux Server] serverDidStop : " + optionalErrorText(error));
}

void TelegraphObject::webSocketDidConnect(const std::shared_ptr<platform::http::WebSocket>& socket,
                                          const Request& handshake) {
  const std::string name = handshake.header("X-Name").value_or("stranger");
  // Only the log gets the loggable() form; the client is greeted with the name as it sent it.
  platform::printItems("[Pellux] [SERVER]", "WebSocket connected - name:", loggable(name));
  socket->send("Welcome client " + name);
  // The length is given explicitly because the first byte is zero, and a string made from the bare
  // literal would be empty.
  socket->sendBinary(std::string("\x00\x01\x02\x03\x04\x05", 6));
}

void TelegraphObject::webSocketDidDisconnect(const std::shared_ptr<platform::http::WebSocket>&,
                                             const std::optional<std::string>& error) {
  platform::log("[Pellux Server] webScoket Disconnected : " + optionalErrorText(error));
}

// Messages are only printed: none is answered or passed on to the ServerModule.
void TelegraphObject::webSocketDidReceive(const std::shared_ptr<platform::http::WebSocket>&,
                                          const platform::http::WebSocketMessage& message) {
  platform::printItems("[Pellux] [SERVER]", "WebSocket message received:", message.description());
}

void TelegraphObject::webSocketDidSend(const std::shared_ptr<platform::http::WebSocket>&,
                                       const platform::http::WebSocketMessage& message) {
  platform::printItems("[Pellux] [SERVER]", "WebSocket message sent:", message.description());
}

}  // namespace wardhost
