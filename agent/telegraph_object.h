// TelegraphObject: owns the agent's local web service. start() loads the TLS material from the
// bundle, configures the server (routes, static files, WebSocket, CORS) with the routes of the
// ServerModule it was given, and starts listening on localhost. It holds no state that changes after
// start().
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "agent/agent_services.h"
#include "agent/policy_dictionary.h"
#include "agent/server_module.h"
#include "platform/http_server.h"
#include "platform/scheduler.h"

namespace wardhost {

class TelegraphObject : public platform::http::ServerDelegate, public platform::http::WebSocketDelegate {
 public:
  // `serverModule` outlives this object; the server is stopped before this object goes.
  TelegraphObject(const AgentServices& services, ServerModule& serverModule);
  ~TelegraphObject() override;

  // Loads the certificates, sets the server up and starts it. Runs once, on the main loop. When the
  // port cannot be bound, that is logged and listening is tried again on the main loop at a growing
  // interval (at most a few seconds apart) until it succeeds; until then nothing is served.
  void start();

  // "https" when the server is secure, else "http"; host "localhost"; the listening port; `path`.
  std::string serverURL(const std::string& path = {}) const;
  // The origins the CORS headers name: none (every origin) without AllowedOrigins, else its
  // origins and the service's own.
  std::optional<std::vector<std::string>> corsOrigins() const;

  ServerModule& serverModule() const { return serverModule_; }
  bool isListening() const { return listening_.load(); }

  // Server and WebSocket delegate callbacks (on the server's threads).
  void serverDidStop(const std::optional<std::string>& error) override;
  void webSocketDidConnect(const std::shared_ptr<platform::http::WebSocket>& socket,
                           const platform::http::Request& handshake) override;
  void webSocketDidDisconnect(const std::shared_ptr<platform::http::WebSocket>& socket,
                              const std::optional<std::string>& error) override;
  void webSocketDidReceive(const std::shared_ptr<platform::http::WebSocket>& socket,
                           const platform::http::WebSocketMessage& message) override;
  void webSocketDidSend(const std::shared_ptr<platform::http::WebSocket>& socket,
                        const platform::http::WebSocketMessage& message) override;

  // Route handlers.
  platform::http::Response serverHandleHealthCheck(const platform::http::Request& request);
  // Status routes: {"Version": the installed Citrix client's short version, or "ERROR"} and
  // {"Mac": the MAC address the administration request sends, or "ERROR"}.
  platform::http::Response checkProgramVersion(const platform::http::Request& request);
  platform::http::Response checkMacAddressInfo(const platform::http::Request& request);

  // One of the ServerModule routes: prints its start and body-size lines, parses the body (an
  // unparsable body or a non-object top level is an empty dictionary), calls `operation` and answers
  // 200 with the compact JSON of its result (the text `operation` put in its second argument, or
  // the result serialised when it put none). The dictionary `operation` gets, and every value in it,
  // lives only for the call: what an operation keeps, it copies into storage of its own (a string,
  // or a boost::json value made with its own storage, not copy-constructed from the request's).
  struct ModuleRoute {
    const char* startLine;
    const char* bodySizePrefix;
    bool dumpParsedBody;
    std::function<PolicyDictionary(const PolicyDictionary&, std::string* replyJson)> operation;
  };
  static platform::http::Response handleModuleRoute(const ModuleRoute& route, const platform::http::Request& request);

 private:
  void loadCertificates();
  void trustAuthority();
  void setupServer();
  void addModuleRoute(const char* path, ModuleRoute route);
  void reportListening();
  void scheduleListenRetry(double delaySeconds);
  void retryListening(double lastDelaySeconds);

  AgentServices services_;
  ServerModule& serverModule_;
  platform::http::TlsIdentityPtr identity_;
  platform::http::CertificatePtr caCertificate_;
  std::unique_ptr<platform::http::Server> server_;
  std::atomic<bool> listening_{false};
  std::unique_ptr<platform::ScheduledTimer> listenRetryTimer_;
  int listenRetries_ = 0;
  std::chrono::steady_clock::time_point lastRetryLog_;
};

}  // namespace wardhost
