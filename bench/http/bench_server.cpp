// Serves POST /healthCheck ({"msg":"success"}) behind a CORS chain handler, as the agent does,
// until SIGINT or SIGTERM. Prints "listening <port>" once ready.
//
//   http_bench_server [--port N] [--identity file.p12 --passphrase-file FILE] [--concurrency N]
#include <signal.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>

#include "platform/http_server.h"

using namespace platform::http;

int main(int argc, char** argv) {
  std::uint16_t port = 0;
  int concurrency = 4;
  std::string identityFile, passphraseFile;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string option = argv[i];
    if (option == "--port") port = static_cast<std::uint16_t>(std::atoi(argv[i + 1]));
    if (option == "--identity") identityFile = argv[i + 1];
    if (option == "--passphrase-file") passphraseFile = argv[i + 1];
    if (option == "--concurrency") concurrency = std::atoi(argv[i + 1]);
  }
  TlsIdentityPtr identity;
  if (!identityFile.empty()) {
    std::string passphrase;
    std::getline(std::ifstream(passphraseFile), passphrase);
    identity = loadIdentityP12(identityFile, passphrase);
    if (!identity) {
      std::fprintf(stderr, "cannot load the identity %s\n", identityFile.c_str());
      return 1;
    }
  }

  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);  // the server's threads inherit the mask

  auto server = Server::create(identity);
  server->setConcurrency(concurrency);
  // The agent answers its own Host names only; the check is part of what each request costs.
  server->setRequireServiceHost(true);
  server->insertHandler(0, [](const Request& request, const Next& next) -> std::optional<Response> {
    auto response = next(request);
    if (response && (request.method == "GET" || request.method == "OPTIONS" || request.method == "POST")) {
      response->setHeader("Access-Control-Allow-Origin", "*");
      response->setHeader("Access-Control-Allow-Headers", "Content-Type, Authorization");
      response->setHeader("Access-Control-Allow-Private-Network", "true");
    }
    return response;
  });
  server->addRoute("POST", "healthCheck", [](const Request&) -> std::optional<Response> {
    Response response;
    response.body = "{\"msg\":\"success\"}";
    return response;
  });
  if (const auto error = server->start(port, "localhost")) {
    std::fprintf(stderr, "cannot listen: %s\n", error->c_str());
    return 1;
  }
  std::printf("listening %u\n", server->port());
  std::fflush(stdout);
  int signal = 0;
  sigwait(&signals, &signal);
  server->stop();
  return 0;
}
