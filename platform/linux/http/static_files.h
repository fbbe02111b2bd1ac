// Answers GET/HEAD requests from a folder, refusing every path that would leave it.
// Internal to the HTTP server implementation.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <sys/types.h>
#include <vector>

#include "platform/http_server.h"

namespace platform::http::detail {

class StaticFolder {
 public:
  // `urlPath` is the URL prefix ("/" or "/static/"), `indexFile` answers for directories.
  StaticFolder(std::string folder, std::string urlPath, std::string indexFile);

  // The file's response for a request path (target without the query), or none when the path is
  // not below the URL prefix, names nothing, would leave the folder, names no regular file (a FIFO
  // or a device is never opened for reading: the open does not block, and the refusal is logged),
  // or names a refused file.
  std::optional<Response> respond(std::string_view requestPath) const;

  // The path relative to the folder after percent-decoding, or none when it is unsafe (parent
  // segments, encoded slashes, NUL bytes, absolute paths, malformed escapes). Exposed for tests.
  static std::optional<std::string> safeRelativePath(std::string_view encoded);

  static std::string_view contentType(std::string_view fileName);

  // Never serves the file at `path` (a key file inside the folder), whatever name, link or copy
  // leads to it: the same file (device and inode: hard and symbolic links) and any file with the
  // same bytes. A file that decodes as PKCS#12 is never served either.
  void refuse(const std::string& path);

 private:
  struct Refused {
    dev_t device = 0;
    ino_t inode = 0;
    std::string bytes;
  };
  bool isRefused(dev_t device, ino_t inode, const std::string& content) const;

  std::vector<Refused> refused_;
  std::string folder_;
  std::string urlPath_;
  std::string indexFile_;
};

}  // namespace platform::http::detail
