#include "platform/package_database.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <sstream>
#include <vector>

namespace platform {
namespace {

constexpr std::size_t kChunkBytes = 65536;
constexpr std::string_view kBlanks = " \t\r";

std::string_view trimmed(std::string_view text) {
  const auto first = text.find_first_not_of(kBlanks);
  if (first == std::string_view::npos) return {};
  return text.substr(first, text.find_last_not_of(kBlanks) - first + 1);
}

// Field names of a control file are compared without regard to case.
bool sameFieldName(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    const auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

// "<want> <error flag> <state>": installed when the flag is "ok" and the state "installed".
bool saysInstalled(std::string_view status) {
  std::istringstream words{std::string(status)};
  std::string want, flag, state, more;
  return static_cast<bool>(words >> want >> flag >> state) && !(words >> more) && flag == "ok" && state == "installed";
}

// Reads stanzas line by line and stops at the end of the one it looks for.
class StatusScan {
 public:
  explicit StatusScan(std::string_view package) : package_(package) {}

  bool done() const { return done_; }
  const std::optional<std::string>& version() const { return version_; }

  void feed(std::string_view bytes) {
    for (const char c : bytes) {
      if (done_) return;
      if (c == '\n') {
        line(line_, overlong_);
        line_.clear();
        overlong_ = false;
      } else if (line_.size() < kMaxPackageFieldLine) {
        line_.push_back(c);
      } else {
        overlong_ = true;
      }
    }
  }

  void finish() {
    if (done_) return;
    if (!line_.empty()) line(line_, overlong_);
    endStanza();
  }

 private:
  void line(std::string_view text, bool overlong) {
    if (trimmed(text).empty()) {
      endStanza();
      return;
    }
    if (text.front() == ' ' || text.front() == '\t') return;  // a continuation line (Description, ...)
    const auto colon = text.find(':');
    if (colon == std::string_view::npos) return;
    const std::string_view name = text.substr(0, colon);
    const std::string_view value = trimmed(text.substr(colon + 1));
    if (sameFieldName(name, "Package")) {
      matches_ = !overlong && value == package_;
    } else if (sameFieldName(name, "Status")) {
      installed_ = !overlong && saysInstalled(value);
    } else if (sameFieldName(name, "Version")) {
      if (overlong || value.empty()) stanzaVersion_.reset();
      else stanzaVersion_ = std::string(value);
    }
  }

  void endStanza() {
    if (matches_ && installed_) {
      version_ = stanzaVersion_;
      done_ = true;
    }
    matches_ = installed_ = false;
    stanzaVersion_.reset();
  }

  std::string_view package_;
  std::string line_;
  bool overlong_ = false;
  bool matches_ = false;
  bool installed_ = false;
  std::optional<std::string> stanzaVersion_;
  std::optional<std::string> version_;
  bool done_ = false;
};

}  // namespace

std::optional<std::string> installedPackageVersion(const std::string& statusPath, std::string_view package) {
  // Opened without blocking and used only as a regular file: a FIFO or device in its place is
  // refused rather than waited on.
  const int fd = ::open(statusPath.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
  if (fd < 0) return std::nullopt;
  struct stat info {};
  if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) {
    ::close(fd);
    return std::nullopt;
  }
  StatusScan scan(package);
  std::vector<char> chunk(kChunkBytes);
  std::size_t total = 0;
  bool complete = false;
  while (!scan.done()) {
    const ssize_t n = ::read(fd, chunk.data(), chunk.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) break;
    if (n == 0) {
      complete = true;
      break;
    }
    total += static_cast<std::size_t>(n);
    if (total > kMaxPackageDatabaseBytes) break;
    scan.feed(std::string_view(chunk.data(), static_cast<std::size_t>(n)));
  }
  ::close(fd);
  if (complete) scan.finish();
  return scan.done() ? scan.version() : std::nullopt;
}

}  // namespace platform
