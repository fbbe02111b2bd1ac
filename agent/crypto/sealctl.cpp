// sealctl: seals, opens and hashes texts with the deployment's SealingKey, and writes the sealed
// default policy a deployment ships in the agent's bundle.
//
//   sealctl seal                       text on stdin, SealedString on stdout
//   sealctl open                       SealedString on stdin, opened text (hash prefix included)
//   sealctl hash                       the eight-digit hash of stdin
//   sealctl default-policy FILE OUT    seals the JSON object in FILE into OUT as UTF-16
//
// One trailing "\n" on stdin is dropped, so `echo text | sealctl seal` seals "text"; every result
// on stdout ends with one "\n". The key comes from the same settings every program reads
// (WARDHOST_PREFERENCES names the file in tests) and never appears in any output. Errors are one
// line on stderr and exit status 1 (2 for a wrong command line).
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/json/parse.hpp>
#include <boost/json/value.hpp>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <optional>
#include <string>
#include <string_view>

#include "agent/crypto/crypto_util.h"
#include "agent/crypto/seal_codec.h"
#include "common/shared_settings.h"
#include "platform/log.h"
#include "platform/settings.h"
#include "platform/read_file.h"
#include "platform/text.h"

namespace {

using namespace std::string_literals;

constexpr const char* kUsageLine = "usage: sealctl seal | open | hash | default-policy FILE.json OUT";
constexpr const char* kUsage =
    "usage: sealctl seal | open | hash | default-policy FILE.json OUT\n"
    "  seal            seal the text on stdin (at most 20455 bytes) and print the sealed string\n"
    "  open            open the sealed string on stdin and print the opened text, hash prefix included\n"
    "  hash            print the eight-digit hash of stdin\n"
    "  default-policy  seal the JSON object in FILE.json and write it to OUT as UTF-16 with a\n"
    "                  byte-order mark (the agent's DefaultPolicy.strings)\n"
    "One trailing newline on stdin is ignored. The key is the SealingKey setting.\n";

// Big enough for any policy a deployment writes by hand; anything larger is refused unread.
constexpr std::size_t kMaxPolicyFileBytes = 1 << 20;

int fail(const std::string& message) {
  std::fprintf(stderr, "sealctl: %s\n", message.c_str());
  return 1;
}

// Why an input could not be read, in sealctl's words: `tooLong` when it holds too many bytes.
std::string readProblem(const platform::FileReadError& error, const std::string& tooLong) {
  if (error.kind == platform::FileReadError::Kind::TooLarge) return tooLong;
  return "cannot read: "s + std::strerror(error.error);
}

void dropTrailingNewline(std::string& text) {
  if (!text.empty() && text.back() == '\n') text.pop_back();
}

// The key of the deployment's settings, read once.
const wardhost::SealingKeySource& sealingKeys() {
  static const wardhost::SealingKeySource keys(platform::Settings::shared().string(wardhost::kSealingKeySetting));
  return keys;
}

std::optional<std::string> keyProblem() {
  // Asking for the key also writes the one log line about an unusable key.
  if (sealingKeys().key()) return std::nullopt;
  switch (sealingKeys().status()) {
    case wardhost::SealingKeyStatus::kUsable:
      return std::nullopt;
    case wardhost::SealingKeyStatus::kMissing:
      return "no SealingKey setting: set it to the deployment's 16-digit key"s;
    case wardhost::SealingKeyStatus::kMalformed:
      return "the SealingKey setting is not 16 ASCII digits"s;
  }
  return "no usable SealingKey setting"s;
}

bool writeOut(std::string_view text) {
  std::string line(text);
  line.push_back('\n');
  return std::fwrite(line.data(), 1, line.size(), stdout) == line.size() && std::fflush(stdout) == 0;
}

// The sealed form of `text`, or why it cannot be sealed.
std::optional<std::string> seal(const std::string& text, std::string& error) {
  if (text.find('\0') != std::string::npos) {
    error = "the text contains a NUL byte; only the part before it could be sealed";
    return std::nullopt;
  }
  if (text.size() > wardhost::kMaxSealableTextBytes) {
    error = "the text is " + std::to_string(text.size()) + " bytes long; at most " +
            std::to_string(wardhost::kMaxSealableTextBytes) + " bytes can be sealed";
    return std::nullopt;
  }
  if (auto problem = keyProblem()) {
    error = *problem;
    return std::nullopt;
  }
  std::string sealed = wardhost::CryptoUtil(sealingKeys()).callEncrypt(text);
  if (sealed.empty()) {
    error = "sealing failed (the SEED cipher is not available from OpenSSL)";
    return std::nullopt;
  }
  return sealed;
}

int commandSeal() {
  std::string error;
  // One byte beyond the capacity for the newline, one more to notice a text that is too long.
  auto text = platform::readAll(STDIN_FILENO, wardhost::kMaxSealableTextBytes + 2);
  if (!text) {
    return fail(readProblem(text.error(), "the text is longer than " +
                                              std::to_string(wardhost::kMaxSealableTextBytes) +
                                              " bytes; it cannot be sealed"));
  }
  dropTrailingNewline(*text);
  auto sealed = seal(*text, error);
  if (!sealed) return fail(error);
  return writeOut(*sealed) ? 0 : fail("cannot write to standard output");
}

int commandOpen() {
  auto sealed = platform::readAll(STDIN_FILENO, wardhost::kSealBufferSize + 1);
  if (!sealed) {
    return fail(readProblem(sealed.error(), "the input is longer than " + std::to_string(wardhost::kSealBufferSize) +
                                                " characters; it is not a sealed string"));
  }
  dropTrailingNewline(*sealed);
  if (sealed->find('\0') != std::string::npos) return fail("the input contains a NUL byte");
  if (auto problem = keyProblem()) return fail(*problem);

  std::string out(wardhost::kSealBufferSize, '\0');
  if (wardhost::openInto(*sealed, out.data(), sealingKeys()) != 0) {
    return fail("not a sealed string: it does not begin with ASF, ASX or TSX");
  }
  out.resize(std::strlen(out.c_str()));
  if (out.empty()) {
    return fail("the sealed string does not open (damaged, truncated, or sealed with another key)");
  }
  return writeOut(out) ? 0 : fail("cannot write to standard output");
}

int commandHash() {
  // Streamed, holding back the last byte until it is known not to be the final newline.
  std::uint32_t hash = wardhost::kFnv1aOffsetBasis;
  std::optional<char> held;
  char chunk[65536];
  for (;;) {
    const ssize_t n = ::read(STDIN_FILENO, chunk, sizeof chunk);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail("cannot read: "s + std::strerror(errno));
    }
    if (n == 0) break;
    if (held) hash = wardhost::Fnv1aAppend(hash, &*held, 1);
    hash = wardhost::Fnv1aAppend(hash, chunk, static_cast<std::size_t>(n - 1));
    held = chunk[n - 1];
  }
  if (held && *held != '\n') hash = wardhost::Fnv1aAppend(hash, &*held, 1);
  char digits[9];
  std::snprintf(digits, sizeof digits, "%08x", hash);
  return writeOut(digits) ? 0 : fail("cannot write to standard output");
}

