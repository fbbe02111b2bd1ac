/*
 * Answers the agent's policy requests from a local HTTP server and seals or opens texts by running
 * openssl, so that the tests do not depend on the code they check. Each request is recorded first,
 * then held for the set delay, then given the current body. One mutex guards the record, the body,
 * the delay and the count of running handlers, and one condition variable both ends the delays
 * early and tells the destructor that the last handler is done.
 */
#include "tests/agent/admin_stand_in.h"

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <stdexcept>

#include "tests/agent/crypto/test_support.h"

namespace wardhost::test {
namespace {

std::string toHex(const std::string& bytes) {
  static const char* digits = "0123456789abcdef";
  std::string hex;
  // Read as unsigned, so that bytes from 0x80 up give an index of 0 to 15 and not a negative one.
  for (const unsigned char c : bytes) {
    hex.push_back(digits[c >> 4]);
    hex.push_back(digits[c & 0xf]);
  }
  return hex;
}

std::optional<std::string> fromHex(const std::string& hex) {
  if (hex.size() % 2 != 0) return std::nullopt;
  std::string bytes;
  for (std::size_t i = 0; i < hex.size(); i += 2) {
    unsigned value = 0;
    if (std::sscanf(hex.c_str() + i, "%2x", &value) != 1) return std::nullopt;
    bytes.push_back(static_cast<char>(value));
  }
  return bytes;
}

// The key's digits serve as both key and IV. SEED is in OpenSSL's legacy provider, and naming one
// provider stops the default one from loading by itself, so both are named.
ProcessResult opensslEnc(const std::string& input, const std::string& key, bool decrypt) {
  const std::string hexKey = keyAsHex(key);
  std::vector<std::string> argv = {"/usr/bin/openssl", "enc", "-seed-cbc", "-K", hexKey, "-iv", hexKey,
                                   "-provider", "legacy", "-provider", "default"};
  if (decrypt) argv.push_back("-d");
  return runProcess(argv, input);
}

}  // namespace

std::string independentHash(const std::string& text) {
  std::uint32_t hash = 0x811c9dc5u;
  for (const char c : text) {
    // A byte of 0xff becomes 0xffffffff and flips all 32 bits, so the result differs from plain
    // FNV-1a for bytes from 0x80 up. Empty text gives "811c9dc5".
    hash ^= static_cast<std::uint32_t>(static_cast<std::int32_t>(static_cast<signed char>(c)));
    hash *= 16777619u;
  }
  char out[9];
  std::snprintf(out, sizeof out, "%08x", hash);
  return out;
}

std::string independentSeal(const std::string& text, const std::string& key, bool framed) {
  const ProcessResult cipher = opensslEnc(framed ? independentHash(text) + text : text, key, false);
  if (cipher.exitStatus != 0) throw std::runtime_error("openssl could not seal: " + cipher.err);
  return "ASF" + toHex(cipher.out);
}

// Drops the first three characters without comparing them. The hash stays in the result, so
// callers skip eight more characters to reach the text.
std::optional<std::string> independentOpen(const std::string& sealed, const std::string& key) {
  if (sealed.size() < 3) return std::nullopt;
  const auto cipher = fromHex(sealed.substr(3));
  if (!cipher) return std::nullopt;
  const ProcessResult plain = opensslEnc(*cipher, key, true);
  if (plain.exitStatus != 0) return std::nullopt;
  return plain.out;
}

bool independentSealingAvailable() {
  // Probed once per test process, as each probe starts a program.
  static const bool available = std::filesystem::exists("/usr/bin/openssl") &&
                                opensslEnc("probe", kAdminTestKey, false).exitStatus == 0;
  return available;
}

std::string utf16leWithMark(const std::string& ascii) {
  std::string out = "\xFF\xFE";
  for (const char c : ascii) {
    out.push_back(c);
    out.push_back('\0');
  }
  return out;
}

AdminStandIn::AdminStandIn() : server_(platform::http::Server::create()) {
  server_->setConcurrency(8);
  server_->addRoute("GET", "getPCPolicyList", [this](const platform::http::Request& request) { return handle(request); });
  // Port 0 lets the system choose a free port, which url() then reads back.
  if (auto error = server_->start(0, "127.0.0.1")) throw std::runtime_error("stand-in server: " + *error);
}

AdminStandIn::~AdminStandIn() {
  {
    // Waiting handlers answer at once; the server stops once none runs any more, so that no
    // connection gets its answer while the server is stopping.
    std::unique_lock lock(mutex_);
    stopping_ = true;
    released_.notify_all();
    released_.wait(lock, [this] { return active_ == 0; });
  }
  server_->stop();
}

std::string AdminStandIn::url() const { return "http://127.0.0.1:" + std::to_string(server_->port()); }

void AdminStandIn::answer(std::string body, std::chrono::milliseconds delay) {
  std::lock_guard lock(mutex_);
  body_ = std::move(body);
  delay_ = delay;
}

void AdminStandIn::answerPolicy(const std::string& json) { answer(independentSeal(json)); }

std::vector<AdminStandIn::Received> AdminStandIn::received() const {
  std::lock_guard lock(mutex_);
  return received_;
}

std::optional<platform::http::Response> AdminStandIn::handle(const platform::http::Request& request) {
  std::unique_lock lock(mutex_);
  Received received{request.target, "", request.header("Content-Type")};
  const auto at = request.target.find("encData=");
  if (at != std::string::npos) received.encData = request.target.substr(at + 8);
  // Recorded before the wait, so a test can see that a request has arrived while its answer is
  // still held back.
  received_.push_back(std::move(received));
  ++active_;
  // The wait gives up the mutex, so other requests are handled meanwhile. The body is read
  // afterwards and is therefore the one set last.
  released_.wait_for(lock, delay_, [this] { return stopping_; });
  --active_;
  released_.notify_all();
  platform::http::Response response;
  response.body = body_;
  return response;
}

}  // namespace wardhost::test
