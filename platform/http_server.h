// A small HTTP(S) and WebSocket server: the interface the agent sees. The implementation (Boost.Beast
// over Asio and OpenSSL) lives in platform/linux/http/ and is the only code that includes them.
//
// Requests reach, in order: the chain handlers (inserted with insertHandler), then the routes (tried
// in the order they were added, by method and path), then the served folder (GET/HEAD only). The
// server's own answers: 404 when nothing matched (also for a path whose route exists with another
// method), 204 for OPTIONS, 413 for a body over the cap, 400 for malformed HTTP (then the connection
// is closed). Chain handlers see the server's own answers too, so CORS headers reach preflights.
// Before all of them, when turned on, come the checks of the request's Host (421) and Origin (403);
// a refused request reaches no handler, and its connection is closed after the answer.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace platform::http {

using Headers = std::vector<std::pair<std::string, std::string>>;

struct Request {
  std::string method;   // "GET", "POST", ...
  std::string target;   // as sent, e.g. "/healthCheck?x=1"
  std::string path;     // target without the query, percent-decoding not applied
  Headers headers;
  std::string body;     // possibly empty

  // Case-insensitive header lookup; the first value when repeated.
  std::optional<std::string> header(std::string_view name) const;
};

struct Response {
  int status = 200;
  std::string reason = "OK";
  int version = 11;  // HTTP/1.1
  Headers headers;
  std::string body;

  // Sets a header, replacing every header of the same name (case-insensitive).
  void setHeader(std::string_view name, std::string_view value);
  std::optional<std::string> header(std::string_view name) const;

  static Response text(int status, std::string reason, std::string body = {});
};

// A route handler: the response, or none (the request then goes on to the served folder and the
// server's own answer). A handler that throws produces a 500 answer.
using RouteHandler = std::function<std::optional<Response>(const Request&)>;
// The rest of the chain as seen by a chain handler.
using Next = std::function<std::optional<Response>(const Request&)>;
using ChainHandler = std::function<std::optional<Response>(const Request&, const Next& next)>;

// A TLS identity (certificate + private key) and a certificate, as loaded from files.
class TlsIdentity;
class Certificate;
using TlsIdentityPtr = std::shared_ptr<const TlsIdentity>;
using CertificatePtr = std::shared_ptr<const Certificate>;

// Loads a PKCS#12 file; none when the file is missing, unreadable (not a regular file: never opened
// for reading when it is a FIFO or a device) or the passphrase is wrong. `failure`, when given, then
// names the cause ("missing", "wrong passphrase", ...), never the passphrase.
TlsIdentityPtr loadIdentityP12(const std::string& path, const std::string& passphrase, std::string* failure = nullptr);
// Loads a DER certificate; none when missing or unreadable, `failure` naming the cause.
CertificatePtr loadCertificateDer(const std::string& path, std::string* failure = nullptr);
// Short textual forms for log lines ("<subject>" or "nil"); never contain key material.
std::string describe(const TlsIdentityPtr& identity);
std::string describe(const CertificatePtr& certificate);

// The longest origin canonicalOrigin takes.
inline constexpr std::size_t kMaxOriginChars = 300;

// An origin (RFC 6454, as browsers send it in the Origin header: "scheme://host" or
// "scheme://host:port") in the one form origins are compared in: scheme and host lower-cased, the
// port in decimal without leading zeros and left out when it is the scheme's default (80 for http
// and ws, 443 for https and wss). None for anything else: a path, a query, user information,
// blanks or control characters, a missing or non-ASCII host, a port outside 1-65535, "null", or
// more than kMaxOriginChars characters.
std::optional<std::string> canonicalOrigin(std::string_view origin);

struct WebSocketMessage {
  bool binary = false;
  std::string data;  // text (UTF-8) or bytes

  // "text(<the text>)" or "binary(<n> bytes)", for a log line: the text's control characters
  // escaped and the text cut at platform::kMaxLoggedTextBytes (platform::escapedForLog).
  std::string description() const;
};

class WebSocket {
 public:
  virtual ~WebSocket() = default;
  // Queue one text frame / one binary frame. Safe from any thread; ignored once closed.
  virtual void send(std::string text) = 0;
  virtual void sendBinary(std::string bytes) = 0;
  virtual void close() = 0;
  virtual const Request& handshake() const = 0;
};

class ServerDelegate {
 public:
  virtual ~ServerDelegate() = default;
  virtual void serverDidStop(const std::optional<std::string>& /*error*/) {}
};

// Called on the server's threads.
class WebSocketDelegate {
 public:
  virtual ~WebSocketDelegate() = default;
  virtual void webSocketDidConnect(const std::shared_ptr<WebSocket>&, const Request& /*handshake*/) {}
  virtual void webSocketDidDisconnect(const std::shared_ptr<WebSocket>&, const std::optional<std::string>& /*error*/) {}
  virtual void webSocketDidReceive(const std::shared_ptr<WebSocket>&, const WebSocketMessage&) {}
  virtual void webSocketDidSend(const std::shared_ptr<WebSocket>&, const WebSocketMessage&) {}
};