const char* kindOf(const boost::json::value& v) {
  switch (v.kind()) {
    case boost::json::kind::array: return "an array";
    case boost::json::kind::string: return "a string";
    case boost::json::kind::bool_: return "a boolean";
    case boost::json::kind::null: return "null";
    case boost::json::kind::object: return "an object";
    default: return "a number";
  }
}

// The file as the agent reads it: UTF-16 with a byte-order mark (little-endian), holding exactly
// the sealed string and nothing else, not even a newline.
std::string utf16WithByteOrderMark(std::string_view ascii) {
  std::string bytes = "\xff\xfe";
  bytes.reserve(2 + 2 * ascii.size());
  for (const char c : ascii) {
    bytes.push_back(c);
    bytes.push_back('\0');
  }
  return bytes;
}

// Writes `bytes` to a temporary file beside `path` and renames it over `path`, so a reader never
// sees half a file. Only a regular file is replaced: a device, FIFO, folder or symbolic link at
// `path` is refused (renaming over /dev/full would replace the device), and the temporary file is
// created anew, never through a link in its place.
bool writeFileAtomically(const std::string& path, const std::string& bytes, std::string& error) {
  struct stat existing {};
  if (::lstat(path.c_str(), &existing) == 0 && !S_ISREG(existing.st_mode)) {
    error = "cannot write " + path + ": " +
            (S_ISLNK(existing.st_mode) ? "it is a symbolic link" : "it is not a regular file") + "; nothing written";
    return false;
  }
  const std::string temporary = path + ".tmp." + std::to_string(::getpid());
  const int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
  if (fd < 0) {
    error = "cannot write " + path + ": " + std::strerror(errno);
    return false;
  }
  std::size_t written = 0;
  while (written < bytes.size()) {
    const ssize_t n = ::write(fd, bytes.data() + written, bytes.size() - written);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    written += static_cast<std::size_t>(n);
  }
  const bool complete = written == bytes.size() && ::fsync(fd) == 0;
  const int savedErrno = errno;
  ::close(fd);
  if (!complete || ::rename(temporary.c_str(), path.c_str()) != 0) {
    error = "cannot write " + path + ": " + std::strerror(complete ? errno : savedErrno);
    ::unlink(temporary.c_str());
    return false;
  }
  return true;
}

