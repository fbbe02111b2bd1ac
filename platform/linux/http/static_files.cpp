// Static files: the path is decoded and checked textually, then resolved with realpath() and
// required to stay below the folder's own resolved path, so symbolic links cannot lead out either.
#include "static_files.h"

#include <fcntl.h>
#include <openssl/err.h>
#include <openssl/pkcs12.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <utility>

#include "loggable.h"
#include "platform/log.h"
#include "platform/text.h"

namespace platform::http::detail {
namespace {

// Larger files are not served; the bundle's resources are far smaller.
constexpr off_t kMaxFileBytes = 64 << 20;

// realpath() follows every symbolic link and removes "." and "..", and fails when the path does
// not exist, so a result is an absolute path free of links at that moment.
std::optional<std::string> resolved(const std::string& path) {
  char buffer[PATH_MAX];
  if (!::realpath(path.c_str(), buffer)) return std::nullopt;
  return std::string(buffer);
}

// Both paths must come from resolved(); `root` must not be empty. The separator is part of the
// prefix, so "/srv/web2" is not inside "/srv/web". A root of "/" already ends in one and is used
// as it is.
bool isInside(const std::string& path, const std::string& root) {
  if (path == root) return true;
  const std::string prefix = root.back() == '/' ? root : root + "/";
  return path.compare(0, prefix.size(), prefix) == 0;
}

// What a request may get from a resolved path: a regular file of at most kMaxFileBytes. The open
// does not block (a FIFO would otherwise hold the handler in open(2) until a writer comes).
struct Opened {
  // Set once a regular file within the size limit was opened; an empty file gives an empty string,
  // not none.
  std::optional<std::string> content;
  // Stays zeroed when the open fails, so S_ISDIR on its mode is then false.
  struct stat info {};
  // True for FIFOs, devices and the like, but not for directories, which respond() handles through
  // the index file.
  bool notRegular = false;
};

Opened readRegularFile(const std::string& path) {
  Opened opened;
  // The path is already resolved, so a link in its last place appeared afterwards and O_NOFOLLOW
  // makes the open fail. The checks below use fstat() on the descriptor, so they concern the very
  // file that is read.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY);
  if (fd < 0) return opened;
  if (::fstat(fd, &opened.info) != 0) {
    ::close(fd);
    return opened;
  }
  if (!S_ISREG(opened.info.st_mode)) {
    opened.notRegular = !S_ISDIR(opened.info.st_mode);
  } else if (opened.info.st_size <= kMaxFileBytes) {
    std::string bytes(static_cast<std::size_t>(opened.info.st_size), '\0');
    std::size_t done = 0;
    while (done < bytes.size()) {
      const ssize_t n = ::read(fd, bytes.data() + done, bytes.size() - done);
      if (n < 0 && errno == EINTR) continue;
      // Zero means the file shrank after fstat(); the resize below then drops the unread filler
      // bytes.
      if (n <= 0) break;
      done += static_cast<std::size_t>(n);
    }
    bytes.resize(done);
    opened.content = std::move(bytes);
  }
  ::close(fd);
  return opened;
}

// Decodes only the outer structure, which needs no passphrase. A failed decode is the usual case
// and leaves entries in the thread's OpenSSL error queue, so the queue is cleared to keep them out
// of later TLS error texts.
bool isPkcs12(const std::string& content) {
  const auto* cursor = reinterpret_cast<const unsigned char*>(content.data());
  PKCS12* p12 = d2i_PKCS12(nullptr, &cursor, static_cast<long>(content.size()));
  ERR_clear_error();
  if (!p12) return false;
  PKCS12_free(p12);
  return true;
}

}  // namespace

StaticFolder::StaticFolder(std::string folder, std::string urlPath, std::string indexFile)
    : folder_(std::move(folder)), urlPath_(std::move(urlPath)), indexFile_(std::move(indexFile)) {
  // The prefix ends up with a slash on both sides, which respond() relies on: "static" becomes
  // "/static/", and an empty prefix becomes "/".
  if (urlPath_.empty() || urlPath_.front() != '/') urlPath_ = "/" + urlPath_;
  if (urlPath_.back() != '/') urlPath_.push_back('/');
}

std::optional<std::string> StaticFolder::safeRelativePath(std::string_view encoded) {
  // An encoded separator would hide a segment boundary from the checks below.
  const auto decodedPath = platform::percentDecode(encoded, {.refusedEscapes = "/\\"});
  // The explicit length 2 is needed because the set starts with a NUL, which would otherwise end
  // the literal at once.
  if (!decodedPath || decodedPath->find_first_of(std::string_view("\0\\", 2)) != std::string::npos) return std::nullopt;
  const std::string& decoded = *decodedPath;
  // With the prefix "/", a request for "//etc/x" leaves "/etc/x" here.
  if (!decoded.empty() && decoded.front() == '/') return std::nullopt;
  std::size_t start = 0;
  // Looks at whole segments, so "a..b" passes while "a/.." is refused: "a" spans 0 to 1, then ".."
  // spans 2 to 4. Without a further slash, `end` becomes the size and the next `start` lies past
  // it, which ends the loop.
  while (start <= decoded.size()) {
    const std::size_t end = std::min(decoded.find('/', start), decoded.size());
    if (std::string_view(decoded).substr(start, end - start) == "..") return std::nullopt;
    start = end + 1;
  }
  return decoded;
}

std::string_view StaticFolder::contentType(std::string_view fileName) {
  static constexpr std::array<std::pair<std::string_view, std::string_view>, 11> kTypes{{
      {".html", "text/html; charset=utf-8"},
      {".htm", "text/html; charset=utf-8"},
      {".js", "text/javascript; charset=utf-8"},
      {".css", "text/css; charset=utf-8"},
      {".png", "image/png"},
      {".jpg", "image/jpeg"},
      {".jpeg", "image/jpeg"},
      {".svg", "image/svg+xml"},
      {".json", "application/json"},
      {".txt", "text/plain; charset=utf-8"},
      {".ico", "image/x-icon"},
  }};
  const auto dot = fileName.rfind('.');
  // A slash after the last dot means the dot belongs to a directory: "v1.2/readme" has no
  // extension.
  if (dot != std::string_view::npos && fileName.find('/', dot) == std::string_view::npos) {
    const auto extension = fileName.substr(dot);
    for (const auto& [known, type] : kTypes) {
      if (extension.size() == known.size() &&
          std::equal(extension.begin(), extension.end(), known.begin(),
                     [](char a, char b) { return std::tolower(static_cast<unsigned char>(a)) == b; })) {
        return type;
      }
    }
  }
  return "application/octet-stream";
}

std::optional<Response> StaticFolder::respond(std::string_view requestPath) const {
  // "/" itself is below the prefix "/" ; "/static" names the directory of "/static/".
  std::string_view rest;
  // "/static" has 7 characters and "/static/" has 8, so the sizes differ by one and the first 7
  // are compared. The request then stands for the folder itself.
  if (requestPath.size() + 1 == urlPath_.size() && urlPath_.compare(0, requestPath.size(), requestPath) == 0) {
    rest = {};
  } else if (requestPath.substr(0, urlPath_.size()) == urlPath_) {
    rest = requestPath.substr(urlPath_.size());
  } else {
    return std::nullopt;
  }
  const auto relative = safeRelativePath(rest);
  if (!relative) return std::nullopt;
  // Resolved on each request, so both sides of the isInside() check reflect the file system as it
  // is now.
  const auto root = resolved(folder_);
  if (!root) return std::nullopt;
  auto target = resolved(*root + "/" + *relative);
  if (!target || !isInside(*target, *root)) return std::nullopt;
  auto opened = readRegularFile(*target);
  if (!opened.content && !opened.notRegular && S_ISDIR(opened.info.st_mode)) {
    // The index file may itself be a link, so it goes through the same resolve and containment
    // check as the first target.
    target = resolved(*target + "/" + indexFile_);
    if (!target || !isInside(*target, *root)) return std::nullopt;
    opened = readRegularFile(*target);
  }
  if (opened.notRegular) {
    platform::log("HTTP server: not serving " + loggable(*target) + ": not a regular file");
    return std::nullopt;
  }
  if (!opened.content) return std::nullopt;
  // Runs after reading because it compares the bytes about to be sent, along with the identity of
  // the descriptor they came from.
  if (isRefused(opened.info.st_dev, opened.info.st_ino, *opened.content)) {
    platform::log("HTTP server: not serving " + loggable(*target) + ": it holds a private key");
    return std::nullopt;
  }
  auto& content = opened.content;
  Response response;
  // The type follows the resolved file, not the URL: a directory answered by index.html gets
  // text/html, and a link gets the type of its target's name.
  response.headers.emplace_back("Content-Type", std::string(contentType(*target)));
  response.body = std::move(*content);
  return response;
}

// Takes a snapshot of the file's identity and bytes. If the file is later rewritten in place,
// device and inode still match it, while the bytes still match copies of the earlier content.
void StaticFolder::refuse(const std::string& path) {
  Refused entry;
  const auto opened = readRegularFile(resolved(path).value_or(path));
  if (!opened.content) return;
  entry.device = opened.info.st_dev;
  entry.inode = opened.info.st_ino;
  entry.bytes = *opened.content;
  refused_.push_back(std::move(entry));
}

bool StaticFolder::isRefused(dev_t device, ino_t inode, const std::string& content) const {
  for (const auto& entry : refused_) {
    // Without the emptiness check, refusing an empty file would refuse every empty file in the
    // folder.
    if ((entry.device == device && entry.inode == inode) || (!entry.bytes.empty() && entry.bytes == content)) {
      return true;
    }
  }
  return isPkcs12(content);
}

}  // namespace platform::http::detail
