// A TCP server on 127.0.0.1 that answers with raw bytes, for the answers a real HTTP server would
// never give: silence, a broken status line, a body cut short, a body without end.
#pragma once

#include <atomic>
#include <cstddef>
#include <functional>
#include <string>
#include <thread>

namespace httpclienttest {

class RawServer {
 public:
  // Called once per connection with the socket, after the request head has arrived (or the
  // client went quiet). Returns when done; the socket is closed afterwards. Handlers that wait must
  // poll `stopping`, which turns true when the server goes.
  using Answer = std::function<void(int socket, const std::atomic<bool>& stopping)>;

  // Sends `text`, then closes.
  static Answer reply(std::string text);
  // Holds the connection open without a word.
  static Answer silence();
  // Sends `head`, then the same chunk over and over until the client stops reading.
  static Answer endless(std::string head);

  explicit RawServer(Answer answer);
  ~RawServer();
  RawServer(const RawServer&) = delete;
  RawServer& operator=(const RawServer&) = delete;

  std::string url(const std::string& path) const;
  int connections() const { return connections_; }

 private:
  void run();

  Answer answer_;
  int listener_ = -1;
  int port_ = 0;
  std::atomic<bool> stopping_{false};
  std::atomic<int> connections_{0};
  std::thread thread_;
};

// Sends all of `size` bytes unless the peer is gone; false then.
bool sendAll(int socket, const char* data, std::size_t size);

}  // namespace httpclienttest
