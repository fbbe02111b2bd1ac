// Answers GET/HEAD requests from a folder, refusing every path that would leave it.
// Internal to the HTTP server implementation.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "platform/http_server.h"

namespace platform::http::detail {

class StaticFolder {
 public:
  // `urlPath` is the URL prefix ("/" or "/static/"), `indexFile` answers for directories.
  StaticFolder(std::string folder, std::string urlPath, std::string indexFile);

  // The file's response for a request path (target without the query), or none when the path is
  // not below the URL prefix, names nothing, or would leave the folder.
  std::optional<Response> respond(std::string_view requestPath) const;

  // The path relative to the folder after percent-decoding, or none when it is unsafe (parent
  // segments, encoded slashes, NUL bytes, absolute paths, malformed escapes). Exposed for tests.
  static std::optional<std::string> safeRelativePath(std::string_view encoded);

  static std::string_view contentType(std::string_view fileName);

 private:
  std::string folder_;
  std::string urlPath_;
  std::string indexFile_;
};

}  // namespace platform::http::detail