int commandDefaultPolicy(const std::string& policyPath, const std::string& outPath) {
  auto json = platform::readFile(policyPath, kMaxPolicyFileBytes);
  if (!json && json.error().kind == platform::FileReadError::Kind::CannotOpen) {
    return fail("cannot read " + policyPath + ": " + std::strerror(json.error().error));
  }
  if (!json) return fail(policyPath + ": " + readProblem(json.error(), "the file is larger than 1 MiB"));
  // Trailing white space means nothing to JSON and would only take room in the sealed string.
  while (!json->empty() && (json->back() == ' ' || json->back() == '\t' || json->back() == '\r' ||
                            json->back() == '\n')) {
    json->pop_back();
  }

  boost::system::error_code ec;
  const boost::json::value policy = boost::json::parse(*json, ec);
  if (ec) return fail(policyPath + " is not JSON: " + ec.message());
  if (!policy.is_object()) return fail(policyPath + " holds " + kindOf(policy) + ", not a JSON object");
  if (!platform::isValidUtf8(*json)) return fail(policyPath + " is not UTF-8 text");

  std::string error;
  auto sealed = seal(*json, error);
  if (!sealed) return fail(policyPath + ": " + error);
  // The agent skips the eight-digit prefix of the opened text and parses the rest: check that
  // this is exactly what it will get.
  const auto opened = wardhost::CryptoUtil(sealingKeys()).callDecrypt(*sealed);
  if (!opened || opened->size() < wardhost::kHashDigits || opened->substr(wardhost::kHashDigits) != *json) {
    return fail("the sealed policy does not open to the policy; nothing was written");
  }
  if (!writeFileAtomically(outPath, utf16WithByteOrderMark(*sealed), error)) return fail(error);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  platform::initLogging("sealctl", wardhost::SharedSettings::read(platform::Settings::shared()).logging);
  const std::string command = argc > 1 ? argv[1] : "";
  if (command == "seal" && argc == 2) return commandSeal();
  if (command == "open" && argc == 2) return commandOpen();
  if (command == "hash" && argc == 2) return commandHash();
  if (command == "default-policy" && argc == 4) return commandDefaultPolicy(argv[2], argv[3]);
  if (command == "-h" || command == "--help" || command == "help") {
    std::fputs(kUsage, stdout);
    return 0;
  }
  // A wrong command line is one line too; --help gives the whole usage.
  if (command.empty()) {
    std::fprintf(stderr, "sealctl: no command (%s; sealctl --help tells more)\n", kUsageLine);
  } else {
    std::fprintf(stderr, "sealctl: wrong command line for \"%s\" (%s; sealctl --help tells more)\n",
                 command.c_str(), kUsageLine);
  }
  return 2;
}
