// A stand-in administration server for the agent's tests, and sealing done independently of the
// codec under test: SEED-CBC by the openssl command line, the hash framing written out here.
//
// The server listens on 127.0.0.1 (plain HTTP) and answers GET /getPCPolicyList with what the test
// set: a body (a sealed policy, garbage, nothing), optionally after a delay. It records every
// request it received.
#pragma once

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/http_server.h"

namespace wardhost::test {

// The sealing key of the requests tests.
inline constexpr const char* kAdminTestKey = "3141592653589793";

// The eight-digit FNV-1a hash of the framing (each byte sign-extended before the XOR).
std::string independentHash(const std::string& text);
// "ASF" and the lower-case hexadecimal SEED-CBC cipher text of the hash and the text (or of the text
// alone when `framed` is false), key and IV the key's digits.
std::string independentSeal(const std::string& text, const std::string& key = kAdminTestKey, bool framed = true);
// The opened text of a sealed string (hash prefix included); none when openssl cannot open it.
std::optional<std::string> independentOpen(const std::string& sealed, const std::string& key = kAdminTestKey);
// Whether the openssl command line with SEED is available; tests skip without it.
bool independentSealingAvailable();
// UTF-16LE with a byte-order mark, as sealctl writes DefaultPolicy.strings.
std::string utf16leWithMark(const std::string& ascii);

class AdminStandIn {
 public:
  struct Received {
    std::string target;                      // as sent: path and query
    std::string encData;                     // the query after "encData="
    std::optional<std::string> contentType;  // the Content-Type header
  };

  AdminStandIn();
  ~AdminStandIn();
  AdminStandIn(const AdminStandIn&) = delete;
  AdminStandIn& operator=(const AdminStandIn&) = delete;

  // "http://127.0.0.1:<port>"
  std::string url() const;

  // What the next requests get: `body` with status 200, after `delay`.
  void answer(std::string body, std::chrono::milliseconds delay = std::chrono::milliseconds(0));
  // The sealed answer of a policy document (independently sealed with the test key).
  void answerPolicy(const std::string& json);
  // Every request received so far, in order.
  std::vector<Received> received() const;

 private:
  std::optional<platform::http::Response> handle(const platform::http::Request& request);

  mutable std::mutex mutex_;
  std::condition_variable released_;
  bool stopping_ = false;
  int active_ = 0;  // handlers running
  std::string body_;
  std::chrono::milliseconds delay_{0};
  std::vector<Received> received_;
  std::unique_ptr<platform::http::Server> server_;
};

}  // namespace wardhost::test
