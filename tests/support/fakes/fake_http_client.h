// An HTTP client that reaches no network: it records each request and answers with what the test
// set (by default a refused connection).
#pragma once

#include <string>
#include <vector>

#include "platform/http_client.h"

namespace fakes {

class FakeHttpClient : public platform::http::HttpClient {
 public:
  struct Request {
    std::string url;
    platform::http::RequestOptions options;
  };

  platform::http::Result<platform::http::Reply> get(const std::string& url,
                                                    const platform::http::RequestOptions& options) override {
    requests.push_back({url, options});
    return answer;
  }

  std::vector<Request> requests;  // every request, in order
  platform::http::Result<platform::http::Reply> answer =
      platform::http::Error{platform::http::ErrorKind::Refused, "refused (no network in this test)"};
};

}  // namespace fakes