struct Limits {
  std::size_t maxBodyBytes = 1 << 20;        // larger bodies get 413, unparsed
  std::size_t maxHeaderBytes = 16 << 10;
  double headerTimeoutSeconds = 10;          // time to receive the request head (and the TLS handshake)
  double bodyTimeoutSeconds = 30;            // time to receive the body
  double idleTimeoutSeconds = 60;            // keep-alive connection with no request
  std::size_t maxWebSocketMessageBytes = 1 << 20;
  // Open connections (WebSockets included) at most; at the cap a new connection closes the one
  // that has waited longest for its next request (WebSockets are never closed for it), or is
  // closed itself when none waits. Kept below the descriptor limit.
  std::size_t maxConnections = 1024;
  // TLS handshakes in progress at most (each holds about 100 KB); at the cap the oldest is closed.
  std::size_t maxPendingHandshakes = 128;
  // Request bodies held in memory at once across all connections; a connection whose body does not
  // fit waits, unread, until answered requests free room. At least maxBodyBytes is used. Bodies of
  // up to 16 KiB (JSON requests) never wait; they count towards the room all the same.
  std::size_t maxBufferedBodyBytes = 32 << 20;
  // How long stop() waits for handlers still running before it leaves them behind.
  double stopTimeoutSeconds = 3;
};

class Server {
 public:
  // TLS exactly when `identity` is given; `caCertificates` are sent as the chain.
  static std::unique_ptr<Server> create(TlsIdentityPtr identity = nullptr,
                                        std::vector<CertificatePtr> caCertificates = {});
  virtual ~Server() = default;

  virtual bool isSecure() const = 0;

  // Configuration: call before start(). Delegates are not owned and must outlive the server.
  virtual void setDelegate(ServerDelegate* delegate) = 0;
  virtual void setWebSocketDelegate(WebSocketDelegate* delegate) = 0;
  virtual void setWebSocketPingInterval(double seconds) = 0;
  virtual void addRoute(std::string method, std::string path /* without leading "/" */, RouteHandler handler) = 0;
  // GET requests for paths below `urlPath` are answered with files below `folder`; a directory
  // answers with its `indexFile`. Paths that leave the folder (.., encoded dots, symlinks) get 404,
  // and so do paths that name no regular file (a FIFO or device is never read; the refusal is logged).
  virtual void serveDirectory(std::string folder, std::string urlPath, std::string indexFile) = 0;
  // Never serves the file at `path` from the folder, whatever name, link or copy leads to it (same
  // file, or same bytes; a file that decodes as PKCS#12 is never served either). For key files
  // that live in the served folder.
  virtual void refuseFile(std::string path) = 0;
  virtual void setConcurrency(int maxRequestsAtOnce) = 0;
  virtual void insertHandler(std::size_t position, ChainHandler handler) = 0;
  virtual void setLimits(const Limits& limits) = 0;
  // When on, a connection is served only when the socket at its other end belongs to the user this
  // process runs as, or to root; any other is closed at once, unanswered (one log line a second at
  // most). The service listens on loopback addresses only, so its peers are programs of this
  // machine: with several users logged in, the pages in one user's browser never reach another
  // user's agent. Off by default.
  virtual void setServeOwnUserOnly(bool on) = 0;
  // When on, a request (a WebSocket upgrade included) is served only when its Host header names
  // this service as a browser on this machine does: localhost, 127.0.0.1 or [::1] (the name in any
  // case) with the port the server listens on. Any other Host, or none, gets 421 Misdirected
  // Request before any handler runs, and the connection is closed (one log line a second at most).
  // This stops DNS rebinding: a page whose own name was made to resolve to 127.0.0.1 reaches the
  // service with that name in its Host. Off by default.
  virtual void setRequireServiceHost(bool on) = 0;
  // With a list, a request (any method, OPTIONS and WebSocket upgrades included) that carries an
  // Origin header gets 403 Forbidden before any handler runs, and its connection is closed, unless
  // the origin is in the list (compared in canonicalOrigin's form; entries it refuses are left
  // out, so the caller reports them) or is the service's own (its scheme with localhost, 127.0.0.1
  // or [::1] and the port it listens on: the pages it serves itself). A request without Origin is
  // served. None, the default: every origin is served.
  virtual void setAllowedOrigins(std::optional<std::vector<std::string>> origins) = 0;

  // Resolves `interface` ("localhost", "127.0.0.1", "::1") to loopback addresses only and listens
  // on `port` (0 picks a free port). Returns the error text on failure. Serves on its own threads.
  // Raises the process's soft descriptor limit to its hard limit first.
  virtual std::optional<std::string> start(std::uint16_t port, const std::string& interface) = 0;
  virtual std::uint16_t port() const = 0;
  // Stops listening and closes every connection; calls serverDidStop. Idempotent. Handlers still
  // running are waited for at most Limits::stopTimeoutSeconds; then they are left to finish on
  // their own (logged), their server state kept alive, and this server cannot start again.
  virtual void stop() = 0;
};

// Makes servers, for the programs' services structs (tests give a fake).
class ServerFactory {
 public:
  virtual ~ServerFactory() = default;
  virtual std::unique_ptr<Server> make(TlsIdentityPtr identity, std::vector<CertificatePtr> caCertificates) = 0;

  // The live factory: Server::create().
  static ServerFactory& shared();
};

}  // namespace platform::http
